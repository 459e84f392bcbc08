"""computeCurvatures: the stated values, its NumPy reference bit for bit, and its argument checks."""

import math

import numpy as np
import pytest

import quillon
from arrays import assert_same_bits
from reference_quillon import curvatures as reference

OCTAHEDRON_VERTICES = [[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1]]
# Counter-clockwise seen from outside.
OCTAHEDRON_FACES = [[0, 2, 4], [2, 1, 4], [1, 3, 4], [3, 0, 4], [2, 0, 5], [1, 2, 5], [3, 1, 5], [0, 3, 5]]


def icosphere(subdivisions):
    """Unit icosphere, triangles counter-clockwise seen from outside."""
    p = (1 + 5 ** 0.5) / 2
    vertices = [(-1, p, 0), (1, p, 0), (-1, -p, 0), (1, -p, 0), (0, -1, p), (0, 1, p), (0, -1, -p), (0, 1, -p),
                (p, 0, -1), (p, 0, 1), (-p, 0, -1), (-p, 0, 1)]
    vertices = [list(np.array(v) / np.linalg.norm(v)) for v in vertices]
    faces = [(0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11), (1, 5, 9), (5, 11, 4), (11, 10, 2),
             (10, 7, 6), (7, 1, 8), (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8), (3, 8, 9), (4, 9, 5), (2, 4, 11),
             (6, 2, 10), (8, 6, 7), (9, 8, 1)]
    for _ in range(subdivisions):
        middle = {}

        def midpoint(a, b):
            key = (min(a, b), max(a, b))
            if key not in middle:
                m = (np.array(vertices[a]) + np.array(vertices[b])) / 2
                vertices.append(list(m / np.linalg.norm(m)))
                middle[key] = len(vertices) - 1
            return middle[key]

        refined = []
        for a, b, c in faces:
            ab, bc, ca = midpoint(a, b), midpoint(b, c), midpoint(c, a)
            refined += [(a, ab, ca), (b, bc, ab), (c, ca, bc), (ab, bc, ca)]
        faces = refined
    return [list(f) for f in faces], vertices


def test_octahedron_and_its_reversed_orientation():
    rows = np.array(quillon.computeCurvatures(OCTAHEDRON_FACES, OCTAHEDRON_VERTICES))
    expected = [-1.0, 1.81364, 2 / math.sqrt(3)]
    assert np.allclose(rows, [expected] * 6, rtol=0, atol=1e-5)
    assert np.allclose(rows[:, 0], -1.0, rtol=0, atol=1e-6)
    reversed_rows = np.array(quillon.computeCurvatures([f[::-1] for f in OCTAHEDRON_FACES], OCTAHEDRON_VERTICES))
    assert np.allclose(reversed_rows[:, 0], 1.0, rtol=0, atol=1e-6)
    assert np.allclose(reversed_rows[:, 1:], rows[:, 1:], rtol=0, atol=1e-6)


def test_single_triangle():
    rows = np.array(quillon.computeCurvatures([[0, 1, 2]], [[0, 0, 0], [1, 0, 0], [0, 1, 0]]))
    assert np.allclose(rows, [[1.41421, 18.8488, 0.25], [2.0, 43.9808, 0.125], [2.0, 43.9808, 0.125]],
                       rtol=0, atol=1e-4)


def test_isolated_vertices_and_empty_inputs():
    rows = quillon.computeCurvatures([[0, 1, 2]], [[0, 0, 0], [1, 0, 0], [0, 1, 0], [5, 5, 5]])
    assert math.isnan(rows[3][0]) and rows[3][1:] == [math.inf, 0.0]
    no_faces = quillon.computeCurvatures([], [[0, 0, 0], [1, 2, 3]])
    assert all(math.isnan(h) and k == math.inf and a == 0.0 for h, k, a in no_faces)
    assert quillon.computeCurvatures([], []) == []


def test_repeated_vertex_gives_nan_rows():
    rows = np.array(quillon.computeCurvatures([[0, 1, 2], [0, 0, 1]], [[0, 0, 0], [1, 0, 0], [0, 1, 0]]))
    assert np.all(np.isnan(rows[:2])) and not np.any(np.isnan(rows[2]))
    assert_same_bits(rows, np.array(reference([[0, 1, 2], [0, 0, 1]], [[0, 0, 0], [1, 0, 0], [0, 1, 0]])))


def random_mesh(rng, vertex_count, face_count):
    vertices = (rng.standard_normal((vertex_count, 3)) * rng.choice([1e-3, 1.0, 1e3])).tolist()
    faces = [rng.choice(vertex_count, 3, replace=False).tolist() for _ in range(face_count)]
    return faces, vertices


