"""Sub-voxel accuracy of vesmark.grid.correlate: the bias curves of trilinear and cubic B-spline interpolation.

A periodic texture, Gaussian-smoothed noise (sigma 1.2 voxels) with its spectrum cut at the
Nyquist frequency so that it is band-limited, is shifted exactly by a phase shift in Fourier space
(never by an interpolant of the engine) by s = 0, 0.1, ..., 1.0 voxel along x, and along the
diagonal (s, s, s). For each shift and interpolation, over all nodes: the mean error (the bias,
the largest of the three axes in absolute value) and the random error (the standard deviation
over the nodes, the mean of the three axes). The table prints the curves; a PNG draws them.

Run: PYTHONPATH=build/dev:. python3 benchmarks/bench_subvoxel.py [--output subvoxel_bias.png]
"""

import argparse
import pathlib

import numpy as np

from vesmark import grid

SHAPE = (72, 72, 72)
SIGMA = 1.2


def texture(shape, sigma, seed=7):
    rng = np.random.default_rng(seed)
    frequencies = np.meshgrid(*(np.fft.fftfreq(n) for n in shape[:-1]), np.fft.rfftfreq(shape[-1]), indexing="ij")
    spectrum = np.fft.rfftn(rng.standard_normal(shape)) * np.exp(-2 * (np.pi * sigma) ** 2 * sum(f * f for f in
                                                                                                   frequencies))
    for f in frequencies:
        spectrum[np.abs(f) >= 0.5] = 0.0      # band-limited: no Nyquist component, whose shift is not defined
    smooth = np.fft.irfftn(spectrum, s=shape, axes=(0, 1, 2))
    return smooth, spectrum, frequencies


def shifted(spectrum, frequencies, shape, shift):
    """image(x - shift), exactly, for the band-limited periodic image of this spectrum."""
    phase = np.exp(-2j * np.pi * sum(f * s for f, s in zip(frequencies, shift)))
    return np.fft.irfftn(spectrum * phase, s=shape, axes=(0, 1, 2))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", type=pathlib.Path, default=pathlib.Path("subvoxel_bias.png"))
    arguments = parser.parse_args()

    smooth, spectrum, frequencies = texture(SHAPE, SIGMA)
    scale = 20.0 / smooth.std()
    image1 = (100 + scale * smooth).astype(np.float32)
    steps = np.round(np.arange(0, 1.01, 0.1), 10)
    directions = {"x": np.array([0.0, 0.0, 1.0]), "diagonal": np.array([1.0, 1.0, 1.0])}
    curves = {}
    print(f"texture {SHAPE}, Gaussian-smoothed noise sigma {SIGMA}, windows 17^3, nodes every 8 voxels")
    print(f"  {'direction':<9} {'interpolation':<13} {'shift':>6} {'mean error':>11} {'random error':>13}")
    for direction, unit in directions.items():
        for interpolation in ("linear", "cubic"):
            bias, signed, spread = [], [], []
            for s in steps:
                shift = s * unit
                image2 = (100 + scale * shifted(spectrum, frequencies, SHAPE, shift)).astype(np.float32)
                result = grid.correlate(image1, image2, 8, 8, 2, interpolation=interpolation, progress=False)
                errors = result.displacements[result.converged] - shift
                bias.append(float(np.max(np.abs(errors.mean(axis=0)))))
                # The signed bias along the shift: the x component, or the mean of the three.
                signed.append(float(errors.mean(axis=0) @ unit / unit.sum()))
                spread.append(float(errors.std(axis=0).mean()))
                print(f"  {direction:<9} {interpolation:<13} {s:6.1f} {bias[-1]:11.5f} {spread[-1]:13.5f}")
            curves[direction, interpolation] = (np.array(bias), np.array(spread), np.array(signed))
    print("  summary: max |mean error|, mean random error (voxel)")
    for (direction, interpolation), (bias, spread, _) in curves.items():
        print(f"  {direction:<9} {interpolation:<13} {bias.max():.5f} {spread.mean():.5f}")

    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=(11, 7), layout="constrained")
    FigureCanvasAgg(figure)
    for number, direction in enumerate(directions):
        top = figure.add_subplot(2, 2, 1 + number)
        bottom = figure.add_subplot(2, 2, 3 + number)
        for interpolation, colour in (("linear", "tab:red"), ("cubic", "tab:blue")):
            _, spread, signed = curves[direction, interpolation]
            top.plot(steps, signed, "o-", color=colour, label=interpolation)
            bottom.plot(steps, spread, "s-", color=colour, label=interpolation)
        top.axhline(0.0, color="0.5", linewidth=0.8)
        top.set_title(f"shift along {direction}: mean error (bias)")
        bottom.set_title(f"shift along {direction}: random error (standard deviation)")
        for ax in (top, bottom):
            ax.set_xlabel("shift (voxel per axis)")
            ax.set_ylabel("error (voxel)")
            ax.legend(fontsize=8)
    figure.suptitle(f"sub-voxel error, Gaussian-smoothed noise sigma {SIGMA}, windows 17^3")
    figure.savefig(arguments.output, dpi=100)
    print(f"picture: {arguments.output.resolve()}")


if __name__ == "__main__":
    main()
