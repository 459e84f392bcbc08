"""Volumes from disk and results to disk.

Reading, :func:`read_volume`: one function for the formats scans come in, each returned as a
NumPy array of shape (nz, ny, nx) in the dtype it is stored in (a uint16 scan stays uint16; the
correlation converts only the regions it reads). Uncompressed data is memory-mapped, so that a
scan larger than memory can be opened:

============================================  ===========================================
path                                          read as
============================================  ===========================================
``scan.tif`` (``.tiff``)                      a multi-page TIFF, one page per slice;
                                              memory-mapped when uncompressed
``slices/`` or ``"slices/*.tif"``             a folder (or a glob) of 2-D TIFF slices, in
                                              natural order (``s2.tif`` before ``s10.tif``)
``scan.npy``                                  a NumPy file, memory-mapped
``scan.zarr`` (or ``store.zarr:/array``)      a zarr array, or the one array of a group
``scan.h5:/dataset`` (``.hdf5``, ``.nxs``)    an HDF5 dataset (h5py); memory-mapped when
                                              contiguous and uncompressed; the dataset may
                                              be left out when the file holds one volume
``.nrrd``, ``.nhdr``, ``.mha``, ``.mhd``,     through SimpleITK, when installed
``.nii``, ``.nii.gz``                         (``pip install "vesmark[formats]"``)
============================================  ===========================================

Writing: :func:`write_volume` (a multi-page TIFF, uncompressed, or ``.npy``);
:func:`write_grid_vtu` and :func:`write_mesh_vtu` (VTK unstructured grids for ParaView, through
meshio); :func:`save_grid` and :func:`load_grid` (every field of a
:class:`vesmark.grid.GridCorrelation` in a NumPy ``.npz`` archive). Every writer writes a
temporary file next to its target and renames it at the end, so that a target is either whole or
absent.

Axis order. Volumes and the package's positions and displacements are (z, y, x) in voxels; VTK
files are (x, y, z), ParaView's order, in voxels as well: voxel (z, y, x) of a TIFF stack opened
in ParaView (one page per z, spacing 1, origin 0) lies at the point (x, y, z). The writers reverse
the axes of points, vectors and tensors so that a field drawn in ParaView lies over the scan.
"""

from __future__ import annotations

import dataclasses
import glob
import importlib
import os
import pathlib
import re
import types
import typing
from collections.abc import Iterator, Mapping
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _checks

if typing.TYPE_CHECKING:
    from .grid import GridCorrelation, Strain

__all__ = ["read_volume", "write_volume", "write_grid_vtu", "write_mesh_vtu", "save_grid", "load_grid",
           "VOLUME_FORMATS"]

PathLike = str | os.PathLike[str]
Volume = npt.NDArray[Any]

_TIFF = (".tif", ".tiff")
_HDF5 = (".h5", ".hdf5", ".hdf", ".he5", ".nxs", ".nx5")
_SITK = (".nrrd", ".nhdr", ".mha", ".mhd", ".nii", ".nii.gz")

#: A one-line description of the paths :func:`read_volume` accepts, for help texts.
VOLUME_FORMATS = ("a multi-page TIFF, a folder or glob of 2-D TIFF slices, .npy, a zarr store, "
                  "FILE.h5:/dataset (HDF5), or .nrrd/.mha/.mhd/.nii(.gz) with SimpleITK")


def _path(name: str, value: Any) -> str:
    """`value` as a path string: a str or os.PathLike (TypeError naming the argument otherwise)."""
    if not isinstance(value, (str, os.PathLike)):
        raise TypeError(f"{name} must be a path (str or os.PathLike), got {_checks._show(value)} of type "
                        f"{type(value).__name__}")
    text = os.fspath(value)
    if not isinstance(text, str) or not text:
        raise TypeError(f"{name} must be a non-empty path (str or os.PathLike of str), got {value!r}")
    return text


def _grid_result(value: Any) -> GridCorrelation:
    from .grid import GridCorrelation

    if not isinstance(value, GridCorrelation):
        raise TypeError(f"result must be a vesmark.grid.GridCorrelation, got {type(value).__name__}")
    return value


