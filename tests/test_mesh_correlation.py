"""Mesh correlation: element kernels (through the global functions), assembly, transformation."""

import numpy as np
import pytest

import Vesmark
from arrays import assert_same_bits, random_floats
from mesh_scan import Scan, compiler
import threads as thread_sweep
import reference_mesh_correlation as ref


# ---- helpers --------------------------------------------------------------------------------

def gradient_per_tet(labels, gradient, connectivity, nodes):
    out = np.full((len(connectivity), 3), 7.0)
    Vesmark.computeGradientPerTet(labels, gradient, connectivity, nodes, out)
    return out


def global_matrix(labels, gradient, connectivity, nodes):
    out = np.full((3 * len(nodes), 3 * len(nodes)), 7.0)
    Vesmark.computeDICglobalMatrix(labels, gradient, connectivity, nodes, out)
    return out


def global_vector(labels, gradient, image1, image2, connectivity, nodes):
    out = np.full(3 * len(nodes), 7.0)
    Vesmark.computeDICglobalVector(labels, gradient, image1, image2, connectivity, nodes, out)
    return out


def transform(source, labels, connectivity, nodes, displacements, threads=1, fill=-5.0):
    out = np.full(source.shape, fill, dtype=np.float32)
    Vesmark.applyMeshTransformation(source, labels, out, connectivity, nodes, displacements, threads)
    return out


class Case:
    """A mesh over a volume with its labels, gradient, images and displacements."""

    def __init__(self, rng, shape, nodes, connectivity, labels, special=0.0):
        self.shape = shape
        self.nodes = np.ascontiguousarray(nodes, dtype=np.float64)
        self.connectivity = np.ascontiguousarray(connectivity, dtype=np.uint32)
        self.labels = np.ascontiguousarray(labels, dtype=np.uint32)
        self.gradient = random_floats(rng, (3,) + shape, special_fraction=special, scale=3.0)
        self.image1 = random_floats(rng, shape, special_fraction=special)
        self.image2 = random_floats(rng, shape, special_fraction=special)
        self.source = random_floats(rng, shape, special_fraction=special)
        self.displacements = rng.normal(0.0, 1.5, self.nodes.shape)


def make_case(name, seed=0):
    rng = np.random.default_rng(seed)
    if name == "cube, integer nodes":
        shape, cells, spacing, origin = (9, 9, 9), (2, 2, 2), (4, 4, 4), (0, 0, 0)
    elif name == "box, non-cubic volume":
        shape, cells, spacing, origin = (5, 7, 11), (1, 2, 3), (4.0, 3.0, 3.3), (0, 0, 0)
    elif name == "mesh beyond the volume":
        shape, cells, spacing, origin = (8, 9, 10), (2, 2, 2), (5.5, 6.0, 6.5), (-1.5, -2.0, -2.25)
    elif name == "long rows, unlabelled stripe":
        shape, cells, spacing, origin = (6, 6, 41), (1, 1, 4), (5.0, 5.0, 10.0), (0, 0, 0)
    elif name in ("long rows, smooth field", "long rows, rough field"):
        shape, cells, spacing, origin = (14, 18, 67), (2, 2, 6), (6.5, 8.5, 11.0), (0, 0, 0)
    else:
        shape, cells, spacing, origin = (10, 10, 10), (2, 2, 2), (4.5, 4.5, 4.5), (0.2, 0.1, 0.3)
    nodes, connectivity = ref.kuhn_mesh(cells, spacing, origin)
    labels = ref.kuhn_labels(shape, cells, spacing, origin)
    special = 0.0
    nelem = len(connectivity)
    if name == "jittered nodes, stray labels":
        # Moved nodes leave voxels outside their element's box; stray labels name far elements
        # or no element at all.
        nodes = nodes + rng.uniform(-0.7, 0.7, nodes.shape)
        flat = labels.reshape(-1)
        pick = rng.random(flat.size) < 0.1
        flat[pick] = rng.integers(0, nelem + 3, pick.sum())
    elif name == "NaN and infinite samples":
        special = 0.02
    elif name == "long rows, unlabelled stripe":
        labels[:, :, 8:30] = nelem + 7
    elif name == "shuffled element numbering":
        # Each thread's block of elements is spread over the whole volume.
        order = rng.permutation(nelem)
        connectivity = connectivity[order]
        rank = np.argsort(order).astype(np.uint32)
        labels = np.where(labels < nelem, rank[np.minimum(labels, nelem - 1)], labels).astype(np.uint32)
    elif name == "flat element, NaN node, unused node":
        nodes = np.concatenate([nodes, [[1.0, 2.0, 3.0]]])   # in no element
        connectivity = connectivity.copy()
        connectivity[3, 2] = connectivity[3, 1]               # repeated node: flat element
        nodes[5, 1] = np.nan
    elif name == "element count not a multiple of four":
        connectivity = connectivity[:-1]                      # its voxels now name no element
    case = Case(rng, shape, nodes, connectivity, labels, special)
    if name == "long rows, smooth field":
        # Neighbouring voxels sample neighbouring cells: groups of consecutive corners.
        centre = (np.array(shape) - 1) / 2
        d = case.nodes - centre
        case.displacements = np.stack([1.3 + 0.02 * d[:, 0] - 0.01 * d[:, 1], -0.7 + 0.015 * d[:, 2],
                                       0.4 - 0.02 * d[:, 1] + 0.01 * d[:, 2]], axis=1)
    return case


