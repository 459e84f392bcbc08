"""The thread counts every thread-sweep test runs, and the child processes that run them.

A kernel's result must not depend on how many OpenMP threads share its work: every sweep
compares each count of ``COUNTS`` (one thread, two, three — which divides no power-of-two
extent evenly — and more threads than the machine has cores, so that some get no work at
all) with one reference. The volumes of ``SHAPES`` stress the split of the work: a single
voxel (fewer voxels than threads), thin and skewed shapes (one long axis, the others of one
or two voxels, where a split along the wrong axis leaves threads idle or overlapping).

Kernels that take a thread count as an argument are swept in the test's own process over
``COUNTS`` (plus 0, the OpenMP default). Those that take the OpenMP default team are swept
in child processes, one per count (``OMP_NUM_THREADS`` is read once per process), by
``results_by_thread_count``.
"""

import os
import subprocess
import sys

_TESTS = os.path.dirname(os.path.abspath(__file__))


def _cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not Linux
        return os.cpu_count() or 1


#: 1, 2, 3 and more threads than cores.
COUNTS = (1, 2, 3, max(4, _cores() + 3))

#: Small volumes (z, y, x) whose split among threads is uneven: one voxel, skewed and thin ones.
SHAPES = {
    "one voxel": (1, 1, 1),
    "long x": (1, 2, 131),
    "long z": (67, 1, 2),
    "long y, odd": (3, 45, 1),
    "thin slab": (2, 19, 23),
}


def _search_path():
    """The directories of the extension modules the suite imports, then the tests'."""
    import braxel
    import Vesmark

    folders = [os.path.dirname(os.path.abspath(m.__file__)) for m in (Vesmark, braxel)]
    return os.pathsep.join(dict.fromkeys([*folders, _TESTS]))


def run_with_threads(script, threads, path, *, timeout=300):
    """Runs `script` (Python source reading the output path from ``sys.argv[1]`` and saving an
    ``.npz`` there) in a child process with ``OMP_NUM_THREADS=threads``; returns what it saved."""
    import numpy as np

    env = dict(os.environ, OMP_NUM_THREADS=str(threads), PYTHONPATH=_search_path())
    subprocess.run([sys.executable, "-c", script, str(path)], env=env, check=True, timeout=timeout)
    with np.load(path) as saved:
        return dict(saved)


def results_by_thread_count(script, folder, *, counts=COUNTS, timeout=300):
    """{threads: what `script` saved} for every count of `counts`, each in a child process."""
    return {threads: run_with_threads(script, threads, os.path.join(folder, f"{threads}.npz"), timeout=timeout)
            for threads in counts}
