"""Block-mean binning of float32, uint8 and uint16 volumes."""

import numpy as np
import pytest
from arrays import assert_same_bits, random_floats
from reference_image_kernels import binning

from Vesmark import binningChar, binningFloat, binningUInt

VARIANTS = [(binningFloat, np.float32), (binningChar, np.uint8), (binningUInt, np.uint16)]


def random_image(rng, shape, dtype):
    if dtype == np.float32:
        return random_floats(rng, shape, special_fraction=0.02, scale=1000.0)
    return rng.integers(0, np.iinfo(dtype).max, shape, endpoint=True).astype(dtype)


@pytest.mark.parametrize("kernel, dtype", VARIANTS)
@pytest.mark.parametrize("shape, offset, factor", [
    ((8, 8, 8), (0, 0, 0), 2),
    ((9, 10, 11), (1, 0, 2), 3),
    ((5, 5, 5), (1, 1, 1), 2),
    ((1, 12, 9), (0, 1, 0), 4),
    ((7, 7, 7), (0, 0, 0), 1),
    ((17, 6, 40), (0, 0, 3), 5),
    ((41, 42, 43), (0, 1, 0), 41),  # uint16 sums of 41^3 values overflow 32 bits
])
def test_matches_reference_bit_for_bit(kernel, dtype, shape, offset, factor):
    rng = np.random.default_rng(sum(shape) + factor)
    image = random_image(rng, shape, dtype)
    out_shape = tuple((n - o) // min(factor, n) for n, o in zip(shape, offset))
    out = np.zeros(out_shape, dtype)
    kernel(image, out, np.array(offset, np.int32), factor)
    assert_same_bits(out, binning(image, out_shape, offset, factor))


@pytest.mark.parametrize("values, char_mean, float_mean", [
    ([0] * 7 + [1], 0, 0.125),
    ([255] * 8, 255, 255.0),
    ([1, 2] * 4, 1, 1.5),
])
def test_integer_means_truncate(values, char_mean, float_mean):
    image = np.array(values, np.uint8).reshape(2, 2, 2)
    out = np.zeros((1, 1, 1), np.uint8)
    binningChar(image, out, np.zeros(3, np.int32), 2)
    assert out[0, 0, 0] == char_mean
    out_float = np.zeros((1, 1, 1), np.float32)
    binningFloat(image.astype(np.float32), out_float, np.zeros(3, np.int32), 2)
    assert out_float[0, 0, 0] == float_mean


def test_a_larger_output_than_the_blocks_need_raises_before_writing():
    image = np.ones((8, 8, 8), np.uint16)
    out = np.full((5, 4, 4), 9, np.uint16)
    with pytest.raises(ValueError, match=r"binningUInt\(\): binnedImage has shape \(5, 4, 4\) but blocks of 2 "
                                         r"from offset \(0, 0, 0\) reach outside image of shape \(8, 8, 8\)"):
        binningUInt(image, out, np.zeros(3, np.int32), 2)
    assert np.all(out == 9)


@pytest.mark.parametrize("kernel, dtype", VARIANTS)
@pytest.mark.parametrize("offset, factor, out_shape, message", [
    ((1, 1, 1), 2, (4, 4, 4), "reach outside"),
    ((-1, 0, 0), 2, (2, 2, 2), "reach outside"),
    ((0, 0, 0), -2, (2, 2, 2), "binning must not be negative"),
])
def test_blocks_outside_the_input_raise(kernel, dtype, offset, factor, out_shape, message):
    image = np.ones((8, 8, 8), dtype)
    out = np.full(out_shape, 7, dtype)
    with pytest.raises(ValueError, match=message):
        kernel(image, out, np.array(offset, np.int32), factor)
    assert np.all(out == 7)


@pytest.mark.parametrize("kernel, dtype", VARIANTS[1:])
@pytest.mark.parametrize("shape, factor", [((4, 4, 4), 0), ((0, 4, 4), 2)])
def test_integer_variants_refuse_empty_blocks(kernel, dtype, shape, factor):
    out = np.full((2, 2, 2), 7, dtype)
    with pytest.raises(ValueError, match="divide by zero"):
        kernel(np.ones(shape, dtype), out, np.zeros(3, np.int32), factor)
    assert np.all(out == 7)


def test_float_binning_zero_gives_nan():
    out = np.zeros((2, 2, 2), np.float32)
    binningFloat(np.ones((4, 4, 4), np.float32), out, np.zeros(3, np.int32), 0)
    assert np.all(np.isnan(out))


@pytest.mark.parametrize("kernel, dtype", VARIANTS)
def test_empty_output_reads_no_block_and_writes_nothing(kernel, dtype):
    memory = np.full(8, 7, dtype)
    # Blocks from offset 9 would lie outside the image; an output without voxels has none.
    kernel(np.ones((4, 4, 4), dtype), memory[:0].reshape(0, 2, 2), np.array([9, 9, 9], np.int32), 2)
    assert np.all(memory == 7)


def test_short_offset_raises():
    with pytest.raises(ValueError, match=r"binningFloat\(\): offset needs at least 3 elements"):
        binningFloat(np.ones((4, 4, 4), np.float32), np.zeros((2, 2, 2), np.float32), [0, 0], 2)


# ---- arguments the binding refuses or short-cuts (found by the adversarial campaign) --------

@pytest.mark.parametrize("kernel, dtype", VARIANTS)
@pytest.mark.parametrize("shape, offset, factor", [
    ((40, 24, 22), (0, 0, 0), 2),     # planes enough for every thread
    ((33, 20, 31), (1, 2, 0), 3),
    ((9, 10, 11), (0, 0, 3), 1),      # each block is the voxel it is written over, or a later one
    ((7, 7, 7), (0, 0, 0), 1),        # the output is the whole image
    ((1, 12, 9), (0, 1, 0), 4),
    ((41, 42, 43), (0, 1, 0), 41),
])
def test_binning_in_place_gives_the_sequential_result(kernel, dtype, shape, offset, factor):
    # The output is the first elements of the image itself: every block lies at or after its own
    # output index, and is read before anything is written over it.
    rng = np.random.default_rng(sum(shape) * 3 + factor)
    image = random_image(rng, shape, dtype)
    out_shape = tuple((n - o) // min(factor, n) for n, o in zip(shape, offset))
    expected = binning(image.copy(), out_shape, offset, factor)
    binned = image.reshape(-1)[:np.prod(out_shape)].reshape(out_shape)
    untouched = image.reshape(-1)[binned.size:].copy()
    kernel(image, binned, np.array(offset, np.int32), factor)
    assert_same_bits(binned, expected)
    assert_same_bits(image.reshape(-1)[binned.size:], untouched)


# (image, binnedImage, offset, binning) over the same memory `raw` of 216 elements.
OVERLAPS = {
    "output starts later": lambda raw: (raw.reshape(6, 6, 6), raw[8:35].reshape(3, 3, 3), (0, 0, 0), 2),
    "output starts before": lambda raw: (raw[8:72].reshape(4, 4, 4), raw[4:12].reshape(2, 2, 2), (0, 0, 0), 2),
    # In place, but from a negative offset: only an empty block (binning 0) gets this far.
    "in place from a negative offset": lambda raw: (raw.reshape(6, 6, 6), raw[:8].reshape(2, 2, 2), (-1, 0, 0), 0),
}


@pytest.mark.parametrize("kernel, dtype, case", [
    *[(k, d, c) for k, d in VARIANTS for c in ("output starts later", "output starts before")],
    (binningFloat, np.float32, "in place from a negative offset"),
])
def test_other_overlaps_of_output_and_image_are_refused(kernel, dtype, case):
    raw = np.arange(216, dtype=dtype)
    image, binned, offset, factor = OVERLAPS[case](raw)
    before = raw.copy()
    with pytest.raises(ValueError, match=r"binnedImage must share no memory with image, or start at its first "
                                         r"element with offsets >= 0 \(binning in place\)"):
        kernel(image, binned, np.array(offset, np.int32), factor)
    np.testing.assert_array_equal(raw, before)