def _optional(name: str) -> Any:
    """A module that ships no type information (h5py, meshio, SimpleITK), imported as Any."""
    return importlib.import_module(name)


# ---- reading ---------------------------------------------------------------------------------


def read_volume(path: PathLike) -> Volume:
    """Read a volume (nz, ny, nx) from a file, a folder of slices, a glob or a store.

    Parameters
    ----------
    path : str or os.PathLike
        The scan; the format follows from the path (see the module's table): ``.tif``/``.tiff``
        (multi-page), a folder or a glob pattern (``*``, ``?``, ``[``) of 2-D TIFF slices,
        ``.npy``, a zarr store (a ``.zarr`` path or a folder holding ``zarr.json``, ``.zarray``
        or ``.zgroup``), ``FILE.h5:/dataset`` (also ``.hdf5``, ``.hdf``, ``.nxs``), or, through
        SimpleITK, ``.nrrd``, ``.nhdr``, ``.mha``, ``.mhd``, ``.nii``, ``.nii.gz``. Within a store
        or an HDF5 file, ``:/name`` picks an array; without it the file must hold exactly one
        3-D array.

    Returns
    -------
    numpy.ndarray
        The volume, axes (z, y, x): slice (page, file) index, row, column. Its dtype is the stored
        one (byte order included). Uncompressed TIFF pages, ``.npy`` files and contiguous HDF5
        datasets come as read-only ``numpy.memmap`` views of the file, which read from disk only
        what is used; the other formats are read into memory.

    Raises
    ------
    FileNotFoundError
        The path (or the file before ``:``, or every match of a glob) does not exist.
    ValueError
        The format is unknown, the file cannot be read as its format, the data is not a 3-D
        volume of real numbers (a 2-D image, colour samples), slices of a folder differ in shape
        or dtype, or SimpleITK is needed and not installed. Every message names the file.

    Examples
    --------
    >>> image = read_volume("scan.tif")                   # doctest: +SKIP
    >>> image.shape, image.dtype                          # doctest: +SKIP
    ((512, 512, 512), dtype('uint16'))
    >>> image = read_volume("scans.h5:/tomo/reconstruction")  # doctest: +SKIP
    """
    text = _path("path", path)
    file, inner = _split_inner(text)
    if file is None:
        if any(c in text for c in "*?["):
            volume = _read_slices(text, _glob_files(text))
        else:
            raise FileNotFoundError(f"{text}: no such file or directory")
    else:
        volume = _read_file(file, inner)
    return _as_volume(text, volume)


def _split_inner(text: str) -> tuple[str | None, str | None]:
    """(file, name inside it): the path itself when it exists, else the longest existing part
    before a ':' and the name after it."""
    if os.path.exists(text):
        return text, None
    for match in reversed([m.start() for m in re.finditer(":", text)]):
        if match > 0 and os.path.exists(text[:match]):
            return text[:match], text[match + 1:] or None
    return None, None


def _lower_suffix(file: str) -> str:
    name = os.path.basename(file.rstrip("/" + os.sep)).lower()
    return ".nii.gz" if name.endswith(".nii.gz") else os.path.splitext(name)[1]


def _is_zarr(file: str) -> bool:
    return _lower_suffix(file) == ".zarr" or (os.path.isdir(file) and any(
        os.path.exists(os.path.join(file, marker)) for marker in ("zarr.json", ".zarray", ".zgroup")))


