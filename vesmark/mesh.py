"""Tetrahedral meshes over volumes and global (finite-element) image correlation.

Conventions: volumes are arrays of shape (nz, ny, nx); node positions and displacements are
rows (z, y, x) in voxels, with voxel (z, y, x) centred on the integer point (z, y, x); the
degree of freedom of node n along axis d is 3 n + d. A displacement u maps a point x of
``image1`` to x + u in ``image2``.

- :func:`box_mesh` meshes the box of a volume with tetrahedra;
- :func:`label_voxels` finds the tetrahedron of every voxel centre;
- :func:`global_matrix` assembles the Gauss–Newton matrix of mesh correlation as a sparse
  matrix, each stored value bit for bit the entry of ``Vesmark.computeDICglobalMatrix``;
- :func:`correlate` measures the node displacements between two volumes.
"""

from __future__ import annotations

import dataclasses
import itertools
from typing import Any

import numpy as np
import scipy.sparse
import scipy.sparse.linalg

import Vesmark

from . import _native

__all__ = ["MeshCorrelation", "box_mesh", "correlate", "global_matrix", "label_voxels"]


# ---- argument conversion ---------------------------------------------------------------------

def _shape3(shape):
    shape = tuple(int(n) for n in shape)
    if len(shape) != 3 or min(shape) < 0:
        raise ValueError(f"shape must be three non-negative extents (nz, ny, nx), got {shape}")
    return shape


def _nodes(nodes):
    nodes = np.ascontiguousarray(nodes, dtype=np.float64)
    if nodes.ndim != 2 or nodes.shape[1] != 3:
        raise ValueError(f"nodes must have shape (nnodes, 3), got {nodes.shape}")
    return nodes


def _connectivity(connectivity):
    connectivity = np.asarray(connectivity)
    if connectivity.ndim != 2 or connectivity.shape[1] != 4:
        raise ValueError(f"connectivity must have shape (nelem, 4), got {connectivity.shape}")
    return _uint32(connectivity, "connectivity", "integer node indices", "node indices")


def _labels(labels):
    return _uint32(np.asarray(labels), "labels", "integer element indices", "values")


def _uint32(values, name, kind, what):
    """`values` as a C-contiguous uint32 array: integers of another dtype are range-checked first."""
    if values.dtype != np.uint32:
        if values.dtype.kind not in "iu":
            raise TypeError(f"{name} must hold {kind}, got {values.dtype}")
        if values.size and (values.min() < 0 or values.max() >= 2**32):
            raise ValueError(f"{name} holds {what} outside [0, 2^32)")
    return np.ascontiguousarray(values, dtype=np.uint32)


def _threads(threads):
    if threads is None:
        return 0
    threads = int(threads)
    if threads < 0:
        raise ValueError(f"threads must not be negative, got {threads}")
    return threads


# ---- meshes ----------------------------------------------------------------------------------

# The six tetrahedra of a cube along its main diagonal (corner 0 to corner 7, bits z, y, x):
# each walks from corner 0 to corner 7 one axis at a time. Every face of the cube is then split
# along its own diagonal from its lowest to its highest corner, the same in the neighbouring
# cube: the tetrahedra of neighbouring cubes meet face to face.
_CUBE_TETRAHEDRA = []
for _order in itertools.permutations((4, 2, 1)):
    _corners = [0, _order[0], _order[0] + _order[1], 7]
    # det of the edges (z, y, x) is the sign of the permutation: odd ones swap two vertices.
    _inversions = sum(a < b for a, b in itertools.combinations(_order, 2))
    if _inversions % 2:
        _corners[1], _corners[2] = _corners[2], _corners[1]
    _CUBE_TETRAHEDRA.append(_corners)
_CUBE_TETRAHEDRA = np.array(_CUBE_TETRAHEDRA)


