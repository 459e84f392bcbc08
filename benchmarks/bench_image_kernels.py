"""Image kernels against the peers a user would otherwise pick.

Run: PYTHONPATH=build/dev python3 benchmarks/bench_image_kernels.py [--crossover]
(needs scipy, scikit-image and SimpleITK). With --crossover, pixelSearch is also timed on a
family of growing sizes to find where the FFT-based peer overtakes the exhaustive search.
SimpleITK gets as many threads as this library's OpenMP kernels (OMP_NUM_THREADS, default all
cores); its filters run on images converted beforehand, as a user working in SimpleITK keeps them.
"""

import sys

import numpy as np
import scipy.ndimage
import SimpleITK as sitk
import skimage.feature
import skimage.transform
from timing import Table, median_times, threads

import Vesmark


def smooth_volume(shape, seed=0):
    rng = np.random.default_rng(seed)
    return scipy.ndimage.gaussian_filter(rng.random(shape, dtype=np.float32), 2.0).astype(np.float32)


def bench_apply_phi(table, n):
    source = smooth_volume((n, n, n))
    out = np.zeros_like(source)
    angle = 0.05
    linear = np.array([[1, 0, 0], [0, np.cos(angle), -np.sin(angle)], [0, np.sin(angle), np.cos(angle)]]) * 1.01
    translation = np.array([0.3, -1.2, 2.5])
    centre = np.full(3, (n - 1) / 2)
    phi = np.eye(4, dtype=np.float32)
    phi[:3, :3] = linear
    phi[:3, 3] = translation
    centre32 = centre.astype(np.float32)
    offset = translation + centre - linear @ centre
    for order in (0, 1):
        ours, peer = median_times([
            lambda: Vesmark.applyPhi(source, out, phi, centre32, order),
            lambda: scipy.ndimage.affine_transform(source, linear, offset, order=order, prefilter=False,
                                                   output=np.float32)])
        table.add(f"applyPhi order {order}", f"{n}^3", ours, "scipy.ndimage.affine_transform", peer)


def bench_binning(table, n, factor):
    image = smooth_volume((n, n, n))
    out = np.zeros((n // factor,) * 3, np.float32)
    offset = np.zeros(3, np.int32)
    image_itk = sitk.GetImageFromArray(image)
    # Same job: means of factor^3 blocks tiling the volume from its first voxel, (n // factor)^3 of them.
    ours, local_mean, bin_shrink, floor = median_times([
        lambda: Vesmark.binningFloat(image, out, offset, factor),
        lambda: skimage.transform.downscale_local_mean(image, (factor,) * 3),
        lambda: sitk.BinShrink(image_itk, [factor] * 3),
        lambda: np.add.reduce(image, axis=None),
    ])
    theirs = sitk.GetArrayFromImage(sitk.BinShrink(image_itk, [factor] * 3))
    assert theirs.shape == out.shape and np.allclose(theirs, out, rtol=1e-5, atol=0)
    table.add(f"binningFloat b={factor}", f"{n}^3", ours, "skimage downscale_local_mean", local_mean)
    table.add(f"binningFloat b={factor}", f"{n}^3", ours, "SimpleITK BinShrink", bin_shrink)
    table.add(f"binningFloat b={factor}", f"{n}^3", ours, "one read (numpy.add.reduce)", floor)


def pixel_search_case(n1, n2):
    image2 = smooth_volume((n2, n2, n2), seed=3)
    start = (n2 - n1) // 3
    image1 = image2[start:start + n1, start:start + n1, start:start + n1].copy()
    return image1, image2


def bench_pixel_search(table, n1, n2, repeats=5):
    image1, image2 = pixel_search_case(n1, n2)
    result = np.zeros(4, np.float32)
    ours, peer = median_times([lambda: Vesmark.pixelSearch(image1, image2, result),
                               lambda: skimage.feature.match_template(image2, image1)], repeats=repeats)
    table.add("pixelSearch", f"{n1}^3 in {n2}^3", ours, "skimage match_template", peer)
    return peer / ours


def pixel_search_crossover(table):
    """References of n^3 in (2n + 16)^3: an exhaustive search costs (n + 17)^3 * n^3 products,
    the peer's FFTs about (2n + 16)^3 log n."""
    faster_up_to = None
    for n1 in (8, 12, 16, 20, 24, 28, 32, 36, 40):
        ratio = bench_pixel_search(table, n1, 2 * n1 + 16, repeats=3)
        if ratio < 1:
            break
        faster_up_to = n1
    print(f"  pixelSearch ahead of match_template up to a {faster_up_to}^3 reference "
          f"in a {2 * faster_up_to + 16}^3 search volume (family n^3 in (2n + 16)^3)")


def main():
    sitk.ProcessObject.SetGlobalDefaultNumberOfThreads(threads())
    table = Table(f"image kernels, {threads()} threads (ratio = peer time / this library's time)")
    table.header()
    bench_apply_phi(table, 160)
    bench_binning(table, 256, 2)
    bench_binning(table, 256, 4)
    bench_pixel_search(table, 16, 48)
    bench_pixel_search(table, 24, 64)
    if "--crossover" in sys.argv[1:]:
        pixel_search_crossover(table)
    table.footer()


if __name__ == "__main__":
    main()
