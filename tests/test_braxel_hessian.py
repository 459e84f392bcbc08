"""braxel.hessian: eigenvalues in decreasing order and their unit eigenvectors, per voxel."""

import numpy as np
import pytest

import braxel
from arrays import assert_same_bits

def entries(matrices):
    """The nine per-voxel entry arrays, row by row, of a (..., 3, 3) field."""
    matrices = np.asarray(matrices, np.float32)
    return [np.ascontiguousarray(matrices[..., r, c]) for r in range(3) for c in range(3)]


def solve(matrices, fill=7.0):
    """Runs hessian on a (nz, ny, nx, 3, 3) field: values (..., 3), vectors (..., 3 vectors, 3 components)."""
    inputs = entries(matrices)
    outputs = [np.full(inputs[0].shape, fill, np.float32) for _ in range(12)]
    braxel.hessian(*inputs, *outputs)
    values = np.stack(outputs[:3], axis=-1)
    vectors = np.stack(outputs[3:], axis=-1).reshape(inputs[0].shape + (3, 3))
    return values, vectors


def symmetric_field(rng, shape, scale=10.0):
    a = (rng.random(shape + (3, 3)) * 2 - 1) * scale
    return (a + np.swapaxes(a, -1, -2)).astype(np.float32)


# The eigen-decompositions the solver gives for simple matrices, signs included.
EXAMPLES = {
    "zero matrix": (np.zeros((3, 3)), [0, 0, 0], [[0, 0, 1], [0, 1, 0], [1, 0, 0]]),
    "diagonal 3, 1, 2": (np.diag([3.0, 1.0, 2.0]), [3, 2, 1], [[1, 0, 0], [0, 0, 1], [0, 1, 0]]),
    "diagonal -5, 1, 2 sorts by signed value": (np.diag([-5.0, 1.0, 2.0]), [2, 1, -5],
                                                 [[0, 0, 1], [0, 1, 0], [1, 0, 0]]),
}


@pytest.mark.parametrize("case", list(EXAMPLES))
def test_examples(case):
    matrix, expected_values, expected_vectors = EXAMPLES[case]
    values, vectors = solve(np.broadcast_to(matrix, (1, 2, 1, 3, 3)))
    assert np.all(values == np.array(expected_values, np.float32))
    assert np.all(vectors == np.array(expected_vectors, np.float32))


def test_upper_triangle_is_never_read():
    rng = np.random.default_rng(0)
    field = symmetric_field(rng, (3, 4, 5))
    skewed = field.copy()
    for r, c in [(0, 1), (0, 2), (1, 2)]:
        skewed[..., r, c] = rng.random((3, 4, 5)) * 100 - 50
    for got, expected in zip(solve(skewed), solve(field)):
        assert_same_bits(got, expected)


@pytest.mark.parametrize("scale", [1e-3, 1.0, 1e4])
def test_agrees_with_numpy_eigh(scale):
    rng = np.random.default_rng(1)
    field = symmetric_field(rng, (4, 5, 6), scale)
    values, vectors = solve(field)
    expected_values, expected_vectors = np.linalg.eigh(field.astype(np.float64))
    expected_values = expected_values[..., ::-1]
    expected_vectors = np.swapaxes(expected_vectors[..., ::-1], -1, -2)
    norm = np.abs(expected_values).max(axis=-1, keepdims=True)
    assert np.all(np.abs(values - expected_values) <= 1e-5 * norm)
    # Unit vectors, equal up to sign wherever the eigenvalue is well separated from the others.
    assert np.allclose(np.linalg.norm(vectors, axis=-1), 1, atol=1e-6)
    gaps = np.stack([np.abs(np.delete(expected_values, k, axis=-1) - expected_values[..., k:k + 1]).min(axis=-1)
                     for k in range(3)], axis=-1)
    separated = gaps > 1e-2 * norm
    alignment = np.abs(np.sum(vectors * expected_vectors, axis=-1))
    assert separated.mean() > 0.9
    assert np.all(alignment[separated] > 1 - 1e-4)


def test_repeated_eigenvalues_give_an_orthonormal_basis():
    rotation, _ = np.linalg.qr(np.random.default_rng(2).random((3, 3)))
    matrix = rotation @ np.diag([4.0, 4.0, -1.0]) @ rotation.T
    values, vectors = solve(matrix.reshape(1, 1, 1, 3, 3))
    np.testing.assert_allclose(values[0, 0, 0], [4, 4, -1], atol=1e-5)
    basis = vectors[0, 0, 0].astype(np.float64)
    np.testing.assert_allclose(basis @ basis.T, np.eye(3), atol=1e-6)
    np.testing.assert_allclose(basis @ matrix @ basis.T, np.diag([4.0, 4.0, -1.0]), atol=1e-5)


def test_a_non_finite_voxel_affects_only_itself():
    field = symmetric_field(np.random.default_rng(3), (2, 3, 4))
    spoiled = field.copy()
    spoiled[1, 2, 3, 1, 0] = np.nan
    spoiled[0, 1, 2, 2, 2] = np.inf
    clean = np.ones((2, 3, 4), bool)
    clean[1, 2, 3] = clean[0, 1, 2] = False
    for got, expected in zip(solve(spoiled), solve(field)):
        assert_same_bits(got[clean], expected[clean])


