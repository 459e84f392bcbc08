"""The filters, binning and resampling on chunked volumes (dask arrays), bit for bit the in-memory calls.

Every function takes a volume as a dask array (or anything :func:`dask.array.asarray` accepts:
a NumPy array, a zarr array, ...) of shape (nz, ny, nx), axis 0 being z, and returns lazy dask
arrays. Computing them gives exactly the bits that the in-memory kernel (``braxel.average``,
``Vesmark.binningFloat``, ``Vesmark.applyPhi``, ...) writes when it is called once on the whole
volume: each output chunk runs the same kernel on the region of the input that its voxels
read, and the kernels compute every voxel from that voxel's own neighbourhood, in global
indices. All positions, extents and offsets are in voxels, in (z, y, x) order.

A volume given as an array in a store (a zarr or HDF5 array, not wrapped in dask) is read
region by region: each task reads the box it needs straight from the store, so that no chunk
stays in memory waiting for the neighbours that read its border.

Arguments are checked when a function is called, before any chunk runs, and faults raise the
exception types of the in-memory functions: ``TypeError`` for a wrong dtype or a non-integer
where an integer is expected, ``ValueError`` for shapes, extents and values.

The kernels run OpenMP threads inside each chunk: keep processes times OpenMP threads
(``OMP_NUM_THREADS``) at or below the machine's cores. Within one process the ``braxel`` and
``Vesmark`` kernels hold the interpreter lock, so dask's threads run them one at a time.
"""

from __future__ import annotations

import bisect
import functools
import itertools
import math
import numbers
from collections.abc import Callable, Iterable, Sequence
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

import dask.array as da
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph

from . import _checks

__all__ = ["HessianEigen", "apply_phi", "average", "binning", "hessian", "variance"]

Box = tuple[tuple[int, int, int], tuple[int, int, int]]
"""A region of a volume: its first voxel and its end (exclusive), each (z, y, x)."""

_INT32_MAX = 2**31 - 1

Volume = Any
"""A volume (z, y, x): a dask array, or anything :func:`dask.array.asarray` takes (a NumPy
array, a zarr or HDF5 array, ...)."""

# dask.array's constructors, typed for the calls made here (dask leaves them unannotated).
_asarray: Callable[[Any], da.Array] = da.asarray
_from_array: Callable[..., da.Array] = da.from_array
_array: Callable[..., da.Array] = da.Array
_zeros: Callable[..., da.Array] = da.zeros


def _three(values: Iterable[int]) -> tuple[int, int, int]:
    """Three integers (z, y, x) as a typed triple."""
    z, y, x = values
    return (z, y, x)


# ---- argument checks ---------------------------------------------------------------------


def _volume(x: Any, name: str) -> da.Array:
    """`x` as a 3-D dask array of real numbers with known chunks."""
    if x is None or isinstance(x, (str, bytes, numbers.Number)):
        raise TypeError(f"{name} must be a 3-D array (z, y, x) of real numbers (a dask, NumPy or zarr array), "
                        f"got {_checks._show(x)} of type {type(x).__name__}")
    if not isinstance(x, da.Array) and not hasattr(x, "dtype"):
        try:  # nested sequences
            x = np.asarray(x)
        except (TypeError, ValueError) as error:
            raise ValueError(f"{name} must be a 3-D array (z, y, x) of real numbers, got {_checks._show(x)}: "
                             f"{error}") from None
    # The dtype first: dask cannot even chunk some others (objects).
    dtype = np.dtype(x.dtype)
    if dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real numbers (bool, integer or float), got dtype {dtype}")
    volume = x if isinstance(x, da.Array) else _dask_array(x)
    if volume.ndim != 3:
        raise ValueError(f"{name} must be a 3-D array (z, y, x), got shape {volume.shape}")
    if any(math.isnan(c) for axis in volume.chunks for c in axis):
        raise ValueError(f"{name} has chunks of unknown size; call compute_chunk_sizes() first")
    return volume


def _dask_array(x: Any) -> da.Array:
    """`x` as a dask array, chunked as dask chunks it by default; a volume without voxels as one
    chunk (dask's automatic chunking divides by the voxel count)."""
    shape = getattr(x, "shape", None)
    if isinstance(shape, tuple) and len(shape) and math.prod(shape) == 0:
        return _from_array(x, chunks=shape)
    return _asarray(x)


