"""Benchmarks of the quillon kernels against their peers, with sanity checks of meaning.

Run: PYTHONPATH=build/dev python3 benchmarks/bench_quillon.py
Peers: NumPy (per-offset product sums), porespy (two-point correlation, values only),
libigl (cotangent and mixed-area mass matrices), and the direct per-point porosity loop.
"""

import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

import quillon  # noqa: E402
from reference_quillon import correlation_radius  # noqa: E402
from timing import Table, median_seconds, median_times  # noqa: E402


# ---- correlation function -------------------------------------------------------------------

def numpy_correlation(volume, rows):
    """The same sums offset by offset: one vectorised product-sum over the reference voxels each."""
    r, _, distances = correlation_radius(volume.shape, rows)
    nz, ny, nx = volume.shape
    offsets = [(dz, dy, dx) for dz in range(-r, r + 1) for dy in range(-r, r + 1) for dx in range(-r, r + 1)]
    lengths = np.array([np.float32(math.pow(dz * dz + dy * dy + dx * dx, 0.5)) for dz, dy, dx in offsets])
    classes = np.searchsorted(distances, lengths)
    work = [(o, e) for o, e, d in zip(offsets, classes, lengths) if d <= r and e < rows]
    reference = volume[r:nz - r, r:ny - r, r:nx - r]

    def run():
        sums = np.zeros(rows)
        for (dz, dy, dx), e in work:
            neighbour = volume[r + dz:nz - r + dz, r + dy:ny - r + dy, r + dx:nx - r + dx]
            sums[e] += np.sum((neighbour * reference).astype(np.float64))
        return sums
    return run


def bench_correlation(table):
    rng = np.random.default_rng(0)
    for n, rows in [(128, 5), (96, 10), (64, 100)]:
        volume = (rng.random((n, n, n)) < 0.4).astype(np.float32)
        out = np.zeros((rows, 2))
        one = median_seconds(lambda: quillon.computeCorrelationFunction(volume, out, 1, 1), repeats=3)
        two = median_seconds(lambda: quillon.computeCorrelationFunction(volume, out, 1, 2), repeats=3)
        peer = median_seconds(numpy_correlation(volume, rows), repeats=3)
        size = f"{n}^3, N={rows}"
        table.add("correlation, 1 thread", size, one, "NumPy per-offset sums", peer)
        table.add("correlation, 2 threads", size, two, "this library, 1 thread", one)


def check_correlation_meaning():
    try:
        import porespy
        from scipy import ndimage
    except ImportError:
        print("  porespy is not installed: comparison skipped")
        return
    rng = np.random.default_rng(1)
    n = 96
    blobs = ndimage.gaussian_filter(rng.random((n, n, n)), 3) > 0.5
    out = np.zeros((30, 2))
    quillon.computeCorrelationFunction(blobs.astype(np.float32), out, 1, 2)
    # One bin around each distance of the list, so that each bin holds one class.
    d = out[:, 0]
    edges = np.concatenate([[-0.5], (d[1:] + d[:-1]) / 2, [d[-1] + 0.01]])
    result = porespy.metrics.two_point_correlation(blobs, bins=edges)
    theirs = np.asarray(result.probability_scaled)
    print(f"  porespy two_point_correlation on a {n}^3 binary volume, P(both voxels in the phase) by distance,")
    print("  this library / porespy (FFT, periodic):")
    print("  " + "  ".join(f"d={a:.2f}: {b:.4f}/{c:.4f}" for a, b, c in zip(d[::6], out[::6, 1], theirs[::6])))
    print(f"  largest difference over {len(out)} distances: {np.max(np.abs(out[:, 1] - theirs)):.4f}; "
          f"once both are divided by their value at d=0: {np.max(np.abs(out[:, 1] / out[0, 1] - theirs / theirs[0])):.4f}")


# ---- curvatures -------------------------------------------------------------------------------

def torus(major, minor, around, along):
    """Closed torus, 2 * around * along triangles."""
    u = np.linspace(0, 2 * np.pi, around, endpoint=False)
    v = np.linspace(0, 2 * np.pi, along, endpoint=False)
    uu, vv = np.meshgrid(u, v, indexing="ij")
    vertices = np.stack([(major + minor * np.cos(vv)) * np.cos(uu), (major + minor * np.cos(vv)) * np.sin(uu),
                         minor * np.sin(vv)], axis=-1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(around), np.arange(along), indexing="ij")
    a = i * along + j
    b = ((i + 1) % around) * along + j
    c = ((i + 1) % around) * along + (j + 1) % along
    d = i * along + (j + 1) % along
    faces = np.concatenate([np.stack([a, b, c], -1).reshape(-1, 3), np.stack([a, c, d], -1).reshape(-1, 3)])
    return faces, vertices


