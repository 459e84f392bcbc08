"""Timing and table printing shared by the benchmark scripts."""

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
        print(self.title)
        print(f"  {'kernel':<28} {'size':<22} {'this library':>13}  {'peer':<34} {'peer time':>13}  {'ratio':>8}")
