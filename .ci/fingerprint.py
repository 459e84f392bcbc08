"""Prints a SHA-256 digest of the outputs of several kernels on fixed inputs.

CI runs it against every build it makes (in-tree GCC, the repaired wheel, Clang, the
sanitizer build, CPython 3.14) and requires the same digests everywhere: the builds agree bit
for bit, including braxel.hessian, whose last bits depend on the Eigen release.
Inputs come from integer arithmetic alone, so no random generator's version matters.
"""

import hashlib
import sys

import numpy as np

import braxel
import quillon
import Vesmark


def volume(shape, salt):
    """Floats in [-1, 1) from a multiplicative hash of the flat index, with a few NaN and infinities."""
    n = int(np.prod(shape))
    k = (np.arange(n, dtype=np.uint64) + np.uint64(salt)) * np.uint64(0x9E3779B97F4A7C15)
    k ^= k >> np.uint64(29)
    values = (k >> np.uint64(40)).astype(np.float64) / float(1 << 23) - 1.0
    return values.astype(np.float32).reshape(shape)


def with_specials(a):
    a = a.copy()
    flat = a.reshape(-1)
    flat[7::97] = np.nan
    flat[11::131] = np.inf
    flat[13::151] = -np.inf
    return a


def main():
    digests = {}

    def record(name, *arrays):
        h = hashlib.sha256()
        for a in arrays:
            a = np.ascontiguousarray(a)
            if a.dtype.kind == "f":
                # Which NaN comes out of an operation on NaN (its sign) depends on the order of
                # the operands the compiler chose; any NaN is the same result.
                a = np.where(np.isnan(a), np.array(np.nan, a.dtype), a)
            h.update(a.tobytes())
        digests[name] = h.hexdigest()[:16]

    shape = (12, 14, 16)
    smooth = volume(shape, 1) + 2.0 * np.sin(np.arange(16, dtype=np.float32) / 3.0)
    smooth = smooth.astype(np.float32)

    phi = np.eye(4, dtype=np.float32)
    phi[:3, :3] += volume((3, 3), 2) * 0.05
    phi[:3, 3] = (0.3, -0.7, 1.1)
    centre = np.array([6.0, 7.0, 8.0], np.float32)
    for order in (0, 1):
        out = np.zeros(shape, np.float32)
        Vesmark.applyPhi(smooth, out, phi, centre, order)
        record(f"applyPhi order {order}", out)

    binned = np.zeros((6, 7, 8), np.float32)
    Vesmark.binningFloat(with_specials(smooth), binned, np.array([0, 0, 0], np.int32), 2)
    record("binningFloat", binned)

    moved = np.zeros(shape, np.float32)
    Vesmark.applyPhi(smooth, moved, phi, centre, 1)
    gz, gy, gx = (g.astype(np.float32) for g in np.gradient(moved))
    M, A = np.empty((12, 12)), np.empty(12)
    Vesmark.computeDICoperators(smooth, moved, gz, gy, gx, M, A)
    record("computeDICoperators", M, A)

    kernel = np.abs(volume((3, 5, 3), 3)) + 0.25
    for name in ("average", "variance"):
        out = np.zeros(shape, np.float32)
        getattr(braxel, name)(with_specials(smooth), out, kernel.astype(np.float32))
        record(name, out)

    h = [volume(shape, 10 + i) for i in range(6)]
    hzz, hzy, hzx, hyy, hyx, hxx = h
    outputs = [np.empty(shape, np.float32) for _ in range(12)]
    braxel.hessian(hzz, hzy, hzx, hzy, hyy, hyx, hzx, hyx, hxx, *outputs)
    record("hessian", *outputs)

    correlation = np.empty((8, 2))
    quillon.computeCorrelationFunction(smooth, correlation, 1, 1)
    record("computeCorrelationFunction", correlation)

    image = (np.abs(volume(shape, 4)) * 120).astype(np.uint8)
    points = np.array([[2, 3, 4], [6, 7, 8], [11, 13, 15]], np.int32)
    porosity = np.empty(3, np.float32)
    quillon.porosityFieldBinary(image, points, np.array([1, 2, 3], np.int32), porosity)
    record("porosityFieldBinary", porosity)

    # The local correlation engine: windows inside the volume and at its faces, a mask, a NaN,
    # the whole-voxel search, both interpolations, regions whole and node by node.
    from vesmark import grid

    texture = volume((44, 44, 44), 5)
    for axis in range(3):
        for _ in range(2):
            texture = (np.roll(texture, 1, axis) + texture + np.roll(texture, -1, axis)) / np.float32(3.0)
    texture = (texture * np.float32(50.0) + np.float32(100.0)).astype(np.float32)
    deformed = np.zeros_like(texture)
    gentle = np.eye(4, dtype=np.float32)
    gentle[:3, :3] += volume((3, 3), 6) * 0.01
    gentle[:3, 3] = (0.3, -0.7, 1.1)
    Vesmark.applyPhi(texture, deformed, gentle, np.array([22.0, 22.0, 22.0], np.float32), 1)
    deformed[30, 9, 20] = np.nan
    mask = np.ones(texture.shape, bool)
    mask[20:24, 3:30, 25:27] = False
    for interpolation in ("linear", "cubic"):
        for batch in (4096, 1):
            grid._MOST_NODES = batch
            result = grid.correlate(texture, deformed, 6, 5, 2, mask=mask, interpolation=interpolation,
                                    progress=False, threads=2)
            record(f"grid.correlate {interpolation}, batches of {batch}", result.phi, result.zncc,
                   result.iterations, result.status)

    width = max(len(k) for k in digests)
    for name, digest in digests.items():
        print(f"{name:<{width}}  {digest}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