def igl_mean_curvature(faces, vertices):
    import igl
    import scipy.sparse
    laplacian = igl.cotmatrix(vertices, faces)
    mass = igl.massmatrix(vertices, faces, igl.MASSMATRIX_TYPE_VORONOI)
    normal = -scipy.sparse.diags(1.0 / mass.diagonal()) @ (laplacian @ vertices)
    return np.linalg.norm(normal, axis=1) / 2, mass.diagonal()


def bench_curvatures(table):
    try:
        import igl  # noqa: F401
    except ImportError:
        print("  libigl is not installed: curvature comparison skipped")
        return
    faces, vertices = torus(3.0, 1.0, 400, 250)
    face_list, vertex_list = faces.tolist(), vertices.tolist()
    lists, arrays, peer = median_times([
        lambda: quillon.computeCurvatures(face_list, vertex_list),
        lambda: quillon.computeCurvatures(faces, vertices),
        lambda: igl_mean_curvature(faces, vertices),
    ], repeats=5)
    size = f"{len(faces)} triangles"
    table.add("curvatures (lists in and out)", size, lists, "libigl cotmatrix+massmatrix", peer)
    table.add("curvatures (NumPy rows in)", size, arrays, "libigl cotmatrix+massmatrix", peer)
    table.add("curvatures (NumPy rows in)", size, arrays, "this library, lists in", lists)


def check_curvature_values():
    try:
        import igl
    except ImportError:
        return
    from test_quillon_curvatures import icosphere
    faces, vertices = icosphere(5)
    f, v = np.array(faces), np.array(vertices)
    rows = np.array(quillon.computeCurvatures(faces, vertices))
    h_igl, area_igl = igl_mean_curvature(f, v)
    k_igl = igl.gaussian_curvature(v, f) / area_igl
    print(f"  icosphere of {len(faces)} triangles, radius 1:")
    print(f"    |H| vs libigl: max relative difference {np.max(np.abs(np.abs(rows[:, 0]) - h_igl) / h_igl):.2e}; "
          f"vs 1/R: {np.max(np.abs(np.abs(rows[:, 0]) - 1)):.2e}")
    print(f"    A vs libigl Voronoi mass: max relative difference {np.max(np.abs(rows[:, 2] - area_igl) / area_igl):.2e}")
    print(f"    K vs libigl: max relative difference {np.max(np.abs(rows[:, 1] - k_igl) / k_igl):.2e}; "
          f"vs 1/R^2: {np.max(np.abs(rows[:, 1] - 1)):.2e} "
          f"(the full angle 6.283 instead of 2 pi costs {(2 * np.pi - 6.283) / rows[:, 2].mean():.2e} here)")


# ---- porosity field ---------------------------------------------------------------------------

def bench_porosity(table):
    rng = np.random.default_rng(2)
    n, count, half_width = 256, 10_000, 10
    image = np.where(rng.random((n, n, n)) < 0.3, 100, 0).astype(np.uint8)
    image[:, :, :20] = 255  # a masked band
    points = rng.integers(0, n, size=(count, 3)).astype(np.int32)
    half_widths = np.full(count, half_width, np.int32)
    out = np.zeros(count, np.float32)
    # Few cubes per call never pay for a summed-volume table: calls of 16 points run the
    # direct per-point loop.
    batches = [(points[i:i + 16], half_widths[i:i + 16], out[i:i + 16]) for i in range(0, count, 16)]
    direct = np.zeros(count, np.float32)

    def per_point():
        for i, (p, h, _) in enumerate(batches):
            quillon.porosityFieldBinary(image, p, h, direct[16 * i:16 * i + 16])

    ours = median_seconds(lambda: quillon.porosityFieldBinary(image, points, half_widths, out), repeats=3)
    peer = median_seconds(per_point, repeats=3)
    assert out.tobytes() == direct.tobytes()
    table.add("porosityFieldBinary", f"{count} pts r={half_width} {n}^3", ours, "direct per-point loop", peer)


def main():
    table = Table("quillon benchmarks (median of runs; ratio = peer time / this library's time)")
    table.header()
    bench_correlation(table)
    bench_curvatures(table)
    bench_porosity(table)
    table.footer()
    print("sanity checks of meaning:")
    check_correlation_meaning()
    check_curvature_values()


if __name__ == "__main__":
    main()
