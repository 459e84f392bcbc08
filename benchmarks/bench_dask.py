"""vesmark.dask on dask's threaded scheduler against one in-memory call on the same volume.

Run from the repository root after ./scripts/dev-build:
    PYTHONPATH=build/dev:.:benchmarks python3 benchmarks/bench_dask.py [--size 512] [--chunk 128]

Both paths start from the volume in memory and write the result into an array allocated
beforehand (the dask path with `dask.array.store`, chunk by chunk). The two are timed
alternately, run after run, and each ratio is the median of the per-pair ratios
(dask / in-memory): lower is better, the target is at most 1.5. The Hessian runs on a volume
of half the edge (its 21 arrays of 512³ would need 11 GiB twice over).
"""

import argparse
import os
import statistics
import time

import dask
import dask.array as da
import numpy as np

import braxel
import Vesmark
from vesmark import dask as vd


def seconds(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def side_by_side(name, size, in_memory, chunked, repeats):
    pairs = [(seconds(in_memory), seconds(chunked)) for _ in range(repeats)]
    memory = statistics.median(p[0] for p in pairs)
    lazy = statistics.median(p[1] for p in pairs)
    ratio = statistics.median(p[1] / p[0] for p in pairs)
    print(f"  {name:<22} {size:<24} {memory * 1e3:10.1f} ms {lazy * 1e3:10.1f} ms   x{ratio:5.2f}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=512)
    parser.add_argument("--chunk", type=int, default=128)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--workers", type=int, default=None, help="threads of the threaded scheduler")
    parser.add_argument("--only", nargs="*", default=["average", "variance", "binning", "apply_phi", "hessian"],
                        help="functions to time")
    args = parser.parse_args()
    n, c = args.size, args.chunk
    dask.config.set(scheduler="threads", num_workers=args.workers)
    threads = os.environ.get("OMP_NUM_THREADS", f"default ({os.cpu_count()} cores)")
    print(f"vesmark.dask, threaded scheduler ({args.workers or os.cpu_count()} threads), chunks {c}^3, "
          f"OpenMP threads {threads}; ratio = dask / in-memory", flush=True)
    print(f"  {'function':<22} {'size':<24} {'in-memory':>13} {'dask':>13}   {'ratio':>6}")

    rng = np.random.default_rng(0)
    volume = rng.random((n, n, n), dtype=np.float32)
    lazy = da.from_array(volume, chunks=c)
    kernel = np.ones((5, 5, 5), np.float32)
    output = np.zeros_like(volume)
    output2 = np.zeros_like(volume)
    for name in [f for f in ("average", "variance") if f in args.only]:
        side_by_side(name, f"{n}^3, kernel 5^3", lambda: getattr(braxel, name)(volume, output, kernel),
                     lambda: da.store(getattr(vd, name)(lazy, kernel), output2, lock=False), args.repeats)

    binned = np.zeros((n // 2,) * 3, np.float32)
    binned2 = np.zeros_like(binned)
    if "binning" in args.only:
        side_by_side("binningFloat", f"{n}^3, factor 2",
                     lambda: Vesmark.binningFloat(volume, binned, np.zeros(3, np.int32), 2),
                     lambda: da.store(vd.binning(lazy, 2), binned2, lock=False), args.repeats)

    phi = np.eye(4, dtype=np.float32)
    a = np.radians(10)
    phi[:3, :3] = [[1, 0, 0], [0, np.cos(a), -np.sin(a)], [0, np.sin(a), np.cos(a)]]
    phi[:3, 3] = (0.5, -1.5, 2.25)
    centre = np.full(3, (n - 1) / 2, np.float32)
    for order in (0, 1) if "apply_phi" in args.only else ():
        side_by_side(f"applyPhi order {order}", f"{n}^3, rotation 10 deg",
                     lambda: Vesmark.applyPhi(volume, output, phi, centre, order),
                     lambda: da.store(vd.apply_phi(lazy, phi, centre, order=order), output2, lock=False),
                     args.repeats)
    del output, output2
    if "hessian" not in args.only:
        return

    h = n // 2
    a = rng.random((h, h, h, 3, 3), dtype=np.float32) * 2 - 1
    entries = [np.ascontiguousarray(a[..., r, c] + a[..., c, r]) for r in range(3) for c in range(3)]
    del a
    outputs = [np.empty((h, h, h), np.float32) for _ in range(12)]
    outputs2 = [np.empty((h, h, h), np.float32) for _ in range(12)]
    lazy_entries = [da.from_array(e, chunks=c) for e in entries]
    side_by_side("hessian", f"{h}^3", lambda: braxel.hessian(*entries, *outputs),
                 lambda: da.store(list(vd.hessian(*lazy_entries)), outputs2, lock=False), args.repeats)


if __name__ == "__main__":
    main()
