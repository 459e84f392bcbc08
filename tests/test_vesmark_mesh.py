"""vesmark.mesh: box meshes, voxel labelling, sparse global matrix, global correlation."""

import itertools

import numpy as np
import pytest
import scipy.sparse

import Vesmark
from arrays import assert_same_bits, random_floats
import reference_mesh_correlation as ref
from vesmark import mesh

# ---- slow references -------------------------------------------------------------------------


def orientations(tets, points):
    """det[v_i replaced by p] for each vertex i of each tetrahedron, float64, (tets, points, 4),
    and det of the tetrahedron itself (tets,): the barycentric coordinates times the volume."""
    def det(a, b, c, d):
        u, v, w = b - a, c - a, d - a
        return np.einsum("...i,...i->...", w, np.cross(u, v))

    full = det(tets[:, 0], tets[:, 1], tets[:, 2], tets[:, 3])
    out = np.empty((len(tets), len(points), 4))
    for i in range(4):
        vertices = [np.broadcast_to(tets[:, None, k], (len(tets), len(points), 3)) for k in range(4)]
        vertices[i] = np.broadcast_to(points[None], (len(tets), len(points), 3))
        out[..., i] = det(*vertices)
    return out, full


def reference_labels(shape, nodes, connectivity, tolerance=0.0):
    """The lowest tetrahedron holding each voxel centre, and how many hold it: barycentric
    coordinates from determinants, a point counting as inside down to -tolerance (relative)."""
    points = np.indices(shape).reshape(3, -1).T.astype(float)
    tets = nodes[connectivity.astype(np.int64)]
    nelem = len(connectivity)
    labels = np.full(len(points), nelem, np.int64)
    holders = np.zeros(len(points), np.int64)
    for start in range(0, nelem, 64):
        part = slice(start, min(nelem, start + 64))
        dets, full = orientations(tets[part], points)
        scaled = dets / full[:, None, None]
        inside = np.all(scaled >= -tolerance, axis=2)
        holders += inside.sum(axis=0)
        first = np.where(inside.any(axis=0), start + np.argmax(inside, axis=0), nelem)
        labels = np.minimum(labels, first)
    return labels.reshape(shape), holders.reshape(shape)


def perturbed_box_mesh(shape, cell, amount, seed):
    """box_mesh with its nodes moved at random by up to `amount` of a cell per axis, those on the
    box's faces along the faces only."""
    nodes, connectivity = mesh.box_mesh(shape, cell)
    rng = np.random.default_rng(seed)
    top = np.array(shape, float) - 1
    movable = (nodes > 0) & (nodes < top)
    nodes += np.where(movable, rng.uniform(-amount, amount, nodes.shape) * cell, 0.0)
    return nodes, connectivity


# ---- box_mesh --------------------------------------------------------------------------------


@pytest.mark.parametrize("shape, cell, cells", [((9, 9, 9), 4, (2, 2, 2)), ((5, 12, 30), 5.5, (1, 2, 5)),
                                                ((2, 3, 2), 10, (1, 1, 1))])
def test_box_mesh_is_a_conforming_positive_tiling_of_the_box(shape, cell, cells):
    nodes, connectivity = mesh.box_mesh(shape, cell)
    assert nodes.dtype == np.float64 and connectivity.dtype == np.uint32
    assert len(nodes) == np.prod(np.array(cells) + 1) and len(connectivity) == 6 * np.prod(cells)
    np.testing.assert_array_equal(nodes.min(axis=0), 0)
    np.testing.assert_array_equal(nodes.max(axis=0), np.array(shape) - 1)  # the box exactly
    tets = nodes[connectivity.astype(int)]
    volumes = np.linalg.det(tets[:, 1:] - tets[:, :1]) / 6
    assert np.all(volumes > 0)
    np.testing.assert_allclose(volumes.sum(), np.prod(np.array(shape) - 1.0))
    # Conforming: every face is shared by two tetrahedra, or lies on the box's boundary.
    faces = np.sort(connectivity[:, list(itertools.combinations(range(4), 3))].reshape(-1, 3), axis=1)
    unique, count = np.unique(faces, axis=0, return_counts=True)
    assert count.max() <= 2
    boundary = nodes[unique[count == 1].astype(int)]
    top = np.array(shape) - 1.0
    on_plane = np.any(np.all(boundary == 0, axis=1) | np.all(boundary == top, axis=1), axis=1)
    assert np.all(on_plane)