CASES = ["cube, integer nodes", "box, non-cubic volume", "mesh beyond the volume", "long rows, unlabelled stripe",
         "jittered nodes, stray labels", "shuffled element numbering", "NaN and infinite samples",
         "flat element, NaN node, unused node", "element count not a multiple of four"]


@pytest.fixture(params=CASES)
def case(request):
    return make_case(request.param)


# ---- element kernels ------------------------------------------------------------------------

def library_shape_values(vertices, voxel):
    """N_v at one voxel as the library evaluates it: with only that voxel labelled, a unit
    residual and a unit z gradient, globalVector[3 v] is N_v there (inside the strict scan)."""
    shape = tuple(int(h) + 2 for h in np.max(vertices, axis=0))
    labels = np.full(shape, 9, dtype=np.uint32)
    labels[voxel] = 0
    gradient = np.zeros((3,) + shape, dtype=np.float32)
    gradient[0] = 1.0
    vector = global_vector(labels, gradient, np.ones(shape, np.float32), np.zeros(shape, np.float32),
                           np.array([[0, 1, 2, 3]], np.uint32), np.array(vertices, float))
    return vector[0::3]


@pytest.mark.parametrize("vertices, rows, voxels", [
    ([(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)],
     [(1, -1, -1, -1), (0, 1, 0, 0), (0, 0, 1, 0), (0, 0, 0, 1)], [(0, 0, 0)]),
    ([(10, 20, 30), (12, 20, 30), (10, 22, 30), (10, 20, 32)],
     [(31, -0.5, -0.5, -0.5), (-5, 0.5, 0, 0), (-10, 0, 0.5, 0), (-15, 0, 0, 0.5)],
     [(10, 20, 30), (11, 20, 30), (10, 21, 31), (11, 21, 31)]),
])
def test_shape_functions_of_right_tetrahedra(vertices, rows, voxels):
    coefficients = ref.shape_func(vertices)
    np.testing.assert_array_equal(coefficients, rows)
    # Swapping two vertices swaps their rows.
    np.testing.assert_array_equal(ref.shape_func(np.array(vertices)[[0, 2, 1, 3]]), np.array(rows)[[0, 2, 1, 3]])
    for voxel in voxels:
        expected = ref.shape_values(np.array(rows, float), np.array([voxel], float))[0]
        np.testing.assert_array_equal(library_shape_values(vertices, voxel), expected)


