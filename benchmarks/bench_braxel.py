"""braxel against the NumPy/SciPy code a user would otherwise write.

Run from the repository root after ./scripts/dev-build:
    PYTHONPATH=build/dev:benchmarks python3 benchmarks/bench_braxel.py
Threads follow OMP_NUM_THREADS (default: all cores).
"""

import os

import numpy as np
import scipy.ndimage as ndi

import braxel
from timing import Table, median_seconds


def moving_filters(table, rng, n=256, k=5):
    image = rng.random((n, n, n), dtype=np.float32)
    kernel = np.ones((k, k, k), np.float32)
    W = kernel.sum()
    output = np.zeros_like(image)
    size = f"{n}^3, kernel {k}^3"

    def scipy_average():
        return ndi.correlate(image, kernel) / W

    def scipy_variance():
        mean = ndi.correlate(image, kernel) / W
        return ndi.correlate(image * image, kernel) / W - mean * mean

    ours = median_seconds(lambda: braxel.average(image, output, kernel))
    table.add("average", size, ours, "ndimage.correlate / W", median_seconds(scipy_average, repeats=3, warmup=0))
    ours = median_seconds(lambda: braxel.variance(image, output, kernel))
    table.add("variance", size, ours, "2 x ndimage.correlate", median_seconds(scipy_variance, repeats=3, warmup=0))


def hessian(table, rng, n=128):
    a = rng.random((n, n, n, 3, 3), dtype=np.float32) * 2 - 1
    matrices = a + np.swapaxes(a, -1, -2)
    entries = [np.ascontiguousarray(matrices[..., r, c]) for r in range(3) for c in range(3)]
    outputs = [np.empty((n, n, n), np.float32) for _ in range(12)]
    ours = median_seconds(lambda: braxel.hessian(*entries, *outputs), repeats=3)
    peer = median_seconds(lambda: np.linalg.eigh(matrices), repeats=3, warmup=0)
    table.add("hessian", f"{n}^3", ours, "linalg.eigh, float32 stack", peer)


def main():
    threads = os.environ.get("OMP_NUM_THREADS", f"default ({os.cpu_count()} cores)")
    table = Table(f"braxel, OpenMP threads: {threads}; ratio = peer / braxel")
    table.header()
    rng = np.random.default_rng(0)
    moving_filters(table, rng)
    hessian(table, rng)


if __name__ == "__main__":
    main()
