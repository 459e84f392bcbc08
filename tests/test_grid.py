"""Displacement and strain fields on a grid of nodes (vesmark.grid)."""

import dataclasses
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import arrays

from vesmark import grid
from vesmark.grid import Status
from reference_grid import correlate as earlier_correlate, ic_gauss_newton

SHAPE = (26, 26, 66)   # nodes at 4, 12, 20 along z and y, 4 to 60 along x (windows 9^3, spacing 8)
SHIFT = (0.3, 0.6, 0.7)


def textured(shape, seed=3, sigma=2.0):
    """Smoothed periodic random noise, float32 grey levels around 100."""
    return arrays.textured(shape, seed, sigma, np.float32)


def translated(image, shift):
    """image2(x) = image(x - shift) in float32, by a phase shift."""
    return arrays.translated(image, shift, np.float32)


def node_index(result, position):
    [[index]] = np.nonzero(np.all(result.positions == position, axis=1))
    return index


def window(position, h=4):
    return tuple(slice(p - h, p + h + 1) for p in position)


@pytest.fixture(scope="module")
def pair():
    image1 = textured(SHAPE)
    return image1, translated(image1, SHIFT)


def run(image1, image2, **options):
    options = {"progress": False, "interpolation": "linear", **options}
    return grid.correlate(image1, image2, 8, 4, 2, **options)


def test_nodes_lie_on_the_grid_with_windows_inside():
    result = run(textured(SHAPE), textured(SHAPE))
    assert result.grid_shape == (3, 3, 8)
    assert result.spacing == (8, 8, 8) and result.half_window == (4, 4, 4)
    expected = np.stack(np.meshgrid([4, 12, 20], [4, 12, 20], np.arange(4, 61, 8), indexing="ij"), -1).reshape(-1, 3)
    np.testing.assert_array_equal(result.positions, expected)
    # Centred in the range where windows fit: an odd spare voxel goes to the far side.
    positions, shape = grid.grid_nodes((30, 17, 9), (8, 5, 3), (4, 4, 4))
    assert shape == (3, 2, 1)
    assert sorted(set(positions[:, 0])) == [6, 14, 22] and sorted(set(positions[:, 1])) == [5, 10]
    assert set(positions[:, 2]) == {4}


def test_identity_is_exact(pair):
    image1, _ = pair
    result = run(image1, image1.copy())
    assert np.all(result.status == Status.CONVERGED)
    np.testing.assert_array_equal(result.phi, np.broadcast_to(np.eye(4), result.phi.shape))
    np.testing.assert_array_equal(result.displacements, 0.0)
    np.testing.assert_array_equal(result.iterations, 1)
    np.testing.assert_array_equal(result.residual, 0.0)
    np.testing.assert_array_equal(result.zncc, 1.0)
    # Cubic B-splines pass through the grey levels up to rounding.
    cubic = run(image1, image1.copy(), interpolation="cubic")
    assert np.all(cubic.converged)
    np.testing.assert_allclose(cubic.displacements, 0.0, atol=1e-5)


@pytest.mark.parametrize("interpolation, bound", [("linear", 0.01), ("cubic", 0.003)])
@pytest.mark.parametrize("shift", [(0.0, 2.0, -1.0), (0.3, 0.6, 0.7), (-1.45, 0.25, 2.8)])
def test_translation_is_recovered(shift, interpolation, bound):
    image1 = textured((48, 48, 48), seed=5)
    result = grid.correlate(image1, translated(image1, shift), 8, 8, 3, interpolation=interpolation, progress=False)
    assert np.all(result.converged)
    errors = result.displacements - shift
    assert np.sqrt(np.mean(errors**2)) < bound and np.max(np.abs(errors)) < 3 * bound
    np.testing.assert_allclose(result.phi[:, :3, :3], np.broadcast_to(np.eye(3), (len(result.phi), 3, 3)), atol=1e-2)
    np.testing.assert_array_equal(result.phi[:, 3], np.broadcast_to([0, 0, 0, 1], (len(result.phi), 4)))
    np.testing.assert_array_equal(result.displacements, result.phi[:, :3, 3])
    assert np.all(result.residual < 0.1) and np.all(result.zncc > 0.995)
    np.testing.assert_allclose(result.residual, np.sqrt(2 - 2 * result.zncc))


def affine_pair(shape=(44, 44, 44), seed=8):
    """image2 carries image1 by x -> F (x - c) + c + t (cubic splines, periodic)."""
    from scipy import ndimage

    image1 = textured(shape, seed=seed)
    F = np.array([[1.006, 0.003, -0.002], [-0.004, 0.995, 0.002], [0.001, 0.0, 1.004]])
    c = (np.array(shape) - 1) / 2.0
    t = np.array([0.8, -0.5, 1.2])
    points = np.stack(np.meshgrid(*(np.arange(n, dtype=float) for n in shape), indexing="ij"), axis=-1)
    source = (points - c - t) @ np.linalg.inv(F).T + c
    image2 = ndimage.map_coordinates(image1.astype(float), np.moveaxis(source, -1, 0), order=3, mode="grid-wrap")
    return image1, image2.astype(np.float32), F, c, t


