"""Displacement field on a grid: vesmark.grid.correlate against its earlier Python path and phase correlation.

The field is the one of ``examples/displacement_field.py`` (a 128^3 textured volume, displacements
up to 3 voxels, strains of a few 1e-3; nodes 8 voxels apart, windows of 17^3 voxels, search radius
3). Side by side, in one process, several times alternating:

- the earlier ``grid.correlate`` (``tests/reference_grid.py``: a Python loop per node around
  ``pixelSearch``, ``applyPhi`` and ``computeDICoperators``, in spawned worker processes, one per
  core; its own defaults);
- ``grid.correlate`` with ``interpolation="linear"`` and ``"cubic"`` (the native engine, threads
  over nodes, OpenMP's default count);
- the peer a user would pick, ``skimage.registration.phase_cross_correlation(upsample_factor=100)``
  on each node's window of image1 and the window at the same place in image2 (one core; it takes
  about 0.1 s per node, so it runs on a fixed random sample of nodes).

The table gives the median time per node (wall clock over all the cores used), its ratio to the
default ``grid.correlate`` and the RMS displacement error (voxels) over the converged nodes.

Run: PYTHONPATH=build/dev:. python3 benchmarks/bench_grid.py [--repeats 3] [--sample 100]
"""

import argparse
import importlib.util
import os
import pathlib
import statistics
import sys
import time

import numpy as np

from vesmark import grid

ROOT = pathlib.Path(__file__).resolve().parent.parent


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module   # the earlier path's spawned workers import it by name
    spec.loader.exec_module(module)
    return module


def rms(errors):
    return float(np.sqrt(np.mean(np.sum(errors**2, axis=1) / 3.0)))


def peer(image1, image2, positions, half_window, normalization):
    """Displacements by phase correlation of the windows at the same place in both images."""
    from skimage.registration import phase_cross_correlation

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
    parser.add_argument("--sample", type=int, default=100, help="nodes measured by the peer")
    parser.add_argument("--no-earlier", action="store_true", help="leave out the earlier Python path (slow)")
    arguments = parser.parse_args()

    example = load("displacement_field", ROOT / "examples" / "displacement_field.py")
    sys.path.insert(0, str(ROOT / "tests"))
    earlier = load("reference_grid", ROOT / "tests" / "reference_grid.py")
    rng = np.random.default_rng(14)
    image1 = example.textured_volume(rng, example.SHAPE)
    image2 = example.deformed_volume(image1)
    spacing, half_window, radius = 8, 8, 3

    methods = {
        "earlier grid.correlate (Python loop, processes)":
            lambda: earlier.correlate(image1, image2, spacing, half_window, radius, progress=False),
        'grid.correlate(interpolation="linear")':
            lambda: grid.correlate(image1, image2, spacing, half_window, radius, interpolation="linear",
                                   progress=False),
        'grid.correlate(interpolation="cubic")':
            lambda: grid.correlate(image1, image2, spacing, half_window, radius, interpolation="cubic",
                                   progress=False),
    }
    if arguments.no_earlier:
        del methods["earlier grid.correlate (Python loop, processes)"]
    default = f'grid.correlate(interpolation="{grid._DEFAULT_INTERPOLATION}")'
    times = {name: [] for name in methods}
    results = {}
    # The peer's default ("phase") and its plain cross-correlation (normalization=None).
    normalizations = {"phase": "phase_cross_correlation(upsample_factor=100)",
                      None: "  same, normalization=None"}
    peer_times = {n: [] for n in normalizations}
    theirs = {}
    for _ in range(arguments.repeats):
        for name, method in methods.items():
            start = time.perf_counter()
            results[name] = method()
            times[name].append((time.perf_counter() - start) / len(results[name].positions))
        positions = results[default].positions
        sample = np.sort(np.random.default_rng(1).choice(len(positions), arguments.sample, replace=False))
        for normalization in normalizations:
            start = time.perf_counter()
            theirs[normalization] = peer(image1, image2, positions[sample], half_window, normalization)
            peer_times[normalization].append((time.perf_counter() - start) / len(sample))

    truth = example.displacement(positions.astype(np.float64))
    reference = statistics.median(times[default])
    cores = len(os.sched_getaffinity(0))
    print(f"displacement field {example.SHAPE}, {len(positions)} nodes, spacing {spacing}, windows "
          f"{2 * half_window + 1}^3, search radius {radius}; {cores} cores; median of {arguments.repeats} runs")
    print(f"  {'method':<52} {'time per node':>14} {'ratio':>8}   RMS error (voxel), converged nodes")
    for name in methods:
        result = results[name]
        ok = result.converged
        per_node = statistics.median(times[name])
        print(f"  {name:<52} {per_node * 1e3:11.3f} ms x{per_node / reference:7.2f}   "
              f"{rms(result.displacements[ok] - truth[ok]):.4f} ({100 * np.mean(ok):.2f} % converged)")
    for normalization, name in normalizations.items():
        peer_time = statistics.median(peer_times[normalization])
        print(f"  {name + ', 1 core':<52} {peer_time * 1e3:11.3f} ms x{peer_time / reference:7.2f}   "
              f"{rms(theirs[normalization] - truth[sample]):.4f} (sample of {len(sample)} nodes)")


if __name__ == "__main__":
    main()
