"""The normalised median test on a grid of displacements (vesmark._outliers)."""

import itertools

import numpy as np
import pytest

from vesmark import _outliers


def reference_residual(u, epsilon=0.1, min_neighbours=3, gradients=None, spacing=None):
    """Node by node: the 26 neighbours (NaN ones left out; with gradients, each neighbour's
    prediction u_n - G_n (x_n - x)), per-component median and median of absolute deviations, the
    largest normalised residual of the three components."""
    nz, ny, nx, _ = u.shape
    out = np.full((nz, ny, nx), np.nan)
    for z, y, x in itertools.product(range(nz), range(ny), range(nx)):
        around = [u[z + a, y + b, x + c] if gradients is None else
                  u[z + a, y + b, x + c] - gradients[z + a, y + b, x + c] @ (np.array([a, b, c]) * spacing)
                  for a, b, c in itertools.product((-1, 0, 1), repeat=3)
                  if (a, b, c) != (0, 0, 0) and 0 <= z + a < nz and 0 <= y + b < ny and 0 <= x + c < nx]
        worst = -np.inf
        for k in range(3):
            values = np.array([v[k] for v in around if np.isfinite(v[k])])
            if len(values) < min_neighbours or not np.isfinite(u[z, y, x, k]):
                worst = np.nan
                break
            m = np.median(values)
            s = np.median(np.abs(values - m))
            worst = max(worst, abs(u[z, y, x, k] - m) / (s + epsilon))
        out[z, y, x] = worst
    return out


def smooth_field(shape, seed=0):
    """A smooth displacement field: an affine part plus a slow sine, with 0.01-voxel noise."""
    rng = np.random.default_rng(seed)
    z, y, x = np.indices(shape, dtype=np.float64)
    u = np.stack([0.02 * z - 0.01 * x + 0.3 * np.sin(0.4 * y),
                  1.5 + 0.01 * y + 0.2 * np.cos(0.3 * x),
                  -2.0 + 0.015 * z + 0.01 * x], axis=-1)
    return u + 0.01 * rng.standard_normal(u.shape)


@pytest.mark.parametrize("shape, nan_fraction, seed", [((5, 6, 7), 0.0, 1), ((4, 5, 6), 0.3, 2), ((1, 4, 9), 0.1, 3),
                                                       ((3, 3, 3), 0.8, 4), ((2, 1, 1), 0.0, 5)])
def test_residual_matches_the_loop_reference(shape, nan_fraction, seed):
    rng = np.random.default_rng(seed)
    u = rng.normal(0.0, 1.0, (*shape, 3))
    u[rng.random(shape) < nan_fraction] = np.nan
    u[rng.random((*shape, 3)) < nan_fraction / 3] = np.nan      # single components too
    np.testing.assert_allclose(_outliers.median_residual(u), reference_residual(u), rtol=1e-12, atol=0)
    np.testing.assert_allclose(_outliers.median_residual(u, epsilon=0.5, min_neighbours=1),
                               reference_residual(u, 0.5, 1), rtol=1e-12, atol=0)
    G = rng.normal(0.0, 0.05, (*shape, 3, 3))
    G[rng.random(shape) < nan_fraction] = np.nan
    spacing = np.array([3.0, 5.0, 4.0])
    np.testing.assert_allclose(_outliers.median_residual(u, gradients=G, spacing=spacing),
                               reference_residual(u, gradients=G, spacing=spacing), rtol=1e-12, atol=1e-15)


def test_a_planted_outlier_in_a_smooth_field_is_the_only_one_flagged():
    u = smooth_field((8, 9, 10))
    assert not np.any(_outliers.median_test(u))
    u[4, 3, 6] += (0.0, 0.9, 0.0)     # almost a voxel off along y only
    flagged = _outliers.median_test(u)
    assert np.argwhere(flagged).tolist() == [[4, 3, 6]]
    # Its neighbours, whose medians it barely moves, pass; the threshold sits between the two.
    residual = _outliers.median_residual(u)
    assert residual[4, 3, 6] > 2.0 and np.nanmax(np.where(flagged, np.nan, residual)) < 2.0
    assert not _outliers.median_test(u, threshold=float(residual[4, 3, 6]) + 1e-9)[4, 3, 6]
    assert _outliers.median_test(u, threshold=float(residual[4, 3, 6]) - 1e-9)[4, 3, 6]


def test_a_linear_field_has_zero_residual_inside_and_shifts_change_nothing():
    z, y, x = np.indices((6, 6, 6), dtype=np.float64)
    G = np.array([[0.01, -0.02, 0.005], [0.03, 0.0, -0.01], [0.002, 0.01, -0.02]])
    u = np.stack([z, y, x], axis=-1) @ G.T
    residual = _outliers.median_residual(u)
    np.testing.assert_allclose(residual[1:-1, 1:-1, 1:-1], 0.0, atol=1e-12)
    np.testing.assert_allclose(_outliers.median_residual(u + (12.0, -30.0, 7.5)), residual, atol=1e-9)
    # A steep field (a rotation of 5 degrees, nodes 12 voxels apart): the faces fail the plain test,
    # and pass when the neighbours predict by their gradients.
    theta = np.deg2rad(5.0)
    G = np.array([[np.cos(theta) - 1, -np.sin(theta), 0.0], [np.sin(theta), np.cos(theta) - 1, 0.0], [0, 0, 0]])
    u = 12.0 * np.stack([z, y, x], axis=-1) @ G.T
    assert np.nanmax(_outliers.median_residual(u)) > 2.0
    carried = _outliers.median_residual(u, gradients=np.broadcast_to(G, (6, 6, 6, 3, 3)), spacing=(12, 12, 12))
    np.testing.assert_allclose(carried, 0.0, atol=1e-9)


