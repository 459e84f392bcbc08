"""The mesh functions of the package's extension: another thread rewriting their arguments during a call
cannot crash them, and global_matrix refuses the nodes and elements that label_voxels refuses.

``vesmark._native`` releases the interpreter lock while its kernels run, so other Python
threads (a GUI, a dask worker thread, a user's thread pool) keep running and may write into the
very arrays a call reads. The node indices of connectivity are checked before the kernel runs;
if the kernel then read the caller's array again, a thread writing 2^32 - 1 into it between the
check and the read would send the kernel out of bounds (a segmentation fault, every time).

Each case runs in a child process for a few seconds (``VESMARK_RACE_SECONDS``, 3 by default;
10 s is the acceptance run), and on, for at most a minute, until some calls were refused and
some were not: one thread alternates bad and good node indices in connectivity while the main
thread calls the function in a loop. Every call must either refuse the bad
indices with ValueError or return exactly the result of the good mesh.
"""

import os
import signal
import subprocess
import sys

import numpy as np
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
# Past `seconds`, on until both outcomes were seen (a loaded machine may make few calls), for at
# most a minute more.
give_up = end + 60
try:
    while time.monotonic() < end or (not 0 < refused < calls and time.monotonic() < give_up):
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


# ---- what global_matrix refuses, as label_voxels does ---------------------------------------------


def _mesh_case():
    from reference_mesh_correlation import kuhn_mesh
    from vesmark import _native

    nodes, connectivity = kuhn_mesh((2, 2, 2), (3.0, 3.0, 3.0))
    labels = _native.label_voxels((7, 7, 7), nodes, connectivity, 1)
    gradient = np.ones((3, 7, 7, 7), np.float32)
    return labels, gradient, connectivity, nodes


def _with_node(nodes, connectivity, value):
    nodes = nodes.copy()
    nodes[connectivity[3, 2], 1] = value
    return nodes, connectivity


def _repeated_node(nodes, connectivity):
    connectivity = connectivity.copy()
    connectivity[5, 3] = connectivity[5, 0]
    return nodes, connectivity


@pytest.mark.parametrize("change, message", [
    (lambda n, c: _with_node(n, c, np.nan), r"global_matrix\(\): nodes\[\d+\] of element 3 has coordinate nan: node "
                                            r"coordinates must be finite and within 1e15 voxels"),
    (lambda n, c: _with_node(n, c, -np.inf), r"nodes\[\d+\] of element 3 has coordinate -inf"),
    (lambda n, c: _with_node(n, c, 2e15), r"nodes\[\d+\] of element 3 has coordinate 2e\+15"),
    (_repeated_node, r"global_matrix\(\): element 5 has no volume: its four nodes, nodes\[connectivity\[5\]\], lie "
                     r"in one plane"),
], ids=["NaN node", "infinite node", "node beyond 1e15", "repeated node"])
def test_global_matrix_refuses_nodes_and_elements_that_label_voxels_refuses(change, message):
    from vesmark import _native

    labels, gradient, connectivity, nodes = _mesh_case()
    nodes, connectivity = change(nodes, connectivity)
    with pytest.raises(ValueError, match=message):
        _native.global_matrix(labels, gradient, connectivity, nodes, 1)
    with pytest.raises(ValueError, match=message.replace("global_matrix", "label_voxels")):
        _native.label_voxels((7, 7, 7), nodes, connectivity, 1)


def test_global_matrix_reads_no_node_outside_the_elements():
    # A NaN node that no element names is never read: the matrix is that of the mesh without it.
    from vesmark import _native

    labels, gradient, connectivity, nodes = _mesh_case()
    extra = np.concatenate([nodes, [[np.nan, np.inf, 1e300]]])
    data, indices, indptr = _native.global_matrix(labels, gradient, connectivity, extra, 1)
    expected = _native.global_matrix(labels, gradient, connectivity, nodes, 1)
    np.testing.assert_array_equal(data, expected[0])
    np.testing.assert_array_equal(indices, expected[1])
    np.testing.assert_array_equal(indptr[:-3], expected[2])


@pytest.mark.parametrize("shape", [(2**40, 2**40, 0), (0, 2**31, 2**31)])
def test_label_voxels_refuses_shapes_past_the_byte_count_by_name(shape):
    from vesmark import _native

    _, _, connectivity, nodes = _mesh_case()
    with pytest.raises(ValueError, match=r"label_voxels\(\): shape \(.*\) is too large: its extents multiply past "
                                         r"2\^63 bytes of labels"):
        _native.label_voxels(shape, nodes, connectivity, 1)
    assert _native.label_voxels((2**40, 0, 7), nodes, connectivity, 1).shape == (2**40, 0, 7)
