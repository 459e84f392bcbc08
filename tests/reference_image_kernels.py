"""Slow NumPy references of the image kernels, following their stated arithmetic."""

import numpy as np

f32 = np.float32


def phi_positions(out_shape, phi, centre):
    """Source positions (z, y, x) of every output voxel, float32, in the kernel's order of operations."""
    phi = np.asarray(phi, dtype=f32).ravel()
    cz, cy, cx = (f32(c) for c in np.asarray(centre, dtype=f32).ravel()[:3])
    i, j, k = np.meshgrid(*(np.arange(n) for n in out_shape), indexing="ij")
    with np.errstate(invalid="ignore", over="ignore"):
        dz = i.astype(f32) - cz
        dy = j.astype(f32) - cy
        dx = k.astype(f32) - cx
        z = ((phi[0] * dz + phi[1] * dy) + phi[2] * dx) + phi[3] + cz
        y = ((phi[4] * dz + phi[5] * dy) + phi[6] * dx) + phi[7] + cy
        x = ((phi[8] * dz + phi[9] * dy) + phi[10] * dx) + phi[11] + cx
    return z, y, x


def apply_phi_reads(source_shape, out_shape, phi, centre, order):
    """Which output voxels are written, and the first and last source index each reads per axis.

    Returns (written, first, last): a boolean volume and two lists of three int64 volumes
    (valid where written)."""
    positions = phi_positions(out_shape, phi, centre)
    written = np.ones(out_shape, dtype=bool)
    with np.errstate(invalid="ignore"):
        for p, size in zip(positions, source_shape):
            written &= (f32(order) <= p) & (p < f32(size - order))
    first, last = [], []
    for p, size in zip(positions, source_shape):
        q = np.where(written, p, 0).astype(np.float64)
        # roundf on a non-negative float: halves round up; done in double to stay exact.
        low = np.floor(q + 0.5) if order == 0 else np.floor(q)
        low = low.astype(np.int64)
        high = low + order
        written &= high < size
        first.append(low)
        last.append(high)
    return written, first, last


def apply_phi(source, deformed, phi, centre, order):
    """Returns the deformed image that the kernel must produce from `deformed`'s prior content."""
    out = deformed.copy()
    z, y, x = phi_positions(out.shape, phi, centre)
    written, first, _ = apply_phi_reads(source.shape, out.shape, phi, centre, order)
    if order == 0:
        out[written] = source[first[0][written], first[1][written], first[2][written]]
        return out
    z, y, x = z[written], y[written], x[written]
    f = [np.floor(p) for p in (z, y, x)]
    t = [p.astype(np.float64) - q.astype(np.float64) for p, q in zip((z, y, x), f)]
    base = [q.astype(np.int64) for q in f]
    total = np.zeros(z.shape, dtype=np.float64)
    with np.errstate(invalid="ignore", over="ignore"):
        for a in (0, 1):
            wz = t[0] if a else 1.0 - t[0]
            for b in (0, 1):
                wy = t[1] if b else 1.0 - t[1]
                for e in (0, 1):
                    wx = t[2] if e else 1.0 - t[2]
                    value = source[base[0] + a, base[1] + b, base[2] + e].astype(np.float64)
                    total = total + value * wz * wy * wx
    out[written] = total.astype(f32)
    return out


def binning(image, out_shape, offset, binning_factor):
    """Block means; float32 images are summed sequentially in float32, integers exactly."""
    nz, ny, nx = image.shape
    bz, by, bx = (min(binning_factor, n) for n in (nz, ny, nx))
    oz, oy, ox = offset
    NZ, NY, NX = out_shape
    floating = image.dtype == np.float32
    total = np.zeros(out_shape, dtype=f32 if floating else np.uint64)
    for dz in range(bz):
        for dy in range(by):
            for dx in range(bx):
                block_values = image[oz + dz:oz + dz + NZ * bz:bz, oy + dy:oy + dy + NY * by:by,
                                     ox + dx:ox + dx + NX * bx:bx]
                with np.errstate(invalid="ignore", over="ignore"):
                    total = total + block_values.astype(total.dtype)
    count = bz * by * bx
    if floating:
        with np.errstate(invalid="ignore", divide="ignore"):
            return total / f32(count)
    return (total // np.uint64(count)).astype(image.dtype)


def inv_sqrt(p):
    p = np.asarray(p, dtype=f32)
    bits = np.subtract(np.int32(0x5F375A86), p.view(np.int32) >> 1, dtype=np.int32)
    y = bits.view(f32)
    return (f32(1.5) - ((f32(0.5) * p) * y) * y) * y


def pixel_search(image1, image2):
    """Exhaustive search with per-offset sequential float32 sums, vectorised across offsets."""
    nz1, ny1, nx1 = image1.shape
    rz, ry, rx = (n2 - n1 + 1 for n1, n2 in zip(image1.shape, image2.shape))
    s_ab = np.zeros((rz, ry, rx), dtype=f32)
    s_aa = np.zeros_like(s_ab)
    s_bb = np.zeros_like(s_ab)
    for z in range(nz1):
        for y in range(ny1):
            for x in range(nx1):
                a = image1[z, y, x]
                if np.isnan(a):
                    continue
                b = image2[z:z + rz, y:y + ry, x:x + rx]
                valid = ~np.isnan(b)
                with np.errstate(invalid="ignore", over="ignore"):
                    s_ab = np.where(valid, s_ab + a * b, s_ab)
                    s_aa = np.where(valid, s_aa + a * a, s_aa)
                    s_bb = np.where(valid, s_bb + b * b, s_bb)
    with np.errstate(invalid="ignore", over="ignore"):
        scores = inv_sqrt(s_aa * s_bb) * s_ab
    best, where = f32(0.0), (0, 0, 0)
    for index in np.ndindex(scores.shape):
        if scores[index] > best:
            best, where = scores[index], index
    return np.array([*where, best], dtype=f32)
