"""braxel results do not depend on the number of OpenMP threads."""

import numpy as np
import pytest

from arrays import assert_same_bits
from reference_braxel import moving_filter
from threads import COUNTS, SHAPES, results_by_thread_count

# A volume large enough for every function to run its parallel loop, and the small skewed ones of
# threads.SHAPES; seeded so that each run sees the same data.
SCRIPT = """
import sys
import numpy as np
import braxel
from arrays import random_floats
from threads import SHAPES

rng = np.random.default_rng(5)
kernel = (rng.random((3, 3, 5)) * 4 - 2).astype(np.float32)
results = {"kernel": kernel}
for case, shape in {"large": (20, 30, 70), **SHAPES}.items():
    image = random_floats(rng, shape, special_fraction=0.01)
    results[f"{case}: image"] = image
    for name in ("average", "variance"):
        out = np.full(image.shape, 3.0, np.float32)
        getattr(braxel, name)(image, out, kernel)
        results[f"{case}: {name}"] = out
    a = rng.random((*shape, 3, 3)) * 2 - 1
    entries = [np.ascontiguousarray(a[..., r, c], np.float32) for r in range(3) for c in range(3)]
    outputs = [np.empty(shape, np.float32) for _ in range(12)]
    braxel.hessian(*entries, *outputs)
    results[f"{case}: hessian"] = np.stack(outputs)
np.savez(sys.argv[1], **results)
"""

CASES = ["large", *SHAPES]


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    return results_by_thread_count(SCRIPT, tmp_path_factory.mktemp("threads"))


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("name", ["average", "variance", "hessian"])
def test_every_thread_count_gives_one_threads_bits(results, name, case):
    for threads in COUNTS:
        assert_same_bits(results[threads][f"{case}: {name}"], results[1][f"{case}: {name}"])


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("name", ["average", "variance"])
def test_threaded_filters_match_the_reference(results, name, case):
    saved = results[COUNTS[-1]]
    image = saved[f"{case}: image"]
    expected = moving_filter(name, image, np.full(image.shape, 3.0, np.float32), saved["kernel"])
    assert_same_bits(saved[f"{case}: {name}"], expected)