def test_shape_functions_mix_single_and_double_precision():
    """Cofactors in single precision, the determinant and the quotient in double: the library's
    values are those of the mixed coefficients, bit for bit, not of the exact inverse."""
    vertices = np.array([(0.1, 0.2, 0.3), (1.3, 0.2, 0.1), (0.2, 1.1, 0.3), (0.3, 0.1, 1.7)])
    exact = np.linalg.inv(np.hstack([np.ones((4, 1)), vertices])).T
    mixed = ref.shape_func(vertices)
    assert not np.array_equal(mixed, exact)
    np.testing.assert_allclose(mixed, exact, rtol=1e-6)
    voxel = (1, 1, 1)
    values = library_shape_values(vertices, voxel)
    assert_same_bits(values, ref.shape_values(mixed, np.array([voxel], float))[0])
    assert not np.array_equal(values, ref.shape_values(exact, np.array([voxel], float))[0])


def test_flat_tetrahedron_gives_non_finite_shape_values():
    vertices = [(0, 0, 0), (1, 1, 1), (2, 2, 2), (0, 1, 0)]
    assert not np.all(np.isfinite(ref.shape_func(vertices)))
    assert not np.all(np.isfinite(library_shape_values(vertices, (1, 1, 1))))


def test_scan_bounds_inclusive_and_strict():
    """[0, 2]^3 labelled: 27 voxels for the gradient and the matrix, the 8 of [0, 1]^3 for the vector."""
    shape = (4, 4, 4)
    labels = np.full(shape, 1, dtype=np.uint32)
    labels[:3, :3, :3] = 0
    nodes = np.array([(0, 0, 0), (2, 0, 0), (0, 2, 0), (0, 0, 2)], float)
    connectivity = np.array([[0, 1, 2, 3]], np.uint32)
    gradient = np.zeros((3,) + shape, np.float32)
    gradient[0] = 1.0
    gradient[1] = np.arange(64, dtype=np.float32).reshape(shape)
    mean = gradient_per_tet(labels, gradient, connectivity, nodes)
    assert mean[0, 0] == 1.0 and mean[0, 1] == gradient[1, :3, :3, :3].astype(float).sum() / 27
    matrix = global_matrix(labels, gradient, connectivity, nodes)
    ones = np.ones(shape, np.float32)
    vector = global_vector(labels, gradient, ones, 0 * ones, connectivity, nodes)
    N = ref.shape_values(ref.shape_func(nodes), np.argwhere(labels == 0).astype(float))
    np.testing.assert_allclose(matrix[0::3, 0::3], N.T @ N, rtol=1e-12)
    inner = np.argwhere(labels[:2, :2, :2] == 0).astype(float)
    np.testing.assert_allclose(vector[0::3], ref.shape_values(ref.shape_func(nodes), inner).sum(axis=0), rtol=1e-12)


@pytest.mark.parametrize("vertices, scanned", [
    ([(-3, -1, -2), (2, 0, 0), (0, 2, 0), (0, 0, 2)], (range(0, 3), range(0, 3), range(0, 3))),
    ([(4, 1, 1), (9, 1, 1), (4, 9, 1), (4, 1, 9)], (range(4, 6), range(1, 6), range(1, 6))),
    ([(6, 1, 1), (9, 1, 1), (6, 9, 1), (6, 1, 9)], (range(6, 6), range(1, 6), range(1, 6))),
    ([(np.nan, 1, 1), (1.5, 1, 1), (2.5, 3, 1), (1.2, 1, 3)], (range(1, 4), range(1, 4), range(1, 4))),
])
def test_scan_is_clamped_to_the_volume(vertices, scanned):
    """Every voxel labelled: the scanned box is what counts, seen through the gradient count."""
    shape = (6, 6, 6)
    assert ref.scan_box(vertices, shape) == list(scanned)
    labels = np.zeros(shape, np.uint32)
    gradient = np.ones((3,) + shape, np.float32)
    gradient[0] = 0.0
    gradient[0][tuple(slice(r.start, r.stop) for r in scanned)] = 1.0  # 1 inside the box, 0 outside
    mean = gradient_per_tet(labels, gradient, np.array([[0, 1, 2, 3]], np.uint32), np.array(vertices, float))
    expected = 1.0 if all(len(r) for r in scanned) else np.nan
    assert_same_bits(mean[0], np.array([expected, expected, expected]))


# ---- the global functions against the reference --------------------------------------------