def box_mesh(shape: Any, cell: float) -> tuple[np.ndarray, np.ndarray]:
    """A conforming tetrahedral mesh of the box spanned by the voxel centres of a volume.

    The box [0, nz - 1] x [0, ny - 1] x [0, nx - 1] (in voxels, axes z, y, x) is cut into
    round((n - 1) / cell) (at least 1) equal cells per axis, each cell into 6 tetrahedra along
    its main diagonal; the cells of neighbouring cubes match face to face.

    Returns ``(nodes, connectivity)``: nodes float64 (nnodes, 3), rows (z, y, x) in voxels, in
    C order of the node grid; connectivity uint32 (nelem, 4), 6 consecutive rows per cell in C
    order of the cells. Every tetrahedron is positively oriented: det(v1 - v0, v2 - v0, v3 - v0),
    the vectors taken as rows (z, y, x), is positive.
    """
    shape = _shape3(shape)
    cell = float(cell)
    if not cell > 0:
        raise ValueError(f"cell must be a positive number of voxels, got {cell}")
    if min(shape) < 2:
        raise ValueError(f"every extent must be at least 2 voxels for a box with volume, got {shape}")
    cells = [max(1, int(round((n - 1) / cell))) for n in shape]
    axes = [np.linspace(0.0, n - 1.0, c + 1) for n, c in zip(shape, cells)]
    grid = np.meshgrid(*axes, indexing="ij")
    nodes = np.ascontiguousarray(np.stack([g.reshape(-1) for g in grid], axis=1))
    node_of = np.arange(nodes.shape[0], dtype=np.int64).reshape([c + 1 for c in cells])
    corners = []
    for bits in range(8):
        dz, dy, dx = bits >> 2 & 1, bits >> 1 & 1, bits & 1
        corners.append(node_of[dz:dz + cells[0], dy:dy + cells[1], dx:dx + cells[2]].reshape(-1))
    corners = np.stack(corners, axis=1)                          # (cells, 8)
    connectivity = corners[:, _CUBE_TETRAHEDRA].reshape(-1, 4)  # 6 rows per cell
    return nodes, connectivity.astype(np.uint32)


def label_voxels(shape: Any, nodes: Any, connectivity: Any, *, threads: int | None = None) -> np.ndarray:
    """The tetrahedron holding each voxel centre, as a uint32 volume of ``shape`` (nz, ny, nx).

    Voxel (z, y, x) is the point (z, y, x) in the nodes' voxel coordinates. It gets the index of
    the tetrahedron that contains it (boundary included); a point on a face or edge shared by
    several tetrahedra gets the lowest of their indices, and a point in none gets
    ``len(connectivity)``. The tests are exact (filtered orientation determinants): neighbouring
    tetrahedra leave no voxel centre between them. Any tetrahedral mesh, of either orientation.

    ``threads``: OpenMP threads (None or 0: the runtime's default); the labels do not depend on
    it. Raises ValueError for node indices out of range, tetrahedra without volume, and node
    coordinates that are not finite.
    """
    shape = _shape3(shape)
    return _native.label_voxels(list(shape), _nodes(nodes), _connectivity(connectivity), _threads(threads))


def global_matrix(labels: Any, gradient: Any, connectivity: Any, nodes: Any, *,
                  threads: int | None = None) -> Any:
    """The Gauss–Newton matrix of mesh correlation as a ``scipy.sparse.csr_array``.

    ``labels`` (uint32, (nz, ny, nx)) names the tetrahedron of each voxel (``len(connectivity)``
    or more: none), ``gradient`` (float32, (3, nz, ny, nx)) the image gradient along z, y, x.
    The matrix has shape (3 nnodes, 3 nnodes) and stores exactly the pairs of degrees of freedom
    whose nodes share an element (zero where no voxel contributes), columns sorted in each row.
    Each stored value has the bits of the same entry of ``Vesmark.computeDICglobalMatrix``
    (Σ over an element's voxels of ((g_a g_b) N_q) N_p, elements summed in increasing order), for
    any number of ``threads`` (None or 0: the OpenMP default). Memory: the matrix plus working
    storage below its size (element matrices a chunk at a time, a quarter of the matrix's size,
    and 32 bytes per element for the elements at each node), never a dense (3 nnodes)^2 array.
    """
    labels = _labels(labels)
    gradient = np.ascontiguousarray(gradient, dtype=np.float32)
    nodes = _nodes(nodes)
    data, indices, indptr = _native.global_matrix(labels, gradient, _connectivity(connectivity), nodes,
                                                  _threads(threads))
    dofs = 3 * nodes.shape[0]
    return scipy.sparse.csr_array((data, indices, indptr), shape=(dofs, dofs))


