"""The earlier vesmark.grid.correlate: a Python loop per node around Vesmark.pixelSearch, applyPhi and
computeDICoperators, run in spawned worker processes. Kept as the oracle of the native engine's tests and
as the "old path" of benchmarks/bench_grid.py; not part of the package.

A displacement field measured between two volumes on a regular grid of points.

For every node of a grid, the cube of ``2 * half_window + 1`` voxels around the node in
``image1`` (its window) is found again in ``image2``:

1. an integer search (``Vesmark.pixelSearch``) of the window within ``search_radius`` voxels
   around its own place, on grey levels centred and scaled by the window's mean and standard
   deviation;
2. Gauss-Newton refinement of a full affine transform Phi of the window, starting from the
   integer displacement::

       repeat
           deformed = image2 sampled at Phi(p) for the window's voxels p    (applyPhi, trilinear)
           gz, gy, gx = gradient of deformed (central differences, one-sided on the faces)
           M, A = computeDICoperators(window of image1, deformed, gz, gy, gx)
           solve M delta = A;  Phi = Phi (I + Delta)
       until no voxel of the window moves by `tolerance` voxels in an update

   Only the region of ``image2`` the window needs is resampled: a crop around the window's image
   under Phi.

Conventions: volumes are (z, y, x) arrays, positions and displacements are (z, y, x) in voxels,
and a displacement u maps a point x of ``image1`` to x + u in ``image2``. Phi acts about the node:
a point x near the node N maps to ``L (x - N) + t + N`` in ``image2``, with L the upper-left 3x3
block of Phi and t its last column (the node's displacement); Phi is therefore the transform of
``Vesmark.applyPhi`` with the node as its centre.

Each node is computed on its own from a fixed neighbourhood of the images, so the result does
not depend on how nodes are grouped into batches nor on the number of worker processes.
"""

from __future__ import annotations

import math
import multiprocessing
import os
from collections.abc import Iterator, Sequence
from concurrent.futures import ProcessPoolExecutor, as_completed
from dataclasses import dataclass
from enum import IntEnum
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    from distributed import Client

__all__ = ["Status", "GridCorrelation", "correlate", "grid_nodes", "ic_gauss_newton"]

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]
Triple = tuple[int, int, int]


class Status(IntEnum):
    """What happened at a node (the values of ``GridCorrelation.status``)."""

    #: The last update moved no voxel of the window by `tolerance` voxels or more.
    CONVERGED = 0
    #: ``max_iterations`` updates without converging; Phi and the displacement are the last estimate.
    ITERATION_LIMIT = 1
    #: The estimate stopped making sense: not finite, or a corner of the window moved farther
    #: than ``search_radius + max(2, half_window // 2)`` voxels along an axis.
    DIVERGED = 2
    #: Too little texture: the window is uniform, or its Gauss-Newton matrix is singular.
    LOW_TEXTURE = 3
    #: The window, under the current estimate, reaches outside ``image2`` (by more than 0.001 voxel).
    OUTSIDE_IMAGE = 4
    #: Fewer than half the window's voxels are inside ``mask``; the node is skipped.
    MASKED = 5
    #: A NaN (or infinite) grey level among the window's voxels in ``image1``, or where they
    #: fall in ``image2``.
    NAN_IN_WINDOW = 6


