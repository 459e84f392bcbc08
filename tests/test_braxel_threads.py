"""braxel results do not depend on the number of OpenMP threads."""

import os
import subprocess
import sys

import numpy as np
import pytest

import braxel
from arrays import assert_same_bits
from reference_braxel import moving_filter

# Large enough for every function to run its parallel loop; seeded so that each run sees the same data.
SCRIPT = """
import sys
import numpy as np
import braxel
from arrays import random_floats

rng = np.random.default_rng(5)
image = random_floats(rng, (20, 30, 70), special_fraction=0.01)
kernel = (rng.random((3, 3, 5)) * 4 - 2).astype(np.float32)
results = {}
for name in ("average", "variance"):
    results[name] = np.full(image.shape, 3.0, np.float32)
    getattr(braxel, name)(image, results[name], kernel)
a = rng.random((16, 16, 20, 3, 3)) * 2 - 1
entries = [np.ascontiguousarray(a[..., r, c], np.float32) for r in range(3) for c in range(3)]
outputs = [np.empty((16, 16, 20), np.float32) for _ in range(12)]
braxel.hessian(*entries, *outputs)
results["hessian"] = np.stack(outputs)
np.savez(sys.argv[1], image=image, kernel=kernel, **results)
"""


def run_with_threads(threads, path):
    tests = os.path.dirname(os.path.abspath(__file__))
    search = os.pathsep.join([os.path.dirname(braxel.__file__), tests])
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), PYTHONPATH=search)
    subprocess.run([sys.executable, "-c", SCRIPT, str(path)], env=env, check=True, timeout=120)
    with np.load(path) as saved:
        return dict(saved)


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    folder = tmp_path_factory.mktemp("threads")
    return {threads: run_with_threads(threads, folder / f"{threads}.npz") for threads in (1, 3)}


@pytest.mark.parametrize("name", ["average", "variance", "hessian"])
def test_one_thread_and_several_agree_bit_for_bit(results, name):
    assert_same_bits(results[3][name], results[1][name])


@pytest.mark.parametrize("name", ["average", "variance"])
def test_threaded_filters_match_the_reference(results, name):
    saved = results[3]
    expected = moving_filter(name, saved["image"], np.full(saved["image"].shape, 3.0, np.float32), saved["kernel"])
    assert_same_bits(saved[name], expected)
