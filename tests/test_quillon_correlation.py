"""computeCorrelationFunction against its NumPy reference, its distance lists and its checks."""

import math

import numpy as np
import pytest

import quillon
from arrays import assert_same_bits, random_floats
from reference_quillon import correlation_function, correlation_radius


def run(volume, rows, step=1, threads=1):
    out = np.full((rows, 2), -7.0)
    quillon.computeCorrelationFunction(volume, out, step, threads)
    return out


# rows, the radius t, the squared lengths of the first distances, and how many the radius holds
@pytest.mark.parametrize("rows, t, squares, count", [
    (0, 1, [0, 1], 2),
    (1, 2, [0, 1, 2, 3, 4], 5),
    (2, 2, [0, 1, 2, 3, 4], 5),
    (5, 3, [0, 1, 2, 3, 4, 5, 6, 8, 9], 9),
    (10, 4, [0, 1, 2, 3, 4, 5, 6, 8, 9, 10], 15),
    (100, 11, [0, 1, 2, 3, 4, 5, 6, 8, 9, 10], 103),
])
def test_distance_lists(rows, t, squares, count):
    found_t, _, found = correlation_radius((2 * t + 1,) * 3, rows)
    assert (found_t, len(found)) == (t, count)
    known = np.array([math.sqrt(s) for s in squares], np.float32)
    assert_same_bits(found[:len(known)], known)
    out = run(np.ones((2 * t + 1,) * 3, np.float32), rows)
    assert_same_bits(out[:, 0], found[:rows].astype(np.float64))
    assert_same_bits(out[:len(known), 0], known[:rows].astype(np.float64))


def test_first_column_holds_single_precision_distances():
    out = run(np.ones((7, 7, 7), np.float32), 3)
    assert out[2, 0] == 1.4142135381698608


@pytest.mark.parametrize("shape, rows, step", [
    ((5, 5, 5), 1, 1),
    ((9, 8, 7), 5, 1),
    ((9, 8, 7), 5, 2),
    ((12, 11, 13), 10, 1),
    ((12, 11, 13), 10, 3),
    ((1, 15, 17), 7, 1),     # a 2-D image: rz = 0
    ((1, 1, 30), 12, 1),     # a line
    ((6, 20, 20), 9, 1),     # an axis too short for the radius: no reference voxel
    ((30, 11, 11), 4, 50),   # a step beyond the range: only the first reference voxel
    ((16, 16, 16), 30, 1),   # long rows: full chunks of reference voxels and a remainder
    ((24, 25, 33), 100, 1),  # over a thousand steps of four classes: several blocks per thread
])
def test_matches_reference_bit_for_bit(shape, rows, step):
    rng = np.random.default_rng(rows * 31 + step + sum(shape))
    volume = random_floats(rng, shape, special_fraction=0.02)
    assert_same_bits(run(volume, rows, step), correlation_function(volume, rows, step))


@pytest.mark.parametrize("threads", [0, 1, 2, 3, 4, 7, 64, 2**32 - 1])
def test_bit_identical_for_any_thread_count(threads):
    rng = np.random.default_rng(3)
    volume = random_floats(rng, (20, 21, 22), special_fraction=0.0, scale=1e3)
    assert_same_bits(run(volume, 20, 1, threads), correlation_function(volume, 20, 1))


@pytest.mark.parametrize("rows", [1, 5, 10])
@pytest.mark.parametrize("threads", [2, 3, 5])
def test_threads_sharing_reference_planes_give_a_fixed_close_result(rows, threads):
    # Few classes cannot be shared evenly: the threads share the reference planes and add their
    # partial sums in thread order, so only the last bits of the means may move.
    rng = np.random.default_rng(rows + threads)
    volume = random_floats(rng, (23, 18, 19), special_fraction=0.0, scale=1e3)
    expected = correlation_function(volume, rows, 1)
    first = run(volume, rows, 1, threads)
    assert_same_bits(run(volume, rows, 1, threads), first)
    assert_same_bits(first[:, 0], expected[:, 0])
    np.testing.assert_allclose(first[:, 1], expected[:, 1], rtol=1e-12)