@pytest.mark.parametrize("seed", range(6))
def test_matches_reference_bit_for_bit_on_random_meshes(seed):
    rng = np.random.default_rng(seed)
    faces, vertices = random_mesh(rng, 12, 25)
    if seed == 5:
        vertices[3] = vertices[4]          # a zero-length edge
        faces.append([2, 2, 7])            # a repeated index
    assert_same_bits(np.array(quillon.computeCurvatures(faces, vertices)), np.array(reference(faces, vertices)))


def test_matches_reference_on_a_closed_mesh_and_the_sphere():
    faces, vertices = icosphere(2)
    rows = np.array(quillon.computeCurvatures(faces, vertices))
    assert_same_bits(rows, np.array(reference(faces, vertices)))
    fine = np.array(quillon.computeCurvatures(*icosphere(4)))
    h, k, a = fine.T
    assert np.allclose(h, -1.0, rtol=0.01)   # H = -1/R for outward triangles
    # K = 1/R^2, once the full angle 6.283 (not 2 pi) is put right: on fine meshes the
    # missing 1.85e-4 rad weighs several percent against the small vertex areas.
    assert np.allclose(k + (2 * math.pi - 6.283) / a, 1.0, rtol=0.01)
    assert np.all(k < 0.97)
    assert math.isclose(a.sum(), 4 * math.pi, rel_tol=0.01)


def test_scaled_sphere():
    faces, vertices = icosphere(3)
    rows = np.array(quillon.computeCurvatures(faces, (np.array(vertices) * 4.0).tolist()))
    assert np.allclose(rows[:, 0], -0.25, rtol=0.02) and np.allclose(rows[:, 1], 1 / 16, rtol=0.02)


@pytest.mark.parametrize("faces, vertices, message", [
    ([[0, 1, 3]], [[0, 0, 0]] * 3, "faces\\[0\\] refers to vertex 3 but vertices has 3 rows"),
    ([[0, 1, 2], [0, 1]], [[0, 0, 0]] * 3, "faces\\[1\\] has 2 vertex indices but needs at least 3"),
    ([[0, 1, 2]], [[0, 0, 0], [1, 0], [0, 1, 0]], "vertices\\[1\\] has 2 coordinates but needs at least 3"),
    ([[0, 1, 2]], [], "refers to vertex 0 but vertices has 0 rows"),
])
def test_bad_meshes_raise(faces, vertices, message):
    with pytest.raises(ValueError, match=message):
        quillon.computeCurvatures(faces, vertices)


# ---- NumPy rows: read from the array's memory, accepted and refused exactly as the same rows
# given as lists of the NumPy scalars that iterating the array yields ----------------------------

MESH_FACES, MESH_VERTICES = icosphere(1)               # 80 faces, 42 vertices
FACE_ROWS = np.array(MESH_FACES, dtype=np.int64)
VERTEX_ROWS = np.array(MESH_VERTICES) * 100.0


class Subclass(np.ndarray):
    pass


def with_value(rows, value, where=(5, 1)):
    rows = rows.copy()
    rows[where] = value
    return rows


def read_only(rows):
    rows = rows.copy()
    rows.flags.writeable = False
    return rows


FACE_CASES = {
    "int8": FACE_ROWS.astype(np.int8),
    "int16": FACE_ROWS.astype(np.int16),
    "int32": FACE_ROWS.astype(np.int32),
    "int64": FACE_ROWS,
    "uint8": FACE_ROWS.astype(np.uint8),
    "uint16": FACE_ROWS.astype(np.uint16),
    "uint32": FACE_ROWS.astype(np.uint32),
    "uint64": FACE_ROWS.astype(np.uint64),
    "intc": FACE_ROWS.astype(np.intc),
    "longlong": FACE_ROWS.astype(np.longlong),
    "Fortran order": np.asfortranarray(FACE_ROWS),
    "every other row": FACE_ROWS.astype(np.int32)[::2],
    "columns reversed": FACE_ROWS[:, ::-1],
    "transposed view": np.ascontiguousarray(FACE_ROWS.T).T,
    "big-endian": FACE_ROWS.astype(">i8"),
    "read-only": read_only(FACE_ROWS),
    "subclass": FACE_ROWS.view(Subclass),
    "four columns": np.hstack([FACE_ROWS, FACE_ROWS[:, :1]]),
    "no rows": np.zeros((0, 3), np.int64),
    "bool": FACE_ROWS % 2 == 0,
    "float32 (truncated)": FACE_ROWS.astype(np.float32) + np.float32(0.25),
    "float64 (refused)": FACE_ROWS.astype(np.float64),
    "negative (refused)": with_value(FACE_ROWS, -1),
    "2**32 (refused)": with_value(FACE_ROWS, 2**32),
    "2**32 - 1 (too large an index)": with_value(FACE_ROWS, 2**32 - 1),
    "uint64 2**63 (refused)": with_value(FACE_ROWS.astype(np.uint64), 2**63),
    "int8 -1 (refused)": with_value(FACE_ROWS.astype(np.int8), -1),
    "negative in an ignored column (refused)": with_value(np.hstack([FACE_ROWS, FACE_ROWS[:, :1]]), -1, (7, 3)),
    "index out of range": with_value(FACE_ROWS, 42),
    "two columns": FACE_ROWS[:, :2],
    "one row of three": FACE_ROWS[:1],
    "1-D": FACE_ROWS[0],
    "3-D": FACE_ROWS[None],
}