def _stored(x: Any) -> Any:
    """`x` itself when it is an array in a store (zarr, HDF5, ...) that can be sliced directly,
    else None. Tasks then read their regions from it rather than from dask's chunks, so that
    no chunk waits in memory for the neighbours whose halo it holds."""
    if isinstance(x, (da.Array, np.ndarray)):
        return None
    return x if all(hasattr(x, a) for a in ("shape", "dtype", "ndim", "__getitem__")) else None


def _read(store: Any, box: tuple[slice, ...], dtype: np.dtype[Any]) -> npt.NDArray[Any]:
    return np.asarray(store[box], dtype=dtype)


def _real_array(value: Any, name: str) -> npt.NDArray[Any]:
    """A small argument (transform, centre, kernel weights) as an array of real numbers."""
    if value is None or isinstance(value, (str, bytes)):
        raise TypeError(f"{name} must be an array of real numbers, got {_checks._show(value)}")
    try:
        array = np.asarray(value)
    except ValueError as error:  # ragged nesting
        raise ValueError(f"{name} must be an array of real numbers, got {_checks._show(value)}: {error}") from None
    _checks.real_dtype(name, array)
    return array


def _transform(phi: Any) -> npt.NDArray[np.float32]:
    """The rows of a 4×4 homogeneous transform that the kernel reads (3×4), as float32."""
    array = _real_array(phi, "phi")
    if array.shape not in ((4, 4), (3, 4)):
        raise ValueError(f"phi must be a 4x4 homogeneous transform (or its first three rows, 3x4), "
                         f"got shape {array.shape}")
    return np.ascontiguousarray(array[:3], dtype=np.float32).reshape(-1)


def _centre(centre: Any) -> npt.NDArray[np.float32]:
    array = _real_array(centre, "centre")
    if array.shape != (3,):
        raise ValueError(f"centre must be three coordinates (z, y, x), got shape {array.shape}")
    return np.ascontiguousarray(array, dtype=np.float32)


def _fill(value: Any) -> np.float32:
    """The value of output voxels that no kernel writes, as ``numpy.full(..., float32)`` stores it:
    any real number, NaN and infinities included (those beyond float32 become infinite)."""
    if isinstance(value, np.ndarray) and value.ndim == 0:
        value = value[()]
    _checks.real("fill", value, finite=False, nan=True)
    with np.errstate(over="ignore"):
        return np.float32(np.full((), value, np.float32)[()])


def _filter_kernel(kernel: Any) -> npt.NDArray[np.float32]:
    """The weights of a moving filter: float32, 3-D, odd extents (as ``braxel`` requires)."""
    weights = _real_array(kernel, "kernel")
    if weights.ndim != 3:
        raise ValueError(f"kernel must be a 3-D array (kz, ky, kx), got shape {weights.shape}")
    if any(n % 2 == 0 for n in weights.shape):
        raise ValueError(f"kernel must have an odd extent along every axis, got shape {weights.shape}")
    return np.ascontiguousarray(weights, dtype=np.float32)


# ---- chunks and regions ------------------------------------------------------------------


def _starts(chunks: Sequence[int]) -> list[int]:
    """Boundaries of chunks along one axis: 0, then the end of each chunk."""
    return [0, *itertools.accumulate(chunks)]


def _merge_thin(chunks: Sequence[int], minimum: int) -> tuple[int, ...]:
    """Chunks along one axis, neighbours merged until each holds at least `minimum` voxels.

    An axis shorter than `minimum` becomes one chunk; a thin last chunk joins the one before.
    """
    merged: list[int] = []
    run = 0
    for size in chunks:
        run += size
        if run >= minimum:
            merged.append(run)
            run = 0
    if run:
        if merged:
            merged[-1] += run
        else:
            merged.append(run)
    return tuple(merged) if merged else tuple(chunks)


