"""Measure a known displacement and strain field between two synthetic volumes.
============================================================================

A textured 128^3 volume (smoothed random noise) is deformed by a smooth displacement field written
here, independently of the library: a translation of a few voxels, a uniform displacement gradient
of a few 1e-3 and gentle waves. The second volume is the first one carried along the field,
image2(x + u(x)) = image1(x), resampled with ``scipy.ndimage.map_coordinates`` (cubic splines).

``vesmark.grid.correlate`` then measures the field on a grid of nodes 8 voxels apart with windows
of 17^3 voxels, and ``vesmark.grid.strain`` the strain from it. The script prints the errors
against the known field, the time, and writes a PNG of a slice of the measured field.

Run it after installing the package (``python3 -m pip install ".[plot]"``), or from a developer
build:

    PYTHONPATH=build/dev:. python3 examples/displacement_field.py
"""

import argparse
import pathlib
import sys
import time

import numpy as np
import numpy.typing as npt
from scipy import ndimage  # type: ignore[import-untyped, unused-ignore]

from vesmark import grid

Volume = npt.NDArray[np.float32]
Array = npt.NDArray[np.float64]

SHAPE = (128, 128, 128)
CENTRE = (np.array(SHAPE, dtype=np.float64) - 1.0) / 2.0
TRANSLATION = np.array([1.5, -2.0, 2.6])
# Uniform part of the displacement gradient, GRADIENT[i, j] = d u_i / d x_j, axes (z, y, x).
GRADIENT = np.array([[4.0e-3, 1.0e-3, -1.0e-3],
                     [0.0, -3.0e-3, 2.0e-3],
                     [1.0e-3, 0.0, 2.5e-3]])
WAVE = 0.08          # amplitude of the waves, voxels
WAVELENGTH = 128.0   # voxels: the waves add strains of 2 pi WAVE / WAVELENGTH, about 4e-3


def textured_volume(rng: np.random.Generator, shape: tuple[int, int, int], sigma: float = 2.0) -> Volume:
    """Random noise smoothed by a Gaussian of `sigma` voxels (in Fourier space: periodic), as float32."""
    noise = rng.standard_normal(shape)
    frequencies = np.meshgrid(*(np.fft.fftfreq(n) for n in shape[:-1]), np.fft.rfftfreq(shape[-1]), indexing="ij")
    squared = sum(f * f for f in frequencies)
    smooth = np.fft.irfftn(np.fft.rfftn(noise) * np.exp(-2.0 * (np.pi * sigma) ** 2 * squared), s=shape, axes=(0, 1, 2))
    return np.asarray(100.0 + 20.0 * smooth / smooth.std(), dtype=np.float32)


def displacement(points: Array) -> Array:
    """The known field u at points (..., 3) given as (z, y, x) voxel positions in image1."""
    z, y, x = points[..., 0], points[..., 1], points[..., 2]
    k = 2.0 * np.pi / WAVELENGTH
    waves = np.stack([WAVE * np.sin(k * x), WAVE * np.cos(k * z), WAVE * np.sin(k * y)], axis=-1)
    return np.asarray(TRANSLATION + (points - CENTRE) @ GRADIENT.T + waves)


def displacement_gradient(points: Array) -> Array:
    """d u_i / d x_j of the known field at points (..., 3), shape (..., 3, 3)."""
    z, y, x = points[..., 0], points[..., 1], points[..., 2]
    k = 2.0 * np.pi / WAVELENGTH
    G = np.broadcast_to(GRADIENT, (*points.shape[:-1], 3, 3)).copy()
    G[..., 0, 2] += WAVE * k * np.cos(k * x)
    G[..., 1, 0] -= WAVE * k * np.sin(k * z)
    G[..., 2, 1] += WAVE * k * np.cos(k * y)
    return G


