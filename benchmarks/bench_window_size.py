"""Measurement error of vesmark.grid.correlate against the window size, on the example's texture.

The volumes are those of ``examples/displacement_field.py``: a 128^3 texture of Gaussian-smoothed
noise (sigma 2 voxels, grey levels 100 +- 20), deformed by a known field (a translation of a few
voxels, strains of a few 1e-3 and gentle waves). Each scan then receives its own Gaussian noise
of ``--noise`` grey levels (default 2, a tenth of the texture's standard deviation), as two
tomography scans would. For each half-window the grid keeps the same spacing, and the table gives:

- converged: the share of nodes with status CONVERGED, and how many nodes ended with each other status;
- displacement: RMS error of the displacements over the converged nodes, in voxels (per axis);
- strain: RMS error of the small-strain tensor (all nine entries) over the nodes where it is
  defined, against the known field's strain at the nodes;
- ms/node: the time per node, all cores together (a rough figure on a shared machine).

``--table rst`` prints the table as reStructuredText, as the user guide includes it.

Run: PYTHONPATH=build/dev:. python3 benchmarks/bench_window_size.py [--noise 2] [--spacing 8]
"""

from __future__ import annotations

import argparse
import importlib.util
import pathlib
import platform
import subprocess
import time
from types import ModuleType
from typing import Any

import numpy as np

from vesmark import grid

ROOT = pathlib.Path(__file__).resolve().parent.parent
HALF_WINDOWS = (3, 4, 5, 6, 8, 10, 12)


def load_example() -> ModuleType:
    spec = importlib.util.spec_from_file_location("displacement_field", ROOT / "examples" / "displacement_field.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def measure(example: ModuleType, image1: np.ndarray, image2: np.ndarray, spacing: int, half_window: int,
            search_radius: int) -> dict[str, Any]:
    start = time.perf_counter()
    result = grid.correlate(image1, image2, spacing, half_window, search_radius, progress=False)
    seconds = time.perf_counter() - start
    tensor = grid.strain(result)
    positions = result.positions.astype(np.float64)
    converged = result.status == grid.Status.CONVERGED
    errors = result.displacements[converged] - example.displacement(positions[converged])
    true_gradient = example.displacement_gradient(positions).reshape(*result.grid_shape, 3, 3)
    true_strain = 0.5 * (true_gradient + np.swapaxes(true_gradient, -1, -2))
    measured = np.all(np.isfinite(tensor.small), axis=(-2, -1))
    strain_errors = tensor.small[measured] - true_strain[measured]
    return {
        "half-window": half_window,
        "window": f"{2 * half_window + 1}^3",
        "nodes": len(positions),
        "converged": f"{100 * np.mean(converged):.1f} %",
        "other statuses": ", ".join(f"{status.name.lower()} {count}" for status in grid.Status
                                    if status != grid.Status.CONVERGED
                                    and (count := int(np.count_nonzero(result.status == status)))) or "-",
        "displacement": f"{np.sqrt(np.mean(errors ** 2)):.4f}",
        "strain": f"{np.sqrt(np.mean(strain_errors ** 2)):.1e}",
        "ms/node": f"{1e3 * seconds / len(positions):.2f}",
    }


def noisy_pair(example: ModuleType, noise: float) -> tuple[np.ndarray, np.ndarray]:
    """The example's two volumes, each with Gaussian noise of `noise` grey levels (float32)."""
    rng = np.random.default_rng(14)
    image1 = example.textured_volume(rng, example.SHAPE)
    image2 = example.deformed_volume(image1)
    draws = np.random.default_rng(7)
    image1 = (image1 + noise * draws.standard_normal(image1.shape)).astype(np.float32)
    image2 = (image2 + noise * draws.standard_normal(image2.shape)).astype(np.float32)
    return image1, image2


def version() -> str:
    try:
        commit = subprocess.run(["git", "-C", str(ROOT), "describe", "--always", "--dirty"], capture_output=True,
                                text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        commit = "unknown commit"
    return f"vesmark at {commit}, Python {platform.python_version()}, {platform.machine()}"


def print_table(rows: list[dict[str, Any]], style: str) -> None:
    columns = list(rows[0])
    cells = [[str(row[c]) for c in columns] for row in rows]
    widths = [max(len(c), *(len(r[i]) for r in cells)) for i, c in enumerate(columns)]
    if style == "rst":
        rule = "  ".join("=" * w for w in widths)
        print(rule)
        print("  ".join(c.ljust(w) for c, w in zip(columns, widths)))
        print(rule)
        for r in cells:
            print("  ".join(v.ljust(w) for v, w in zip(r, widths)))
        print(rule)
    else:
        print("  ".join(c.rjust(w) for c, w in zip(columns, widths)))
        for r in cells:
            print("  ".join(v.rjust(w) for v, w in zip(r, widths)))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--noise", type=float, default=2.0, help="standard deviation of each scan's noise, grey levels")
    parser.add_argument("--spacing", type=int, default=8, help="node spacing, voxels")
    parser.add_argument("--search-radius", type=int, default=4, help="search radius, voxels")
    parser.add_argument("--half-windows", type=int, nargs="+", default=list(HALF_WINDOWS))
    parser.add_argument("--table", choices=("text", "rst"), default="text")
    arguments = parser.parse_args()

    produced_by = version()
    example = load_example()
    image1, image2 = noisy_pair(example, arguments.noise)

    rows = [measure(example, image1, image2, arguments.spacing, h, arguments.search_radius)
            for h in arguments.half_windows]
    print(f"volume {example.SHAPE}, texture sigma 2 voxels, grey levels 100 +- 20, noise {arguments.noise} "
          f"grey levels per scan, spacing {arguments.spacing}, search radius {arguments.search_radius}; "
          f"displacement in voxels RMS over converged nodes, strain RMS over all entries")
    print(produced_by)
    print()
    print_table(rows, arguments.table)


if __name__ == "__main__":
    main()
