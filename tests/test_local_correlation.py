"""Operators of local correlation: plain, Gaussian-mixture, and the mixture residual and phases."""

import importlib.util
import pathlib
import re

import numpy as np
import pytest
from arrays import assert_same_bits, random_floats
from reference_local_correlation import operators, operators_gm, residual_and_phase

from Vesmark import (computeDICjacobian, computeDICoperators, computeDICoperatorsGM,
                     computeGMresidualAndPhase)

SHAPES = [(5, 6, 7), (4, 3, 2), (1, 1, 1), (2, 9, 4), (3, 1, 8)]


def volumes(rng, shape, image_specials=0.1, gradient_specials=0.0):
    """image1, image2, gradZ, gradY, gradX."""
    images = [random_floats(rng, shape, special_fraction=image_specials) for _ in range(2)]
    gradients = [random_floats(rng, shape, special_fraction=gradient_specials) for _ in range(3)]
    return images + gradients


def with_nan_only(rng, shape, fraction=0.15):
    values = random_floats(rng, shape, special_fraction=0.0)
    values[rng.random(shape) < fraction] = np.nan
    return values


def run_operators(*inputs):
    M = np.full((12, 12), 7.0)
    A = np.full(12, 7.0)
    computeDICoperators(*inputs, M, A)
    return M, A


def run_jacobian(*inputs):
    A = np.full(12, 7.0)
    computeDICjacobian(*inputs, A)
    return A


def run_operators_gm(*inputs):
    M = np.full((12, 12), 7.0)
    A = np.full(12, 7.0)
    computeDICoperatorsGM(*inputs, M, A)
    return M, A


def mixture(rng, K, nr=12, nc=14, zero_fraction=0.2):
    """A diagram with labels 0 to K and K components with random parameters."""
    diagram = rng.integers(1, K + 1, size=(nr, nc)).astype(np.uint8) if K else np.zeros((nr, nc), np.uint8)
    diagram[rng.random((nr, nc)) < zero_fraction] = 0
    parameters = np.column_stack([
        rng.uniform(0.1, 3.0, K),   # amplitude
        rng.uniform(0, nr, K),      # mu1
        rng.uniform(0, nc, K),      # mu2
        rng.uniform(0.01, 1.0, K),  # p11
        rng.uniform(-0.5, 0.5, K),  # p12
        rng.uniform(0.01, 1.0, K),  # p22
    ])
    return diagram, parameters


def grey_levels(rng, shape, n):
    """Grey levels mostly inside a diagram of n levels, some beyond it on both sides, some NaN or infinite."""
    values = rng.uniform(-3, n + 3, shape).astype(np.float32)
    specials = rng.random(shape)
    values[specials < 0.05] = np.nan
    values[(specials >= 0.05) & (specials < 0.07)] = np.inf
    values[(specials >= 0.07) & (specials < 0.09)] = -np.inf
    values[(specials >= 0.09) & (specials < 0.11)] = 1e10
    return values


# ---- plain operators -----------------------------------------------------------------------

# (rng, shape) -> the five volumes of the plain operators.
INPUTS = {
    "nan images": lambda rng, shape: [with_nan_only(rng, shape), with_nan_only(rng, shape)] + volumes(rng, shape)[2:],
    "specials everywhere": lambda rng, shape: volumes(rng, shape, image_specials=0.1, gradient_specials=0.03),
}


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("case", INPUTS)
def test_operators_and_jacobian_match_reference_bit_for_bit(shape, case):
    rng = np.random.default_rng(sum(shape))
    inputs = INPUTS[case](rng, shape)
    expected_M, expected_A = operators(*inputs)
    M, A = run_operators(*inputs)
    assert_same_bits(M, expected_M)
    assert_same_bits(A, expected_A)
    assert_same_bits(run_jacobian(*inputs), A)