def test_gradient_per_tet_matches_reference(case):
    assert_same_bits(gradient_per_tet(case.labels, case.gradient, case.connectivity, case.nodes),
                     ref.gradient_per_tet(case.labels, case.gradient, case.connectivity, case.nodes))


def test_global_operators_match_reference(case):
    matrix = global_matrix(case.labels, case.gradient, case.connectivity, case.nodes)
    vector = global_vector(case.labels, case.gradient, case.image1, case.image2, case.connectivity, case.nodes)
    assert_same_bits(matrix, ref.global_matrix(case.labels, case.gradient, case.connectivity, case.nodes))
    assert_same_bits(vector, ref.global_vector(case.labels, case.gradient, case.image1, case.image2,
                                               case.connectivity, case.nodes))


# The global functions take the OpenMP default team, set per process by OMP_NUM_THREADS: each
# count runs in a child process of its own.
THREADS_SCRIPT = """
import sys
import numpy as np
import test_mesh_correlation as t

results = {}
for name in t.CASES:
    case = t.make_case(name, seed=3)
    results[name + ": gradients"] = t.gradient_per_tet(case.labels, case.gradient, case.connectivity, case.nodes)
    results[name + ": matrix"] = t.global_matrix(case.labels, case.gradient, case.connectivity, case.nodes)
    results[name + ": vector"] = t.global_vector(case.labels, case.gradient, case.image1, case.image2,
                                                 case.connectivity, case.nodes)
np.savez(sys.argv[1], **results)
"""


@pytest.fixture(scope="module")
def results_by_thread_count(tmp_path_factory):
    return thread_sweep.results_by_thread_count(THREADS_SCRIPT, tmp_path_factory.mktemp("mesh_threads"))


@pytest.mark.parametrize("name", CASES)
def test_results_do_not_depend_on_the_thread_count(results_by_thread_count, name):
    """Each element is summed by one thread and each entry sums its elements in increasing order,
    whatever thread handles them: every count gives the reference's bits."""
    case = make_case(name, seed=3)
    expected = {"gradients": ref.gradient_per_tet(case.labels, case.gradient, case.connectivity, case.nodes),
                "matrix": ref.global_matrix(case.labels, case.gradient, case.connectivity, case.nodes),
                "vector": ref.global_vector(case.labels, case.gradient, case.image1, case.image2, case.connectivity,
                                            case.nodes)}
    for count in thread_sweep.COUNTS:
        for output, bits in expected.items():
            assert_same_bits(results_by_thread_count[count][f"{name}: {output}"], bits)


def test_one_element_fills_only_its_degrees_of_freedom():
    case = make_case("cube, integer nodes", seed=5)
    connectivity = case.connectivity[7:8]
    labels = np.where(case.labels == 7, 0, 99).astype(np.uint32)
    matrix = global_matrix(labels, case.gradient, connectivity, case.nodes)
    vector = global_vector(labels, case.gradient, case.image1, case.image2, connectivity, case.nodes)
    dofs = ref.dofs_of(connectivity[0])
    vertices = ref.vertices_of(connectivity, case.nodes, 0)
    element = ref.elementary_matrix(labels, case.gradient, vertices, 0)
    assert_same_bits(matrix[np.ix_(dofs, dofs)], element)
    assert_same_bits(vector[dofs], ref.elementary_vector(labels, case.gradient, case.image1, case.image2, vertices, 0))
    rest = np.ones(matrix.shape[0], bool)
    rest[dofs] = False
    assert not matrix[rest].any() and not matrix[:, rest].any() and not vector[rest].any()


def test_global_matrix_into_an_array_not_16_byte_aligned():
    """The rows are streamed out; an output aligned to its elements but not to 16 bytes still works."""
    case = make_case("cube, integer nodes", seed=6)
    dofs = 3 * len(case.nodes)
    raw = np.full(dofs * dofs * 8 + 16, 0xff, np.uint8)
    start = (-raw.ctypes.data) % 16 + 8
    matrix = np.frombuffer(raw.data, np.float64, dofs * dofs, start).reshape(dofs, dofs)
    Vesmark.computeDICglobalMatrix(case.labels, case.gradient, case.connectivity, case.nodes, matrix)
    assert_same_bits(matrix, ref.global_matrix(case.labels, case.gradient, case.connectivity, case.nodes))


