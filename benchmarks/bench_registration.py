"""vesmark.registration.affine against SimpleITK's affine registration, on the MNI152 T1 template.

The template (1 mm, 197 x 233 x 189 voxels, shipped inside nilearn: no download) is image1;
image2 is the template under a known affine map, sampled by cubic B-splines
(scipy.ndimage.map_coordinates, prefiltered), so neither library's own interpolant made it.
Two maps: a small one (strains of 1 %, a translation of about a voxel: what a registration from
the identity handles) and a large one (a translation of about 20 voxels and 5 degrees about an
oblique axis, plus strains of 2e-3).

Errors are the displacement errors of the found map against the true one over the voxels of the
head (template > 0.05), RMS and largest, in voxels. Times are medians of runs taken in turns.

SimpleITK runs as a user would set it up for an accurate affine registration: mean squares over all
voxels, linear interpolation, regular-step gradient descent with scales from physical shifts, three
levels (shrink 4, 2, 1; smoothing 2, 1, 0 voxels), started from a moments-centred initializer, as
many threads as ours. The row "example loop" is the previous examples/registration.py loop
(forward-additive Gauss-Newton at full resolution from the identity), on the small map only.

    PYTHONPATH=build/dev python3 benchmarks/bench_registration.py [--repeats N]

(needs nilearn, SimpleITK and scipy: pip install ".[bench]")
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np
from scipy import ndimage

sys.path.insert(0, os.path.dirname(__file__))
from timing import Table, median_times, threads  # noqa: E402

import SimpleITK as sitk  # noqa: E402
from nilearn.datasets import load_mni152_template  # noqa: E402

from vesmark import registration  # noqa: E402


def rotation(angle_degrees, axis):
    a = np.asarray(axis, dtype=np.float64)
    a /= np.linalg.norm(a)
    k = np.array([[0.0, -a[2], a[1]], [a[2], 0.0, -a[0]], [-a[1], a[0], 0.0]])
    theta = np.deg2rad(angle_degrees)
    return np.eye(3) + np.sin(theta) * k + (1.0 - np.cos(theta)) * (k @ k)


def matrix_about(L, t, centre):
    """Plain homogeneous matrix of x -> L (x - c) + t + c."""
    m = np.eye(4)
    m[:3, :3] = L
    m[:3, 3] = t + centre - L @ centre
    return m


def moved(image, matrix):
    """image2 with image2(matrix x) = image(x): cubic B-spline samples of `image` at matrix^-1 y."""
    inverse = np.linalg.inv(matrix)
    return ndimage.affine_transform(image.astype(np.float64), inverse[:3, :3], inverse[:3, 3], order=3,
                                    mode="constant", cval=0.0).astype(np.float32)


def errors(found, truth, points):
    """RMS and largest displacement error (voxels) of plain matrices at points (N, 3)."""
    difference = points @ (found[:3, :3] - truth[:3, :3]).T + (found[:3, 3] - truth[:3, 3])
    norms = np.linalg.norm(difference, axis=1)
    return float(np.sqrt(np.mean(norms**2))), float(norms.max())


def simpleitk(image1, image2):
    """Plain matrix (z, y, x) found by SimpleITK, mapping image1 (fixed) to image2 (moving)."""
    fixed = sitk.GetImageFromArray(image1)
    moving = sitk.GetImageFromArray(image2)
    method = sitk.ImageRegistrationMethod()
    method.SetMetricAsMeanSquares()
    method.SetMetricSamplingStrategy(method.NONE)
    method.SetInterpolator(sitk.sitkLinear)
    method.SetOptimizerAsRegularStepGradientDescent(learningRate=1.0, minStep=1e-5, numberOfIterations=300,
                                                    gradientMagnitudeTolerance=1e-10)
    method.SetOptimizerScalesFromPhysicalShift()
    method.SetShrinkFactorsPerLevel([4, 2, 1])
    method.SetSmoothingSigmasPerLevel([2, 1, 0])
    start = sitk.CenteredTransformInitializer(fixed, moving, sitk.AffineTransform(3),
                                              sitk.CenteredTransformInitializerFilter.MOMENTS)
    method.SetInitialTransform(start, inPlace=False)
    result = method.Execute(fixed, moving)
    if result.GetName() == "CompositeTransform":
        result = sitk.CompositeTransform(result).GetNthTransform(0)
    transform = sitk.AffineTransform(result)
    # SimpleITK orders axes (x, y, z): reverse them.
    L = np.array(transform.GetMatrix()).reshape(3, 3)[::-1, ::-1]
    t = np.array(transform.GetTranslation())[::-1]
    c = np.array(transform.GetCenter())[::-1]
    return matrix_about(L, t, c)


def example_loop(image1, image2, max_iterations=50):
    """The previous example: forward-additive Gauss-Newton at full resolution from the identity."""
    from Vesmark import applyPhi, computeDICoperators

    centre = ((np.asarray(image1.shape) - 1.0) / 2.0).astype(np.float32)
    phi = np.eye(4)
    M, A = np.empty((12, 12)), np.empty(12)
    for _ in range(max_iterations):
        deformed = np.full(image1.shape, np.nan, dtype=np.float32)
        applyPhi(image2, deformed, phi.astype(np.float32), centre, 1)
        gradients = np.gradient(deformed)
        deformed[~np.isfinite(gradients[0] + gradients[1] + gradients[2])] = np.nan
        computeDICoperators(image1, deformed, *gradients, M, A)
        delta = np.linalg.solve(M, A).reshape(3, 4)
        update = np.eye(4)
        update[:3, :3] += delta[:, :3]
        update[:3, 3] = delta[:, 3]
        phi = phi @ update
        if np.max(np.abs(delta[:, 3])) < 1e-4 and np.max(np.abs(delta[:, :3])) < 1e-5:
            break
    return matrix_about(phi[:3, :3], phi[:3, 3], centre.astype(np.float64))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    sitk.ProcessObject.SetGlobalDefaultNumberOfThreads(threads())

    image1 = np.ascontiguousarray(load_mni152_template().get_fdata(), dtype=np.float32)
    centre = (np.asarray(image1.shape) - 1.0) / 2.0
    head = np.argwhere(image1 > 0.05).astype(np.float64)
    small = matrix_about(np.array([[1.010, 0.006, -0.008], [-0.004, 0.990, 0.007], [0.005, -0.003, 1.006]]),
                         np.array([1.2, -0.8, 0.6]), centre)
    strain = np.array([[2.0e-3, 0.8e-3, -0.5e-3], [0.8e-3, -1.5e-3, 0.6e-3], [-0.5e-3, 0.6e-3, 1.0e-3]])
    large = matrix_about(rotation(5.0, (1.0, 2.0, 3.0)) @ (np.eye(3) + strain), np.array([14.6, -17.2, 11.3]),
                         centre)

    table = Table(f"affine registration, MNI152 T1 {image1.shape}, {threads()} threads; errors in voxels over "
                  f"{len(head)} head voxels (RMS / largest)")
    table.header()
    for name, truth in (("small map", small), ("large map", large)):
        image2 = moved(image1, truth)
        found = {}

        def ours():
            result = registration.affine(image1, image2)
            found["ours"] = (result.matrix, result.status.name, result.level_iterations)

        def peer():
            found["SimpleITK"] = simpleitk(image1, image2)

        def old():
            found["example loop"] = example_loop(image1, image2)

        peers = {"SimpleITK": peer}
        if name == "small map":
            peers["example loop"] = old
        times = median_times([ours, *peers.values()], repeats=args.repeats, warmup=0)
        matrix, status, iterations = found["ours"]
        rms, worst = errors(matrix, truth, head)
        print(f"    ours: {status}, iterations per level {iterations}, error {rms:.4f} / {worst:.4f}")
        for (peer_name, _), peer_time in zip(peers.items(), times[1:]):
            peer_rms, peer_worst = errors(found[peer_name], truth, head)
            print(f"    {peer_name}: error {peer_rms:.4f} / {peer_worst:.4f}")
            table.add(f"affine, {name}", f"err {rms:.4f}/{worst:.4f}", times[0],
                      f"{peer_name} err {peer_rms:.4f}/{peer_worst:.4f}", peer_time)
    table.footer()


if __name__ == "__main__":
    start = time.perf_counter()
    main()
    print(f"  ({time.perf_counter() - start:.0f} s in all)")
