# mypy: disable-error-code="no-untyped-call"
"""A volume larger than the memory it may use: binning and a moving average, zarr to zarr.
=======================================================================================

Writes a synthetic float32 volume of n³ voxels (1024³, 4 GiB, by default) chunk by chunk to a
zarr store on disk, then bins it by 2 and filters it with a 5³ average, writing both results to
zarr stores, with vesmark.dask on dask's threaded scheduler (or, with --workers, on a
dask.distributed LocalCluster of worker processes). It prints the time of each step and the
peak resident memory of all its processes together, then checks a few chunks of each result
bit for bit against the in-memory functions on the corresponding region of the source, and
draws the middle slice of the three volumes (read from their stores) into a picture (needs
matplotlib: pip install ".[plot]").

    python3 examples/out_of_core.py [--size 1024] [--chunk 128] [--dir /tmp] [--workers 0]
                                    [--output out_of_core.png]

vesmark.dask reads the source region by region straight from the zarr array: memory holds
only the regions and results of the running tasks and the results waiting to be written.

The stores need about 2.2 times the volume's size on disk (4 + 4 + 0.5 GiB for 1024³); they
live in a temporary directory under --dir, removed at the end unless --keep is given.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import tempfile
import time
from typing import Any

import dask.array as da
import dask.base
import numpy as np
import numpy.typing as npt
import zarr
from dask.diagnostics.progress import ProgressBar

import braxel
import Vesmark
from vesmark import dask as vd

KERNEL = np.ones((5, 5, 5), np.float32)
FACTOR = 2


def synthetic(block_info: dict[Any, Any] | None = None) -> npt.NDArray[np.float32]:
    """One chunk of the synthetic volume: smooth grains plus noise seeded by the chunk's position."""
    assert block_info is not None
    info = block_info[None]
    (z0, z1), (y0, y1), (x0, x1) = info["array-location"]
    z, y, x = (np.arange(lo, hi, dtype=np.float32) for lo, hi in ((z0, z1), (y0, y1), (x0, x1)))
    grains = (np.sin(z * np.float32(0.11))[:, None, None] * np.cos(y * np.float32(0.07))[None, :, None]
              + np.sin(x[None, None, :] * np.float32(0.05) + z[:, None, None] * np.float32(0.03)))
    rng = np.random.default_rng(list(info["chunk-location"]))
    noise = rng.random(grains.shape, dtype=np.float32)
    noise -= np.float32(0.5)
    noise *= np.float32(0.4)
    noise += grains
    return noise


