"""Global registration of two volumes: one affine map of the whole of ``image1`` onto ``image2``.

:func:`affine` finds the 12 parameters of an affine map Phi such that ``image2(Phi(x))`` matches
``image1(x)`` for every voxel x of ``image1`` (inside ``mask`` when one is given):

1. **Pyramid.** Both volumes are binned by 2, 4, ... (``Vesmark.binningFloat``, means of blocks
   of voxels) down to a coarsest level about 24 voxels or more across.
2. **Translation search.** At the coarsest level a phase correlation (FFT, zero-padded, tapered
   edges) finds the whole-voxel translation that best matches, whatever its size: this seeds
   the map, so that motions of tens of voxels need no initial guess.
3. **Gauss-Newton, coarse to fine.** At each level, from the coarsest to the full volumes, an
   inverse-compositional Gauss-Newton loop refines all 12 parameters. At full resolution both
   volumes are first smoothed by a Gaussian of `smoothing` voxels (1.5 by default; binning
   smooths the other levels): trilinear sampling blurs image2 by an amount that depends on where
   between voxels it samples, which biases the map, and the smoothing leaves it less to blur (on
   the MNI152 template the error falls from 0.005 to 0.0012 voxel RMS)::

       g1 = gradient of image1 (once per level)
       repeat
           deformed = image2 sampled at Phi(x) for every voxel x of image1   (applyPhi, trilinear)
           both centred and scaled to unit standard deviation over the voxels they share
           M, A = computeDICoperators(image1, deformed, g1)  (A alone once M is known)
           solve M delta = -A;  Phi = Phi (I + Delta)^-1
       until the update moves no corner of image1 by `tolerance` voxels

   The residual is zero-normalised: an offset and a scale of the grey levels between the scans
   change nothing.

Conventions (those of :mod:`vesmark.grid`): volumes are (z, y, x) arrays and positions are
(z, y, x) in voxels. Phi is a 4x4 homogeneous matrix acting about the centre c of ``image1``,
``c = (shape1 - 1) / 2`` (the middle of the volume: voxel 0 and voxel n - 1 are equally far from
it): a point x of ``image1`` maps to ``L (x - c) + t + c`` in ``image2``, L being the upper-left
3x3 block of Phi and t its last column. This is the transform of ``Vesmark.applyPhi`` with that
centre, so that ``applyPhi(image2, out, phi, c, 1)`` brings ``image2`` onto ``image1``. The
displacement of x is ``L (x - c) + t + c - x``; at the centre it is t.

Cost: two or three Gauss-Newton iterations at full resolution, each about one resampling of the
volume and a few passes of arithmetic (one 12x12 operator per level), and the same again at
each binned level for an eighth of the price per halving. On the 197 x 233 x 189 MNI152 template,
about 5 s on 2 cores, against a few minutes for an iterative optimiser over all voxels
(``benchmarks/bench_registration.py``).
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from enum import IntEnum
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _checks

__all__ = ["Status", "Registration", "affine", "centre_of"]

FloatArray = npt.NDArray[np.float64]
Volume32 = npt.NDArray[np.float32]

# The coarsest level is the most binned one that keeps at least this many voxels along every axis.
_COARSEST_EXTENT = 24
# Never bin by more than this.
_MAX_BINNING = 8
# Convergence of the binned levels, in their own voxels: they only hand a start to the next level,
# whose own error (binning smooths the texture) is larger than this.
_COARSE_TOLERANCE = 0.02


class Status(IntEnum):
    """How a registration ended (the value of ``Registration.status``)."""

    #: The last update at full resolution moved no corner of ``image1`` by `tolerance` voxels.
    CONVERGED = 0
    #: ``max_iterations`` updates at full resolution without converging; ``phi`` is the last estimate.
    ITERATION_LIMIT = 1
    #: The estimate stopped making sense: not finite, or a linear part whose determinant left
    #: [1/4, 4] (a volume change by a factor of four).
    DIVERGED = 2
    #: The images cannot fix all twelve parameters: uniform grey levels, or a singular operator.
    LOW_TEXTURE = 3
    #: Under the estimate, fewer than `min_overlap` of image1's counted voxels fall inside image2.
    NO_OVERLAP = 4


@dataclass(frozen=True)
class Registration:
    """The affine map from ``image1`` to ``image2`` found by :func:`affine`.

    Attributes
    ----------
    phi : ndarray of float64, (4, 4)
        The map about `centre`: x in image1 maps to ``L (x - c) + t + c`` in image2, with
        L = phi[:3, :3], t = phi[:3, 3], positions (z, y, x) in voxels. The last row is
        (0, 0, 0, 1). It is the last estimate whatever the status.
    centre : ndarray of float64, (3,)
        c = (shape of image1 - 1) / 2, (z, y, x) in voxels.
    status : Status
        How the registration ended.
    iterations : int
        Gauss-Newton iterations done at full resolution.
    residual : float
        Root mean square of the difference between image1 and image2 under the map at the last
        iteration, both centred and scaled to unit standard deviation over the voxels they share
        (0 for a perfect match, about 1.4 for unrelated textures); NaN when never computed.
    binnings : tuple of int
        The binning of each level, coarsest first, ending with 1.
    level_iterations : tuple of int
        Gauss-Newton iterations done at each level, in the order of `binnings`.
    """

    phi: FloatArray
    centre: FloatArray
    status: Status
    iterations: int
    residual: float
    binnings: tuple[int, ...]
    level_iterations: tuple[int, ...]

    @property
    def matrix(self) -> FloatArray:
        """(4, 4) the same map without a centre: x maps to ``matrix[:3, :3] x + matrix[:3, 3]``."""
        return _absolute(self.phi, self.centre)

    def about(self, centre: npt.ArrayLike) -> FloatArray:
        """(4, 4) the same map written about another centre (z, y, x, voxels): same L, the
        translation becomes the displacement of that centre. A node of :mod:`vesmark.grid` as
        `centre` gives the node's Phi."""
        point = np.asarray(centre, dtype=np.float64)
        if point.shape != (3,) or not np.all(np.isfinite(point)):
            raise ValueError(f"centre must be three finite coordinates (z, y, x), got {centre!r}")
        return _centred(self.matrix, point)

    def displacements(self, points: npt.ArrayLike) -> FloatArray:
        """Displacement (z, y, x, voxels) of each point of `points` (N, 3) of image1: where it is in
        image2 minus where it is in image1."""
        p = np.asarray(points, dtype=np.float64)
        if p.ndim != 2 or p.shape[1] != 3:
            raise ValueError(f"points must be an (N, 3) array of (z, y, x) positions, got shape {p.shape}")
        m = self.matrix
        out: FloatArray = p @ m[:3, :3].T + m[:3, 3] - p
        return out


