"""A displacement and strain field measured between two volumes on a regular grid of points.

For every node of a grid, the cube of ``2 * half_window + 1`` voxels around the node in
``image1`` (its window) is found again in ``image2`` by the native engine (``vesmark._native``,
threads over nodes, without the interpreter lock):

1. the reference: the window's grey levels centred on their mean, their gradient (central
   differences inside the window, one-sided on its faces) and the Gauss-Newton matrix of the twelve parameters of an affine map,
   factored once per node;
2. a start: a converged neighbour's map, or a whole-voxel search within ``search_radius``
   (the highest zero-normalised cross-correlation, ZNCC);
3. inverse-compositional Gauss-Newton::

       repeat
           g = image2 sampled under Phi at the window's voxels   (trilinear or cubic B-spline)
           solve H p = -sum SD^T (f - mean f - s (g - mean g)),  s = |f - mean f| / |g - mean g|
           Phi = Phi (I + P)^-1
       until no corner of the window moves by `tolerance` voxels in an update

   The criterion, the zero-normalised sum of squared differences, does not change when the grey
   levels of ``image2`` are offset or scaled.

Starts without a search at every node: nodes are measured in waves. Wave 0 holds seed nodes,
every fourth node along each axis of the grid, each searched; a node of wave k starts from the map
of its best neighbour (highest ZNCC among the converged nodes of earlier waves among its 26
neighbours), carried to its own position, and is searched only when that fails to converge or
ends more than 0.1 below that neighbour's ZNCC. Each node's result is a function of the images
and of the results of earlier waves only: it does not depend on the number of threads, on how
nodes are grouped into batches, on a dask cluster, nor on a run being resumed from a checkpoint.

Two more steps, on by default (``vesmark._large_motion``):

- **Large motions.** When more than a tenth of the seeds miss (they do not converge, end below
  ``min_zncc``, or end within half a voxel of the edge of the search: the motion may lie beyond
  it), one affine map of the whole volume is found (:func:`vesmark.registration.affine`, coarse
  to fine, its translation seeded by a phase correlation: tens of voxels and degrees), the seeds
  are measured again from it, and every later node without a converged neighbour starts from
  it; no node then searches around itself. Nodes whose window leaves ``image2`` under the motion
  end OUTSIDE_IMAGE. Cost: the registration, a few seconds per 10^7 voxels, and only when the
  seeds miss. Off with ``large_motion=False``.
- **Outliers.** A converged node whose displacement its neighbours contradict (the normalised
  median test of Westerweel and Scarano, each neighbour predicting at the node by its own map)
  or whose ZNCC is below ``min_zncc`` is measured again from its neighbours' prediction; still
  flagged after ``outlier_rounds`` rounds, it is reported OUTLIER, never CONVERGED. Cost: the
  flagged nodes again (on fields without outliers, a vectorised test over the grid). Off with
  ``outlier_threshold=None`` and ``min_zncc=None``.

Conventions: volumes are (z, y, x) arrays, positions and displacements are (z, y, x) in voxels,
and a displacement u maps a point x of ``image1`` to x + u in ``image2``. Phi acts about the node:
a point x near the node N maps to ``L (x - N) + t + N`` in ``image2``, with L the upper-left 3x3
block of Phi and t its last column (the node's displacement).
"""

from __future__ import annotations

import json
import os
import pathlib
import tempfile
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, replace
from enum import IntEnum
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from . import _checks, _large_motion
# A result saved as .npz (vesmark.io.save_grid, `vesmark grid --output`) read back, beside the
# function that made it.
from .io import load_grid as load

if TYPE_CHECKING:
    from distributed import Client

__all__ = ["Status", "GridCorrelation", "Strain", "correlate", "strain", "plot", "grid_nodes", "load"]

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]
Triple = tuple[int, int, int]
PathLike = str | os.PathLike[str]

_AXES = "zyx"


class Status(IntEnum):
    """What happened at a node (the values of ``GridCorrelation.status``)."""

    #: The last update moved no corner of the window by `tolerance` voxels or more.
    CONVERGED = 0
    #: ``max_iterations`` updates without converging; Phi and the displacement are the last estimate.
    ITERATION_LIMIT = 1
    #: The estimate stopped making sense: not finite, or a corner of the window moved farther
    #: than ``search_radius + max(2, half_window // 2)`` voxels along an axis from its place
    #: under the start (the node itself for a searched node, the start map for a given one).
    DIVERGED = 2
    #: Too little texture: the window is uniform (in image1, or where it lands in image2), or its
    #: Gauss-Newton matrix is singular (a pivot of its unit-diagonal Cholesky factor below 1e-6).
    LOW_TEXTURE = 3
    #: The window, under the current estimate, reaches outside ``image2`` (by more than 0.001 voxel).
    OUTSIDE_IMAGE = 4
    #: Fewer than half the window's voxels are inside ``mask``; the node is skipped.
    MASKED = 5
    #: A NaN (or infinite) grey level among the window's voxels in ``image1``, or where they
    #: fall in ``image2``.
    NAN_IN_WINDOW = 6
    #: The node converged, but to a displacement that its neighbours contradict (normalised
    #: median test) or to a ZNCC below ``min_zncc``, and did so again when started from its
    #: neighbours' median map: a measurement not to be trusted (see :func:`correlate`).
    OUTLIER = 7


@dataclass(frozen=True)
class GridCorrelation:
    """The measurement at N grid nodes, listed in C order of the grid (z slowest).

    Attributes
    ----------
    positions : ndarray of int64, (N, 3)
        Node positions (z, y, x) in voxels of ``image1``.
    phi : ndarray of float64, (N, 4, 4)
        Each node's affine transform about the node (see the module's conventions); NaN where
        the node failed (status other than CONVERGED or ITERATION_LIMIT).
    displacements : ndarray of float64, (N, 3)
        (z, y, x) displacement of each node in voxels, the translation column of ``phi``; NaN
        where the node failed.
    iterations : ndarray of int32, (N,)
        Gauss-Newton iterations done (0 for nodes skipped before the loop).
    residual : ndarray of float64, (N,)
        Root mean square over the window of the difference of the grey levels of image1 and of
        image2 under Phi, each centred and divided by its standard deviation, at the last
        iteration: ``sqrt(2 - 2 zncc)``, 0 for a perfect match, about 1.4 for unrelated
        textures; NaN where never computed.
    zncc : ndarray of float64, (N,)
        Zero-normalised cross-correlation of the window with image2 under Phi at the last
        iteration, from -1 to 1 (1: the same grey levels up to an offset and a scale); NaN where
        never computed. The quality measure to threshold on.
    status : ndarray of int8, (N,)
        A :class:`Status` per node.
    grid_shape : tuple of 3 int
        Number of nodes along (z, y, x); N is their product.
    spacing : tuple of 3 int
        Node spacing along (z, y, x) in voxels.
    half_window : tuple of 3 int
        Half-width of the windows along (z, y, x) in voxels.
    """

    positions: IntArray
    phi: FloatArray
    displacements: FloatArray
    iterations: npt.NDArray[np.int32]
    residual: FloatArray
    zncc: FloatArray
    status: npt.NDArray[np.int8]
    grid_shape: Triple
    spacing: Triple
    half_window: Triple

    @property
    def converged(self) -> npt.NDArray[np.bool_]:
        """(N,) True where the node converged."""
        return np.asarray(self.status == Status.CONVERGED)


