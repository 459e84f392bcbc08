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


@pytest.mark.parametrize("shape1, shape2", [
    ((2, 3, 4), (4, 5, 45)),   # wide x range: vector lanes and the scalar tail
    ((3, 3, 3), (3, 5, 21)),
    ((1, 4, 4), (1, 9, 40)),
    ((2, 2, 2), (2, 2, 2)),
])
def test_matches_reference_bit_for_bit(shape1, shape2):
    rng = np.random.default_rng(sum(shape2))
    image1 = random_floats(rng, shape1, special_fraction=0.1)
    image2 = random_floats(rng, shape2, special_fraction=0.1)
    image2[rng.random(shape2) < 0.05] = np.nan
    assert_same_bits(search(image1, image2), pixel_search(image1, image2))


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


def test_ties_keep_the_first_offset():
    image2 = np.zeros((4, 4, 20), np.float32)
    image2[1, 2, 3] = image2[2, 1, 0] = image2[2, 1, 15] = 1.0
    result = search(np.ones((1, 1, 1), np.float32), image2)
    np.testing.assert_array_equal(result[:3], [1, 2, 3])


def test_shorter_search_volume_raises():
    result = np.full(4, -5.0, np.float32)
    with pytest.raises(ValueError, match=r"pixelSearch\(\): image2 of shape \(4, 2, 4\) must be at least as long"):
        pixelSearch(np.ones((3, 3, 3), np.float32), np.ones((4, 2, 4), np.float32), result)
    assert np.all(result == -5.0)


def test_short_result_raises():
    with pytest.raises(ValueError, match=r"searchResult needs at least 4 elements"):
        pixelSearch(np.ones((1, 1, 1), np.float32), np.ones((2, 2, 2), np.float32), np.zeros(3, np.float32))


def test_empty_image1_in_a_huge_empty_image2_scores_nothing_at_once():
    from adversarial_watchdog import ends_within
    with ends_within():
        result = search(np.empty((0, 1, 1), np.float32), np.empty((0, 2**20, 2**28), np.float32))
    assert_same_bits(result, np.zeros(4, np.float32))
