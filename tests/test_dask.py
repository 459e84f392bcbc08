"""vesmark.dask: chunked filters, binning and resampling give the in-memory calls' bits.

Every result is compared with the in-memory kernel called once on the whole volume, on dask's
threaded scheduler and, for the hardest case of each function and for zarr stores on disk, on a
distributed LocalCluster of two worker processes (the session's, from conftest.py).
"""

import itertools

import dask
import dask.array as da
import numpy as np
import pytest
import zarr
from arrays import assert_same_bits, random_floats

import braxel
import Vesmark
from vesmark import dask as vd


def schedule(cases, on_cluster):
    """(scheduler, case) pairs: every case on the threaded scheduler, those in `on_cluster` on
    the cluster too (the scheduler changes no arithmetic; the cluster checks that tasks travel
    to other processes and run there)."""
    return [pytest.param(scheduler, case, id=f"{scheduler}-{case}",
                         marks=[pytest.mark.cluster] if scheduler == "distributed" else [])
            for case in cases for scheduler in ("threads", "distributed")
            if scheduler == "threads" or case in on_cluster]


@pytest.fixture
def compute(request, scheduler):
    """Computes dask collections on `scheduler`; NumPy arrays come back."""
    target = request.getfixturevalue("cluster") if scheduler == "distributed" else "threads"

    def run(*collections):
        return dask.compute(*collections, scheduler=target)

    return run


def never_computed(shape, chunks):
    """A dask array whose chunks raise when anything reads them."""
    def refuse(block):
        raise AssertionError("a chunk that nothing needs was computed")
    return da.zeros(shape, dtype=np.float32, chunks=chunks).map_blocks(refuse, dtype=np.float32)


def mixed(rng, shape, dtype=np.float32):
    """Values in [-10, 10) with NaN, +inf and -inf."""
    return random_floats(rng, shape, dtype=dtype, special_fraction=0.03)


# ---- moving filters ----------------------------------------------------------------------

# Irregular chunks: some thinner than the kernel's halo (one voxel against a halo of three),
# kernels longer than an axis, a volume without voxels, float64 input converted to float32.
FILTER_CASES = {
    "5x3x7 over thin chunks": ((13, 11, 17), ((1, 4, 1, 2, 5), (3, 3, 3, 2), (2, 1, 1, 6, 7)), (5, 3, 7), 0.0,
                               np.float32),
    "3x3x3 on regular chunks": ((16, 12, 14), (4, 4, 7), (3, 3, 3), -3.5, np.float32),
    "1x1x1 kernel": ((7, 9, 8), (3, 4, 5), (1, 1, 1), 0.0, np.float32),
    "kernel longer than z": ((4, 10, 9), (2, 3, 4), (5, 3, 1), np.nan, np.float32),
    "float64 volume": ((9, 8, 10), (4, 3, 5), (3, 1, 5), 1.0, np.float64),
    "no voxels": ((0, 6, 7), (1, 3, 3), (3, 3, 3), 0.0, np.float32),
}


@pytest.mark.parametrize("name", ["average", "variance"])
@pytest.mark.parametrize("scheduler, case", schedule(FILTER_CASES, ["5x3x7 over thin chunks"]))
def test_moving_filter_matches_the_whole_volume_call(compute, name, case):
    shape, chunks, kernel_shape, fill, dtype = FILTER_CASES[case]
    rng = np.random.default_rng(list(FILTER_CASES).index(case))
    volume = mixed(rng, shape, dtype)
    kernel = random_floats(rng, kernel_shape, special_fraction=0, scale=2.0)
    kernel[rng.random(kernel_shape) < 0.2] = 0

    expected = np.full(shape, fill, np.float32)
    getattr(braxel, name)(volume, expected, kernel)
    (result,) = compute(getattr(vd, name)(da.from_array(volume, chunks=chunks), kernel, fill=fill))
    assert_same_bits(result, expected)


# ---- hessian -----------------------------------------------------------------------------


HESSIAN_CASES = {"irregular chunks": ((9, 10, 11), ((2, 7), (1, 4, 5), (11,))), "single voxels": ((5, 3, 4), (1, 1, 1))}


