"""No leaks: thousands of calls of every function, valid ones and ones that raise, leave the
resident memory of the process flat.

Each module runs in a child interpreter (a fresh heap, no other test's allocations). A round
calls every function two or three times: in place, through converted temporaries, and with an
argument that makes it raise. After warm-up rounds, the resident size read from /proc/self/statm
may grow by at most GROWTH_LIMIT over ROUNDS rounds: a leak of a hundred bytes per call exceeds it.
"""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from signatures import MODULES

HERE = Path(__file__).resolve().parent
ROUNDS = 2500  # every function appears two or three times in a round
WARMUP = 500
GROWTH_LIMIT = 256 * 1024

f32, f64, u8, u16, u32, i32 = np.float32, np.float64, np.uint8, np.uint16, np.uint32, np.int32


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def volume(shape=(4, 5, 6), dtype=f32, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.random(shape) * 10).astype(dtype)


def tetrahedra():
    nodes = np.array([[0, 0, 0], [4, 0, 0], [0, 4, 0], [0, 0, 4], [4, 4, 4]], dtype=f64)
    connectivity = np.array([[0, 1, 2, 3], [1, 2, 3, 4]], dtype=u32)
    labels = (np.indices((5, 5, 5)).sum(axis=0) > 4).astype(u32)
    return nodes, connectivity, labels


def calls(module):
    """(function, arguments) pairs: valid calls, calls through conversions, and calls that raise."""
    import Vesmark
    import braxel
    import quillon
    readonly = np.zeros(4, f32)
    readonly.flags.writeable = False
    if module == "Vesmark":
        image, out = volume(), np.zeros((4, 5, 6), f32)
        phi, centre = np.eye(4, dtype=f32), np.zeros(3, f32)
        grads = [volume(seed=s) for s in range(5)]
        M, A = np.zeros((12, 12)), np.zeros(12)
        diagram = np.ones((8, 8), u8)
        gm = np.array([[1.0, 2.0, 2.0, 1.0, -0.5, 1.0]])
        nodes, connectivity, labels = tetrahedra()
        gradient = volume((3, 5, 5, 5))
        images = volume((5, 5, 5)), volume((5, 5, 5), seed=1)
        return [
            (Vesmark.applyPhi, (image, out, phi, centre, 1)),
            (Vesmark.applyPhi, (image.astype(f64), out, phi.tolist(), [0, 0, 0], 0)),
            (Vesmark.applyPhi, (image, out, phi, centre, 3)),
            (Vesmark.binningChar, (volume(dtype=u8), np.zeros((2, 2, 3), u8), np.zeros(3, i32), 2)),
            (Vesmark.binningUInt, (volume(dtype=u16), np.zeros((2, 2, 3), u16), [0, 0, 0], 2)),
            (Vesmark.binningFloat, (image, np.zeros((2, 2, 3), f32), np.zeros(3, i32), 2)),
            (Vesmark.binningFloat, (image, np.zeros((3, 3, 3), f32), np.zeros(3, i32), 2)),
            (Vesmark.computeDICoperators, (*grads, M, A)),
            (Vesmark.computeDICoperators, (*grads, M, np.zeros(11))),
            (Vesmark.computeDICjacobian, (*grads, A)),
            (Vesmark.computeDICjacobian, (*grads, A.tolist())),
            (Vesmark.computeDICoperatorsGM, (*grads, diagram, gm, M, A)),
            (Vesmark.computeDICoperatorsGM, (*grads, diagram + 1, gm, M, A)),
            (Vesmark.applyMeshTransformation, (images[0], labels, np.zeros((5, 5, 5), f32), connectivity, nodes,
                                               np.full((5, 3), 0.25), 2)),
            (Vesmark.applyMeshTransformation, (images[0], labels, images[0], connectivity, nodes,
                                               np.zeros((5, 3)), 1)),
            (Vesmark.computeGradientPerTet, (labels, gradient, connectivity, nodes, np.zeros((2, 3)))),
            (Vesmark.computeGradientPerTet, (labels, gradient, connectivity + 9, nodes, np.zeros((2, 3)))),
            (Vesmark.computeDICglobalMatrix, (labels, gradient, connectivity, nodes, np.zeros((15, 15)))),
            (Vesmark.computeDICglobalMatrix, (labels, gradient, connectivity, nodes, np.zeros((15, 14)))),
            (Vesmark.computeDICglobalVector, (labels, gradient, *images, connectivity, nodes, np.zeros(15))),
            (Vesmark.computeDICglobalVector, (labels, gradient, *images, connectivity, nodes, readonly)),
            (Vesmark.computeGMresidualAndPhase, (*grads[:2], diagram, gm, np.zeros((4, 5, 6), f32),
                                                 np.zeros((4, 5, 6), u8))),
            (Vesmark.computeGMresidualAndPhase, (*grads[:2], diagram, gm[:, :5], np.zeros((4, 5, 6), f32),
                                                 np.zeros((4, 5, 6), u8))),
            (Vesmark.pixelSearch, (volume((2, 2, 2)), image, np.zeros(4, f32))),
            (Vesmark.pixelSearch, (image, volume((2, 2, 2)), np.zeros(4, f32))),
        ]
    if module == "quillon":
        faces = [[0, 1, 2], [0, 2, 3], [0, 3, 1], [1, 3, 2]]
        vertices = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
        points = np.array([[1, 2, 3], [0, 0, 0], [3, 4, 5]], dtype=i32)
        return [
            (quillon.computeCorrelationFunction, (volume((7, 7, 7)), np.zeros((5, 2)), 1, 1)),
            (quillon.computeCorrelationFunction, (volume((7, 7, 7)), np.zeros((5, 2)), 2, 2)),
            (quillon.computeCorrelationFunction, (volume((2, 2, 2)), np.zeros((9, 2)), 1, 1)),
            (quillon.computeCurvatures, (faces, vertices)),
            (quillon.computeCurvatures, ((tuple(f) for f in faces), np.array(vertices))),
            (quillon.computeCurvatures, ([[0, 1, 9]], vertices)),
            (quillon.computeCurvatures, ([[0, 1, -1]], vertices)),
            (quillon.porosityFieldBinary, (volume(dtype=u8), points, np.array([1, 2, 0], i32), np.zeros(3, f32))),
            (quillon.porosityFieldBinary, (volume(dtype=u8), points.tolist(), [1, 2, 0], np.zeros(3, f32))),
            (quillon.porosityFieldBinary, (volume(dtype=u8), points, np.array([1, 2], i32), np.zeros(3, f32))),
        ]
    image = volume((6, 6, 6))
    kernel = np.ones((3, 3, 3), f32)
    entries = [volume((3, 3, 3), seed=s) for s in range(9)]
    outputs = [np.zeros((3, 3, 3), f32) for _ in range(12)]
    return [
        (braxel.average, (image, np.zeros((6, 6, 6), f32), kernel)),
        (braxel.average, (image.astype(f64), np.zeros((6, 6, 6), f32), kernel.tolist())),
        (braxel.variance, (image, np.zeros((6, 6, 6), f32), kernel)),
        (braxel.variance, (image, np.zeros((6, 6, 6), f32), np.ones((2, 3, 3), f32))),
        (braxel.hessian, (*entries, *outputs)),
        (braxel.hessian, (*entries, *outputs[:11], readonly)),
    ]


