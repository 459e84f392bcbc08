"""Volumes from disk and results to disk (vesmark.io): each reader against the array written,
each writer read back with meshio or NumPy, in ParaView's axis order (x, y, z)."""

import dataclasses
import importlib.util
import os

import meshio
import numpy as np
import pytest
import tifffile

from vesmark import grid, io, mesh
from vesmark.grid import GridCorrelation, Status

SHAPE = (5, 6, 7)


@pytest.fixture(scope="module")
def volume():
    rng = np.random.default_rng(4)
    return rng.integers(0, 65535, SHAPE, dtype=np.uint16)


# ---- readers ----------------------------------------------------------------------------------


def write_tiff(folder, v):
    io.write_volume(folder / "scan.tif", v)
    return folder / "scan.tif"


def write_compressed_tiff(folder, v):
    tifffile.imwrite(folder / "scan.tiff", v, compression="zlib")
    return folder / "scan.tiff"


def write_slices(folder, v):
    # Named so that lexical order (s10 before s2) is not the slice order.
    (folder / "slices").mkdir()
    for z in range(len(v)):
        tifffile.imwrite(folder / "slices" / f"s{3 * z}.tif", v[z])   # s0, s3, ..., s12
    (folder / "slices" / "notes.txt").write_text("not a slice")
    return folder / "slices"


def write_glob(folder, v):
    write_slices(folder, v)
    tifffile.imwrite(folder / "slices" / "other.tif", v[0])
    return str(folder / "slices" / "s*.tif")


def write_npy(folder, v):
    np.save(folder / "scan.npy", v)
    return folder / "scan.npy"


def write_zarr(folder, v):
    import zarr

    array = zarr.create_array(str(folder / "scan.zarr"), shape=v.shape, dtype=v.dtype, chunks=(2, 3, 4))
    array[...] = v
    return folder / "scan.zarr"


def write_zarr_group(folder, v):
    import zarr

    group = zarr.open_group(str(folder / "store"), mode="w")
    group.create_array("flat", shape=(3,), dtype=v.dtype)[...] = 1
    group.create_group("tomo").create_array("volume", shape=v.shape, dtype=v.dtype)[...] = v
    return folder / "store"


def write_hdf5(folder, v):
    import h5py

    with h5py.File(folder / "scans.h5", "w") as file:
        file["tomo/volume"] = v
        file["tomo/compressed"] = v
        file.create_dataset("tomo/chunked", data=v, chunks=(1, 6, 7), compression="gzip")
    return f"{folder / 'scans.h5'}:/tomo/volume"


def write_hdf5_chunked(folder, v):
    return write_hdf5(folder, v).replace("/tomo/volume", "/tomo/chunked")


def write_hdf5_single(folder, v):
    import h5py

    with h5py.File(folder / "scan.hdf5", "w") as file:
        file["volume"] = v
        file["angles"] = np.arange(3.0)
    return folder / "scan.hdf5"


def write_sitk(suffix):
    def write(folder, v):
        import SimpleITK

        SimpleITK.WriteImage(SimpleITK.GetImageFromArray(v), str(folder / f"scan{suffix}"))
        return folder / f"scan{suffix}"
    return write


no_sitk = pytest.mark.skipif(importlib.util.find_spec("SimpleITK") is None, reason="SimpleITK is not installed")

READERS = [
    # writer, mapped from the file
    (write_tiff, True),
    (write_compressed_tiff, False),
    (write_slices, False),
    (write_glob, False),
    (write_npy, True),
    (write_zarr, False),
    (write_zarr_group, False),
    (write_hdf5, True),
    (write_hdf5_chunked, False),
    (write_hdf5_single, True),
    pytest.param(write_sitk(".nrrd"), False, marks=no_sitk),
    pytest.param(write_sitk(".mha"), False, marks=no_sitk),
    pytest.param(write_sitk(".nii.gz"), False, marks=no_sitk),
]


@pytest.mark.parametrize("write, mapped", READERS)
@pytest.mark.parametrize("dtype", [np.uint16, np.float32])
def test_every_format_reads_back_the_volume_in_its_dtype(tmp_path, volume, write, mapped, dtype):
    written = volume.astype(dtype)
    path = write(tmp_path, written)
    read = io.read_volume(path)
    assert read.dtype == dtype and read.shape == SHAPE
    np.testing.assert_array_equal(read, written)
    assert isinstance(read, np.memmap) == mapped


