"""Image kernels against the peers a user would otherwise pick.

Run: python3 benchmarks/bench_image_kernels.py  (needs scipy and scikit-image)
"""

import numpy as np
import scipy.ndimage
import skimage.feature
import skimage.transform
from timing import Table, median_seconds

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
        ours = median_seconds(lambda: Vesmark.applyPhi(source, out, phi, centre32, order))
        peer = median_seconds(lambda: scipy.ndimage.affine_transform(
            source, linear, offset, order=order, prefilter=False, output=np.float32))
        table.add(f"applyPhi order {order}", f"{n}^3", ours, "scipy.ndimage.affine_transform", peer)


def bench_binning(table, n, factor):
    image = smooth_volume((n, n, n))
    out = np.zeros((n // factor,) * 3, np.float32)
    offset = np.zeros(3, np.int32)
    ours = median_seconds(lambda: Vesmark.binningFloat(image, out, offset, factor))
    peer = median_seconds(lambda: skimage.transform.downscale_local_mean(image, (factor,) * 3))
    floor = median_seconds(lambda: np.add.reduce(image, axis=None))
    table.add(f"binningFloat b={factor}", f"{n}^3", ours, "skimage downscale_local_mean", peer)
    table.add(f"binningFloat b={factor}", f"{n}^3", ours, "one read (numpy.add.reduce)", floor)


def bench_pixel_search(table, n1, n2):
    image2 = smooth_volume((n2, n2, n2), seed=3)
    start = (n2 - n1) // 3
    image1 = image2[start:start + n1, start:start + n1, start:start + n1].copy()
    result = np.zeros(4, np.float32)
    ours = median_seconds(lambda: Vesmark.pixelSearch(image1, image2, result), repeats=3)
    peer = median_seconds(lambda: skimage.feature.match_template(image2, image1), repeats=3)
    table.add("pixelSearch", f"{n1}^3 in {n2}^3", ours, "skimage match_template", peer)


def main():
    table = Table("image kernels (ratio = peer time / this library's time)")
    table.header()
    bench_apply_phi(table, 160)
    bench_binning(table, 256, 2)
    bench_binning(table, 256, 4)
    bench_pixel_search(table, 12, 32)
    bench_pixel_search(table, 24, 48)


if __name__ == "__main__":
    main()