@pytest.mark.parametrize("shape, cell, error, message", [
    ((1, 5, 5), 2, ValueError, "at least 2 voxels"),
    ((4, 4), 2, ValueError, "shape must be three integer extents"),
    ((5, 5, 5), 0, ValueError, "cell must be a finite real number greater than 0.0, got 0.0"),
    ((5, 5, 5), -1.0, ValueError, "cell must be .* got -1.0"),
    ((5, 5, 5), float("nan"), ValueError, "cell must be a finite real number"),
    ((5, 5, 5), float("inf"), ValueError, "cell must be a finite real number"),
    ("999", "8", TypeError, "shape must be three integer extents"),
    ((5, 5, 5), "8", TypeError, "cell must be a finite real number .* type str"),
    ((5, 5, 5), True, TypeError, "cell must be .* type bool"),
    ((5.0, 5, 5), 2, TypeError, "shape must be an integer"),
    ((True, 5, 5), 2, TypeError, "shape must be an integer"),
    ((192, 192, 192), 1e-6, ValueError, r"about 1.91e\+08 x .* nodes; at most 2\^32 - 2 nodes .* choose a larger cell"),
    ((192, 192, 192), 5e-324, ValueError, r"about inf x inf x inf nodes; at most 2\^32 - 2 nodes"),
])
def test_box_mesh_refuses_what_it_cannot_mesh(shape, cell, error, message):
    with pytest.raises(error, match=message):
        mesh.box_mesh(shape, cell)


def test_box_mesh_takes_a_real_cell_and_rounds_the_count_of_cells():
    """A cell of 16.9 voxels is not truncated to 16: round((n - 1) / 16.9) cells per axis."""
    nodes, _ = mesh.box_mesh((18, 35, 52), 16.9)
    assert [len(np.unique(nodes[:, a])) - 1 for a in range(3)] == [1, 2, 3]
    nodes, _ = mesh.box_mesh((61, 61, 61), 16.9)        # 60 / 16.9 = 3.55: 4 cells, where 16 gives 4 too
    assert len(np.unique(nodes[:, 0])) == 5
    nodes, _ = mesh.box_mesh((61, 61, 61), 17.5)        # 3.43: 3 cells
    assert len(np.unique(nodes[:, 0])) == 4


# ---- label_voxels ----------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["perturbed box mesh", "shifted mesh, volume partly outside",
                                  "integer nodes: centres on faces and edges"])
def test_label_voxels_matches_the_reference(name):
    if name == "perturbed box mesh":
        shape = (14, 17, 19)
        nodes, connectivity = perturbed_box_mesh(shape, 4.0, 0.3, seed=1)
        tolerance = 1e-12
    elif name == "shifted mesh, volume partly outside":
        shape = (12, 12, 12)
        nodes, connectivity = perturbed_box_mesh((9, 10, 11), 3.0, 0.25, seed=2)
        nodes += np.array([3.3, -1.7, 2.1])
        connectivity = connectivity[np.random.default_rng(3).permutation(len(connectivity))]  # any order
        tolerance = 1e-12
    else:
        shape = (9, 9, 9)
        nodes, connectivity = mesh.box_mesh(shape, 2)
        tolerance = 0.0  # integer coordinates: the reference's determinants are exact
    expected, holders = reference_labels(shape, nodes, connectivity, tolerance)
    for threads in (1, 3):
        labels = mesh.label_voxels(shape, nodes, connectivity, threads=threads)
        assert labels.dtype == np.uint32 and labels.shape == shape
        np.testing.assert_array_equal(labels, expected)
    inside = np.all((np.indices(shape) >= nodes.min(axis=0)[:, None, None, None])
                    & (np.indices(shape) <= nodes.max(axis=0)[:, None, None, None]), axis=0)
    if name == "perturbed box mesh":
        # Every voxel centre lies in the meshed box, those off its boundary planes in exactly one
        # tetrahedron (the boundary nodes stay on the box's faces).
        interior = np.zeros(shape, bool)
        interior[1:-1, 1:-1, 1:-1] = True
        assert inside.all() and np.all(holders[interior] == 1) and np.all(holders >= 1)
        assert np.all(labels < len(connectivity))
    elif name == "shifted mesh, volume partly outside":
        assert np.any(labels == len(connectivity)) and np.all(labels[holders > 0] < len(connectivity))
    else:
        assert holders.max() >= 6  # centres on edges shared by six: the lowest index won


