"""braxel against the NumPy/SciPy and SimpleITK code a user would otherwise write.

Run from the repository root after ./scripts/dev-build:
    PYTHONPATH=build/dev:benchmarks python3 benchmarks/bench_braxel.py
Threads follow OMP_NUM_THREADS (default: all cores); SimpleITK gets as many.
"""

import numpy as np
import scipy.ndimage as ndi
import SimpleITK as sitk

import braxel
from timing import Table, median_seconds, median_times, threads


def moving_filters(table, rng, n=256, k=5):
    image = rng.random((n, n, n), dtype=np.float32)
    kernel = np.ones((k, k, k), np.float32)
    W = kernel.sum()
    output = np.zeros_like(image)
    size = f"{n}^3, kernel {k}^3"
    image_itk = sitk.GetImageFromArray(image)

    def scipy_average():
        return ndi.correlate(image, kernel) / W

    def scipy_variance():
        mean = ndi.correlate(image, kernel) / W
        return ndi.correlate(image * image, kernel) / W - mean * mean

    # A box kernel: the same means wherever the box lies inside the volume (the voxels braxel
    # writes). The two box filters also fill the border, uniform_filter reflecting the volume
    # and BoxMean averaging the voxels inside it; both keep one running sum per axis instead
    # of weighting every voxel of the window.
    ours, correlate, uniform, box = median_times([
        lambda: braxel.average(image, output, kernel),
        scipy_average,
        lambda: ndi.uniform_filter(image, k),
        lambda: sitk.BoxMean(image_itk, [k // 2] * 3),
    ], repeats=5)
    inside = (slice(k // 2, n - k // 2),) * 3
    for name, theirs in [("uniform_filter", ndi.uniform_filter(image, k)),
                         ("BoxMean", sitk.GetArrayFromImage(sitk.BoxMean(image_itk, [k // 2] * 3)))]:
        assert theirs.shape == output.shape
        difference = np.max(np.abs(theirs[inside] - output[inside]))
        assert difference < 1e-5, (name, difference)
    table.add("average", size, ours, "ndimage.correlate / W", correlate)
    table.add("average", size, ours, "ndimage.uniform_filter", uniform)
    table.add("average", size, ours, "SimpleITK BoxMean", box)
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
    sitk.ProcessObject.SetGlobalDefaultNumberOfThreads(threads())
    table = Table(f"braxel, {threads()} threads; ratio = peer / braxel")
    table.header()
    rng = np.random.default_rng(0)
    moving_filters(table, rng)
    hessian(table, rng)
    table.footer()


if __name__ == "__main__":
    main()
