"""Resampling of one block of a volume from a region of the source, bit for bit the whole call."""

import itertools

import numpy as np
import pytest
from arrays import assert_same_bits, random_floats
from reference_image_kernels import apply_phi_reads

from Vesmark import applyPhi
from vesmark._native import apply_phi_region


def transform(angle, translation, scale=1.0):
    """A rotation about z, a rotation about x and a scaling, with a translation (z, y, x)."""
    c, s = np.cos(angle), np.sin(angle)
    about_z = np.array([[1, 0, 0], [0, c, -s], [0, s, c]])
    about_x = np.array([[c, s, 0], [-s, c, 0], [0, 0, 1]])
    phi = np.eye(4, dtype=np.float32)
    phi[:3, :3] = about_z @ about_x * scale
    phi[:3, 3] = translation
    return phi


def blocks(shape, cuts):
    """The blocks of a volume cut at the given indices along each axis (slices, z, y, x)."""
    edges = [[0, *c, n] for c, n in zip(cuts, shape)]
    for starts in itertools.product(*(zip(e[:-1], e[1:]) for e in edges)):
        yield tuple(slice(a, b) for a, b in starts)


def needed_box(reads, block):
    """The source voxels a block reads, as slices, or None when it writes nothing."""
    written, first, last = reads
    w = written[block]
    if not w.any():
        return None
    return tuple(slice(int(f[block][w].min()), int(l[block][w].max()) + 1) for f, l in zip(first, last))


def call(source, region, shape, out, block, phi, centre, order):
    apply_phi_region(source[region], [r.start for r in region], shape, out, [b.start for b in block],
                     phi, centre, order)


# A source of odd extents with NaN, infinities and negative values, deformed by a transform
# that takes part of the output outside the source.
SHAPE = (9, 14, 17)
CASES = {
    "rotation": (transform(0.3, (0.4, -1.3, 2.2)), (4.0, 6.5, 8.0)),
    "shrink and shift": (transform(-0.15, (-2.5, 1.75, -3.0), scale=0.8), (1.0, 2.0, 3.0)),
    "mirror in x": (np.diag([1, 1, -1, 1]).astype(np.float32) + np.float32(0.05), (4.0, 7.0, 8.0)),
}
CUTS = {
    "one block": ((), (), ()),
    "planes": ((3, 4, 8), (), ()),
    "odd blocks": ((2, 7), (5, 6), (1, 9, 16)),
    "voxel by voxel in x": ((4,), (7,), tuple(range(1, 17))),
}


@pytest.fixture(scope="module")
def source():
    return random_floats(np.random.default_rng(5), SHAPE, special_fraction=0.08)


@pytest.mark.parametrize("order", [0, 1])
@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("cuts", CUTS)
def test_blocks_from_the_smallest_regions_equal_the_whole_call(source, order, case, cuts):
    phi, centre = CASES[case]
    centre = np.array(centre, np.float32)
    out_shape = (8, 13, 17)
    whole = np.random.default_rng(1).random(out_shape, dtype=np.float32)
    pieces = whole.copy()
    applyPhi(source, whole, phi, centre, order)
    reads = apply_phi_reads(SHAPE, out_shape, phi, centre, order)
    for block in blocks(out_shape, CUTS[cuts]):
        out = np.ascontiguousarray(pieces[block])
        region = needed_box(reads, block) or (slice(0, 0),) * 3
        call(source, region, SHAPE, out, block, phi, centre, order)
        pieces[block] = out
    assert_same_bits(pieces, whole)


@pytest.mark.parametrize("order", [0, 1])
@pytest.mark.parametrize("case", CASES)
def test_a_region_one_voxel_short_on_any_side_is_refused(source, order, case):
    phi, centre = CASES[case]
    centre = np.array(centre, np.float32)
    out_shape = (8, 13, 17)
    reads = apply_phi_reads(SHAPE, out_shape, phi, centre, order)
    refused = 0
    for block in blocks(out_shape, CUTS["odd blocks"]):
        region = needed_box(reads, block)
        if region is None:
            continue
        for axis, side in itertools.product(range(3), (0, 1)):
            r = list(region)
            start, stop = r[axis].start + (side == 0), r[axis].stop - (side == 1)
            if start >= stop:
                continue
            r[axis] = slice(start, stop)
            out = np.full([b.stop - b.start for b in block], -3.0, np.float32)
            with pytest.raises(ValueError, match=r"^apply_phi_region\(\): the block .* reads source voxels from"
                                                 r" .* nothing was written$"):
                call(source, tuple(r), SHAPE, out, block, phi, centre, order)
            assert np.all(out == -3.0)
            refused += 1
    assert refused > 20


