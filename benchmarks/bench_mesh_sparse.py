"""Sparse mesh assembly at scale: vesmark.mesh.label_voxels and global_matrix.

1. A box_mesh of at least 10^5 nodes over a 256^3 volume: time of label_voxels and of
   global_matrix, the stored entries, the matrix's own memory (data, indices, indptr) and the
   process's peak resident memory during the assembly above what it held before (the kernel's
   peak is reset through /proc/self/clear_refs; the matrix itself is part of it).
   Target: peak extra memory <= 2 x the matrix's size.
2. A mesh of about 5 000 nodes, small enough for the dense Vesmark.computeDICglobalMatrix:
   both assemblies take turns (median of --repeats each), and the stored values are checked
   against the dense entries bit for bit. Target: sparse time per element <= 1.5 x dense.
The linear solvers of correlate are compared in bench_mesh_solvers.py.

    PYTHONPATH=build/dev python3 benchmarks/bench_mesh_sparse.py [--size 256] [--cell 5.5] [--repeats 5]
"""

import argparse
import gc
import os
import statistics
import time

import numpy as np

import Vesmark
from vesmark import mesh
from timing import median_times_by_name


def memory_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def reset_peak():
    """Resets VmHWM to the current resident size (Linux 4.0 and later)."""
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")


def textured(shape, seed=0):
    rng = np.random.default_rng(seed)
    p = np.indices(shape, dtype=np.float32)
    total = np.zeros(shape, np.float32)
    for _ in range(6):
        k = rng.normal(size=3).astype(np.float32)
        k *= rng.uniform(0.3, 1.2) / np.linalg.norm(k)
        total += np.cos(np.tensordot(k, p, axes=1) + rng.uniform(0, 6.3)).astype(np.float32)
    return total


def inputs(shape, cell):
    nodes, connectivity = mesh.box_mesh(shape, cell)
    image = textured(shape)
    gradient = np.stack(np.gradient(image)).astype(np.float32)
    return nodes, connectivity, gradient


def matrix_bytes(matrix):
    return matrix.data.nbytes + matrix.indices.nbytes + matrix.indptr.nbytes


def scale(args):
    shape = (args.size,) * 3
    nodes, connectivity, gradient = inputs(shape, args.cell)
    print(f"1. box_mesh over {args.size}^3, cell {args.cell}: {len(nodes)} nodes, {len(connectivity)} tetrahedra")
    labels = None
    times = []
    for _ in range(max(1, args.repeats // 2)):
        del labels
        gc.collect()
        start = time.perf_counter()
        labels = mesh.label_voxels(shape, nodes, connectivity)
        times.append(time.perf_counter() - start)
    print(f"   label_voxels   {statistics.median(times):8.3f} s  (median of {len(times)})")
    matrix = None
    times, extras = [], []
    for _ in range(max(1, args.repeats // 2)):
        del matrix
        gc.collect()
        before = memory_kib("VmRSS")
        reset_peak()
        start = time.perf_counter()
        matrix = mesh.global_matrix(labels, gradient, connectivity, nodes)
        times.append(time.perf_counter() - start)
        extras.append((memory_kib("VmHWM") - before) * 1024)
    size = matrix_bytes(matrix)
    extra = max(extras)
    print(f"   global_matrix  {statistics.median(times):8.3f} s  (median of {len(times)}), "
          f"{statistics.median(times) / len(connectivity) * 1e9:.0f} ns per element")
    print(f"   stored entries {matrix.nnz} ({matrix.nnz / matrix.shape[0]:.1f} per row), "
          f"matrix {size / 2**20:.1f} MiB (data {matrix.data.dtype}, indices {matrix.indices.dtype})")
    print(f"   peak extra resident memory during the assembly {extra / 2**20:.1f} MiB "
          f"= {extra / size:.2f} x the matrix (target <= 2)  {'OK' if extra <= 2 * size else 'MISSED'}")
    dense_bytes = (3 * len(nodes)) ** 2 * 8
    print(f"   (the dense matrix would need {dense_bytes / 2**30:.0f} GiB)")
    return matrix


def against_dense(args):
    shape = (args.dense_size,) * 3
    nodes, connectivity, gradient = inputs(shape, args.dense_cell)
    labels = mesh.label_voxels(shape, nodes, connectivity)
    dofs = 3 * len(nodes)
    dense = np.empty((dofs, dofs))
    print(f"\n2. {args.dense_size}^3, cell {args.dense_cell}: {len(nodes)} nodes, {len(connectivity)} tetrahedra, "
          f"dense matrix {dense.nbytes / 2**30:.2f} GiB")
    Vesmark.computeDICglobalMatrix(labels, gradient, connectivity, nodes, dense)
    sparse = mesh.global_matrix(labels, gradient, connectivity, nodes)
    rows = np.repeat(np.arange(dofs), np.diff(sparse.indptr))
    same = np.array_equal(sparse.data.view(np.uint64), dense[rows, sparse.indices].view(np.uint64))
    print(f"   stored values equal to the dense entries bit for bit: {same}")
    assert same
    print("   load average before: %.2f %.2f %.2f" % os.getloadavg())
    t = median_times_by_name({"dense": lambda: Vesmark.computeDICglobalMatrix(labels, gradient, connectivity, nodes, dense),
                 "sparse": lambda: mesh.global_matrix(labels, gradient, connectivity, nodes)}, args.repeats)
    print("   load average after:  %.2f %.2f %.2f" % os.getloadavg())
    per = {name: seconds / len(connectivity) * 1e9 for name, seconds in t.items()}
    ratio = t["sparse"] / t["dense"]
    print(f"   dense  {t['dense'] * 1e3:9.1f} ms  {per['dense']:8.0f} ns per element")
    print(f"   sparse {t['sparse'] * 1e3:9.1f} ms  {per['sparse']:8.0f} ns per element")
    print(f"   sparse / dense time per element: {ratio:.2f} (target <= 1.5)  {'OK' if ratio <= 1.5 else 'MISSED'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--cell", type=float, default=5.5, help="cell of the large box_mesh, voxels")
    parser.add_argument("--dense-size", type=int, default=128)
    parser.add_argument("--dense-cell", type=float, default=8.0, help="cell of the ~5 000-node mesh, voxels")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    print(f"{os.cpu_count()} CPUs, OpenMP default threads; load average %.2f %.2f %.2f" % os.getloadavg())
    scale(args)
    gc.collect()
    against_dense(args)


if __name__ == "__main__":
    main()