def test_a_big_endian_tiff_is_mapped_in_its_byte_order(tmp_path, volume):
    tifffile.imwrite(tmp_path / "scan.tif", volume, byteorder=">")
    read = io.read_volume(tmp_path / "scan.tif")
    assert isinstance(read, np.memmap) and read.dtype == np.dtype(">u2")
    np.testing.assert_array_equal(read, volume)


def test_a_single_slice_folder_is_a_volume_of_one_slice(tmp_path, volume):
    (tmp_path / "one").mkdir()
    tifffile.imwrite(tmp_path / "one" / "a.tif", volume[0])
    np.testing.assert_array_equal(io.read_volume(tmp_path / "one"), volume[:1])


def bad(tmp_path, name, content=None):
    path = tmp_path / name
    if isinstance(content, bytes):
        path.write_bytes(content)
    elif content is not None:
        content(path)
    return path


def slices_of_two_sizes(path):
    path.mkdir()
    tifffile.imwrite(path / "s1.tif", np.zeros((6, 7), np.uint16))
    tifffile.imwrite(path / "s2.tif", np.zeros((6, 8), np.uint16))


def slices_of_two_dtypes(path):
    path.mkdir()
    tifffile.imwrite(path / "s1.tif", np.zeros((6, 7), np.uint16))
    tifffile.imwrite(path / "s2.tif", np.zeros((6, 7), np.uint8))


def hdf5_with(name, data):
    def write(path):
        import h5py

        with h5py.File(path, "w") as file:
            file[name] = data
    return write


BAD_INPUTS = [
    # name, how it is made, exception, words of the message (besides the file's name)
    ("missing.tif", None, FileNotFoundError, "no such file"),
    ("scan.xyz", b"\x00" * 64, ValueError, "unknown volume format '.xyz'"),
    ("noise.tif", b"this is not a TIFF file", ValueError, "cannot be read as a TIFF file"),
    ("image.tif", lambda p: tifffile.imwrite(p, np.zeros((6, 7), np.uint16)), ValueError, "2-D image"),
    ("rgb.tif", lambda p: tifffile.imwrite(p, np.zeros((6, 7, 3), np.uint8), photometric="rgb"), ValueError,
     "colour"),
    ("complex.npy", lambda p: np.save(p, np.zeros(SHAPE, np.complex64)), ValueError, "not real numbers"),
    ("sizes", slices_of_two_sizes, ValueError, "s2.tif: slice of shape (6, 8)"),
    ("dtypes", slices_of_two_dtypes, ValueError, "dtype uint8"),
    ("empty", lambda p: p.mkdir(), ValueError, "no TIFF slices"),
    ("flat.h5", hdf5_with("a", np.zeros((6, 7))), ValueError, "0 of them 3-D"),
    ("scans.h5:/missing", hdf5_with("a", np.zeros(SHAPE)), ValueError, "no dataset '/missing'"),
    ("noise.h5", b"this is not an HDF5 file", ValueError, "cannot be read as an HDF5 file"),
    ("scan.npy:/x", lambda p: None, FileNotFoundError, "no such file"),
]


@pytest.mark.parametrize("name, make, exception, words", BAD_INPUTS)
def test_bad_inputs_raise_naming_the_file_and_the_problem(tmp_path, name, make, exception, words):
    file = tmp_path / name.split(":")[0]
    if isinstance(make, bytes):
        file.write_bytes(make)
    elif make is not None:
        make(file)
    with pytest.raises(exception) as error:
        io.read_volume(str(tmp_path / name))
    message = str(error.value)
    assert message.startswith(str(file)) and words in message and "\n" not in message


def test_inner_names_are_refused_for_plain_files(tmp_path, volume):
    np.save(tmp_path / "scan.npy", volume)
    with pytest.raises(ValueError, match="only HDF5 files and zarr stores"):
        io.read_volume(f"{tmp_path / 'scan.npy'}:/volume")


def test_a_glob_matching_nothing_is_a_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError, match="no file matches"):
        io.read_volume(str(tmp_path / "s*.tif"))


@pytest.mark.parametrize("suffix", [".tif", ".npy"])
def test_write_volume_round_trip_and_replaces_the_target(tmp_path, volume, suffix):
    path = tmp_path / f"scan{suffix}"
    path.write_bytes(b"old")
    assert io.write_volume(path, volume) == path
    np.testing.assert_array_equal(io.read_volume(path), volume)
    assert sorted(os.listdir(tmp_path)) == [path.name]


