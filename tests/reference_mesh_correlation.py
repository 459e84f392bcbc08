"""Slow NumPy reference of the mesh correlation kernels, and the test meshes.

Follows the stated arithmetic step by step: the shape functions in mixed precision, every
element's voxels found by scanning its bounding box, every sum sequential from +0.0 in scan
order (np.cumsum accumulates one term after the other), the elements in increasing order.
"""

import itertools

import numpy as np

f32 = np.float32


# ---- meshes ---------------------------------------------------------------------------------

def kuhn_mesh(cells, spacing, origin=(0.0, 0.0, 0.0)):
    """A box of cells, each split into the 6 tetrahedra along its main diagonal.

    Element 6 * cell + k has the vertices corner, corner + e_a, corner + e_a + e_b, corner + 1,
    for the k-th permutation (a, b, c) of the axes. Returns nodes (float64) and connectivity (uint32).
    """
    cells = tuple(cells)
    grid = tuple(c + 1 for c in cells)
    index = np.indices(grid).reshape(3, -1).T
    nodes = np.ascontiguousarray(np.asarray(origin, float) + index * np.asarray(spacing, float))
    node_of = np.arange(index.shape[0]).reshape(grid)
    rows = []
    for corner in itertools.product(*(range(c) for c in cells)):
        for perm in itertools.permutations(range(3)):
            at = np.array(corner)
            row = [node_of[tuple(at)]]
            for axis in perm:
                at[axis] += 1
                row.append(node_of[tuple(at)])
            rows.append(row)
    return nodes, np.array(rows, dtype=np.uint32)


def kuhn_labels(shape, cells, spacing, origin=(0.0, 0.0, 0.0), outside=None):
    """Labels of the voxels of a kuhn_mesh: the tetrahedron each voxel centre lies in.

    Voxels outside the box get `outside` (default: the number of elements)."""
    cells = np.asarray(cells)
    nelem = 6 * int(np.prod(cells))
    outside = nelem if outside is None else outside
    points = np.indices(shape).reshape(3, -1).T.astype(float)
    local = (points - np.asarray(origin, float)) / np.asarray(spacing, float)
    cell = np.clip(np.floor(local), 0, cells - 1).astype(np.int64)
    u = local - cell
    inside = np.all((local >= 0) & (local <= cells), axis=1)
    order = np.argsort(-u, axis=1, kind="stable")
    perm_index = np.zeros(27, dtype=np.int64)
    for k, (a, b, c) in enumerate(itertools.permutations(range(3))):
        perm_index[9 * a + 3 * b + c] = k
    perm = perm_index[9 * order[:, 0] + 3 * order[:, 1] + order[:, 2]]
    cell_index = (cell[:, 0] * cells[1] + cell[:, 1]) * cells[2] + cell[:, 2]
    labels = np.where(inside, 6 * cell_index + perm, outside)
    return labels.reshape(shape).astype(np.uint32)


# ---- element kernels ------------------------------------------------------------------------

def _det3(m):
    """First-row expansion of a 3x3 float32 matrix, in float32."""
    return (m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1])
            - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0])
            + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]))


def shape_func(vertices):
    """(A^-1)^T for the rows (1, z, y, x): double determinant, float32 cofactors, double quotient."""
    t = [[float(c) for c in row] for row in np.asarray(vertices, dtype=np.float64)]
    (z0, y0, x0), (z1, y1, x1), (z2, y2, x2), (z3, y3, x3) = t
    det = ((z1 - z0) * (y2 * x3 - y3 * x2) - (z2 - z0) * (y1 * x3 - y3 * x1)
           + (z3 - z0) * (y1 * x2 - y2 * x1) + (z2 - z1) * (y0 * x3 - y3 * x0)
           - (z3 - z1) * (y0 * x2 - y2 * x0) + (z3 - z2) * (y0 * x1 - y1 * x0))
    a = [[f32(1.0)] + [f32(c) for c in row] for row in t]
    coefficients = np.empty((4, 4))
    with np.errstate(all="ignore"):
        for v in range(4):
            for k in range(4):
                minor = [[a[r][c] for c in range(4) if c != k] for r in range(4) if r != v]
                cofactor = _det3(minor)
                if (v + k) % 2:
                    cofactor = -cofactor
                coefficients[v, k] = np.float64(cofactor) / np.float64(det)
    return coefficients


def scan_box(vertices, shape, strict=False):
    """Per axis, the range of voxel indices the element's scan visits."""
    ranges = []
    for d, n in enumerate(shape):
        lo, hi = float(n), 0.0
        for c in np.asarray(vertices, dtype=np.float64)[:, d]:
            c = float(c)
            if lo > c:
                lo = max(c, 0.0)
            if c > hi:
                hi = min(c, n - 1.0)
        first, last = int(np.floor(lo)), np.ceil(hi)
        stop = first
        while (stop < last) if strict else (stop <= last):
            stop += 1
        ranges.append(range(first, stop) if n else range(0))
    return ranges


def element_voxels(labels, vertices, e, strict=False):
    """(z, y, x) of the element's voxels, in scan order, as float64 columns, and their flat indices."""
    rz, ry, rx = scan_box(vertices, labels.shape, strict)
    if not (len(rz) and len(ry) and len(rx)):
        return np.zeros((0, 3)), np.zeros(0, dtype=np.int64)
    box = labels[rz.start:rz.stop, ry.start:ry.stop, rx.start:rx.stop]
    z, y, x = np.nonzero(box == e)  # C order
    z, y, x = z + rz.start, y + ry.start, x + rx.start
    flat = np.ravel_multi_index((z, y, x), labels.shape)
    return np.stack([z, y, x], axis=1).astype(np.float64), flat


