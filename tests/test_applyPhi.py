"""Resampling of a volume by a homogeneous transform."""

import numpy as np
import pytest
from arrays import assert_same_bits, random_floats
from reference_image_kernels import apply_phi
from threads import COUNTS, SHAPES, results_by_thread_count

from Vesmark import applyPhi


def affine(linear=np.eye(3), translation=(0, 0, 0)):
    phi = np.eye(4, dtype=np.float32)
    phi[:3, :3] = linear
    phi[:3, 3] = translation
    return phi


def random_affine(rng, strength):
    return affine(np.eye(3) + rng.normal(0, strength, (3, 3)), rng.normal(0, 2, 3))


@pytest.mark.parametrize("order", [0, 1])
@pytest.mark.parametrize("in_shape, out_shape", [
    ((7, 8, 9), (7, 8, 9)),
    ((6, 9, 5), (8, 4, 7)),
    ((1, 9, 10), (1, 9, 10)),
    ((3, 2, 11), (5, 5, 5)),
])
def test_matches_reference_bit_for_bit(order, in_shape, out_shape):
    rng = np.random.default_rng(sum(in_shape) * 10 + order)
    source = random_floats(rng, in_shape, special_fraction=0.05)
    for trial in range(4):
        phi = random_affine(rng, 0.1 * trial)
        centre = rng.normal(np.array(in_shape) / 2, 1.0).astype(np.float32)
        out = rng.random(out_shape, dtype=np.float32)
        expected = apply_phi(source, out, phi, centre, order)
        applyPhi(source, out, phi, centre, order)
        assert_same_bits(out, expected)


# Each output row is written on one run of voxels whose ends are searched for: transforms whose
# positions cross the bounds anywhere along a row, slowly, steeply, backwards, or not at all.
def along_x(coefficients, translation=(0, 0, 0)):
    """Identity but for the dx coefficients (Phi[2], Phi[6], Phi[10])."""
    phi = affine(translation=translation)
    phi[:3, 2] = coefficients
    return phi


inf, nan = np.inf, np.nan
ROW_CASES = {
    "slow drift in x": (along_x((0, 0.0, 1e-6), (0, 0, 20.4)), (3, 5, 12)),
    "slow drift in z": (along_x((-3e-7, 0, 1), (-0.5, 0, 0)), (2, 5, 12)),
    "steep": (along_x((0, 0, 1e4), (0, 0, -3)), (3, 5, 300)),
    "steep in y": (along_x((0, -97.3, 1), (0, 2.2, 0)), (3, 5, 64)),
    "backwards": (along_x((0.02, -0.3, -1.0001), (0.4, 1.2, 260)), (3, 5, 12)),
    "zero coefficient": (along_x((0, 0, 0.0)), (3, 5, 12)),
    "negative zero": (along_x((-0.0, -0.0, -0.0), (0, 0, 3.5)), (3, 5, 12)),
    "long rows": (affine(np.array([[1, 0.01, 0.003], [0.02, 1, -0.04], [0.001, 0.03, 1.0002]]), (0.5, 3, -40)),
                  (10, 1, 12)),
    "infinite dx coefficient": (along_x((0, 0, inf)), (3, 5, 12)),
    "NaN dx coefficient": (along_x((nan, 0, 1)), (3, 5, 12)),
    "infinite dz coefficient": (affine(np.array([[inf, 0, 0], [0, 1, 0], [0, 0, 1]])), (3, 5, 12)),
    "overflowing row part": (affine(np.array([[1, 3e38, 0], [0, 1, 0], [-3e38, 0, 1]])), (3, 5, 12)),
    "overflowing along x": (along_x((0, 0, 3e37)), (3, 5, 12)),
    "infinite translation": (affine(translation=(0, -inf, 0)), (3, 5, 12)),
    "NaN centre": (affine(translation=(0, 0, 1)), (3, 5, nan)),
    "infinite centre": (affine(translation=(0, 0, 1)), (3, -inf, 5)),
}