@pytest.mark.parametrize("interpolation", ["linear", "cubic"])
def test_affine_transform_is_recovered(interpolation):
    """Every node's Phi is the pair's map about the node."""
    image1, image2, F, c, t = affine_pair()
    result = grid.correlate(image1, image2, 8, 8, 3, interpolation=interpolation, progress=False)
    assert np.all(result.converged)
    expected = (result.positions - c) @ F.T + c + t - result.positions
    errors = result.displacements - expected
    assert np.sqrt(np.mean(errors**2)) < 0.01 and np.max(np.abs(errors)) < 0.03
    np.testing.assert_allclose(result.phi[:, :3, :3], np.broadcast_to(F, (len(result.phi), 3, 3)), atol=1e-2)


def test_grey_level_offset_and_scale_change_nothing_but_rounding():
    image1, image2, *_ = affine_pair((36, 36, 36), seed=2)
    plain = grid.correlate(image1, image2, 8, 8, 3, progress=False)
    scaled = grid.correlate(image1, 2.5 * image2 - 70.0, 8, 8, 3, progress=False)
    np.testing.assert_array_equal(plain.status, scaled.status)
    np.testing.assert_allclose(plain.displacements, scaled.displacements, atol=1e-5)
    np.testing.assert_allclose(plain.zncc, scaled.zncc, atol=1e-6)


def test_engine_follows_the_plain_inverse_compositional_loop():
    """The engine's linear mode from given starts, against reference_grid.ic_gauss_newton (float64
    NumPy, scipy's trilinear interpolation): the same iterations and maps within 1e-5 voxel."""
    image1, image2, F, c, t = affine_pair((36, 36, 36), seed=4)
    positions = np.array([[10, 12, 14], [18, 18, 18], [25, 20, 11]])
    guesses = np.broadcast_to(np.eye(4), (3, 4, 4)).copy()
    guesses[:, :3, 3] = [[0.5, 0.0, 1.0], [1.0, -1.0, 1.0], [0.4, -0.2, 1.6]]
    ours = grid._correlate_nodes(image1, image2, positions, guesses, half_window=(6, 7, 8), search_radius=2,
                                 interpolation="linear", retry_search=False)
    assert np.all(ours.status == Status.CONVERGED)
    for i, node in enumerate(positions):
        phi, iterations, zncc = ic_gauss_newton(image1, image2, node, (6, 7, 8), guesses[i])
        assert ours.iterations[i] == iterations
        np.testing.assert_allclose(ours.phi[i], phi, atol=1e-5)
        np.testing.assert_allclose(ours.zncc[i], zncc, atol=1e-7)


def test_engine_agrees_with_the_earlier_python_path():
    """The earlier per-node Python loop (forward-additive Gauss-Newton on the sum of squared
    differences, gradient of the resampled window) lands within 0.03 voxel of the engine's linear
    mode, 0.01 voxel RMS: each carries its own trilinear bias, up to 0.02 voxel on this texture."""
    image1, image2, *_ = affine_pair((36, 36, 36), seed=6)
    ours = grid.correlate(image1, image2, 8, 8, 2, interpolation="linear", progress=False)
    theirs = earlier_correlate(image1, image2, 8, 8, 2, workers=1, progress=False)
    assert np.all(ours.converged) and np.all(theirs.converged)
    np.testing.assert_allclose(ours.displacements, theirs.displacements, atol=0.03)
    assert np.sqrt(np.mean((ours.displacements - theirs.displacements) ** 2)) < 0.01


def test_given_starts_and_searches():
    image1 = textured((40, 40, 40), seed=9)
    image2 = translated(image1, (1.2, -0.7, 2.4))
    positions = np.array([[20, 20, 20]] * 4)
    guesses = np.broadcast_to(np.eye(4), (4, 4, 4)).copy()
    guesses[0] = np.nan                                  # search
    guesses[1, :3, 3] = (1.0, -1.0, 2.0)                 # a good start
    guesses[2, :3, 3] = (8.0, 8.0, 8.0)                  # far off: fails, then searches
    guesses[3, :3, 3] = (8.0, 8.0, 8.0)
    retry = np.array([True, True, True, False])
    results = [grid._correlate_nodes(image1, image2, positions[[i]], guesses[[i]], half_window=8, search_radius=3,
                                     retry_search=bool(retry[i])) for i in range(4)]
    for result in results[:3]:
        assert result.status[0] == Status.CONVERGED
        np.testing.assert_allclose(result.phi[0, :3, 3], (1.2, -0.7, 2.4), atol=0.01)
    assert results[3].status[0] != Status.CONVERGED and np.all(np.isnan(results[3].phi))


