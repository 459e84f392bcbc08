"""The kernels of two builds side by side: before and after a change.

Run: python3 benchmarks/bench_builds.py BASE_DIR NEW_DIR [--calls 30] [--processes 3] [--only NAME ...]
     [--separate [--rounds 5]]
where each directory holds the three built modules (e.g. build/dev of a worktree of each commit).

By default each build runs in a child interpreter of its own, both children staying up, and the
parent has them call each kernel in turn (base, new, base, new, ...): both see the same load of
the machine, which is far steadier on a shared machine than timing one build after the other.
(Two builds of one extension module cannot share a process: the interpreter hands out the
module it loaded first for the second path as well.) The table gives the median time of each
build and their ratio. With --separate, every round instead runs each build in a child
interpreter of its own that times all kernels, alternating the builds, and the table gives the
medians of the rounds.

Where a process's memory lands moves a kernel's time: the same build timed in six processes side
by side ranged over 0.97-1.14 of the first (the 128^3 mesh transformation). The paired mode
therefore keeps several children per build (--processes) and passes the calls round them; the
table's last column is the range of the new/base ratios of the pairs of children, which shows
how far a ratio can be trusted.
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

from reference_mesh_correlation import kuhn_labels, kuhn_mesh  # noqa: E402

MODULES = ("Vesmark", "quillon", "braxel")


def kernels(Vesmark, quillon, braxel):
    """Name -> a call of that kernel on fixed inputs (the same inputs for every build)."""
    rng = np.random.default_rng(0)

    def f32(*shape):
        return rng.random(shape, dtype=np.float32)

    big = f32(128, 128, 128)
    out = np.zeros((64, 64, 64), np.float32)
    u8 = (rng.random((128, 128, 128)) * 255).astype(np.uint8)
    u16 = (rng.random((128, 128, 128)) * 60000).astype(np.uint16)
    vols = [f32(64, 64, 64) for _ in range(5)]
    M, A = np.zeros((12, 12)), np.zeros(12)
    diag = rng.integers(0, 3, (256, 256)).astype(np.uint8)
    gm = np.abs(rng.normal(size=(2, 6))) + 0.5
    res, ph = np.zeros((64, 64, 64), np.float32), np.zeros((64, 64, 64), np.uint8)
    cv, co = (rng.random((64, 64, 64)) < 0.4).astype(np.float32), np.zeros((30, 2))
    pim = (rng.random((200, 200, 200)) * 120).astype(np.uint8)
    pts = rng.integers(0, 200, (20000, 3)).astype(np.int32)
    hw, por = np.full(20000, 5, np.int32), np.zeros(20000, np.float32)
    fo, k3 = np.zeros_like(big), np.ones((5, 5, 5), np.float32)
    h = [f32(48, 48, 48) for _ in range(9)]
    ho = [np.zeros((48, 48, 48), np.float32) for _ in range(12)]
    phi = np.eye(4, dtype=np.float32)
    phi[:3, 3] = 0.3
    ao = np.zeros_like(big)
    ps1, ps2, pr = f32(12, 12, 12), f32(30, 30, 30), np.zeros(4, np.float32)
    ps16, ps48 = f32(16, 16, 16), f32(48, 48, 48)
    ps24, ps64 = f32(24, 24, 24), f32(64, 64, 64)
    nodes, conn = kuhn_mesh((6, 6, 6), (10.5,) * 3)
    labels = kuhn_labels((64, 64, 64), (6, 6, 6), (10.5,) * 3)
    mi = vols[0]
    grad = np.stack(np.gradient(mi)).astype(np.float32)
    disp = rng.normal(0, 0.5, nodes.shape)
    mg, mM, mF, mo = np.zeros((len(conn), 3)), np.zeros((3 * len(nodes),) * 2), np.zeros(3 * len(nodes)), np.zeros_like(mi)
    n = 150
    yy, xx = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    verts = np.stack([np.sin(yy / 9.0) * np.cos(xx / 7.0) * 5, yy, xx], -1).reshape(-1, 3).astype(float).tolist()
    q = (yy[:-1, :-1] * n + xx[:-1, :-1]).ravel()
    faces = np.concatenate([np.stack([q, q + 1, q + n], 1), np.stack([q + 1, q + n + 1, q + n], 1)]).tolist()
    offset = np.zeros(3, np.int32)
    return {
        "binningFloat": lambda: Vesmark.binningFloat(big, out, offset, 2),
        "binningChar": lambda: Vesmark.binningChar(u8, out.astype(np.uint8), offset, 2),
        "binningUInt": lambda: Vesmark.binningUInt(u16, out.astype(np.uint16), offset, 2),
        "computeDICoperators": lambda: Vesmark.computeDICoperators(*vols, M, A),
        "computeDICjacobian": lambda: Vesmark.computeDICjacobian(*vols, A),
        "computeDICoperatorsGM": lambda: Vesmark.computeDICoperatorsGM(*vols, diag, gm, M, A),
        "computeGMresidualAndPhase": lambda: Vesmark.computeGMresidualAndPhase(vols[0] * 200, vols[1] * 200, diag, gm,
                                                                               res, ph),
        "correlation 1 thread": lambda: quillon.computeCorrelationFunction(cv, co, 1, 1),
        "correlation 2 threads": lambda: quillon.computeCorrelationFunction(cv, co, 1, 2),
        "porosityFieldBinary": lambda: quillon.porosityFieldBinary(pim, pts, hw, por),
        "computeCurvatures": lambda: quillon.computeCurvatures(faces, verts),
        "average": lambda: braxel.average(big, fo, k3),
        "variance": lambda: braxel.variance(big, fo, k3),
        "hessian": lambda: braxel.hessian(*h, *ho),
        "applyPhi": lambda: Vesmark.applyPhi(big, ao, phi, np.full(3, 64, np.float32), 1),
        "pixelSearch": lambda: Vesmark.pixelSearch(ps1, ps2, pr),
        "pixelSearch 16^3 in 48^3": lambda: Vesmark.pixelSearch(ps16, ps48, pr),
        "pixelSearch 24^3 in 64^3": lambda: Vesmark.pixelSearch(ps24, ps64, pr),
        "computeGradientPerTet": lambda: Vesmark.computeGradientPerTet(labels, grad, conn, nodes, mg),
        "computeDICglobalMatrix": lambda: Vesmark.computeDICglobalMatrix(labels, grad, conn, nodes, mM),
        "computeDICglobalVector": lambda: Vesmark.computeDICglobalVector(labels, grad, mi, vols[1], conn, nodes, mF),
        "applyMeshTransformation": lambda: Vesmark.applyMeshTransformation(mi, labels, mo, conn, nodes, disp, 0),
    }


def seconds(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def serve():
    """A child of the paired mode: names its kernels, then times the one named on each line."""
    import Vesmark, quillon, braxel  # noqa: E401 (from PYTHONPATH: the build under test)
    calls = kernels(Vesmark, quillon, braxel)
    print(json.dumps(list(calls)), flush=True)
    for line in sys.stdin:
        print(seconds(calls[line.strip()]), flush=True)


def paired(builds, calls, only, processes):
    """Median seconds per kernel and build, and the new/base ratios of each pair of children:
    `processes` children per build, their calls alternating between the builds and passing
    round the children."""
    # OpenMP threads that wait actively for the next region would take the cores from the other
    # children while one runs: here they sleep as soon as a region ends.
    children = {build: [subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, text=True,
                                         env=dict(os.environ, PYTHONPATH=directory, OMP_WAIT_POLICY="passive"))
                        for _ in range(processes)]
                for build, directory in builds.items()}

    def ask(child, name):
        child.stdin.write(name + "\n")
        child.stdin.flush()
        return float(child.stdout.readline())

    try:
        names = [json.loads(child.stdout.readline()) for group in children.values() for child in group][0]
        times = {build: {} for build in builds}
        ratios = {}
        for name in names:
            if only and name not in only:
                continue
            samples = {build: [[] for _ in range(processes)] for build in builds}
            for group in children.values():
                for child in group:
                    ask(child, name)  # warm up
            for call in range(max(calls, processes)):
                k = call % processes
                for build in builds:
                    samples[build][k].append(ask(children[build][k], name))
            for build in builds:
                times[build][name] = statistics.median(t for child in samples[build] for t in child)
            ratios[name] = [statistics.median(new) / statistics.median(base)
                            for base, new in zip(samples["base"], samples["new"])]
        return times, ratios
    finally:
        for group in children.values():
            for child in group:
                child.stdin.close()
                child.wait()


def separate(builds, rounds):
    """Median over rounds of each build's median of five calls, each build in a child of its own."""
    samples = {build: {} for build in builds}
    for _ in range(rounds):
        for build, directory in builds.items():
            child = subprocess.run([sys.executable, __file__, "--child", directory], check=True, capture_output=True,
                                   text=True, env=dict(os.environ, PYTHONPATH=directory))
            for name, value in json.loads(child.stdout).items():
                samples[build].setdefault(name, []).append(value)
    return {build: {name: statistics.median(values) for name, values in by_name.items()}
            for build, by_name in samples.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("base", nargs="?")
    parser.add_argument("new", nargs="?")
    parser.add_argument("--calls", type=int, default=30, help="calls per kernel and build, the builds alternating")
    parser.add_argument("--processes", type=int, default=3, help="children per build in the paired mode")
    parser.add_argument("--only", nargs="+", help="time only these kernels")
    parser.add_argument("--separate", action="store_true", help="one child process per build and round")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve()
        return
    if args.child:
        import Vesmark, quillon, braxel  # noqa: E401 (from PYTHONPATH: the build under test)
        medians = {}
        for name, call in kernels(Vesmark, quillon, braxel).items():
            call()  # warm up
            medians[name] = statistics.median(seconds(call) for _ in range(5))
        print(json.dumps(medians))
        return
    builds = {"base": args.base, "new": args.new}
    if args.separate:
        times, ratios = separate(builds, args.rounds), {}
    else:
        times, ratios = paired(builds, args.calls, args.only, args.processes)
    for name, base in times["base"].items():
        new = times["new"][name]
        spread = f"  pairs {min(ratios[name]):.3f}-{max(ratios[name]):.3f}" if name in ratios else ""
        print(f"{name:28s} base {base * 1e3:9.2f} ms  new {new * 1e3:9.2f} ms  new/base {new / base:6.3f}{spread}")


if __name__ == "__main__":
    main()
