"""Noise of the strain measured by vesmark.grid against the node spacing, on the example's texture.

The volumes are those of ``bench_window_size.py`` (the texture and known field of
``examples/displacement_field.py``, with Gaussian noise of ``--noise`` grey levels on each scan).
The half-window stays fixed and the spacing varies; the table gives the RMS errors of the
displacements (converged nodes) and of the small-strain tensor's entries (nodes where it is
defined) against the known field, and, for comparison, the strain noise that independent
displacement errors of that RMS would give through central differences, RMS(u) / (sqrt(2) s):
nodes closer than a window share voxels, their errors are correlated, and the measured strain
noise then falls below it.

``--table rst`` prints the table as reStructuredText, as the user guide includes it.

Run: PYTHONPATH=build/dev:. python3 benchmarks/bench_strain_spacing.py [--noise 2] [--half-window 8]
"""

from __future__ import annotations

import argparse

import numpy as np

from bench_window_size import load_example, measure, noisy_pair, print_table, version

SPACINGS = (4, 6, 8, 12, 16)


def main() -> None:
    parser = argparse.ArgumentParser(description="Strain noise against the node spacing.")
    parser.add_argument("--noise", type=float, default=2.0, help="standard deviation of each scan's noise, grey levels")
    parser.add_argument("--half-window", type=int, default=8, help="half-window, voxels")
    parser.add_argument("--search-radius", type=int, default=4, help="search radius, voxels")
    parser.add_argument("--spacings", type=int, nargs="+", default=list(SPACINGS))
    parser.add_argument("--table", choices=("text", "rst"), default="text")
    arguments = parser.parse_args()

    produced_by = version()
    example = load_example()
    image1, image2 = noisy_pair(example, arguments.noise)

    rows = []
    for spacing in arguments.spacings:
        row = measure(example, image1, image2, spacing, arguments.half_window, arguments.search_radius)
        independent = float(row["displacement"]) / (np.sqrt(2.0) * spacing)
        rows.append({"spacing": spacing, "nodes": row["nodes"], "converged": row["converged"],
                     "displacement": row["displacement"], "strain": row["strain"],
                     "independent": f"{independent:.1e}", "ms/node": row["ms/node"]})
    print(f"volume {example.SHAPE}, texture sigma 2 voxels, grey levels 100 +- 20, noise {arguments.noise} grey "
          f"levels per scan, windows {2 * arguments.half_window + 1}^3, search radius {arguments.search_radius}; "
          f"displacement in voxels RMS over converged nodes, strain RMS over all entries, independent = "
          f"displacement / (sqrt(2) spacing)")
    print(produced_by)
    print()
    print_table(rows, arguments.table)


if __name__ == "__main__":
    main()
