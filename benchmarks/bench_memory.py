"""Peak resident memory of `vesmark grid` on a pair of 512^3 uint16 TIFF stacks.

The two scans take 256 MiB each on disk; as float32 they would take 1 GiB together. The command
maps the TIFF files (uncompressed) and the engine converts only the regions its batches read, so
that its peak resident memory stays well below that. The peer is what a user wrote before the
command existed: both stacks read with ``tifffile.imread``, converted to float32 and passed to
``vesmark.grid.correlate``.

Each case runs in a child process of its own; its peak resident size is the ``ru_maxrss`` that
``os.wait4`` reports for it (its own descendants included). The scans are a periodic texture tile
of 64^3 voxels repeated, and the same tile moved by a sub-voxel shift (exact, in Fourier space).

    PYTHONPATH=build/dev:. python3 benchmarks/bench_memory.py [--size 512] [--spacing 32]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from vesmark import io

TILE = 64
SHIFT = (0.3, -0.6, 0.45)
LIMIT_MIB = 1024.0

PEER = """
import sys, numpy as np, tifffile
from vesmark import grid
image1 = tifffile.imread(sys.argv[1]).astype(np.float32)
image2 = tifffile.imread(sys.argv[2]).astype(np.float32)
s, h, r = (int(v) for v in sys.argv[3:6])
result = grid.correlate(image1, image2, s, h, r, progress=False)
print(int(result.converged.sum()), len(result.status))
"""


def tile_pair(seed: int = 5) -> tuple[np.ndarray, np.ndarray]:
    """A periodic 64^3 texture (smoothed noise, uint16 grey levels) and the same moved by SHIFT."""
    rng = np.random.default_rng(seed)
    shape = (TILE,) * 3
    frequencies = np.meshgrid(*(np.fft.fftfreq(n) for n in shape[:-1]), np.fft.rfftfreq(shape[-1]), indexing="ij")
    spectrum = np.fft.rfftn(rng.standard_normal(shape)) * np.exp(-2 * (np.pi * 2.0) ** 2 * sum(f * f for f in frequencies))
    phase = np.exp(-2j * np.pi * sum(f * s for f, s in zip(frequencies, SHIFT)))
    first = np.fft.irfftn(spectrum, s=shape, axes=(0, 1, 2))
    second = np.fft.irfftn(spectrum * phase, s=shape, axes=(0, 1, 2))
    scale = 20 * 256 / first.std()
    return tuple(np.rint(100 * 256 + scale * t).astype(np.uint16) for t in (first, second))  # type: ignore[return-value]


def run(command: list[str]) -> tuple[float, float]:
    """(peak resident MiB, seconds) of a child process running `command`."""
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    error = child.stderr.read().decode() if child.stderr else ""
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(command[:5])} ... failed:\n{error}")
    return usage.ru_maxrss / 1024.0, elapsed


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=512, help="edge of the scans, voxels (a multiple of 64)")
    parser.add_argument("--spacing", type=int, default=32, help="node spacing, voxels")
    parser.add_argument("--half-window", type=int, default=8, help="half-width of the windows, voxels")
    parser.add_argument("--search-radius", type=int, default=2, help="integer search radius, voxels")
    parser.add_argument("--folder", type=Path, help="where the scans go (default: a temporary folder)")
    parser.add_argument("--no-peer", action="store_true", help="measure the command only")
    arguments = parser.parse_args()
    if arguments.size % TILE:
        parser.error(f"--size must be a multiple of {TILE}")

    with tempfile.TemporaryDirectory(dir=arguments.folder) as folder:
        scans = [Path(folder) / "scan1.tif", Path(folder) / "scan2.tif"]
        repeat = (arguments.size // TILE,) * 3
        for path, tile in zip(scans, tile_pair()):
            io.write_volume(path, np.tile(tile, repeat))
        settings = [str(arguments.spacing), str(arguments.half_window), str(arguments.search_radius)]
        ours = [sys.executable, "-m", "vesmark", "grid", *map(str, scans), "--spacing", settings[0],
                "--half-window", settings[1], "--search-radius", settings[2], "--output",
                str(Path(folder) / "field.npz"), "--quiet"]
        rows = [("vesmark grid, TIFF mapped", *run(ours))]
        field = io.load_grid(Path(folder) / "field.npz")
        converged = float(np.mean(field.converged))
        error = float(np.nanmax(np.abs(field.displacements[field.converged] - SHIFT))) if converged else float("nan")
        if not arguments.no_peer:
            rows.append(("imread + float32 + correlate", *run([sys.executable, "-c", PEER, *map(str, scans), *settings])))

    size = arguments.size
    print(f"{size}^3 uint16 pair ({2 * size**3 * 2 / 2**20:.0f} MiB on disk, {2 * size**3 * 4 / 2**20:.0f} MiB as "
          f"float32), {len(field.status)} nodes, spacing {arguments.spacing}, windows {2 * arguments.half_window + 1}^3; "
          f"{100 * converged:.1f} % converged, largest error {error:.4f} voxel")
    print(f"{'case':34} {'peak RSS MiB':>13} {'seconds':>8} {'vs limit':>9}")
    for name, mib, seconds in rows:
        print(f"{name:34} {mib:13.0f} {seconds:8.1f} {mib / LIMIT_MIB:9.2f}")
    if len(rows) == 2:
        print(f"{'ratio ours / peer':34} {rows[0][1] / rows[1][1]:13.2f}")
    met = rows[0][1] < LIMIT_MIB
    print(f"peak resident memory of the command {'below' if met else 'ABOVE'} {LIMIT_MIB:.0f} MiB")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
