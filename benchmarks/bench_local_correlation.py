"""Local correlation operators against the same operators written with NumPy, and the registration demo.

The NumPy peers are the obvious vectorised forms: the valid voxels' Jacobians as an N x 12 array J,
then J.T @ J and J.T @ diff (BLAS). Their coordinate grids are built once, outside the timing.

Run: PYTHONPATH=build/dev python3 benchmarks/bench_local_correlation.py
"""

import pathlib
import subprocess
import sys
import time

import numpy as np
from timing import Table, median_seconds

from Vesmark import computeDICjacobian, computeDICoperators, computeDICoperatorsGM, computeGMresidualAndPhase

ROOT = pathlib.Path(__file__).resolve().parent.parent


def inputs(n, rng):
    shape = (n, n, n)
    image1 = (100 + 20 * rng.standard_normal(shape)).astype(np.float32)
    image2 = (image1 + rng.standard_normal(shape)).astype(np.float32)
    image2[rng.random(shape) < 0.01] = np.nan
    gradients = [g.astype(np.float32) for g in np.gradient(image2)]
    return image1, image2, gradients


class NumpyOperators:
    """J (N x 12) over the voxels where neither image is NaN, then the products in BLAS."""

    def __init__(self, shape):
        axes = [(np.arange(n, dtype=np.float32) - np.float32(0.5 * (n - 1))).astype(np.float64) for n in shape]
        self.coordinates = np.meshgrid(*axes, indexing="ij")

    def jacobian(self, valid, gradients):
        c = [grid[valid] for grid in self.coordinates] + [np.ones(np.count_nonzero(valid))]
        g = [gradient[valid].astype(np.float64) for gradient in gradients]
        J = np.empty((c[0].size, 12))
        for k in range(3):
            for i in range(4):
                J[:, 4 * k + i] = c[i] * g[k]
        return J

    def plain(self, image1, image2, gradients, with_matrix=True):
        valid = ~(np.isnan(image1) | np.isnan(image2))
        J = self.jacobian(valid, gradients)
        diff = (image1[valid] - image2[valid]).astype(np.float64)
        return (J.T @ J if with_matrix else None), J.T @ diff

    def mixture(self, image1, image2, gradients, diagram, parameters):
        nr, nc = diagram.shape
        i1 = np.clip(np.nan_to_num(image1, nan=0.0), 0, nr - 1).astype(np.intp)
        i2 = np.clip(np.nan_to_num(image2, nan=0.0), 0, nc - 1).astype(np.intp)
        labels = diagram[i1, i2]
        valid = ~np.isnan(image2) & (labels != 0)
        rows = parameters[labels[valid].astype(np.intp) - 1]
        J = self.jacobian(valid, gradients)
        res = (image1[valid] - rows[:, 1]) * rows[:, 4] + (image2[valid] - rows[:, 2]) * rows[:, 5]
        return (J * rows[:, 5:6]).T @ J, -(J.T @ res)


def numpy_residual_and_phase(image1, image2, diagram, parameters, residual, phases):
    nr, nc = diagram.shape
    valid = ~np.isnan(image2)
    g1, g2 = image1[valid].astype(np.float64), image2[valid].astype(np.float64)
    labels = diagram[np.clip(np.nan_to_num(g1), 0, nr - 1).astype(np.intp),
                     np.clip(g2, 0, nc - 1).astype(np.intp)]
    values = []
    for amplitude, mu1, mu2, p11, p12, p22 in parameters:
        d1, d2 = g1 - mu1, g2 - mu2
        values.append(0.5 * ((d2 * d2) * p22 + (((2 * p12) * d1) * d2 + (d1 * d1) * p11)) - np.log(amplitude))
    minimum = np.min(values, axis=0)
    residual[valid] = np.where(labels != 0, minimum, 0.0)
    phases[valid] = labels


def main():
    rng = np.random.default_rng(0)
    table = Table("Local correlation: this library on one thread, NumPy with its BLAS as installed; "
                  "ratio = NumPy time / this library's time")
    table.header()
    n = 128
    image1, image2, gradients = inputs(n, rng)
    peer = NumpyOperators(image1.shape)
    size = f"{n}^3"
    M, A = np.empty((12, 12)), np.empty(12)

    ours = median_seconds(lambda: computeDICoperators(image1, image2, *gradients, M, A), repeats=7)
    theirs = median_seconds(lambda: peer.plain(image1, image2, gradients), repeats=5)
    table.add("computeDICoperators", size, ours, "NumPy J.T@J, J.T@diff", theirs)

    ours = median_seconds(lambda: computeDICjacobian(image1, image2, *gradients, A), repeats=7)
    theirs = median_seconds(lambda: peer.plain(image1, image2, gradients, with_matrix=False), repeats=5)
    table.add("computeDICjacobian", size, ours, "NumPy J.T@diff", theirs)

    diagram = np.zeros((256, 256), np.uint8)
    diagram[:128] = 1
    diagram[128:] = 2
    parameters = np.array([[1.0, 90.0, 90.0, 0.01, -0.005, 0.02], [0.5, 140.0, 140.0, 0.02, 0.001, 0.01]])
    ours = median_seconds(lambda: computeDICoperatorsGM(image1, image2, *gradients, diagram, parameters, M, A),
                          repeats=7)
    theirs = median_seconds(lambda: peer.mixture(image1, image2, gradients, diagram, parameters), repeats=5)
    table.add("computeDICoperatorsGM", size, ours, "NumPy (J p22).T@J, J.T@res", theirs)

    residual, phases = np.zeros(image1.shape, np.float32), np.zeros(image1.shape, np.uint8)
    ours = median_seconds(lambda: computeGMresidualAndPhase(image1, image2, diagram, parameters, residual, phases),
                          repeats=7)
    theirs = median_seconds(
        lambda: numpy_residual_and_phase(image1, image2, diagram, parameters, residual, phases), repeats=5)
    table.add("computeGMresidualAndPhase", size, ours, "NumPy over components", theirs)

    start = time.perf_counter()
    run = subprocess.run([sys.executable, str(ROOT / "examples" / "registration.py")], capture_output=True,
                         text=True, check=True)
    wall = time.perf_counter() - start
    print(f"\nexamples/registration.py: {wall:.2f} s wall time, whole process (target: under 10 s)")
    print("  " + "\n  ".join(line for line in run.stdout.splitlines() if "error" in line or "iterations" in line))


if __name__ == "__main__":
    main()