@dataclass(frozen=True)
class GridCorrelation:
    """The measurement at N grid nodes, listed in C order of the grid (z slowest).

    Attributes:
        positions: (N, 3) int64, node positions (z, y, x) in voxels of ``image1``.
        phi: (N, 4, 4) float64, each node's affine transform about the node (see the module's
            conventions); NaN where the node failed (status other than CONVERGED or
            ITERATION_LIMIT).
        displacements: (N, 3) float64, (z, y, x) displacement of each node in voxels, the
            translation column of ``phi``; NaN where the node failed.
        iterations: (N,) int32, Gauss-Newton iterations done (0 for nodes skipped before the loop).
        residual: (N,) float64, root mean square of image1 - deformed image2 over the window at the
            last iteration, divided by the standard deviation of the window in image1
            (0 for a perfect match, about 1.4 for unrelated textures); NaN where never computed.
        status: (N,) int8, a :class:`Status` per node.
        grid_shape: number of nodes along (z, y, x); N is their product.
        spacing: node spacing along (z, y, x) in voxels.
        half_window: half-width of the windows along (z, y, x) in voxels.
    """

    positions: IntArray
    phi: FloatArray
    displacements: FloatArray
    iterations: npt.NDArray[np.int32]
    residual: FloatArray
    status: npt.NDArray[np.int8]
    grid_shape: Triple
    spacing: Triple
    half_window: Triple

    @property
    def converged(self) -> npt.NDArray[np.bool_]:
        """(N,) True where the node converged."""
        return np.asarray(self.status == Status.CONVERGED)


# ---- arguments ------------------------------------------------------------------------------


def _triple(name: str, value: int | Sequence[int], minimum: int) -> Triple:
    values: list[Any] = [value] * 3 if np.ndim(value) == 0 else list(np.asarray(value, dtype=object).ravel())
    if len(values) != 3:
        raise ValueError(f"{name} takes one integer or three (z, y, x), got {value!r}")
    for v in values:
        if isinstance(v, (bool, np.bool_)) or not isinstance(v, (int, np.integer)):
            raise TypeError(f"{name} takes integers, got {value!r}")
        if v < minimum:
            raise ValueError(f"{name} must be at least {minimum} along every axis, got {value!r}")
    return (int(values[0]), int(values[1]), int(values[2]))


def _volume(name: str, image: npt.ArrayLike) -> npt.NDArray[np.float32]:
    array = np.asarray(image)
    if array.ndim != 3:
        raise ValueError(f"{name} must be a 3-D volume (z, y, x), got shape {array.shape}")
    if not (np.issubdtype(array.dtype, np.number) or array.dtype == np.bool_) or np.iscomplexobj(array):
        raise ValueError(f"{name} must hold real grey levels, got dtype {array.dtype}")
    return np.asarray(array, dtype=np.float32)


