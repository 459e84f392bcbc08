"""Global correlation on a fine mesh with its default arguments: time, peak memory and node error.

A textured volume (Gaussian-smoothed noise, sigma 1.5 voxel) and the same volume under a smooth
known field of about 2.5 voxels (sums of long sines, sampled by cubic splines through
scipy.ndimage.map_coordinates); ``vesmark.mesh.correlate`` on ``box_mesh(shape, cell)`` with every
option at its default. The measurement runs in a child process, whose peak resident memory
(``ru_maxrss`` from ``os.wait4``) includes the two volumes. The RMS error is over the nodes at least
one cell from the faces.

    PYTHONPATH=build/dev:. python3 benchmarks/bench_mesh_fine.py [--size 256] [--cell 5.5]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np


def field(points, size):
    """Displacement (z, y, x) in voxels at points (n, 3): about 2.5 voxels at most."""
    z, y, x = (points[:, a] / size for a in range(3))
    return np.stack([1.2 * np.sin(2 * np.pi * (0.6 * y + 0.2)) + 0.8 * np.cos(2 * np.pi * 0.5 * x),
                     1.0 * np.sin(2 * np.pi * (0.5 * z + 0.3 * x)) + 0.6,
                     1.3 * np.cos(2 * np.pi * (0.4 * z + 0.5 * y)) - 0.4], axis=1)


def child(size, cell, folder):
    from vesmark import mesh

    image1 = np.load(os.path.join(folder, "image1.npy"))
    image2 = np.load(os.path.join(folder, "image2.npy"))
    nodes, connectivity = mesh.box_mesh(image1.shape, cell)
    start = time.perf_counter()
    result = mesh.correlate(image1, image2, nodes, connectivity, progress=False)
    seconds = time.perf_counter() - start
    inner = np.all((nodes >= cell) & (nodes <= np.array(image1.shape) - 1 - cell), axis=1)
    error = result.displacements[inner] - field(nodes[inner], size)
    rms = float(np.sqrt(np.mean(np.sum(error * error, axis=1))))
    print(f"{len(nodes)} {result.status.name} {result.iterations} {seconds:.1f} {rms:.4f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--cell", type=float, default=5.5)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.child:
        child(arguments.size, arguments.cell, arguments.child)
        return
    from scipy import ndimage

    n = arguments.size
    rng = np.random.default_rng(5)
    image1 = ndimage.gaussian_filter(rng.normal(size=(n, n, n)), 1.5).astype(np.float32)
    image1 = (image1 - image1.mean()) / image1.std() * 40 + 100
    # image2(x + u(x)) = image1(x): image2 at p samples image1 at p - u(p) (u smooth, so that
    # u(p - u) ~ u(p) is solved by two fixed-point steps).
    grid = np.stack(np.meshgrid(*(np.arange(n, dtype=np.float64),) * 3, indexing="ij"), axis=-1).reshape(-1, 3)
    back = grid - field(grid, n)
    back = grid - field(back, n)
    back = grid - field(back, n)
    image2 = ndimage.map_coordinates(image1, back.T, order=3, mode="nearest").reshape(n, n, n).astype(np.float32)
    del grid, back
    with tempfile.TemporaryDirectory() as folder:
        np.save(os.path.join(folder, "image1.npy"), image1)
        np.save(os.path.join(folder, "image2.npy"), image2)
        del image1, image2
        process = subprocess.Popen([sys.executable, __file__, "--size", str(n), "--cell", str(arguments.cell),
                                    "--child", folder], stdout=subprocess.PIPE, text=True)
        _, status, usage = os.wait4(process.pid, 0)
        output = process.stdout.read().split()
    nodes, status_name, iterations, seconds, rms = output
    print(f"{n}^3, box_mesh(shape, {arguments.cell}): {nodes} nodes; {os.cpu_count()} cores, load "
          f"{os.getloadavg()[0]:.1f}")
    print(f"  status {status_name} after {iterations} iterations; correlate {seconds} s; "
          f"peak resident {usage.ru_maxrss / 2**20:.2f} GiB; RMS node error (inner nodes) {rms} voxel")


if __name__ == "__main__":
    main()
