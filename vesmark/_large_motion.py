"""Large motions and outliers in a grid measurement: the steps :func:`vesmark.grid.correlate` adds
around its node-level engine.

1. **Is the motion within reach?** The seed nodes (measured first, each by a whole-voxel search
   within ``search_radius``) tell: a seed *misses* when it does not converge, converges to a ZNCC
   below `min_zncc` (0.5 without one), or converges below a ZNCC of 0.9 with its displacement
   within half a voxel of the edge of the search along an axis (the search's peak on its edge:
   the match may lie beyond it). Seeds that cannot be measured whatever the motion (masked,
   without texture, NaN) and seeds whose window left image2 do not count, unless no other seed
   does. When more than a tenth of the counted seeds miss, the motion is out of reach.
2. **Global map.** Then one affine map of the whole volume is found
   (:func:`vesmark.registration.affine`, coarse to fine with a phase correlation at the coarsest
   level: motions of tens of voxels and degrees), and every node that has no converged neighbour
   to start from starts from that map written about the node (:func:`guesses_from_map`); the
   seeds are measured again from it. ``search_radius`` then bounds only the local search around a
   start. Nodes whose window leaves image2 under the map end OUTSIDE_IMAGE.
3. **Outliers.** On the field of converged nodes, the normalised median test (see
   :mod:`vesmark._outliers`) and a ZNCC threshold flag suspicious nodes; each is measured again
   from the median of its unflagged converged neighbours' maps (no search). After `rounds` of
   this, a node still flagged is reported OUTLIER, never CONVERGED.

The node-level correlator is a parameter (`correlate_nodes`), so that these steps do not depend on
how nodes are measured.
"""

from __future__ import annotations

import os
import pathlib
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Protocol

import numpy as np
import numpy.typing as npt

from . import _outliers

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]
Triple = tuple[int, int, int]

# Node statuses of vesmark.grid (the same values; kept here so that this module does not import grid).
CONVERGED = 0
ITERATION_LIMIT = 1
LOW_TEXTURE = 3
OUTSIDE_IMAGE = 4
MASKED = 5
NAN_IN_WINDOW = 6
OUTLIER = 7
# Statuses that say nothing about the motion: such seeds are not counted.
_UNMEASURABLE = (LOW_TEXTURE, MASKED, NAN_IN_WINDOW)

#: Defaults of the options (see :class:`Options`).
MISS_FRACTION = 0.1
SEED_ZNCC = 0.5
#: A seed at the edge of its search is trusted from this ZNCC up.
EDGE_ZNCC = 0.9
ROUNDS = 2


class NodeResults(Protocol):
    """What a node-level correlator returns: arrays over the nodes it was given."""

    @property
    def phi(self) -> FloatArray: ...
    @property
    def iterations(self) -> npt.NDArray[np.int32]: ...
    @property
    def residual(self) -> FloatArray: ...
    @property
    def zncc(self) -> FloatArray: ...
    @property
    def status(self) -> npt.NDArray[np.int8]: ...


#: correlate_nodes(nodes (N,) flat indices of grid nodes, guesses (N, 4, 4) about each node, NaN
#: to search around the node; retry_search: search around the node where a guess fails)
#: -> NodeResults of those nodes.
CorrelateNodes = Callable[[IntArray, FloatArray, bool], NodeResults]


@dataclass(frozen=True)
class Options:
    """The steps' settings, each with its way to turn it off.

    Attributes:
        global_map: find a global map when the seeds miss (False: never).
        outlier_threshold: normalised median residual above which a node is an outlier (None: no
            median test).
        outlier_epsilon: noise level of the median test, voxels.
        min_zncc: ZNCC below which a converged node is an outlier (None: no threshold).
        rounds: times flagged nodes are measured again from their neighbours before they are
            reported OUTLIER (0: report them at once).
    """

    global_map: bool = True
    outlier_threshold: float | None = _outliers.THRESHOLD
    outlier_epsilon: float = _outliers.EPSILON
    min_zncc: float | None = 0.5
    rounds: int = ROUNDS


# ---- is the motion within reach? ------------------------------------------------------------------