@pytest.mark.parametrize("order", [0, 1])
@pytest.mark.parametrize("case", ROW_CASES)
def test_rows_cut_by_the_bounds_match_the_reference(order, case):
    phi, centre = ROW_CASES[case]
    centre = np.array(centre, np.float32)
    rng = np.random.default_rng(len(case))
    source = random_floats(rng, (6, 9, 40), special_fraction=0.05)
    out = rng.random((5, 8, 301), dtype=np.float32)
    expected = apply_phi(source, out, phi, centre, order)
    applyPhi(source, out, phi, centre, order)
    assert_same_bits(out, expected)


def test_identity_nearest_copies_the_input():
    source = random_floats(np.random.default_rng(0), (5, 6, 7))
    out = np.zeros_like(source)
    applyPhi(source, out, affine(), np.zeros(3, np.float32), 0)
    assert_same_bits(out, source)


def test_identity_trilinear_copies_the_interior_and_keeps_the_border():
    source = np.random.default_rng(0).normal(size=(5, 6, 7)).astype(np.float32)
    out = np.full_like(source, 42.0)
    applyPhi(source, out, affine(), np.zeros(3, np.float32), 1)
    np.testing.assert_array_equal(out[1:-1, 1:-1, 1:-1], source[1:-1, 1:-1, 1:-1])
    interior = np.zeros(source.shape, bool)
    interior[1:-1, 1:-1, 1:-1] = True
    assert np.all(out[~interior] == 42.0)


@pytest.mark.parametrize("shift", [1.0, 0.5])
def test_nearest_translation_along_x(shift):
    source = np.arange(4 * 5 * 6, dtype=np.float32).reshape(4, 5, 6)
    out = np.full_like(source, -7.0)
    applyPhi(source, out, affine(translation=(0, 0, shift)), np.zeros(3, np.float32), 0)
    np.testing.assert_array_equal(out[:, :, :-1], source[:, :, 1:])
    assert np.all(out[:, :, -1] == -7.0)


def test_trilinear_nan_neighbour_poisons_an_integer_position():
    source = np.ones((5, 5, 5), np.float32)
    source[2, 2, 3] = np.nan
    out = np.zeros_like(source)
    applyPhi(source, out, affine(), np.zeros(3, np.float32), 1)
    assert np.isnan(out[2, 2, 2]) and np.isnan(out[2, 2, 3])
    assert out[2, 2, 1] == 1.0


def test_nearest_never_reads_past_the_last_voxel():
    # x in [n - 0.5, n) passes the bounds test but rounds to n: that voxel keeps its value.
    source = np.arange(3 * 3 * 4, dtype=np.float32).reshape(3, 3, 4)
    out = np.full_like(source, -1.0)
    applyPhi(source, out, affine(translation=(0, 0, 0.75)), np.zeros(3, np.float32), 0)
    np.testing.assert_array_equal(out[:, :, :3], source[:, :, 1:])
    assert np.all(out[:, :, 3] == -1.0)


def test_positions_outside_leave_the_output_unchanged():
    source = np.ones((4, 4, 4), np.float32)
    out = np.full_like(source, 3.0)
    applyPhi(source, out, affine(translation=(100, 0, 0)), np.zeros(3, np.float32), 1)
    assert np.all(out == 3.0)


def test_flat_image_trilinear_writes_nothing_nearest_writes_all():
    source = np.random.default_rng(0).random((1, 6, 6), dtype=np.float32)
    out = np.zeros_like(source)
    applyPhi(source, out, affine(), np.zeros(3, np.float32), 1)
    assert np.all(out == 0.0)
    applyPhi(source, out, affine(), np.zeros(3, np.float32), 0)
    np.testing.assert_array_equal(out, source)