def test_write_volume_refuses_other_suffixes_and_other_ranks(tmp_path, volume):
    with pytest.raises(ValueError, match=r"\.tif, \.tiff or \.npy"):
        io.write_volume(tmp_path / "scan.png", volume)
    with pytest.raises(ValueError, match="3-D"):
        io.write_volume(tmp_path / "scan.tif", volume[0])
    assert os.listdir(tmp_path) == []


# ---- grid results -----------------------------------------------------------------------------


def fake_result(grid_shape=(2, 3, 4), spacing=(5, 6, 7), seed=0, **extra):
    """A measurement with distinct values everywhere, a failed node among them."""
    rng = np.random.default_rng(seed)
    index = np.stack(np.meshgrid(*(np.arange(n) for n in grid_shape), indexing="ij"), -1).reshape(-1, 3)
    positions = (3 + index * np.array(spacing)).astype(np.int64)
    count = len(positions)
    phi = np.tile(np.eye(4), (count, 1, 1)) + rng.normal(0, 1e-3, (count, 4, 4))
    phi[:, 3] = (0, 0, 0, 1)
    phi[:, :3, 3] = rng.normal(0, 2, (count, 3))
    status = np.zeros(count, np.int8)
    if count > 1:
        status[1] = Status.LOW_TEXTURE
        phi[1] = np.nan
    fields = dict(positions=positions, phi=phi, displacements=np.array(phi[:, :3, 3]),
                  iterations=rng.integers(0, 20, count).astype(np.int32), residual=rng.random(count),
                  status=status, grid_shape=grid_shape, spacing=spacing, half_window=(2, 3, 4))
    names = {f.name for f in dataclasses.fields(GridCorrelation)}
    if "zncc" in names:
        fields["zncc"] = rng.random(count)
    fields.update(extra)
    return GridCorrelation(**{name: value for name, value in fields.items() if name in names})


def test_grid_vtu_holds_the_nodes_and_fields_in_x_y_z(tmp_path):
    result = fake_result()
    tensor = grid.strain(result)
    path = io.write_grid_vtu(tmp_path / "field.vtu", result)
    back = meshio.read(path)
    np.testing.assert_array_equal(back.points, result.positions[:, ::-1])
    data = back.point_data
    np.testing.assert_array_equal(data["displacement"], result.displacements[:, ::-1])
    np.testing.assert_array_equal(data["displacement"][:, 0], result.displacements[:, 2])  # x is the last axis
    np.testing.assert_array_equal(data["status"], result.status)
    np.testing.assert_array_equal(data["iterations"], result.iterations)
    np.testing.assert_array_equal(data["residual"], result.residual)
    if hasattr(result, "zncc"):
        np.testing.assert_array_equal(data["zncc"], result.zncc)
    for name, field in [("strain", tensor.small), ("green_lagrange_strain", tensor.green_lagrange)]:
        components = data[name].reshape(-1, 3, 3)   # row by row in (x, y, z)
        field = field.reshape(-1, 3, 3)
        axes = {"x": 2, "y": 1, "z": 0}
        for i, a in enumerate("xyz"):
            for j, b in enumerate("xyz"):
                np.testing.assert_array_equal(components[:, i, j], field[:, axes[a], axes[b]])
    assert np.isnan(data["displacement"][1]).all() and np.isnan(data["strain"][1]).all()


def test_grid_vtu_writes_zncc_when_the_result_has_it(tmp_path):
    base = fake_result()
    if not hasattr(base, "zncc"):
        @dataclasses.dataclass(frozen=True)
        class WithZncc(GridCorrelation):
            zncc: np.ndarray = dataclasses.field(default_factory=lambda: np.zeros(0))
        base = WithZncc(**{f.name: getattr(base, f.name) for f in dataclasses.fields(GridCorrelation)},
                        zncc=np.linspace(0, 1, len(base.status)))
    back = meshio.read(io.write_grid_vtu(tmp_path / "field.vtu", base))
    np.testing.assert_array_equal(back.point_data["zncc"], base.zncc)


@pytest.mark.parametrize("grid_shape, kind, corners", [
    ((2, 3, 4), "hexahedron", 8),
    ((1, 3, 4), "quad", 4),
    ((3, 1, 1), "line", 2),
    ((1, 1, 1), "vertex", 1),
])
def test_grid_cells_join_neighbouring_nodes_in_vtk_order(tmp_path, grid_shape, kind, corners):
    spacing = (5, 6, 7)
    result = fake_result(grid_shape, spacing)
    back = meshio.read(io.write_grid_vtu(tmp_path / "field.vtu", result))
    [block] = back.cells
    assert block.type == kind and block.data.shape[1] == corners
    assert len(block.data) == max(1, int(np.prod([n - 1 for n in grid_shape if n > 1])))
    # Every node is a corner of some cell.
    assert set(block.data.ravel()) == set(range(len(result.status)))
    if kind == "hexahedron":
        step = np.array(spacing[::-1], dtype=float)   # (x, y, z)
        unit = np.array([(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)])
        for cell in block.data:
            points = back.points[cell]
            np.testing.assert_array_equal(points - points[0], unit * step)