def seeds_miss(results: NodeResults, search_radius: Sequence[int], min_zncc: float | None) -> bool:
    """True when more than a tenth of the counted seeds miss (see the module)."""
    status = np.asarray(results.status)
    counted = ~np.isin(status, _UNMEASURABLE)
    if not np.any(counted & (status != OUTSIDE_IMAGE)):
        # Only windows that left image2: the motion took them there.
        return bool(np.any(counted))
    counted &= status != OUTSIDE_IMAGE
    u = np.asarray(results.phi)[:, :3, 3]
    radius = np.asarray(search_radius, dtype=np.float64)
    # Half a voxel inside the edge of the search, along an axis searched at all.
    at_edge = np.any((radius > 0) & (np.abs(u) >= radius - 0.5), axis=1)
    zncc = np.asarray(results.zncc, dtype=np.float64)
    weak = ~(zncc >= (SEED_ZNCC if min_zncc is None else min_zncc))
    doubtful = at_edge & ~(zncc >= EDGE_ZNCC)
    miss = counted & ((status != CONVERGED) | weak | doubtful)
    return bool(np.count_nonzero(miss) > MISS_FRACTION * np.count_nonzero(counted))


def guesses_from_map(matrix: FloatArray, positions: npt.ArrayLike) -> FloatArray:
    """(N, 4, 4) the plain homogeneous map `matrix` (x -> A x + b) written about each node N of
    `positions` (N, 3): the same L = A, the translation A N + b - N (the node's displacement)."""
    nodes = np.asarray(positions, dtype=np.float64)
    out = np.broadcast_to(np.eye(4), (len(nodes), 4, 4)).copy()
    out[:, :3, :3] = matrix[:3, :3]
    out[:, :3, 3] = nodes @ matrix[:3, :3].T + matrix[:3, 3] - nodes
    return out


def start_far(guesses: FloatArray, far: FloatArray) -> FloatArray:
    """The start maps `guesses` (n, 4, 4), with the global map's `far` (n, 4, 4) where a node has
    none (NaN: no converged neighbour)."""
    missing = ~np.all(np.isfinite(guesses[:, :3]), axis=(1, 2))
    out: FloatArray = np.where(missing[:, None, None], far, guesses)
    return out


_MAP_FILE = "global_map.npy"


def save_map(directory: str | os.PathLike[str], matrix: FloatArray) -> None:
    """Keep the global map in a checkpoint directory (written to a temporary file, then renamed)."""
    target = pathlib.Path(directory) / _MAP_FILE
    temporary = target.with_suffix(".tmp")
    with open(temporary, "wb") as handle:
        np.save(handle, matrix)
        handle.flush()
        os.fsync(handle.fileno())
    os.replace(temporary, target)


def load_map(directory: str | os.PathLike[str]) -> FloatArray | None:
    """The global map kept in a checkpoint directory, or None."""
    target = pathlib.Path(directory) / _MAP_FILE
    if not target.is_file():
        return None
    matrix: FloatArray = np.load(target)
    return matrix


# ---- outliers -------------------------------------------------------------------------------------


def _field(results: NodeResults, grid_shape: Triple, usable: npt.NDArray[np.bool_]) -> tuple[FloatArray, FloatArray]:
    """Displacements (*grid, 3) and gradients L - I (*grid, 3, 3) of the `usable` nodes, NaN elsewhere."""
    phi = np.where(usable[:, None, None], np.asarray(results.phi), np.nan)
    u = phi[:, :3, 3].reshape(*grid_shape, 3)
    G = (phi[:, :3, :3] - np.eye(3)).reshape(*grid_shape, 3, 3)
    return u, G


def flag(results: NodeResults, grid_shape: Triple, spacing: Sequence[int], options: Options) -> npt.NDArray[np.bool_]:
    """(N,) True at converged nodes that fail the median test (neighbours' predictions by their own
    maps, :func:`vesmark._outliers.median_residual`) or the ZNCC threshold."""
    status = np.asarray(results.status)
    converged = status == CONVERGED
    flagged = np.zeros(len(status), dtype=bool)
    if options.outlier_threshold is not None:
        u, G = _field(results, grid_shape, converged)
        flagged |= _outliers.median_test(u, threshold=options.outlier_threshold, epsilon=options.outlier_epsilon,
                                         gradients=G, spacing=spacing).ravel()
    if options.min_zncc is not None:
        flagged |= converged & _outliers.low_zncc(np.asarray(results.zncc), options.min_zncc)
    return flagged


