"""Random test inputs shared by the test modules."""

import numpy as np


def random_floats(rng, shape, dtype=np.float32, special_fraction=0.1, scale=10.0):
    """Values in [-scale, scale) with a fraction of NaN, +inf and -inf sprinkled in."""
    values = (rng.random(shape) * 2.0 - 1.0) * scale
    values = values.astype(dtype)
    if special_fraction:
        mask = rng.random(shape) < special_fraction
        specials = rng.choice(np.array([np.nan, np.inf, -np.inf], dtype=dtype), size=shape)
        values[mask] = specials[mask]
    return values


def same_bits(actual, expected):
    """Bitwise equality, NaN payloads aside: equal values, equal NaN positions, equal zero signs."""
    actual = np.asarray(actual)
    expected = np.asarray(expected)
    if actual.shape != expected.shape or actual.dtype != expected.dtype:
        return False
    both_nan = np.isnan(actual) & np.isnan(expected)
    equal = (actual == expected) & (np.signbit(actual) == np.signbit(expected))
    return bool(np.all(both_nan | equal))


def assert_same_bits(actual, expected):
    assert same_bits(actual, expected), _difference(actual, expected)


def _difference(actual, expected):
    actual = np.asarray(actual)
    expected = np.asarray(expected)
    if actual.shape != expected.shape or actual.dtype != expected.dtype:
        return f"shape/dtype {actual.shape} {actual.dtype} != {expected.shape} {expected.dtype}"
    bad = ~((np.isnan(actual) & np.isnan(expected))
            | ((actual == expected) & (np.signbit(actual) == np.signbit(expected))))
    where = np.argwhere(bad)
    first = tuple(where[0])
    return f"{len(where)} elements differ; first at {first}: {actual[first]!r} != {expected[first]!r}"


def textured(shape, seed=3, sigma=2.0, dtype=np.float64):
    """Smoothed periodic random noise, grey levels around 100 (standard deviation 20), of `dtype`."""
    rng = np.random.default_rng(seed)
    frequencies = np.meshgrid(*(np.fft.fftfreq(n) for n in shape[:-1]), np.fft.rfftfreq(shape[-1]), indexing="ij")
    squared = sum(f * f for f in frequencies)
    smooth = np.fft.irfftn(np.fft.rfftn(rng.standard_normal(shape)) * np.exp(-2 * (np.pi * sigma) ** 2 * squared),
                           s=shape, axes=(0, 1, 2))
    return (100 + 20 * smooth / smooth.std()).astype(dtype)


def translated(image, shift, dtype=np.float64):
    """image2(x) = image(x - shift), by a phase shift (exact for the band-limited periodic texture)."""
    frequencies = np.meshgrid(*(np.fft.fftfreq(n) for n in image.shape[:-1]), np.fft.rfftfreq(image.shape[-1]),
                              indexing="ij")
    phase = np.exp(-2j * np.pi * sum(f * s for f, s in zip(frequencies, shift)))
    return np.fft.irfftn(np.fft.rfftn(image) * phase, s=image.shape, axes=(0, 1, 2)).astype(dtype)