def deformed_volume(image1: Volume) -> Volume:
    """image2 with image2(x + u(x)) = image1(x): at each voxel y, find x with x + u(x) = y by fixed-point
    iteration (u changes slowly, so it contracts fast), then sample image1 at x."""
    target = np.stack(np.meshgrid(*(np.arange(n, dtype=np.float64) for n in image1.shape), indexing="ij"), axis=-1)
    source = target - TRANSLATION
    for _ in range(8):
        source = target - displacement(source)
    coordinates = np.moveaxis(source, -1, 0)
    sampled = ndimage.map_coordinates(image1.astype(np.float64), coordinates, order=3, mode="grid-wrap")
    return np.asarray(sampled, dtype=np.float32)


def known_strain(result: grid.GridCorrelation) -> Array:
    """The known field's small-strain tensor at the result's nodes, shape (*grid_shape, 3, 3)."""
    G = displacement_gradient(result.positions.astype(np.float64)).reshape(*result.grid_shape, 3, 3)
    return 0.5 * (G + np.swapaxes(G, -1, -2))


def against_known_field(result: grid.GridCorrelation, tensor: grid.Strain) -> list[tuple[str, bool]]:
    """Each line of the report on the measurement against the known field, and whether it meets its
    bound: the converged share, the RMS displacement error over converged nodes, the RMS strain error."""
    converged = result.converged
    positions = result.positions.astype(np.float64)
    errors = result.displacements[converged] - displacement(positions[converged])
    rms_displacement = float(np.sqrt(np.mean(np.sum(errors**2, axis=1) / 3.0)))
    true_strain = known_strain(result)
    measured = np.all(np.isfinite(tensor.small), axis=(-2, -1))
    strain_errors = tensor.small[measured] - true_strain[measured]
    rms_strain = float(np.sqrt(np.mean(strain_errors**2)))
    fraction = float(np.mean(converged))
    return [
        (f"converged nodes      {100 * fraction:6.2f} %   (at least 95 %)", fraction >= 0.95),
        (f"displacement error   {rms_displacement:.4f} voxel RMS over converged nodes (below 0.02)",
         rms_displacement < 0.02),
        (f"strain error         {rms_strain:.2e} RMS over {int(np.count_nonzero(measured))} nodes (below 2e-3)",
         rms_strain < 2e-3),
    ]


def main() -> int:
    parser = argparse.ArgumentParser(description="Measure a known displacement and strain field between two "
                                                 "synthetic volumes.")
    parser.add_argument("--output", type=pathlib.Path, default=pathlib.Path("displacement_field.png"),
                        help="PNG to write (default: %(default)s)")
    parser.add_argument("--threads", type=int, default=None, help="threads (default: OpenMP's default)")
    parser.add_argument("--size", type=int, default=SHAPE[0], help="edge of the cubic volumes, voxels (default: %(default)s)")
    arguments = parser.parse_args()

    rng = np.random.default_rng(14)
    shape = (arguments.size,) * 3
    image1 = textured_volume(rng, shape)
    image2 = deformed_volume(image1)

    start = time.perf_counter()
    result = grid.correlate(image1, image2, 8, 8, 3, threads=arguments.threads)
    tensor = grid.strain(result)
    elapsed = time.perf_counter() - start

    positions = result.positions.astype(np.float64)
    largest = float(np.max(np.abs(displacement(positions))))

    print(f"volume {shape}, {len(positions)} nodes on a {result.grid_shape} grid, spacing 8, windows 17^3")
    print(f"known field: displacements up to {largest:.2f} voxels, "
          f"strains up to {np.max(np.abs(known_strain(result))):.1e}")
    checks = against_known_field(result, tensor)
    for text, met in checks:
        print(f"  {text}  {'ok' if met else 'MISSED'}")
    print(f"time: {elapsed:.1f} s for correlation and strain "
          f"({1e3 * elapsed / len(positions):.2f} ms per node, all threads together)")
    path = grid.plot(result, arguments.output, axis=0, component="zz", tensor=tensor)
    print(f"picture: {path.resolve()}")
    return 0 if all(met for _, met in checks) else 1


if __name__ == "__main__":
    sys.exit(main())