def test_label_voxels_agrees_with_the_kuhn_labels_of_the_correlation_tests():
    shape, cells, spacing, origin = (10, 10, 10), (2, 2, 2), (4.5, 4.5, 4.5), (0.2, 0.1, 0.3)
    nodes, connectivity = ref.kuhn_mesh(cells, spacing, origin)
    expected = ref.kuhn_labels(shape, cells, spacing, origin)
    labels = mesh.label_voxels(shape, nodes, connectivity)
    # kuhn_labels picks one tetrahedron per centre; it agrees wherever a centre is in one only.
    _, holders = reference_labels(shape, nodes, connectivity, 1e-12)
    np.testing.assert_array_equal(labels[holders == 1], expected[holders == 1])
    assert np.all((labels < len(connectivity)) == (holders > 0))


def _flat(nodes, connectivity):
    connectivity = connectivity.copy()
    connectivity[5] = np.flatnonzero(nodes[:, 0] == 0)[[0, 1, 3, 4]]  # four nodes of the plane z = 0
    return nodes, connectivity


@pytest.mark.parametrize("change, message", [
    (lambda n, c: _flat(n, c), "element 5 has no volume"),
    (lambda n, c: (n, np.where(c == 3, len(n), c).astype(np.uint32)), "is not a node index"),
    (lambda n, c: (np.where(np.arange(len(n))[:, None] == 4, np.nan, n), c), "must be finite"),
    (lambda n, c: (n, c.astype(np.int64) - 1), "outside [0, 2^32)"),
    (lambda n, c: (n, c[:, :3]), "connectivity must have shape (nelem, 4)"),
])
def test_label_voxels_refuses_bad_meshes(change, message):
    nodes, connectivity = change(*mesh.box_mesh((6, 6, 6), 2.5))
    with pytest.raises(ValueError) as raised:
        mesh.label_voxels((6, 6, 6), nodes, connectivity)
    assert message in str(raised.value)


@pytest.mark.parametrize("arguments, message", [
    (dict(threads=2.7), "threads must be an integer .* type float"),
    (dict(threads="2"), "threads must be an integer .* type str"),
    (dict(threads=True), "threads must be an integer .* type bool"),
    (dict(shape="666"), "shape must be three integer extents"),
    (dict(shape=(6.0, 6, 6)), "shape must be an integer"),
    (dict(nodes=np.zeros((27, 3), complex)), "nodes must hold real numbers"),
    (dict(connectivity=np.zeros((6, 4))), "connectivity must hold integer node indices, got dtype float64"),
])
def test_label_voxels_refuses_wrong_types(arguments, message):
    nodes, connectivity = mesh.box_mesh((6, 6, 6), 2.5)
    call = dict(shape=(6, 6, 6), nodes=nodes, connectivity=connectivity, threads=None) | arguments
    with pytest.raises(TypeError, match=message):
        mesh.label_voxels(call["shape"], call["nodes"], call["connectivity"], threads=call["threads"])


# ---- global_matrix ---------------------------------------------------------------------------


def dense_matrix(labels, gradient, connectivity, nodes):
    out = np.full((3 * len(nodes),) * 2, 7.0)
    Vesmark.computeDICglobalMatrix(labels, gradient, connectivity, nodes, out)
    return out


def sparse_case(name, seed=0):
    rng = np.random.default_rng(seed)
    if name in ("perturbed box mesh", "element without voxels"):
        shape = (11, 13, 12)
        nodes, connectivity = perturbed_box_mesh(shape, 4.0, 0.3, seed)
        labels = mesh.label_voxels(shape, nodes, connectivity)
        if name == "element without voxels":
            labels[labels == 7] = 9  # element 7 keeps no voxel; its voxels count for element 9
            labels[0, 0, :3] = len(connectivity) + 5  # and some voxels for none
    else:  # stray labels, shuffled elements, a node in no element
        shape = (10, 10, 10)
        nodes, connectivity = ref.kuhn_mesh((2, 2, 2), (4.5,) * 3, (0.2, 0.1, 0.3))
        nodes = np.concatenate([nodes + rng.uniform(-0.6, 0.6, nodes.shape), [[1.0, 2.0, 3.0]]])
        order = rng.permutation(len(connectivity))
        connectivity = connectivity[order]
        labels = mesh.label_voxels(shape, nodes, connectivity)
        flat = labels.reshape(-1)
        pick = rng.random(flat.size) < 0.1
        flat[pick] = rng.integers(0, len(connectivity) + 3, pick.sum())
    gradient = random_floats(rng, (3,) + shape, special_fraction=0.01 if name == "perturbed box mesh" else 0.0,
                             scale=3.0)
    return labels, gradient, connectivity, nodes