def test_equal_images_give_a_zero_vector():
    case = make_case("jittered nodes, stray labels", seed=1)
    vector = global_vector(case.labels, case.gradient, case.image1, case.image1.copy(), case.connectivity, case.nodes)
    assert_same_bits(vector, np.zeros_like(vector))


@pytest.mark.parametrize("labels_value", ["no element", "element without voxels"])
def test_elements_without_voxels(labels_value):
    case = make_case("cube, integer nodes")
    labels = case.labels.copy()
    labels[labels == 4] = 1000 if labels_value == "no element" else 5
    gradients = gradient_per_tet(labels, case.gradient, case.connectivity, case.nodes)
    assert np.all(np.isnan(gradients[4])) and not np.any(np.isnan(np.delete(gradients, 4, axis=0)))
    assert_same_bits(global_matrix(labels, case.gradient, case.connectivity, case.nodes),
                     ref.global_matrix(labels, case.gradient, case.connectivity, case.nodes))


def test_no_elements_clears_the_outputs():
    shape = (4, 5, 6)
    labels = np.zeros(shape, np.uint32)
    gradient = np.ones((3,) + shape, np.float32)
    nodes = np.ones((3, 3))
    connectivity = np.zeros((0, 4), np.uint32)
    gradients = np.full((2, 3), 7.0)
    Vesmark.computeGradientPerTet(labels, gradient, connectivity, nodes, gradients)
    assert not gradients.any()
    assert not global_matrix(labels, gradient, connectivity, nodes).any()
    assert not global_vector(labels, gradient, gradient[0], gradient[1], connectivity, nodes).any()
    source = np.ones(shape, np.float32)
    assert np.all(transform(source, labels, connectivity, nodes, nodes) == -5.0)


def test_empty_volume():
    labels = np.zeros((0, 4, 4), np.uint32)
    nodes = np.zeros((4, 3))
    connectivity = np.array([[0, 1, 2, 3]], np.uint32)
    gradient = np.zeros((3, 0, 4, 4), np.float32)
    assert np.all(np.isnan(gradient_per_tet(labels, gradient, connectivity, nodes)))
    assert not global_matrix(labels, gradient, connectivity, nodes).any()


# ---- mesh transformation --------------------------------------------------------------------

def test_transformation_matches_reference_for_any_thread_count(case):
    expected = ref.mesh_transformation(case.source, case.labels, np.full(case.shape, -5.0, np.float32),
                                       case.connectivity, case.nodes, case.displacements)
    for count in (*thread_sweep.COUNTS, 0):
        assert_same_bits(transform(case.source, case.labels, case.connectivity, case.nodes, case.displacements,
                                   count), expected)


def _uniform(case, u):
    return np.broadcast_to(np.asarray(u, float), case.nodes.shape).copy()


def test_zero_displacement_copies_the_interior():
    case = make_case("cube, integer nodes")
    out = transform(case.source, case.labels, case.connectivity, case.nodes, _uniform(case, (0, 0, 0)))
    interior = np.zeros(case.shape, bool)
    interior[1:-1, 1:-1, 1:-1] = True
    assert_same_bits(out[interior], case.source[interior])
    assert np.all(out[~interior] == -5.0)