@pytest.mark.parametrize("larger", [["image2"], ["gradZ"], ["gradX"], ["image2", "gradZ", "gradY", "gradX"]])
def test_plain_operators_read_the_first_voxels_of_larger_arrays(larger):
    # The other volumes are read at image1's flat indices: any array holding that many will do.
    rng = np.random.default_rng(len(larger[0]) + len(larger))
    shape = (3, 4, 5)
    inputs = volumes(rng, shape, image_specials=0.1, gradient_specials=0.03)
    expected_M, expected_A = operators(*inputs)
    names = ["image1", "image2", "gradZ", "gradY", "gradX"]
    grown = list(inputs)
    for name in larger:
        k = names.index(name)
        extra = random_floats(rng, (23,), special_fraction=0.3)
        flat = np.concatenate([inputs[k].reshape(-1), extra])
        grown[k] = flat if k % 2 else flat[:80].reshape(4, 4, 5)  # a longer 1-D array or a larger volume
    M, A = run_operators(*grown)
    assert_same_bits(M, expected_M)
    assert_same_bits(A, expected_A)
    assert_same_bits(run_jacobian(*grown), expected_A)


def test_identities_of_the_plain_operators():
    rng = np.random.default_rng(3)
    shape = (6, 7, 8)
    image = with_nan_only(rng, shape)
    gradients = volumes(rng, shape)[2:]
    M, A = run_operators(image, image, *gradients)
    assert np.array_equal(M, M.T)
    assert np.all(np.diag(M) >= 0)
    assert np.array_equal(A, np.zeros(12)) and not np.any(np.signbit(A))
    # The same M as against another second image: only the voxels where both images are NaN-free count.
    other = image + np.float32(1.5)
    M_other, A_other = run_operators(image, other, *gradients)
    assert_same_bits(M_other, M)
    assert not np.array_equal(A_other, A)
    # Outputs are cleared on every call, never accumulated.
    assert_same_bits(run_operators(image, other, *gradients)[1], A_other)


def test_single_voxel_has_translation_rows_only():
    gz, gy, gx = (np.full((1, 1, 1), v, np.float32) for v in (2.0, -3.0, 0.5))
    M, A = run_operators(np.ones((1, 1, 1), np.float32), np.zeros((1, 1, 1), np.float32), gz, gy, gx)
    J = np.zeros(12)
    J[[3, 7, 11]] = 2.0, -3.0, 0.5
    np.testing.assert_array_equal(M, np.outer(J, J))
    np.testing.assert_array_equal(A, J)


def test_even_extent_coordinates_are_half_integers():
    # One counted voxel at x = 1 of nx = 2 (coordinate +0.5), gradient along x only: J[10] = 0.5.
    image1 = np.array([[[np.nan, 1.0]]], np.float32)
    zeros = np.zeros_like(image1)
    A = run_jacobian(image1, zeros, zeros, zeros, np.ones_like(image1))
    expected = np.zeros(12)
    expected[8], expected[9], expected[10], expected[11] = 0.0, 0.0, 0.5, 1.0
    np.testing.assert_array_equal(A, expected)


@pytest.mark.parametrize("shape", [(0, 4, 4), (3, 0, 2), (2, 2, 0), (2**28, 2**24, 0)])
def test_empty_volume_clears_the_outputs(shape):
    from adversarial_watchdog import ends_within
    empty = np.empty(shape, np.float32)
    with ends_within():
        M, A = run_operators(empty, empty, empty, empty, empty)
        assert not M.any() and not A.any()
        assert not run_jacobian(empty, empty, empty, empty, empty).any()


@pytest.mark.parametrize("diagram", [np.ones((3, 4), np.uint8), np.zeros((0, 0), np.uint8)],
                         ids=["diagram", "no-diagram"])