# ---- correlation -----------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class MeshCorrelation:
    """Result of :func:`correlate`.

    displacements: float64 (nnodes, 3), (z, y, x) in voxels: node n of image1 moves to
        nodes[n] + displacements[n] in image2.
    iterations: Gauss–Newton updates made.
    residuals: float64 (iterations + 1,): root mean square of image1 - image2(x + u(x)) over the
        labelled voxels, before the first update and after each one.
    status: "converged" (the last update moved no node by ``tolerance`` or more), "iteration
        limit", or "diverged" (a non-finite update; the displacements are the last finite ones).
    unconstrained: bool (nnodes,): nodes that no voxel constrains along some axis (a zero
        diagonal entry of the matrix). Without regularisation those components stay at zero.
    """

    displacements: np.ndarray
    iterations: int
    residuals: np.ndarray
    status: str
    unconstrained: np.ndarray


def _node_laplacian(matrix, nnodes):
    """Graph Laplacian (nnodes, nnodes) of the mesh edges, read off the matrix's pattern."""
    indptr, indices = matrix.indptr, matrix.indices
    row_of = np.repeat(np.arange(3 * nnodes), np.diff(indptr))
    # Row 3 n holds the columns 3 m + b of the neighbours m: every third one names them.
    pick = (row_of % 3 == 0) & ((np.arange(len(indices)) - indptr[row_of]) % 3 == 0)
    rows, columns = row_of[pick] // 3, indices[pick].astype(np.int64) // 3
    off = rows != columns
    adjacency = scipy.sparse.csr_array((np.ones(off.sum()), (rows[off], columns[off])), shape=(nnodes, nnodes))
    degree = np.asarray(adjacency.sum(axis=1)).ravel()
    return (scipy.sparse.diags_array(degree) - adjacency).tocsr()


def _matched_labels(labels, nodes, connectivity):
    """The labels without the voxels that never reach the right-hand side, so that the matrix and
    the vector sum over the same voxels: the volume's outermost layer (applyMeshTransformation
    never samples it) and, per element, the voxels on the upper planes of its scan box
    (computeDICglobalVector's scan stops before them, computeDICglobalMatrix's does not)."""
    nelem = len(connectivity)
    out = labels.copy()
    for axis in range(3):
        index = [slice(None)] * 3
        for end in (0, -1):
            index[axis] = end
            out[tuple(index)] = nelem
    if nelem == 0:
        return out
    tets = nodes[connectivity.astype(np.int64)]
    with np.errstate(invalid="ignore"):
        top = np.clip(np.nanmax(tets, axis=1), 0, np.array(labels.shape) - 1.0)
    last = np.ceil(np.nan_to_num(top)).astype(np.int64)         # (nelem, 3)
    inside = out < nelem
    element = np.where(inside, out, 0)
    drop = np.zeros(labels.shape, bool)
    for axis, n in enumerate(labels.shape):
        position = np.arange(n).reshape([-1 if a == axis else 1 for a in range(3)])
        drop |= position == last[element, axis]
    out[inside & drop] = nelem
    return out