def centre_of(shape: Sequence[int]) -> FloatArray:
    """The centre (shape - 1) / 2 about which :func:`affine` writes its map, (z, y, x) in voxels.

    Parameters
    ----------
    shape : sequence of three int
        The volume's extents (nz, ny, nx), in voxels.

    Returns
    -------
    numpy.ndarray
        float64 (3,), the centre (z, y, x) in voxels.

    Raises
    ------
    TypeError
        `shape` is not three integers.
    ValueError
        `shape` has another count of extents, or a negative one.

    Examples
    --------
    >>> centre_of((64, 48, 33)).tolist()
    [31.5, 23.5, 16.0]
    """
    extents = _checks.shape3("shape", shape)
    return (np.asarray(extents, dtype=np.float64) - 1.0) / 2.0


def _absolute(phi: FloatArray, centre: FloatArray) -> FloatArray:
    """The map of `phi` about `centre` as a plain homogeneous matrix."""
    m = np.array(phi, dtype=np.float64)
    m[:3, 3] = phi[:3, 3] + centre - phi[:3, :3] @ centre
    m[3] = (0.0, 0.0, 0.0, 1.0)
    return m


def _centred(matrix: FloatArray, centre: FloatArray) -> FloatArray:
    """The plain homogeneous `matrix` written about `centre`."""
    phi = np.array(matrix, dtype=np.float64)
    phi[:3, 3] = matrix[:3, :3] @ centre + matrix[:3, 3] - centre
    phi[3] = (0.0, 0.0, 0.0, 1.0)
    return phi