def _read_file(file: str, inner: str | None) -> Volume:
    suffix = _lower_suffix(file)
    if _is_zarr(file):
        return _read_zarr(file, inner)
    if suffix in _HDF5:
        return _read_hdf5(file, inner)
    if inner is not None:
        raise ValueError(f"{file}: ':{inner}' names an array inside a file, which only HDF5 files and zarr stores "
                         "hold")
    if os.path.isdir(file):
        files = [os.path.join(file, name) for name in os.listdir(file) if _lower_suffix(name) in _TIFF]
        if not files:
            raise ValueError(f"{file}: the folder holds no TIFF slices (*.tif, *.tiff) and is not a zarr store")
        return _read_slices(file, _natural_sorted(files))
    if suffix in _TIFF:
        return _read_tiff(file)
    if suffix == ".npy":
        return typing.cast(Volume, _guarded(file, "a NumPy .npy file",
                                            lambda: np.load(file, mmap_mode="r", allow_pickle=False)))
    if suffix in _SITK:
        return _read_sitk(file)
    raise ValueError(f"{file}: unknown volume format {suffix or '(no suffix)'!r}; expected {VOLUME_FORMATS}")


def _guarded(file: str, kind: str, read: typing.Callable[[], Any]) -> Any:
    """`read()`, its failures (other than a lack of memory) turned into one ValueError naming the file."""
    try:
        return read()
    except MemoryError:
        raise
    except ValueError as error:
        if str(error).startswith(file + ":"):
            raise
        raise ValueError(f"{file}: cannot be read as {kind}: {_one_line(error)}") from error
    except Exception as error:
        raise ValueError(f"{file}: cannot be read as {kind}: {_one_line(error)}") from error


def _one_line(error: BaseException) -> str:
    text = " ".join(str(error).split())
    return text or type(error).__name__


def _as_volume(name: str, volume: Any) -> Volume:
    array = volume if isinstance(volume, np.ndarray) else np.asarray(volume)
    if array.dtype.kind not in "biuf":
        raise ValueError(f"{name}: holds {array.dtype} values, not real numbers (bool, integer or float)")
    if array.ndim != 3:
        what = {2: "a 2-D image"}.get(array.ndim, f"a {array.ndim}-D array")
        raise ValueError(f"{name}: holds {what} of shape {array.shape}, not a volume (z, y, x)")
    return array


# TIFF

def _read_tiff(file: str) -> Volume:
    import tifffile

    def read() -> Volume:
        with tifffile.TiffFile(file) as tif:
            series = tif.series[0]
            shape, mappable = tuple(series.shape), series.dataoffset is not None
            samples = "S" in series.axes
        if samples:
            raise ValueError(f"{file}: holds an image of shape {shape} with colour samples (axes {series.axes}), "
                             "not a grey-level volume (z, y, x)")
        if len(shape) == 2:
            raise ValueError(f"{file}: holds a 2-D image of shape {shape}, not a volume (z, y, x); a folder of "
                             "such slices is read as one volume")
        if len(shape) != 3:
            raise ValueError(f"{file}: holds an image of shape {shape} (colour samples or more axes), not a "
                             "volume (z, y, x)")
        if mappable:
            return tifffile.memmap(file, mode="r")
        return tifffile.imread(file)
    return typing.cast(Volume, _guarded(file, "a TIFF file", read))


def _natural_key(name: str) -> list[tuple[int, int | str]]:
    # Digits compare as numbers: slice2 < slice10.
    return [(0, int(part)) if part.isdigit() else (1, part) for part in re.split(r"(\d+)", name) if part]


def _natural_sorted(files: list[str]) -> list[str]:
    return sorted(files, key=lambda f: _natural_key(os.path.basename(f)))


def _glob_files(pattern: str) -> list[str]:
    files = [f for f in glob.glob(pattern) if os.path.isfile(f)]
    if not files:
        raise FileNotFoundError(f"{pattern}: no file matches")
    return _natural_sorted(files)