def white_noise_pair(shift, shape=(36, 36, 40), period=None):
    """Unsmoothed noise and its translation by whole voxels, image2(x + shift) = image1(x), cut from
    one larger volume (no wrap-around). On white noise a start one voxel off does not converge to
    the shift: the node lands exactly on it only when the search picked it. With `period`, the
    noise repeats along x every `period` voxels, so that offsets `period` apart tie exactly."""
    noise = np.random.default_rng(5).standard_normal(tuple(n + 20 for n in shape)).astype(np.float32) * 20 + 100
    if period is not None:
        noise = noise[..., np.arange(noise.shape[2]) % period]
    image1 = noise[10:10 + shape[0], 10:10 + shape[1], 10:10 + shape[2]]
    image2 = noise[tuple(slice(10 - d, 10 - d + n) for d, n in zip(shift, shape))]
    return np.ascontiguousarray(image1), np.ascontiguousarray(image2)


def holes(image1, image2, mask, node):
    mask[node[0], node[1] - 3:node[1] + 2, node[2] - 1] = False   # a few voxels: the window stays measured
    image1[node[0], node[1], node[2] - 1] = np.nan


def garbage_under_the_mask(image1, image2, mask, node):
    # Two of the window's seven planes left out, and wild grey levels where they land under the
    # match (counted, they would hide it).
    z, y, x = node
    mask[z - 3:z - 1, y - 3:y + 4, x - 3:x + 4] = False
    shift = (2, -5, 5)
    image2[z - 3 + shift[0]:z - 1 + shift[0], y - 3 + shift[1]:y + 4 + shift[1], x - 3 + shift[2]:x + 4 + shift[2]] = \
        np.random.default_rng(1).choice([-1e4, 1e4], size=(2, 7, 7))


def nan_elsewhere(image1, image2, mask, node):
    # Read by the windows of offsets with x <= -3 only, far from the match at x = +5.
    image2[node[0], node[1], node[2] - 3 - 3] = np.nan


@pytest.mark.parametrize("node, shift, period, change, expected", [
    ((18, 18, 20), (2, -5, 5), None, None, (2, -5, 5)),           # the corner of the searched box
    ((18, 18, 20), (-1, 3, -4), None, None, (-1, 3, -4)),
    ((18, 18, 20), (2, -5, 5), None, holes, (2, -5, 5)),          # a window that leaves voxels out
    ((18, 18, 20), (2, -5, 5), None, garbage_under_the_mask, (2, -5, 5)),
    ((18, 18, 20), (2, -5, 5), None, nan_elsewhere, (2, -5, 5)),  # NaN in other offsets' windows only
    ((5, 4, 34), (-2, -1, 2), None, None, (-2, -1, 2)),           # offsets cut by the volume's faces
    ((18, 18, 20), (1, 2, 4), 3, None, (1, 2, -5)),               # ties: the first in C order of offsets
    ((18, 18, 20), (1, 2, 4), 3, holes, (1, 2, -5)),
])
def test_the_search_picks_the_best_whole_voxel_offset(node, shift, period, change, expected):
    """Search radius (2, 5, 5) around windows of 7^3 voxels: offsets along x and y in several groups."""
    image1, image2 = white_noise_pair(shift, period=period)
    mask = np.ones(image1.shape, dtype=bool)
    if change is not None:
        change(image1, image2, mask, node)
    result = grid._correlate_nodes(image1, image2, [node], None, half_window=3, search_radius=(2, 5, 5), mask=mask,
                                   retry_search=False)
    assert result.status[0] == Status.CONVERGED
    np.testing.assert_array_equal(result.phi[0, :3, 3], expected)
    np.testing.assert_array_equal(result.phi[0, :3, :3], np.eye(3))


# Each case changes a pair shifted by a whole number of voxels (so that the nodes that converge
# land exactly on the shift) and names the statuses of some nodes; every other node must converge.
def textureless(image1, image2, mask):
    image1[window((12, 12, 28))] = 100.0
    image2[window((13, 13, 29))] = 100.0


def layered(image1, image2, mask):
    # Grey levels that change along z only: nothing fixes the window along y and x.
    layers = image1[window((12, 12, 28))][:, :1, :1]
    image1[window((12, 12, 28))] = layers
    image2[window((13, 13, 29))] = layers


def masked(image1, image2, mask):
    mask[window((12, 12, 28))] = False
    # A third of another window outside the mask, holding NaN: left out, the node still converges.
    mask[8:17, 8:17, 41:44] = False
    image1[8:17, 8:17, 41:44] = np.nan


def nan_in_image1(image1, image2, mask):
    image1[12, 12, 28] = np.nan


def nan_in_image2(image1, image2, mask):
    image2[13, 13, 29] = np.nan     # where voxel (12, 12, 28) of image1 lands


def beyond_the_border(image1, image2, mask):
    image2[...] = np.roll(image1, (1, 1, 2), axis=(0, 1, 2))    # windows at x = 60 now reach x = 66


