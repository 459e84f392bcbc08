"""Global (finite-element) correlation on a tetrahedral mesh: recover a known displacement field.
==============================================================================================

A textured 128^3 volume (image1) is deformed by a smooth displacement field of about 2 voxels
(image2(x + u(x)) = image1(x)); a box mesh with cells of 16 voxels is laid over image1 and
vesmark.mesh.correlate measures its node displacements. The script prints the RMS error against
the true field at the nodes, the time and the peak memory, and writes a picture of a mid-slice
with the measured and the true displacement magnitude (needs matplotlib: pip install ".[plot]").

    python3 examples/mesh_correlation.py [--size 128] [--cell 16] [--output mesh_correlation.png]
"""

import argparse
import pathlib
import resource
import time

import numpy as np

from vesmark import mesh


def texture(p: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    """Smooth random texture: a sum of plane waves with periods of 8 to 24 voxels."""
    total = np.zeros(p.shape[1:], np.float32)
    for _ in range(24):
        k = rng.normal(size=3)
        k *= rng.uniform(2 * np.pi / 24, 2 * np.pi / 8) / np.linalg.norm(k)
        phase = rng.uniform(0, 2 * np.pi)
        total += np.cos(np.tensordot(k, p, axes=1) + phase).astype(np.float32)
    return total


def true_field(p: np.ndarray, size: int, amplitude: float = 2.0) -> np.ndarray:
    """A smooth field (z, y, x) in voxels, of magnitude up to about `amplitude`, at points p (3, ...):
    a translation, a few percent of strain and rotation, and a gentle bend."""
    z, y, x = (q / (size - 1) - 0.5 for q in p)
    return amplitude * np.stack([0.35 + 0.3 * y - 0.2 * x + 0.25 * np.sin(np.pi * y) * np.cos(np.pi * x),
                                 -0.3 + 0.2 * z + 0.25 * x + 0.2 * np.sin(np.pi * (z + x) / 2),
                                 0.2 - 0.25 * y + 0.3 * z * x + 0.2 * np.cos(np.pi * z) * np.sin(np.pi * y)])


def deformed_pair(size: int, seed: int = 0) -> tuple[np.ndarray, np.ndarray]:
    """image1 and image2 with image2(x + u(x)) = image1(x); image2 at y samples the texture at
    the X for which X + u(X) = y (fixed-point iteration, the field being small and smooth)."""
    rng = np.random.default_rng(seed)
    y = np.indices((size,) * 3, dtype=np.float32)
    X = y.copy()
    for _ in range(12):
        X = y - true_field(X, size).astype(np.float32)
    state = rng.bit_generator.state
    image1 = texture(y, rng)
    rng.bit_generator.state = state  # the same waves
    image2 = texture(X, rng)
    return image1, image2


def picture(path: pathlib.Path, nodes: np.ndarray, connectivity: np.ndarray, shape: tuple[int, ...],
            measured: np.ndarray, truth: np.ndarray) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = mesh.label_voxels(shape, nodes, connectivity)
    z = shape[0] // 2
    # Interpolate the node values over the slice through the shape functions of each voxel's element.
    ys, xs = np.indices(shape[1:])
    points = np.stack([np.full(ys.shape, z), ys, xs], axis=-1).reshape(-1, 3).astype(float)
    element = labels[z].reshape(-1)
    tets = nodes[connectivity[element].astype(int)]                     # (points, 4, 3)
    A = np.concatenate([np.ones((len(points), 4, 1)), tets], axis=2)       # rows (1, z, y, x)
    weights = np.linalg.solve(np.transpose(A, (0, 2, 1)), np.concatenate([np.ones((len(points), 1)), points], axis=1)[..., None])[..., 0]
    rows = connectivity[element].astype(int)

    def magnitude(values: np.ndarray) -> np.ndarray:
        u = np.einsum("pv,pvd->pd", weights, values[rows])
        return np.linalg.norm(u, axis=1).reshape(shape[1:])

    shown = [magnitude(measured), magnitude(truth)]
    top = max(s.max() for s in shown)
    figure, axes = plt.subplots(1, 3, figsize=(13, 4.2), constrained_layout=True)
    for axis, image, title in zip(axes, shown + [np.abs(shown[0] - shown[1])],
                                  ["measured |u|", "true |u|", "|difference|"]):
        im = axis.imshow(image, origin="lower", cmap="viridis", vmin=0, vmax=top if title != "|difference|" else None)
        axis.set_title(f"{title} (voxels), slice z = {z}")
        axis.set_xlabel("x (voxels)")
        axis.set_ylabel("y (voxels)")
        figure.colorbar(im, ax=axis, shrink=0.85)
    figure.savefig(path, dpi=100)
    plt.close(figure)


def main() -> None:
    parser = argparse.ArgumentParser(description="Global correlation on a tetrahedral mesh: recover a known displacement field.")
    parser.add_argument("--size", type=int, default=128)
    parser.add_argument("--cell", type=float, default=16)
    parser.add_argument("--output", default="mesh_correlation.png")
    args = parser.parse_args()

    image1, image2 = deformed_pair(args.size)
    nodes, connectivity = mesh.box_mesh(image1.shape, args.cell)
    print(f"volume {args.size}^3, mesh of {len(nodes)} nodes and {len(connectivity)} tetrahedra")
    start = time.perf_counter()
    result = mesh.correlate(image1, image2, nodes, connectivity, tolerance=1e-4, progress=True)
    seconds = time.perf_counter() - start
    truth = true_field(nodes.T, args.size).T
    error = np.sqrt(np.mean(np.sum((result.displacements - truth) ** 2, axis=1)))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"status {result.status.name} after {result.iterations} iterations, RMS grey-level residual "
          f"{result.residual_history[0]:.4f} -> {result.residual:.4f}, regularisation length "
          f"{result.regularisation:.1f} voxels, coarse levels {result.coarse_levels}")
    print(f"largest true displacement {np.linalg.norm(truth, axis=1).max():.2f} voxels")
    print(f"RMS error of the node displacements: {error:.4f} voxel (bound 0.05)")
    print(f"correlation time {seconds:.2f} s, peak memory {peak:.0f} MiB")
    try:
        path = pathlib.Path(args.output).resolve()
        picture(path, nodes, connectivity, image1.shape, result.displacements, truth)
        print(f"picture: {path}")
    except ImportError:
        print('no picture: matplotlib is missing (pip install ".[plot]")')
    if error >= 0.05:
        raise SystemExit("the RMS error exceeds 0.05 voxel")


if __name__ == "__main__":
    main()