@pytest.mark.parametrize("scheduler, case", schedule(HESSIAN_CASES, ["irregular chunks"]))
def test_hessian_matches_the_whole_volume_call(compute, case):
    shape, chunks = HESSIAN_CASES[case]
    rng = np.random.default_rng(sum(shape))
    lower = {name: mixed(rng, shape) for name in ("hzz", "hyz", "hyy", "hxz", "hxy", "hxx")}
    for entry in lower.values():
        entry[0, 0, :3] = 0  # a few zero matrices (degenerate eigenvectors)
    entries = [lower["hzz"], lower["hyz"], lower["hxz"], lower["hyz"], lower["hyy"], lower["hxy"],
               lower["hxz"], lower["hxy"], lower["hxx"]]
    expected = [np.full(shape, 5.0, np.float32) for _ in range(12)]
    braxel.hessian(*entries, *expected)

    # The entries above the diagonal are never read, so nothing of them may be computed; the
    # others come with chunks of their own.
    lazy = [da.from_array(e, chunks=chunks if i % 2 else -1) for i, e in enumerate(entries)]
    for above in (1, 2, 5):
        lazy[above] = never_computed(shape, chunks)
    result = vd.hessian(*lazy)
    assert isinstance(result, tuple) and result._fields[0] == "val1" and len(result) == 12
    for got, want in zip(compute(*result), expected):
        assert_same_bits(got, want)


# ---- binning -----------------------------------------------------------------------------

# Chunks that are not multiples of the blocks, offsets, axes shorter than the factor.
BINNING_CASES = {
    "factor 2, odd shape": ((11, 9, 13), (3, 4, 5), 2, (0, 0, 0)),
    "factor 3 from an offset": ((14, 17, 10), ((1, 6, 7), (5, 5, 7), (10,)), 3, (1, 2, 0)),
    "factor longer than z": ((2, 9, 10), (1, 4, 3), 3, (0, 1, 1)),
    "factor 1": ((5, 6, 7), (2, 2, 3), 1, (1, 0, 2)),
    "offset leaves no block": ((6, 6, 6), (3, 3, 3), 2, (0, 5, 0)),
}


@pytest.mark.parametrize("dtype, kernel", [(np.float32, "binningFloat"), (np.uint8, "binningChar"),
                                           (np.uint16, "binningUInt")])
