"""Registration of two volumes: recover a known affine map of tens of voxels and several degrees.
==============================================================================================

A textured volume (smoothed random noise) is moved by a known affine map, a translation of about 20
voxels, a rotation of 6 degrees about an oblique axis and strains of a few thousandths, and
``vesmark.registration.affine`` finds the map again: binned volumes first, the translation seeded
by a phase correlation at the coarsest level, then Gauss-Newton on all twelve parameters, level by
level up to the full volumes.

The map acts about the centre c = (shape - 1) / 2 of image1, positions (z, y, x) in voxels: a
point x of image1 is found at ``L (x - c) + t + c`` in image2, L = phi[:3, :3], t = phi[:3, 3].

Run it with the package importable, for example from a developer build:

    PYTHONPATH=build/dev python3 examples/registration.py
"""

import time

import numpy as np
import numpy.typing as npt

from scipy import ndimage

from vesmark import registration

Volume = np.ndarray[tuple[int, int, int], np.dtype[np.float32]]
Matrix = npt.NDArray[np.float64]


def textured_volume(rng: np.random.Generator, shape: tuple[int, int, int], sigma: float = 2.0) -> Volume:
    """Random noise smoothed by a Gaussian of `sigma` voxels (in Fourier space), as float32 grey levels."""
    noise = rng.standard_normal(shape)
    frequencies = np.meshgrid(*(np.fft.fftfreq(n) for n in shape[:-1]), np.fft.rfftfreq(shape[-1]), indexing="ij")
    squared = sum(f * f for f in frequencies)
    smooth: np.ndarray[tuple[int, int, int], np.dtype[np.float64]]
    smooth = np.fft.irfftn(np.fft.rfftn(noise) * np.exp(-2.0 * (np.pi * sigma) ** 2 * squared), s=shape, axes=(0, 1, 2))
    volume: Volume = (100.0 + 20.0 * smooth / smooth.std()).astype(np.float32)
    return volume


def rotation(angle_degrees: float, axis: npt.ArrayLike) -> Matrix:
    """Rotation by `angle_degrees` about `axis` (z, y, x), by Rodrigues' formula."""
    a = np.asarray(axis, dtype=np.float64)
    a /= np.linalg.norm(a)
    k = np.array([[0.0, -a[2], a[1]], [a[2], 0.0, -a[0]], [-a[1], a[0], 0.0]])
    theta = np.deg2rad(angle_degrees)
    out: Matrix = np.eye(3) + np.sin(theta) * k + (1.0 - np.cos(theta)) * (k @ k)
    return out


def main() -> None:
    rng = np.random.default_rng(2024)
    shape = (128, 128, 128)
    texture = textured_volume(rng, shape)
    true_phi = np.eye(4)
    true_phi[:3, :3] = rotation(6.0, (1.0, 2.0, 3.0)) @ np.array([[1.002, 0.001, 0.0],
                                                                  [0.001, 0.998, 0.0005],
                                                                  [0.0, 0.0005, 1.001]])
    true_phi[:3, 3] = (17.3, -15.6, 21.2)
    centre = (np.asarray(shape, dtype=np.float64) - 1.0) / 2.0
    # image2(Phi x) = image1(x): image2 samples the texture at Phi^-1 y, by cubic B-splines, wrapping
    # around (the texture is periodic, so image2 is textured everywhere).
    inverse = np.linalg.inv(true_phi)
    offset = inverse[:3, 3] + centre - inverse[:3, :3] @ centre
    image2 = ndimage.affine_transform(texture, inverse[:3, :3], offset, order=3, mode="grid-wrap")

    start = time.perf_counter()
    result = registration.affine(texture, image2)
    elapsed = time.perf_counter() - start

    np.set_printoptions(precision=5, suppress=True)
    print(f"volume {shape}: {result.status.name} in {elapsed:.2f} s, levels binned by {result.binnings}, "
          f"Gauss-Newton iterations per level {result.level_iterations}, residual {result.residual:.3f}")
    print("true phi:")
    print(true_phi)
    print("found phi:")
    print(result.phi)
    corners = np.array([[z, y, x] for z in (0, 127) for y in (0, 127) for x in (0, 127)], dtype=np.float64)
    truth = (corners - centre) @ true_phi[:3, :3].T + true_phi[:3, 3] + centre - corners
    error = np.linalg.norm(result.displacements(corners) - truth, axis=1)
    print(f"largest displacement error at the corners of the volume: {error.max():.4f} voxel")



if __name__ == "__main__":
    main()
