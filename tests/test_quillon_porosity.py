"""porosityFieldBinary against its NumPy reference, its edge cases and its argument checks."""

import numpy as np
import pytest

import quillon
from arrays import assert_same_bits
from reference_quillon import porosity_field


def run(image, points, half_widths):
    out = np.full(len(half_widths), -1.0, dtype=np.float32)
    quillon.porosityFieldBinary(image, points, half_widths, out)
    return out


def random_image(rng, shape):
    """Values over the whole byte range, with a good share of masked (255) and clipped (> 100) voxels."""
    image = rng.integers(0, 256, size=shape, dtype=np.uint8)
    image[rng.random(shape) < 0.15] = 255
    image[rng.random(shape) < 0.3] = 100
    return image


@pytest.mark.parametrize("shape, count, radius_range", [
    ((7, 9, 11), 40, (-2, 5)),      # few small cubes: summed directly
    ((12, 10, 9), 400, (0, 12)),    # many cubes over a small volume: summed-volume table
    ((1, 30, 30), 300, (0, 9)),     # a single slice
    ((16, 16, 16), 2000, (3, 6)),   # table, with points inside and outside the volume
    ((2, 80, 83), 300, (20, 45)),   # slices too wide for the table's 32-bit entries mixed with narrow ones
    ((3, 5, 200), 500, (0, 30)),    # long rows: eight voxels at a time and a remainder
])
def test_matches_reference_bit_for_bit(shape, count, radius_range):
    rng = np.random.default_rng(sum(shape) + count)
    image = random_image(rng, shape)
    low = [-8] * 3
    points = np.stack([rng.integers(lo, n + 8, size=count) for lo, n in zip(low, shape)], axis=1).astype(np.int32)
    half_widths = rng.integers(*radius_range, size=count, endpoint=True).astype(np.int32)
    assert_same_bits(run(image, points, half_widths), porosity_field(image, points, half_widths))


def test_table_and_direct_sums_agree_on_the_same_points():
    rng = np.random.default_rng(5)
    image = random_image(rng, (20, 20, 20))
    points = rng.integers(0, 20, size=(3000, 3)).astype(np.int32)
    half_widths = rng.integers(0, 8, size=3000).astype(np.int32)
    together = run(image, points, half_widths)
    one_by_one = np.concatenate([run(image, points[n:n + 1], half_widths[n:n + 1]) for n in range(0, 3000, 97)])
    assert_same_bits(together[::97], one_by_one)


@pytest.mark.parametrize("value, expected", [(37, 37.0), (150, 100.0), (101, 100.0), (100, 100.0), (0, 0.0),
                                             (254, 100.0), (255, np.nan)])
def test_half_width_zero_reads_one_voxel(value, expected):
    image = np.zeros((3, 3, 3), np.uint8)
    image[1, 2, 0] = value
    out = run(image, np.array([[1, 2, 0]], np.int32), np.array([0], np.int32))
    assert_same_bits(out, np.array([expected], np.float32))


IMAGE = np.arange(27, dtype=np.uint8).reshape(3, 3, 3)
MASKED = np.array([0, 100] + [255] * 6, np.uint8).reshape(2, 2, 2)


@pytest.mark.parametrize("image, point, r, expected", [
    (IMAGE, [0, 0, 0], 1, IMAGE[:2, :2, :2].mean()),   # cube clipped at the corner
    (IMAGE, [-5, 1, 1], 1, np.nan),                     # outside, not reaching in
    (IMAGE, [-2, 1, 1], 2, IMAGE[:1].mean()),           # outside, reaching in
    (IMAGE, [9, 9, 9], 20, IMAGE.mean()),               # cube larger than the volume
    (IMAGE, [1, 1, 1], -1, np.nan),                     # negative half-width
    (MASKED, [0, 0, 0], 1, 50.0),                       # masked voxels do not dilute
    (np.full((2, 2, 2), 255, np.uint8), [0, 0, 0], 1, np.nan),
], ids=["corner", "outside", "reaching-in", "larger", "negative", "masked", "all-masked"])
def test_edge_cases(image, point, r, expected):
    out = run(image, np.array([point], np.int32), np.array([r], np.int32))
    assert_same_bits(out, np.array([expected], np.float32))


def test_extreme_coordinates_do_not_overflow():
    image = np.full((4, 4, 4), 60, np.uint8)
    big = np.iinfo(np.int32).max
    points = np.array([[big, big, big], [-big - 1, 0, 0], [0, 0, 0], [2, 2, 2]], np.int32)
    half_widths = np.array([big, big, big, -big - 1], np.int32)
    # The second cube ends at z = -1: empty.
    assert_same_bits(run(image, points, half_widths), np.array([60, np.nan, 60, np.nan], np.float32))