@pytest.mark.parametrize("shape", [(0, 4, 4), (2**28, 2**24, 0)])
def test_empty_volume_reads_no_diagram(shape, diagram):
    from adversarial_watchdog import ends_within
    empty = np.empty(shape, np.float32)
    memory = np.full(8, 7.0, np.float32), np.full(8, 7, np.uint8)
    with ends_within():
        M, A = run_operators_gm(empty, empty, empty, empty, empty, diagram, np.ones((1, 6)))
        assert not M.any() and not A.any()
        computeGMresidualAndPhase(empty, empty, diagram, np.ones((1, 6)), memory[0][:0].reshape(shape),
                                  memory[1][:0].reshape(shape))
    assert np.all(memory[0] == 7.0) and np.all(memory[1] == 7)


def test_all_nan_first_image_gives_zeros():
    rng = np.random.default_rng(4)
    inputs = volumes(rng, (3, 4, 5))
    inputs[0][...] = np.nan
    M, A = run_operators(*inputs)
    assert not M.any() and not A.any()


def test_nan_gradient_at_a_counted_voxel_spreads_to_its_entries():
    rng = np.random.default_rng(5)
    inputs = [a.astype(np.float32) for a in rng.normal(size=(5, 3, 3, 3))]
    inputs[3][1, 1, 1] = np.nan  # gy at the centre voxel: coordinates 0, so J[4..7] = (NaN, NaN, NaN, NaN)
    M, A = run_operators(*inputs)
    rows = np.zeros(12, bool)
    rows[4:8] = True
    assert np.all(np.isnan(A) == rows)
    assert np.all(np.isnan(M) == (rows[:, None] | rows[None, :]))


# ---- Gaussian-mixture operators ----------------------------------------------------------------

@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("K", [1, 3, 255])
def test_gm_operators_match_reference_bit_for_bit(shape, K):
    rng = np.random.default_rng(sum(shape) * 7 + K)
    diagram, parameters = mixture(rng, K)
    image1 = grey_levels(rng, shape, diagram.shape[0])
    image2 = grey_levels(rng, shape, diagram.shape[1])
    gradients = volumes(rng, shape, gradient_specials=0.02)[2:]
    expected_M, expected_A = operators_gm(image1, image2, *gradients, diagram, parameters)
    M, A = run_operators_gm(image1, image2, *gradients, diagram, parameters)
    assert_same_bits(M, expected_M)
    assert_same_bits(A, expected_A)


def test_gm_with_one_unit_component_is_the_plain_operator():
    # mu = 0, p12 = -1, p22 = 1: res = image2 - image1. Grey levels in [1, 2) subtract exactly in
    # single precision, so A agrees bit for bit too.
    rng = np.random.default_rng(6)
    shape = (5, 6, 7)
    image1 = rng.uniform(1, 2, shape).astype(np.float32)
    image2 = rng.uniform(1, 2, shape).astype(np.float32)
    image2[rng.random(shape) < 0.2] = np.nan
    gradients = volumes(rng, shape)[2:]
    parameters = np.array([[1.0, 0.0, 0.0, 1.0, -1.0, 1.0]])
    diagram = np.ones((4, 4), np.uint8)
    M, A = run_operators(image1, image2, *gradients)
    M_gm, A_gm = run_operators_gm(image1, image2, *gradients, diagram, parameters)
    assert_same_bits(M_gm, M)
    assert_same_bits(A_gm, A)