def _scaling(binning: int) -> FloatArray:
    """Voxel X of a level binned by `binning` (blocks from offset 0) has its centre at
    ``binning X + (binning - 1) / 2`` in full-resolution voxels: that map as a matrix."""
    s = np.eye(4)
    s[:3, :3] *= binning
    s[:3, 3] = (binning - 1) / 2.0
    return s


# ---- the pyramid ------------------------------------------------------------------------------


def _bin2(volume: Volume32) -> Volume32:
    from Vesmark import binningFloat

    shape = tuple(n // 2 for n in volume.shape)
    out = np.empty(shape, dtype=np.float32)
    binningFloat(np.ascontiguousarray(volume), out, np.zeros(3, dtype=np.int32), 2)
    return out


def _bin2_mask(mask: npt.NDArray[np.uint8]) -> npt.NDArray[np.uint8]:
    """A block counts when all its voxels do (the truncated mean of 0s and 1s is 1 only then)."""
    from Vesmark import binningChar

    shape = tuple(n // 2 for n in mask.shape)
    out = np.empty(shape, dtype=np.uint8)
    binningChar(np.ascontiguousarray(mask), out, np.zeros(3, dtype=np.int32), 2)
    return out


def _binnings(shape1: tuple[int, ...], shape2: tuple[int, ...], levels: int | None) -> list[int]:
    """Binnings of the levels, coarsest first."""
    smallest = min(min(shape1), min(shape2))
    if levels is None:
        coarsest = 1
        while 2 * coarsest <= _MAX_BINNING and smallest // (2 * coarsest) >= _COARSEST_EXTENT:
            coarsest *= 2
    else:
        coarsest = 2 ** (levels - 1)
        if smallest // coarsest < 4:
            raise ValueError(f"levels={levels} bins the images by {coarsest}, leaving fewer than 4 voxels along an "
                             f"axis of {smallest}; at most {1 + int(math.log2(max(1, smallest // 4)))} levels fit")
    out = [coarsest]
    while out[-1] > 1:
        out.append(out[-1] // 2)
    return out


def _smoothed(volume: Volume32, sigma: float) -> Volume32:
    """A Gaussian of `sigma` voxels (truncated at ceil(2 sigma) voxels, one axis after the other:
    ``braxel.average``); voxels whose kernel leaves the volume, or meets a NaN, are NaN."""
    from braxel import average

    if sigma == 0:
        return volume
    half = max(1, math.ceil(2.0 * sigma))
    weights = np.exp(-0.5 * (np.arange(-half, half + 1) / sigma) ** 2).astype(np.float32)
    current = np.ascontiguousarray(volume, dtype=np.float32)
    for shape in ((-1, 1, 1), (1, -1, 1), (1, 1, -1)):
        out = np.full(volume.shape, np.nan, dtype=np.float32)
        average(current, out, np.ascontiguousarray(weights.reshape(shape)))
        current = out
    return current


def _normalised(volume: Volume32) -> Volume32:
    """Centred and scaled to unit standard deviation over its finite voxels (in place)."""
    finite = volume[np.isfinite(volume)]
    if finite.size == 0:
        return volume
    mean = finite.mean(dtype=np.float64)
    std = finite.std(dtype=np.float64)
    volume -= np.float32(mean)
    if std > 0:
        volume *= np.float32(1.0 / std)
    return volume


# ---- the translation search ---------------------------------------------------------------------


def _taper(shape: tuple[int, ...]) -> FloatArray:
    """A separable window, 1 inside and falling to 0 by a half cosine over the outer eighth of each
    axis: edges of the volumes then do not correlate with each other."""
    window = np.ones(shape)
    for axis, n in enumerate(shape):
        edge = max(1, n // 8)
        ramp = 0.5 - 0.5 * np.cos(np.pi * (np.arange(edge) + 0.5) / edge)
        profile = np.ones(n)
        profile[:edge] = ramp
        profile[n - edge:] = np.minimum(profile[n - edge:], ramp[::-1])
        view = [1] * len(shape)
        view[axis] = n
        window = window * profile.reshape(view)
    return window


def _translation_search(image1: Volume32, image2: Volume32) -> FloatArray:
    """Whole-voxel translation d such that image2(x + d) best matches image1(x): the peak of the
    phase correlation of the two, zero-padded to the sum of their shapes (no wrap-around)."""
    finite1, finite2 = image1[np.isfinite(image1)], image2[np.isfinite(image2)]
    if finite1.size == 0 or finite2.size == 0:
        return np.zeros(3)
    a = np.nan_to_num(image1 - finite1.mean(dtype=np.float64), nan=0.0) * _taper(image1.shape)
    b = np.nan_to_num(image2 - finite2.mean(dtype=np.float64), nan=0.0) * _taper(image2.shape)
    padded = tuple(n1 + n2 for n1, n2 in zip(image1.shape, image2.shape))
    axes = (0, 1, 2)
    cross = np.fft.rfftn(b, padded, axes) * np.conj(np.fft.rfftn(a, padded, axes))
    magnitude = np.abs(cross)
    if not magnitude.max() > 0:
        return np.zeros(3)      # uniform grey levels: nothing to match
    cross /= magnitude + 1e-6 * magnitude.max()
    surface = np.fft.irfftn(cross, padded, axes)
    peak = np.array(np.unravel_index(int(np.argmax(surface)), padded), dtype=np.float64)
    size = np.array(padded, dtype=np.float64)
    out: FloatArray = np.where(peak > size / 2, peak - size, peak)
    return out


# ---- Gauss-Newton at one level --------------------------------------------------------------------


@dataclass
class _Outcome:
    matrix: FloatArray
    iterations: int
    residual: float
    status: Status


def _corners(shape: tuple[int, ...]) -> FloatArray:
    """The eight corners of the volume, about its centre."""
    c = centre_of(shape)
    return np.array([[z, y, x] for z in (-c[0], c[0]) for y in (-c[1], c[1]) for x in (-c[2], c[2])])


def _low_texture(M: FloatArray) -> bool:
    d = np.sqrt(np.diag(M))
    if not np.all(np.isfinite(d)) or not np.all(d > 0):
        return True
    return bool(np.linalg.eigvalsh(M / np.outer(d, d))[0] < 1e-10)


def _gauss_newton(image1: Volume32, image2: Volume32, matrix: FloatArray, max_iterations: int, tolerance: float,
                  min_overlap: float) -> _Outcome:
    """Refine the plain matrix `matrix` (voxels of this level) mapping image1 onto image2.

    image1 is centred and scaled, NaN where it does not count."""
    from Vesmark import applyPhi, computeDICjacobian, computeDICoperators

    gz, gy, gx = (np.ascontiguousarray(g, dtype=np.float32) for g in np.gradient(image1))
    image1 = image1.copy()
    # A voxel beside a missing one has no gradient: it does not count.
    image1[~np.isfinite(gz + gy + gx)] = np.nan
    counted = int(np.count_nonzero(np.isfinite(image1)))
    if counted == 0:
        return _Outcome(matrix, 0, math.nan, Status.LOW_TEXTURE)
    centre = centre_of(image1.shape)
    centre32 = centre.astype(np.float32)
    corners = _corners(image1.shape)
    phi = _centred(matrix, centre)
    deformed = np.empty(image1.shape, dtype=np.float32)
    M = np.empty((12, 12))
    A = np.empty(12)
    residual = math.nan
    operator_overlap = -1
    for iteration in range(1, max_iterations + 1):
        deformed.fill(np.nan)
        applyPhi(image2, deformed, phi.astype(np.float32), centre32, 1)
        shared = np.isfinite(deformed)
        shared &= np.isfinite(image1)
        overlap = int(np.count_nonzero(shared))
        if overlap < min_overlap * counted or overlap < 13:
            return _Outcome(_absolute(phi, centre), iteration - 1, residual, Status.NO_OVERLAP)
        # Zero-normalised: deformed takes the mean and standard deviation of image1 over the
        # voxels they share.
        values = deformed[shared]
        mean, std = values.mean(dtype=np.float64), values.std(dtype=np.float64)
        reference = image1[shared]
        mean1, std1 = reference.mean(dtype=np.float64), reference.std(dtype=np.float64)
        if not std > 0 or not std1 > 0:
            return _Outcome(_absolute(phi, centre), iteration - 1, residual, Status.LOW_TEXTURE)
        deformed -= np.float32(mean)
        deformed *= np.float32(std1 / std)
        deformed += np.float32(mean1)
        # The operator depends on the shared voxels only: recomputed while they change by more
        # than a thousandth, then kept (it sets the step, not the solution).
        if abs(overlap - operator_overlap) > 1e-3 * overlap:
            computeDICoperators(image1, deformed, gz, gy, gx, M, A)
            operator_overlap = overlap
            if _low_texture(M):
                return _Outcome(_absolute(phi, centre), iteration, residual, Status.LOW_TEXTURE)
        else:
            computeDICjacobian(image1, deformed, gz, gy, gx, A)
        difference = reference - deformed[shared]
        residual = float(np.sqrt(np.mean(np.square(difference, dtype=np.float64))) / std1)
        try:
            delta = np.linalg.solve(M, -A).reshape(3, 4)
        except np.linalg.LinAlgError:
            return _Outcome(_absolute(phi, centre), iteration, residual, Status.LOW_TEXTURE)
        update = np.eye(4)
        update[:3, :3] += delta[:, :3]
        update[:3, 3] = delta[:, 3]
        new = phi @ np.linalg.inv(update)
        if not np.all(np.isfinite(new)):
            return _Outcome(_absolute(phi, centre), iteration, residual, Status.DIVERGED)
        change = corners @ (new - phi)[:3, :3].T + (new - phi)[:3, 3]
        phi = new
        determinant = np.linalg.det(phi[:3, :3])
        if not 0.25 <= determinant <= 4.0:
            return _Outcome(_absolute(phi, centre), iteration, residual, Status.DIVERGED)
        if np.max(np.abs(change)) < tolerance:
            return _Outcome(_absolute(phi, centre), iteration, residual, Status.CONVERGED)
    return _Outcome(_absolute(phi, centre), max_iterations, residual, Status.ITERATION_LIMIT)


# ---- the public function ------------------------------------------------------------------------


def affine(image1: npt.ArrayLike, image2: npt.ArrayLike, *, mask: npt.ArrayLike | None = None,
           initial: npt.ArrayLike | None = None, levels: int | None = None, search: bool | None = None,
           max_iterations: int = 50, tolerance: float = 1e-3, min_overlap: float = 0.25,
           smoothing: float = 1.5) -> Registration:
    """Find the affine map of `image1` onto `image2` (12 parameters), coarse to fine.

    Parameters
    ----------
    image1, image2 : array_like, 3-D, (z, y, x)
        The volumes, real grey levels (converted to float32); their shapes may differ. NaN marks
        missing grey levels, which are left out.
    mask : array_like of bool, shape of `image1`, optional
        True where `image1` counts. By default every finite voxel does.
    initial : array_like (4, 4) or (3, 4), optional
        A first estimate of Phi about the centre of `image1` (see Returns). By default the
        identity, with the translation found by the search.
    levels : int, optional
        Number of levels (at least 1): the coarsest is binned by ``2 ** (levels - 1)``. By default
        the most binned level (at most by 8) that keeps 24 voxels or more along every axis; 1
        registers the full volumes only (the cheapest choice for motions of a voxel or two).
    search : bool, optional
        Seed the translation by a phase correlation at the coarsest level (an FFT of twice its
        size: cheap). By default True without `initial`, False with it.
    max_iterations : int
        Gauss-Newton iterations at most per level (at least 1).
    tolerance : float
        Convergence, in voxels of each level: an update moves no corner of `image1` by this
        much. Default 1e-3.
    min_overlap : float
        The fraction (0 to 1] of image1's counted voxels that must fall inside image2; fewer end
        the registration with status NO_OVERLAP. Default 0.25.
    smoothing : float
        Standard deviation in voxels of the Gaussian applied to both volumes at full resolution
        (truncated at ``ceil(2 smoothing)`` voxels, which are lost at the faces of the volumes
        and around NaN or masked voxels); 0 turns it off. Default 1.5.

    Returns
    -------
    Registration
        ``phi`` maps a point x of `image1` to ``L (x - c) + t + c`` in `image2`, positions
        (z, y, x) in voxels, c = (shape of image1 - 1) / 2 (``centre``): the content of image1
        at x is found at that point of image2. Failures are reported by ``status``, not raised.

    Raises
    ------
    TypeError
        Volumes or mask that do not hold real numbers; integers given as floats or bools.
    ValueError
        Volumes that are not 3-D or too small for `levels`, a mask of another shape, an initial
        map that is not finite or of the wrong shape, a non-positive tolerance or iteration count,
        `min_overlap` outside (0, 1], `smoothing` outside [0, 16].

    Examples
    --------
    >>> result = registration.affine(scan1, scan2)                     # doctest: +SKIP
    >>> result.status, result.displacements([[10.0, 20.0, 30.0]])     # doctest: +SKIP
    """
    volume1 = _checks.volume("image1", image1)
    volume2 = _checks.volume("image2", image2)
    if levels is not None:
        levels = _checks.integer("levels", levels, minimum=1, maximum=8)
    max_iterations = _checks.integer("max_iterations", max_iterations, minimum=1)
    tolerance = _checks.real("tolerance", tolerance, above=0.0)
    min_overlap = _checks.real("min_overlap", min_overlap, above=0.0, maximum=1.0)
    smoothing = _checks.real("smoothing", smoothing, minimum=0.0, maximum=16.0)
    counted: npt.NDArray[np.uint8] | None = None
    if mask is not None:
        mask_ = _checks.volume("mask", mask)
        _checks.same_shape("mask", mask_, "image1", volume1)
        if mask_.dtype != np.bool_:
            raise TypeError(f"mask must be a boolean volume, got dtype {mask_.dtype}")
        counted = mask_.astype(np.uint8)
    start = np.eye(4)
    if initial is not None:
        given = np.asarray(initial)
        _checks.real_dtype("initial", given)
        if given.shape not in ((4, 4), (3, 4)) or not np.all(np.isfinite(given)):
            raise ValueError(f"initial must be a finite (4, 4) or (3, 4) matrix, got {_show(initial)}")
        start[:3] = given[:3]
    search_ = initial is None if search is None else _checks.flag("search", search)
    binnings = _binnings(volume1.shape, volume2.shape, levels)

    # The pyramid, full resolution first.
    first = np.array(volume1, dtype=np.float32)
    if counted is not None:
        first[counted == 0] = np.nan
    pyramid1 = [first]
    pyramid2 = [np.ascontiguousarray(volume2, dtype=np.float32)]
    masks = [counted]
    for _ in binnings[1:]:
        pyramid1.append(_bin2(pyramid1[-1]))
        pyramid2.append(_bin2(pyramid2[-1]))
        previous = masks[-1]
        masks.append(None if previous is None else _bin2_mask(previous))
    for level, level_mask in zip(pyramid1[1:], masks[1:]):
        if level_mask is not None:
            level[level_mask == 0] = np.nan

    centre = centre_of(volume1.shape)
    matrix = _absolute(start, centre)
    coarsest = binnings[0]
    if search_:
        scale = _scaling(coarsest)
        coarse = np.linalg.inv(scale) @ matrix @ scale
        coarse[:3, 3] += _translation_search(pyramid1[-1], pyramid2[-1])
        matrix = scale @ coarse @ np.linalg.inv(scale)

    level_iterations = []
    outcome = _Outcome(matrix, 0, math.nan, Status.ITERATION_LIMIT)
    for binning, level1, level2 in zip(binnings, reversed(pyramid1), reversed(pyramid2)):
        scale = _scaling(binning)
        local = np.linalg.inv(scale) @ matrix @ scale
        if binning == 1 and smoothing > 0:
            level1, level2 = _smoothed(level1, smoothing), _smoothed(level2, smoothing)
        outcome = _gauss_newton(_normalised(level1), level2, local, max_iterations,
                                tolerance if binning == 1 else max(tolerance, _COARSE_TOLERANCE), min_overlap)
        matrix = scale @ outcome.matrix @ np.linalg.inv(scale)
        level_iterations.append(outcome.iterations)
        if binning > 1 and outcome.status in (Status.DIVERGED, Status.NO_OVERLAP, Status.LOW_TEXTURE):
            # A coarse level that fails hands on its start, not its failure.
            matrix = scale @ local @ np.linalg.inv(scale)
    return Registration(phi=_centred(matrix, centre), centre=centre, status=outcome.status,
                        iterations=outcome.iterations, residual=outcome.residual, binnings=tuple(binnings),
                        level_iterations=tuple(level_iterations))


def _show(value: Any) -> str:
    array = np.asarray(value)
    return f"an array of shape {array.shape}" if array.ndim else repr(value)
