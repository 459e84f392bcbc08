"""Large motions and outliers in grid.correlate (vesmark._large_motion around the engine)."""

import numpy as np
import pytest

from large_motion import make_case
from vesmark import _large_motion, grid
from vesmark.grid import Status

SPACING, HALF, RADIUS = 12, 10, 4


def errors(result, case):
    return np.linalg.norm(result.displacements - case.displacements(result.positions), axis=1)


def inside(result, case):
    """Nodes whose window stays inside image2 under the true map (the engine's test: corners
    within the first and last voxel)."""
    h = np.array(result.half_window, dtype=np.float64)
    corners = np.array([[z, y, x] for z in (-1, 1) for y in (-1, 1) for x in (-1, 1)]) * h
    placed = (result.positions[:, None, :] + corners[None]) @ case.matrix[:3, :3].T + case.matrix[:3, 3]
    upper = np.array(case.image2.shape) - 1.0
    return np.all((placed >= 0) & (placed <= upper), axis=(1, 2))


@pytest.fixture(scope="module")
def far():
    """128^3 texture moved by (17.3, -15.6, 21.2) voxels and 6 degrees about (1, 2, 3), strains 2e-3."""
    case = make_case()
    return case, grid.correlate(case.image1, case.image2, SPACING, HALF, RADIUS, progress=False)


def test_a_large_motion_is_measured_with_the_defaults(far):
    case, result = far
    e = errors(result, case)
    ok = inside(result, case)
    converged = result.status == Status.CONVERGED
    assert np.count_nonzero(converged & ok) >= 0.95 * np.count_nonzero(ok)
    assert np.sqrt(np.mean(e[converged] ** 2)) <= 0.02
    # Never a wrong node reported converged.
    assert np.all(e[converged] < 0.5)
    # Without the global map, the search cannot reach the motion.
    plain = grid.correlate(case.image1, case.image2, SPACING, HALF, RADIUS, progress=False, large_motion=False)
    good = (plain.status == Status.CONVERGED) & (errors(plain, case) < 0.5)
    assert np.count_nonzero(good) < 0.1 * np.count_nonzero(ok)


def test_nodes_pushed_outside_by_the_motion(far):
    case, result = far
    out = ~inside(result, case)
    assert np.count_nonzero(out) > 100
    # Windows that leave image2 by more than a voxel under the motion: outside, never converged.
    h = np.array(result.half_window, dtype=np.float64)
    corners = np.array([[z, y, x] for z in (-1, 1) for y in (-1, 1) for x in (-1, 1)]) * h
    placed = (result.positions[:, None, :] + corners[None]) @ case.matrix[:3, :3].T + case.matrix[:3, 3]
    clearly = np.any((placed < -1.0) | (placed > np.array(case.image2.shape) - 1.0 + 1.0), axis=(1, 2))
    assert np.all(result.status[clearly] != Status.CONVERGED)
    assert np.mean(result.status[clearly] == Status.OUTSIDE_IMAGE) > 0.9


def test_propagation_across_a_region_without_texture():
    """A slab without texture across the middle (z from 52 to 76): its nodes are not converged, and
    the nodes on both sides are measured from the global map and their neighbours."""
    keep = np.ones((128, 96, 96), dtype=bool)
    keep[52:76] = False
    case = make_case((128, 96, 96), translation=(15.5, 16.2, -12.6), angle_degrees=5.0, axis=(-1.0, 1.0, 2.0),
                     seed=11, texture_mask=keep)
    result = grid.correlate(case.image1, case.image2, SPACING, HALF, RADIUS, progress=False)
    z = result.positions[:, 0]
    flat = (z - HALF >= 52) & (z + HALF < 76)
    assert np.any(flat) and np.all(result.status[flat] != Status.CONVERGED)
    e = errors(result, case)
    converged = result.status == Status.CONVERGED
    assert np.all(e[converged] < 0.5)
    for side in (z + HALF < 52, z - HALF >= 76):
        ok = side & inside(result, case)
        assert np.count_nonzero(converged & ok) >= 0.9 * np.count_nonzero(ok) > 0


class _Results:
    def __init__(self, phi, zncc):
        n = len(phi)
        self.phi, self.zncc = phi, zncc
        self.iterations = np.ones(n, np.int32)
        self.residual = np.sqrt(2.0 - 2.0 * zncc)
        self.status = np.where(np.isfinite(phi[:, 0, 0]), Status.CONVERGED, Status.LOW_TEXTURE).astype(np.int8)


def smooth_results(shape=(5, 6, 7)):
    z, y, x = np.indices(shape, dtype=np.float64).reshape(3, -1)
    phi = np.broadcast_to(np.eye(4), (z.size, 4, 4)).copy()
    phi[:, :3, 3] = np.stack([1.0 + 0.01 * z, -2.0 + 0.02 * x, 3.0 + 0.01 * y], axis=1)
    phi[:, 0, 0] += 0.01      # the gradient of that field (nodes one voxel apart)
    phi[:, 1, 2] += 0.02
    phi[:, 2, 1] += 0.01
    return _Results(phi, np.full(z.size, 0.99))