class _Solver:
    """Solves A x = b for one matrix, many right-hand sides: factorised or preconditioned once."""

    def __init__(self, matrix, method):
        self.method = method
        if method == "lu":
            try:
                self.lu = scipy.sparse.linalg.splu(matrix.tocsc(), permc_spec="MMD_AT_PLUS_A")
            except RuntimeError as error:  # SuperLU: "Factor is exactly singular"
                raise ValueError("the correlation matrix is singular: some displacements are not determined by "
                                 "the images; pass regularisation > 0") from error
        else:
            self.matrix = matrix.tocsr()
            # Block Jacobi: the inverse 3x3 block of each node.
            n = matrix.shape[0] // 3
            blocks = np.zeros((n, 3, 3))
            coo = matrix.tocoo()
            same = coo.row // 3 == coo.col // 3
            blocks[coo.row[same] // 3, coo.row[same] % 3, coo.col[same] % 3] = coo.data[same]
            try:
                inverse = np.linalg.inv(blocks)
            except np.linalg.LinAlgError as error:
                raise ValueError("a node's 3x3 block of the correlation matrix is singular: pass "
                                 "regularisation > 0") from error
            self.preconditioner = scipy.sparse.bsr_array((inverse, np.arange(n), np.arange(n + 1)),
                                                         shape=matrix.shape)

    def __call__(self, rhs):
        if self.method == "lu":
            return self.lu.solve(rhs)
        x, info = scipy.sparse.linalg.cg(self.matrix, rhs, rtol=1e-10, atol=0.0, maxiter=10 * len(rhs),
                                         M=self.preconditioner)
        if info > 0:
            raise ValueError(f"conjugate gradients did not converge in {info} iterations")
        return x


# Up to this many unknowns a SuperLU factorisation (once) and its solves take less time than
# conjugate gradients with a block Jacobi preconditioner; beyond, the factor's fill makes it
# slower. Set-up plus 8 solves, benchmarks/bench_mesh_sparse.py --solvers, on a loaded machine:
# 14 739 unknowns LU 13 s, CG 23 s; 31 944 unknowns LU 91 s, CG 32 s (2 187: both below 1 s).
_LU_LIMIT = 20_000


def correlate(image1: Any, image2: Any, nodes: Any, connectivity: Any, *, labels: Any = None,
              max_iterations: int = 20, tolerance: float = 1e-3, regularisation: float = 0.0,
              solver: str = "auto", threads: int | None = None, progress: bool = False) -> MeshCorrelation:
    """Node displacements that map ``image1`` onto ``image2``, by global Gauss–Newton.

    Volumes (nz, ny, nx) of the same shape; ``nodes`` (nnodes, 3) and the displacements are
    (z, y, x) in voxels, ``connectivity`` (nelem, 4). ``labels`` (the tetrahedron of each voxel)
    defaults to :func:`label_voxels`. The matrix is assembled once from the gradient of
    ``image1`` (central differences, float32) and factorised once; each iteration samples
    image2 at x + u(x) with ``Vesmark.applyMeshTransformation`` (voxels whose sample falls
    outside keep image1's value and add nothing), assembles the right-hand side with
    ``Vesmark.computeDICglobalVector``, solves and adds the update. It stops when no node moves
    by ``tolerance`` voxels or more, or after ``max_iterations`` updates.

    ``regularisation`` >= 0 adds that weight times the mesh graph Laplacian (one per axis,
    edges weighted 1), scaled so that its mean diagonal is the mean diagonal of the image matrix:
    it penalises differences between neighbouring nodes' displacements, so that fine meshes and
    poorly textured regions stay solvable. With 0, components no voxel constrains are reported
    in ``unconstrained`` and kept at zero.

    ``solver``: "lu" (SuperLU factorisation), "cg" (conjugate gradients with a 3x3 block
    Jacobi preconditioner) or "auto" (LU up to 20 000 unknowns, else CG). ``threads``: OpenMP
    threads of the native steps. ``progress``: show a progress bar (tqdm) of the iterations.
    Returns a :class:`MeshCorrelation`.
    """
    image1 = np.ascontiguousarray(image1, dtype=np.float32)
    image2 = np.ascontiguousarray(image2, dtype=np.float32)
    if image1.ndim != 3 or image1.shape != image2.shape:
        raise ValueError(f"image1 and image2 must be volumes of one shape, got {image1.shape} and {image2.shape}")
    nodes, connectivity = _nodes(nodes), _connectivity(connectivity)
    threads = _threads(threads)
    if regularisation < 0 or not np.isfinite(regularisation):
        raise ValueError(f"regularisation must be a finite number >= 0, got {regularisation}")
    if solver not in ("auto", "lu", "cg"):
        raise ValueError(f"solver must be 'auto', 'lu' or 'cg', got {solver!r}")
    if labels is None:
        labels = label_voxels(image1.shape, nodes, connectivity, threads=threads)
    labels = _labels(labels)
    if labels.shape != image1.shape:
        raise ValueError(f"labels must have the volume's shape {image1.shape}, got {labels.shape}")
    nnodes, nelem = nodes.shape[0], connectivity.shape[0]

    labels = _matched_labels(labels, nodes, connectivity)
    gradient = np.stack(np.gradient(image1)).astype(np.float32)
    matrix = global_matrix(labels, gradient, connectivity, nodes, threads=threads)
    if not np.all(np.isfinite(matrix.data)):
        raise ValueError("the correlation matrix holds NaN or infinite values: image1 has non-finite voxels "
                         "inside the mesh")
    diagonal = matrix.diagonal().reshape(nnodes, 3)
    constrained = diagonal > 0
    unconstrained = ~np.all(constrained, axis=1)
    system = matrix
    if regularisation > 0:
        laplacian = _node_laplacian(matrix, nnodes)
        scale = diagonal[constrained].mean() if constrained.any() else 1.0
        level = laplacian.diagonal().mean() if nnodes else 1.0
        weight = regularisation * scale / (level if level > 0 else 1.0)
        penalty = (weight * scipy.sparse.kron(laplacian, scipy.sparse.eye_array(3))).tocsr()
        system = (matrix + penalty).tocsr()
        free = np.ones(3 * nnodes, bool)
    else:
        penalty = None
        free = constrained.reshape(-1)
    reduced = system[free][:, free] if not free.all() else system
    method = solver if solver != "auto" else ("lu" if reduced.shape[0] <= _LU_LIMIT else "cg")
    solve = _Solver(reduced, method) if reduced.shape[0] else None

    labelled = labels < nelem
    displacements = np.zeros((nnodes, 3))
    deformed = np.empty_like(image1)
    vector = np.empty(3 * nnodes)

    def residual_of(u):
        deformed[...] = image1
        Vesmark.applyMeshTransformation(image2, labels, deformed, connectivity, nodes, -u, threads)
        r = (image1[labelled] - deformed[labelled]).astype(np.float64)
        return float(np.sqrt(np.mean(r * r))) if r.size else 0.0

    residuals = [residual_of(displacements)]
    status, iterations = "iteration limit", 0
    steps = range(max_iterations)
    if progress:
        from tqdm.auto import tqdm
        steps = tqdm(steps, desc="mesh correlation", unit="iteration")
    for _ in steps:
        if solve is None:
            status = "converged"
            break
        Vesmark.computeDICglobalVector(labels, gradient, image1, deformed, connectivity, nodes, vector)
        rhs = vector if penalty is None else vector - penalty @ displacements.reshape(-1)
        step = np.zeros(3 * nnodes)
        step[free] = solve(rhs[free])
        if not np.all(np.isfinite(step)):
            status = "diverged"
            break
        displacements = displacements + step.reshape(nnodes, 3)
        iterations += 1
        residuals.append(residual_of(displacements))
        if progress:
            steps.set_postfix(residual=f"{residuals[-1]:.4g}", step=f"{np.abs(step).max():.2e}")
        if np.abs(step).max() < tolerance:
            status = "converged"
            break
    if progress:
        steps.close()
    return MeshCorrelation(displacements, iterations, np.array(residuals), status, unconstrained)