@pytest.mark.parametrize("change, expected", [
    (textureless, {(12, 12, 28): Status.LOW_TEXTURE}),
    (layered, {(12, 12, 28): Status.LOW_TEXTURE}),
    (masked, {(12, 12, 28): Status.MASKED}),
    (nan_in_image1, {(12, 12, 28): Status.NAN_IN_WINDOW}),
    (nan_in_image2, {(12, 12, 28): Status.NAN_IN_WINDOW}),
    (beyond_the_border, {(z, y, 60): Status.OUTSIDE_IMAGE for z in (4, 12, 20) for y in (4, 12, 20)}),
])
def test_failures_are_statuses(pair, change, expected):
    image1 = pair[0].copy()
    # Windows at z, y = 20 and x = 60 end on the last voxel of image2: still inside.
    image2 = np.roll(image1, (1, 1, 1), axis=(0, 1, 2))
    mask = np.ones(SHAPE, dtype=bool)
    change(image1, image2, mask)
    result = run(image1, image2, mask=mask)
    status = result.status.copy()
    for position, code in expected.items():
        index = node_index(result, position)
        assert status[index] == code, position
        assert np.all(np.isnan(result.phi[index])) and np.all(np.isnan(result.displacements[index]))
        status[index] = Status.CONVERGED
    assert np.all(status == Status.CONVERGED)
    shift = (1, 1, 2) if change is beyond_the_border else (1, 1, 1)
    good = result.converged
    np.testing.assert_array_equal(result.displacements[good], np.broadcast_to(shift, (np.count_nonzero(good), 3)))


def test_diverged_when_the_window_runs_away():
    """A window 2.5 voxels from its match, allowed to move 0 + max(2, 4 // 2) = 2 voxels."""
    image1 = textured((40, 40, 40), seed=9)
    image2 = translated(image1, (0.0, 0.0, 2.5))
    start = np.eye(4)[None]
    options = {"half_window": 4, "retry_search": False, "interpolation": "cubic"}
    result = grid._correlate_nodes(image1, image2, [[20, 20, 20]], start, search_radius=0, **options)
    assert result.status[0] == Status.DIVERGED and result.iterations[0] > 0
    assert np.all(np.isnan(result.phi[0])) and np.isfinite(result.zncc[0])
    # Allowed 3 + 2 voxels, it gets there.
    result = grid._correlate_nodes(image1, image2, [[20, 20, 20]], start, search_radius=3, **options)
    assert result.status[0] == Status.CONVERGED
    np.testing.assert_allclose(result.phi[0, :3, 3], (0, 0, 2.5), atol=0.01)


def test_iteration_limit_keeps_the_last_estimate(pair):
    result = run(*pair, max_iterations=1)
    assert np.all(result.status == Status.ITERATION_LIMIT)
    np.testing.assert_array_equal(result.iterations, 1)
    assert np.all(np.isfinite(result.phi))
    # One step from the integer search already lands near the translation.
    np.testing.assert_allclose(result.displacements, np.broadcast_to(SHIFT, result.displacements.shape), atol=0.3)


@pytest.fixture(scope="module")
def mixed_statuses(pair):
    """A pair whose nodes end in several different statuses."""
    image1, image2 = pair[0].copy(), pair[1].copy()
    image1[window((12, 12, 28))] = 100.0
    image2[7:18, 7:18, 23:34] = 100.0
    image2[4, 13, 45] = np.nan      # read for voxel (4, 12, 44) of image1, at (4.3, 12.6, 44.7)
    mask = np.ones(SHAPE, dtype=bool)
    mask[window((4, 20, 12))] = False
    return image1, image2, mask


def assert_same_results(a, b):
    for field in dataclasses.fields(a):
        np.testing.assert_array_equal(getattr(a, field.name), getattr(b, field.name), err_msg=field.name)


@pytest.mark.parametrize("interpolation", ["linear", "cubic"])
def test_threads_and_batches_give_the_same_bits(mixed_statuses, monkeypatch, interpolation):
    image1, image2, mask = mixed_statuses
    options = {"mask": mask, "max_iterations": 6, "interpolation": interpolation}
    alone = run(image1, image2, threads=1, **options)
    assert set(alone.status.tolist()) >= {Status.CONVERGED, Status.ITERATION_LIMIT, Status.LOW_TEXTURE, Status.MASKED,
                                          Status.NAN_IN_WINDOW}
    assert_same_results(alone, run(image1, image2, threads=2, **options))
    assert_same_results(alone, run(image1, image2, threads=3, **options))
    # The volumes are small enough to be converted once for all batches; read instead by regions,
    # batch by batch: batches of one node (regions as small as can be), and of up to five.
    for nodes, voxels in ((1, 1), (5, 40_000)):
        monkeypatch.setattr(grid, "_MOST_NODES", nodes)
        monkeypatch.setattr(grid, "_BATCH_VOXELS", voxels)
        assert_same_results(alone, run(image1, image2, threads=2, **options))


def test_a_memory_mapped_uint16_scan_is_read_by_regions(tmp_path, pair):
    image1 = np.round(pair[0] * 100).astype(np.uint16)
    image2 = np.round(pair[1] * 100).astype(np.uint16)
    stored = []
    for name, image in (("1", image1), ("2", image2)):
        stored.append(np.lib.format.open_memmap(tmp_path / f"image{name}.npy", mode="w+", dtype=np.uint16,
                                                shape=SHAPE))
        stored[-1][...] = image
    assert_same_results(run(image1.astype(np.float32), image2.astype(np.float32)), run(*stored))


