"""Mesh correlation kernels against a plain compiled implementation of the bounding-box scan.

The scan (tests/mesh_scan.cpp, the tests' oracle) is built here with the library's
optimisation, no contraction and no vectorisation, and loaded with ctypes. Both run on the same
thread count: the scan takes it as an argument, and the library's default team is set for both
counts by running this script's measurements in a child process per count (OMP_NUM_THREADS).
The scan's results are first checked bit for bit against the library's.

On a shared machine the load changes from one second to the next: the library and the scan
take turns, one call each per repeat on the same arrays, so that a busy moment slows both alike;
the tables give the medians. The load average is printed before and after.

    PYTHONPATH=build/dev python3 benchmarks/bench_mesh_correlation.py [--size 128] [--cells 10] [--repeats 7]
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

import Vesmark  # noqa: E402
from timing import Table, median_times_by_name  # noqa: E402
from mesh_scan import Scan  # noqa: E402
from reference_mesh_correlation import kuhn_labels, kuhn_mesh  # noqa: E402


class Problem:
    def __init__(self, size, cells):
        rng = np.random.default_rng(1)
        self.shape = (size, size, size)
        spacing = (size - 1) / cells
        self.nodes, self.connectivity = kuhn_mesh((cells,) * 3, (spacing,) * 3)
        assert self.nodes.flags.c_contiguous and self.connectivity.flags.c_contiguous  # read raw by the scan
        self.labels = kuhn_labels(self.shape, (cells,) * 3, (spacing,) * 3)
        smooth = rng.normal(size=self.shape).astype(np.float32)
        for axis in range(3):  # a little correlation, cheaply
            smooth = (smooth + np.roll(smooth, 1, axis) + np.roll(smooth, -1, axis)) / 3
        self.image1 = smooth.astype(np.float32)
        self.image2 = (smooth + 0.05 * rng.normal(size=self.shape)).astype(np.float32)
        self.gradient = np.stack(np.gradient(self.image1)).astype(np.float32)
        # A correlation result is smooth: a translation and a few percent of strain and rotation.
        centre = (size - 1) / 2
        d = self.nodes - centre
        self.displacements = np.stack([2.3 + 0.02 * d[:, 0] - 0.01 * d[:, 1],
                                       -1.7 + 0.01 * d[:, 0] + 0.015 * d[:, 2],
                                       0.9 - 0.02 * d[:, 1] + 0.01 * d[:, 2]], axis=1)
        # Independent unit displacements per node: neighbouring voxels sample scattered corners.
        self.rough = rng.normal(0.0, 1.0, self.nodes.shape)
        self.nelem, self.nnodes = len(self.connectivity), len(self.nodes)
        self.gradients = np.zeros((self.nelem, 3))
        self.matrix = np.zeros((3 * self.nnodes, 3 * self.nnodes))
        self.vector = np.zeros(3 * self.nnodes)
        self.deformed = np.zeros(self.shape, np.float32)


def library_calls(p):
    return {
        "computeGradientPerTet": lambda: Vesmark.computeGradientPerTet(p.labels, p.gradient, p.connectivity, p.nodes,
                                                                       p.gradients),
        "computeDICglobalMatrix": lambda: Vesmark.computeDICglobalMatrix(p.labels, p.gradient, p.connectivity,
                                                                         p.nodes, p.matrix),
        "computeDICglobalVector": lambda: Vesmark.computeDICglobalVector(p.labels, p.gradient, p.image1, p.image2,
                                                                         p.connectivity, p.nodes, p.vector),
        "applyMeshTransformation": lambda: Vesmark.applyMeshTransformation(p.image1, p.labels, p.deformed,
                                                                           p.connectivity, p.nodes, p.displacements,
                                                                           0),
        "applyMeshTransformation rough": lambda: Vesmark.applyMeshTransformation(p.image1, p.labels, p.deformed,
                                                                                 p.connectivity, p.nodes, p.rough, 0),
    }


def scan_calls(scan, p, out, threads):
    return {
        "computeGradientPerTet": lambda: scan.gradient_per_tet(p.labels, p.gradient, p.connectivity, p.nodes, threads,
                                                               out["gradients"]),
        "computeDICglobalMatrix": lambda: scan.global_matrix(p.labels, p.gradient, p.connectivity, p.nodes, threads,
                                                             out["matrix"]),
        "computeDICglobalVector": lambda: scan.global_vector(p.labels, p.gradient, p.image1, p.image2, p.connectivity,
                                                             p.nodes, threads, out["vector"]),
        "applyMeshTransformation": lambda: scan.mesh_transformation(p.image1, p.labels, out["deformed"],
                                                                    p.connectivity, p.nodes, p.displacements, threads),
        "applyMeshTransformation rough": lambda: scan.mesh_transformation(p.image1, p.labels, out["deformed"],
                                                                          p.connectivity, p.nodes, p.rough, threads),
    }


def working_bytes(p, threads):
    """Working storage of one call: per element (shape functions, scan box, sums), per node (the
    elements at each node, for the matrix and the vector) and, for the transformation, three rows
    of source positions and a row of x values per thread. Nothing per voxel."""
    incidences = (p.nnodes + 1 + 4 * p.nelem) * 8
    return {
        "computeGradientPerTet": p.nelem * (48 + 32),
        "computeDICglobalMatrix": p.nelem * (128 + 48 + 768 + 8) + incidences + threads * 3 * p.nnodes * 8,
        "computeDICglobalVector": p.nelem * (128 + 48 + 96 + 8) + incidences,
        "applyMeshTransformation": p.nelem * 288 + threads * 4 * (p.shape[2] + 16) * 8,
    }


def measure(args, threads):
    """Medians of the library and of the scan on `threads` threads (the library's default team)."""
    p = Problem(args.size, args.cells)
    out = {"gradients": np.zeros_like(p.gradients), "matrix": np.zeros_like(p.matrix),
           "vector": np.zeros_like(p.vector), "deformed": np.zeros_like(p.deformed)}
    with tempfile.TemporaryDirectory() as directory:
        scan = Scan(directory)
        ours, theirs = library_calls(p), scan_calls(scan, p, out, threads)
        # The scan adds atomically: on one thread only are its sums in the library's order.
        check = scan_calls(scan, p, out, 1)
        outputs = {"computeGradientPerTet": (p.gradients, out["gradients"]),
                   "computeDICglobalMatrix": (p.matrix, out["matrix"]),
                   "computeDICglobalVector": (p.vector, out["vector"])}
        for name in ours:
            ours[name]()
            check[name]()
            mine, base = outputs.get(name, (p.deformed, out["deformed"]))
            assert np.array_equal(mine.view(np.uint8), base.view(np.uint8)), f"{name}: scan and library disagree"
        return {name: median_times_by_name({"library": ours[name], "scan": theirs[name]}, args.repeats)
                for name in ours}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=128)
    parser.add_argument("--cells", type=int, default=10, help="cells per axis, 6 tetrahedra each")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--threads", type=int, help=argparse.SUPPRESS)  # one count, in a child process
    args = parser.parse_args()
    if args.threads:
        print(json.dumps(measure(args, args.threads)))
        return

    p = Problem(args.size, args.cells)
    size = f"{args.size}^3, {p.nelem} tets"
    print(f"volume {size}, {p.nnodes} nodes, global matrix {p.matrix.nbytes / 1e6:.0f} MB, "
          f"{os.cpu_count()} CPUs (shared: thread ratios may be depressed)")
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    times = {}
    for threads in (1, 2):
        child = subprocess.run([sys.executable, __file__, "--size", str(args.size), "--cells", str(args.cells),
                                "--repeats", str(args.repeats), "--threads", str(threads)],
                               env=dict(os.environ, OMP_NUM_THREADS=str(threads)), check=True,
                               capture_output=True, text=True)
        times[threads] = json.loads(child.stdout.strip().splitlines()[-1])
    print("load average after:  %.2f %.2f %.2f" % os.getloadavg())
    names = list(times[1])
    for threads in (1, 2):
        table = Table(f"\n{threads} thread(s): library against the plain bounding-box scan")
        table.header()
        for name in names:
            table.add(name, size, times[threads][name]["library"], "bounding-box scan (scalar)",
                      times[threads][name]["scan"])
    print("\nlibrary, 2 threads against 1 thread")
    for name in names:
        print(f"  {name:<30} x{times[1][name]['library'] / times[2][name]['library']:5.2f}")
    print("\nworking storage per call (2 threads)")
    for name, nbytes in working_bytes(p, 2).items():
        print(f"  {name:<30} {nbytes / 1e6:6.2f} MB")


if __name__ == "__main__":
    main()
