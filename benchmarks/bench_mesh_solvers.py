"""The linear solves of vesmark.mesh.correlate: which solver at which size.

The matrix that correlate solves (the image matrix of a textured volume plus the regularisation)
on box meshes over a 256^3 volume, at about
10^4, 10^5 and 3.10^5 unknowns. Each solver is set up once and solves 8 right-hand sides (a
correlation of 8 iterations; right-hand sides A x for smooth fields x with 1 % noise):

- lu: SuperLU factorisation (permutation MMD_AT_PLUS_A), then triangular solves;
- cg: conjugate gradients with a 3x3 block Jacobi preconditioner;
- amg: conjugate gradients with a pyamg smoothed-aggregation V-cycle (aggregates of whole
  nodes, the three translations as near null space).

Regularisation lengths of 0 (none), 24 voxels (the default) and 96 voxels (a smooth field); the
conditioning of the regularised matrix grows with the ratio of the length to the element size.
Both CG variants stop at a relative residual of 1e-10, as correlate does. The table prints the
set-up, the 8 solves and their total for each, and the ratio of each to the fastest. LU is
skipped above --lu-max unknowns (its fill grows too fast: minutes and gigabytes past 10^5).

Measured on 2 cores shared with other jobs (load 20 to 29), total seconds lu / cg / amg:
length 0: 12 288 unknowns 27.9 / 2.05 / 13.6, 31 944: 48.1 / 2.02 / 9.8, 107 811: - / 10.8 / 68.2,
311 469: - / 73.8 / 209; length 24: 23.1 / 0.87 / 4.8, 62.7 / 0.88 / 5.9, - / 6.4 / 23.9,
- / 23.2 / 117; length 96: 13.5 / 0.87 / 5.0, 63.7 / 2.8 / 6.3, - / 17.2 / 42.8, - / 173 / 338.
CG is fastest everywhere: correlate's solver="auto" takes it.

    PYTHONPATH=build/dev python3 benchmarks/bench_mesh_solvers.py [--size 256] [--cells 17 12 8 5.5]
        [--lu-max 40000] [--lengths 0 24 96]
"""

import argparse
import itertools
import os
import time

# One BLAS thread: the solvers' dense steps are small, and on a loaded machine OpenBLAS's
# spinning threads cost more than they bring (AMG set-up 5x slower in one measurement).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "2")

import numpy as np  # noqa: E402
import scipy.ndimage  # noqa: E402

from vesmark import mesh  # noqa: E402
from timing import load_average  # noqa: E402


def speckle(shape, seed=0):
    rng = np.random.default_rng(seed)
    volume = scipy.ndimage.gaussian_filter(rng.standard_normal(shape, dtype=np.float32), 1.5)
    return volume / volume.std()


def system(image, cell, length):
    """The matrix that correlate builds with a regularisation length of `length` voxels."""
    nodes, connectivity = mesh.box_mesh(image.shape, cell)
    labels = mesh._matched_labels(mesh.label_voxels(image.shape, nodes, connectivity), nodes, connectivity)
    gradient = np.stack([np.gradient(image, axis=a) for a in range(3)])
    matrix = mesh.global_matrix(labels, gradient, connectivity, nodes)
    edges = mesh._edges(connectivity)
    if length == 0:
        return matrix, nodes
    return (matrix + mesh._penalty(matrix, edges, nodes, length)).tocsr(), nodes


def right_hand_sides(matrix, nodes, count=8, seed=1):
    rng = np.random.default_rng(seed)
    top = nodes.max(axis=0)
    out = []
    for _ in range(count):
        k = rng.uniform(0.5, 2.0, (3, 3)) * np.pi / top
        x = np.stack([np.sin(nodes @ k[a] + rng.uniform(0, 6.3)) for a in range(3)], axis=1).reshape(-1)
        x += 0.01 * rng.standard_normal(x.shape)
        out.append(matrix @ x)
    return out


def measure(method, matrix, rhs):
    start = time.perf_counter()
    solve = mesh._Solver(matrix, method)
    setup = time.perf_counter() - start
    start = time.perf_counter()
    worst = 0.0
    for b in rhs:
        x = solve(b)
        worst = max(worst, float(np.linalg.norm(matrix @ x - b) / np.linalg.norm(b)))
    return setup, time.perf_counter() - start, worst


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--cells", type=float, nargs="+", default=[17.0, 12.0, 8.0, 5.5])
    parser.add_argument("--lu-max", type=int, default=40_000)
    parser.add_argument("--lengths", type=float, nargs="+", default=[0.0, 24.0, 96.0],
                        help="regularisation lengths in voxels (24: the default)")
    args = parser.parse_args()
    image = speckle((args.size,) * 3)
    print(f"Mesh solvers, regularised matrix, set-up + 8 solves; {load_average()}")
    print(f"  {'length':>6} {'unknowns':>9} {'solver':<6} {'set-up s':>9} {'8 solves s':>11} {'total s':>9} "
          f"{'/ fastest':>10} {'worst rel. residual':>20}")
    for length, cell in itertools.product(args.lengths, args.cells):
        matrix, nodes = system(image, cell, length)
        rhs = right_hand_sides(matrix, nodes)
        rows = {}
        for method in ("lu", "cg", "amg"):
            if method == "lu" and matrix.shape[0] > args.lu_max:
                continue
            rows[method] = measure(method, matrix, rhs)
        fastest = min(s + t for s, t, _ in rows.values())
        for method, (setup, solves, worst) in rows.items():
            print(f"  {length:>6g} {matrix.shape[0]:>9} {method:<6} {setup:>9.2f} {solves:>11.2f} "
                  f"{setup + solves:>9.2f} {(setup + solves) / fastest:>10.2f} {worst:>20.1e}", flush=True)
        if "lu" not in rows:
            print(f"  {length:>6g} {matrix.shape[0]:>9} {'lu':<6} {'skipped: above --lu-max':>41}")
    print(f"  ({load_average()} at the end)")


if __name__ == "__main__":
    main()