@pytest.mark.parametrize("grey1, grey2, cell", [
    (-3.7, 1.0, (0, 1)),          # negative grey level: row 0
    (2.9, 10000.0, (2, 15)),      # beyond the diagram: last column
    (np.nan, 3.0, (0, 3)),        # NaN image1 is not screened: row 0
    (np.inf, 5.5, (0, 5)),        # beyond the int32 range: truncates to INT32_MIN, then row 0
])
def test_lookup_clamps_into_the_diagram(grey1, grey2, cell):
    diagram = np.zeros((8, 16), np.uint8)
    diagram[cell] = 1
    parameters = np.array([[1.0, 0.5, 0.25, 1.0, 0.5, 2.0]])
    ones = np.ones((1, 1, 1), np.float32)
    image1 = np.full((1, 1, 1), grey1, np.float32)
    image2 = np.full((1, 1, 1), grey2, np.float32)
    M, A = run_operators_gm(image1, image2, ones, ones, ones, diagram, parameters)
    assert M[3, 3] == 2.0  # the voxel counted, with weight p22
    expected_A = -((float(image1[0, 0, 0]) - 0.5) * 0.5 + (float(image2[0, 0, 0]) - 0.25) * 2.0)
    assert_same_bits(A[3], np.float64(expected_A))
    # The residual function looks its labels up the same way.
    phases = np.zeros((1, 1, 1), np.uint8)
    computeGMresidualAndPhase(image1, image2, diagram, parameters, np.zeros((1, 1, 1), np.float32), phases)
    assert phases[0, 0, 0] == 1
    diagram[cell] = 0
    M, A = run_operators_gm(image1, image2, ones, ones, ones, diagram, parameters)
    assert not M.any() and not A.any()


# ---- mixture residual and phases ---------------------------------------------------------------

def check_residual_and_phase(rng, image1, image2, diagram, parameters):
    """Runs computeGMresidualAndPhase over random outputs and compares it with the reference bit for
    bit; returns the outputs."""
    residual = random_floats(rng, image1.shape)
    phases = rng.integers(0, 256, image1.shape).astype(np.uint8)
    expected_residual, expected_phases = residual_and_phase(image1, image2, diagram, parameters, residual, phases)
    computeGMresidualAndPhase(image1, image2, diagram, parameters, residual, phases)
    assert_same_bits(residual, expected_residual)
    np.testing.assert_array_equal(phases, expected_phases)
    return residual, phases


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("K", [1, 4, 255])
def test_residual_and_phase_match_reference_bit_for_bit(shape, K):
    rng = np.random.default_rng(sum(shape) * 11 + K)
    diagram, parameters = mixture(rng, K)
    image1 = grey_levels(rng, shape, diagram.shape[0])
    image2 = grey_levels(rng, shape, diagram.shape[1])
    check_residual_and_phase(rng, image1, image2, diagram, parameters)


def test_residual_keeps_outputs_where_image2_is_nan_and_zeroes_label_0():
    diagram = np.zeros((4, 4), np.uint8)
    diagram[1, :] = 1
    parameters = np.array([[2.0, 1.0, 1.0, 1.0, 0.0, 1.0]])
    image1 = np.array([[[1.5, 1.5, 3.0]]], np.float32)
    image2 = np.array([[[np.nan, 2.0, 2.0]]], np.float32)
    residual = np.full((1, 1, 3), 9.0, np.float32)
    phases = np.full((1, 1, 3), 9, np.uint8)
    computeGMresidualAndPhase(image1, image2, diagram, parameters, residual, phases)
    assert residual[0, 0, 0] == 9.0 and phases[0, 0, 0] == 9
    assert phases[0, 0, 1] == 1 and residual[0, 0, 1] == np.float32(0.5 * (1.0 + 0.25) - np.log(2.0))
    assert phases[0, 0, 2] == 0 and residual[0, 0, 2] == 0.0


