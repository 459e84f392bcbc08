"""Global affine registration (vesmark.registration.affine)."""

import numpy as np
import pytest

from large_motion import make_case
from vesmark import registration
from vesmark.registration import Status


def points(shape, step=7):
    return np.indices(shape)[:, ::step, ::step, ::step].reshape(3, -1).T.astype(np.float64)


def worst_error(result, case):
    p = points(case.image1.shape)
    return float(np.max(np.linalg.norm(result.displacements(p) - case.displacements(p), axis=1)))


@pytest.fixture(scope="module")
def large():
    """64^3 texture moved by (15.4, -16.3, 12.8) voxels and 5 degrees about an oblique axis, strains 2e-3."""
    return make_case((64, 64, 64), translation=(15.4, -16.3, 12.8), angle_degrees=5.0, axis=(2.0, -1.0, 1.5),
                     seed=7)


def test_a_large_motion_is_recovered(large):
    result = registration.affine(large.image1, large.image2)
    assert result.status == Status.CONVERGED
    assert result.binnings == (2, 1) and len(result.level_iterations) == 2
    assert worst_error(result, large) < 0.02     # at the corners of the volume
    assert 0 < result.residual < 0.2
    # Without the translation search, Gauss-Newton from the identity cannot get there.
    lost = registration.affine(large.image1, large.image2, search=False)
    assert lost.status != Status.CONVERGED or worst_error(lost, large) > 1.0
    # A tighter tolerance takes more iterations, and does no worse.
    tight = registration.affine(large.image1, large.image2, tolerance=1e-5)
    assert tight.iterations > result.iterations and worst_error(tight, large) <= worst_error(result, large) + 1e-3


def test_the_map_convention(large):
    """phi about the centre (shape - 1) / 2 maps image1 to image2: applyPhi(image2, ..., phi, centre)
    brings image2 onto image1; matrix, about() and displacements() agree."""
    from Vesmark import applyPhi

    result = registration.affine(large.image1, large.image2)
    np.testing.assert_array_equal(result.centre, (31.5, 31.5, 31.5))
    back = np.full(large.image1.shape, np.nan, np.float32)
    applyPhi(large.image2, back, result.phi.astype(np.float32), result.centre.astype(np.float32), 1)
    inside = np.isfinite(back)
    assert np.count_nonzero(inside) > 0.3 * back.size
    assert np.corrcoef(back[inside], large.image1[inside])[0, 1] > 0.99
    node = np.array([10.0, 40.0, 22.0])
    about = result.about(node)
    np.testing.assert_allclose(about[:3, 3], result.displacements(node[None])[0], atol=1e-12)
    np.testing.assert_allclose(about[:3, :3], result.phi[:3, :3])
    m = result.matrix
    np.testing.assert_allclose(m[:3, :3] @ node + m[:3, 3], node + about[:3, 3], atol=1e-12)


def test_grey_levels_offset_and_scaled_change_nothing(large):
    result = registration.affine(large.image1, large.image2)
    scaled = registration.affine(large.image1, 3.0 * large.image2 - 250.0)
    np.testing.assert_allclose(scaled.phi, result.phi, atol=2e-4)
    assert scaled.residual == pytest.approx(result.residual, rel=1e-3)


def test_identity_and_a_small_map_on_one_level():
    case = make_case((48, 48, 48), translation=(0.6, -1.2, 0.3), angle_degrees=1.0, seed=3)
    same = registration.affine(case.image1, case.image1)
    assert same.status == Status.CONVERGED and same.iterations == 1
    np.testing.assert_allclose(same.phi, np.eye(4), atol=1e-6)
    one = registration.affine(case.image1, case.image2, levels=1, search=False)
    assert one.binnings == (1,) and one.status == Status.CONVERGED
    # Trilinear sampling's sub-voxel bias does not average out over a nearly uniform shift.
    assert worst_error(one, case) < 0.03
    # A given start is used as is: the true map converges at once.
    given = registration.affine(case.image1, case.image2, initial=case.phi, levels=1)
    assert given.iterations <= 3 and worst_error(given, case) < 0.03


def test_mask_leaves_out_what_does_not_move_with_the_rest(large):
    image1 = large.image1.copy()
    image1[:20] = 100.0 + 20.0 * np.random.default_rng(1).standard_normal((20, 64, 64))   # unrelated
    mask = np.ones(image1.shape, dtype=bool)
    mask[:22] = False
    result = registration.affine(image1, large.image2, mask=mask)
    assert result.status == Status.CONVERGED and worst_error(result, large) < 0.03


def test_failures_are_statuses():
    flat = np.full((32, 32, 32), 5.0, np.float32)
    assert registration.affine(flat, flat).status == Status.LOW_TEXTURE
    case = make_case((40, 40, 40), translation=(0, 0, 0), angle_degrees=0.0, strain=None, seed=2)
    far = np.eye(4)
    far[:3, 3] = (0.0, 0.0, 35.0)      # leaves an eighth of the volume in the other
    result = registration.affine(case.image1, case.image2, initial=far, levels=1)
    assert result.status == Status.NO_OVERLAP
    assert registration.affine(case.image1, case.image2, max_iterations=1, levels=1,
                               initial=np.eye(4) + 0.01).status == Status.ITERATION_LIMIT


@pytest.mark.parametrize("options, error, match", [
    ({"image1": np.zeros((8, 8))}, ValueError, "image1 must be a 3-D"),
    ({"image2": np.zeros((8, 8, 8), complex)}, TypeError, "image2 must hold real numbers"),
    ({"mask": np.ones((8, 8, 9), bool)}, ValueError, "mask must have the shape"),
    ({"mask": np.ones((8, 8, 8))}, TypeError, "mask must be a boolean"),
    ({"initial": np.eye(3)}, ValueError, "initial must be"),
    ({"initial": np.full((4, 4), np.nan)}, ValueError, "initial must be"),
    ({"levels": 0}, ValueError, "levels must be"),
    ({"levels": 2.0}, TypeError, "levels must be"),
    ({"levels": 3}, ValueError, "levels=3 bins"),
    ({"max_iterations": True}, TypeError, "max_iterations"),
    ({"tolerance": 0.0}, ValueError, "tolerance"),
    ({"min_overlap": 1.5}, ValueError, "min_overlap"),
    ({"search": 1}, TypeError, "search must be True or False"),
])
def test_bad_arguments(options, error, match):
    arguments = {"image1": np.zeros((8, 8, 8)), "image2": np.zeros((8, 8, 8)), **options}
    with pytest.raises(error, match=match):
        registration.affine(arguments.pop("image1"), arguments.pop("image2"), **arguments)