def neighbour_guesses(results: NodeResults, grid_shape: Triple, spacing: Sequence[int],
                      usable: npt.NDArray[np.bool_], nodes: IntArray) -> FloatArray:
    """(len(nodes), 4, 4) start maps for the flat indices `nodes`: L the median, entry by entry, of
    the `usable` neighbours' L; t the median of their maps' predictions at the node (NaN where a
    node has no usable neighbour)."""
    u, G = _field(results, grid_shape, usable)
    t, _ = _outliers.neighbour_prediction(u, G, spacing)
    L, _ = _outliers.neighbour_median(G.reshape(*grid_shape, 9))
    out = np.broadcast_to(np.eye(4), (len(nodes), 4, 4)).copy()
    out[:, :3, :3] += L.reshape(-1, 3, 3)[nodes]
    out[:, :3, 3] = t.reshape(-1, 3)[nodes]
    return out


@dataclass
class _Arrays:
    phi: FloatArray
    iterations: npt.NDArray[np.int32]
    residual: FloatArray
    zncc: FloatArray
    status: npt.NDArray[np.int8]


def reject_outliers(results: NodeResults, grid_shape: Triple, spacing: Sequence[int],
                    correlate_nodes: CorrelateNodes, options: Options) -> tuple[_Arrays, npt.NDArray[np.bool_]]:
    """Measure flagged nodes again from their neighbours, then report those still flagged OUTLIER.

    Returns the updated per-node arrays (new arrays; `results` is not changed) and (N,) True at the
    nodes that were measured again. An OUTLIER node's phi is NaN, like any failed node's."""
    out = _Arrays(np.array(results.phi), np.array(results.iterations), np.array(results.residual),
                  np.array(results.zncc), np.array(results.status))
    again = np.zeros(len(out.status), dtype=bool)
    if options.outlier_threshold is None and options.min_zncc is None:
        return out, again
    # Flags are taken again only after nodes were measured again: until then they are the same.
    flagged = flag(out, grid_shape, spacing, options)
    for _ in range(options.rounds):
        if not np.any(flagged):
            break
        nodes = np.flatnonzero(flagged)
        guesses = neighbour_guesses(out, grid_shape, spacing, (out.status == CONVERGED) & ~flagged, nodes)
        starts = np.all(np.isfinite(guesses[:, :3]), axis=(1, 2))
        nodes, guesses = nodes[starts], guesses[starts]
        if len(nodes) == 0:
            break
        part = correlate_nodes(nodes, guesses, False)
        out.phi[nodes] = part.phi
        out.iterations[nodes] = part.iterations
        out.residual[nodes] = part.residual
        out.zncc[nodes] = part.zncc
        out.status[nodes] = part.status
        again[nodes] = True
        flagged = flag(out, grid_shape, spacing, options)
    out.status[flagged] = OUTLIER
    out.phi[flagged] = np.nan
    return out, again


# ---- the steps together, around a node-level correlator ----------------------------------------------


def seed_mask(grid_shape: Triple, step: int = 4) -> npt.NDArray[np.bool_]:
    """(N,) True every `step` nodes along each axis, half a step in (C order of the grid)."""
    axes = []
    for n in grid_shape:
        keep = np.zeros(n, dtype=bool)
        keep[min(step // 2, n // 2)::step] = True
        axes.append(keep)
    return (axes[0][:, None, None] & axes[1][None, :, None] & axes[2][None, None, :]).ravel()


def correlate_grid(positions: IntArray, grid_shape: Triple, spacing: Sequence[int], search_radius: Sequence[int],
                   correlate_nodes: CorrelateNodes, register: Callable[[], FloatArray], options: Options,
                   ) -> tuple[_Arrays, bool]:
    """All the steps around a correlator that has no propagation of its own: the seeds searched,
    the global map (from ``register()``, a plain 4x4 matrix) when they miss, every node started
    from it (or searched when the seeds reached), then the outliers. Returns the per-node arrays and
    whether the global map was used."""
    count = len(positions)
    seeds = np.flatnonzero(seed_mask(grid_shape))
    first = correlate_nodes(seeds, np.full((len(seeds), 4, 4), np.nan), True)
    guesses = np.full((count, 4, 4), np.nan)
    far = options.global_map and seeds_miss(first, search_radius, options.min_zncc)
    if far:
        guesses = guesses_from_map(register(), positions)
    part = correlate_nodes(np.arange(count), guesses, not far)
    arrays = _Arrays(np.array(part.phi), np.array(part.iterations), np.array(part.residual), np.array(part.zncc),
                     np.array(part.status))
    final, _ = reject_outliers(arrays, grid_shape, spacing, correlate_nodes, options)
    return final, far