VERTEX_CASES = {
    "float64": VERTEX_ROWS,
    "float32": VERTEX_ROWS.astype(np.float32),
    "int64": VERTEX_ROWS.astype(np.int64),
    "int32": VERTEX_ROWS.astype(np.int32),
    "int8": (VERTEX_ROWS / 2).astype(np.int8),
    "uint8": (VERTEX_ROWS + 100).astype(np.uint8),
    "uint16": (VERTEX_ROWS + 100).astype(np.uint16),
    "uint64 near 2**64 (rounded)": (VERTEX_ROWS + 100).astype(np.uint64) + np.uint64(2**64 - 2**11 - 300),
    "int64 past 2**53 (rounded)": VERTEX_ROWS.astype(np.int64) * 2**46 + 1,
    "float16": VERTEX_ROWS.astype(np.float16),
    "longdouble": VERTEX_ROWS.astype(np.longdouble) / 3,
    "bool": VERTEX_ROWS > 0,
    "Fortran order": np.asfortranarray(VERTEX_ROWS),
    "every other column of a wider array": np.repeat(VERTEX_ROWS, 2, axis=1)[:, ::2],
    "big-endian": VERTEX_ROWS.astype(">f8"),
    "subclass": VERTEX_ROWS.view(Subclass),
    "NaN and infinities": with_value(with_value(VERTEX_ROWS, np.nan), -np.inf, (9, 2)),
    "four columns": np.hstack([VERTEX_ROWS, VERTEX_ROWS[:, :1]]),
    "two columns": VERTEX_ROWS[:, :2],
    "too few rows": VERTEX_ROWS[:40],
    "no rows": np.zeros((0, 3)),
    "3-D": VERTEX_ROWS[None],
}


def scalar_rows(rows):
    """The same rows as lists of the objects that iterating the array yields."""
    return [list(row) for row in rows] if rows.ndim >= 2 else list(rows)


def outcome(faces, vertices):
    """Result rows, or the exception's type and message with the arguments' text taken out."""
    try:
        return np.array(quillon.computeCurvatures(faces, vertices)), None
    except (TypeError, ValueError) as error:
        message = str(error)
        arguments = f"{faces!r}, {vertices!r}"
        if isinstance(error, TypeError):
            assert message.endswith("Invoked with: " + arguments)
            message = message[:-len(arguments)]
        return None, (type(error), message)


def assert_same_outcome(arrays, lists):
    rows, error = arrays
    expected_rows, expected_error = lists
    assert error == expected_error
    if expected_rows is not None:
        assert_same_bits(rows, expected_rows)


@pytest.mark.parametrize("case", FACE_CASES)
def test_face_arrays_convert_as_their_rows_of_scalars(case):
    faces = FACE_CASES[case]
    assert_same_outcome(outcome(faces, VERTEX_ROWS), outcome(scalar_rows(faces), scalar_rows(VERTEX_ROWS)))


@pytest.mark.parametrize("case", VERTEX_CASES)
def test_vertex_arrays_convert_as_their_rows_of_scalars(case):
    vertices = VERTEX_CASES[case]
    assert_same_outcome(outcome(FACE_ROWS, vertices), outcome(scalar_rows(FACE_ROWS), scalar_rows(vertices)))


@pytest.mark.parametrize("faces, vertices", [
    (FACE_ROWS.astype(np.uint32), VERTEX_ROWS),
    (FACE_ROWS.astype(np.int32), VERTEX_ROWS.astype(np.float32)),
])
def test_arrays_give_the_rows_of_the_lists(faces, vertices):
    """Plain lists of Python numbers with the same values: the same result bits."""
    assert_same_bits(np.array(quillon.computeCurvatures(faces, vertices)),
                     np.array(quillon.computeCurvatures(faces.tolist(), vertices.tolist())))


