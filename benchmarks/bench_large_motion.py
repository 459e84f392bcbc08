"""grid.correlate on a large motion and on a small one: what the global map and the outlier steps
cost and what they give.

Cases (tests/large_motion.py: smoothed-noise texture, image2 sampled by cubic B-splines under a
known map about the centre of image1):
- large: 128^3, translation (17.3, -15.6, 21.2) voxels, 6 degrees about (1, 2, 3), strains 2e-3;
- small: 128^3, translation (0.6, -1.3, 2.2) voxels, 0.5 degree about (1, 2, 3), strains 2e-3.

Each is measured by ``grid.correlate(image1, image2, 12, 10, 4)`` with the default options and
with the new steps off (``large_motion=False, outlier_threshold=None, min_zncc=None``), the two
timed in turns. "inside" counts the nodes whose window stays inside image2 under the true map;
errors are against the true displacement, in voxels.

    PYTHONPATH=build/dev python3 benchmarks/bench_large_motion.py [--repeats N]
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from timing import Table, median_times  # noqa: E402

from large_motion import make_case  # noqa: E402
from vesmark import grid  # noqa: E402
from vesmark.grid import Status  # noqa: E402

OFF = {"large_motion": False, "outlier_threshold": None, "min_zncc": None}


def inside(result, case):
    h = np.array(result.half_window, dtype=np.float64)
    corners = np.array([[z, y, x] for z in (-1, 1) for y in (-1, 1) for x in (-1, 1)]) * h
    placed = (result.positions[:, None, :] + corners[None]) @ case.matrix[:3, :3].T + case.matrix[:3, 3]
    return np.all((placed >= 0) & (placed <= np.array(case.image2.shape) - 1.0), axis=(1, 2))


def describe(name, result, case):
    e = np.linalg.norm(result.displacements - case.displacements(result.positions), axis=1)
    ok = inside(result, case)
    converged = result.status == Status.CONVERGED
    rms = np.sqrt(np.mean(e[converged] ** 2)) if np.any(converged) else np.nan
    worst = e[converged].max() if np.any(converged) else np.nan
    counts = {s.name: int(np.count_nonzero(result.status == s)) for s in Status if np.any(result.status == s)}
    print(f"    {name}: {np.count_nonzero(converged & ok)} of {np.count_nonzero(ok)} nodes inside converged "
          f"({100.0 * np.count_nonzero(converged & ok) / max(1, np.count_nonzero(ok)):.1f} %), RMS error "
          f"{rms:.4f}, largest error of a converged node {worst:.3f}; {counts}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    cases = {"large": make_case(),
             "small": make_case(translation=(0.6, -1.3, 2.2), angle_degrees=0.5)}
    table = Table("grid.correlate(image1, image2, 12, 10, 4), 128^3: defaults against the new steps off")
    table.header()
    per_node = {}
    for name, case in cases.items():
        found = {}

        def default(case=case):
            found["default"] = grid.correlate(case.image1, case.image2, 12, 10, 4, progress=False)

        def off(case=case):
            found["off"] = grid.correlate(case.image1, case.image2, 12, 10, 4, progress=False, **OFF)

        times = median_times([default, off], repeats=args.repeats, warmup=0)
        describe(f"{name}, defaults", found["default"], case)
        describe(f"{name}, steps off", found["off"], case)
        count = len(found["default"].status)
        per_node[name] = times[0] / count
        table.add(f"{name} motion", f"{count} nodes", times[0], "steps off", times[1])
    print(f"  cost per node with the defaults: large {per_node['large'] * 1e3:.3f} ms, small "
          f"{per_node['small'] * 1e3:.3f} ms (x{per_node['large'] / per_node['small']:.2f})")
    table.footer()


if __name__ == "__main__":
    main()