def test_large_cube_sum_is_exact_before_rounding():
    image = np.full((201, 201, 201), 100, np.uint8)
    # The sum 812060100 is not a float32 (812060096 is the nearest): exact integer sums rounded
    # once give 100; a running float32 sum would drift far from it.
    points, half_widths = np.array([[100, 100, 100]] * 2, np.int32), np.array([100, 100], np.int32)
    out = run(image, points, half_widths)
    assert_same_bits(out, np.array([100.0, 100.0], np.float32))
    assert_same_bits(out, porosity_field(image, points, half_widths))


def test_no_points_writes_nothing_and_only_n_entries_are_written():
    image = np.zeros((3, 3, 3), np.uint8)
    quillon.porosityFieldBinary(image, np.zeros((0, 3), np.int32), np.zeros(0, np.int32), np.zeros(0, np.float32))
    out = np.full(2, -1.0, np.float32)
    quillon.porosityFieldBinary(image, np.zeros((2, 3), np.int32), np.zeros(2, np.int32), out)
    assert np.all(out == 0.0)


@pytest.mark.parametrize("extra_widths, extra_outputs", [(3, 0), (0, 4), (2, 5)])
def test_longer_half_widths_and_outputs_serve_the_first_n_points(extra_widths, extra_outputs):
    # N comes from points: only porosity[:N] is written, and halfWidths[N:] is never read.
    rng = np.random.default_rng(extra_widths * 10 + extra_outputs)
    image = random_image(rng, (8, 9, 10))
    points = rng.integers(-2, 12, size=(30, 3)).astype(np.int32)
    half_widths = rng.integers(0, 4, size=30 + extra_widths).astype(np.int32)
    out = np.full(30 + extra_outputs, -1.0, np.float32)
    quillon.porosityFieldBinary(image, points, half_widths, out)
    assert_same_bits(out[:30], porosity_field(image, points, half_widths[:30]))
    assert np.all(out[30:] == -1.0)


def test_inputs_are_converted():
    image = np.arange(27, dtype=np.uint8).reshape(3, 3, 3)
    out = np.zeros(1, np.float32)
    quillon.porosityFieldBinary(image.astype(np.int64).tolist(), [[1.0, 1.0, 1.0]], [0], out)
    assert out[0] == 13.0


@pytest.mark.parametrize("args, error, message", [
    (lambda o: (np.zeros((3, 3), np.uint8), np.zeros((1, 3), np.int32), np.zeros(1, np.int32), o),
     ValueError, "image must have at least 3 dimensions"),
    (lambda o: (np.zeros((3, 3, 3), np.uint8), np.zeros((2, 2), np.int32), np.zeros(1, np.int32), o),
     ValueError, "points needs at least 6 elements"),
    (lambda o: (np.zeros((3, 3, 3), np.uint8), np.zeros(3, np.int32), np.zeros(3, np.int32), o),
     ValueError, "points needs at least 9 elements"),
    (lambda o: (np.zeros((3, 3, 3), np.uint8), np.zeros((1, 3), np.int32), np.zeros(0, np.int32), o),
     ValueError, "halfWidths needs at least 1 elements"),
    (lambda o: (np.zeros((3, 3, 3), np.uint8), np.zeros((2, 3), np.int32), np.zeros(2, np.int32), o),
     ValueError, "porosity needs at least 2 elements"),
    (lambda o: (np.zeros((3, 3, 3), np.uint8), np.zeros((1, 3), np.int32), np.zeros(1, np.int32), o.astype(np.float64)),
     TypeError, "porosity must be a float32 numpy.ndarray"),
    (lambda o: (np.zeros((3, 3, 3), np.uint8), np.zeros((1, 3), np.int32), np.zeros(1, np.int32), [0.0]),
     TypeError, "porosity must be a float32 numpy.ndarray"),
])
def test_bad_arguments_raise_before_writing(args, error, message):
    out = np.full(1, -1.0, np.float32)
    with pytest.raises(error, match=message):
        quillon.porosityFieldBinary(*args(out))
    assert out[0] == -1.0


def test_read_only_or_overlapping_output_is_refused():
    image = np.zeros((3, 3, 3), np.uint8)
    points = np.zeros((1, 3), np.int32)
    out = np.zeros(1, np.float32)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="porosity is read-only"):
        quillon.porosityFieldBinary(image, points, np.zeros(1, np.int32), out)
    shared = np.zeros(4, np.int32)
    with pytest.raises(ValueError, match="porosity must not share memory with points"):
        quillon.porosityFieldBinary(image, shared[:3].reshape(1, 3), shared[3:], shared[:1].view(np.float32))