def pattern_of(connectivity, nnodes):
    share = np.zeros((nnodes, nnodes), bool)
    for row in connectivity.astype(int):
        share[np.ix_(row, row)] = True
    return np.kron(share, np.ones((3, 3), bool))


@pytest.mark.parametrize("name", ["perturbed box mesh", "element without voxels", "stray labels, shuffled"])
def test_global_matrix_stores_the_dense_entries_bit_for_bit(name):
    labels, gradient, connectivity, nodes = sparse_case(name)
    dense = dense_matrix(labels, gradient, connectivity, nodes)
    expected_pattern = pattern_of(connectivity, len(nodes))
    results = [mesh.global_matrix(labels, gradient, connectivity, nodes, threads=t) for t in (1, 2, 3)]
    # Element matrices a few at a time: the terms of an entry still arrive in element order.
    data, indices, indptr = mesh._native.global_matrix(labels, gradient, connectivity, nodes, 3, 1)
    results.append(scipy.sparse.csr_array((data, indices, indptr), shape=dense.shape))
    for matrix in results:
        assert isinstance(matrix, scipy.sparse.csr_array) and matrix.shape == dense.shape
        for r in range(matrix.shape[0]):
            row = matrix.indices[matrix.indptr[r]:matrix.indptr[r + 1]]
            assert np.all(np.diff(row) > 0)
        stored = np.zeros(dense.shape, bool)
        rows = np.repeat(np.arange(dense.shape[0]), np.diff(matrix.indptr))
        stored[rows, matrix.indices] = True
        np.testing.assert_array_equal(stored, expected_pattern)
        assert_same_bits(matrix.data, dense[rows, matrix.indices])
        assert not dense[~stored].any()
    if name == "perturbed box mesh":
        assert np.isnan(results[0].data).any()  # NaN gradients reach the entries alike


def test_global_matrix_of_a_mesh_without_elements_or_voxels():
    nodes = np.zeros((3, 3))
    labels = np.zeros((4, 4, 4), np.uint32)
    matrix = mesh.global_matrix(labels, np.ones((3, 4, 4, 4), np.float32), np.zeros((0, 4), np.uint32), nodes)
    assert matrix.shape == (9, 9) and matrix.nnz == 0
    nodes, connectivity = mesh.box_mesh((4, 4, 4), 3)
    empty = np.zeros((0, 4, 4), np.uint32)
    matrix = mesh.global_matrix(empty, np.zeros((3, 0, 4, 4), np.float32), connectivity, nodes)
    # No voxel: the pattern of the mesh (one cube: 12 edges, 6 face diagonals, 1 main diagonal), all zeros.
    assert matrix.nnz == 9 * (len(nodes) + 2 * 19) and not matrix.data.any()
    np.testing.assert_array_equal(matrix.toarray() != 0, False)
    assert np.array_equal(scipy.sparse.csr_array(pattern_of(connectivity, len(nodes))).indices, matrix.indices)


def _repeated(connectivity):
    connectivity = connectivity.copy()
    connectivity[5, 2] = connectivity[5, 1]
    return connectivity


