"""Test cases of large motion: a textured volume and the same texture under a known affine map of
tens of voxels and several degrees, with the true displacement at any point.

The texture is Gaussian-smoothed random noise on a volume larger than the images by `margin` voxels
on every side. ``image1`` is its middle; ``image2`` samples it under the inverse of the map by
cubic (or quintic) B-spline interpolation (``scipy.ndimage.map_coordinates`` on the prefiltered
texture), so that ``image2(Phi(x)) = image1(x)``: the content of image1 at x is at Phi(x) in
image2. Texture entering the field of view of image2 from outside image1 is real texture, as in a
scan of a sample larger than the field of view. No interpolant of the library is used, so the
cases do not favour its own.

The map acts about the centre c = (shape - 1) / 2 of image1: x maps to ``L (x - c) + t + c`` with
``L = R (I + E)``: R a rotation by `angle` degrees about `axis` (z, y, x), E a symmetric strain,
t the translation (z, y, x, voxels).
"""

from __future__ import annotations

import functools
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt
from scipy import ndimage

FloatArray = npt.NDArray[np.float64]


@dataclass(frozen=True)
class Case:
    image1: npt.NDArray[np.float32]
    image2: npt.NDArray[np.float32]
    #: The map about `centre`: x in image1 maps to phi[:3, :3] (x - c) + phi[:3, 3] + c in image2.
    phi: FloatArray
    centre: FloatArray

    @property
    def matrix(self) -> FloatArray:
        m = self.phi.copy()
        m[:3, 3] = self.phi[:3, 3] + self.centre - self.phi[:3, :3] @ self.centre
        return m

    def displacements(self, points: npt.ArrayLike) -> FloatArray:
        """True displacement (z, y, x, voxels) of points (N, 3) of image1."""
        p = np.asarray(points, dtype=np.float64)
        m = self.matrix
        out: FloatArray = p @ m[:3, :3].T + m[:3, 3] - p
        return out

    def window_inside(self, points: npt.ArrayLike, half_window: int) -> npt.NDArray[np.bool_]:
        """True where the window (cube of 2 half_window + 1 voxels) about each point lies inside
        image2 under the map, with a voxel to spare for interpolation."""
        p = np.asarray(points, dtype=np.float64)
        h = half_window
        corners = np.array([[z, y, x] for z in (-h, h) for y in (-h, h) for x in (-h, h)], dtype=np.float64)
        placed = (p[:, None, :] + corners[None]) @ self.matrix[:3, :3].T + self.matrix[:3, 3]
        upper = np.array(self.image2.shape, dtype=np.float64) - 2.0
        return np.all((placed >= 1.0) & (placed <= upper), axis=(1, 2))


def rotation(angle_degrees: float, axis: npt.ArrayLike) -> FloatArray:
    """Rotation matrix (z, y, x) by `angle_degrees` about `axis` (z, y, x), by Rodrigues' formula."""
    a = np.asarray(axis, dtype=np.float64)
    a = a / np.linalg.norm(a)
    theta = np.deg2rad(angle_degrees)
    k = np.array([[0.0, -a[2], a[1]], [a[2], 0.0, -a[0]], [-a[1], a[0], 0.0]])
    out: FloatArray = np.eye(3) + np.sin(theta) * k + (1.0 - np.cos(theta)) * (k @ k)
    return out


def texture(shape: tuple[int, int, int], seed: int = 0, sigma: float = 1.6) -> FloatArray:
    """Random noise smoothed by a Gaussian of `sigma` voxels, grey levels about 100 +- 20."""
    rng = np.random.default_rng(seed)
    smooth = ndimage.gaussian_filter(rng.standard_normal(shape), sigma, mode="wrap")
    out: FloatArray = 100.0 + 20.0 * smooth / smooth.std()
    return out


def map_phi(translation: npt.ArrayLike, angle_degrees: float, axis: npt.ArrayLike,
            strain: npt.ArrayLike | None = None) -> FloatArray:
    """4x4 map about the centre: L = R (I + E), translation t."""
    E = np.zeros((3, 3)) if strain is None else np.asarray(strain, dtype=np.float64)
    phi = np.eye(4)
    phi[:3, :3] = rotation(angle_degrees, axis) @ (np.eye(3) + E)
    phi[:3, 3] = translation
    return phi


# A strain of about 2e-3: extensions and shears of that order (symmetric).
STRAIN = np.array([[2.0e-3, 0.8e-3, -0.5e-3],
                   [0.8e-3, -1.5e-3, 0.6e-3],
                   [-0.5e-3, 0.6e-3, 1.0e-3]])


def make_case(shape: tuple[int, int, int] = (128, 128, 128), translation: npt.ArrayLike = (17.3, -15.6, 21.2),
              angle_degrees: float = 6.0, axis: npt.ArrayLike = (1.0, 2.0, 3.0), strain: npt.ArrayLike | None = STRAIN,
              seed: int = 0, sigma: float = 1.6, order: int = 3, margin: int | None = None,
              texture_mask: npt.NDArray[np.bool_] | None = None) -> Case:
    """A textured image1 of `shape` and image2 = image1 moved by the map (see the module).

    `texture_mask`, of `shape`, keeps the texture of image1 where True and makes it uniform (100)
    elsewhere, in the texture before image2 is sampled: a region without texture in both images."""
    phi = map_phi(translation, angle_degrees, axis, strain)
    centre = (np.asarray(shape, dtype=np.float64) - 1.0) / 2.0
    corners = np.array([[z, y, x] for z in (0, shape[0] - 1) for y in (0, shape[1] - 1) for x in (0, shape[2] - 1)],
                       dtype=np.float64)
    inverse = np.linalg.inv(phi[:3, :3])
    # How far image2's voxels come from in image1's frame: enough margin to hold them all.
    sources = (corners - centre - phi[:3, 3]) @ inverse.T + centre
    needed = max(0.0, float(np.max(-sources)), float(np.max(sources - (np.asarray(shape) - 1))))
    pad = int(np.ceil(needed)) + 6 if margin is None else margin
    big = texture(tuple(n + 2 * pad for n in shape), seed, sigma)  # type: ignore[arg-type]
    inner = tuple(slice(pad, pad + n) for n in shape)
    if texture_mask is not None:
        region = big[inner]
        region[~texture_mask] = 100.0
    image1 = big[inner].astype(np.float32)
    coefficients = ndimage.spline_filter(big, order=order, output=np.float64)
    grid = np.indices(shape, dtype=np.float64).reshape(3, -1).T
    source = (grid - centre - phi[:3, 3]) @ inverse.T + centre + pad
    image2 = ndimage.map_coordinates(coefficients, source.T, order=order, prefilter=False, mode="nearest")
    return Case(image1=image1, image2=image2.reshape(shape).astype(np.float32), phi=phi, centre=centre)


@functools.lru_cache(maxsize=4)
def cached_case(**options: object) -> Case:
    return make_case(**options)  # type: ignore[arg-type]