def _reach(half_window: Triple, search_radius: Triple) -> Triple:
    """How far (voxels, per axis) a window's corners may move before the node counts as diverged."""
    z, y, x = (r + max(2, h // 2) for h, r in zip(half_window, search_radius))
    return (z, y, x)


def grid_nodes(shape: Sequence[int], spacing: Triple, half_window: Triple) -> tuple[IntArray, Triple]:
    """The nodes :func:`correlate` measures in a volume of `shape` (z, y, x): their positions
    (N, 3, voxels, C order of the grid) and the grid shape. Along each axis the nodes lie every
    `spacing` voxels, centred in the range where a node's window of 2 * half_window + 1 voxels lies
    inside the image (an odd spare voxel goes to the far end)."""
    axes: list[IntArray] = []
    for n, s, h in zip(shape, spacing, half_window):
        free = n - 1 - 2 * h
        count = free // s + 1
        first = h + (free - (count - 1) * s) // 2
        axes.append(first + s * np.arange(count, dtype=np.int64))
    grid = np.meshgrid(*axes, indexing="ij")
    positions = np.stack([g.ravel() for g in grid], axis=1)
    return positions, (len(axes[0]), len(axes[1]), len(axes[2]))


# ---- one node ---------------------------------------------------------------------------------


@dataclass(frozen=True)
class _Settings:
    shape: Triple
    half_window: Triple
    search_radius: Triple
    max_iterations: int
    tolerance: float


@dataclass(frozen=True)
class _Batch:
    """Nodes and the parts of the volumes they read: image1 over their windows, image2 over
    everything their windows may reach (clipped to the image), the mask over their windows."""

    nodes: IntArray
    image1: npt.NDArray[np.float32]
    origin1: IntArray
    image2: npt.NDArray[np.float32]
    origin2: IntArray
    mask: npt.NDArray[np.bool_] | None
    settings: _Settings


def _image2_margin(settings: _Settings) -> IntArray:
    """Voxels of image2 a node may read on each side of its position: the window, the reach, and
    the crop's interpolation margin."""
    reach = np.array(_reach(settings.half_window, settings.search_radius))
    return np.array(settings.half_window) + reach + 3


def _read(volume: npt.NDArray[Any], origin: IntArray, lo: IntArray, hi: IntArray) -> npt.NDArray[Any]:
    """Box [lo, hi) of the image, in image coordinates, from the part `volume` of it that starts at
    `origin` (and holds the box), as a new C-contiguous array."""
    a, b = lo - origin, hi - origin
    return np.array(volume[a[0]:b[0], a[1]:b[1], a[2]:b[2]], order="C")


def _read_clamped(volume: npt.NDArray[np.float32], origin: IntArray, shape: Triple, lo: IntArray,
                  hi: IntArray) -> npt.NDArray[np.float32]:
    """Box [lo, hi) of the image; where the box leaves the image, each voxel takes the value of the
    nearest voxel inside."""
    if np.all(lo >= 0) and np.all(hi <= shape):
        return _read(volume, origin, lo, hi)
    indices = [np.clip(np.arange(a, b), 0, n - 1) - o for a, b, n, o in zip(lo, hi, shape, origin)]
    return volume[np.ix_(*indices)]


# How far (voxels) a window may reach past the first or last voxel of image2 and still count as
# inside: covers the single-precision rounding of the sample positions.
_CLEARANCE = 1e-3


def _corners(half: Sequence[int]) -> FloatArray:
    """The eight corners (z, y, x) of the box [-half, half] about a node."""
    hz, hy, hx = half
    return np.array([[z, y, x] for z in (-hz, hz) for y in (-hy, hy) for x in (-hx, hx)], dtype=np.float64)


def _integer_search(window: npt.NDArray[np.float32], node: IntArray, batch: _Batch) -> FloatArray:
    """Whole-voxel displacement of the window within ±search_radius (clipped to the image);
    zero when nothing correlates positively.

    Both volumes are centred and scaled by the window's mean and standard deviation: the window
    then scores about 1 against an identical copy of itself (pixelSearch's approximate inverse
    square root gives about 0.998), and offsets whose mean grey level differs from the window's
    score lower."""
    from Vesmark import pixelSearch

    s = batch.settings
    h, r = np.array(s.half_window), np.array(s.search_radius)
    lo = np.maximum(node - h - r, 0)
    hi = np.minimum(node + h + r + 1, s.shape)
    region = _read(batch.image2, batch.origin2, lo, hi)
    counted = window[np.isfinite(window)]
    mean = np.float32(counted.mean(dtype=np.float64))
    scale = np.float32(1.0 / counted.std(dtype=np.float64))
    found = np.zeros(4, dtype=np.float32)
    pixelSearch((window - mean) * scale, (region - mean) * scale, found)
    if not found[3] > 0:
        return np.zeros(3)
    return (lo + found[:3].astype(np.int64) - (node - h)).astype(np.float64)


def _low_texture(M: FloatArray) -> bool:
    """True when the Gauss-Newton matrix cannot fix all twelve parameters: a zero row, or a
    smallest eigenvalue of its unit-diagonal scaling below 1e-6 (trace 12)."""
    d = np.sqrt(np.diag(M))
    if not np.all(d > 0) or not np.all(np.isfinite(d)):
        return True
    scaled = M / np.outer(d, d)
    return bool(np.linalg.eigvalsh(scaled)[0] < 1e-6)


def _correlate_node(node: IntArray, batch: _Batch) -> tuple[FloatArray, int, float, Status]:
    """Phi, iterations, residual and status of one node."""
    from Vesmark import applyPhi, computeDICoperators

    s = batch.settings
    h = np.array(s.half_window)
    shape = np.array(s.shape)
    nan_phi = np.full((4, 4), np.nan)

    window = _read(batch.image1, batch.origin1, node - h, node + h + 1)
    if batch.mask is not None:
        inside = _read(batch.mask, batch.origin1, node - h, node + h + 1)
        if 2 * np.count_nonzero(inside) < inside.size:
            return nan_phi, 0, math.nan, Status.MASKED
        window[~inside] = np.nan  # left out of every sum below
    else:
        inside = np.ones(window.shape, dtype=bool)
    if not np.all(np.isfinite(window[inside])):
        return nan_phi, 0, math.nan, Status.NAN_IN_WINDOW
    counted = window[inside]
    if counted.min() == counted.max():
        return nan_phi, 0, math.nan, Status.LOW_TEXTURE
    window_std = float(counted.std(dtype=np.float64))

    phi = np.eye(4)
    phi[:3, 3] = _integer_search(window, node, batch)

    reach = np.array(_reach(s.half_window, s.search_radius), dtype=np.float64)
    corners = _corners(s.half_window)
    centre = h.astype(np.float32)
    M = np.empty((12, 12))
    A = np.empty(12)
    image2: npt.NDArray[np.float32] | None = None

    def residual() -> float:
        """Of the last resampled window: RMS of image1 - image2 over the window's standard deviation."""
        last = image2
        if last is None:
            return math.nan
        diff = (window - last).astype(np.float64)
        diff = diff[np.isfinite(diff)]
        return float(np.sqrt(np.mean(diff * diff)) / window_std) if diff.size else math.nan

    for iteration in range(1, s.max_iterations + 1):
        L, t = phi[:3, :3], phi[:3, 3]
        placed = node + corners @ L.T + t
        if not np.all(np.isfinite(placed)) or np.any(np.abs(placed - node - corners) > reach):
            return nan_phi, iteration - 1, residual(), Status.DIVERGED
        if np.any(placed < -_CLEARANCE) or np.any(placed > shape - 1 + _CLEARANCE):
            return nan_phi, iteration - 1, residual(), Status.OUTSIDE_IMAGE

        # Crop of image2 around the window under Phi, one voxel wider on each side: applyPhi
        # samples a crop only at 1 <= position < n - 1.
        lo = np.floor(placed.min(axis=0)).astype(np.int64) - 1
        hi = np.floor(placed.max(axis=0)).astype(np.int64) + 2
        crop = _read_clamped(batch.image2, batch.origin2, s.shape, lo, hi)
        local = phi.copy()
        local[:3, 3] = node + t - lo - h
        image2 = np.full(window.shape, np.nan, dtype=np.float32)
        applyPhi(crop, image2, local.astype(np.float32), centre, 1)
        if not np.all(np.isfinite(image2[inside])):
            return nan_phi, iteration - 1, math.nan, Status.NAN_IN_WINDOW

        # Central differences inside the window, one-sided on its faces.
        gz, gy, gx = np.gradient(image2)
        # A voxel next to a missing one (NaN where the mask leaves voxels out) has no gradient.
        image2[~np.isfinite(gz + gy + gx)] = np.nan
        computeDICoperators(window, image2, gz, gy, gx, M, A)
        # The texture decides whether M is singular; resampling it elsewhere changes little.
        if iteration == 1 and _low_texture(M):
            return nan_phi, iteration, residual(), Status.LOW_TEXTURE
        try:
            delta = np.linalg.solve(M, A).reshape(3, 4)
        except np.linalg.LinAlgError:
            return nan_phi, iteration, residual(), Status.LOW_TEXTURE
        if not np.all(np.isfinite(delta)):
            return nan_phi, iteration, residual(), Status.DIVERGED
        update = np.eye(4)
        update[:3, :3] += delta[:, :3]
        update[:3, 3] = delta[:, 3]
        new = phi @ update
        change = corners @ (new - phi)[:3, :3].T + (new - phi)[:3, 3]
        phi = new
        if np.max(np.abs(change)) < s.tolerance:
            return phi, iteration, residual(), Status.CONVERGED
    return phi, s.max_iterations, residual(), Status.ITERATION_LIMIT


_BatchResult = tuple[FloatArray, npt.NDArray[np.int32], FloatArray, npt.NDArray[np.int8]]


def _correlate_batch(batch: _Batch) -> _BatchResult:
    count = len(batch.nodes)
    phi = np.empty((count, 4, 4))
    iterations = np.empty(count, dtype=np.int32)
    residual = np.empty(count)
    status = np.empty(count, dtype=np.int8)
    for i, node in enumerate(batch.nodes):
        phi[i], iterations[i], residual[i], status[i] = _correlate_node(node, batch)
    return phi, iterations, residual, status


def _worker_start(threads: int) -> None:
    # Runs before the worker first imports Vesmark, whose OpenMP runtime reads this once.
    os.environ["OMP_NUM_THREADS"] = str(threads)


def _batches(positions: IntArray, size: int, image1: npt.NDArray[np.float32], image2: npt.NDArray[np.float32],
             mask: npt.NDArray[np.bool_] | None, settings: _Settings) -> Iterator[tuple[int, _Batch]]:
    """Consecutive groups of `size` nodes with views of the parts of the volumes they read."""
    h = np.array(settings.half_window)
    margin = _image2_margin(settings)
    shape = np.array(settings.shape)
    for start in range(0, len(positions), size):
        nodes = positions[start:start + size]
        lo1, hi1 = nodes.min(axis=0) - h, nodes.max(axis=0) + h + 1
        lo2 = np.maximum(nodes.min(axis=0) - margin, 0)
        hi2 = np.minimum(nodes.max(axis=0) + margin + 1, shape)
        box1 = tuple(slice(a, b) for a, b in zip(lo1, hi1))
        box2 = tuple(slice(a, b) for a, b in zip(lo2, hi2))
        yield start, _Batch(nodes, image1[box1], lo1, image2[box2], lo2,
                            None if mask is None else mask[box1], settings)


def _available_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # pragma: no cover - not Linux
        return os.cpu_count() or 1


# ---- the public functions ------------------------------------------------------------------


def correlate(image1: npt.ArrayLike, image2: npt.ArrayLike, spacing: int | Sequence[int],
              half_window: int | Sequence[int], search_radius: int | Sequence[int], *,
              max_iterations: int = 50, tolerance: float = 1e-3, mask: npt.ArrayLike | None = None,
              client: Client | None = None, workers: int | None = None,
              progress: bool = True) -> GridCorrelation:
    """Measure the displacement of `image2` relative to `image1` on a grid of nodes.

    Args:
        image1, image2: volumes of the same shape (z, y, x), converted to float32. NaN marks
            missing grey levels.
        spacing: distance between nodes in voxels, one integer or (z, y, x), at least 1.
        half_window: each node correlates the cube of 2 * half_window + 1 voxels around it
            (one integer or (z, y, x), at least 1); nodes are placed so that their windows lie
            inside the image.
        search_radius: the integer search tries displacements up to this many voxels along each
            axis (one integer or (z, y, x), at least 0).
        max_iterations: Gauss-Newton iterations at most per node (at least 1).
        tolerance: convergence when an update moves no voxel of the window by this many voxels.
        mask: optional boolean volume of the same shape, True where `image1` holds what is to be
            measured. Voxels outside it are left out of the sums; a node with fewer than half its
            window inside it is skipped (status MASKED).
        client: a ``dask.distributed`` client whose workers compute the batches of nodes (they may
            be on other machines; each task receives only the parts of the volumes it reads).
        workers: number of local worker processes when no client is given; by default one per
            available core; 1 computes in the calling process. The results are the same for any
            number.
        progress: show a progress bar of nodes done (tqdm; dask's own with a client).

    Returns:
        A :class:`GridCorrelation`; nodes that fail carry a :class:`Status` instead of raising.
        Displacements are in voxels, (z, y, x), from image1 to image2: the node's content at x in
        image1 is at x + u in image2.

    Raises:
        ValueError: volumes of different shapes or not 3-D, a window larger than the image,
            non-positive spacing, negative search radius, a mask of another shape, fewer than one
            iteration or a tolerance that is not a positive number.
        TypeError: spacing, half_window, search_radius or max_iterations not integers.
    """
    volume1 = _volume("image1", image1)
    volume2 = _volume("image2", image2)
    if volume1.shape != volume2.shape:
        raise ValueError(f"image1 and image2 must have the same shape, got {volume1.shape} and {volume2.shape}")
    spacing_ = _triple("spacing", spacing, 1)
    half = _triple("half_window", half_window, 1)
    radius = _triple("search_radius", search_radius, 0)
    for n, h in zip(volume1.shape, half):
        if 2 * h + 1 > n:
            raise ValueError(f"windows of {tuple(2 * v + 1 for v in half)} voxels do not fit in images of shape "
                             f"{volume1.shape}")
    if isinstance(max_iterations, (bool, np.bool_)) or not isinstance(max_iterations, (int, np.integer)):
        raise TypeError(f"max_iterations takes an integer, got {max_iterations!r}")
    if max_iterations < 1:
        raise ValueError(f"max_iterations must be at least 1, got {max_iterations}")
    if not (isinstance(tolerance, (int, float, np.floating, np.integer)) and math.isfinite(tolerance)
            and tolerance > 0):
        raise ValueError(f"tolerance must be a positive number of voxels, got {tolerance!r}")
    mask_: npt.NDArray[np.bool_] | None = None
    if mask is not None:
        mask_ = np.asarray(mask)
        if mask_.shape != volume1.shape:
            raise ValueError(f"mask must have the shape of the images {volume1.shape}, got {mask_.shape}")
        if mask_.dtype != np.bool_:
            raise ValueError(f"mask must be a boolean volume, got dtype {mask_.dtype}")
    if workers is not None:
        if isinstance(workers, (bool, np.bool_)) or not isinstance(workers, (int, np.integer)):
            raise TypeError(f"workers takes an integer, got {workers!r}")
        if workers < 1:
            raise ValueError(f"workers must be at least 1, got {workers}")

    shape: Triple = (volume1.shape[0], volume1.shape[1], volume1.shape[2])
    settings = _Settings(shape, half, radius, int(max_iterations), float(tolerance))
    positions, grid_shape = grid_nodes(shape, spacing_, half)
    count = len(positions)
    phi = np.empty((count, 4, 4))
    iterations = np.empty(count, dtype=np.int32)
    residual = np.empty(count)
    status = np.empty(count, dtype=np.int8)

    def store(start: int, part: _BatchResult) -> int:
        end = start + len(part[0])
        phi[start:end], iterations[start:end], residual[start:end], status[start:end] = part
        return end - start

    if client is not None:
        _run_on_client(client, positions, volume1, volume2, mask_, settings, progress, store)
    else:
        _run_locally(positions, volume1, volume2, mask_, settings, workers, progress, store)

    return GridCorrelation(positions=positions, phi=phi, displacements=np.array(phi[:, :3, 3]),
                           iterations=iterations, residual=residual, status=status, grid_shape=grid_shape,
                           spacing=spacing_, half_window=half)


def _batch_size(count: int, parallel: int) -> int:
    # A few batches per worker keeps them all busy to the end and the progress bar moving.
    return max(1, min(64, -(-count // (4 * parallel))))


def _run_locally(positions: IntArray, image1: npt.NDArray[np.float32], image2: npt.NDArray[np.float32],
                 mask: npt.NDArray[np.bool_] | None, settings: _Settings, workers: int | None, progress: bool,
                 store: Any) -> None:
    from tqdm.auto import tqdm  # type: ignore[import-untyped]

    cores = _available_cores()
    processes = workers if workers is not None else cores
    size = _batch_size(len(positions), processes)
    processes = min(processes, -(-len(positions) // size))
    with tqdm(total=len(positions), unit="node", desc="correlating", disable=not progress) as bar:
        if processes <= 1:
            for start, batch in _batches(positions, size, image1, image2, mask, settings):
                bar.update(store(start, _correlate_batch(batch)))
            return
        # "spawn": the workers start without a copy of this process's threads (OpenMP).
        context = multiprocessing.get_context("spawn")
        with ProcessPoolExecutor(processes, mp_context=context, initializer=_worker_start,
                                 initargs=(max(1, cores // processes),)) as pool:
            futures = {pool.submit(_correlate_batch, batch): start
                       for start, batch in _batches(positions, size, image1, image2, mask, settings)}
            for future in as_completed(futures):
                bar.update(store(futures[future], future.result()))


def _run_on_client(client: Client, positions: IntArray, image1: npt.NDArray[np.float32],
                   image2: npt.NDArray[np.float32], mask: npt.NDArray[np.bool_] | None, settings: _Settings,
                   progress: bool, store: Any) -> None:
    from distributed import progress as dask_progress

    parallel = max(1, sum(client.nthreads().values()))
    size = _batch_size(len(positions), parallel)
    starts, futures = [], []
    for start, batch in _batches(positions, size, image1, image2, mask, settings):
        # Each task carries only the parts of the volumes its nodes read.
        [data] = client.scatter([batch])
        starts.append(start)
        futures.append(client.submit(_correlate_batch, data, pure=False))
    if progress:
        dask_progress(futures)
    for start, part in zip(starts, client.gather(futures)):
        store(start, part)


# ---- a plain NumPy inverse-compositional Gauss-Newton loop ---------------------------------------


def ic_gauss_newton(image1: npt.NDArray[Any], image2: npt.NDArray[Any], node: Sequence[int], half: Sequence[int],
                    start: FloatArray, *, max_iterations: int = 50,
                    tolerance: float = 1e-3) -> tuple[FloatArray, int, float]:
    """The native engine's arithmetic for one node without mask, written plainly in float64: the
    window's gradient (np.gradient of the window: central inside, one-sided on its faces) and steepest-descent images SD (parameter 4 i + j:
    d image1 / dx_i times d_j, d_3 = 1), H = SD^T SD; per iteration image2 sampled trilinearly
    under Phi, the update p = -H^-1 SD^T (f~ - |f~| / |g~| g~), Phi <- Phi (I + P)^-1, until no
    corner of the window moves by `tolerance`. Returns (phi, iterations, zncc of the last sampling)."""
    from scipy import ndimage  # type: ignore[import-untyped]

    node_ = np.asarray(node)
    offsets = np.stack(np.meshgrid(*(np.arange(-h, h + 1) for h in half), indexing="ij"), -1).reshape(-1, 3)
    voxels = tuple((node_ + offsets).T)
    d = offsets.astype(np.float64)
    f = image1.astype(np.float64)[voxels]
    gradient = np.stack([g.ravel() for g in np.gradient(f.reshape([2 * h + 1 for h in half]))], axis=1)
    columns = np.c_[d, np.ones(len(d))]
    SD = np.concatenate([gradient[:, [i]] * columns for i in range(3)], axis=1)
    H = SD.T @ SD
    centred = f - f.mean()
    corners = _corners(half)
    phi = np.array(start, dtype=np.float64)
    zncc = math.nan
    for iteration in range(1, max_iterations + 1):
        positions = node_ + d @ phi[:3, :3].T + phi[:3, 3]
        g = ndimage.map_coordinates(image2.astype(np.float64), positions.T, order=1)
        sampled = g - g.mean()
        zncc = float(centred @ sampled / np.sqrt((centred @ centred) * (sampled @ sampled)))
        ratio = np.linalg.norm(centred) / np.linalg.norm(sampled)
        p = np.linalg.solve(H, -(SD.T @ (centred - ratio * sampled)))
        update = np.eye(4)
        update[:3] += p.reshape(3, 4)
        new = phi @ np.linalg.inv(update)
        change = corners @ (new - phi)[:3, :3].T + (new - phi)[:3, 3]
        phi = new
        if np.max(np.abs(change)) < tolerance:
            return phi, iteration, zncc
    return phi, max_iterations, zncc