@pytest.mark.parametrize("change, error, message", [
    (lambda a: a.update(gradient=a["gradient"][:, :-1]), ValueError, r"gradient must have shape \(3, nz, ny, nx\)"),
    (lambda a: a.update(labels=a["labels"][0]), ValueError, "labels must be a volume"),
    (lambda a: a.update(connectivity=np.where(a["connectivity"] == 2, 10**6, a["connectivity"])), ValueError,
     r"connectivity\[\d+\]\[\d\] = 1000000 is not a node index"),
    (lambda a: a.update(threads=-2), ValueError, "threads must be an integer from 0 .* got -2"),
    (lambda a: a.update(threads=2.7), TypeError, "threads must be an integer .* type float"),
    (lambda a: a.update(threads="2"), TypeError, "threads must be an integer .* type str"),
    (lambda a: a.update(labels=a["labels"].astype(np.int64) - 1), ValueError,
     r"labels holds values outside \[0, 2\^32\)"),
    (lambda a: a.update(labels=a["labels"].astype(np.float32)), TypeError, "labels must hold integer element indices"),
    (lambda a: a.update(gradient=a["gradient"].astype(complex)), TypeError, "gradient must hold real numbers"),
    # What label_voxels refuses, global_matrix refuses with the same words (it would store NaN).
    (lambda a: a["nodes"].__setitem__((4, 1), np.nan), ValueError,
     r"nodes\[4\] \(node \d of element \d+\) has coordinate nan: coordinates must be finite"),
    (lambda a: a["nodes"].__setitem__((9, 0), np.inf), ValueError, r"nodes\[9\] \(node \d of element \d+\) has coordinate inf"),
    (lambda a: a.update(connectivity=_flat(a["nodes"], a["connectivity"])[1]), ValueError,
     r"element 5 has no volume \(its four vertices lie in one plane\)"),
    (lambda a: a.update(connectivity=_repeated(a["connectivity"])), ValueError, "element 5 has no volume"),
])
def test_global_matrix_refuses_bad_arguments(change, error, message):
    labels, gradient, connectivity, nodes = sparse_case("perturbed box mesh")
    arguments = dict(labels=labels, gradient=gradient, connectivity=connectivity, nodes=nodes.copy(), threads=1)
    change(arguments)
    threads = arguments.pop("threads")
    with pytest.raises(error, match=message):
        mesh.global_matrix(*arguments.values(), threads=threads)


def test_node_laplacian_is_the_graph_of_the_elements_edges():
    """Built from the connectivity: any element order, a node in no element, repeated edges."""
    _, _, connectivity, nodes = sparse_case("stray labels, shuffled")
    nnodes = len(nodes)
    expected = np.zeros((nnodes, nnodes))
    for row in connectivity.astype(int):
        for a, b in itertools.combinations(row, 2):
            expected[a, b] = expected[b, a] = -1.0
    np.fill_diagonal(expected, -expected.sum(axis=1))
    laplacian = mesh._node_laplacian(mesh._edges(connectivity), nnodes)
    np.testing.assert_array_equal(laplacian.toarray(), expected)
    assert expected[-1, -1] == 0  # the stray node is in no edge


# ---- correlate -------------------------------------------------------------------------------


def texture(p, seed=5):
    """A smooth random texture at points p of shape (3, ...): plane waves of 8 to 24 voxels."""
    rng = np.random.default_rng(seed)
    total = np.zeros(p.shape[1:])
    for _ in range(24):
        k = rng.normal(size=3)
        k *= rng.uniform(2 * np.pi / 24, 2 * np.pi / 8) / np.linalg.norm(k)
        total += np.cos(np.tensordot(k, p, axes=1) + rng.uniform(0, 2 * np.pi))
    return total


def field(p, size):
    """An affine displacement field (z, y, x) of about one voxel at points p of shape (3, ...):
    a translation with a few percent of strain and rotation, which the mesh represents exactly."""
    z, y, x = (q / (size - 1) - 0.5 for q in p)
    return np.stack([0.6 + 0.3 * y - 0.2 * x, -0.5 + 0.2 * z + 0.25 * x, 0.4 - 0.25 * y + 0.15 * z])


def deformed_pair(shape):
    """image1 and image2 with image2(x + u(x)) = image1(x): image2 at y samples the texture at
    the point X with X + u(X) = y (fixed-point iteration)."""
    y = np.indices(shape).astype(float)
    X = y.copy()
    for _ in range(20):
        X = y - field(X, shape[0])
    return texture(y).astype(np.float32), texture(X).astype(np.float32)


def rms(error):
    return np.sqrt(np.mean(np.sum(error ** 2, axis=1)))


@pytest.mark.parametrize("solver", ["lu", "cg", "amg"])
def test_correlate_recovers_a_known_field(solver):
    if solver == "amg":
        pytest.importorskip("pyamg")
    shape = (48, 48, 48)
    image1, image2 = deformed_pair(shape)
    nodes, connectivity = mesh.box_mesh(shape, 12)
    truth = field(nodes.T, 48).T
    result = mesh.correlate(image1, image2, nodes, connectivity, solver=solver, tolerance=1e-4, progress=False)
    assert result.status == mesh.Status.CONVERGED and not result.unconstrained.any()
    assert len(result.residual_history) == result.iterations + 1 and result.residual == result.residual_history[-1]
    assert result.residual_history[-1] < 0.2 * result.residual_history[0]
    assert result.regularisation == pytest.approx(24.0) and result.coarse_levels == 0
    # Nodes on the box's edges see few voxels (a sliver of one tetrahedron per cell along some
    # edges): they are the least precise.
    interior = np.all((nodes > 0) & (nodes < 47), axis=1)
    assert rms(result.displacements - truth) < 0.07 < 0.2 * rms(truth)
    assert rms(result.displacements[interior] - truth[interior]) < 0.02