def peak_resident_bytes() -> int:
    """Peak resident memory (VmHWM) of this process and of every process below it, summed: an
    upper bound of their peak together."""
    total, pending = 0, [os.getpid()]
    while pending:
        pid = pending.pop()
        try:
            with open(f"/proc/{pid}/status") as status:
                total += sum(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/children") as children:
                    pending += [int(child) for child in children.read().split()]
        except FileNotFoundError:  # ended meanwhile
            pass
    return total


def check_chunks(source: zarr.Array[Any], averaged: zarr.Array[Any], binned: zarr.Array[Any], chunk: int) -> None:
    """A few chunks of each result, bit for bit against the in-memory kernels on their region."""
    n = source.shape[0]
    halo = KERNEL.shape[0] // 2
    corners = [(0, 0, 0), (n - chunk, n // 2 - chunk // 2, 0), (n // 2, n - chunk, n - chunk)]
    for z, y, x in corners:
        box = [(max(0, a - halo), min(n, a + chunk + halo)) for a in (z, y, x)]
        region = np.asarray(source[tuple(slice(lo, hi) for lo, hi in box)], np.float32)
        expected = np.zeros_like(region)
        braxel.average(region, expected, KERNEL)
        core = tuple(slice(a - lo, a - lo + chunk) for a, (lo, _) in zip((z, y, x), box))
        stored = np.asarray(averaged[z:z + chunk, y:y + chunk, x:x + chunk], np.float32)
        assert np.array_equal(stored.view(np.uint32), expected[core].view(np.uint32)), (z, y, x)

        b = chunk // FACTOR
        Z, Y, X = z // FACTOR, y // FACTOR, x // FACTOR
        region = np.asarray(source[Z * FACTOR:(Z + b) * FACTOR, Y * FACTOR:(Y + b) * FACTOR,
                                   X * FACTOR:(X + b) * FACTOR], np.float32)
        expected = np.empty((b, b, b), np.float32)
        Vesmark.binningFloat(region, expected, np.zeros(3, np.int32), FACTOR)
        stored = np.asarray(binned[Z:Z + b, Y:Y + b, X:X + b], np.float32)
        assert np.array_equal(stored.view(np.uint32), expected.view(np.uint32)), (Z, Y, X)
    print(f"checked {len(corners)} chunks of each result bit for bit against the in-memory kernels")


def run(work: Any, client: Any) -> None:
    """Computes dask collections with a progress bar: dask's own on the threaded scheduler, the
    cluster's with workers."""
    if client is None:
        with ProgressBar():
            dask.base.compute(work)
    else:
        from distributed import progress, wait

        futures = client.compute(work)
        progress(futures)
        wait(futures)
        print()


def picture(path: pathlib.Path, volume: Any, average: Any, binned: Any) -> None:
    """The middle z slice of the volume, of its average and of its binned copy, each read from its
    store alone."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(1, 3, figsize=(12, 4.2), constrained_layout=True)
    panels = [(volume, "volume"), (average, f"vesmark.dask.average, {KERNEL.shape[0]}³"),
              (binned, f"vesmark.dask.binning by {FACTOR}")]
    for ax, (store, title) in zip(axes, panels):
        middle = store.shape[0] // 2
        ax.imshow(np.asarray(store[middle]), cmap="gray")
        ax.set_title(f"{title} (z = {middle})")
        ax.set_xlabel("x (voxels)")
        ax.set_ylabel("y (voxels)")
    figure.savefig(path, dpi=100)
    plt.close(figure)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=1024, help="edge of the cubic volume in voxels")
    parser.add_argument("--chunk", type=int, default=128, help="edge of the zarr chunks in voxels")
    parser.add_argument("--dir", default=tempfile.gettempdir(), help="where the temporary stores go")
    parser.add_argument("--workers", type=int, default=0,
                        help="worker processes of a LocalCluster (0: dask's threaded scheduler)")
    parser.add_argument("--keep", action="store_true", help="keep the stores")
    parser.add_argument("--output", type=pathlib.Path, default=pathlib.Path("out_of_core.png"),
                        help="PNG of the middle slices to write (default: %(default)s)")
    args = parser.parse_args()
    n, chunk = args.size, args.chunk

    work = tempfile.mkdtemp(prefix="vesmark-out-of-core-", dir=args.dir)
    paths = {name: os.path.join(work, f"{name}.zarr") for name in ("volume", "average", "binned")}
    print(f"{n}³ float32 ({n**3 * 4 / 2**30:.1f} GiB) in chunks of {chunk}³ under {work}")

    client: Any = None
    if args.workers:
        from distributed import Client, LocalCluster

        # Processes times OpenMP threads within the cores: one OpenMP thread per worker.
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None, env={"OMP_NUM_THREADS": "1"})
        client = Client(cluster)
    try:
        start = time.perf_counter()
        edges = (chunk,) * (n // chunk) + ((n % chunk,) if n % chunk else ())
        volume = da.map_blocks(synthetic, dtype=np.float32, chunks=(edges,) * 3)
        run(da.to_zarr(volume, paths["volume"], compute=False, compressors=None), client)
        print(f"wrote the volume in {time.perf_counter() - start:.1f} s "
              f"(peak resident memory so far {peak_resident_bytes() / 2**30:.2f} GiB)")

        # The zarr array itself, not dask's chunks of it: each task reads the region it needs
        # from the store, so no chunk waits in memory for the neighbours that read its border.
        source = zarr.open_array(paths["volume"])
        seconds: dict[str, float] = {}
        for name, result in (("binned", vd.binning(source, FACTOR)), ("average", vd.average(source, KERNEL))):
            start = time.perf_counter()
            run(da.to_zarr(result, paths[name], compute=False, compressors=None), client)
            seconds[name] = time.perf_counter() - start
        peak = peak_resident_bytes()
        print(f"binned by {FACTOR} in {seconds['binned']:.1f} s, filtered with a 5³ average in "
              f"{seconds['average']:.1f} s")
        print(f"peak resident memory of all processes: {peak / 2**30:.2f} GiB")

        check_chunks(zarr.open_array(paths["volume"]), zarr.open_array(paths["average"]),
                     zarr.open_array(paths["binned"]), chunk)
        try:
            picture(args.output, *(zarr.open_array(paths[name]) for name in ("volume", "average", "binned")))
            print(f"picture: {args.output.resolve()}")
        except ImportError:
            print('no picture: matplotlib is missing (pip install ".[plot]")')
        if peak >= 1.5 * 2**30:
            raise SystemExit(f"peak resident memory {peak / 2**30:.2f} GiB is not below 1.5 GiB")
    finally:
        if client is not None:
            client.close()
            cluster.close()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