@pytest.mark.parametrize("u, written", [
    ((0, 0, 0.5), (slice(1, -1), slice(1, -1), slice(2, None))),   # between x - 1 and x
    ((0, 0, 1.0), (slice(1, -1), slice(1, -1), slice(2, None))),   # source 1.0 is inside, 0.0 is not
    ((0, -1.0, 0), (slice(1, -1), slice(0, -2), slice(1, -1))),  # source n - 1 is outside
    ((0.25, 0, -0.75), (slice(2, None), slice(1, -1), slice(1, -1))),
])
def test_uniform_displacement_shifts_the_image(u, written):
    case = make_case("cube, integer nodes")
    source = np.arange(np.prod(case.shape), dtype=np.float32).reshape(case.shape) % 17
    out = transform(source, case.labels, case.connectivity, case.nodes, _uniform(case, u))
    mask = np.zeros(case.shape, bool)
    mask[written] = True
    assert np.all(out[~mask] == -5.0)
    # Trilinear sampling of a shifted grid: the neighbours' weights are fixed.
    z, y, x = np.nonzero(mask)
    s = np.stack([z, y, x], axis=1) - np.asarray(u, float)
    i = np.floor(s).astype(int)
    f = s - i
    expected = np.zeros(len(z))
    for a in (0, 1):
        for b in (0, 1):
            for k in (0, 1):
                w = (f[:, 0] if a else 1 - f[:, 0]) * (f[:, 1] if b else 1 - f[:, 1]) * (f[:, 2] if k else 1 - f[:, 2])
                expected += w * source[i[:, 0] + a, i[:, 1] + b, i[:, 2] + k]
    np.testing.assert_allclose(out[mask], expected, rtol=1e-6, atol=1e-5)


def test_transformation_skips_stray_voxels_and_nan_displacements():
    case = make_case("cube, integer nodes")
    labels = case.labels.copy()
    labels[1, 1, 1] = 47          # element 47 lies in the far corner: outside its box
    labels[1, 1, 2] = 48          # no element
    displacements = _uniform(case, (0.1, 0.2, 0.3))
    displacements[13] = np.nan    # the centre node: all its elements stay unwritten
    out = transform(case.source, labels, case.connectivity, case.nodes, displacements)
    assert out[1, 1, 1] == -5.0 and out[1, 1, 2] == -5.0
    touching = np.any(case.connectivity == 13, axis=1)
    assert np.all(out[touching[np.minimum(labels, 47)] & (labels < 48)] == -5.0)
    assert np.any(out != -5.0)


# ---- the literal bounding-box scan as an oracle ------------------------------------------------

@pytest.fixture(scope="module")
def scan(tmp_path_factory):
    if compiler() is None:
        pytest.skip("no C++ compiler to build the bounding-box scan with")
    return Scan(tmp_path_factory.mktemp("mesh_scan"))


@pytest.mark.parametrize("name", CASES + ["long rows, smooth field", "long rows, rough field"])
def test_library_matches_the_bounding_box_scan(scan, name):
    """Every element scans its whole box, one thread, plain loops: the library gives its bits
    with its default team."""
    case = make_case(name, seed=7)
    mesh = (case.connectivity, case.nodes)
    assert_same_bits(gradient_per_tet(case.labels, case.gradient, *mesh),
                     scan.gradient_per_tet(case.labels, case.gradient, *mesh))
    assert_same_bits(global_matrix(case.labels, case.gradient, *mesh),
                     scan.global_matrix(case.labels, case.gradient, *mesh))
    assert_same_bits(global_vector(case.labels, case.gradient, case.image1, case.image2, *mesh),
                     scan.global_vector(case.labels, case.gradient, case.image1, case.image2, *mesh))
    expected = scan.mesh_transformation(case.source, case.labels, np.full(case.shape, -5.0, np.float32), *mesh,
                                        case.displacements)
    for threads in (1, 0):
        assert_same_bits(transform(case.source, case.labels, *mesh, case.displacements, threads), expected)


# ---- end to end -----------------------------------------------------------------------------

def test_one_gauss_newton_step_recovers_a_uniform_displacement():
    shape = (32, 32, 32)
    cells, spacing, origin = (3, 3, 3), (9.0, 9.0, 9.0), (2.5, 2.5, 2.5)
    nodes, connectivity = ref.kuhn_mesh(cells, spacing, origin)
    labels = ref.kuhn_labels(shape, cells, spacing, origin)
    shift = np.array([0.4, -0.3, 0.25])
    p = np.indices(shape).astype(float)

    def field(q):
        k = 2 * np.pi / np.array([21.0, 18.0, 16.0])
        return (np.sin(k[0] * q[0] + 0.3) * np.cos(k[1] * q[1] - 0.2) + np.sin(k[2] * q[2] + 0.7 * np.sin(k[0] * q[0]))
                + 0.5 * np.cos(k[1] * q[1] + k[2] * q[2]))

    image1 = field(p).astype(np.float32)
    image2 = field(p - shift[:, None, None, None]).astype(np.float32)  # image1 moved by shift
    g1 = np.stack(np.gradient(image1.astype(float)))
    g2 = np.stack(np.gradient(image2.astype(float)))
    gradient = ((g1 + g2) / 2).astype(np.float32)
    matrix = global_matrix(labels, gradient, connectivity, nodes)
    vector = global_vector(labels, gradient, image1, image2, connectivity, nodes)
    step = np.linalg.solve(matrix, vector).reshape(-1, 3)
    assert np.max(np.abs(step - shift)) < 0.05