@dataclass(frozen=True)
class Strain:
    """Strain tensors at the grid nodes, arrays of shape ``(*grid_shape, 3, 3)``, indices (z, y, x).

    Attributes
    ----------
    small : ndarray of float64
        The small-strain tensor (G + G^T) / 2, G[i, j] = d u_i / d x_j.
    green_lagrange : ndarray of float64
        The Green-Lagrange tensor (G + G^T + G^T G) / 2, in the frame of ``image1``.
    """

    small: FloatArray
    green_lagrange: FloatArray



# ---- settings ----------------------------------------------------------------------------------

_INTERPOLATIONS = ("linear", "cubic")
_ORDERS = {"linear": 1, "cubic": 3}
# Trilinear by default: on the demonstration's field (17^3 windows) it runs about 10 times faster
# than the earlier Python path, cubic about 7 to 9 times (1.4 times trilinear's time); cubic's
# sub-voxel bias is ten times smaller (0.0015 against 0.016 voxel on Gaussian-smoothed noise).
_DEFAULT_INTERPOLATION = "linear"


def _reach(half_window: Triple, search_radius: Triple) -> Triple:
    """How far (voxels, per axis) a window's corners may move before the node counts as diverged."""
    z, y, x = (r + max(2, h // 2) for h, r in zip(half_window, search_radius))
    return (z, y, x)


def grid_nodes(shape: Sequence[int], spacing: int | Sequence[int],
               half_window: int | Sequence[int]) -> tuple[IntArray, Triple]:
    """The nodes that :func:`correlate` measures in a volume of `shape`.

    Along each axis the nodes lie every `spacing` voxels, centred in the range where a node's
    window of ``2 * half_window + 1`` voxels lies inside the volume (an odd spare voxel goes
    to the far end).

    Parameters
    ----------
    shape : 3 ints
        Extents (nz, ny, nx) of the volume in voxels.
    spacing : int or 3 ints
        Distance between neighbouring nodes in voxels, (z, y, x), each from 1 to 2^62; one
        integer for all three axes.
    half_window : int or 3 ints
        Half-width of the windows in voxels, (z, y, x), each at least 0; one integer for all
        three axes. A window of ``2 * half_window + 1`` voxels must fit the volume.

    Returns
    -------
    positions : ndarray of int64, shape (N, 3)
        The node positions (z, y, x) in voxels, in C order of the grid (z slowest).
    grid_shape : tuple of 3 ints
        Number of nodes along (z, y, x); N is their product.

    Raises
    ------
    TypeError
        An extent, spacing or half-width is not an integer (a float or a bool).
    ValueError
        `shape` does not have three extents, `spacing` is below 1 or `half_window` below 0
        along an axis, or a window is larger than the volume along an axis.

    Examples
    --------
    >>> positions, grid_shape = grid_nodes((30, 17, 9), (8, 5, 3), 4)
    >>> grid_shape
    (3, 2, 1)
    >>> positions[:2].tolist()
    [[6, 5, 4], [6, 10, 4]]
    """
    extents = _checks.shape3("shape", shape)
    step = _checks.triple("spacing", spacing, minimum=1, maximum=2**62)
    half = _checks.triple("half_window", half_window, minimum=0)
    for axis, (n, h) in enumerate(zip(extents, half)):
        if 2 * h + 1 > n:
            raise ValueError(f"half_window must leave windows of 2 * half_window + 1 voxels inside the volume: "
                             f"windows of {tuple(2 * v + 1 for v in half)} voxels do not fit shape {extents} "
                             f"along axis {axis} ({_AXES[axis]})")
    axes: list[IntArray] = []
    for n, s, h in zip(extents, step, half):
        free = n - 1 - 2 * h
        count = free // s + 1
        first = h + (free - (count - 1) * s) // 2
        axes.append(first + s * np.arange(count, dtype=np.int64))
    grid = np.meshgrid(*axes, indexing="ij")
    positions = np.stack([g.ravel() for g in grid], axis=1)
    return positions, (len(axes[0]), len(axes[1]), len(axes[2]))



@dataclass(frozen=True)
class _Settings:
    shape: Triple
    half_window: Triple
    search_radius: Triple
    max_iterations: int
    tolerance: float
    interpolation: str
    retry_search: bool = True

    def native(self) -> dict[str, Any]:
        """The settings as the native engine's keyword arguments."""
        return {"shape": self.shape, "half_window": self.half_window, "search_radius": self.search_radius,
                "reach": _reach(self.half_window, self.search_radius), "max_iterations": self.max_iterations,
                "tolerance": self.tolerance, "order": _ORDERS[self.interpolation], "retry_search": self.retry_search}

    def boxes(self) -> dict[str, Any]:
        """The settings that decide which voxels a node reads."""
        native = self.native()
        del native["max_iterations"], native["tolerance"]
        return native


@dataclass(frozen=True)
class _NodeResults:
    """Per node: phi (N, 4, 4), iterations, residual, zncc and status, as in :class:`GridCorrelation`."""

    phi: FloatArray
    iterations: npt.NDArray[np.int32]
    residual: FloatArray
    zncc: FloatArray
    status: npt.NDArray[np.int8]

    @staticmethod
    def empty(count: int) -> _NodeResults:
        return _NodeResults(np.full((count, 4, 4), np.nan), np.zeros(count, np.int32), np.full(count, np.nan),
                            np.full(count, np.nan), np.zeros(count, np.int8))

    def take(self, indices: IntArray) -> _NodeResults:
        return _NodeResults(self.phi[indices], self.iterations[indices], self.residual[indices], self.zncc[indices],
                            self.status[indices])

    def put(self, indices: IntArray, part: _NodeResults) -> None:
        self.phi[indices] = part.phi
        self.iterations[indices] = part.iterations
        self.residual[indices] = part.residual
        self.zncc[indices] = part.zncc
        self.status[indices] = part.status


# ---- batches -----------------------------------------------------------------------------------


@dataclass(frozen=True)
class _Batch:
    """Nodes and the parts of the volumes they read, in float32 (the mask in uint8, 1 inside).

    `indices` are the nodes' places in the caller's list; image1 and the mask start at voxel
    `origin1`, image2 at `origin2` (z, y, x)."""

    indices: IntArray
    positions: IntArray
    guesses: FloatArray
    retry_below: FloatArray | None
    image1: npt.NDArray[np.float32]
    origin1: Triple
    mask: npt.NDArray[np.uint8] | None
    image2: npt.NDArray[np.float32]
    origin2: Triple
    coefficients: npt.NDArray[np.float32] | None = None
    coefficients_origin: Triple = (0, 0, 0)


@dataclass(frozen=True)
class _Whole:
    """The volumes converted once for all batches (when they are small enough): float32 grey
    levels, the mask as uint8 and, for cubic interpolation, the B-spline coefficients of image2
    over the volume and one voxel around it."""

    image1: npt.NDArray[np.float32]
    image2: npt.NDArray[np.float32]
    mask: npt.NDArray[np.uint8] | None
    coefficients: npt.NDArray[np.float32] | None

    @staticmethod
    def convert(image1: npt.NDArray[Any], image2: npt.NDArray[Any], mask: npt.NDArray[Any] | None,
                settings: _Settings, threads: int) -> _Whole:
        from . import _native

        volume2 = np.ascontiguousarray(image2, dtype=np.float32)
        coefficients = None
        if settings.interpolation == "cubic":
            coefficients = _native.bspline_coefficients(volume2, (0, 0, 0), settings.shape, (-1, -1, -1),
                                                        tuple(n + 2 for n in settings.shape), threads=threads)
        return _Whole(np.ascontiguousarray(image1, dtype=np.float32), volume2,
                      None if mask is None else (np.asarray(mask) != 0).view(np.uint8), coefficients)


# Work of a batch: about a quarter of a second per thread, so that Ctrl-C (checked between
# batches) stops a run quickly and the progress bar moves; and at most this many voxels of image2
# per batch, 32 MB in float32 (a node that alone reads more takes a batch of its own): a pair of
# 512^3 uint16 scans mapped from disk correlates in about 600 MB resident, mapped pages included.
# Volumes of at most this many voxels are converted whole, once.
_BATCH_SECONDS = 0.25
_BATCH_VOXELS = 1 << 23
_MOST_NODES = 4096


def _nodes_per_batch(settings: _Settings, searched: bool, threads: int) -> int:
    """Nodes a batch takes: about _BATCH_SECONDS per thread by the engine's costs per voxel of a
    window on one core, measured on a 2 GHz core: 17 ns for the reference, 11 ns (trilinear) or
    21 ns (cubic) per iteration, about three iterations, and 0.33 ns per offset of the search."""
    window = float(np.prod([2 * h + 1 for h in settings.half_window]))
    offsets = float(np.prod([2 * r + 1 for r in settings.search_radius]))
    per_voxel = 17.0 + 3 * (21.0 if settings.interpolation == "cubic" else 11.0) + (0.33 * offsets if searched else 0.0)
    team = threads if threads > 0 else _available_cores()
    nodes = _BATCH_SECONDS * 1e9 * team / (window * per_voxel)
    return int(min(_MOST_NODES, max(2 * team, nodes)))


def _union(boxes: npt.NDArray[np.int64]) -> npt.NDArray[np.int64] | None:
    """The smallest box (2, 3) holding the non-empty boxes (n, 2, 3); None when all are empty."""
    full = np.all(boxes[:, 1] > boxes[:, 0], axis=1)
    if not np.any(full):
        return None
    return np.stack([boxes[full, 0].min(axis=0), boxes[full, 1].max(axis=0)])


def _voxels(box: npt.NDArray[np.int64] | None) -> int:
    return 0 if box is None else int(np.prod(box[1] - box[0]))


def _region(volume: npt.NDArray[Any], box: npt.NDArray[np.int64] | None) -> tuple[npt.NDArray[np.float32], Triple]:
    """The box of `volume` as a new float32 array (only that box is read) and its origin."""
    if box is None:
        return np.zeros((0, 0, 0), np.float32), (0, 0, 0)
    part = volume[box[0, 0]:box[1, 0], box[0, 1]:box[1, 1], box[0, 2]:box[1, 2]]
    return np.ascontiguousarray(part, dtype=np.float32), (int(box[0, 0]), int(box[0, 1]), int(box[0, 2]))


def _batches(indices: IntArray, positions: IntArray, guesses: FloatArray, retry_below: FloatArray | None,
             image1: npt.NDArray[Any], image2: npt.NDArray[Any], mask: npt.NDArray[Any] | None,
             settings: _Settings, size: int, whole: _Whole | None = None) -> Iterator[_Batch]:
    """Consecutive groups of at most `size` of the nodes `indices` (into `positions`), each with the
    parts of the volumes its nodes read (or the volumes converted `whole`)."""
    from . import _native

    if len(indices) == 0:
        return
    boxes = _native.local_correlation_boxes(positions[indices], guesses, **settings.boxes())
    start = 0
    while start < len(indices):
        end = min(start + size, len(indices))
        part = slice(start, end)
        if whole is not None:
            yield _Batch(indices[part], np.ascontiguousarray(positions[indices[part]]), guesses[part],
                         None if retry_below is None else retry_below[part], whole.image1, (0, 0, 0), whole.mask,
                         whole.image2, (0, 0, 0), whole.coefficients, (-1, -1, -1))
            start = end
            continue
        # Fewer nodes when their image2 region would be too large.
        while end - start > 1 and _voxels(_union(boxes[start:end, 1])) > _BATCH_VOXELS:
            end = start + (end - start) // 2
        part = slice(start, end)
        window = _union(boxes[part, 0])
        region1, origin1 = _region(image1, window)
        region2, origin2 = _region(image2, _union(boxes[part, 1]))
        inside: npt.NDArray[np.uint8] | None = None
        if mask is not None and window is not None:
            box = tuple(slice(a, b) for a, b in zip(window[0], window[1]))
            inside = (np.asarray(mask[box]) != 0).view(np.uint8)
        yield _Batch(indices[part], np.ascontiguousarray(positions[indices[part]]), guesses[part],
                     None if retry_below is None else retry_below[part], region1, origin1, inside, region2, origin2)
        start = end


def _run_batch(batch: _Batch, settings: _Settings, threads: int) -> _NodeResults:
    """The engine on one batch (also the task of a dask worker)."""
    from . import _native

    phi, iterations, residual, zncc, status = _native.correlate_nodes(
        batch.image1, batch.origin1, batch.mask, batch.image2, batch.origin2, batch.positions, batch.guesses,
        batch.retry_below, coefficients=batch.coefficients, coefficients_origin=batch.coefficients_origin,
        threads=threads, **settings.native())
    return _NodeResults(phi, iterations, residual, zncc, status)


def _available_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # pragma: no cover - not Linux
        return os.cpu_count() or 1


Finished = Callable[[IntArray, _NodeResults], None]


def _run_locally(batches: Iterator[_Batch], settings: _Settings, threads: int, finished: Finished) -> None:
    """Batch after batch in this process, the engine's threads over each batch's nodes. Python
    handles signals between batches: Ctrl-C stops within one batch's time."""
    for batch in batches:
        finished(batch.indices, _run_batch(batch, settings, threads))


def _run_on_client(client: Client, batches: Iterator[_Batch], settings: _Settings, threads: int,
                   finished: Finished) -> None:
    """Each batch a task on the client's workers, carrying only the parts of the volumes it reads;
    at most two batches per worker thread are read and in flight at a time."""
    from distributed import as_completed

    limit = 2 * max(1, sum(client.nthreads().values()))  # type: ignore[no-untyped-call]
    running = as_completed(loop=client.loop)  # type: ignore[no-untyped-call]
    owners: dict[Any, IntArray] = {}

    def collect() -> None:
        future = next(running)
        finished(owners.pop(future), future.result())

    for batch in batches:
        if len(owners) >= limit:
            collect()
        [data] = client.scatter([batch])  # type: ignore[no-untyped-call]
        future = client.submit(_run_batch, data, settings, threads or 1, pure=False)
        owners[future] = batch.indices
        running.add(future)  # type: ignore[no-untyped-call]
    while owners:
        collect()


# ---- waves of nodes ----------------------------------------------------------------------------

# Seeds every _SEED_STEP nodes along each axis of the grid; a node of another wave is one node from
# a node of the previous wave. A node searches again when it ends this far below the ZNCC of the
# neighbour it started from.
_SEED_STEP = 4
_RETRY_DROP = 0.1
_NEIGHBOURS = np.array([(z, y, x) for z in (-1, 0, 1) for y in (-1, 0, 1) for x in (-1, 0, 1)
                        if (z, y, x) != (0, 0, 0)], dtype=np.int64)


def _waves(grid_shape: Triple) -> IntArray:
    """Per node (C order of the grid), its wave: the largest distance in nodes along an axis to the
    nearest seed. Seeds lie every _SEED_STEP nodes, half a step in, and on the last node of an axis
    when it would otherwise be more than half a step from one."""
    distances = []
    for n in grid_shape:
        half = _SEED_STEP // 2
        seeds = list(range(half if n > half else n // 2, n, _SEED_STEP))
        if n - 1 - seeds[-1] > half:
            seeds.append(n - 1)
        steps = np.abs(np.arange(n)[:, None] - np.array(seeds)[None, :]).min(axis=1)
        distances.append(steps.astype(np.int64))
    waves = np.maximum(np.maximum(distances[0][:, None, None], distances[1][None, :, None]),
                       distances[2][None, None, :])
    return np.ascontiguousarray(waves.ravel())


def _neighbour_guesses(nodes: IntArray, wave: int, waves: IntArray, grid_shape: Triple, positions: IntArray,
                       results: _NodeResults) -> tuple[FloatArray, FloatArray]:
    """Start maps of `nodes` (flat indices of wave `wave`): the map of the converged neighbour of an
    earlier wave with the highest ZNCC (the first of _NEIGHBOURS on ties), carried to the node,
    and the ZNCC below which the node searches again; NaN maps (search) where no neighbour
    converged."""
    nz, ny, nx = grid_shape
    # Each node's ZNCC where it may start a node of this wave, -inf elsewhere (a NaN ZNCC starts
    # nothing either) and on a layer around the grid, so that every node has 26 neighbours.
    usable = (waves < wave) & (results.status == Status.CONVERGED)
    zncc = np.where(usable, results.zncc, -np.inf)
    zncc[np.isnan(zncc)] = -np.inf
    scores = np.full((nz + 2, ny + 2, nx + 2), -np.inf)
    scores[1:-1, 1:-1, 1:-1] = zncc.reshape(grid_shape)
    padded = np.array([(ny + 2) * (nx + 2), nx + 2, 1])
    at = (np.stack(np.unravel_index(nodes, grid_shape), axis=1) + 1) @ padded
    around = scores.ravel()[at[:, None] + _NEIGHBOURS @ padded]
    # argmax takes the first of equal highest scores.
    choice = np.argmax(around, axis=1)
    best_zncc = around[np.arange(len(nodes)), choice]
    found = best_zncc > -np.inf
    best = nodes[found] + _NEIGHBOURS[choice[found]] @ np.array([ny * nx, nx, 1])
    guesses = np.full((len(nodes), 4, 4), np.nan)
    retry_below = np.full(len(nodes), -np.inf)
    phi = results.phi[best]
    # About the node N instead of the neighbour M: x -> L (x - N) + t + (L - I)(N - M) + N, the
    # products of (L - I)(N - M) summed as ((0 + p_z) + p_x) + p_y, the order in which
    # np.einsum("nij,nj->ni") sums them (the same bits).
    step = (positions[nodes[found]] - positions[best]).astype(np.float64)
    gradient = phi[:, :3, :3] - np.eye(3)
    carried = gradient[:, :, 0] * step[:, 0, None] + 0.0
    carried += gradient[:, :, 2] * step[:, 2, None]
    carried += gradient[:, :, 1] * step[:, 1, None]
    phi[:, :3, 3] += carried
    guesses[found] = phi
    retry_below[found] = best_zncc[found] - _RETRY_DROP
    return guesses, retry_below


# ---- checkpoints -------------------------------------------------------------------------------


class _Checkpoint:
    """A directory of finished batches: ``run.json`` (the settings of the run) and one
    ``wave<k>-<first node>.npz`` per batch, each written to a temporary file first and renamed, so
    that a killed run leaves only whole batches."""

    def __init__(self, directory: PathLike, settings: dict[str, Any], resume: bool) -> None:
        path = pathlib.Path(directory)
        if path.exists() and not path.is_dir():
            raise ValueError(f"checkpoint must name a directory, got the file {str(path)!r}")
        entries = sorted(path.iterdir()) if path.exists() else []
        if entries and not resume:
            raise ValueError(f"checkpoint {str(path)!r} is not empty: pass resume=True to continue the run saved "
                             "there, or name a new or empty directory")
        self.path = path
        description = path / "run.json"
        if entries and not description.is_file():
            raise ValueError(f"checkpoint {str(path)!r} holds no run.json: not a checkpoint of vesmark.grid.correlate")
        if entries:
            saved = json.loads(description.read_text())
            if saved != settings:
                changed = sorted(k for k in set(saved) | set(settings) if saved.get(k) != settings.get(k))
                raise ValueError(f"checkpoint {str(path)!r} was saved by a run with other settings ({', '.join(changed)}"
                                 f"): {saved}")
            for leftover in path.glob("*.tmp"):
                leftover.unlink()
        else:
            path.mkdir(parents=True, exist_ok=True)
            self._write(description, lambda f: f.write(json.dumps(settings, indent=1).encode()))

    def _write(self, target: pathlib.Path, write: Callable[[Any], Any]) -> None:
        with tempfile.NamedTemporaryFile(dir=self.path, suffix=".tmp", delete=False) as handle:
            write(handle)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(handle.name, target)

    def load(self) -> Iterator[tuple[IntArray, _NodeResults]]:
        for file in sorted(self.path.glob("wave*.npz")):
            with np.load(file) as saved:
                yield saved["indices"], _NodeResults(saved["phi"], saved["iterations"], saved["residual"],
                                                     saved["zncc"], saved["status"])

    def save(self, wave: int, indices: IntArray, part: _NodeResults) -> None:
        target = self.path / f"wave{wave:02d}-{int(indices[0]):09d}.npz"
        self._write(target, lambda f: np.savez(f, indices=indices, phi=part.phi, iterations=part.iterations,
                                               residual=part.residual, zncc=part.zncc, status=part.status))


# ---- the public functions ------------------------------------------------------------------


def _check_volumes(image1: npt.ArrayLike, image2: npt.ArrayLike, mask: npt.ArrayLike | None
                   ) -> tuple[npt.NDArray[Any], npt.NDArray[Any], npt.NDArray[Any] | None]:
    """The volumes in their own dtypes (a memory-mapped scan is not read here)."""
    volume1 = _checks.volume("image1", image1)
    volume2 = _checks.volume("image2", image2)
    _checks.same_shape("image2", volume2, "image1", volume1)
    mask_ = None
    if mask is not None:
        mask_ = _checks.volume("mask", mask)
        _checks.same_shape("mask", mask_, "image1", volume1)
    return volume1, volume2, mask_


def _check_settings(shape: tuple[int, ...], half_window: Any, search_radius: Any, max_iterations: Any,
                    tolerance: Any, interpolation: Any, retry_search: bool = True) -> _Settings:
    half = _checks.triple("half_window", half_window, minimum=1)
    radius = _checks.triple("search_radius", search_radius, minimum=0)
    for n, h in zip(shape, half):
        if 2 * h + 1 > n:
            raise ValueError(f"half_window must leave windows of 2 * half_window + 1 voxels that fit in the images "
                             f"of shape {shape}, got {half}")
    return _Settings(shape=(int(shape[0]), int(shape[1]), int(shape[2])), half_window=half, search_radius=radius,
                     max_iterations=_checks.integer("max_iterations", max_iterations, minimum=1),
                     tolerance=_checks.real("tolerance", tolerance, above=0.0),
                     interpolation=_checks.choice("interpolation", interpolation, _INTERPOLATIONS),
                     retry_search=retry_search)


def _check_client(client: object) -> None:
    """Refuses a `client` that is not a ``distributed.Client`` (an address string, say)."""
    try:
        from distributed import Client as DistributedClient
    except ImportError:  # pragma: no cover - depends on the installation
        raise TypeError(f"client must be a distributed.Client, got {type(client).__name__}, and dask.distributed "
                        'is not installed: pip install "vesmark[dask]"') from None
    if not isinstance(client, DistributedClient):
        raise TypeError(f"client must be a distributed.Client (connect with distributed.Client(address)), got "
                        f"{_checks._show(client)} of type {type(client).__name__}")


def correlate(image1: npt.ArrayLike, image2: npt.ArrayLike, spacing: int | Sequence[int],
              half_window: int | Sequence[int], search_radius: int | Sequence[int], *,
              max_iterations: int = 50, tolerance: float = 1e-3, mask: npt.ArrayLike | None = None,
              interpolation: str = _DEFAULT_INTERPOLATION, threads: int | None = None, client: Client | None = None,
              progress: bool = True, checkpoint: PathLike | None = None, resume: bool = False,
              large_motion: bool = True, outlier_threshold: float | None = 2.0, outlier_epsilon: float = 0.1,
              min_zncc: float | None = 0.5, outlier_rounds: int = 2) -> GridCorrelation:
    """Measure the displacement of `image2` relative to `image1` on a grid of nodes.

    Parameters
    ----------
    image1, image2 : array_like, (z, y, x)
        Volumes of the same shape, of any real dtype. They are read in their own dtype, one region
        per batch of nodes converted to float32: a ``numpy.memmap`` of a large scan is never read
        whole. NaN marks missing grey levels.
    spacing : int or (int, int, int)
        Distance between nodes in voxels, one integer or (z, y, x), at least 1.
    half_window : int or (int, int, int)
        Each node correlates the cube of ``2 * half_window + 1`` voxels around it (at least 1);
        nodes are placed so that their windows lie inside the image (see :func:`grid_nodes`).
    search_radius : int or (int, int, int)
        The whole-voxel search tries displacements up to this many voxels along each axis (at
        least 0). Nodes search at the seeds and where a neighbour's map fails as a start.
    max_iterations : int
        Gauss-Newton iterations at most per start (at least 1).
    tolerance : float
        Convergence when an update moves no corner of the window by this many voxels (> 0).
    mask : array_like, optional
        Volume of the shape of the images, nonzero where `image1` holds what is to be measured.
        Voxels outside it are left out of the sums; a node with fewer than half its window inside
        it is skipped (status MASKED).
    interpolation : {"linear", "cubic"}
        How image2 is sampled between voxels: trilinear (the default, the faster) or cubic
        B-spline, whose sub-voxel bias is about ten times smaller (the more accurate, in about
        1.4 times the time).
    threads : int, optional
        Threads of the engine (None or 0: the OpenMP default). The results do not depend on it.
    client : distributed.Client, optional
        A dask client whose workers compute the batches of nodes, each task receiving only the
        parts of the volumes it reads (each with `threads` threads, 1 by default).
    progress : bool
        Show a progress bar of nodes done (tqdm).
    checkpoint : str or os.PathLike, optional
        A directory where finished batches are saved as they complete (each file written whole or
        not at all). A run that is stopped, even killed, loses at most the batches in flight.
    resume : bool
        Continue the run saved in `checkpoint`: its nodes are read back, not computed again, and
        the result is that of an uninterrupted run. Without `resume`, a `checkpoint` directory that
        is not empty raises ValueError.
    large_motion : bool
        Measure motions beyond the search's reach (True by default): when more than a tenth of the
        seed nodes miss (do not converge, end below `min_zncc`, or end within half a voxel of
        the edge of the search), one affine map of the whole volume is found
        (:func:`vesmark.registration.affine`: binned volumes, a phase correlation for the
        translation, Gauss-Newton coarse to fine; a few seconds for 10^7 voxels) and every node
        without a converged neighbour to start from starts from it, without a search.
        `search_radius` then bounds only how far a window may move from its start before it
        counts as diverged; nodes whose window leaves image2 under the motion end OUTSIDE_IMAGE.
        A motion within reach costs nothing more than the check of the seeds. False: never.
    outlier_threshold : float or None
        The normalised median test (Westerweel and Scarano 2005) on the converged field: a node
        whose displacement differs from the median of its 26 neighbours by more than
        `outlier_threshold` times their median deviation from it (plus `outlier_epsilon`), in
        any component, is measured again from its neighbours' median map; if it fails again it
        is reported OUTLIER. Default 2; None turns the test off.
    outlier_epsilon : float
        The noise level of a measurement in the median test, voxels (default 0.1).
    min_zncc : float or None
        Converged nodes with a lower ZNCC are treated as outliers, as above (default 0.5); None
        turns the threshold off.
    outlier_rounds : int
        How many times flagged nodes are measured again before they are reported OUTLIER
        (default 2; 0 reports them at once). Each round costs the flagged nodes only: usually
        well under a hundredth of the run.

    Returns
    -------
    GridCorrelation
        Nodes that fail carry a :class:`Status` instead of raising. Displacements are in voxels,
        (z, y, x), from image1 to image2: the node's content at x in image1 is at x + u in image2.

    Raises
    ------
    TypeError
        An argument of the wrong type: images or mask not of real numbers, a spacing, half_window,
        search_radius or max_iterations that is not an integer, a checkpoint that is not a path.
    ValueError
        Before any work: volumes not 3-D or of different shapes, a window larger than the image,
        spacing below 1, negative search radius, a mask of another shape, max_iterations below 1,
        a tolerance that is not a positive number, an unknown interpolation, negative threads, a
        non-empty checkpoint without `resume` (or one saved with other settings), `resume`
        without a checkpoint.

    Examples
    --------
    >>> result = grid.correlate(image1, image2, 8, 8, 3)         # doctest: +SKIP
    >>> good = result.converged & (result.zncc > 0.9)            # doctest: +SKIP
    >>> result.displacements[good]                               # doctest: +SKIP
    """
    volume1, volume2, mask_ = _check_volumes(image1, image2, mask)
    spacing_ = _checks.triple("spacing", spacing, minimum=1)
    settings = _check_settings(volume1.shape, half_window, search_radius, max_iterations, tolerance, interpolation)
    threads_ = _checks.threads(threads)
    steps = _large_motion.Options(
        global_map=_checks.flag("large_motion", large_motion),
        outlier_threshold=None if outlier_threshold is None else _checks.real("outlier_threshold", outlier_threshold,
                                                                             above=0.0),
        outlier_epsilon=_checks.real("outlier_epsilon", outlier_epsilon, above=0.0),
        min_zncc=None if min_zncc is None else _checks.real("min_zncc", min_zncc, minimum=-1.0, maximum=1.0),
        rounds=_checks.integer("outlier_rounds", outlier_rounds, minimum=0, maximum=100))
    show = _checks.flag("progress", progress)
    resuming = _checks.flag("resume", resume)
    if checkpoint is not None and not isinstance(checkpoint, (str, os.PathLike)):
        raise TypeError(f"checkpoint must be a directory path (str or os.PathLike), got {checkpoint!r}")
    if resuming and checkpoint is None:
        raise ValueError("resume=True needs the checkpoint directory of the run to continue, got checkpoint=None")
    if client is not None:
        _check_client(client)

    positions, grid_shape = grid_nodes(settings.shape, spacing_, settings.half_window)
    count = len(positions)
    results = _NodeResults.empty(count)
    done = np.zeros(count, dtype=bool)
    saved: _Checkpoint | None = None
    if checkpoint is not None:
        description = {"version": 1, "shape": list(settings.shape), "spacing": list(spacing_),
                       "half_window": list(settings.half_window), "search_radius": list(settings.search_radius),
                       "max_iterations": settings.max_iterations, "tolerance": settings.tolerance,
                       "interpolation": settings.interpolation, "mask": mask_ is not None}
        saved = _Checkpoint(checkpoint, description, resuming)
        for indices, part in saved.load():
            results.put(indices, part)
            done[indices] = True

    from tqdm.auto import tqdm  # type: ignore[import-untyped, unused-ignore]

    # Volumes that fit in a batch are converted once (and cubic coefficients computed once) for
    # all batches; larger ones are read by regions, batch by batch. The results are the same.
    whole = None
    if client is None and _voxels(np.array([[0, 0, 0], settings.shape])) <= _BATCH_VOXELS:
        whole = _Whole.convert(volume1, volume2, mask_, settings, threads_)
    waves = _waves(grid_shape)
    # Start maps from the global map, once the seeds show a motion beyond the search's reach
    # (kept in the checkpoint, so that a resumed run starts its nodes as the first did).
    far: FloatArray | None = None
    if saved is not None and steps.global_map:
        kept = _large_motion.load_map(saved.path)
        far = None if kept is None else _large_motion.guesses_from_map(kept, positions)
    with tqdm(total=count, initial=int(np.count_nonzero(done)), unit="node", desc="correlating",
              disable=not show) as bar:

        def measure(todo: IntArray, guesses: FloatArray, retry_below: FloatArray | None, wave: int,
                    settings: _Settings, size: int) -> None:
            def finished(indices: IntArray, part: _NodeResults) -> None:
                results.put(indices, part)
                if saved is not None:
                    saved.save(wave, indices, part)
                bar.update(len(indices))

            batches = _batches(todo, positions, guesses, retry_below, volume1, volume2, mask_, settings, size, whole)
            if client is not None:
                _run_on_client(client, batches, settings, threads_, finished)
            else:
                _run_locally(batches, settings, threads_, finished)

        seeds = np.flatnonzero(waves == 0)
        for wave in range(int(waves.max()) + 1):
            todo = np.flatnonzero((waves == wave) & ~done)
            size = _nodes_per_batch(settings, wave == 0, threads_ if client is None else (threads_ or 1))
            if len(todo) > 0:
                if wave == 0:
                    guesses, retry_below = np.full((len(todo), 4, 4), np.nan), np.full(len(todo), -np.inf)
                else:
                    guesses, retry_below = _neighbour_guesses(todo, wave, waves, grid_shape, positions, results)
                if far is None:
                    measure(todo, guesses, retry_below, wave, settings, size)
                else:
                    # No search: it looks around the node, where a far motion is not.
                    measure(todo, _large_motion.start_far(guesses, far[todo]), None, wave,
                            replace(settings, retry_search=False), size)
            if wave == 0 and far is None and steps.global_map and _large_motion.seeds_miss(
                    results.take(seeds), settings.search_radius, steps.min_zncc):
                from . import registration

                found = registration.affine(volume1, volume2, mask=None if mask_ is None else np.asarray(mask_) != 0)
                far = _large_motion.guesses_from_map(found.matrix, positions)
                if saved is not None:
                    _large_motion.save_map(saved.path, found.matrix)
                bar.total = (bar.total or 0) + len(seeds)
                measure(seeds, far[seeds], None, 0, replace(settings, retry_search=False), size)

    if steps.outlier_threshold is not None or steps.min_zncc is not None:

        def correlate_nodes(nodes: IntArray, guesses: FloatArray, retry_search: bool) -> _NodeResults:
            """The engine on the flat indices `nodes` (increasing) from the maps `guesses`."""
            part = _NodeResults.empty(len(nodes))
            chosen = replace(settings, retry_search=retry_search)

            def finished(indices: IntArray, batch: _NodeResults) -> None:
                part.put(np.searchsorted(nodes, indices), batch)

            size = _nodes_per_batch(chosen, False, threads_ if client is None else (threads_ or 1))
            batches = _batches(nodes, positions, guesses, None, volume1, volume2, mask_, chosen, size, whole)
            if client is not None:
                _run_on_client(client, batches, chosen, threads_, finished)
            else:
                _run_locally(batches, chosen, threads_, finished)
            return part

        checked, _ = _large_motion.reject_outliers(results, grid_shape, spacing_, correlate_nodes, steps)
        results = _NodeResults(checked.phi, checked.iterations, checked.residual, checked.zncc, checked.status)

    return GridCorrelation(positions=positions, phi=results.phi, displacements=np.array(results.phi[:, :3, 3]),
                           iterations=results.iterations, residual=results.residual, zncc=results.zncc,
                           status=results.status, grid_shape=grid_shape, spacing=spacing_,
                           half_window=settings.half_window)


def _correlate_nodes(image1: npt.ArrayLike, image2: npt.ArrayLike, positions: npt.ArrayLike,
                     guesses: npt.ArrayLike | None, *, half_window: int | Sequence[int],
                     search_radius: int | Sequence[int], max_iterations: int = 50, tolerance: float = 1e-3,
                     mask: npt.ArrayLike | None = None, interpolation: str = _DEFAULT_INTERPOLATION,
                     threads: int | None = None, retry_search: bool = True,
                     retry_below: npt.ArrayLike | None = None) -> _NodeResults:
    """Correlate the windows of the given nodes from given start maps (the engine under :func:`correlate`).

    Parameters
    ----------
    image1, image2, mask, half_window, search_radius, max_iterations, tolerance, interpolation, threads
        As for :func:`correlate`.
    positions : array_like of int, (N, 3)
        Node positions (z, y, x) in voxels; each node's window must lie inside the images.
    guesses : array_like of float, (N, 4, 4), optional
        Each node's start map about the node (the conventions of :class:`GridCorrelation`'s
        ``phi``; row 3 is ignored), or NaN anywhere in rows 0 to 2 to start from a whole-voxel
        search within `search_radius` around the node. None: search at every node.
    retry_search : bool
        Search again (around the node) where a given start does not converge, and keep the better
        of the two results (converged first, then the higher ZNCC). The window's corners may move
        ``search_radius + max(2, half_window // 2)`` voxels per axis from their place under the
        start map (under the identity for a searched start).
    retry_below : array_like of float, (N,), optional
        Also search again where a given start converges to a ZNCC below this value.

    Returns
    -------
    _NodeResults
        ``phi`` (N, 4, 4), ``iterations``, ``residual``, ``zncc`` and ``status`` per node, in the
        order of `positions`, as the fields of the same names of :class:`GridCorrelation`.
        The result of each node depends only on its inputs (not on the other nodes, the batches
        or the threads).

    Raises
    ------
    TypeError, ValueError
        As :func:`correlate`, and for positions or guesses of the wrong shape or a window outside
        the images.
    """
    volume1, volume2, mask_ = _check_volumes(image1, image2, mask)
    settings = _check_settings(volume1.shape, half_window, search_radius, max_iterations, tolerance, interpolation,
                               _checks.flag("retry_search", retry_search))
    threads_ = _checks.threads(threads)
    nodes = np.asarray(positions)
    if nodes.dtype.kind not in "iu":
        raise TypeError(f"positions must hold integers, got dtype {nodes.dtype}")
    if nodes.ndim != 2 or nodes.shape[1] != 3:
        raise ValueError(f"positions must have shape (N, 3), got {nodes.shape}")
    nodes = np.ascontiguousarray(nodes, dtype=np.int64)
    half = np.array(settings.half_window)
    if np.any(nodes - half < 0) or np.any(nodes + half >= np.array(settings.shape)):
        raise ValueError(f"positions must keep the windows (half_window {settings.half_window}) inside the images of "
                         f"shape {settings.shape}")
    if guesses is None:
        starts = np.full((len(nodes), 4, 4), np.nan)
    else:
        starts = np.asarray(guesses)
        _checks.real_dtype("guesses", starts)
        if starts.shape != (len(nodes), 4, 4):
            raise ValueError(f"guesses must have shape ({len(nodes)}, 4, 4), got {starts.shape}")
        starts = np.ascontiguousarray(starts, dtype=np.float64)
    below: FloatArray | None = None
    if retry_below is not None:
        below = np.asarray(retry_below)
        _checks.real_dtype("retry_below", below)
        if below.shape != (len(nodes),):
            raise ValueError(f"retry_below must have shape ({len(nodes)},), got {below.shape}")
        below = np.ascontiguousarray(below, dtype=np.float64)
    results = _NodeResults.empty(len(nodes))
    size = _nodes_per_batch(settings, True, threads_)
    for batch in _batches(np.arange(len(nodes)), nodes, starts, below, volume1, volume2, mask_, settings, size):
        results.put(batch.indices, _run_batch(batch, settings, threads_))
    return results


def strain(result: GridCorrelation) -> Strain:
    """Strain tensors at the nodes from the grid of displacements.

    The displacement gradient G[i, j] = d u_i / d x_j (i, j in z, y, x order; per voxel) is
    taken along each grid axis by central differences between neighbouring nodes and by
    one-sided differences at the first and last node (``numpy.gradient`` with the node spacing
    and ``edge_order=1``).

    Parameters
    ----------
    result : GridCorrelation
        The measurement, from :func:`correlate`.

    Returns
    -------
    Strain
        ``small`` = (G + Gᵀ) / 2 and ``green_lagrange`` = (G + Gᵀ + GᵀG) / 2, arrays of shape
        ``(*grid_shape, 3, 3)``, dimensionless; positive entries on the diagonal are extensions.
        A node that did not converge, or whose difference uses such a node, gets NaN (the
        whole tensor), as do all nodes when an axis has a single node.

    Raises
    ------
    TypeError
        `result` is not a GridCorrelation.

    Examples
    --------
    >>> result = correlate(image1, image2, 8, 4, 2)        # doctest: +SKIP
    >>> strain(result).small[..., 0, 0]                    # doctest: +SKIP
    """
    if not isinstance(result, GridCorrelation):
        raise TypeError(f"result must be a GridCorrelation, got {_checks._show(result)} "
                        f"of type {type(result).__name__}")
    shape = result.grid_shape
    u = np.where(result.converged[:, None], result.displacements, np.nan).reshape(*shape, 3)
    G = np.empty((*shape, 3, 3))
    for axis, (n, step) in enumerate(zip(shape, result.spacing)):
        # Central differences inside, one-sided at the first and last node; no difference
        # along an axis of a single node.
        G[..., axis] = np.gradient(u, step, axis=axis, edge_order=1) if n >= 2 else np.nan
    # A failed node's own displacement is not in its central differences: mark it too.
    G[~result.converged.reshape(shape)] = np.nan
    G[~np.all(np.isfinite(G), axis=(-2, -1))] = np.nan
    Gt = np.swapaxes(G, -1, -2)
    small = 0.5 * (G + Gt)
    green = 0.5 * (G + Gt + Gt @ G)
    return Strain(small=small, green_lagrange=green)



_COMPONENTS = tuple(a + b for a in _AXES for b in _AXES)


def plot(result: GridCorrelation, path: str | os.PathLike[str], *, axis: int = 0, index: int | None = None,
         component: str = "zz", tensor: Strain | None = None) -> pathlib.Path:
    """Write a PNG of one plane of grid nodes: the three displacement components and one strain component.

    Parameters
    ----------
    result : GridCorrelation
        The measurement, from :func:`correlate`.
    path : str or os.PathLike
        Where to write the PNG (overwritten if it exists).
    axis : int, keyword-only
        The grid axis normal to the plane shown: 0 (z), 1 (y) or 2 (x).
    index : int or None, keyword-only
        Which plane of nodes along `axis`, from 0 to ``result.grid_shape[axis] - 1``; the
        middle one by default.
    component : str, keyword-only
        The small-strain component to show, two letters of "zyx" ("zz", "xy", ...).
    tensor : Strain or None, keyword-only
        The strain to show; computed with :func:`strain` if not given.

    Returns
    -------
    pathlib.Path
        The path written. Displacements are shown in voxels (z, y, x components), strain
        dimensionless (positive: extension); failed nodes are left blank (grey).

    Raises
    ------
    TypeError
        `result` is not a GridCorrelation, `tensor` not a Strain, `path` not a path, `axis` or
        `index` not an integer (a float or a bool), or `component` not a string.
    ValueError
        `axis` is not 0, 1 or 2, `index` lies outside the planes of nodes along `axis`, or
        `component` is not two letters of "zyx". Nothing is written.
    ImportError
        matplotlib is not installed (``pip install "vesmark[plot]"``).

    Examples
    --------
    >>> result = correlate(image1, image2, 8, 4, 2)                    # doctest: +SKIP
    >>> plot(result, "field.png", axis=1, component="zx")              # doctest: +SKIP
    PosixPath('field.png')
    """
    if not isinstance(result, GridCorrelation):
        raise TypeError(f"result must be a GridCorrelation, got {_checks._show(result)} "
                        f"of type {type(result).__name__}")
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"path must be a str or os.PathLike, got {_checks._show(path)} of type {type(path).__name__}")
    if tensor is not None and not isinstance(tensor, Strain):
        raise TypeError(f"tensor must be a Strain or None, got {_checks._show(tensor)} of type {type(tensor).__name__}")
    axis = _checks.integer("axis", axis, minimum=0, maximum=2)
    component = _checks.choice("component", component, _COMPONENTS)
    shape = result.grid_shape
    index = shape[axis] // 2 if index is None else _checks.integer("index", index, minimum=0,
                                                                   maximum=shape[axis] - 1)
    try:
        from matplotlib import colormaps
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError as error:  # pragma: no cover - depends on the installation
        raise ImportError('vesmark.grid.plot needs matplotlib: pip install "vesmark[plot]"') from error
    tensor = strain(result) if tensor is None else tensor
    if tensor.small.shape != (*shape, 3, 3):
        raise ValueError(f"tensor must be the strain of result, of shape {(*shape, 3, 3)}, got {tensor.small.shape}")
    ok = result.converged | (result.status == Status.ITERATION_LIMIT)
    u = np.where(ok[:, None], result.displacements, np.nan).reshape(*shape, 3)
    i, j = (_AXES.index(c) for c in component)
    take: list[slice | int] = [slice(None)] * 3
    take[axis] = index
    plane_u = u[tuple(take)]
    plane_e = tensor.small[tuple(take)][..., i, j]
    positions = result.positions.reshape(*shape, 3)[tuple(take)]
    rows, cols = [a for a in range(3) if a != axis]
    extent = (positions[0, 0, cols] - 0.5 * result.spacing[cols], positions[0, -1, cols] + 0.5 * result.spacing[cols],
              positions[-1, 0, rows] + 0.5 * result.spacing[rows], positions[0, 0, rows] - 0.5 * result.spacing[rows])

    figure = Figure(figsize=(16, 4.2), layout="constrained")
    FigureCanvasAgg(figure)
    panels = [(plane_u[..., k], f"u{_AXES[k]} (voxels)") for k in range(3)]
    panels.append((plane_e, f"small strain {component}"))
    colours = colormaps["viridis"].with_extremes(bad="0.8")
    for number, (values, title) in enumerate(panels, start=1):
        ax = figure.add_subplot(1, 4, number)
        finite = values[np.isfinite(values)]
        low, high = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
        image = ax.imshow(np.ma.masked_invalid(values), cmap=colours, vmin=low, vmax=high if high > low else low + 1,
                          extent=extent, interpolation="nearest")
        ax.set_title(title)
        ax.set_xlabel(f"{_AXES[cols]} (voxels)")
        ax.set_ylabel(f"{_AXES[rows]} (voxels)")
        figure.colorbar(image, ax=ax, shrink=0.85)
    plane_position = int(positions.reshape(-1, 3)[0, axis])
    figure.suptitle(f"nodes at {_AXES[axis]} = {plane_position} voxels "
                    f"({int(np.count_nonzero(result.converged))} of {len(result.status)} nodes converged)")
    out = pathlib.Path(path)
    figure.savefig(out, dpi=100)
    return out
