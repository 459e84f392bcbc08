"""Resample a synthetic volume by a known transform, bin it, and report what changed.
==================================================================================

The three kernels of ``Vesmark`` that prepare volumes, on their own: ``applyPhi`` moves a
textured volume by a translation (voxels whose source falls outside become NaN), ``binningFloat``
halves it by means of 2^3 blocks, and ``pixelSearch`` finds a 16^3 piece of it again. The script
writes a picture of the middle slice of each (needs matplotlib: pip install ".[plot]").

Run: python3 examples/resample_and_bin.py [--output resample_and_bin.png]
"""

import argparse
import pathlib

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


def picture(path: pathlib.Path, volume: npt.NDArray[np.float32], moved: npt.NDArray[np.float32],
            binned: npt.NDArray[np.float32]) -> None:
    """The middle z slice of the volume, of the moved volume and of the binned one."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(1, 3, figsize=(12, 4.2), constrained_layout=True)
    panels = [(volume, "volume (z = 32)"), (moved, "applyPhi: moved by (1, -2, 0.5)"),
              (binned, "binningFloat: binned by 2 (z = 16)")]
    for ax, (image, title) in zip(axes, panels):
        shown = ax.imshow(image[image.shape[0] // 2], cmap="gray", vmin=float(np.nanmin(volume)),
                          vmax=float(np.nanmax(volume)))
        ax.set_title(title)
        ax.set_xlabel("x (voxels)")
        ax.set_ylabel("y (voxels)")
    figure.colorbar(shown, ax=axes, shrink=0.8, label="grey level (NaN: white)")
    figure.savefig(path, dpi=100)
    plt.close(figure)


def main() -> None:
    parser = argparse.ArgumentParser(description="Resample, bin and search a synthetic volume.")
    parser.add_argument("--output", type=pathlib.Path, default=pathlib.Path("resample_and_bin.png"),
                        help="PNG to write (default: %(default)s)")
    arguments = parser.parse_args()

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

    try:
        picture(arguments.output, volume, moved, binned)
        print(f"picture: {arguments.output.resolve()}")
    except ImportError:
        print('no picture: matplotlib is missing (pip install ".[plot]")')


if __name__ == "__main__":
    main()