def test_correlate_regularisation_length_sets_the_smoothing():
    """The default length (24 voxels, 2 elements here) is far more precise than none; a length
    of the box's size biases the field towards uniform; the weight follows the grey levels, so
    that scaling and offsetting both volumes changes nothing."""
    shape = (48, 48, 48)
    image1, image2 = deformed_pair(shape)
    nodes, connectivity = mesh.box_mesh(shape, 12)
    truth = field(nodes.T, 48).T
    interior = np.all((nodes > 0) & (nodes < 47), axis=1)

    def error(**options):
        result = mesh.correlate(image1, image2, nodes, connectivity, tolerance=1e-4, progress=False, **options)
        assert result.status == mesh.Status.CONVERGED
        return rms(result.displacements[interior] - truth[interior]), result

    unregularised, plain = error(regularisation=0)
    default, auto = error()
    too_long, _ = error(regularisation=480.0)
    assert plain.regularisation == 0 and auto.regularisation == pytest.approx(24.0)
    assert default < 0.02 < 0.04 < unregularised < 0.07
    assert too_long > 0.1
    scaled = mesh.correlate(1000 * image1 + 7, 1000 * image2 + 7, nodes, connectivity, tolerance=1e-4,
                            progress=False)
    np.testing.assert_allclose(scaled.displacements, auto.displacements, atol=2e-4)
    np.testing.assert_allclose(scaled.residual_history, 1000 * auto.residual_history, rtol=1e-3)


def large_field_pair(shape, amplitude):
    """The pair of deformed_pair with the field scaled by `amplitude`."""
    y = np.indices(shape).astype(float)
    X = y.copy()
    for _ in range(30):
        X = y - amplitude * field(X, shape[0])
    return texture(y).astype(np.float32), texture(X).astype(np.float32)


def test_correlate_starts_from_coarser_levels_when_the_first_update_falls_short():
    """A field of up to 5 voxels over a texture of periods down to 8: Gauss-Newton from zero
    stalls; started from the volumes binned twice it converges."""
    shape = (64, 64, 64)
    image1, image2 = large_field_pair(shape, 7.0)
    nodes, connectivity = mesh.box_mesh(shape, 8)
    truth = 7.0 * field(nodes.T, 64).T
    inner = np.all((nodes >= 8) & (nodes <= 55), axis=1)
    assert np.abs(truth).max() > 4.5
    result = mesh.correlate(image1, image2, nodes, connectivity, progress=False)
    assert result.status == mesh.Status.CONVERGED and result.coarse_levels == 2
    assert rms(result.displacements[inner] - truth[inner]) < 0.03
    # Its residual history starts at the coarse start, far below the residual at zero.
    alone = mesh.correlate(image1, image2, nodes, connectivity, coarse_start=False, progress=False)
    assert alone.status == mesh.Status.ITERATION_LIMIT and alone.coarse_levels == 0
    assert rms(alone.displacements[inner] - truth[inner]) > 0.2
    assert result.residual_history[0] < 0.1 * alone.residual_history[0]
    # Started close to the solution, no coarse start is needed.
    near = mesh.correlate(image1, image2, nodes, connectivity, initial=truth, progress=False)
    assert near.coarse_levels == 0 and near.status == mesh.Status.CONVERGED