def child(module):
    """Runs in the child: prints the resident growth over ROUNDS rounds of calls."""
    table = calls(module)

    def round_of(count):
        for _ in range(count):
            for function, args in table:
                # A generator is used up by the call that reads it: make a fresh one each time.
                args = tuple((tuple(f) for f in [[0, 1, 2], [0, 2, 3], [0, 3, 1], [1, 3, 2]])
                             if type(a).__name__ == "generator" else a for a in args)
                try:
                    function(*args)
                except (TypeError, ValueError):
                    pass

    # The first thousands of calls may still grow the heaps once (thread pools, arenas); a leak
    # grows them in every round: measure a second stretch of rounds after a first one.
    round_of(WARMUP)
    round_of(ROUNDS)
    before = resident_bytes()
    round_of(ROUNDS)
    print(resident_bytes() - before)


sanitized = "asan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(sanitized, reason="the sanitizer's quarantine holds freed memory: resident size is no measure")
@pytest.mark.parametrize("module", MODULES)
def test_resident_memory_stays_flat(module):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE)] + [p for p in sys.path if p]))
    code = "import sys, test_memory; test_memory.child(sys.argv[1])"
    result = subprocess.run([sys.executable, "-c", code, module], env=env, capture_output=True, text=True,
                            timeout=600)
    assert result.returncode == 0, result.stderr[-4000:]
    growth = int(result.stdout.split()[-1])
    assert growth <= GROWTH_LIMIT, f"{module}: resident size grew by {growth} bytes over {ROUNDS} rounds of calls"


@pytest.mark.parametrize("module", MODULES)
def test_the_calls_table_covers_every_function(module):
    assert {function.__name__ for function, _ in calls(module)} == set(MODULES[module])