def _read_slices(name: str, files: list[str]) -> Volume:
    import tifffile

    first_shape: tuple[int, ...] = ()
    first_dtype = np.dtype(np.uint8)
    for index, file in enumerate(files):
        def header(file: str = file) -> tuple[tuple[int, ...], np.dtype[Any]]:
            with tifffile.TiffFile(file) as tif:
                series = tif.series[0]
                return tuple(series.shape), np.dtype(series.dtype)
        shape, dtype = _guarded(file, "a TIFF slice", header)
        if len(shape) != 2:
            raise ValueError(f"{file}: a slice of {name} must be a 2-D image, got shape {shape}")
        if index == 0:
            first_shape, first_dtype = shape, dtype
        elif shape != first_shape or dtype != first_dtype:
            raise ValueError(f"{file}: slice of shape {shape} and dtype {dtype}, but the first slice "
                             f"{os.path.basename(files[0])} has shape {first_shape} and dtype {first_dtype}")
    volume = np.empty((len(files), *first_shape), dtype=first_dtype)
    for index, file in enumerate(files):
        def read(file: str = file, index: int = index) -> None:
            volume[index] = tifffile.imread(file)
        _guarded(file, "a TIFF slice", read)
    return volume


# NumPy-like stores

def _read_zarr(file: str, inner: str | None) -> Volume:
    import zarr

    def read() -> Volume:
        node: Any = zarr.open(file, mode="r")
        if inner is not None:
            node = node[inner.strip("/")]
        elif isinstance(node, zarr.Group):
            arrays = [path for path, _ in _zarr_arrays(node)]
            volumes = [path for path, array in _zarr_arrays(node) if array.ndim == 3]
            if len(volumes) != 1:
                raise ValueError(f"{file}: a zarr group holding {len(arrays)} arrays ({_listing(arrays)}), "
                                 f"{len(volumes)} of them 3-D; name one as {file}:/NAME")
            node = node[volumes[0]]
        if not isinstance(node, zarr.Array):
            raise ValueError(f"{file}: {inner} is a zarr group, not an array")
        return np.asarray(node[...])
    return typing.cast(Volume, _guarded(file, "a zarr store", read))


def _zarr_arrays(group: Any, prefix: str = "") -> Iterator[tuple[str, Any]]:
    import zarr

    for key, member in group.members():
        if isinstance(member, zarr.Array):
            yield prefix + key, member
        else:
            yield from _zarr_arrays(member, prefix + key + "/")


def _listing(names: list[str], most: int = 5) -> str:
    shown = ", ".join(names[:most])
    return shown + (f" and {len(names) - most} more" if len(names) > most else "") if names else "none"


def _read_hdf5(file: str, inner: str | None) -> Volume:
    try:
        h5py = _optional("h5py")
    except ImportError as error:
        raise ValueError(f'{file}: reading HDF5 needs h5py: pip install "vesmark[io]"') from error

    def read() -> Volume:
        with h5py.File(file, "r") as handle:
            if inner is None:
                datasets: list[tuple[str, Any]] = []
                handle.visititems(lambda key, item: datasets.append((key, item))
                                  if isinstance(item, h5py.Dataset) else None)
                volumes = [key for key, item in datasets if item.ndim == 3]
                if len(volumes) != 1:
                    raise ValueError(f"{file}: an HDF5 file holding {len(datasets)} datasets "
                                     f"({_listing([key for key, _ in datasets])}), {len(volumes)} of them 3-D; "
                                     f"name one as {file}:/NAME")
                name = volumes[0]
            else:
                name = inner
            if name not in handle:
                raise ValueError(f"{file}: no dataset {name!r} in the file")
            dataset = handle[name]
            if not isinstance(dataset, h5py.Dataset):
                raise ValueError(f"{file}: {name!r} is an HDF5 group, not a dataset")
            offset = dataset.id.get_offset()
            # A contiguous dataset without filters lies in the file as one block: map it.
            if (dataset.chunks is None and offset is not None and dataset.ndim == 3
                    and dataset.dtype.kind in "biuf" and dataset.external is None):
                shape, dtype = dataset.shape, dataset.dtype
            else:
                return np.asarray(dataset[...])
        return np.memmap(file, dtype=dtype, mode="r", offset=offset, shape=shape)
    return typing.cast(Volume, _guarded(file, "an HDF5 file", read))