def test_residual_may_be_an_image_itself_but_not_laid_over_the_inputs():
    # Found by the adversarial campaign: outputs sharing memory with the inputs changed what later
    # voxels read (phases over the diagram, residual shifted over an image).
    rng = np.random.default_rng(3)
    diagram, parameters = mixture(rng, 3)
    image1 = grey_levels(rng, (3, 4, 5), diagram.shape[0])
    image2 = grey_levels(rng, (3, 4, 5), diagram.shape[1])
    # Voxels whose image2 is NaN keep their residual: in place, their image1 value.
    expected_residual, expected_phases = residual_and_phase(image1, image2, diagram, parameters,
                                                            image1.copy(), np.zeros(image1.shape, np.uint8))
    in_place, phases = image1.copy(), np.zeros(image1.shape, np.uint8)
    computeGMresidualAndPhase(in_place, image2, diagram, parameters, in_place, phases)
    assert_same_bits(in_place, expected_residual)
    np.testing.assert_array_equal(phases, expected_phases)

    raw = np.zeros(image1.size + 4, np.float32)
    laid_image1 = raw[:image1.size].reshape(image1.shape)
    laid_image1[...] = image1
    shifted_residual = raw[1:image1.size + 1].reshape(image1.shape)
    table = np.zeros(diagram.size + image1.size, np.uint8)
    laid_diagram = table[:diagram.size].reshape(diagram.shape)
    laid_diagram[...] = diagram
    phases_over_diagram = table[3:3 + image1.size].reshape(image1.shape)
    for args, message in [
        ((laid_image1, image2, diagram, parameters, shifted_residual, np.zeros(image1.shape, np.uint8)),
         "residual must be image1 itself or share no memory with it"),
        ((image1, image2, laid_diagram, parameters, np.zeros_like(image1), phases_over_diagram),
         "phases must not share memory with phaseDiagram"),
    ]:
        before = raw.copy(), table.copy()
        with pytest.raises(ValueError, match=message):
            computeGMresidualAndPhase(*args)
        np.testing.assert_array_equal(raw, before[0])
        np.testing.assert_array_equal(table, before[1])


@pytest.mark.parametrize("amplitudes, expected", [
    ((1.0, 1.0), 0.5),             # a tie keeps the first component
    ((-1.0, 1.0), np.nan),         # a NaN first value stays
    ((1.0, -1.0), 0.5),            # a later NaN never replaces the minimum
    ((1.0, np.e), 0.5 - 1.0),      # a strictly smaller later value does
])
def test_residual_minimum_over_components(amplitudes, expected):
    parameters = np.array([[a, 0.0, 0.0, 1.0, 0.0, 0.0] for a in amplitudes])
    image = np.ones((1, 1, 1), np.float32)  # d1 = 1: every component's 0.5 Q is 0.5
    residual = np.zeros((1, 1, 1), np.float32)
    phases = np.zeros((1, 1, 1), np.uint8)
    computeGMresidualAndPhase(image, image, np.ones((2, 2), np.uint8), parameters, residual, phases)
    np.testing.assert_array_equal(residual, np.full((1, 1, 1), expected, np.float32))


# ---- argument checks -------------------------------------------------------------------------

def gm_call(function):
    """A valid call of `function` on a small volume, with any argument replaceable by name."""
    shape = (3, 4, 5)
    arguments = {
        "image1": np.ones(shape, np.float32), "image2": np.ones(shape, np.float32),
        "gradZ": np.ones(shape, np.float32), "gradY": np.ones(shape, np.float32), "gradX": np.ones(shape, np.float32),
        "phaseDiagram": np.array([[0, 1], [2, 2]], np.uint8), "gmParameters": np.ones((2, 6)),
        "M": np.full((12, 12), 7.0), "A": np.full(12, 7.0),
        "residual": np.full(shape, 7.0, np.float32), "phases": np.full(shape, 7, np.uint8),
    }
    names = {
        computeDICoperators: ["image1", "image2", "gradZ", "gradY", "gradX", "M", "A"],
        computeDICjacobian: ["image1", "image2", "gradZ", "gradY", "gradX", "A"],
        computeDICoperatorsGM: ["image1", "image2", "gradZ", "gradY", "gradX", "phaseDiagram", "gmParameters",
                                "M", "A"],
        computeGMresidualAndPhase: ["image1", "image2", "phaseDiagram", "gmParameters", "residual", "phases"],
    }[function]
    return arguments, names