@pytest.mark.cluster
def test_dask_client_gives_the_same_results(mixed_statuses, cluster, monkeypatch):
    image1, image2, mask = mixed_statuses
    alone = run(image1, image2, mask=mask, max_iterations=6)
    monkeypatch.setattr(grid, "_MOST_NODES", 5)
    assert_same_results(alone, run(image1, image2, mask=mask, max_iterations=6, client=cluster))


def test_progress_bar_counts_nodes(pair, capsys):
    run(*pair, progress=True)
    assert "72/72" in capsys.readouterr().err


def test_a_script_without_a_main_guard_runs(tmp_path):
    script = tmp_path / "script.py"
    script.write_text("import numpy as np\n"
                      "from vesmark import grid\n"
                      "rng = np.random.default_rng(0)\n"
                      "image = rng.random((30, 30, 30)).astype(np.float32)\n"
                      "result = grid.correlate(image, image, 8, 4, 2)\n"
                      "print(int(result.converged.sum()), len(result.status))\n")
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    converged, count = map(int, done.stdout.split())
    assert converged == count == 27


# ---- checkpoints -------------------------------------------------------------------------------

KILLED_RUN = """
import sys, time
import numpy as np
from vesmark import grid

image1, image2 = np.load(sys.argv[1]), np.load(sys.argv[2])
grid._MOST_NODES = 4
engine = grid._run_batch

def slow(*args, **kwargs):
    time.sleep(0.1)
    return engine(*args, **kwargs)

grid._run_batch = slow
grid.correlate(image1, image2, 8, 4, 2, interpolation="cubic", progress=False, checkpoint=sys.argv[3])
"""