def _read_sitk(file: str) -> Volume:
    try:
        SimpleITK = _optional("SimpleITK")
    except ImportError as error:
        raise ValueError(f'{file}: reading {_lower_suffix(file)} files needs SimpleITK: '
                         f'pip install "vesmark[formats]"') from error

    def read() -> Volume:
        image = SimpleITK.ReadImage(file)
        if image.GetNumberOfComponentsPerPixel() != 1:
            raise ValueError(f"{file}: holds {image.GetNumberOfComponentsPerPixel()} components per voxel, "
                             "not a grey-level volume")
        # SimpleITK's arrays are (z, y, x) already.
        return np.asarray(SimpleITK.GetArrayFromImage(image))
    return typing.cast(Volume, _guarded(file, "an image (SimpleITK)", read))


# ---- writing ---------------------------------------------------------------------------------


class _Replacing:
    """A temporary path next to `path`, renamed to `path` if the block ends without an exception
    and removed otherwise."""

    def __init__(self, path: PathLike) -> None:
        self.path = pathlib.Path(path)
        self.temporary = self.path.with_name(f".{self.path.name}.{os.getpid()}.tmp")

    def __enter__(self) -> pathlib.Path:
        return self.temporary

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: types.TracebackType | None) -> None:
        if kind is None:
            os.replace(self.temporary, self.path)
        else:
            self.temporary.unlink(missing_ok=True)


def write_volume(path: PathLike, volume: npt.ArrayLike) -> pathlib.Path:
    """Write a volume (nz, ny, nx) as a multi-page TIFF or a ``.npy`` file, in its own dtype.

    Parameters
    ----------
    path : str or os.PathLike
        Ends in ``.tif``/``.tiff`` (one uncompressed page per z slice, so that :func:`read_volume`
        maps it) or ``.npy``.
    volume : array_like
        3-D array of real numbers, axes (z, y, x).

    Returns
    -------
    pathlib.Path
        The path written.

    Raises
    ------
    TypeError
        `volume` does not hold real numbers.
    ValueError
        `volume` is not 3-D, or the suffix is neither TIFF nor ``.npy``.

    Examples
    --------
    >>> write_volume("scan.tif", np.zeros((4, 5, 6), np.uint16))   # doctest: +SKIP
    PosixPath('scan.tif')
    """
    out = pathlib.Path(_path("path", path))
    array = _checks.volume("volume", volume)
    suffix = _lower_suffix(str(out))
    if suffix not in (*_TIFF, ".npy"):
        raise ValueError(f"path must end in .tif, .tiff or .npy, got {str(out)!r}")
    with _Replacing(out) as temporary:
        if suffix == ".npy":
            with open(temporary, "wb") as file:
                np.save(file, array, allow_pickle=False)
        else:
            import tifffile

            # One page per slice, contiguous and uncompressed: readable as a stack by any viewer
            # and mapped by read_volume.
            tifffile.imwrite(temporary, np.ascontiguousarray(array), photometric="minisblack",
                             contiguous=True, metadata=None, bigtiff=array.nbytes >= 2**32 - 2**25)
    return out