# ---- contract -------------------------------------------------------------------------------

def _valid():
    case = make_case("cube, integer nodes")
    n = 3 * len(case.nodes)
    return dict(labels=case.labels, gradient=case.gradient, image1=case.image1, image2=case.image2,
                connectivity=case.connectivity, nodes=case.nodes, displacements=case.displacements,
                source=case.source, deformed=np.full(case.shape, -5.0, np.float32), threads=1,
                gradients=np.full((len(case.connectivity), 3), 7.0), matrix=np.full((n, n), 7.0),
                vector=np.full(n, 7.0))


CALLS = {
    "applyMeshTransformation": ("source", "labels", "deformed", "connectivity", "nodes", "displacements", "threads"),
    "computeGradientPerTet": ("labels", "gradient", "connectivity", "nodes", "gradients"),
    "computeDICglobalMatrix": ("labels", "gradient", "connectivity", "nodes", "matrix"),
    "computeDICglobalVector": ("labels", "gradient", "image1", "image2", "connectivity", "nodes", "vector"),
}
OUTPUT = {"applyMeshTransformation": "deformed", "computeGradientPerTet": "gradients",
          "computeDICglobalMatrix": "matrix", "computeDICglobalVector": "vector"}


def _bad_node(a):
    a["connectivity"] = a["connectivity"].copy()
    a["connectivity"][-1, 2] = len(a["nodes"])


def _overlapping(a):
    memory = np.zeros(800, np.float32)
    a["source"] = memory[:729].reshape(9, 9, 9)
    a["deformed"] = memory[5:734].reshape(9, 9, 9)


def _huge_node(a):
    a["connectivity"] = a["connectivity"].copy()
    a["connectivity"][0, 0] = 2**32 - 1


