"""Registration of two volumes by local correlation: recover a known affine transform.
===================================================================================

A textured volume (smoothed random noise) is deformed with ``applyPhi`` by a known small affine
transform, and the transform is then found again by Gauss-Newton iterations::

    Phi = identity
    repeat
        deformed = image2 resampled by Phi                      (applyPhi, trilinear)
        gz, gy, gx = gradient of deformed                       (numpy.gradient)
        M, A = computeDICoperators(image1, deformed, gz, gy, gx)
        solve M delta = A; Phi = Phi (I + Delta)
    until the update is negligible

Phi is the 4x4 homogeneous transform of ``applyPhi``: it maps voxel p of its output to the source
position L (p - c) + t + c, c being the volume centre (n - 1) / 2 on each axis, the same centre as
the coordinates of ``computeDICoperators``. The deformed image is therefore image2(Phi p), and the
12 unknowns delta are the top three rows of a small update Delta of Phi, row by row. At convergence
image2(Phi p) matches image1(p).

Run it with the Vesmark module importable, for example from a developer build:

    PYTHONPATH=build/dev python3 examples/registration.py
"""

import time
from typing import Any

import numpy as np
import numpy.typing as npt

from Vesmark import applyPhi, computeDICoperators

Volume = np.ndarray[tuple[int, int, int], np.dtype[np.float32]]
Matrix = npt.NDArray[np.float64]


def textured_volume(rng: np.random.Generator, shape: tuple[int, int, int], sigma: float = 2.5) -> Volume:
    """Random noise smoothed by a Gaussian of `sigma` voxels (in Fourier space), as float32 grey levels."""
    noise = rng.standard_normal(shape)
    frequencies = np.meshgrid(*(np.fft.fftfreq(n) for n in shape[:-1]), np.fft.rfftfreq(shape[-1]), indexing="ij")
    squared = sum(f * f for f in frequencies)
    smooth: np.ndarray[tuple[int, int, int], np.dtype[np.float64]]
    smooth = np.fft.irfftn(np.fft.rfftn(noise) * np.exp(-2.0 * (np.pi * sigma) ** 2 * squared), s=shape, axes=(0, 1, 2))
    return (100.0 + 20.0 * smooth / smooth.std()).astype(np.float32)


def affine(linear: npt.ArrayLike = np.eye(3), translation: npt.ArrayLike = (0.0, 0.0, 0.0)) -> Matrix:
    """4x4 homogeneous transform from its linear part and translation, in (z, y, x) order."""
    phi = np.eye(4)
    phi[:3, :3] = linear
    phi[:3, 3] = translation
    return phi


def centre(shape: tuple[int, ...]) -> npt.NDArray[np.float32]:
    return ((np.asarray(shape, dtype=np.float64) - 1.0) / 2.0).astype(np.float32)


def deform(image: Volume, phi: npt.NDArray[np.floating[Any]]) -> Volume:
    """image(Phi p) by trilinear interpolation; voxels whose position leaves the image are NaN."""
    deformed = np.full(image.shape, np.nan, dtype=np.float32)
    applyPhi(image, deformed, phi.astype(np.float32), centre(image.shape), 1)
    return deformed


def register(image1: Volume, image2: Volume, max_iterations: int = 50, translation_tolerance: float = 1e-4,
             linear_tolerance: float = 1e-5) -> tuple[Matrix, int]:
    """Phi such that image2(Phi p) matches image1(p), and the number of iterations it took.

    Stops when an update moves the translation by less than `translation_tolerance` voxels and
    the linear part by less than `linear_tolerance` on every entry.
    """
    phi = np.eye(4)
    M = np.empty((12, 12))
    A = np.empty(12)
    for iteration in range(1, max_iterations + 1):
        deformed = deform(image2, phi)
        gradients = np.gradient(deformed)
        # Voxels next to an unsampled (NaN) one have a NaN gradient: leave them out of the sums.
        deformed[~np.isfinite(gradients[0] + gradients[1] + gradients[2])] = np.nan
        computeDICoperators(image1, deformed, *gradients, M, A)
        delta = np.linalg.solve(M, A).reshape(3, 4)
        phi = phi @ affine(np.eye(3) + delta[:, :3], delta[:, 3])
        if np.max(np.abs(delta[:, 3])) < translation_tolerance and np.max(np.abs(delta[:, :3])) < linear_tolerance:
            break
    return phi, iteration


def main() -> None:
    start = time.perf_counter()
    rng = np.random.default_rng(2024)
    shape = (64, 64, 64)
    image1 = textured_volume(rng, shape)
    true_phi = affine([[1.010, 0.006, -0.008],
                       [-0.004, 0.990, 0.007],
                       [0.005, -0.003, 1.006]],
                      (1.2, -0.8, 0.6))
    # image2(true_phi p) = image1(p): image2 samples image1 through the inverse transform.
    image2 = deform(image1, np.linalg.inv(true_phi))
    phi, iterations = register(image1, image2)
    elapsed = time.perf_counter() - start

    np.set_printoptions(precision=6, suppress=True)
    print(f"volume {shape}, {iterations} Gauss-Newton iterations, {elapsed:.2f} s")
    print("true Phi:")
    print(true_phi)
    print("recovered Phi:")
    print(phi)
    print(f"largest error in translation: {np.max(np.abs(phi[:3, 3] - true_phi[:3, 3])):.2e} voxel")
    print(f"largest error in linear part: {np.max(np.abs(phi[:3, :3] - true_phi[:3, :3])):.2e}")


if __name__ == "__main__":
    main()
