"""braxel.average and braxel.variance against the single-precision NumPy reference."""

import numpy as np
import pytest

import braxel
from arrays import assert_same_bits, random_floats
from reference_braxel import moving_filter

FILTERS = ["average", "variance"]


def run(name, image, output, kernel):
    getattr(braxel, name)(image, output, kernel)
    return output


def weights(rng, shape):
    """Weights in [-2, 2) with some exact zeros."""
    kernel = random_floats(rng, shape, special_fraction=0, scale=2.0)
    kernel[rng.random(shape) < 0.2] = 0
    return kernel


# Row lengths of computed voxels cover full vector blocks, single vectors, a ragged end
# and rows shorter than a vector.
CASES = {
    "ones 3x3x3 on 5^3": ((5, 5, 5), lambda rng: np.ones((3, 3, 3), np.float32)),
    "weighted 3x3x5, rows of 41": ((6, 9, 45), lambda rng: weights(rng, (3, 3, 5))),
    "single weight 1": ((3, 4, 70), lambda rng: np.ones((1, 1, 1), np.float32)),
    "single negative weight": ((2, 3, 17), lambda rng: np.full((1, 1, 1), -0.3, np.float32)),
    "weighted 5x1x3, rows of 10": ((7, 3, 12), lambda rng: weights(rng, (5, 1, 3))),
    "weighted 1x3x7, rows of 3": ((2, 5, 9), lambda rng: weights(rng, (1, 3, 7))),
    "weighted 3x5x5, rows of 60": ((5, 8, 64), lambda rng: weights(rng, (3, 5, 5))),
    "weights summing to zero": ((3, 3, 20), lambda rng: np.array([[[1.5, 0, -1.5]]], np.float32)),
}


@pytest.mark.parametrize("name", FILTERS)
@pytest.mark.parametrize("case", list(CASES))
def test_matches_reference_bit_for_bit(name, case):
    rng = np.random.default_rng(sorted(CASES).index(case))
    shape, make_kernel = CASES[case]
    kernel = make_kernel(rng)
    image = random_floats(rng, shape, special_fraction=0.02)
    # Prior contents must survive on the border.
    output = random_floats(rng, shape, special_fraction=0)
    expected = moving_filter(name, image, output, kernel)
    assert_same_bits(run(name, image, output, kernel), expected)


@pytest.mark.parametrize("name", FILTERS)
@pytest.mark.parametrize("shape", [(2, 6, 6), (6, 2, 6), (6, 6, 2), (0, 4, 4)])
def test_image_smaller_than_kernel_writes_nothing(name, shape):
    output = np.full(shape, 42.0, np.float32)
    run(name, np.ones(shape, np.float32), output, np.ones((3, 3, 3), np.float32))
    assert np.all(output == 42.0)


def test_unit_kernel_copies_the_image_and_gives_zero_variance():
    image = random_floats(np.random.default_rng(1), (4, 5, 19))
    kernel = np.ones((1, 1, 1), np.float32)
    assert_same_bits(run("average", image, np.empty_like(image), kernel), image)
    spread = run("variance", image, np.empty_like(image), kernel)
    finite = np.isfinite(image)
    assert np.all(spread[finite] == 0) and np.all(np.isnan(spread[~finite]))


@pytest.mark.parametrize("name", FILTERS)
def test_nan_under_a_zero_weight_still_spoils_the_window(name):
    image = np.arange(5 * 5 * 12, dtype=np.float32).reshape(5, 5, 12)
    image[0, 0, 0] = np.nan
    kernel = np.zeros((3, 3, 3), np.float32)
    kernel[1, 1, 1] = 1
    output = run(name, image, np.zeros_like(image), kernel)
    computed = output[1:4, 1:4, 1:11]
    assert np.isnan(computed[0, 0, 0])
    computed[0, 0, 0] = 0 if name == "variance" else image[1, 1, 1]
    assert_same_bits(computed, np.zeros_like(computed) if name == "variance" else image[1:4, 1:4, 1:11])


def test_variance_of_a_constant_window_is_not_clamped():
    image = np.full((3, 3, 12), 0.7, np.float32)
    kernel = np.ones((3, 3, 3), np.float32)
    output = run("variance", image, np.zeros_like(image), kernel)
    # Rounding leaves (sum p^2 - (sum p)^2 / W) / W slightly below zero here.
    assert np.all(output[1, 1, 1:11] < 0)
    assert_same_bits(output, moving_filter("variance", image, np.zeros_like(image), kernel))