@pytest.mark.parametrize("scheduler, case", schedule(BINNING_CASES, ["factor 3 from an offset"]))
def test_binning_matches_the_whole_volume_call(compute, dtype, kernel, case):
    shape, chunks, factor, offset = BINNING_CASES[case]
    rng = np.random.default_rng(list(BINNING_CASES).index(case))
    if dtype == np.float32:
        volume = mixed(rng, shape)
    else:
        volume = rng.integers(0, np.iinfo(dtype).max, shape, endpoint=True).astype(dtype)
    blocks = [min(factor, n) for n in shape]
    out_shape = tuple((n - o) // b for n, o, b in zip(shape, offset, blocks))
    expected = np.zeros(out_shape, dtype)
    if expected.size:
        getattr(Vesmark, kernel)(volume, expected, np.array(offset, np.int32), factor)

    lazy = vd.binning(da.from_array(volume, chunks=chunks), factor, offset=offset)
    assert lazy.shape == out_shape and lazy.dtype == dtype
    (result,) = compute(lazy)
    if dtype == np.float32:
        assert_same_bits(result, expected)
    else:
        np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize("dtype", [">f4", ">u2"])
def test_binning_of_a_big_endian_volume_gives_the_native_kernels_bits(dtype):
    rng = np.random.default_rng(4)
    volume = (mixed(rng, (9, 8, 10)) if dtype == ">f4" else rng.integers(0, 65535, (9, 8, 10))).astype(dtype)
    native = volume.astype(np.dtype(dtype).newbyteorder("="))
    expected = np.zeros((4, 4, 5), native.dtype)
    getattr(Vesmark, "binningFloat" if dtype == ">f4" else "binningUInt")(native, expected, np.zeros(3, np.int32), 2)
    result = vd.binning(da.from_array(volume, chunks=(4, 3, 5)), 2).compute(scheduler="threads")
    assert result.dtype == native.dtype
    assert_same_bits(result, expected)


def test_binning_chunks_follow_aligned_input_chunks():
    lazy = vd.binning(da.zeros((16, 12, 20), dtype=np.uint8, chunks=(4, 6, 10)), 2)
    assert lazy.chunks == ((2, 2, 2, 2), (3, 3), (5, 5))


# ---- deformation by a homogeneous transform ----------------------------------------------


def affine(linear=np.eye(3), translation=(0, 0, 0)):
    phi = np.eye(4, dtype=np.float32)
    phi[:3, :3] = linear
    phi[:3, 3] = translation
    return phi


def rotation_about_x(degrees, scale=1.0):
    a = np.radians(degrees)
    return scale * np.array([[np.cos(a), -np.sin(a), 0], [np.sin(a), np.cos(a), 0], [0, 0, 1]])


PHI_CASES = {
    "identity": (affine(), (0, 0, 0)),
    "sub-voxel translation": (affine(translation=(0.5, -1.25, 2.75)), (0, 0, 0)),
    "rotation and zoom about the centre": (affine(rotation_about_x(30, 0.8), (0.3, -0.2, 0.1)), (8.5, 7.0, 9.5)),
    "shear, centre outside": (affine([[1, 0.3, 0], [0, 1, -0.4], [0.2, 0, 1.1]], (1, 2, -3)), (-20, 40, 3)),
    "exact halves": (affine(np.eye(3) * 0.5, (0.5, 0.5, 0.5)), (0, 0, 0)),
    "overflowing transform": (affine(np.diag([3e38, 1, 1]), (0, 1e38, 0)), (4, 0, 0)),
    "NaN in the transform": (affine(translation=(0, np.nan, 0)), (0, 0, 0)),
}


@pytest.mark.parametrize("order", [0, 1])
@pytest.mark.parametrize("scheduler, case", schedule(PHI_CASES, ["rotation and zoom about the centre"]))
def test_apply_phi_matches_the_whole_volume_call(compute, order, case):
    phi, centre = PHI_CASES[case]
    centre = np.array(centre, np.float32)
    shape, chunks = (17, 15, 19), ((3, 1, 6, 7), (5, 5, 5), (4, 8, 7))
    volume = mixed(np.random.default_rng(list(PHI_CASES).index(case)), shape)
    expected = np.full(shape, -2.0, np.float32)
    Vesmark.applyPhi(volume, expected, phi, centre, order)

    (result,) = compute(vd.apply_phi(da.from_array(volume, chunks=chunks), phi, centre, order=order, fill=-2.0))
    assert_same_bits(result, expected)


@pytest.mark.parametrize("order", [0, 1])
def test_apply_phi_on_random_transforms_and_chunks(order):
    # The source box of each chunk is tight (exact float32 bounds of its positions): any
    # slip shows as a ValueError of the kernel or as different bits.
    rng = np.random.default_rng(100 + order)
    shape = (13, 11, 12)
    volume = mixed(rng, shape)
    for trial in range(12):
        phi = affine(np.eye(3) + rng.normal(0, 0.05 * trial, (3, 3)), rng.normal(0, 3, 3))
        phi[:3, 3] = np.round(phi[:3, 3] * 2) / 2 if trial % 2 else phi[:3, 3]  # half-voxel shifts
        centre = rng.normal(np.array(shape) / 2, 2).astype(np.float32)
        chunks = tuple(tuple(np.diff(np.unique(np.r_[0, rng.integers(1, n, 3), n]))) for n in shape)
        expected = np.full(shape, np.inf, np.float32)
        Vesmark.applyPhi(volume, expected, phi, centre, order)
        result = vd.apply_phi(da.from_array(volume, chunks=chunks), phi, centre, order=order, fill=np.inf)
        assert_same_bits(result.compute(scheduler="threads"), expected)


@pytest.mark.parametrize("order", [0, 1])
def test_apply_phi_reads_only_the_source_chunks_its_voxels_map_into(order):
    source = da.from_array(mixed(np.random.default_rng(3), (24, 16, 32)), chunks=8)
    # One voxel and a half along x: the voxels of output chunk x map into source chunks x and
    # x + 1. Trilinear sampling also reads the voxel after each position (at weight 0 on the
    # integer positions along z and y: it still makes a NaN), so the chunks after along z and y.
    lazy = vd.apply_phi(source, affine(translation=(0, 0, 1.5)), np.zeros(3, np.float32), order=order)
    dependencies = lazy.dask.get_all_dependencies()
    for key in dask.core.flatten(lazy.__dask_keys__()):
        index = key[1:]
        after = [{i, i + 1} & set(range(n)) for i, n in zip(index, source.numblocks)]
        expected = set(itertools.product(*after)) if order else {(index[0], index[1], x) for x in after[2]}
        assert {k[1:] for k in dependencies[key] if k[0] == source.name} == expected

    # Moved wholly outside: nothing of the source is read, every voxel keeps the fill value.
    outside = vd.apply_phi(never_computed((24, 16, 32), 8), affine(translation=(0, 40, 0)),
                           np.zeros(3, np.float32), order=0, fill=7.0)
    assert np.all(outside.compute(scheduler="threads") == 7.0)


# ---- volumes in a zarr store on disk -----------------------------------------------------


@pytest.mark.parametrize("scheduler", ["threads", pytest.param("distributed", marks=pytest.mark.cluster)])
def test_zarr_store_to_zarr_store(compute, tmp_path):
    rng = np.random.default_rng(11)
    volume = mixed(rng, (20, 18, 22))
    store = zarr.create_array(str(tmp_path / "volume.zarr"), shape=volume.shape, chunks=(6, 7, 8),
                              dtype=np.float32)
    store[...] = volume
    kernel = np.ones((5, 5, 5), np.float32)
    averaged = np.zeros_like(volume)
    braxel.average(volume, averaged, kernel)
    binned = np.zeros((9, 9, 10), np.float32)
    Vesmark.binningFloat(volume, binned, np.array([1, 0, 1], np.int32), 2)
    phi = affine(rotation_about_x(20), (0.5, 1, -2))
    moved = np.zeros_like(volume)
    Vesmark.applyPhi(volume, moved, phi, np.full(3, 9.5, np.float32), 1)

    # Through dask's chunks, and straight from the store (each task reads its own region).
    for n, source in enumerate([da.from_zarr(str(tmp_path / "volume.zarr")),
                                zarr.open_array(str(tmp_path / "volume.zarr"))]):
        paths = [str(tmp_path / f"{name}{n}.zarr") for name in ("average", "binned", "moved")]
        results = [vd.average(source, kernel), vd.binning(source, 2, offset=(1, 0, 1)),
                   vd.apply_phi(source, phi, np.full(3, 9.5, np.float32))]
        compute(*(da.to_zarr(r, p, compute=False) for r, p in zip(results, paths)))
        for path, expected in zip(paths, (averaged, binned, moved)):
            assert_same_bits(zarr.open_array(path)[...], expected)


def test_hessian_reads_entries_straight_from_zarr_stores(tmp_path):
    rng = np.random.default_rng(12)
    entries = []
    for name in ("hzz", "hzy", "hzx", "hyy", "hyx", "hxx"):
        array = zarr.create_array(str(tmp_path / f"{name}.zarr"), shape=(7, 9, 8), chunks=(3, 4, 5), dtype=np.float32)
        array[...] = mixed(rng, (7, 9, 8))
        entries.append(array)
    hzz, hzy, hzx, hyy, hyx, hxx = entries
    field = [hzz, hzy, hzx, hzy, hyy, hyx, hzx, hyx, hxx]
    expected = [np.empty((7, 9, 8), np.float32) for _ in range(12)]
    braxel.hessian(*(e[...] for e in field), *expected)
    for got, want in zip(dask.compute(*vd.hessian(*field), scheduler="threads"), expected):
        assert_same_bits(got, want)


# ---- checks before any chunk runs --------------------------------------------------------

V = np.zeros((6, 6, 6), np.float32)
K3 = np.ones((3, 3, 3), np.float32)
PHI, CENTRE = np.eye(4, dtype=np.float32), np.zeros(3, np.float32)

# (call on dask arrays, the in-memory call that fails the same way or None, exception, message)
INVALID = {
    "average of a 2-D image": (lambda: vd.average(da.zeros((6, 6)), K3),
                               lambda: braxel.average(np.zeros((6, 6), np.float32), np.zeros(36, np.float32), K3),
                               ValueError, r"x must be a 3-D array \(z, y, x\), got shape \(6, 6\)"),
    "even kernel extent": (lambda: vd.variance(V, np.ones((3, 2, 3))),
                           lambda: braxel.variance(V, V.copy(), np.ones((3, 2, 3), np.float32)), ValueError,
                           r"kernel must have an odd extent along every axis, got shape \(3, 2, 3\)"),
    "2-D kernel": (lambda: vd.average(V, np.ones((3, 3))),
                   lambda: braxel.average(V, V.copy(), np.ones((3, 3), np.float32)), ValueError,
                   r"kernel must be a 3-D array \(kz, ky, kx\), got shape \(3, 3\)"),
    "kernel of strings": (lambda: vd.average(V, [[["a"]]]), lambda: braxel.average(V, V.copy(), [[["a"]]]),
                          TypeError, "kernel must hold real numbers .* got dtype <U1"),
    "kernel None": (lambda: vd.average(V, None), None, TypeError, "kernel must be an array of real numbers"),
    "complex volume": (lambda: vd.average(V.astype(np.complex64), K3), None, TypeError,
                       "x must hold real numbers .* got dtype complex64"),
    "volume that is a string": (lambda: vd.variance("volume.zarr", K3), None, TypeError,
                                "x must be a 3-D array .* got 'volume.zarr'"),
    "timedelta volume": (lambda: vd.average(V.astype("m8[s]"), K3), None, TypeError,
                         r"x must hold real numbers .* got dtype timedelta64\[s\]"),
    "fill that is not a number": (lambda: vd.average(V, K3, fill="0"), None, TypeError,
                                  "fill must be a real number, got '0' of type str"),
    "fill True": (lambda: vd.average(V, K3, fill=True), None, TypeError, "fill must be a real number, got True"),
    "fill of three values": (lambda: vd.average(V, K3, fill=[0, 1, 2]), None, TypeError, "fill must be a real number"),
    "hessian of unequal shapes": (lambda: vd.hessian(*[V] * 8, np.zeros((6, 6, 5))),
                                  lambda: braxel.hessian(*[V] * 8, np.zeros((6, 6, 5), np.float32),
                                                         *[V.copy() for _ in range(12)]), ValueError,
                                  r"hxx has shape \(6, 6, 5\) but must have the shape \(6, 6, 6\) of hzz"),
    "hessian of a 2-D entry": (lambda: vd.hessian(*[V] * 4, np.zeros((6, 6)), *[V] * 4), None, ValueError,
                               "hyy must be a 3-D array"),
    "binning float64": (lambda: vd.binning(V.astype(np.float64), 2), None, TypeError,
                        "x must be a float32, uint8 or uint16 volume for binning, got dtype float64"),
    "binning int16": (lambda: vd.binning(V.astype(np.int16), 2), None, TypeError, "got dtype int16"),
    "binning factor 0": (lambda: vd.binning(V.astype(np.uint8), 0),
                         lambda: Vesmark.binningChar(V.astype(np.uint8), np.zeros((1, 1, 1), np.uint8),
                                                     np.zeros(3, np.int32), 0), ValueError,
                         "factor must be an integer from 1 to 2147483647, got 0"),
    "binning factor -2": (lambda: vd.binning(V, -2),
                          lambda: Vesmark.binningFloat(V, np.zeros((1, 1, 1), np.float32), np.zeros(3, np.int32), -2),
                          ValueError, "factor must be an integer from 1 to 2147483647, got -2"),
    "binning factor 2.0": (lambda: vd.binning(V, 2.0),
                           lambda: Vesmark.binningFloat(V, np.zeros((3, 3, 3), np.float32), np.zeros(3, np.int32), 2.0),
                           TypeError, "factor must be an integer .* got 2.0 of type float"),
    "binning factor True": (lambda: vd.binning(V, True), None, TypeError, "factor must be an integer .* got True"),
    "binning factor '2'": (lambda: vd.binning(V, "2"), None, TypeError, "factor must be an integer .* got '2'"),
    # The module's int argument cannot hold it (TypeError there); here it is a value out of range.
    "binning factor 2**31": (lambda: vd.binning(V, 2**31), None, ValueError,
                             "factor must be an integer from 1 to 2147483647, got 2147483648"),
    "negative offset": (lambda: vd.binning(V, 2, offset=(0, -1, 0)),
                        lambda: Vesmark.binningFloat(V, np.zeros((3, 3, 3), np.float32), np.array([0, -1, 0], np.int32), 2),
                        ValueError, r"offset must be an integer from 0 to 2147483647 or three .* got \(0, -1, 0\)"),
    "offset past the volume": (lambda: vd.binning(V, 2, offset=(0, 0, 7)), None, ValueError,
                               r"offset must lie within the volume x of shape \(6, 6, 6\).* 7 on axis 2"),
    "offset of two": (lambda: vd.binning(V, 2, offset=(0, 0)),
                      lambda: Vesmark.binningFloat(V, np.zeros((3, 3, 3), np.float32), np.zeros(2, np.int32), 2),
                      ValueError, "offset must be .* three of them \\(z, y, x\\), got 2 values"),
    "offset of floats": (lambda: vd.binning(V, 2, offset=(0, 0.5, 0)), None, TypeError,
                         r"offset must be an integer .* got \(0, 0.5, 0\)"),
    "offset of bools": (lambda: vd.binning(V, 2, offset=(0, True, 0)), None, TypeError, "offset must be an integer"),
    "offset a string": (lambda: vd.binning(V, 2, offset="000"), None, TypeError, "offset must be an integer"),
    "order 2": (lambda: vd.apply_phi(V, PHI, CENTRE, order=2), lambda: Vesmark.applyPhi(V, V.copy(), PHI, CENTRE, 2),
                ValueError, r"order must be 0 \(nearest neighbour\) or 1 \(trilinear\), got 2"),
    "order 1.0": (lambda: vd.apply_phi(V, PHI, CENTRE, order=1.0),
                  lambda: Vesmark.applyPhi(V, V.copy(), PHI, CENTRE, 1.0), TypeError,
                  "order must be an integer, got 1.0 of type float"),
    "order True": (lambda: vd.apply_phi(V, PHI, CENTRE, order=True), None, TypeError, "order must be an integer"),
    "phi of 11 numbers": (lambda: vd.apply_phi(V, np.ones(11), CENTRE),
                          lambda: Vesmark.applyPhi(V, V.copy(), np.ones(11, np.float32), CENTRE, 1), ValueError,
                          r"phi must be a 4x4 homogeneous transform .* got shape \(11,\)"),
    "phi of 5x4": (lambda: vd.apply_phi(V, np.eye(5, 4), CENTRE), None, ValueError, r"phi .* got shape \(5, 4\)"),
    "phi of 16 numbers": (lambda: vd.apply_phi(V, np.eye(4).ravel(), CENTRE), None, ValueError,
                          r"phi .* got shape \(16,\)"),
    "phi of strings": (lambda: vd.apply_phi(V, np.full((4, 4), "1"), CENTRE), None, TypeError,
                       "phi must hold real numbers"),
    "centre of 2 numbers": (lambda: vd.apply_phi(V, PHI, np.zeros(2)),
                            lambda: Vesmark.applyPhi(V, V.copy(), PHI, np.zeros(2, np.float32), 1), ValueError,
                            r"centre must be three coordinates \(z, y, x\), got shape \(2,\)"),
    "centre of 4 numbers": (lambda: vd.apply_phi(V, PHI, np.zeros(4)), None, ValueError,
                            r"centre must be three coordinates \(z, y, x\), got shape \(4,\)"),
    "complex centre": (lambda: vd.apply_phi(V, PHI, np.zeros(3, complex)), None, TypeError,
                       "centre must hold real numbers"),
    "apply_phi of a 4-D volume": (lambda: vd.apply_phi(np.zeros((2, 6, 6, 6)), PHI, CENTRE), None, ValueError,
                                  r"x must be a 3-D array \(z, y, x\), got shape \(2, 6, 6, 6\)"),
}


@pytest.mark.parametrize("case", list(INVALID))
def test_invalid_arguments_raise_before_any_chunk_runs(case):
    call, in_memory, exception, message = INVALID[case]
    with pytest.raises(exception, match=message):
        call()
    if in_memory is not None:
        with pytest.raises(exception):
            in_memory()