def test_edge_values():
    five = np.arange(125, dtype=np.float32).reshape(5, 5, 5) / 7
    assert_same_bits(run(five, 1), np.array([[0.0, np.float64(np.float32(five[2, 2, 2]) * five[2, 2, 2])]]))
    twos = run(np.full((9, 9, 9), 2.0, np.float32), 6)
    assert np.all(twos[:, 1] == 4.0)
    short = run(np.ones((3, 9, 9), np.float32), 3)  # nz is neither 1 nor 2t + 1 = 5 long
    assert np.all(np.isnan(short[:, 1])) and np.all(short[:, 0] == np.float32([0, 1, np.sqrt(2)]))
    with_nan = np.ones((9, 9, 9), np.float32)
    with_nan[4, 4, 6] = np.nan  # not a reference voxel (x runs from 3 to 5), a neighbour of several
    rows = run(with_nan, 5)
    assert np.isnan(rows[:, 1]).tolist() == [False, True, True, True, True]


def test_zero_rows_write_nothing():
    memory = np.full((3, 2), -7.0)
    quillon.computeCorrelationFunction(np.ones((4, 4, 4), np.float32), memory[:0], 1, 1)
    assert np.all(memory == -7.0)


def test_input_is_converted_and_output_written_in_place():
    volume = np.arange(7 * 7 * 7, dtype=np.float64).reshape(7, 7, 7)
    expected = run(volume.astype(np.float32), 4)
    assert_same_bits(run(volume, 4), expected)
    assert_same_bits(run(np.asfortranarray(volume.astype(np.float32)).T.T.copy(order="F"), 4), expected)
    wide = np.full((4, 3), -7.0)  # flat indices 2j and 2j + 1: the first 8 elements only
    quillon.computeCorrelationFunction(volume, wide, 1, 1)
    assert_same_bits(wide.ravel()[:8], expected.ravel())
    assert np.all(wide.ravel()[8:] == -7.0)


@pytest.mark.parametrize("shape, out_shape, step, message", [
    ((5, 5), (1, 2), 1, "volume must have at least 3 dimensions"),
    ((5, 0, 5), (1, 2), 1, "volume has shape \\(5, 0, 5\\) but each of its first three extents must be between 1 and 65535"),
    ((1, 1, 65536), (1, 2), 1, "between 1 and 65535"),
    ((5, 5, 5), (1, 2), 0, "step must be at least 1, got 0"),
    ((5, 5, 5), (3,), 1, "correlation needs at least 6 elements"),
    ((5, 5, 5), (), 1, "correlation must have at least 1 dimensions"),
    ((2, 2, 2), (4, 2), 1, "has only 4 distinct distances between its voxels, so at most 3 rows"),
    ((1, 1, 5), (5, 2), 1, "has only 5 distinct distances"),
    ((4, 4, 4), (65535, 2), 1, "at most 65534 distances can be measured"),
])
def test_bad_arguments_raise_before_writing(shape, out_shape, step, message):
    out = np.full(out_shape, -7.0)
    with pytest.raises(ValueError, match=message):
        quillon.computeCorrelationFunction(np.ones(shape, np.float32), out, step, 1)
    assert np.all(out == -7.0)


def test_the_largest_request_a_small_volume_can_answer():
    out = run(np.ones((2, 2, 2), np.float32), 3)
    assert_same_bits(out, correlation_function(np.ones((2, 2, 2), np.float32), 3, 1))


@pytest.mark.parametrize("out, error, message", [
    (np.zeros((1, 2), np.float32), TypeError, "correlation must be a float64 numpy.ndarray"),
    ([[0.0, 0.0]], TypeError, "correlation must be a float64 numpy.ndarray"),
    (np.zeros((1, 4))[:, ::2], ValueError, "correlation must be C-contiguous"),
])
def test_output_must_be_a_writeable_float64_array(out, error, message):
    with pytest.raises(error, match=message):
        quillon.computeCorrelationFunction(np.ones((5, 5, 5), np.float32), out, 1, 1)