@pytest.mark.parametrize("function, name, value, error, message", [
    (computeDICoperators, "M", np.zeros(143), ValueError, "M needs at least 144 elements"),
    (computeDICoperators, "A", np.zeros(11), ValueError, "A needs at least 12 elements"),
    (computeDICoperators, "M", np.zeros((12, 12), np.float32), TypeError, "M must be a float64"),
    (computeDICoperators, "A", [0.0] * 12, TypeError, "A must be a float64"),
    (computeDICoperators, "image1", np.ones((3, 20), np.float32), ValueError, "image1 must have at least 3"),
    (computeDICoperators, "gradY", np.ones((3, 4, 4), np.float32), ValueError,
     "gradY needs at least 60 elements (one per voxel of image1 of shape (3, 4, 5)), got shape (3, 4, 4)"),
    (computeDICjacobian, "A", np.zeros(11), ValueError, "A needs at least 12 elements"),
    (computeDICjacobian, "image2", np.ones(59, np.float32), ValueError, "image2 needs at least 60 elements"),
    (computeDICoperatorsGM, "gmParameters", np.ones((2, 5)), ValueError, "gmParameters must have shape (K, 6)"),
    (computeDICoperatorsGM, "gmParameters", np.ones((1, 6)), ValueError,
     "the voxel (0, 0, 0) has label 2 in phaseDiagram but gmParameters of shape (1, 6) has no row 1 for it"),
    (computeDICoperatorsGM, "gradX", np.ones((3, 4, 6), np.float32), ValueError,
     "gradX has shape (3, 4, 6) but must have as many elements as image1"),
    (computeDICoperatorsGM, "phaseDiagram", np.ones(4, np.uint8), ValueError, "phaseDiagram must have at least 2"),
    (computeDICoperatorsGM, "phaseDiagram", np.ones((0, 3), np.uint8), ValueError,
     "phaseDiagram of shape (0, 3) has no entry"),
    (computeDICoperatorsGM, "M", np.zeros(12), ValueError, "M needs at least 144 elements"),
    (computeGMresidualAndPhase, "gmParameters", np.ones((2, 6, 1)), ValueError,
     "gmParameters must have shape (K, 6), got shape (2, 6, 1)"),
    (computeGMresidualAndPhase, "residual", np.zeros((3, 4, 4), np.float32), ValueError, "residual has shape"),
    (computeGMresidualAndPhase, "phases", np.zeros((3, 4, 5), np.int8), TypeError, "phases must be a uint8"),
])
def test_bad_arguments_raise_before_writing(function, name, value, error, message):
    arguments, names = gm_call(function)
    arguments[name] = value
    outputs = {n: arguments[n].copy() for n in ("M", "A", "residual", "phases") if n in names}
    with pytest.raises(error, match="^" + re.escape(f"{function.__name__}(): {message}")):
        function(*(arguments[n] for n in names))
    for n, before in outputs.items():
        assert_same_bits(arguments[n], before)


def test_read_only_output_is_refused():
    arguments, names = gm_call(computeDICoperators)
    arguments["M"].flags.writeable = False
    with pytest.raises(ValueError, match="M is read-only"):
        computeDICoperators(*(arguments[n] for n in names))


# ---- labels without a row of gmParameters -------------------------------------------------------

@pytest.mark.parametrize("K, largest_label", [(0, 0), (0, 4), (2, 5), (3, 255)])
def test_residual_takes_labels_above_the_components(K, largest_label):
    # The minimum runs over all K rows whatever the label: no row is read by label, K = 0 gives 0.
    rng = np.random.default_rng(100 + K + largest_label)
    _, parameters = mixture(rng, K)
    diagram = rng.integers(0, largest_label + 1, size=(12, 14)).astype(np.uint8)
    diagram[rng.random(diagram.shape) < 0.2] = 0
    shape = (4, 5, 6)
    image1 = grey_levels(rng, shape, diagram.shape[0])
    image2 = grey_levels(rng, shape, diagram.shape[1])
    residual, phases = check_residual_and_phase(rng, image1, image2, diagram, parameters)
    if K == 0:
        counted = ~np.isnan(image2)
        assert np.all(residual[counted] == 0.0) and not np.any(np.signbit(residual[counted]))
    if largest_label > K:
        assert np.any(phases[~np.isnan(image2)] > K)  # the case is exercised


