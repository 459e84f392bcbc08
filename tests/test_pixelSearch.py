"""Exhaustive integer displacement search."""

import numpy as np
import pytest
from arrays import assert_same_bits, random_floats
from reference_image_kernels import inv_sqrt, pixel_search

from Vesmark import pixelSearch


def search(image1, image2):
    result = np.full(4, -5.0, np.float32)
    pixelSearch(image1, image2, result)
    return result


@pytest.mark.parametrize("p, expected", [(1.0, 0.99830812), (4.0, 0.49915406), (64.0, 0.12478851)])
def test_inv_sqrt_values(p, expected):
    assert abs(float(inv_sqrt(p)) - expected) < 1e-7


def nan_block(shape, rng):
    """NaN over a few columns of a few rows: offsets away from it are scored without masks."""
    mask = np.zeros(shape, bool)
    z, y = rng.integers(0, shape[0]), rng.integers(0, shape[1])
    x = rng.integers(0, shape[2] - 3)
    mask[z, y:y + 2, x:x + 3] = True
    return mask


@pytest.mark.parametrize("shape1, shape2, nan_in_image2", [
    ((2, 3, 4), (4, 5, 45), "scattered"),   # wide x range: vector lanes and the last partial vector
    ((3, 3, 3), (3, 5, 21), "scattered"),
    ((1, 4, 4), (1, 9, 40), "scattered"),
    ((2, 2, 2), (2, 2, 2), "scattered"),
    ((2, 3, 4), (4, 5, 45), "none"),
    ((3, 2, 5), (5, 4, 130), "none"),       # several lane groups per offset row
    ((3, 2, 5), (5, 4, 130), "block"),      # some groups with NaN under them, some without
    ((2, 4, 3), (6, 7, 61), "block"),
    ((1, 1, 1), (2, 3, 3), "none"),         # rows shorter than a vector: reads stop at the end
    ((1, 2, 2), (3, 3, 5), "scattered"),
    ((1, 1, 5), (1, 1, 70), "none"),
    # many y-offsets: the x-offsets past the last whole vector are scored with lanes across y
    ((2, 3, 4), (2, 400, 12), "none"),
    ((2, 3, 4), (2, 400, 13), "scattered"),
    ((2, 3, 4), (3, 400, 13), "block"),
    ((3, 2, 2), (3, 900, 2), "none"),       # one x-offset, more y-offsets than one pass takes
    ((1, 2, 3), (1, 900, 4), "block"),
])
def test_matches_reference_bit_for_bit(shape1, shape2, nan_in_image2):
    rng = np.random.default_rng(sum(shape2) + len(nan_in_image2))
    image1 = random_floats(rng, shape1, special_fraction=0.05)
    image2 = random_floats(rng, shape2, special_fraction=0.02)
    image2[np.isnan(image2)] = -np.inf
    if nan_in_image2 == "scattered":
        image2[rng.random(shape2) < 0.05] = np.nan
    elif nan_in_image2 == "block":
        image2[nan_block(shape2, rng)] = np.nan
    assert_same_bits(search(image1, image2), pixel_search(image1, image2))


@pytest.mark.parametrize("shape2, corner, shape1", [
    ((12, 14, 60), (3, 5, 37), (5, 5, 9)),
    ((4, 300, 12), (1, 200, 8), (3, 5, 4)),   # at the last x-offset, scored with lanes across y
])
def test_finite_volumes_find_the_planted_window(shape2, corner, shape1):
    """A window cut out of a smooth volume scores highest where it was cut, in both sum paths."""
    rng = np.random.default_rng(7)
    image2 = np.cumsum(np.cumsum(rng.standard_normal(shape2), axis=2), axis=1).astype(np.float32)
    image2 -= image2.mean()
    image1 = image2[tuple(slice(c, c + n) for c, n in zip(corner, shape1))].copy()
    assert_same_bits(search(image1, image2), pixel_search(image1, image2))
    np.testing.assert_array_equal(search(image1, image2)[:3], corner)
    image2[0, 0, 0] = np.nan   # under a few offsets only
    image1[2, 2, 2] = np.nan
    assert_same_bits(search(image1, image2), pixel_search(image1, image2))
    np.testing.assert_array_equal(search(image1, image2)[:3], corner)


def test_finds_the_block_of_ones():
    image2 = np.zeros((6, 6, 6), np.float32)
    image2[2:4, 1:3, 3:5] = 1.0
    result = search(np.ones((2, 2, 2), np.float32), image2)
    np.testing.assert_array_equal(result, np.array([2, 1, 3, 0.99830812], np.float32))


@pytest.mark.parametrize("image1, image2", [
    (np.zeros((2, 2, 2), np.float32), np.ones((4, 4, 4), np.float32)),
    (np.ones((2, 2, 2), np.float32), -np.ones((2, 2, 2), np.float32)),
    (np.full((2, 2, 2), np.nan, np.float32), np.ones((3, 3, 3), np.float32)),
    (np.ones((0, 2, 2), np.float32), np.ones((3, 3, 3), np.float32)),
])
def test_no_positive_score_gives_zeros(image1, image2):
    np.testing.assert_array_equal(search(image1, image2), np.zeros(4, np.float32))


@pytest.mark.parametrize("shape, ones, first", [
    ((4, 4, 20), [(1, 2, 3), (2, 1, 0), (2, 1, 15)], (1, 2, 3)),
    # 9 x-offsets and 300 y-offsets: the last x-offset of each row is scored apart
    ((2, 300, 9), [(1, 3, 0), (1, 2, 8)], (1, 2, 8)),
    ((2, 300, 9), [(1, 2, 8), (1, 2, 3)], (1, 2, 3)),
    ((2, 300, 9), [(1, 0, 0), (0, 299, 8)], (0, 299, 8)),
])
def test_ties_keep_the_first_offset(shape, ones, first):
    image2 = np.zeros(shape, np.float32)
    for index in ones:
        image2[index] = 1.0
    result = search(np.ones((1, 1, 1), np.float32), image2)
    np.testing.assert_array_equal(result[:3], first)


def test_shorter_search_volume_raises():
    result = np.full(4, -5.0, np.float32)
    with pytest.raises(ValueError, match=r"pixelSearch\(\): image2 of shape \(4, 2, 4\) must be at least as long"):
        pixelSearch(np.ones((3, 3, 3), np.float32), np.ones((4, 2, 4), np.float32), result)
    assert np.all(result == -5.0)


def test_short_result_raises():
    with pytest.raises(ValueError, match=r"searchResult needs at least 4 elements"):
        pixelSearch(np.ones((1, 1, 1), np.float32), np.ones((2, 2, 2), np.float32), np.zeros(3, np.float32))