BAD = [
    ("node index at nnodes", _bad_node, ValueError, "connectivity[47][2] = 27 is not a node index"),
    ("node index 2**32 - 1", _huge_node, ValueError, "connectivity[0][0] = 4294967295"),
    ("too few nodes", lambda a: a.update(nodes=a["nodes"][:20]), ValueError, "is not a node index"),
    ("nodes without columns", lambda a: a.update(nodes=a["nodes"][:, :2].copy()), ValueError, "nodes needs at least"),
    ("connectivity rows of 3", lambda a: a.update(connectivity=a["connectivity"].reshape(-1)[:48 * 3].reshape(48, 3)),
     ValueError, "connectivity needs at least 192"),
    ("2-D labels", lambda a: a.update(labels=a["labels"][0], source=a["source"][0]), ValueError,
     "at least 3 dimensions"),
]
BAD_BY_FUNCTION = {
    "computeDICglobalMatrix": [
        ("matrix too small", lambda a: a.update(matrix=np.zeros((80, 80))), ValueError,
         "globalMatrix has shape (80, 80) but must have shape (81, 81)"),
        ("matrix flat", lambda a: a.update(matrix=np.zeros(81 * 81)), ValueError, "must have shape (81, 81)"),
        ("gradient of another volume", lambda a: a.update(gradient=np.zeros((3, 9, 9, 10), np.float32)), ValueError,
         "gradient has shape (3, 9, 9, 10) but must hold 3 planes of 729 voxels"),
        ("matrix float32", lambda a: a.update(matrix=np.zeros((81, 81), np.float32)), TypeError, "float64"),
        ("matrix read-only", lambda a: a["matrix"].setflags(write=False), ValueError, "read-only"),
    ],
    "computeDICglobalVector": [
        ("vector too long", lambda a: a.update(vector=np.zeros(82)), ValueError, "must have shape (81,)"),
        ("image2 too small", lambda a: a.update(image2=a["image2"][:8]), ValueError, "image2 has shape (8, 9, 9)"),
        ("gradient one plane short", lambda a: a.update(gradient=a["gradient"][:2]), ValueError, "3 planes"),
    ],
    "computeGradientPerTet": [
        ("gradients too small", lambda a: a.update(gradients=np.zeros((47, 3))), ValueError,
         "elementGradients needs at least 144"),
        ("gradients flat", lambda a: a.update(gradients=np.zeros(144)), ValueError, "at least 2 dimensions"),
        ("gradients not contiguous", lambda a: a.update(gradients=np.zeros((48, 6))[:, ::2]), ValueError,
         "C-contiguous"),
    ],
    "applyMeshTransformation": [
        ("negative nThreads", lambda a: a.update(threads=-1), ValueError, "nThreads must not be negative, got -1"),
        ("output is the source", lambda a: a.update(deformed=a["source"]), ValueError,
         "deformedImage must not share memory with sourceImage"),
        ("output overlaps the source", _overlapping, ValueError, "must not share memory"),
        ("labels too small", lambda a: a.update(labels=a["labels"][:, :8]), ValueError, "labels has shape (9, 8, 9)"),
        ("displacements too few", lambda a: a.update(displacements=a["displacements"][:26]), ValueError,
         "displacements has shape (26, 3)"),
        ("output too small", lambda a: a.update(deformed=np.zeros((9, 9, 8), np.float32)), ValueError,
         "deformedImage has shape (9, 9, 8)"),
        ("nThreads float", lambda a: a.update(threads=1.0), TypeError, "incompatible function arguments"),
    ],
}


@pytest.mark.parametrize("function, mutate, error, message", [
    pytest.param(f, *bad[1:], id=f"{f}: {bad[0]}") for f in CALLS for bad in BAD + BAD_BY_FUNCTION[f]
])
def test_bad_calls_raise_before_writing(function, mutate, error, message):
    args = _valid()
    mutate(args)
    output = args[OUTPUT[function]]
    before = np.array(output, copy=True)
    with pytest.raises(error) as raised:
        getattr(Vesmark, function)(*(args[name] for name in CALLS[function]))
    assert message in str(raised.value)
    assert str(raised.value).startswith(function) or error is TypeError
    assert_same_bits(output, before)


def test_large_thread_requests_are_served():
    case = make_case("jittered nodes, stray labels")
    expected = transform(case.source, case.labels, case.connectivity, case.nodes, case.displacements, 1)
    for threads in (8, 2**31 - 1):
        assert_same_bits(transform(case.source, case.labels, case.connectivity, case.nodes, case.displacements,
                                   threads), expected)


@pytest.mark.parametrize("function", list(CALLS))
def test_registration(function):
    doc = getattr(Vesmark, function).__doc__
    assert doc.startswith(function + "(") and doc.endswith(f"\n\n{function} c++ function\n")


@pytest.mark.parametrize("function", list(CALLS))
@pytest.mark.parametrize("mesh_input", ["labels", "connectivity", "nodes"])
def test_output_sharing_memory_with_the_mesh_is_refused(function, mesh_input):
    # Found by the adversarial campaign: an output laid over connectivity was written while other
    # threads still read node indices from it, and the call crashed.
    args = _valid()
    output, given = args[OUTPUT[function]], args[mesh_input]
    raw = np.zeros(max(output.nbytes, given.nbytes) + 16, np.uint8)
    args[mesh_input] = raw[:given.nbytes].view(given.dtype).reshape(given.shape)
    args[mesh_input][...] = given
    args[OUTPUT[function]] = raw[:output.nbytes].view(output.dtype).reshape(output.shape)
    before = raw.copy()
    with pytest.raises(ValueError, match=f"must not share memory with {mesh_input}"):
        getattr(Vesmark, function)(*(args[name] for name in CALLS[function]))
    np.testing.assert_array_equal(raw, before)
