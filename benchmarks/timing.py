"""Timing and table printing shared by the benchmark scripts."""

import os
import statistics
import time


def median_seconds(function, repeats=5, warmup=1):
    for _ in range(warmup):
        function()
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def median_times(functions, repeats=5, warmup=1):
    """Median seconds of each function. The functions take turns within every round, so that a
    change in the machine's load weighs on all of them alike."""
    for _ in range(warmup):
        for function in functions:
            function()
    samples = [[] for _ in functions]
    for _ in range(repeats):
        for function, times in zip(functions, samples):
            start = time.perf_counter()
            function()
            times.append(time.perf_counter() - start)
    return [statistics.median(times) for times in samples]


def median_times_by_name(functions, repeats=5, warmup=1):
    """median_times of a dict of named functions, as a dict of the same names."""
    return dict(zip(functions, median_times(list(functions.values()), repeats, warmup)))


def load_average():
    return "load average {:.1f} {:.1f} {:.1f}".format(*os.getloadavg())


def threads():
    """Threads given to this library's OpenMP kernels and to the peers that take a thread count."""
    return int(os.environ.get("OMP_NUM_THREADS", os.cpu_count()))


class Table:
    """One row per comparison: kernel, size, this library, the peer, and the ratio peer / ours."""

    def __init__(self, title):
        self.title = title
        self.rows = []

    def add(self, kernel, size, ours, peer_name, peer):
        self.rows.append((kernel, size, ours, peer_name, peer, peer / ours))
        print(f"  {kernel:<28} {size:<22} {ours * 1e3:10.2f} ms  {peer_name:<34} {peer * 1e3:10.2f} ms  x{peer / ours:7.2f}",
              flush=True)

    def header(self):
        print(f"{self.title}; {load_average()}")
        print(f"  {'kernel':<28} {'size':<22} {'this library':>13}  {'peer':<34} {'peer time':>13}  {'ratio':>8}")

    def footer(self):
        print(f"  ({load_average()} at the end)")
