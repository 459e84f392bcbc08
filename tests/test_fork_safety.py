"""Threads survive fork(): after the parent has run a threaded function on a team of threads, the
workers of a fork-started multiprocessing pool run it too, and get the parent's results bit for bit.

GNU OpenMP does not survive fork(): a child that starts a team after its parent used one waits
forever. Each case runs in a child interpreter with two OpenMP threads and a timeout, so that a
regression fails the case instead of hanging the suite.
"""

import os
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

HERE = Path(__file__).resolve().parent
TIMEOUT = float(os.environ.get("FORK_TIMEOUT", "120"))


def tetrahedra():
    nodes = np.array([[0, 0, 0], [20, 0, 0], [0, 20, 0], [0, 0, 20], [20, 20, 20]], np.float64)
    connectivity = np.array([[0, 1, 2, 3], [1, 2, 3, 4]], np.uint32)
    labels = (np.indices((21, 21, 21)).sum(axis=0) > 20).astype(np.uint32)
    return nodes, connectivity, labels


def volume(*shape, seed=0):
    return np.random.default_rng(seed).random(shape, dtype=np.float32) * 10


def _apply_phi():
    import Vesmark
    phi = np.eye(4, dtype=np.float32)
    phi[:3, 3] = 0.25
    return Vesmark.applyPhi, [volume(64, 64, 64), np.zeros((64, 64, 64), np.float32), phi,
                              np.full(3, 32, np.float32), 1], [1]


def _binning(name, dtype):
    def call():
        import Vesmark
        image = (volume(128, 128, 128) * 20).astype(dtype)
        return getattr(Vesmark, name), [image, np.zeros((64, 64, 64), dtype), np.zeros(3, np.int32), 2], [1]
    return call


def _filter(name):
    def call():
        import braxel
        return getattr(braxel, name), [volume(64, 64, 64), np.zeros((64, 64, 64), np.float32),
                                       np.ones((3, 3, 3), np.float32)], [1]
    return call


def _mesh(name):
    """The mesh functions on two tetrahedra filling a 21^3 volume."""
    def call():
        import Vesmark
        nodes, connectivity, labels = tetrahedra()
        gradient = volume(3, 21, 21, 21)
        arguments = {
            "applyMeshTransformation": ([volume(21, 21, 21), labels, np.zeros((21, 21, 21), np.float32), connectivity,
                                         nodes, np.random.default_rng(2).random(nodes.shape) - 0.5, 0], [2]),
            "computeGradientPerTet": ([labels, gradient, connectivity, nodes, np.zeros((2, 3))], [4]),
            "computeDICglobalMatrix": ([labels, gradient, connectivity, nodes, np.zeros((15, 15))], [4]),
            "computeDICglobalVector": ([labels, gradient, volume(21, 21, 21, seed=3), volume(21, 21, 21, seed=4),
                                        connectivity, nodes, np.zeros(15)], [6]),
        }[name]
        return getattr(Vesmark, name), *arguments
    return call


def _pixel_search():
    import Vesmark
    return Vesmark.pixelSearch, [volume(8, 8, 8), volume(20, 20, 20, seed=1), np.zeros(4, np.float32)], [2]


def _hessian():
    import braxel
    return braxel.hessian, [volume(24, 24, 24, seed=s) for s in range(9)] + \
        [np.zeros((24, 24, 24), np.float32) for _ in range(12)], list(range(9, 21))


def _correlation_function():
    import quillon
    return quillon.computeCorrelationFunction, [volume(32, 32, 32), np.zeros((20, 2)), 1, 2], [1]


# name: () -> (function, arguments, indices of the outputs); large enough that the parent starts a team.
CALLS = {
    "applyPhi": _apply_phi,
    "binningChar": _binning("binningChar", np.uint8),
    "binningUInt": _binning("binningUInt", np.uint16),
    "binningFloat": _binning("binningFloat", np.float32),
    "pixelSearch": _pixel_search,
    "average": _filter("average"),
    "variance": _filter("variance"),
    "hessian": _hessian,
    "computeCorrelationFunction": _correlation_function,
    **{name: _mesh(name) for name in ("applyMeshTransformation", "computeGradientPerTet", "computeDICglobalMatrix",
                                      "computeDICglobalVector")},
}


CHILD = """
import multiprocessing, os, sys
import test_fork_safety as case

def results(_=None):
    function, arguments, outputs = case.CALLS[sys.argv[1]]()
    function(*arguments)
    return [arguments[k].tobytes() for k in outputs]

parent = results()
with multiprocessing.get_context("fork").Pool(2) as pool:
    workers = pool.map(results, range(2))
pid = os.fork()
if pid == 0:
    os._exit(0 if results() == parent else 3)
_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0, "os.fork child differs"
assert all(worker == parent for worker in workers), "pool worker differs"
print("forked children agree")
"""


@pytest.mark.cluster
@pytest.mark.parametrize("name", CALLS)
def test_forked_children_run_threaded_functions(name):
    search = os.pathsep.join([str(HERE)] + [p for p in sys.path if p])
    env = dict(os.environ, OMP_NUM_THREADS="2", PYTHONPATH=search)
    # A session of its own: a hang is ended with every process it forked.
    child = subprocess.Popen([sys.executable, "-c", CHILD, name], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        stdout, stderr = child.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
        pytest.fail(f"{name}: a child forked after the parent's call did not finish within {TIMEOUT} s")
    assert child.returncode == 0, stderr[-4000:]
    assert "forked children agree" in stdout