def test_resume_after_sigkill_ends_with_the_uninterrupted_field(pair, tmp_path):
    image1, image2 = pair
    np.save(tmp_path / "image1.npy", image1)
    np.save(tmp_path / "image2.npy", image2)
    directory = tmp_path / "checkpoint"
    process = subprocess.Popen([sys.executable, "-c", KILLED_RUN, str(tmp_path / "image1.npy"),
                                str(tmp_path / "image2.npy"), str(directory)],
                               env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    try:
        deadline = time.monotonic() + 60
        while len(list(directory.glob("wave01-*.npz"))) < 2 and process.poll() is None:
            assert time.monotonic() < deadline
            time.sleep(0.02)
        process.send_signal(signal.SIGKILL)
    finally:
        process.wait()
    saved = len(list(directory.glob("wave*.npz")))
    assert 0 < saved < 18                              # 72 nodes in batches of at most 4
    with pytest.raises(ValueError, match="not empty"):
        run(image1, image2, interpolation="cubic", checkpoint=directory)
    with pytest.raises(ValueError, match="other settings"):
        run(image1, image2, interpolation="cubic", checkpoint=directory, resume=True, max_iterations=7)
    resumed = run(image1, image2, interpolation="cubic", checkpoint=directory, resume=True)
    assert_same_results(run(image1, image2, interpolation="cubic"), resumed)
    assert len(list(directory.glob("wave*.npz"))) > saved and not list(directory.glob("*.tmp"))


def test_ctrl_c_stops_between_batches(pair, tmp_path):
    """SIGINT while batches run: KeyboardInterrupt within a second, the finished batches saved."""
    np.save(tmp_path / "image1.npy", pair[0])
    np.save(tmp_path / "image2.npy", pair[1])
    directory = tmp_path / "checkpoint"
    process = subprocess.Popen([sys.executable, "-c", KILLED_RUN, str(tmp_path / "image1.npy"),
                                str(tmp_path / "image2.npy"), str(directory)], stderr=subprocess.PIPE, text=True,
                               env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    try:
        deadline = time.monotonic() + 60
        while not list(directory.glob("wave*.npz")) and process.poll() is None:
            assert time.monotonic() < deadline
            time.sleep(0.02)
        process.send_signal(signal.SIGINT)
        interrupted = time.monotonic()
        _, errors = process.communicate(timeout=30)
        stopped = time.monotonic() - interrupted
    finally:
        process.kill()
        process.wait()
    assert process.returncode != 0 and "KeyboardInterrupt" in errors
    assert stopped < 1.0
    assert list(directory.glob("wave*.npz")) and not list(directory.glob("*.tmp"))


@pytest.mark.parametrize("change, error", [
    ({"image2": np.zeros((26, 26, 65), np.float32)}, ValueError),
    ({"image1": np.zeros((26, 66), np.float32), "image2": np.zeros((26, 66), np.float32)}, ValueError),
    ({"half_window": 13}, ValueError),
    ({"half_window": (4, 4, 0)}, ValueError),
    ({"spacing": 0}, ValueError),
    ({"spacing": (8, -1, 8)}, ValueError),
    ({"spacing": (8, 8)}, ValueError),
    ({"search_radius": -1}, ValueError),
    ({"mask": np.ones((26, 26, 65), bool)}, ValueError),
    ({"mask": np.ones(SHAPE, complex)}, TypeError),
    ({"max_iterations": 0}, ValueError),
    ({"tolerance": 0.0}, ValueError),
    ({"tolerance": float("nan")}, ValueError),
    ({"interpolation": "quadratic"}, ValueError),
    ({"interpolation": 3}, TypeError),
    ({"threads": -1}, ValueError),
    ({"threads": 1.0}, TypeError),
    ({"resume": True}, ValueError),
    ({"checkpoint": 3}, TypeError),
    ({"image1": np.zeros(SHAPE, complex)}, TypeError),
    ({"spacing": 8.0}, TypeError),
    ({"half_window": True}, TypeError),
    ({"max_iterations": 2.5}, TypeError),
    ({"progress": "yes"}, TypeError),
])
def test_bad_arguments_raise_before_any_work(pair, monkeypatch, change, error):
    def no_work(*args, **kwargs):
        raise AssertionError("work started")

    monkeypatch.setattr(grid, "_run_locally", no_work)
    monkeypatch.setattr(grid, "_run_batch", no_work)
    arguments = {"image1": pair[0], "image2": pair[1], "spacing": 8, "half_window": 4, "search_radius": 2, **change}
    with pytest.raises(error):
        grid.correlate(arguments.pop("image1"), arguments.pop("image2"), arguments.pop("spacing"),
                       arguments.pop("half_window"), arguments.pop("search_radius"), **arguments)


def test_a_used_checkpoint_is_never_silently_reused(pair, tmp_path):
    (tmp_path / "notes.txt").write_text("something else")
    with pytest.raises(ValueError, match="not empty"):
        run(*pair, checkpoint=tmp_path)
    with pytest.raises(ValueError, match="run.json"):
        run(*pair, checkpoint=tmp_path, resume=True)
    with pytest.raises(ValueError, match="directory"):
        run(*pair, checkpoint=tmp_path / "notes.txt")


# ---- start maps of a wave from its neighbours -----------------------------------------------------------


def reference_neighbour_guesses(nodes, wave, waves, grid_shape, positions, results):
    """Node by node, neighbour by neighbour in the order of grid._NEIGHBOURS: the converged one of
    an earlier wave with the strictly highest ZNCC, its map carried to the node."""
    guesses = np.full((len(nodes), 4, 4), np.nan)
    retry_below = np.full(len(nodes), -np.inf)
    for row, node in enumerate(nodes):
        at = np.array(np.unravel_index(node, grid_shape))
        best, best_zncc = None, -np.inf
        for offset in grid._NEIGHBOURS:
            other = at + offset
            if np.any(other < 0) or np.any(other >= grid_shape):
                continue
            flat = np.ravel_multi_index(tuple(other), grid_shape)
            if waves[flat] < wave and results.status[flat] == Status.CONVERGED and results.zncc[flat] > best_zncc:
                best, best_zncc = flat, results.zncc[flat]
        if best is not None:
            phi = results.phi[best].copy()
            step = (positions[node] - positions[best]).astype(np.float64)
            phi[:3, 3] += [sum((phi[i, j] - (i == j)) * step[j] for j in range(3)) for i in range(3)]
            guesses[row] = phi
            retry_below[row] = best_zncc - grid._RETRY_DROP
    return guesses, retry_below


@pytest.mark.parametrize("grid_shape", [(1, 1, 7), (2, 1, 5), (2, 2, 2), (1, 9, 3), (5, 6, 7)])
@pytest.mark.parametrize("field", ["distinct", "ties and NaN", "infinite", "nothing converged"])
def test_neighbour_guesses_start_from_the_best_earlier_neighbour(grid_shape, field):
    """Every wave of a grid whose nodes converged or failed at random: the start maps and retry
    thresholds are those of the neighbour-by-neighbour loop (ties to the first neighbour, NaN
    ZNCC never chosen, NaN maps where no earlier neighbour converged)."""
    rng = np.random.default_rng(sum(grid_shape))
    spacing = (8, 7, 6)
    positions, shape = grid.grid_nodes(tuple(s * (g - 1) + 9 for g, s in zip(grid_shape, spacing)), spacing, 4)
    assert shape == grid_shape
    n = len(positions)
    phi = np.broadcast_to(np.eye(4), (n, 4, 4)).copy()
    phi[:, :3, :] += rng.normal(scale=0.02, size=(n, 3, 4))
    phi[:, :3, 3] = rng.normal(scale=3.0, size=(n, 3))
    status = rng.choice([Status.CONVERGED] * 3 + [Status.ITERATION_LIMIT, Status.LOW_TEXTURE], size=n).astype(np.int8)
    zncc = rng.uniform(0.3, 1.0, n)
    if field == "ties and NaN":
        zncc = np.round(zncc, 1)
        zncc[rng.random(n) < 0.2] = np.nan
    elif field == "infinite":
        zncc[rng.random(n) < 0.2] = np.inf
        zncc[rng.random(n) < 0.2] = -np.inf
    elif field == "nothing converged":
        status[:] = Status.ITERATION_LIMIT
    results = grid._NodeResults(phi, np.ones(n, np.int32), np.zeros(n), zncc, status)
    waves = grid._waves(grid_shape)
    for wave in range(1, int(waves.max()) + 2):
        nodes = np.flatnonzero(waves == wave) if wave <= waves.max() else np.arange(n)
        guesses, retry_below = grid._neighbour_guesses(nodes, wave, waves, grid_shape, positions, results)
        expected, expected_retry = reference_neighbour_guesses(nodes, wave, waves, grid_shape, positions, results)
        np.testing.assert_array_equal(retry_below, expected_retry)
        np.testing.assert_array_equal(guesses[:, :, :3], expected[:, :, :3])
        np.testing.assert_allclose(guesses[:, :, 3], expected[:, :, 3], rtol=1e-14, atol=1e-14)
    if field == "nothing converged":
        assert np.all(np.isnan(guesses)) and np.all(retry_below == -np.inf)


# ---- strain --------------------------------------------------------------------------------


def field(displacements, status, grid_shape, spacing):
    n = int(np.prod(grid_shape))
    positions = np.stack(np.meshgrid(*(s * np.arange(g) for g, s in zip(grid_shape, spacing)), indexing="ij"),
                         -1).reshape(-1, 3)
    phi = np.broadcast_to(np.eye(4), (n, 4, 4)).copy()
    phi[:, :3, 3] = displacements
    return grid.GridCorrelation(positions=positions, phi=phi, displacements=displacements,
                                iterations=np.ones(n, np.int32), residual=np.zeros(n), zncc=np.ones(n), status=status,
                                grid_shape=grid_shape, spacing=spacing, half_window=(4, 4, 4))


def reference_strain(displacements, status, grid_shape, spacing):
    """Central differences (u[k + 1] - u[k - 1]) / (2 step) inside, one-sided ones (u[1] - u[0]) / step and
    (u[n - 1] - u[n - 2]) / step at the ends, and NaN at failed nodes and their neighbours."""
    u = displacements.reshape(*grid_shape, 3)
    G = np.empty((*grid_shape, 3, 3))
    for j, (n, step) in enumerate(zip(grid_shape, spacing)):
        v = np.moveaxis(u, j, 0)
        d = np.empty_like(v)
        d[1:-1] = (v[2:] - v[:-2]) / (2.0 * step)
        d[0], d[-1] = (v[1] - v[0]) / step, (v[-1] - v[-2]) / step
        G[..., j] = np.moveaxis(d, 0, j)
    failed = (status != Status.CONVERGED).reshape(grid_shape)
    spoilt = failed.copy()
    for axis in range(3):
        spoilt[(slice(None),) * axis + (slice(1, None),)] |= failed[(slice(None),) * axis + (slice(None, -1),)]
        spoilt[(slice(None),) * axis + (slice(None, -1),)] |= failed[(slice(None),) * axis + (slice(1, None),)]
    G[spoilt] = np.nan
    GtG = np.einsum("...ki,...kj->...ij", G, G)
    return 0.5 * (G + np.swapaxes(G, -1, -2)), 0.5 * (G + np.swapaxes(G, -1, -2) + GtG)


def test_strain_matches_the_finite_differences():
    rng = np.random.default_rng(11)
    grid_shape, spacing = (4, 5, 6), (8, 6, 7)
    n = int(np.prod(grid_shape))
    displacements = rng.normal(scale=2.0, size=(n, 3))
    status = np.zeros(n, np.int8)
    # An inner node, one on a face, one in a corner.
    status[[45, 7, 119]] = [Status.DIVERGED, Status.ITERATION_LIMIT, Status.MASKED]
    displacements[119] = np.nan
    tensor = grid.strain(field(displacements, status, grid_shape, spacing))
    small, green = reference_strain(displacements, status, grid_shape, spacing)
    assert tensor.small.shape == tensor.green_lagrange.shape == (*grid_shape, 3, 3)
    np.testing.assert_array_equal(tensor.small, small)
    np.testing.assert_allclose(tensor.green_lagrange, green, rtol=1e-14, atol=1e-15)
    assert np.count_nonzero(np.isnan(small[..., 0, 0])) == 7 + 6 + 4


def test_strain_of_a_linear_field_is_exact_to_the_borders():
    grid_shape, spacing = (3, 4, 2), (4, 8, 2)
    G = np.array([[2e-3, -1e-3, 0.0], [3e-3, 1e-3, 5e-4], [0.0, -2e-3, -4e-3]])
    probe = field(np.zeros((24, 3)), np.zeros(24, np.int8), grid_shape, spacing)
    tensor = grid.strain(field(probe.positions @ G.T + 1.5, probe.status, grid_shape, spacing))
    np.testing.assert_allclose(tensor.small, np.broadcast_to(0.5 * (G + G.T), tensor.small.shape), atol=1e-15)
    np.testing.assert_allclose(tensor.green_lagrange, np.broadcast_to(0.5 * (G + G.T + G.T @ G), tensor.small.shape),
                               atol=1e-15)


def test_strain_needs_two_nodes_along_every_axis():
    tensor = grid.strain(field(np.zeros((6, 3)), np.zeros(6, np.int8), (1, 2, 3), (8, 8, 8)))
    assert np.all(np.isnan(tensor.small)) and np.all(np.isnan(tensor.green_lagrange))


def test_plot_writes_a_png(pair, tmp_path):
    pytest.importorskip("matplotlib")
    image1, image2 = pair[0].copy(), pair[1].copy()
    nan_in_image1(image1, image2, None)
    result = run(image1, image2)
    path = grid.plot(result, tmp_path / "field.png", axis=1, component="zx")
    assert path == tmp_path / "field.png"
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    for change, error, message in PLOT_ERRORS:
        with pytest.raises(error, match=message):
            grid.plot(result, tmp_path / "bad.png", **change)
        assert not (tmp_path / "bad.png").exists()
    with pytest.raises(TypeError, match="result must be a GridCorrelation"):
        grid.plot(result.phi, tmp_path / "bad.png")
    with pytest.raises(TypeError, match="path must be a str or os.PathLike, got 3"):
        grid.plot(result, 3)
    assert not (tmp_path / "bad.png").exists()


# (options, exception, message) of plot on a grid of (3, 3, 8) nodes; nothing is written.
PLOT_ERRORS = [
    ({"component": "zq"}, ValueError, "component must be one of 'zz', 'zy', .* got 'zq'"),
    ({"component": None}, TypeError, "component must be one of .* got None"),
    ({"component": "z"}, ValueError, "component must be one of .* got 'z'"),
    ({"axis": 0, "index": 3}, ValueError, "index must be an integer from 0 to 2, got 3"),
    ({"axis": 2, "index": -1}, ValueError, "index must be an integer from 0 to 7, got -1"),
    ({"index": 1.5}, TypeError, "index must be an integer .* got 1.5 of type float"),
    ({"axis": 1.0}, TypeError, "axis must be an integer from 0 to 2, got 1.0 of type float"),
    ({"axis": True}, TypeError, "axis must be an integer from 0 to 2, got True"),
    ({"axis": 3}, ValueError, "axis must be an integer from 0 to 2, got 3"),
    ({"tensor": "small"}, TypeError, "tensor must be a Strain or None, got 'small'"),
    ({"tensor": grid.Strain(np.zeros((2, 2, 2, 3, 3)), np.zeros((2, 2, 2, 3, 3)))}, ValueError,
     r"tensor must be the strain of result, of shape \(3, 3, 8, 3, 3\), got \(2, 2, 2, 3, 3\)"),
]


def test_grid_nodes_of_single_voxel_windows_and_one_node_axes():
    positions, shape = grid.grid_nodes((5, 1, 4), 2, 0)
    assert shape == (3, 1, 2)
    assert sorted(set(positions[:, 0])) == [0, 2, 4] and set(positions[:, 1]) == {0}
    assert sorted(set(positions[:, 2])) == [0, 2]  # spare voxel 3 at the far end
    # The window fits exactly: one node in the middle; spacing beyond the volume: one node.
    positions, shape = grid.grid_nodes((9, 9, 9), (8, 2**62, 1), (4, 4, 4))
    assert shape == (1, 1, 1) and positions.tolist() == [[4, 4, 4]]


@pytest.mark.parametrize("arguments, error, message", [
    (((26, 26, 66), 8, -1), ValueError, r"half_window must be an integer of at least 0 .* got -1"),
    (((26, 26, 66), 8, (4, 13, 4)), ValueError,
     r"windows of \(9, 27, 9\) voxels do not fit shape \(26, 26, 66\) along axis 1 \(y\)"),
    (((0, 26, 66), 8, 0), ValueError, r"do not fit shape \(0, 26, 66\) along axis 0 \(z\)"),
    (((26, 26, 66), 0, 4), ValueError, r"spacing must be an integer from 1 to 4611686018427387904 .* got 0"),
    (((26, 26, 66), (8, 8, 2**63), 4), ValueError, "spacing must be an integer from 1 to"),
    (((26, 26, 66), 8.0, 4), TypeError, "spacing must be an integer .* got 8.0"),
    (((26, 26, 66), 8, 4.5), TypeError, "half_window must be an integer .* got 4.5"),
    (((26, 26, 66), 8, True), TypeError, "half_window must be an integer .* got True"),
    (((26.0, 26, 66), 8, 4), TypeError, "shape must be an integer of at least 0, got 26.0"),
    (((26, 26, 66, 1), 8, 4), ValueError, r"shape must be three integer extents \(nz, ny, nx\)"),
    ((26, 8, 4), TypeError, r"shape must be three integer extents \(nz, ny, nx\), got 26"),
    (((26, -1, 66), 8, 4), ValueError, "shape must be an integer of at least 0, got -1"),
    (((26, 26, 66), (8, 8), 4), ValueError, r"spacing must be .* three of them \(z, y, x\), got 2 values"),
])
def test_grid_nodes_refuses_bad_arguments(arguments, error, message):
    with pytest.raises(error, match=message):
        grid.grid_nodes(*arguments)