def test_correlate_reports_the_iteration_limit_and_the_history():
    shape = (40, 40, 40)
    image1, image2 = deformed_pair(shape)
    nodes, connectivity = mesh.box_mesh(shape, 10)
    first = mesh.correlate(image1, image2, nodes, connectivity, max_iterations=1, progress=False)
    assert first.status == mesh.Status.ITERATION_LIMIT and first.iterations == 1
    assert first.residual_history.shape == (2,) and first.residual < first.residual_history[0]
    # The threshold on the RMS update on both sides of the last update's size.
    done = mesh.correlate(image1, image2, nodes, connectivity, tolerance=1e-4, progress=False)
    steps = np.diff(done.residual_history)
    assert done.status == mesh.Status.CONVERGED and done.iterations >= 2 and steps.size == done.iterations
    again = mesh.correlate(image1, image2, nodes, connectivity, max_iterations=done.iterations - 1,
                           tolerance=1e-4, progress=False)
    assert again.status == mesh.Status.ITERATION_LIMIT
    np.testing.assert_array_equal(again.residual_history, done.residual_history[:-1])
    assert isinstance(done.status, mesh.Status) and int(mesh.Status.DIVERGED) == 2


def test_correlate_keeps_unconstrained_nodes_at_zero_or_regularises_them():
    shape = (40, 40, 40)
    image1, image2 = deformed_pair(shape)
    # The mesh reaches beyond the volume along x: nodes whose elements hold no voxel that can be
    # sampled (x within [1, 38]) are constrained by nothing.
    nodes, connectivity = mesh.box_mesh((40, 40, 64), 10)
    spacing = np.unique(nodes[:, 2])[1]
    beyond = nodes[:, 2] - spacing >= 38
    truth = field(nodes.T, 40).T
    # Nodes well inside the volume (not on its faces, nor near the unconstrained ones).
    inner = (nodes[:, 2] > 0) & (nodes[:, 2] <= 2 * spacing) & np.all((nodes[:, :2] > 0) & (nodes[:, :2] < 39), axis=1)
    result = mesh.correlate(image1, image2, nodes, connectivity, tolerance=1e-4, regularisation=0, progress=False)
    np.testing.assert_array_equal(result.unconstrained, beyond)
    assert not result.displacements[beyond].any()
    assert rms(result.displacements[inner] - truth[inner]) < 0.12
    for length in (1.0, "auto"):
        smooth = mesh.correlate(image1, image2, nodes, connectivity, tolerance=1e-4, regularisation=length,
                                progress=False)
        np.testing.assert_array_equal(smooth.unconstrained, beyond)
        assert np.all(np.isfinite(smooth.displacements))
        assert np.abs(smooth.displacements[beyond]).min(axis=0).max() > 0.2  # carried out by their neighbours
        assert rms(smooth.displacements[inner] - truth[inner]) < 0.1


def test_correlate_keeps_nodes_out_of_reach_at_zero_with_regularisation():
    """A second box of elements, joined to the first by no edge and holding no voxel: the
    regularisation cannot carry anything to it, its nodes stay at zero (not a singular solve)."""
    shape = (24, 24, 24)
    image1, image2 = deformed_pair(shape)
    nodes, connectivity = mesh.box_mesh(shape, 8)
    far_nodes, far_connectivity = mesh.box_mesh((9, 9, 9), 8)
    nodes = np.concatenate([nodes, far_nodes + 100.0])
    connectivity = np.concatenate([connectivity, far_connectivity + len(nodes) - len(far_nodes)]).astype(np.uint32)
    result = mesh.correlate(image1, image2, nodes, connectivity, progress=False)
    far = slice(len(nodes) - len(far_nodes), None)
    assert result.unconstrained[far].all() and not result.displacements[far].any()
    assert np.abs(result.displacements[: len(nodes) - len(far_nodes)]).max() > 0.3


def test_correlation_result_writes_the_mesh_as_vtu(tmp_path):
    meshio = pytest.importorskip("meshio")
    shape = (24, 24, 24)
    image1, image2 = deformed_pair(shape)
    nodes, connectivity = mesh.box_mesh((24, 24, 40), 8)          # beyond the volume: unconstrained nodes
    result = mesh.correlate(image1, image2, nodes, connectivity, regularisation=0, progress=False)
    path = result.write_vtu(tmp_path / "mesh.vtu", nodes, connectivity)
    written = meshio.read(path)
    np.testing.assert_array_equal(written.points, nodes[:, ::-1])
    np.testing.assert_array_equal(written.point_data["displacement"], result.displacements[:, ::-1])
    np.testing.assert_array_equal(written.point_data["unconstrained"], result.unconstrained)
    assert result.unconstrained.any() and not result.unconstrained.all()


def _set(arguments, key, value):
    arguments[key] = value