@pytest.mark.parametrize("order", [2, -1, 7])
def test_unsupported_order_raises_and_prints_nothing(order, capfd):
    source = np.ones((4, 4, 4), np.float32)
    out = np.zeros_like(source)
    with pytest.raises(ValueError, match=rf"^applyPhi\(\): Interpolation Order = {order} Not implemented$"):
        applyPhi(source, out, affine(), np.zeros(3, np.float32), order)
    assert np.all(out == 0.0)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("source, out, phi, centre, message", [
    (np.ones((4, 4), np.float32), np.ones((4, 4, 4), np.float32), np.eye(4), np.zeros(3),
     r"sourceImage must have at least 3 dimensions, got shape \(4, 4\)"),
    (np.ones((4, 4, 4), np.float32), np.ones(16, np.float32), np.eye(4), np.zeros(3),
     r"deformedImage must have at least 3 dimensions, got shape \(16,\)"),
    (np.ones((4, 4, 4), np.float32), np.ones((4, 4, 4), np.float32), np.eye(3), np.zeros(3),
     r"phi needs at least 12 elements"),
    (np.ones((4, 4, 4), np.float32), np.ones((4, 4, 4), np.float32), np.eye(4), np.zeros(2),
     r"centre needs at least 3 elements"),
])
def test_shapes_outside_the_contract_raise(source, out, phi, centre, message):
    before = out.copy()
    with pytest.raises(ValueError, match=r"^applyPhi\(\): " + message):
        applyPhi(source, out, phi, centre, 0)
    np.testing.assert_array_equal(out, before)


# ---- arguments the binding refuses or short-cuts (found by the adversarial campaign) --------

def test_deformed_image_sharing_memory_with_the_source_is_refused():
    raw = np.arange(200, dtype=np.float32)
    source, deformed = raw[:125].reshape(5, 5, 5), raw[2:127].reshape(5, 5, 5)
    before = raw.copy()
    with pytest.raises(ValueError, match="deformedImage must not share memory with sourceImage"):
        applyPhi(source, deformed, affine(translation=(0, 0, 1)), np.zeros(3, np.float32), 1)
    np.testing.assert_array_equal(raw, before)


# ---- threads ------------------------------------------------------------------------------------

THREADS_SCRIPT = """
import sys
import numpy as np
from Vesmark import applyPhi
from arrays import random_floats
from threads import SHAPES

rng = np.random.default_rng(8)
phi = np.eye(4, dtype=np.float32)
phi[:3, :3] += rng.normal(0, 0.1, (3, 3)).astype(np.float32)
results = {"phi": phi}
# The output one voxel larger than the source on two axes: some voxels map outside it.
for case, shape in {"large": (12, 17, 45), **SHAPES}.items():
    source = random_floats(rng, shape, special_fraction=0.02)
    centre = (np.array(shape, np.float32) - 1) / 2
    results[f"{case}: source"], results[f"{case}: centre"] = source, centre
    for order in (0, 1):
        out = np.full((shape[0] + 1, shape[1], shape[2] + 2), -2.0, np.float32)
        applyPhi(source, out, phi, centre, order)
        results[f"{case}: order {order}"] = out
np.savez(sys.argv[1], **results)
"""


@pytest.mark.parametrize("case", ["large", *SHAPES])
def test_results_do_not_depend_on_the_number_of_threads(threads_results, case):
    saved = threads_results[1]
    source, centre = saved[f"{case}: source"], saved[f"{case}: centre"]
    for order in (0, 1):
        key = f"{case}: order {order}"
        out = np.full(saved[key].shape, -2.0, np.float32)
        expected = apply_phi(source, out, saved["phi"], centre, order)
        for threads in COUNTS:
            assert_same_bits(threads_results[threads][key], expected)


@pytest.fixture(scope="module")
def threads_results(tmp_path_factory):
    return results_by_thread_count(THREADS_SCRIPT, tmp_path_factory.mktemp("applyPhi_threads"))