def test_save_and_load_grid_round_trip_every_field(tmp_path):
    result = fake_result()
    path = io.save_grid(tmp_path / "field.npz", result)
    assert path == tmp_path / "field.npz" and os.listdir(tmp_path) == ["field.npz"]
    back = io.load_grid(path)
    assert type(back) is GridCorrelation
    for field in dataclasses.fields(GridCorrelation):
        mine, theirs = getattr(result, field.name), getattr(back, field.name)
        if isinstance(mine, np.ndarray):
            assert theirs.dtype == mine.dtype
            np.testing.assert_array_equal(theirs, mine)
        else:
            assert theirs == mine and type(theirs) is type(mine)
            assert all(type(v) is int for v in theirs)
    np.testing.assert_array_equal(back.converged, result.converged)


def test_load_grid_refuses_what_is_not_a_saved_measurement(tmp_path):
    with pytest.raises(FileNotFoundError, match="missing.npz"):
        io.load_grid(tmp_path / "missing.npz")
    (tmp_path / "noise.npz").write_bytes(b"not an archive")
    with pytest.raises(ValueError, match="noise.npz: cannot be read"):
        io.load_grid(tmp_path / "noise.npz")
    np.savez(tmp_path / "other.npz", positions=np.zeros((1, 3)))
    with pytest.raises(ValueError, match="other.npz: no field 'phi'"):
        io.load_grid(tmp_path / "other.npz")


# ---- mesh results -----------------------------------------------------------------------------


def signed_volumes(points, tetrahedra):
    a, b, c, d = (points[tetrahedra[:, k]] for k in range(4))
    return np.einsum("ij,ij->i", np.cross(b - a, c - a), d - a) / 6.0


def test_mesh_vtu_holds_positively_oriented_tetrahedra_in_x_y_z(tmp_path):
    nodes, connectivity = mesh.box_mesh((9, 13, 17), 4.0)
    rng = np.random.default_rng(1)
    displacements = rng.normal(0, 1, nodes.shape)
    weights = rng.random(len(connectivity))
    path = io.write_mesh_vtu(tmp_path / "mesh.vtu", nodes, connectivity, displacements,
                             point_data={"label": np.arange(len(nodes))}, cell_data={"weight": weights})
    back = meshio.read(path)
    np.testing.assert_array_equal(back.points, nodes[:, ::-1])
    np.testing.assert_array_equal(back.point_data["displacement"], displacements[:, ::-1])
    np.testing.assert_array_equal(back.point_data["label"], np.arange(len(nodes)))
    [block] = back.cells
    assert block.type == "tetra"
    # The same tetrahedra (as sets of nodes), each positive in (x, y, z) as VTK wants.
    np.testing.assert_array_equal(np.sort(block.data, axis=1), np.sort(connectivity.astype(np.int64), axis=1))
    volumes = signed_volumes(back.points, block.data)
    assert np.all(volumes > 0)
    np.testing.assert_allclose(volumes.sum(), 8 * 12 * 16)
    np.testing.assert_array_equal(back.cell_data["weight"][0], weights)


@pytest.mark.parametrize("change, message", [
    (dict(nodes=np.zeros((4, 2))), "nodes must have shape"),
    (dict(connectivity=np.array([[0, 1, 2, 9]])), "node indices from 0 to 3"),
    (dict(connectivity=np.zeros((1, 4))), "connectivity must be integers"),
    (dict(displacements=np.zeros((3, 3))), "displacements must have the shape"),
])
def test_mesh_vtu_refuses_arrays_that_do_not_fit(tmp_path, change, message):
    arguments = dict(nodes=np.eye(4, 3), connectivity=np.array([[0, 1, 2, 3]]), displacements=np.zeros((4, 3)))
    arguments.update(change)
    with pytest.raises(ValueError, match=message):
        io.write_mesh_vtu(tmp_path / "mesh.vtu", arguments["nodes"], arguments["connectivity"],
                          arguments["displacements"])
    assert os.listdir(tmp_path) == []