@pytest.mark.parametrize("change, error, message", [
    (lambda a: _set(a, "image2", a["image2"][:-1]), ValueError, r"image2 must have the shape of image1, \(9, 9, 9\)"),
    (lambda a: _set(a, "image1", a["image1"].astype(complex)), TypeError, "image1 must hold real numbers"),
    (lambda a: _set(a, "image2", "image"), TypeError, "image2 must be a 3-D array"),
    (lambda a: a.update(image1=np.zeros((0, 9, 9), np.float32), image2=np.zeros((0, 9, 9), np.float32)),
     ValueError, r"image1 and image2 must hold voxels, got shape \(0, 9, 9\)"),
    (lambda a: _set(a, "regularisation", -1.0), ValueError, "regularisation must be a finite real number at least 0"),
    (lambda a: _set(a, "regularisation", float("nan")), ValueError, "regularisation must be a finite real number"),
    (lambda a: _set(a, "regularisation", "strong"), ValueError, "regularisation must be one of 'auto', got 'strong'"),
    (lambda a: _set(a, "solver", "qr"), ValueError, "solver must be one of 'auto', 'lu', 'cg', 'amg', got 'qr'"),
    (lambda a: _set(a, "labels", np.zeros((3, 3, 3), np.uint32)), ValueError, "labels must have the shape of image1"),
    (lambda a: _set(a, "max_iterations", -1), ValueError, "max_iterations must be an integer of at least 1, got -1"),
    (lambda a: _set(a, "max_iterations", 0), ValueError, "max_iterations must be an integer of at least 1, got 0"),
    (lambda a: _set(a, "max_iterations", 2.0), TypeError, "max_iterations must be an integer .* type float"),
    (lambda a: _set(a, "max_iterations", True), TypeError, "max_iterations must be an integer .* type bool"),
    (lambda a: _set(a, "tolerance", float("nan")), ValueError, "tolerance must be a finite real number greater than 0"),
    (lambda a: _set(a, "tolerance", 0.0), ValueError, "tolerance must be .* got 0.0"),
    (lambda a: _set(a, "tolerance", float("inf")), ValueError, "tolerance must be .* got inf"),
    (lambda a: _set(a, "tolerance", -1), ValueError, "tolerance must be .* got -1.0"),
    (lambda a: _set(a, "tolerance", "1e-3"), TypeError, "tolerance must be .* type str"),
    (lambda a: _set(a, "threads", 2.7), TypeError, "threads must be an integer .* type float"),
    (lambda a: _set(a, "threads", "2"), TypeError, "threads must be an integer .* type str"),
    (lambda a: _set(a, "progress", 1), TypeError, "progress must be True or False"),
    (lambda a: _set(a, "coarse_start", None), TypeError, "coarse_start must be True or False"),
    (lambda a: _set(a, "initial", np.zeros((5, 3))), ValueError, r"initial must have the shape of nodes, \(27, 3\)"),
    (lambda a: _set(a, "initial", np.full((27, 3), np.nan)), ValueError, "initial must hold finite displacements"),
    # With labels given, a NaN node is blamed, not image1.
    (lambda a: a.update(labels=mesh.label_voxels((9, 9, 9), a["nodes"], a["connectivity"]),
                        nodes=np.where(np.arange(27)[:, None] == 13, np.nan, a["nodes"])),
     ValueError, r"nodes\[13\] \(node \d of element \d+\) has coordinate nan: coordinates must be finite"),
    (lambda a: _set(a, "connectivity", _flat(a["nodes"], a["connectivity"])[1]), ValueError, "element 5 has no volume"),
    (lambda a: _set(a, "nodes", a["nodes"] + 100.0), ValueError, "no voxel of image1 .* lies in the mesh"),
    (lambda a: a["image1"].__setitem__((3, 3, 3), np.nan), ValueError, "image1 has non-finite voxels inside the mesh"),
])
def test_correlate_refuses_bad_arguments(change, error, message):
    image = texture(np.indices((9, 9, 9)).astype(float)).astype(np.float32)
    nodes, connectivity = mesh.box_mesh(image.shape, 4)
    arguments = dict(image1=image.copy(), image2=image, nodes=nodes, connectivity=connectivity, regularisation=0.0,
                     solver="auto", labels=None, progress=False)
    change(arguments)
    with pytest.raises(error, match=message):
        mesh.correlate(arguments.pop("image1"), arguments.pop("image2"), arguments.pop("nodes"),
                       arguments.pop("connectivity"), **arguments)
