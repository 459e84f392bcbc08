"""The quillon module table and its argument rules: unsigned integers and nested sequences."""

import numpy as np
import pytest

import quillon
from signatures import MODULES

FUNCTIONS = list(MODULES["quillon"])

TRIANGLE = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]


def test_module_has_no_docstring_and_the_three_functions_in_order():
    assert quillon.__doc__ is None
    names = [name for name in vars(quillon) if not name.startswith("_")]
    assert names == FUNCTIONS


@pytest.mark.parametrize("name", FUNCTIONS)
def test_docstring_is_the_signature_then_the_bare_name(name):
    doc = getattr(quillon, name).__doc__
    signature, empty, text, end = doc.split("\n")
    assert signature.startswith(name + "(arg0: ")
    assert (empty, text, end) == ("", name, "")


def test_keyword_arguments_and_wrong_counts_are_refused():
    volume = np.zeros((5, 5, 5), np.float32)
    out = np.zeros((1, 2))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        quillon.computeCorrelationFunction(volume, out, 1)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        quillon.computeCorrelationFunction(volume, out, 1, 1, 1)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        quillon.computeCorrelationFunction(volume, out, 1, nThreads=1)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        quillon.computeCurvatures(faces=[[0, 1, 2]], vertices=TRIANGLE)


# ---- unsigned integer rule ------------------------------------------------------------------

class WithIndex:
    def __index__(self):
        return 3


@pytest.mark.parametrize("value, expected_step", [
    (2, 2), (True, 1), (np.uint32(2), 2), (np.int64(3), 3), (WithIndex(), 3),
    (np.float32(2.9), 2),  # converts through __int__, truncated toward zero
    (4294967295, None),
])
def test_unsigned_integers_accepted(value, expected_step):
    rng = np.random.default_rng(0)
    volume = rng.random((9, 9, 9)).astype(np.float32)
    out = np.zeros((1, 2))
    quillon.computeCorrelationFunction(volume, out, value, 1)
    if expected_step is not None:
        expected = np.zeros((1, 2))
        quillon.computeCorrelationFunction(volume, expected, expected_step, 1)
        assert out.tobytes() == expected.tobytes()
    quillon.computeCorrelationFunction(volume, out, 1, value)  # as a thread count


@pytest.mark.parametrize("value", [1.0, np.float64(2.0), -1, 2**32, "2", None, 2.5])
@pytest.mark.parametrize("position", [2, 3])
def test_unsigned_integers_refused(value, position):
    out = np.full((1, 2), 7.0)
    args = [np.zeros((5, 5, 5), np.float32), out, 1, 1]
    args[position] = value
    with pytest.raises(TypeError, match="incompatible function arguments"):
        quillon.computeCorrelationFunction(*args)
    assert np.all(out == 7.0)


# ---- nested-sequence rule -------------------------------------------------------------------

def _expected_triangle():
    return quillon.computeCurvatures([[0, 1, 2]], TRIANGLE)


@pytest.mark.parametrize("faces", [
    ((0, 1, 2),),
    [np.array([0, 1, 2], dtype=np.int64)],
    np.array([[0, 1, 2]], dtype=np.uint32),
    (row for row in [[0, 1, 2]]),
    [range(3)],
    [[np.uint8(0), np.int64(1), True + 1]],
    {(0, 1, 2): None}.keys(),
    {(0, 1, 2)},
    frozenset([(0, 1, 2)]),
    map(list, [[0, 1, 2]]),
    zip([0], [1], [2]),
    [[0, 1, 2, 99]],  # entries past the third are ignored, even out of range
    [[0, 1, np.float32(2.7)]],  # not a float subclass: converted through __int__, truncated
    [bytearray([0, 1, 2])],
])
def test_face_lists_accepted(faces):
    assert quillon.computeCurvatures(faces, TRIANGLE) == _expected_triangle()


@pytest.mark.parametrize("vertices", [
    [[0, 0, 0], [1, 0, 0], [0, 1, 0]],  # integers become doubles
    np.array(TRIANGLE),
    tuple(tuple(v) for v in TRIANGLE),
    (np.array(v, dtype=np.float32) for v in TRIANGLE),
    [v + [5.0] for v in TRIANGLE],  # coordinates past the third are ignored
])
def test_vertex_lists_accepted(vertices):
    assert quillon.computeCurvatures([[0, 1, 2]], vertices) == _expected_triangle()


@pytest.mark.parametrize("faces", [
    "012",
    ["012"],
    [b"\x00\x01\x02"],
    [[0, 1.0, 2]],
    [[0, 1, np.float64(2.0)]],
    [[0, -1, 2]],
    [[0, 1, 2**32]],
    [[0, 1, None]],
    [0, 1, 2],
    {0: [0, 1, 2]},
    np.array([[0, 1, 2]], dtype=np.float64),
])
def test_face_lists_refused(faces):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        quillon.computeCurvatures(faces, TRIANGLE)


@pytest.mark.parametrize("vertices", [
    "abc",
    [[0.0, 0.0, "0"], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]],
    [[0.0, 0.0, None], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]],
    [[0.0, 0.0, 0.0, "x"], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]],  # every entry is converted
    [0.0, 1.0, 2.0],
])
def test_vertex_lists_refused(vertices):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        quillon.computeCurvatures([[0, 1, 2]], vertices)


def test_a_generator_is_consumed_and_the_result_is_a_fresh_list_of_float_lists():
    faces = (row for row in [[0, 1, 2]])
    result = quillon.computeCurvatures(faces, TRIANGLE)
    assert list(faces) == []
    assert type(result) is list and all(type(row) is list and len(row) == 3 for row in result)
    assert all(type(value) is float for row in result for value in row)