def test_empty_volume_writes_nothing():
    inputs = [np.zeros((0, 3, 3), np.float32)] + [np.zeros(4, np.float32)] * 8
    outputs = [np.full(4, 7.0, np.float32) for _ in range(12)]
    braxel.hessian(*inputs, *outputs)
    assert all(np.all(o == 7.0) for o in outputs)


def test_flat_and_larger_arrays_are_read_at_the_volume_index():
    field = symmetric_field(np.random.default_rng(4), (2, 3, 4))
    expected = solve(field)
    inputs = [np.concatenate([e.ravel(), np.full(5, np.nan, np.float32)]) for e in entries(field)]
    inputs[0] = entries(field)[0]
    outputs = [np.full(29, 7.0, np.float32) for _ in range(12)]
    braxel.hessian(*inputs, *outputs)
    assert all(np.all(o[24:] == 7.0) for o in outputs)
    assert_same_bits(np.stack([o[:24] for o in outputs[:3]], axis=-1), expected[0].reshape(24, 3))


def _arguments(size=8):
    inputs = [np.ones((2, 2, 2), np.float32) for _ in range(9)]
    outputs = [np.full(size, 7.0, np.float32) for _ in range(12)]
    return inputs + outputs


def _replace(position, value):
    arguments = _arguments()
    arguments[position] = value
    return arguments


BAD_CALLS = {
    "2-D hzz": (ValueError, r"hzz must have at least 3 dimensions, got shape \(2, 4\)",
                lambda: _replace(0, np.ones((2, 4), np.float32))),
    "short hyy": (ValueError, r"hyy needs at least 8 elements \(one per voxel of hzz of shape \(2, 2, 2\)\), "
                              r"got shape \(7,\)", lambda: _replace(4, np.ones(7, np.float32))),
    "short upper-triangle entry": (ValueError, "hzx needs at least 8 elements",
                                   lambda: _replace(2, np.ones(3, np.float32))),
    "short vec3x": (ValueError, r"vec3x needs at least 8 elements .*got shape \(2, 2\)",
                    lambda: _replace(20, np.zeros((2, 2), np.float32))),
    "float64 val2": (TypeError, "val2 must be a float32 numpy.ndarray", lambda: _replace(10, np.zeros(8))),
    "read-only vec2y": (ValueError, "vec2y is read-only",
                        lambda: _replace(16, np.frombuffer(bytes(32), np.float32))),
}


@pytest.mark.parametrize("case", list(BAD_CALLS))
def test_bad_calls_raise_before_writing(case):
    error, message, make = BAD_CALLS[case]
    arguments = make()
    before = [a.copy() for a in arguments]
    with pytest.raises(error, match=rf"^hessian\(\): {message}"):
        braxel.hessian(*arguments)
    for argument, previous in zip(arguments, before):
        assert_same_bits(argument, previous)


def test_all_arguments_are_positional():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        braxel.hessian(*_arguments()[:20], vec3x=np.zeros(8, np.float32))


def test_outputs_may_be_the_inputs_themselves_but_not_shifted_over_them():
    rng = np.random.default_rng(5)
    matrices = rng.normal(size=(2, 3, 4, 3, 3)).astype(np.float32)
    inputs = entries(matrices)
    expected = [np.zeros(inputs[0].shape, np.float32) for _ in range(12)]
    braxel.hessian(*inputs, *expected)
    in_place = [a.copy() for a in inputs]
    outputs = in_place[:9] + [np.zeros(inputs[0].shape, np.float32) for _ in range(3)]
    braxel.hessian(*in_place, *outputs)  # val1 over hzz, ..., vec2x over hxx
    for got, want in zip(outputs, expected):
        assert_same_bits(got, want)

    raw = np.zeros(inputs[0].size + 8, np.float32)
    shifted = raw[2:2 + inputs[0].size].reshape(inputs[0].shape)
    hzz = raw[:inputs[0].size].reshape(inputs[0].shape)
    hzz[...] = inputs[0]
    before = raw.copy()
    with pytest.raises(ValueError, match="val1 must be hzz itself or share no memory with it"):
        braxel.hessian(hzz, *inputs[1:], shifted, *expected[1:])
    np.testing.assert_array_equal(raw, before)


@pytest.mark.parametrize("upper, shift", [(1, 0), (1, 5), (2, 3), (5, 0), (5, -4)])
def test_outputs_may_lie_anywhere_over_the_entries_above_the_diagonal(upper, shift):
    # hzy, hzx and hyx are never read: an output over one of them, shifted or not, changes nothing.
    rng = np.random.default_rng(upper * 10 + shift)
    matrices = rng.normal(size=(3, 4, 5, 3, 3)).astype(np.float32)
    inputs = entries(matrices)
    expected = [np.zeros(inputs[0].shape, np.float32) for _ in range(12)]
    braxel.hessian(*inputs, *expected)
    n = inputs[0].size
    raw = np.zeros(n + 16, np.float32)
    laid_input = raw[8:8 + n].reshape(inputs[0].shape)
    laid_input[...] = inputs[upper]
    laid_output = raw[8 + shift:8 + shift + n].reshape(inputs[0].shape)
    arguments = inputs[:upper] + [laid_input] + inputs[upper + 1:]
    outputs = [np.zeros(inputs[0].shape, np.float32) for _ in range(12)]
    o = (upper + shift) % 12  # some output or other
    outputs[o] = laid_output
    braxel.hessian(*arguments, *outputs)
    for got, want in zip(outputs, expected):
        assert_same_bits(got, want)