@pytest.mark.parametrize("again, status", [("right", Status.CONVERGED), ("wrong", Status.OUTLIER),
                                           ("outside", Status.OUTSIDE_IMAGE)])
def test_an_outlier_planted_in_a_smooth_field(again, status):
    """A node 1.3 voxel off its smooth neighbours is measured again from their median map; right
    this time it is CONVERGED, wrong again it is OUTLIER, and a failure keeps its own status."""
    shape = (5, 6, 7)
    results = smooth_results(shape)
    truth = results.phi.copy()
    node = np.ravel_multi_index((2, 3, 4), shape)
    results.phi[node, :3, 3] += (0.0, 1.3, 0.0)
    calls = []

    def correlate_nodes(nodes, guesses, retry_search):
        calls.append((nodes.copy(), guesses.copy(), retry_search))
        out = _Results(truth[nodes].copy(), np.full(len(nodes), 0.99))
        if again == "wrong":
            out.phi[:, :3, 3] += (0.0, 1.3, 0.0)
        if again == "outside":
            out.phi[:] = np.nan
            out.status[:] = Status.OUTSIDE_IMAGE
        return out

    checked, measured = _large_motion.reject_outliers(results, shape, (1, 1, 1), correlate_nodes, _large_motion.Options())
    assert calls[0][0].tolist() == [node] and calls[0][2] is False
    # The start: the neighbours' median map, within a hundredth of a voxel of the truth here.
    np.testing.assert_allclose(calls[0][1][0], truth[node], atol=0.02)
    assert checked.status[node] == status and np.flatnonzero(measured).tolist() == [node]
    others = np.arange(len(truth)) != node
    assert np.all(checked.status[others] == Status.CONVERGED)
    if status == Status.CONVERGED:
        np.testing.assert_array_equal(checked.phi[node], truth[node])
    else:
        assert np.all(np.isnan(checked.phi[node]))


def test_low_zncc_is_an_outlier_and_each_test_can_be_turned_off():
    shape = (4, 4, 4)
    results = smooth_results(shape)
    results.zncc[5] = 0.3
    results.phi[40, :3, 3] += 2.0

    def fails_again(nodes, guesses, retry_search):
        out = _Results(results.phi[nodes].copy(), results.zncc[nodes].copy())
        return out

    both, _ = _large_motion.reject_outliers(results, shape, (1, 1, 1), fails_again, _large_motion.Options())
    assert np.flatnonzero(both.status == Status.OUTLIER).tolist() == [5, 40]
    no_zncc, _ = _large_motion.reject_outliers(results, shape, (1, 1, 1), fails_again, _large_motion.Options(min_zncc=None))
    assert np.flatnonzero(no_zncc.status == Status.OUTLIER).tolist() == [40]
    no_median, _ = _large_motion.reject_outliers(results, shape, (1, 1, 1), fails_again,
                                                 _large_motion.Options(outlier_threshold=None))
    assert np.flatnonzero(no_median.status == Status.OUTLIER).tolist() == [5]
    at_once, measured = _large_motion.reject_outliers(results, shape, (1, 1, 1), fails_again, _large_motion.Options(rounds=0))
    assert not np.any(measured) and np.flatnonzero(at_once.status == Status.OUTLIER).tolist() == [5, 40]


@pytest.mark.parametrize("u, zncc, miss", [
    ((0.3, -1.2, 2.0), 0.99, False),        # within reach
    ((0.3, -3.6, 2.0), 0.99, False),        # at the edge of the search, a good match
    ((0.3, -3.6, 2.0), 0.80, True),         # at the edge, a doubtful one
    ((0.3, -1.2, 2.0), 0.40, True),         # a poor match
])
def test_seeds_miss(u, zncc, miss):
    results = smooth_results((2, 2, 3))
    results.phi[:, :3, 3] = (0.1, 0.2, 0.3)
    results.phi[:2, :3, 3] = u
    results.zncc[:2] = zncc
    assert _large_motion.seeds_miss(results, (4, 4, 4), 0.5) is miss
    # A tenth of the seeds may miss (one of twelve here).
    results.phi[:2, :3, 3] = (0.1, 0.2, 0.3)
    results.zncc[:2] = 0.99
    results.phi[0, :3, 3] = u
    results.zncc[0] = zncc
    assert not _large_motion.seeds_miss(results, (4, 4, 4), 0.5)
    # Windows that left image2 do not count, unless nothing else does.
    results.status[:6] = Status.OUTSIDE_IMAGE
    results.status[6:] = Status.LOW_TEXTURE
    assert _large_motion.seeds_miss(results, (4, 4, 4), 0.5)
    results.status[6:] = Status.CONVERGED
    assert not _large_motion.seeds_miss(results, (4, 4, 4), 0.5)
