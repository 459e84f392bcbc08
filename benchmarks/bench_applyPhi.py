"""applyPhi against the resamplers a user would otherwise pick, on the same number of threads.

A smooth volume is rotated by 0.05 rad about its centre (about the z axis, in the y-x plane).
Peers: scipy.ndimage.affine_transform (order 1, no prefilter; single-threaded by design) and
SimpleITK's ResampleImageFilter with an AffineTransform and a linear or nearest-neighbour
interpolator, with as many threads as ours. Only the resampling itself is timed (SimpleITK's image
is made from the array beforehand). Within each repeat, ours and the peers run one after the
other, so that a change of machine load affects all of them; the table gives medians.

Run: python3 benchmarks/bench_applyPhi.py [--threads 2] [--repeats 7] [--sizes 160 256]
(needs scipy and SimpleITK; PYTHONPATH=build/dev for a development build)
"""

import argparse
import os


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--sizes", type=int, nargs="+", default=[160, 256])
    return parser.parse_args()


ARGS = parse_arguments()
# OpenMP reads its thread count when the runtime starts: before the module is imported.
os.environ["OMP_NUM_THREADS"] = str(ARGS.threads)

import numpy as np  # noqa: E402
import scipy.ndimage  # noqa: E402
import SimpleITK as sitk  # noqa: E402
from timing import Table, median_times_by_name  # noqa: E402

import Vesmark  # noqa: E402


def smooth_volume(n, seed=0):
    rng = np.random.default_rng(seed)
    return scipy.ndimage.gaussian_filter(rng.random((n, n, n), dtype=np.float32), 2.0).astype(np.float32)


def rotation(n, angle=0.05):
    """Phi (4x4 float32, z, y, x) rotating the y-x plane by `angle` about the volume's centre."""
    c, s = np.cos(angle), np.sin(angle)
    phi = np.eye(4, dtype=np.float32)
    phi[1:3, 1:3] = [[c, -s], [s, c]]
    centre = np.full(3, (n - 1) / 2, np.float32)
    return phi, centre


def sitk_resampler(image, phi, centre, interpolator, threads):
    """A ResampleImageFilter mapping each output point p to L (p - c) + t + c, as Phi does.

    SimpleITK orders axes (x, y, z): the matrix, the translation and the centre are reversed."""
    transform = sitk.AffineTransform(3)
    transform.SetMatrix(phi[:3, :3][::-1, ::-1].astype(np.float64).ravel().tolist())
    transform.SetTranslation(phi[:3, 3][::-1].astype(np.float64).tolist())
    transform.SetCenter(centre[::-1].astype(np.float64).tolist())
    resampler = sitk.ResampleImageFilter()
    resampler.SetReferenceImage(image)
    resampler.SetTransform(transform)
    resampler.SetInterpolator(interpolator)
    resampler.SetDefaultPixelValue(0.0)
    resampler.SetOutputPixelType(sitk.sitkFloat32)
    resampler.SetNumberOfThreads(threads)
    return resampler


def check_agreement(ours, peer, name, n):
    """Ours and the peer sample the same positions: away from the border nearly all voxels agree
    (positions in single against double precision may round to another neighbour)."""
    inner = (slice(8, n - 8),) * 3
    agree = np.mean(np.abs(ours[inner] - peer[inner]) <= 1e-5)
    if agree < 0.99:
        raise SystemExit(f"{name} does not resample like applyPhi at {n}^3: {agree:.1%} of voxels agree")


def bench(table, n, threads, repeats):
    source = smooth_volume(n)
    phi, centre = rotation(n)
    ours = {order: np.zeros_like(source) for order in (0, 1)}
    image = sitk.GetImageFromArray(source)
    linear = sitk_resampler(image, phi, centre, sitk.sitkLinear, threads)
    nearest = sitk_resampler(image, phi, centre, sitk.sitkNearestNeighbor, threads)
    matrix = phi[:3, :3].astype(np.float64)
    offset = phi[:3, 3] + centre - matrix @ centre
    functions = {
        "ours 1": lambda: Vesmark.applyPhi(source, ours[1], phi, centre, 1),
        "SimpleITK Resample linear": lambda: linear.Execute(image),
        "scipy.ndimage.affine_transform": lambda: scipy.ndimage.affine_transform(
            source, matrix, offset, order=1, prefilter=False, output=np.float32),
        "ours 0": lambda: Vesmark.applyPhi(source, ours[0], phi, centre, 0),
        "SimpleITK Resample nearest": lambda: nearest.Execute(image),
    }
    functions["ours 1"]()
    functions["ours 0"]()
    check_agreement(ours[1], sitk.GetArrayFromImage(linear.Execute(image)), "SimpleITK linear", n)
    check_agreement(ours[1], functions["scipy.ndimage.affine_transform"](), "scipy", n)
    check_agreement(ours[0], sitk.GetArrayFromImage(nearest.Execute(image)), "SimpleITK nearest", n)
    medians = median_times_by_name(functions, repeats)
    size = f"{n}^3"
    for peer in ("SimpleITK Resample linear", "scipy.ndimage.affine_transform"):
        table.add("applyPhi order 1", size, medians["ours 1"], peer, medians[peer])
    table.add("applyPhi order 0", size, medians["ours 0"], "SimpleITK Resample nearest",
              medians["SimpleITK Resample nearest"])


def main():
    threads, repeats = ARGS.threads, ARGS.repeats
    sitk.ProcessObject.SetGlobalDefaultNumberOfThreads(threads)
    table = Table(f"applyPhi, 0.05 rad rotation about the centre, {threads} threads, median of {repeats} "
                  f"(ratio = peer time / this library's time; scipy runs on one thread)")
    print(f"load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    table.header()
    for n in ARGS.sizes:
        bench(table, n, threads, repeats)
    print(f"load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