def _xyz(vectors: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """(…, 3) rows (z, y, x) as rows (x, y, z)."""
    return np.ascontiguousarray(vectors[..., ::-1])


def _xyz_tensors(tensors: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """(…, 3, 3) tensors indexed (z, y, x) as (…, 9) in (x, y, z), row by row (xx, xy, xz, yx, …),
    the layout of a VTK tensor."""
    flipped = tensors[..., ::-1, ::-1]
    return np.ascontiguousarray(flipped.reshape(*tensors.shape[:-2], 9))


def _grid_cells(grid_shape: tuple[int, int, int]) -> tuple[str, npt.NDArray[np.int64]]:
    """Cells joining neighbouring nodes of a grid whose nodes are listed in C order (z slowest):
    hexahedra, or quadrilaterals, lines or vertices when axes hold a single node."""
    index = np.arange(int(np.prod(grid_shape)), dtype=np.int64).reshape(grid_shape).transpose(2, 1, 0)
    # index[i, j, k]: the node at x index i, y index j, z index k.
    axes = [a for a in range(3) if index.shape[a] > 1]
    if not axes:
        return "vertex", index.reshape(-1, 1)
    # Corners in VTK's order for the cell types below: counter-clockwise in the first two axes,
    # then the same again one step along the third.
    square = [(0, 0), (1, 0), (1, 1), (0, 1)]
    offsets: dict[int, list[tuple[int, ...]]] = {
        1: [(0,), (1,)], 2: list(square), 3: [(a, b, c) for c in (0, 1) for a, b in square]}
    kind = {1: "line", 2: "quad", 3: "hexahedron"}[len(axes)]
    reduced = index.reshape([index.shape[a] for a in axes])
    corners = []
    for offset in offsets[len(axes)]:
        take = tuple(slice(d, d + n - 1) for d, n in zip(offset, reduced.shape))
        corners.append(reduced[take].reshape(-1))
    return kind, np.stack(corners, axis=1)


def _grid_point_data(result: GridCorrelation, tensor: Strain | None) -> dict[str, npt.NDArray[Any]]:
    from .grid import strain

    count = len(result.positions)
    tensor = strain(result) if tensor is None else tensor
    data: dict[str, npt.NDArray[Any]] = {
        "displacement": _xyz(np.asarray(result.displacements, dtype=np.float64)),
        "status": np.asarray(result.status, dtype=np.int8),
    }
    zncc = getattr(result, "zncc", None)
    if zncc is not None:
        data["zncc"] = np.asarray(zncc, dtype=np.float64)
    data["iterations"] = np.asarray(result.iterations, dtype=np.int32)
    data["residual"] = np.asarray(result.residual, dtype=np.float64)
    data["strain"] = _xyz_tensors(np.asarray(tensor.small).reshape(count, 3, 3))
    data["green_lagrange_strain"] = _xyz_tensors(np.asarray(tensor.green_lagrange).reshape(count, 3, 3))
    return data


def write_grid_vtu(path: PathLike, result: GridCorrelation, *, tensor: Strain | None = None) -> pathlib.Path:
    """Write a grid measurement as a VTK unstructured grid (``.vtu``) for ParaView.

    The nodes are the points, at (x, y, z) = (column, row, slice) in voxels of ``image1``, so that
    the field lies over the scan opened in ParaView with spacing 1 and origin 0; neighbouring
    nodes are joined by hexahedra (quadrilaterals or lines when the grid is one node thick along
    some axes), so that ParaView colours the volume between them and "Warp By Vector" deforms it.

    Point data, every vector and tensor in (x, y, z):

    - ``displacement``: (x, y, z) displacement in voxels, from image1 to image2; NaN where the
      node failed;
    - ``status``: int8, the :class:`vesmark.grid.Status` of the node (0 converged);
    - ``zncc``: the zero-normalised cross-correlation of the window (when the result has it);
    - ``iterations``, ``residual``: as in :class:`vesmark.grid.GridCorrelation`;
    - ``strain``, ``green_lagrange_strain``: the small and Green-Lagrange strain tensors of
      :func:`vesmark.grid.strain`, nine components (xx, xy, xz, yx, ..., zz), which ParaView shows
      as a tensor; NaN where not measured.

    Parameters
    ----------
    path : str or os.PathLike
        The ``.vtu`` file to write (replaced whole, or left untouched if writing fails).
    result : vesmark.grid.GridCorrelation
        The measurement.
    tensor : vesmark.grid.Strain, optional
        The strain to write; computed from `result` by default.

    Returns
    -------
    pathlib.Path
        The path written.

    Examples
    --------
    >>> result = grid.correlate(image1, image2, 8, 8, 3)   # doctest: +SKIP
    >>> write_grid_vtu("field.vtu", result)                # doctest: +SKIP
    PosixPath('field.vtu')
    """
    from .grid import Strain

    out = pathlib.Path(_path("path", path))
    result = _grid_result(result)
    if tensor is not None and not isinstance(tensor, Strain):
        raise TypeError(f"tensor must be a vesmark.grid.Strain or None, got {type(tensor).__name__}")
    meshio = _optional("meshio")

    grid_shape = (int(result.grid_shape[0]), int(result.grid_shape[1]), int(result.grid_shape[2]))
    kind, cells = _grid_cells(grid_shape)
    points = _xyz(np.asarray(result.positions, dtype=np.float64))
    mesh = meshio.Mesh(points, [(kind, cells)], point_data=_grid_point_data(result, tensor))
    with _Replacing(out) as temporary:
        meshio.write(temporary, mesh, file_format="vtu")
    return out


def write_mesh_vtu(path: PathLike, nodes: npt.ArrayLike, connectivity: npt.ArrayLike,
                   displacements: npt.ArrayLike, *, point_data: Mapping[str, npt.ArrayLike] | None = None,
                   cell_data: Mapping[str, npt.ArrayLike] | None = None) -> pathlib.Path:
    """Write a tetrahedral mesh and its node displacements as a VTK unstructured grid (``.vtu``).

    Parameters
    ----------
    path : str or os.PathLike
        The ``.vtu`` file to write (replaced whole, or left untouched if writing fails).
    nodes : array_like
        (nnodes, 3) node positions (z, y, x) in voxels, as :func:`vesmark.mesh.box_mesh` gives them;
        written as points (x, y, z).
    connectivity : array_like
        (nelem, 4) node indices of the tetrahedra. Written with the second and third nodes
        swapped: a tetrahedron positively oriented in (z, y, x) (as :func:`vesmark.mesh.box_mesh`
        makes them) is then positively oriented in (x, y, z), as VTK expects.
    displacements : array_like
        (nnodes, 3) displacements (z, y, x) in voxels; written as the point vector
        ``displacement`` (x, y, z).
    point_data : mapping of str to array_like, optional
        More per-node values: arrays of shape (nnodes,) or (nnodes, k), written as they are.
    cell_data : mapping of str to array_like, optional
        Per-tetrahedron values: arrays of shape (nelem,) or (nelem, k).

    Returns
    -------
    pathlib.Path
        The path written.

    Raises
    ------
    ValueError
        Arrays of the wrong shape, or node indices outside the nodes.

    Examples
    --------
    >>> nodes, connectivity = mesh.box_mesh(image1.shape, 16)                    # doctest: +SKIP
    >>> result = mesh.correlate(image1, image2, nodes, connectivity)             # doctest: +SKIP
    >>> write_mesh_vtu("mesh.vtu", nodes, connectivity, result.displacements)    # doctest: +SKIP
    """
    out = pathlib.Path(_path("path", path))
    arrays = {}
    for name, value in (("nodes", nodes), ("connectivity", connectivity), ("displacements", displacements)):
        if value is None or isinstance(value, (str, bytes)):
            raise TypeError(f"{name} must be an array, got {_checks._show(value)}")
        arrays[name] = np.asarray(value)
        _checks.real_dtype(name, arrays[name])
    if arrays["connectivity"].dtype.kind not in "iu":
        raise TypeError(f"connectivity must hold integer node indices, got dtype {arrays['connectivity'].dtype}")
    meshio = _optional("meshio")

    points = np.asarray(nodes, dtype=np.float64)
    if points.ndim != 2 or points.shape[1] != 3:
        raise ValueError(f"nodes must have shape (nnodes, 3), got {points.shape}")
    tetrahedra = arrays["connectivity"]
    if tetrahedra.ndim != 2 or tetrahedra.shape[1] != 4:
        raise ValueError(f"connectivity must have shape (nelem, 4), got {tetrahedra.shape}")
    if tetrahedra.size and (tetrahedra.min() < 0 or tetrahedra.max() >= len(points)):
        raise ValueError(f"connectivity must hold node indices from 0 to {len(points) - 1}")
    moved = np.asarray(displacements, dtype=np.float64)
    if moved.shape != points.shape:
        raise ValueError(f"displacements must have the shape of nodes {points.shape}, got {moved.shape}")
    extra_points = {name: np.asarray(values) for name, values in (point_data or {}).items()}
    extra_cells = {name: np.asarray(values) for name, values in (cell_data or {}).items()}
    for name, values in extra_points.items():
        if values.shape[:1] != (len(points),):
            raise ValueError(f"point_data[{name!r}] must have {len(points)} rows, got shape {values.shape}")
    for name, values in extra_cells.items():
        if values.shape[:1] != (len(tetrahedra),):
            raise ValueError(f"cell_data[{name!r}] must have {len(tetrahedra)} rows, got shape {values.shape}")
    mesh = meshio.Mesh(_xyz(points), [("tetra", tetrahedra[:, [0, 2, 1, 3]].astype(np.int64))],
                       point_data={"displacement": _xyz(moved), **extra_points},
                       cell_data={name: [values] for name, values in extra_cells.items()})
    with _Replacing(out) as temporary:
        meshio.write(temporary, mesh, file_format="vtu")
    return out


# ---- grid results as NumPy archives ----------------------------------------------------------


def save_grid(path: PathLike, result: GridCorrelation) -> pathlib.Path:
    """Write every field of a :class:`vesmark.grid.GridCorrelation` to a NumPy ``.npz`` archive.

    Parameters
    ----------
    path : str or os.PathLike
        The archive to write, as named (no suffix is added); replaced whole, or left untouched
        if writing fails.
    result : vesmark.grid.GridCorrelation
        The measurement; :func:`load_grid` reads it back equal, field by field.

    Returns
    -------
    pathlib.Path
        The path written.

    Examples
    --------
    >>> save_grid("field.npz", result)          # doctest: +SKIP
    >>> load_grid("field.npz").displacements    # doctest: +SKIP
    """
    out = pathlib.Path(_path("path", path))
    result = _grid_result(result)
    arrays = {field.name: np.asarray(getattr(result, field.name)) for field in dataclasses.fields(result)}
    with _Replacing(out) as temporary:
        with open(temporary, "wb") as file:
            np.savez(file, allow_pickle=False, **arrays)
    return out


def load_grid(path: PathLike) -> GridCorrelation:
    """Read back a :class:`vesmark.grid.GridCorrelation` written by :func:`save_grid`.

    Parameters
    ----------
    path : str or os.PathLike
        The ``.npz`` archive (as written by ``vesmark grid --output OUT.npz`` too).

    Returns
    -------
    vesmark.grid.GridCorrelation
        Equal to the saved one: the same arrays (dtype and shape) and the same tuples.

    Raises
    ------
    FileNotFoundError
        No file at `path`.
    ValueError
        The file is not a NumPy archive, or lacks a field of the result.

    Examples
    --------
    >>> result = load_grid("field.npz")   # doctest: +SKIP
    >>> grid.plot(result, "field.png")    # doctest: +SKIP
    """
    from .grid import GridCorrelation

    file = _path("path", path)
    if not os.path.exists(file):
        raise FileNotFoundError(f"{file}: no such file")
    try:
        archive = np.load(file, allow_pickle=False)
    except Exception as error:
        raise ValueError(f"{file}: cannot be read as a NumPy .npz archive: {_one_line(error)}") from error
    if not isinstance(archive, np.lib.npyio.NpzFile):
        raise ValueError(f"{file}: holds one array, not the archive of a grid measurement")
    hints = typing.get_type_hints(GridCorrelation)
    values: dict[str, Any] = {}
    with archive:
        for field in dataclasses.fields(GridCorrelation):
            if field.name not in archive.files:
                if field.default is not dataclasses.MISSING or field.default_factory is not dataclasses.MISSING:
                    continue
                raise ValueError(f"{file}: no field {field.name!r}; not a grid measurement saved by "
                                 "vesmark.io.save_grid")
            value = archive[field.name]
            hint = hints.get(field.name)
            if typing.get_origin(hint) is tuple:
                values[field.name] = tuple(int(v) for v in value)
            elif value.ndim == 0 and not _is_array_hint(hint):
                values[field.name] = value.item()
            else:
                values[field.name] = value
    return GridCorrelation(**values)


def _is_array_hint(hint: Any) -> bool:
    return hint is np.ndarray or typing.get_origin(hint) is np.ndarray