def test_float64_input_is_read_as_float32():
    rng = np.random.default_rng(2)
    image = rng.random((4, 6, 11)) * 100
    kernel = weights(rng, (3, 3, 3)).astype(np.float64)
    expected = run("variance", image.astype(np.float32), np.zeros((4, 6, 11), np.float32), kernel.astype(np.float32))
    assert_same_bits(run("variance", image, np.zeros((4, 6, 11), np.float32), kernel), expected)


def test_strided_input_is_read_as_its_c_ordered_copy():
    rng = np.random.default_rng(4)
    image = random_floats(rng, (12, 7, 5), special_fraction=0).T
    kernel = weights(rng, (3, 3, 3))
    expected = run("average", np.ascontiguousarray(image), np.zeros(image.shape, np.float32), kernel)
    assert_same_bits(run("average", image, np.zeros(image.shape, np.float32), kernel), expected)


def test_output_may_be_larger_and_flat():
    rng = np.random.default_rng(3)
    image = random_floats(rng, (4, 5, 9), special_fraction=0)
    kernel = weights(rng, (3, 1, 3))
    output = np.full(image.size + 7, 5.0, np.float32)
    expected = moving_filter("average", image, output, kernel)
    assert_same_bits(run("average", image, output, kernel), expected)


def _overlapping_kernel():
    memory = np.zeros(4 * 4 * 4, np.float32)
    return memory, memory[:27].reshape(3, 3, 3)


BAD_CALLS = {
    "even kernel extent": (ValueError, r"kernel has shape \(3, 4, 3\) but every extent must be odd",
                           lambda image, output: (image, output, np.ones((3, 4, 3), np.float32))),
    "empty kernel": (ValueError, r"kernel has shape \(0, 3, 3\) but every extent must be odd",
                     lambda image, output: (image, output, np.ones((0, 3, 3), np.float32))),
    "2-D kernel": (ValueError, r"kernel must have 3 dimensions, got shape \(3, 3\)",
                   lambda image, output: (image, output, np.ones((3, 3), np.float32))),
    "4-D kernel": (ValueError, "kernel must have 3 dimensions",
                   lambda image, output: (image, output, np.ones((3, 3, 3, 1), np.float32))),
    "2-D image": (ValueError, "inputImage must have at least 3 dimensions",
                  lambda image, output: (image[0], output, np.ones((1, 1, 1), np.float32))),
    "output too small": (ValueError, r"outputImage needs at least 64 elements .*got shape \(63,\)",
                         lambda image, output: (image, output.reshape(-1)[:63], np.ones((3, 3, 3), np.float32))),
    "output is the input": (ValueError, "outputImage must not share memory with inputImage",
                            lambda image, output: (output, output, np.ones((3, 3, 3), np.float32))),
    "output overlaps the kernel": (ValueError, "outputImage must not share memory with kernel",
                                   lambda image, output: (image, *_overlapping_kernel())),
    "float64 output": (TypeError, "outputImage must be a float32 numpy.ndarray",
                       lambda image, output: (image, np.zeros((4, 4, 4)), np.ones((3, 3, 3), np.float32))),
    "list output": (TypeError, "outputImage must be a float32",
                    lambda image, output: (image, [0.0] * 64, np.ones((3, 3, 3), np.float32))),
    "read-only output": (ValueError, "outputImage is read-only",
                         lambda image, output: (image, np.frombuffer(bytes(256), np.float32).reshape(4, 4, 4),
                                                np.ones((3, 3, 3), np.float32))),
    "strided output": (ValueError, "outputImage must be C-contiguous",
                       lambda image, output: (image, np.zeros((4, 4, 8), np.float32)[:, :, ::2],
                                              np.ones((3, 3, 3), np.float32))),
}


@pytest.mark.parametrize("name", FILTERS)
@pytest.mark.parametrize("case", list(BAD_CALLS))
def test_bad_calls_raise_before_writing(name, case):
    error, message, make = BAD_CALLS[case]
    image = np.arange(64, dtype=np.float32).reshape(4, 4, 4)
    output = np.full((4, 4, 4), 9.0, np.float32)
    arguments = make(image, output)
    before = [np.array(a, copy=True) for a in arguments]
    with pytest.raises(error, match=rf"^{name}\(\): {message}"):
        run(name, *arguments)
    for argument, previous in zip(arguments, before):
        assert_same_bits(np.asarray(argument), previous)
