"""Resample a synthetic volume by a known transform, bin it, and report what changed.
==================================================================================

Run: python3 examples/resample_and_bin.py
"""

import numpy as np
import numpy.typing as npt

import Vesmark


def textured_volume(n: int, seed: int = 0) -> npt.NDArray[np.float32]:
    """Random noise smoothed by a few passes of a 3-point box filter along each axis."""
    volume = np.random.default_rng(seed).random((n, n, n))
    for _ in range(3):
        for axis in range(3):
            volume = (np.roll(volume, 1, axis) + volume + np.roll(volume, -1, axis)) / 3.0
    return volume.astype(np.float32)


def main() -> None:
    n = 64
    volume = textured_volume(n)
    phi = np.eye(4, dtype=np.float32)
    phi[:3, 3] = (1.0, -2.0, 0.5)  # translation in voxels along z, y, x
    centre = np.full(3, (n - 1) / 2, np.float32)

    moved = np.full_like(volume, np.nan)
    Vesmark.applyPhi(volume, moved, phi, centre, 1)
    inside = ~np.isnan(moved)
    print(f"resampled {n}^3 voxels by a translation of {phi[:3, 3]}: {inside.mean():.1%} of the output lies inside")

    binned = np.zeros((n // 2,) * 3, np.float32)
    Vesmark.binningFloat(volume, binned, np.zeros(3, np.int32), 2)
    print(f"binned by 2: shape {binned.shape}, mean {volume.mean():.6f} -> {binned.mean():.6f}")

    reference = volume[8:24, 8:24, 8:24]
    result = np.zeros(4, np.float32)
    Vesmark.pixelSearch(reference, volume, result)
    print(f"pixelSearch found the 16^3 reference at offset {result[:3].astype(int)} with score {result[3]:.5f}")


if __name__ == "__main__":
    main()
