"""Displacement field on a grid: vesmark.grid.correlate against phase correlation on the same windows.

The field is the one of ``examples/displacement_field.py`` (a 128^3 textured volume, displacements
up to 3 voxels, strains of a few 1e-3; nodes 8 voxels apart, windows of 17^3 voxels). The peer a
user would pick is ``skimage.registration.phase_cross_correlation(upsample_factor=100)`` on each
node's window of image1 and the window at the same place in image2: it measures a translation to
1/100 voxel. Ours is the integer search plus Gauss-Newton refinement of an affine transform per
window.

Both run on one core (OpenMP and BLAS limited to one thread, ``workers=1``), side by side, several
times; the table gives the median time per node and the RMS displacement error (voxels) over the
nodes compared: all converged nodes for ours, a fixed random sample of nodes for the peer (it takes
about 0.1 s per node); ours is also given on that sample.

Run: PYTHONPATH=build/dev:. python3 benchmarks/bench_grid.py [--repeats 3] [--sample 200]
"""

import os

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import importlib.util  # noqa: E402
import pathlib  # noqa: E402
import statistics  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from skimage.registration import phase_cross_correlation  # noqa: E402

from vesmark import grid  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent


def load_example():
    spec = importlib.util.spec_from_file_location("displacement_field", ROOT / "examples" / "displacement_field.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def rms(errors):
    return float(np.sqrt(np.mean(np.sum(errors**2, axis=1) / 3.0)))


def peer(image1, image2, positions, half_window, normalization):
    """Displacements by phase correlation of the windows at the same place in both images."""
    out = np.empty((len(positions), 3))
    for i, p in enumerate(positions):
        box = tuple(slice(c - half_window, c + half_window + 1) for c in p)
        shift, _, _ = phase_cross_correlation(image1[box], image2[box], upsample_factor=100,
                                              normalization=normalization)
        # The shift that registers image2's window onto image1's: minus the displacement.
        out[i] = -shift
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--sample", type=int, default=200, help="nodes measured by the peer")
    arguments = parser.parse_args()

    example = load_example()
    rng = np.random.default_rng(14)
    image1 = example.textured_volume(rng, example.SHAPE)
    image2 = example.deformed_volume(image1)
    spacing, half_window, radius = 8, 8, 3

    # The peer's default ("phase") and its plain cross-correlation (normalization=None).
    normalizations = {"phase": "phase_cross_correlation(upsample_factor=100)",
                      None: "  same, normalization=None"}
    ours_times, peer_times, theirs = [], {n: [] for n in normalizations}, {}
    for _ in range(arguments.repeats):
        start = time.perf_counter()
        result = grid.correlate(image1, image2, spacing, half_window, radius, workers=1, progress=False)
        ours_times.append((time.perf_counter() - start) / len(result.positions))
        sample = np.sort(np.random.default_rng(1).choice(len(result.positions), arguments.sample, replace=False))
        for normalization in normalizations:
            start = time.perf_counter()
            theirs[normalization] = peer(image1, image2, result.positions[sample], half_window, normalization)
            peer_times[normalization].append((time.perf_counter() - start) / len(sample))

    truth = example.displacement(result.positions.astype(np.float64))
    converged = result.converged
    ours_all = rms(result.displacements[converged] - truth[converged])
    on_sample = sample[converged[sample]]
    ours_sample = rms(result.displacements[on_sample] - truth[on_sample])
    ours_time = statistics.median(ours_times)

    print(f"displacement field {example.SHAPE}, {len(result.positions)} nodes, spacing {spacing}, "
          f"windows {2 * half_window + 1}^3, search radius {radius}, one core each, median of {arguments.repeats} runs")
    print(f"  {'method':<48} {'time per node':>14} {'ratio':>7}   RMS error (voxel)")
    print(f"  {'vesmark.grid.correlate':<48} {ours_time * 1e3:11.2f} ms {'':>7}   {ours_sample:.4f} on the sample "
          f"of {len(sample)} nodes ({ours_all:.4f} on all {np.count_nonzero(converged)} converged nodes, "
          f"{100 * np.mean(converged):.2f} %)")
    for normalization, name in normalizations.items():
        peer_time = statistics.median(peer_times[normalization])
        peer_error = rms(theirs[normalization] - truth[sample])
        print(f"  {name:<48} {peer_time * 1e3:11.2f} ms x{peer_time / ours_time:6.1f}   {peer_error:.4f} on the "
              f"sample (x{peer_error / ours_sample:.1f} ours)")


if __name__ == "__main__":
    main()
