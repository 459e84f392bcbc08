"""Volumes without voxels return at once, whatever their other extents.

Each of these calls once walked the huge extents of an array without voxels (2^28 planes of
2^24 rows of nothing) and never ended. Every case runs under a watchdog that ends the run
with the stacks dumped if the call takes more than a minute; the table gives the call and what
it leaves in its outputs.
"""

import numpy as np
import pytest
from adversarial_watchdog import ends_within
from arrays import assert_same_bits

import quillon
from Vesmark import applyPhi, binningFloat, computeGMresidualAndPhase, pixelSearch

HUGE_EMPTY = (2**28, 2**24, 0)


def apply_phi_into_empty_outputs():
    source = np.ones((3, 3, 3), np.float32)
    for shape in [(2**20, 0, 2**31 + 1), (2**31 + 1, 2**24, 0)]:
        applyPhi(source, np.empty(shape, np.float32), np.eye(4, dtype=np.float32), np.zeros(3, np.float32), 0)


def binning_of_an_empty_image():
    binned = np.zeros((1, 1, 1), np.float32)
    binningFloat(np.empty(HUGE_EMPTY, np.float32), binned, np.zeros(3, np.int32), 2**31 - 1)
    assert np.isnan(binned[0, 0, 0])  # 0 / 0, as for any empty block


def residual_of_empty_volumes():
    empty = np.empty(HUGE_EMPTY, np.float32)
    computeGMresidualAndPhase(empty, empty, np.ones((2, 2), np.uint8), np.ones((1, 6)), np.empty_like(empty),
                              np.empty(empty.shape, np.uint8))


def search_of_an_empty_image1_in_an_empty_image2():
    result = np.full(4, -5.0, np.float32)
    pixelSearch(np.empty((0, 1, 1), np.float32), np.empty((0, 2**20, 2**28), np.float32), result)
    assert_same_bits(result, np.zeros(4, np.float32))  # scores nothing


def porosity_of_an_empty_image():
    out = np.zeros(2, np.float32)
    quillon.porosityFieldBinary(np.empty(HUGE_EMPTY, np.uint8), np.zeros((2, 3), np.int32),
                                np.array([2**31 - 1, 5], np.int32), out)
    assert np.isnan(out).all()


def chunked_calls_on_numpy_volumes_without_voxels():
    # dask's automatic chunking divides by the voxel count: such volumes become one chunk.
    vd = pytest.importorskip("vesmark.dask")
    for shape in [HUGE_EMPTY, (0, 6, 7), (2**31 + 1, 0, 2**20)]:
        empty = np.empty(shape, np.float32)
        lazy = [vd.average(empty, np.ones((3, 3, 3))), vd.binning(empty, 2), vd.hessian(*[empty] * 9).val1,
                vd.apply_phi(empty, np.eye(4), np.zeros(3))]
        for result in lazy:
            assert result.numblocks == (1, 1, 1)
            assert result.compute(scheduler="sync").size == 0


@pytest.mark.parametrize("call", [apply_phi_into_empty_outputs, binning_of_an_empty_image, residual_of_empty_volumes,
                                  search_of_an_empty_image1_in_an_empty_image2, porosity_of_an_empty_image,
                                  chunked_calls_on_numpy_volumes_without_voxels],
                         ids=lambda f: f.__name__.replace("_", " "))
def test_returns_at_once(call):
    with ends_within():
        call()