def _aligned(chunks: Sequence[int], block: int, count: int) -> tuple[int, ...]:
    """Regular output chunks of a binning along one axis: whole blocks, about as many voxels of
    the input per output chunk as the input chunks hold (so that zarr can store them as they are)."""
    if count == 0:
        return (0,)
    step = max(1, round(max(chunks) / block))
    return (step,) * (count // step) + ((count % step,) if count % step else ())


def _pieces(bounds: Sequence[int], lo: int, hi: int) -> list[tuple[int, int, int, int]]:
    """The chunks that region [lo, hi) of one axis covers: (chunk, start, stop in the chunk,
    start in the region)."""
    if hi <= lo:
        return []
    first = bisect.bisect_right(bounds, lo) - 1
    pieces = []
    for chunk in range(first, len(bounds) - 1):
        start, end = bounds[chunk], bounds[chunk + 1]
        if start >= hi:
            break
        if end > lo:
            pieces.append((chunk, max(lo, start) - start, min(hi, end) - start, max(lo, start) - lo))
    return pieces


def _gather(parts: Sequence[np.ndarray], layout: Sequence[tuple[tuple[int, int, int, int], ...]],
            shape: tuple[int, ...], dtype: np.dtype) -> np.ndarray:
    """One region of a volume, assembled from the chunks it covers, converted to `dtype`."""
    if len(parts) == 1 and parts[0].shape == shape:
        # The region is one whole chunk: no copy when it is already C-ordered in the dtype.
        return np.ascontiguousarray(parts[0], dtype=dtype)
    region = np.empty(shape, dtype)
    for part, axes in zip(parts, layout):
        source = tuple(slice(start, stop) for _, start, stop, _ in axes)
        target = tuple(slice(at, at + stop - start) for _, start, stop, at in axes)
        region[target] = part[source]
    return region


def _run_block(compute: Callable[..., np.ndarray], dtype: np.dtype, box: Box, origin: tuple[int, int, int],
               shape: tuple[int, int, int], parts: Sequence[Sequence[np.ndarray]],
               layouts: Sequence[Sequence[tuple[tuple[int, int, int, int], ...]]]) -> np.ndarray:
    lo, hi = box
    region_shape = tuple(max(0, h - l) for l, h in zip(lo, hi))
    regions = [_gather(p, layout, region_shape, dtype) for p, layout in zip(parts, layouts)]
    return compute(regions, lo, origin, shape)


def _map_regions(compute: Callable[..., np.ndarray], sources: Sequence[da.Array],
                 chunks: tuple[tuple[int, ...], ...], region: Callable[[tuple[int, ...], tuple[int, ...]], Box],
                 *, label: str, token: Any, dtype: npt.DTypeLike, region_dtype: npt.DTypeLike,
                 extra_chunks: tuple[tuple[int, ...], ...] = (), stores: Sequence[Any] = ()) -> da.Array:
    """A dask array of output chunks `chunks`, each computed from one region of the sources.

    For the output chunk starting at global voxel `origin` with extents `shape`, ``region(origin,
    shape)`` gives the box of the sources (clipped to them) that it reads. The task assembles
    that box from the chunks of each source that it covers, as `region_dtype`, and returns
    ``compute(regions, box_start, origin, shape)``, an array of shape `extra_chunks` + `shape`.
    Nothing outside the box is read, so a chunk depends only on the source chunks it needs.
    A source with a store (`stores`, see `_stored`) is read box by box from the store instead.
    """
    stores = list(stores) or [None] * len(sources)
    name = f"{label}-{tokenize(token, [s.name for s in sources], chunks)}"
    bounds = [[_starts(axis) for axis in source.chunks] for source in sources]
    out_starts = [_starts(axis) for axis in chunks]
    lead = (0,) * len(extra_chunks)
    read_as = np.dtype(region_dtype)
    graph: dict[Any, Any] = {}
    for index in itertools.product(*(range(len(axis)) for axis in chunks)):
        origin = tuple(out_starts[a][i] for a, i in enumerate(index))
        shape = tuple(chunks[a][i] for a, i in enumerate(index))
        lo, hi = region(origin, shape)
        parts: list[list[Any]] = []
        layouts: list[tuple[Any, ...]] = []
        for source, store, source_bounds in zip(sources, stores, bounds):
            if store is not None:
                box = tuple(slice(l, max(l, h)) for l, h in zip(lo, hi))
                parts.append([(_read, store, box, read_as)])
                layouts.append((((0, 0, 0, 0),) * 3,))
                continue
            per_axis = [_pieces(source_bounds[a], lo[a], hi[a]) for a in range(3)]
            pieces = list(itertools.product(*per_axis))
            parts.append([(source.name, *(axis[0] for axis in piece)) for piece in pieces])
            layouts.append(tuple(pieces))
        graph[(name, *lead, *index)] = (_run_block, compute, read_as, (lo, hi), origin, shape, parts,
                                        tuple(layouts))
    dependencies: list[Any] = [source for source, store in zip(sources, stores) if store is None]
    layer = HighLevelGraph.from_collections(name, graph, dependencies=dependencies)
    return _array(layer, name, extra_chunks + chunks, dtype=np.dtype(dtype))


def _window(origin: tuple[int, ...], shape: tuple[int, ...], halo: Sequence[int],
            extents: Sequence[int]) -> Box:
    """The voxels within `halo` of a chunk, clipped to the volume."""
    lo = tuple(max(0, o - h) for o, h in zip(origin, halo))
    hi = tuple(min(n, o + s + h) for o, s, h, n in zip(origin, shape, halo, extents))
    return _three(lo), _three(hi)


def _core(origin: tuple[int, ...], shape: tuple[int, ...]) -> Box:
    return _three(origin), _three(o + s for o, s in zip(origin, shape))


# ---- moving filters ----------------------------------------------------------------------


def _filter_block(name: str, kernel: np.ndarray, fill: np.float32, regions: Sequence[np.ndarray],
                  lo: tuple[int, ...], origin: tuple[int, ...], shape: tuple[int, ...]) -> np.ndarray:
    import braxel

    (region,) = regions
    halo = [k // 2 for k in kernel.shape]
    if any(n < k for n, k in zip(region.shape, kernel.shape)):
        result = np.full(region.shape, fill, np.float32)
    else:
        # The kernel writes every voxel but a shell `halo` thick: only the shell needs `fill`.
        result = np.empty(region.shape, np.float32)
        for axis, h in enumerate(halo):
            if h:
                result[(slice(None),) * axis + (slice(0, h),)] = fill
                result[(slice(None),) * axis + (slice(-h, None),)] = fill
    getattr(braxel, name)(region, result, kernel)
    # A view: dask copies it once into wherever the chunk goes (an array, a zarr store).
    return result[tuple(slice(o - l, o - l + s) for o, l, s in zip(origin, lo, shape))]


def _moving_filter(name: str, x: Any, kernel: Any, fill: Any) -> da.Array:
    volume = _volume(x, "x")
    weights = _filter_kernel(kernel)
    fill32 = _fill(fill)
    halo = tuple(k // 2 for k in weights.shape)
    # Each chunk reads `halo` voxels of its neighbours; a chunk thinner than that would make
    # its neighbours' reads reach past the next chunk, so thin chunks are merged first.
    chunks = tuple(_merge_thin(c, max(1, h)) for c, h in zip(volume.chunks, halo))
    return _map_regions(functools.partial(_filter_block, name, weights, fill32), [volume], chunks,
                        functools.partial(_window, halo=halo, extents=volume.shape),
                        label=f"vesmark-{name}", token=(weights.tobytes(), weights.shape, fill32.tobytes()),
                        dtype=np.float32, region_dtype=np.float32, stores=[_stored(x)])


def average(x: Volume, kernel: npt.ArrayLike, *, fill: float = 0.0) -> da.Array:
    """Moving weighted average of a volume under a 3-D kernel, as ``braxel.average``.

    Parameters
    ----------
    x : dask array or array-like, shape (nz, ny, nx)
        The volume, axes (z, y, x); real numbers, converted to float32 as ``braxel`` converts
        them. A zarr or HDF5 array is read region by region straight from its store.
    kernel : array-like, shape (kz, ky, kx)
        Weights, each extent odd, laid over the image unflipped: weight (a, b, c) multiplies the
        voxel at offset (a - kz // 2, b - ky // 2, c - kx // 2) voxels from the output voxel.
    fill : float, keyword-only
        Value of the output voxels within (kz // 2, ky // 2, kx // 2) voxels of the volume's
        border, which no window fits around; any real number, NaN included.

    Returns
    -------
    dask.array.Array of float32, shape (nz, ny, nx)
        Exactly ``out = numpy.full(x.shape, fill, numpy.float32); braxel.average(x, out, kernel)``.
        Chunks follow those of `x`, chunks thinner than half the kernel merged with their
        neighbours; each reads half the kernel's extent beyond its sides.

    Raises
    ------
    TypeError
        `x`, `kernel` or `fill` do not hold real numbers (a string, complex or object values).
    ValueError
        `x` or `kernel` is not 3-D, an extent of `kernel` is even, or the chunks of `x` have
        unknown sizes.

    Examples
    --------
    >>> import dask.array as da, numpy as np
    >>> from vesmark import dask as vd
    >>> volume = da.ones((8, 8, 8), dtype=np.float32, chunks=4)
    >>> vd.average(volume, np.ones((3, 3, 3)), fill=-1.0).compute()[0, 0, 0]
    np.float32(-1.0)
    """
    return _moving_filter("average", x, kernel, fill)


def variance(x: Volume, kernel: npt.ArrayLike, *, fill: float = 0.0) -> da.Array:
    """Moving weighted variance of a volume under a 3-D kernel, as ``braxel.variance``.

    (Σ(w·I)² − (Σ w·I)² / W) / W over each window, W = Σ w, in single precision; for a kernel
    of zeros and ones, the population variance of the voxels under the ones.

    Parameters
    ----------
    x : dask array or array-like, shape (nz, ny, nx)
        The volume, axes (z, y, x); real numbers, converted to float32.
    kernel : array-like, shape (kz, ky, kx)
        Weights, each extent odd, laid over the image unflipped (see :func:`average`).
    fill : float, keyword-only
        Value of the output voxels within half the kernel of the volume's border.

    Returns
    -------
    dask.array.Array of float32, shape (nz, ny, nx)
        Exactly ``out = numpy.full(x.shape, fill, numpy.float32); braxel.variance(x, out, kernel)``;
        chunks as in :func:`average`.

    Raises
    ------
    TypeError
        `x`, `kernel` or `fill` do not hold real numbers.
    ValueError
        `x` or `kernel` is not 3-D, or an extent of `kernel` is even.

    Examples
    --------
    >>> import numpy as np
    >>> from vesmark import dask as vd
    >>> float(vd.variance(np.ones((5, 5, 5)), np.ones((3, 3, 3))).compute()[2, 2, 2])
    0.0
    """
    return _moving_filter("variance", x, kernel, fill)


# ---- hessian -----------------------------------------------------------------------------


class HessianEigen(NamedTuple):
    """Eigenvalues and unit eigenvectors of a symmetric 3×3 field, as :func:`hessian` returns them.

    Attributes
    ----------
    val1, val2, val3 : dask.array.Array of float32, shape (nz, ny, nx)
        The eigenvalues per voxel, largest first by signed value.
    vec1z, vec1y, vec1x, vec2z, vec2y, vec2x, vec3z, vec3y, vec3x : dask.array.Array of float32
        The unit eigenvector of ``valK`` per voxel, components (z, y, x), with the solver's sign.

    Examples
    --------
    >>> import numpy as np
    >>> from vesmark import dask as vd
    >>> one, zero = np.ones((2, 2, 2)), np.zeros((2, 2, 2))
    >>> eigen = vd.hessian(one, zero, zero, zero, 2 * one, zero, zero, zero, 3 * one)
    >>> float(eigen.val1.compute()[0, 0, 0])
    3.0
    """

    val1: da.Array
    val2: da.Array
    val3: da.Array
    vec1z: da.Array
    vec1y: da.Array
    vec1x: da.Array
    vec2z: da.Array
    vec2y: da.Array
    vec2x: da.Array
    vec3z: da.Array
    vec3y: da.Array
    vec3x: da.Array


def _hessian_block(regions: Sequence[np.ndarray], lo: tuple[int, ...], origin: tuple[int, ...],
                   shape: tuple[int, ...]) -> np.ndarray:
    import braxel

    hzz, hyz, hyy, hxz, hxy, hxx = regions
    result = np.empty((12, *shape), np.float32)
    # The entries above the diagonal are never read: hzz stands in for them.
    braxel.hessian(hzz, hzz, hzz, hyz, hyy, hzz, hxz, hxy, hxx, *result)
    return result


def hessian(hzz: Volume, hzy: Volume, hzx: Volume, hyz: Volume, hyy: Volume, hyx: Volume, hxz: Volume,
            hxy: Volume, hxx: Volume) -> HessianEigen:
    """Per-voxel eigen-decomposition of a symmetric 3×3 field, as ``braxel.hessian``.

    Parameters
    ----------
    hzz, hzy, hzx, hyz, hyy, hyx, hxz, hxy, hxx : dask array or array-like, shape (nz, ny, nx)
        The matrix entries H[r][c] per voxel, rows and columns in (z, y, x) order, converted to
        float32. Only the lower triangle (hzz, hyz, hyy, hxz, hxy, hxx) is read; the three
        entries above the diagonal must have the volume's shape but are never computed.

    Returns
    -------
    HessianEigen
        A named tuple of the twelve float32 outputs of ``braxel.hessian`` (val1, val2, val3,
        vec1z, vec1y, vec1x, ..., vec3x), each exactly what the in-memory call writes. Chunks
        follow those of `hzz`; the twelve share one task per chunk.

    Raises
    ------
    TypeError
        An entry does not hold real numbers.
    ValueError
        An entry is not 3-D, or its shape differs from that of `hzz`.

    Examples
    --------
    >>> import numpy as np
    >>> from vesmark import dask as vd
    >>> one, zero = np.ones((2, 2, 2)), np.zeros((2, 2, 2))
    >>> eigen = vd.hessian(one, zero, zero, zero, one, zero, zero, zero, -one)
    >>> [float(v.compute()[0, 0, 0]) for v in (eigen.val1, eigen.val2, eigen.val3)]
    [1.0, 1.0, -1.0]
    """
    names = ("hzz", "hzy", "hzx", "hyz", "hyy", "hyx", "hxz", "hxy", "hxx")
    entries = dict(zip(names, (_volume(h, n) for h, n in zip((hzz, hzy, hzx, hyz, hyy, hyx, hxz, hxy, hxx), names))))
    shape = entries["hzz"].shape
    for n, entry in entries.items():
        if entry.shape != shape:
            raise ValueError(f"{n} has shape {entry.shape} but must have the shape {shape} of hzz")
    read = ("hzz", "hyz", "hyy", "hxz", "hxy", "hxx")
    given = dict(zip(names, (hzz, hzy, hzx, hyz, hyy, hyx, hxz, hxy, hxx)))
    stacked = _map_regions(_hessian_block, [entries[n] for n in read], entries["hzz"].chunks, _core,
                           label="vesmark-hessian", token="hessian", dtype=np.float32, region_dtype=np.float32,
                           extra_chunks=((12,),), stores=[_stored(given[n]) for n in read])
    return HessianEigen(*(stacked[k] for k in range(12)))


# ---- binning -----------------------------------------------------------------------------

_BINNING_KERNELS = {np.dtype(np.float32): "binningFloat", np.dtype(np.uint8): "binningChar",
                    np.dtype(np.uint16): "binningUInt"}


def _binning_block(kernel: str, factor: int, dtype: np.dtype, regions: Sequence[np.ndarray],
                   lo: tuple[int, ...], origin: tuple[int, ...], shape: tuple[int, ...]) -> np.ndarray:
    import Vesmark

    (region,) = regions
    result = np.empty(shape, dtype)
    getattr(Vesmark, kernel)(region, result, np.zeros(3, np.int32), factor)
    return result


def binning(x: Volume, factor: int, *, offset: int | Sequence[int] = (0, 0, 0)) -> da.Array:
    """Mean of blocks of factor³ voxels tiling the volume from `offset`, as ``Vesmark.binning*``.

    Parameters
    ----------
    x : dask array or array-like, shape (nz, ny, nx)
        The volume, axes (z, y, x): float32 (``binningFloat``: float32 sums and division), uint8
        (``binningChar``) or uint16 (``binningUInt``: exact sums, truncated means).
    factor : int
        Block edge in voxels, from 1 to 2^31 - 1. An axis shorter than `factor` is binned over
        its whole length (block edge min(factor, n) on each axis, as the kernels take it).
    offset : int or 3 ints, keyword-only
        (z, y, x) index in voxels of the first block's first voxel, each from 0 to the axis
        length; one integer for all three axes.

    Returns
    -------
    dask.array.Array of the dtype of `x`, shape (NZ, NY, NX)
        The whole blocks that fit after `offset`: NZ = (nz − offset[0]) // min(factor, nz), and
        likewise; exactly what the in-memory kernel writes into an array of that shape. Output
        chunks are regular and hold whole blocks, as many as fit the chunks of `x`; with
        chunks of `x` a multiple of `factor` and no offset, each reads one chunk of `x`.

    Raises
    ------
    TypeError
        `x` is not float32, uint8 or uint16, or `factor` or an offset is not an integer (a
        bool or a float included).
    ValueError
        `x` is not 3-D, `factor` is below 1 or above 2^31 - 1, `offset` does not have three
        values, or an offset is negative or past its axis.

    Examples
    --------
    >>> import numpy as np
    >>> from vesmark import dask as vd
    >>> volume = np.arange(64, dtype=np.float32).reshape(4, 4, 4)
    >>> vd.binning(volume, 2).compute()[0, 0, 0]
    np.float32(10.5)
    """
    volume = _volume(x, "x")
    # Either byte order: the regions are read in the machine's, as the in-memory kernels convert them.
    dtype = volume.dtype.newbyteorder("=")
    if dtype not in _BINNING_KERNELS:
        raise TypeError(f"x must be a float32, uint8 or uint16 volume for binning, got dtype {volume.dtype}")
    b = _checks.integer("factor", factor, minimum=1, maximum=_INT32_MAX)
    start = _checks.triple("offset", offset, minimum=0, maximum=_INT32_MAX)
    for axis, (o, n) in enumerate(zip(start, volume.shape)):
        if o > n:
            raise ValueError(f"offset must lie within the volume x of shape {volume.shape} (from 0 to the axis "
                             f"length), got {start}: {o} on axis {axis}")
    blocks = tuple(min(b, n) for n in volume.shape)
    counts = tuple((n - o) // e if e else 0 for n, o, e in zip(volume.shape, start, blocks))
    chunks = tuple(_aligned(c, e, count) for c, e, count in zip(volume.chunks, blocks, counts))

    def region(origin: tuple[int, ...], shape: tuple[int, ...]) -> Box:
        lo = tuple(o + i * e for o, i, e in zip(start, origin, blocks))
        hi = tuple(l + s * e for l, s, e in zip(lo, shape, blocks))
        return _three(lo), _three(hi)

    kernel = _BINNING_KERNELS[dtype]
    if 0 in counts:
        return _zeros(counts, dtype=dtype, chunks=counts)  # one chunk: nothing to compute
    return _map_regions(functools.partial(_binning_block, kernel, b, dtype), [volume], chunks, region,
                        label="vesmark-binning", token=(b, start), dtype=dtype, region_dtype=dtype,
                        stores=[_stored(x)])


# ---- deformation by a homogeneous transform ----------------------------------------------


def _source_box(phi: np.ndarray, centre: np.ndarray, order: int, extents: Sequence[int],
                origin: tuple[int, ...], shape: tuple[int, ...]) -> Box:
    """The source voxels that output voxels `origin` to `origin + shape - 1` read.

    Positions are evaluated at the chunk's eight corners with the kernel's own float32
    operations. Every operation (conversion, difference, product, sum) rounds monotonically and
    each term depends on one index only, so along each axis a position moves one way as an
    index grows: the corners bound the positions of every voxel of the chunk exactly, rounding
    included. Nearest-neighbour sampling reads the voxel a position rounds to (halves away from
    zero), trilinear sampling the voxel at the floor of a position and the next one. Positions
    that are not finite (a transform that overflows) bound nothing: the box is then the whole
    source.
    """
    if min(shape) == 0:
        return (0, 0, 0), (0, 0, 0)
    rows = phi.reshape(3, 4)
    corners = np.array(list(itertools.product(*((o, o + s - 1) for o, s in zip(origin, shape)))), np.int64)
    d = corners.astype(np.float32) - centre
    positions = np.empty((8, 3), np.float32)
    with np.errstate(all="ignore"):
        for r in range(3):
            positions[:, r] = (((rows[r, 0] * d[:, 0] + rows[r, 1] * d[:, 1]) + rows[r, 2] * d[:, 2]) + rows[r, 3]
                               + centre[r])
    if not np.all(np.isfinite(positions)):
        return (0, 0, 0), _three(extents)
    wide = positions.astype(np.float64)
    if order == 0:
        first, last = np.floor(wide.min(axis=0) + 0.5), np.floor(wide.max(axis=0) + 0.5)
    else:
        first, last = np.floor(wide.min(axis=0)), np.floor(wide.max(axis=0)) + 1
    bounds = np.array(extents, np.float64)
    lo = np.clip(first, 0, bounds).astype(np.int64)
    hi = np.clip(last + 1, 0, bounds).astype(np.int64)
    if np.any(hi <= lo):
        return (0, 0, 0), (0, 0, 0)
    return _three(int(v) for v in lo), _three(int(v) for v in hi)


def _apply_phi_block(phi: np.ndarray, centre: np.ndarray, order: int, fill: np.float32,
                     extents: tuple[int, int, int], regions: Sequence[np.ndarray], lo: tuple[int, ...],
                     origin: tuple[int, ...], shape: tuple[int, ...]) -> np.ndarray:
    from vesmark import _native

    (region,) = regions
    result = np.full(shape, fill, np.float32)
    if region.size:
        _native.apply_phi_region(region, lo, extents, result, origin, phi, centre, order)
    return result


def apply_phi(x: Volume, phi: npt.ArrayLike, centre: npt.ArrayLike, *, order: int = 1,
              fill: float = 0.0) -> da.Array:
    """Resample a volume by a 4×4 homogeneous transform, as ``Vesmark.applyPhi``.

    Each output voxel p takes the value of `x` at L·(p − c) + t + c (a backward map: to move the
    content by a transform T, pass the inverse of T), where L is the upper-left 3×3 block of
    `phi`, t = (phi[0, 3], phi[1, 3], phi[2, 3]) and c = `centre`, all in voxels and (z, y, x)
    order, computed in float32 from global voxel indices exactly as the in-memory call does.

    Parameters
    ----------
    x : dask array or array-like, shape (nz, ny, nx)
        The source volume, axes (z, y, x); real numbers, converted to float32.
    phi : array-like, shape (4, 4) or (3, 4)
        The transform, converted to float32; a last row, if given, is not read.
    centre : array-like, shape (3,)
        c = (z, y, x) in voxels, converted to float32.
    order : int, keyword-only
        0: nearest neighbour; 1: trilinear.
    fill : float, keyword-only
        Value of the output voxels whose position falls outside the source (by the kernel's
        bounds test: order ≤ position < n − order on each axis); any real number, NaN included.

    Returns
    -------
    dask.array.Array of float32, shape (nz, ny, nx)
        Exactly ``out = numpy.full(x.shape, fill, numpy.float32); Vesmark.applyPhi(x, out, phi,
        centre, order)``. Chunks follow those of `x`; each output chunk reads only the box of
        the source that its voxels can map into, and none when they all map outside.

    Raises
    ------
    TypeError
        `x`, `phi`, `centre` or `fill` do not hold real numbers, or `order` is not an integer.
    ValueError
        `x` is not 3-D, `phi` is not 4×4 or 3×4, `centre` does not hold three values, or
        `order` is neither 0 nor 1.

    Examples
    --------
    >>> import numpy as np
    >>> from vesmark import dask as vd
    >>> volume = np.arange(27, dtype=np.float32).reshape(3, 3, 3)
    >>> phi = np.eye(4)
    >>> phi[2, 3] = 1.0  # each voxel takes the value one voxel further along x
    >>> vd.apply_phi(volume, phi, np.zeros(3), order=0, fill=-1).compute()[0, 0]
    array([ 1.,  2., -1.], dtype=float32)
    """
    volume = _volume(x, "x")
    order = _checks.integer("order", order)
    if order not in (0, 1):
        raise ValueError(f"order must be 0 (nearest neighbour) or 1 (trilinear), got {order}")
    transform = _transform(phi)
    c = _centre(centre)
    fill32 = _fill(fill)
    extents = _three(int(n) for n in volume.shape)
    return _map_regions(functools.partial(_apply_phi_block, transform, c, order, fill32, extents), [volume],
                        volume.chunks, functools.partial(_source_box, transform, c, order, extents),
                        label="vesmark-apply-phi",
                        token=(transform.tobytes(), c.tobytes(), order, fill32.tobytes()),
                        dtype=np.float32, region_dtype=np.float32, stores=[_stored(x)])