def shape_values(coefficients, points):
    """N_v = ((b z + a) + c y) + d x for every point, shape (n, 4)."""
    c = coefficients
    z, y, x = points[:, 0:1], points[:, 1:2], points[:, 2:3]
    with np.errstate(all="ignore"):
        return ((c[:, 1] * z + c[:, 0]) + c[:, 2] * y) + c[:, 3] * x


def sequential_sum(terms):
    """Sum along axis 0, one term after the other, starting from +0.0."""
    terms = np.asarray(terms, dtype=np.float64)
    start = np.zeros((1,) + terms.shape[1:])
    with np.errstate(all="ignore"):
        return np.cumsum(np.concatenate([start, terms]), axis=0)[-1]


def _planes(gradient, count):
    return np.asarray(gradient, dtype=f32).reshape(-1)[:3 * count].reshape(3, count)


def elementary_gradient(labels, gradient, vertices, e):
    _, flat = element_voxels(labels, vertices, e)
    g = _planes(gradient, labels.size)[:, flat].T.astype(np.float64)
    with np.errstate(all="ignore"):
        return sequential_sum(g) / np.float64(len(flat))


def elementary_matrix(labels, gradient, vertices, e):
    points, flat = element_voxels(labels, vertices, e)
    N = shape_values(shape_func(vertices), points)
    g = _planes(gradient, labels.size)[:, flat].T
    with np.errstate(all="ignore"):
        P = (g[:, :, None] * g[:, None, :]).astype(np.float64)          # float32 products, widened
        PN = P[:, None, :, None, :] * N[:, None, None, :, None]          # [n, 1, a, q, b] = P_ab N_q
        terms = PN * N[:, :, None, None, None]                            # [n, p, a, q, b] = (P_ab N_q) N_p
    return sequential_sum(terms.reshape(len(flat), 12, 12))


def elementary_vector(labels, gradient, image1, image2, vertices, e):
    points, flat = element_voxels(labels, vertices, e, strict=True)
    N = shape_values(shape_func(vertices), points)
    g = _planes(gradient, labels.size)[:, flat].T.astype(np.float64)
    with np.errstate(all="ignore"):
        r = (np.asarray(image1, f32).reshape(-1)[flat] - np.asarray(image2, f32).reshape(-1)[flat]).astype(np.float64)
        terms = (N * r[:, None])[:, :, None] * g[:, None, :]             # (N_p r) g_a
    return sequential_sum(terms.reshape(len(flat), 12))


# ---- global functions -----------------------------------------------------------------------

def vertices_of(connectivity, nodes, e):
    return np.asarray(nodes, dtype=np.float64)[np.asarray(connectivity)[e].astype(np.int64)]


def gradient_per_tet(labels, gradient, connectivity, nodes):
    out = np.zeros((len(connectivity), 3))
    for e in range(len(connectivity)):
        out[e] = elementary_gradient(labels, gradient, vertices_of(connectivity, nodes, e), e)
    return out


def dofs_of(row):
    return np.array([3 * int(n) + a for n in row for a in range(3)])


def global_matrix(labels, gradient, connectivity, nodes):
    dofs = 3 * len(nodes)
    out = np.zeros((dofs, dofs))
    for e in range(len(connectivity)):
        E = elementary_matrix(labels, gradient, vertices_of(connectivity, nodes, e), e)
        d = dofs_of(connectivity[e])
        rows, cols = np.meshgrid(d, d, indexing="ij")
        with np.errstate(all="ignore"):
            np.add.at(out, (rows.ravel(), cols.ravel()), E.ravel())  # one after the other, row-major
    return out


def global_vector(labels, gradient, image1, image2, connectivity, nodes):
    out = np.zeros(3 * len(nodes))
    for e in range(len(connectivity)):
        F = elementary_vector(labels, gradient, image1, image2, vertices_of(connectivity, nodes, e), e)
        with np.errstate(all="ignore"):
            np.add.at(out, dofs_of(connectivity[e]), F)
    return out


def mesh_transformation(source, labels, deformed, connectivity, nodes, displacements):
    """deformed(p) = source(p - u(p)), trilinear; returns a new array."""
    out = np.array(deformed, dtype=f32, copy=True)
    source = np.asarray(source, dtype=f32)
    n = source.shape
    for e in range(len(connectivity)):
        vertices = vertices_of(connectivity, nodes, e)
        D = np.asarray(displacements, dtype=np.float64)[np.asarray(connectivity)[e].astype(np.int64)]
        points, flat = element_voxels(labels, vertices, e)
        N = shape_values(shape_func(vertices), points)
        with np.errstate(all="ignore"):
            u = ((D[0] * N[:, 0:1] + D[1] * N[:, 1:2]) + D[2] * N[:, 2:3]) + D[3] * N[:, 3:4]
            s = points - u
            inside = np.all((s >= 1.0) & (s < np.array(n, dtype=np.float64) - 1.0), axis=1)
        s, flat = s[inside], flat[inside]
        i = np.floor(s).astype(np.int64)
        f = s - i
        w = (1.0 - f, f)
        total = np.zeros(len(flat))
        with np.errstate(all="ignore"):
            for a, b, k in itertools.product((0, 1), repeat=3):
                c = source[i[:, 0] + a, i[:, 1] + b, i[:, 2] + k].astype(np.float64)
                total = total + ((c * w[a][:, 0]) * w[b][:, 1]) * w[k][:, 2]
        out.reshape(-1)[flat] = total.astype(f32)
    return out