@pytest.mark.parametrize("order", [0, 1])
def test_larger_regions_give_the_same_bits(source, order):
    phi, centre = CASES["rotation"]
    centre = np.array(centre, np.float32)
    out_shape = (8, 13, 17)
    whole = np.zeros(out_shape, np.float32)
    applyPhi(source, whole, phi, centre, order)
    reads = apply_phi_reads(SHAPE, out_shape, phi, centre, order)
    for block in blocks(out_shape, CUTS["odd blocks"]):
        needed = needed_box(reads, block) or (slice(3, 3),) * 3
        for pad in (1, 3, 100):
            region = tuple(slice(max(r.start - pad, 0), min(r.stop + pad, n)) for r, n in zip(needed, SHAPE))
            out = np.zeros([b.stop - b.start for b in block], np.float32)
            call(source, region, SHAPE, out, block, phi, centre, order)
            assert_same_bits(out, whole[block])


@pytest.mark.parametrize("order", [0, 1])
def test_a_block_mapped_outside_needs_no_source(order):
    out = np.full((3, 4, 5), 2.0, np.float32)
    phi = transform(0.0, (50.0, 0.0, 0.0))
    apply_phi_region(np.zeros((0, 0, 0), np.float32), (0, 0, 0), (10, 10, 10), out, (1, 2, 3), phi,
                     np.zeros(3, np.float32), order)
    assert np.all(out == 2.0)


def test_nearest_sampling_at_the_upper_end_of_the_source():
    # x in [n - 0.5, n) passes the bounds test but names no voxel: not written, nothing read there.
    source = np.arange(2 * 3 * 4, dtype=np.float32).reshape(2, 3, 4)
    phi = transform(0.0, (0.0, 0.0, 0.75))
    out = np.full((2, 3, 4), -1.0, np.float32)
    apply_phi_region(source[:, :, 1:], (0, 0, 1), source.shape, out, (0, 0, 0), phi, np.zeros(3, np.float32), 0)
    np.testing.assert_array_equal(out[:, :, :3], source[:, :, 1:])
    assert np.all(out[:, :, 3] == -1.0)


def ok_args():
    return dict(source=np.zeros((2, 2, 2), np.float32), source_origin=(0, 0, 0), source_shape=(2, 2, 2),
                deformed=np.zeros((2, 2, 2), np.float32), deformed_origin=(0, 0, 0),
                phi=np.eye(4, dtype=np.float32), centre=np.zeros(3, np.float32), order=1)


@pytest.mark.parametrize("change, error, message", [
    (dict(order=2), ValueError, "order must be 0 or 1, got 2"),
    (dict(order=-1), ValueError, "order must be 0 or 1, got -1"),
    (dict(source=np.zeros((2, 2), np.float32)), ValueError, r"source must be 3-D, got shape \(2, 2\)"),
    (dict(deformed=np.zeros((2, 4), np.float32)), ValueError, r"deformed must be 3-D"),
    (dict(deformed=np.zeros((2, 2, 2), np.float64)), TypeError, "deformed must be a float32 numpy.ndarray"),
    (dict(deformed=np.zeros((2, 2, 4), np.float32)[:, :, ::2]), ValueError, "deformed must be C-contiguous"),
    (dict(source_origin=(0, 1, 0)), ValueError, r"reaches past the source volume of shape \(2, 2, 2\)"),
    (dict(source_origin=(0, -1, 0)), ValueError, "must be indices from 0 to 2\\^48"),
    (dict(deformed_origin=(0, 0, -4)), ValueError, "must be indices from 0 to 2\\^48"),
    (dict(source_shape=(2, 2, 2**60)), ValueError, "must be indices from 0 to 2\\^48"),
    (dict(phi=np.eye(3, dtype=np.float32)), ValueError, "phi needs at least 12 elements"),
    (dict(centre=np.zeros(2, np.float32)), ValueError, "centre needs at least 3 elements"),
    (dict(source_origin=(0, 0)), TypeError, "incompatible function arguments"),
])
def test_arguments_outside_the_contract_raise_before_writing(change, error, message):
    args = ok_args()
    args.update(change)
    out = args["deformed"]
    before = out.copy()
    with pytest.raises(error, match=r"^apply_phi_region\(\): .*" + message):
        apply_phi_region(*args.values())
    np.testing.assert_array_equal(out, before)


def test_deformed_sharing_memory_with_the_source_is_refused():
    raw = np.zeros(100, np.float32)
    args = ok_args()
    args.update(source=raw[:8].reshape(2, 2, 2), deformed=raw[4:12].reshape(2, 2, 2))
    with pytest.raises(ValueError, match="deformed must not share memory with source"):
        apply_phi_region(*args.values())


def test_inputs_are_converted():
    source = np.arange(27, dtype=np.float64).reshape(3, 3, 3)
    out = np.zeros((3, 3, 3), np.float32)
    apply_phi_region(source, np.zeros(3, np.int64), [3, 3, 3], out, (0, 0, 0), np.eye(4).tolist(), [0, 0, 0], 0)
    np.testing.assert_array_equal(out, source)