def test_float_face_array_is_refused_like_float_lists():
    with pytest.raises(TypeError, match=r"^computeCurvatures\(\): incompatible function arguments") as arrays:
        quillon.computeCurvatures(FACE_ROWS.astype(np.float64), VERTEX_ROWS)
    with pytest.raises(TypeError) as lists:
        quillon.computeCurvatures(FACE_ROWS.astype(np.float64).tolist(), VERTEX_ROWS)
    assert str(arrays.value).split("Invoked with:")[0] == str(lists.value).split("Invoked with:")[0]


def test_signature_names_sequences_of_sequences():
    assert quillon.computeCurvatures.__doc__ == (
        "computeCurvatures(arg0: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsInt | "
        "typing.SupportsIndex]], arg1: collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat | "
        "typing.SupportsIndex]]) -> list[list[float]]\n\ncomputeCurvatures\n")


# ---- lists and tuples of Python numbers: read directly, accepted and refused exactly as the
# general sequence conversion does (a generator of the same rows takes that path) -------------

LIST_FACES = FACE_ROWS.tolist()
LIST_VERTICES = VERTEX_ROWS.tolist()


def with_item(rows, value, where=(5, 1)):
    rows = [list(row) for row in rows]
    rows[where[0]][where[1]] = value
    return rows


LIST_CASES = [
    ("ints and floats", LIST_FACES, LIST_VERTICES),
    ("tuples", tuple(tuple(row) for row in LIST_FACES), tuple(tuple(row) for row in LIST_VERTICES)),
    ("tuple rows in a list", [tuple(row) for row in LIST_FACES], [tuple(row) for row in LIST_VERTICES]),
    ("integer vertices", LIST_FACES, [[int(c) for c in row] for row in LIST_VERTICES]),
    ("vertices past 2**53", LIST_FACES, with_item(LIST_VERTICES, 2**53 + 1)),
    ("vertex past the largest double", LIST_FACES, with_item(LIST_VERTICES, 10**400)),
    ("faces with a float", with_item(LIST_FACES, 3.0), LIST_VERTICES),
    ("faces with -1", with_item(LIST_FACES, -1), LIST_VERTICES),
    ("faces with 2**32", with_item(LIST_FACES, 2**32), LIST_VERTICES),
    ("faces with 2**64", with_item(LIST_FACES, 2**64), LIST_VERTICES),
    ("faces with 2**64 - 1", with_item(LIST_FACES, 2**64 - 1), LIST_VERTICES),
    ("faces with 2**32 - 1", with_item(LIST_FACES, 2**32 - 1), LIST_VERTICES),
    ("a bool in faces", with_item(LIST_FACES, True), LIST_VERTICES),
    ("a NumPy integer in faces", with_item(LIST_FACES, np.int64(3)), LIST_VERTICES),
    ("a NumPy float in vertices", LIST_FACES, with_item(LIST_VERTICES, np.float32(0.1))),
    ("a string in vertices", LIST_FACES, with_item(LIST_VERTICES, "0.5")),
    ("a refused number, then a string", with_item(with_item(LIST_FACES, -1), "x", (9, 0)), LIST_VERTICES),
    ("a long row and a short row", [LIST_FACES[0] + [7]] + LIST_FACES[1:5] + [[1, 2]], LIST_VERTICES),
    ("a short vertex row", LIST_FACES, LIST_VERTICES[:3] + [[1.0, 2.0]] + LIST_VERTICES[4:]),
    ("a row that is not a sequence", LIST_FACES[:3] + [5], LIST_VERTICES),
    ("a string row", LIST_FACES, LIST_VERTICES[:3] + ["abc"]),
    ("empty", [], []),
]


@pytest.mark.parametrize("case, faces, vertices", LIST_CASES, ids=[case[0] for case in LIST_CASES])
def test_lists_convert_as_the_general_sequence_path(case, faces, vertices):
    general = outcome((row for row in faces), (row for row in vertices))
    direct = outcome(faces, vertices)
    if general[1] is not None and general[1][0] is TypeError:
        # The arguments' text differs (a generator against a list); the rest of the message not.
        assert direct[1][0] is TypeError
        assert direct[1][1].split("Invoked with: ")[0] == general[1][1].split("Invoked with: ")[0]
    else:
        assert_same_outcome(direct, general)
