"""The package's native functions survive another thread rewriting their arguments during a call.

``vesmark._native`` releases the interpreter lock while its kernels run, so other Python
threads (a GUI, a dask worker thread, a user's thread pool) keep running and may write into the
very arrays a call reads. The node indices of connectivity are checked before the kernel runs;
if the kernel then read the caller's array again, a thread writing 2^32 - 1 into it between the
check and the read would send the kernel out of bounds (a segmentation fault, every time).

Each case runs in a child process for a few seconds (``VESMARK_RACE_SECONDS``, 3 by default;
10 s is the acceptance run): one thread alternates bad and good node indices in connectivity
while the main thread calls the function in a loop. Every call must either refuse the bad
indices with ValueError or return exactly the result of the good mesh.
"""

import os
import signal
import subprocess
import sys

import pytest

SECONDS = float(os.environ.get("VESMARK_RACE_SECONDS", "3"))

SCRIPT = """
import sys, threading, time
import numpy as np
from vesmark import _native
from reference_mesh_correlation import kuhn_mesh

function, seconds = sys.argv[1], float(sys.argv[2])
shape = (96, 96, 96)
nodes, good = kuhn_mesh((6, 6, 6), (95 / 6,) * 3)
c = good.copy()
labels = _native.label_voxels(shape, nodes, good, 0)
gradient = np.random.default_rng(1).random((3, *shape), dtype=np.float32)
if function == "label_voxels":
    call = lambda: _native.label_voxels(shape, nodes, c, 0)
    expected = [labels]
else:
    call = lambda: _native.global_matrix(labels, gradient, c, nodes, 0)
    expected = list(_native.global_matrix(labels, gradient, good, nodes, 0))

stop = threading.Event()
def rewrite():
    while not stop.is_set():
        c[:] = 2**32 - 1
        c[:] = good

writer = threading.Thread(target=rewrite)
writer.start()
calls = refused = 0
end = time.monotonic() + seconds
try:
    while time.monotonic() < end:
        calls += 1
        try:
            result = call()
        except ValueError as error:
            assert "is not a node index" in str(error), error
            refused += 1
            continue
        got = [result] if function == "label_voxels" else list(result)
        assert all(np.array_equal(a, b) for a, b in zip(got, expected)), "a result differs from the good mesh's"
finally:
    stop.set()
    writer.join()
print(calls, refused)
"""


@pytest.mark.parametrize("function", ["label_voxels", "global_matrix"])
def test_a_thread_rewriting_connectivity_during_the_call_cannot_crash_it(function):
    tests = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([tests] + [p for p in sys.path if p]))
    child = subprocess.Popen([sys.executable, "-c", SCRIPT, function, str(SECONDS)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        stdout, stderr = child.communicate(timeout=SECONDS + 120)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
        pytest.fail(f"{function}: the race did not end within {SECONDS + 120} s")
    assert child.returncode == 0, f"exit {child.returncode} ({signal.Signals(-child.returncode).name if child.returncode < 0 else 'error'}): {stderr[-3000:]}"
    calls, refused = map(int, stdout.split())
    # The race was run: some calls saw the bad indices, some the good ones.
    assert 0 < refused < calls, (calls, refused)