def test_untested_nodes_and_neighbour_median():
    u = np.full((3, 3, 3, 3), np.nan)
    u[1, 1, 1] = (1.0, 2.0, 3.0)
    u[0, 0, 0] = (5.0, 5.0, 5.0)
    u[2, 2, 2] = (7.0, 7.0, 7.0)
    # Two measured neighbours at most: nothing is tested, nothing flagged.
    assert np.all(np.isnan(_outliers.median_residual(u)))
    assert not np.any(_outliers.median_test(u))
    median, count = _outliers.neighbour_median(u)
    np.testing.assert_array_equal(median[1, 1, 1], (6.0, 6.0, 6.0))
    assert count[1, 1, 1, 0] == 2 and count[0, 0, 0, 0] == 1 and count[0, 2, 0, 0] == 1
    np.testing.assert_array_equal(median[0, 0, 0], (1.0, 2.0, 3.0))


def reference_prediction(u, gradients, spacing):
    """Node by node and component by component: the median of the neighbours' finite predictions
    u_n - G_n (x_n - x), every product of G_n kept (a NaN entry of G_n spoils its row whatever the
    step), and how many there are."""
    nz, ny, nx, _ = u.shape
    median = np.full(u.shape, np.nan)
    count = np.zeros(u.shape, dtype=np.int64)
    for z, y, x in itertools.product(range(nz), range(ny), range(nx)):
        around = []
        for a, b, c in itertools.product((-1, 0, 1), repeat=3):
            if (a, b, c) != (0, 0, 0) and 0 <= z + a < nz and 0 <= y + b < ny and 0 <= x + c < nx:
                G, step = gradients[z + a, y + b, x + c], np.array([a, b, c]) * spacing
                around.append(u[z + a, y + b, x + c] - [sum(G[i, j] * step[j] for j in range(3)) for i in range(3)])
        for k in range(3):
            values = [v[k] for v in around if np.isfinite(v[k])]
            count[z, y, x, k] = len(values)
            if values:
                median[z, y, x, k] = np.median(values)
    return median, count


@pytest.mark.parametrize("shape, nan_fraction, seed", [((1, 1, 1), 0.0, 1), ((2, 1, 3), 0.1, 2), ((1, 4, 9), 0.05, 3),
                                                       ((4, 5, 6), 0.03, 4), ((3, 3, 3), 0.3, 5)])
def test_neighbour_prediction_matches_the_loop_reference(shape, nan_fraction, seed):
    rng = np.random.default_rng(seed)
    u = rng.normal(0.0, 2.0, (*shape, 3))
    G = rng.normal(0.0, 0.05, (*shape, 3, 3))
    u[rng.random(shape) < nan_fraction] = np.nan
    G[rng.random((*shape, 3, 3)) < nan_fraction] = np.nan     # single entries: the row's component is unknown
    spacing = np.array([3.0, 5.0, 4.0])
    median, count = _outliers.neighbour_prediction(u, G, spacing)
    expected, expected_count = reference_prediction(u, G, spacing)
    np.testing.assert_array_equal(count, expected_count)
    np.testing.assert_allclose(median, expected, rtol=1e-12, atol=1e-14)


def test_low_zncc():
    zncc = np.array([0.99, 0.5, np.nan, 0.89, 0.9])
    np.testing.assert_array_equal(_outliers.low_zncc(zncc, 0.9), [False, True, False, True, False])


@pytest.mark.parametrize("call, error", [
    (lambda: _outliers.median_residual(np.zeros((3, 3, 3))), ValueError),
    (lambda: _outliers.median_residual(np.zeros((3, 3, 3, 2))), ValueError),
    (lambda: _outliers.median_residual(np.zeros((3, 3, 3, 3)), epsilon=0.0), ValueError),
    (lambda: _outliers.median_residual(np.zeros((3, 3, 3, 3)), min_neighbours=1.0), TypeError),
    (lambda: _outliers.median_test(np.zeros((3, 3, 3, 3)), threshold=-1.0), ValueError),
    (lambda: _outliers.median_test(np.zeros((3, 3, 3, 3), dtype=complex)), TypeError),
    (lambda: _outliers.low_zncc([0.5], 1.5), ValueError),
    (lambda: _outliers.median_residual(np.zeros((3, 3, 3, 3)), gradients=np.zeros((3, 3, 3, 3, 3))), ValueError),
    (lambda: _outliers.median_residual(np.zeros((3, 3, 3, 3)), gradients=np.zeros((3, 3, 3, 3)), spacing=(1, 1, 1)),
     ValueError),
])
def test_bad_arguments(call, error):
    with pytest.raises(error):
        call()