def gm_voxels_over_rows(rng, shape, K, nr=12, nc=14, reached_rows=10):
    """A diagram whose rows from `reached_rows` on hold labels above K; grey levels of image1 below
    `reached_rows`, so that no voxel reaches those rows."""
    diagram, parameters = mixture(rng, K, nr, nc)
    diagram[reached_rows:, :] = rng.choice(np.array([K + 1, 255], np.uint8), size=(nr - reached_rows, nc))
    image1 = rng.uniform(-3, reached_rows - 0.01, shape).astype(np.float32)
    image1[rng.random(shape) < 0.05] = -np.inf  # clamped to row 0
    image2 = grey_levels(rng, shape, nc)
    return image1, image2, diagram, parameters


@pytest.mark.parametrize("K", [1, 3])
def test_gm_operators_take_labels_above_the_components_in_entries_no_voxel_reaches(K):
    rng = np.random.default_rng(200 + K)
    shape = (5, 6, 7)
    image1, image2, diagram, parameters = gm_voxels_over_rows(rng, shape, K)
    # A voxel whose image2 is NaN looks nothing up, whatever row its image1 would reach.
    image1[0, 0, 0], image2[0, 0, 0] = 11.5, np.nan
    gradients = volumes(rng, shape, gradient_specials=0.02)[2:]
    expected_M, expected_A = operators_gm(image1, image2, *gradients, diagram, parameters)
    M, A = run_operators_gm(image1, image2, *gradients, diagram, parameters)
    assert_same_bits(M, expected_M)
    assert_same_bits(A, expected_A)
    assert M.any()


@pytest.mark.parametrize("K, first, second, label", [
    (2, (0, 0, 0), None, 3),          # the first voxel
    (2, (2, 3, 4), (4, 5, 6), 3),     # the first of two, in C order
    (3, (4, 5, 6), None, 255),        # the last voxel, after many counted ones
    (0, (1, 1, 1), None, 7),          # no component at all
])
def test_gm_operators_refuse_a_counted_voxel_whose_label_has_no_row(K, first, second, label):
    rng = np.random.default_rng(300 + K)
    shape = (5, 6, 7)
    image1, image2, diagram, parameters = gm_voxels_over_rows(rng, shape, K)
    diagram[11, :] = label
    for voxel in (first, second):
        if voxel is not None:
            image1[voxel], image2[voxel] = 11.25, 3.5
    gradients = volumes(rng, shape)[2:]
    M, A = np.full((12, 12), 7.0), np.full(12, 7.0)
    message = (f"computeDICoperatorsGM(): the voxel {first} has label {label} in phaseDiagram but gmParameters "
               f"of shape ({K}, 6) has no row {label - 1} for it")
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        computeDICoperatorsGM(image1, image2, *gradients, diagram, parameters, M, A)
    assert np.all(M == 7.0) and np.all(A == 7.0)


# ---- registration example ----------------------------------------------------------------------

def load_example():
    path = pathlib.Path(__file__).resolve().parent.parent / "examples" / "registration.py"
    spec = importlib.util.spec_from_file_location("registration_example", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_registration_example_recovers_a_known_transform(capsys):
    """The example moves a 128^3 texture by about 20 voxels and 6 degrees and finds the map again."""
    load_example().main()
    printed = capsys.readouterr().out
    assert "CONVERGED" in printed
    error = float(printed.split("largest displacement error at the corners of the volume:")[1].split()[0])
    assert error < 0.01