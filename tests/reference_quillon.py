"""Slow NumPy references for the quillon kernels, following their stated arithmetic step by step."""

import math

import numpy as np


# ---- correlation function -----------------------------------------------------------------

def lattice_distance(squared_length):
    """pow(s, 0.5) in double precision, rounded to single precision."""
    return np.float32(math.pow(float(squared_length), 0.5))


def correlation_radius(shape, rows):
    """Radius search as stated: returns (t, (rz, ry, rx), L); None when it would never end."""
    nz, ny, nx = shape
    farthest = (nz - 1) ** 2 + (ny - 1) ** 2 + (nx - 1) ** 2
    t = int(math.pow(float(rows), 0.5)) + 1
    while True:
        rz, ry, rx = min(nz - 1, t), min(ny - 1, t), min(nx - 1, t)
        kept = set()
        for a in range(rz + 1):
            for b in range(ry + 1):
                for c in range(rx + 1):
                    d = lattice_distance(a * a + b * b + c * c)
                    if d <= np.float32(t):
                        kept.add(d)
        distances = np.array(sorted(kept), dtype=np.float32)
        if len(distances) > rows:
            return t, (rz, ry, rx), distances
        if t * t > farthest + 1 and rz == nz - 1 and ry == ny - 1 and rx == nx - 1:
            return None
        t += 1


def offset_table(radii, distances):
    rz, ry, rx = radii
    reach = np.float32(max(radii))
    table = np.full((2 * rz + 1, 2 * ry + 1, 2 * rx + 1), -1, dtype=np.int64)
    for i in range(2 * rz + 1):
        for j in range(2 * ry + 1):
            for k in range(2 * rx + 1):
                dz, dy, dx = i - rz, j - ry, k - rx
                d = lattice_distance(dz * dz + dy * dy + dx * dx)
                if d <= reach:
                    table[i, j, k] = int(np.flatnonzero(distances == d)[0])
    return table


def correlation_function(volume, rows, step):
    """Rows 0..rows-1 as (distance, mean product), every class summed in the stated order."""
    volume = np.asarray(volume, dtype=np.float32)
    nz, ny, nx = volume.shape
    _, radii, distances = correlation_radius(volume.shape, rows)
    rz, ry, rx = radii
    table = offset_table(radii, distances)
    zs = np.arange(rz, nz - rz, step)
    ys = np.arange(ry, ny - ry, step)
    xs = np.arange(rx, nx - rx, step)
    centres = volume[np.ix_(zs, ys, xs)].ravel()
    # Products per offset, in (dz, dy, dx) order, for the reference voxels in C order.
    products = {}
    for i in range(2 * rz + 1):
        for j in range(2 * ry + 1):
            for k in range(2 * rx + 1):
                e = table[i, j, k]
                if e < 0 or e >= rows:
                    continue
                neighbours = volume[np.ix_(zs + i - rz, ys + j - ry, xs + k - rx)].ravel()
                with np.errstate(invalid="ignore", over="ignore"):
                    products.setdefault(e, []).append(neighbours * centres)
    out = np.empty((rows, 2), dtype=np.float64)
    for e in range(rows):
        per_class = products.get(e, [])
        # Sequential sum from +0.0: reference voxel first, then the class's offsets.
        terms = np.stack(per_class, axis=1).ravel() if per_class else np.zeros(0, np.float32)
        with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
            total = np.cumsum(np.concatenate([[0.0], terms.astype(np.float64)]))[-1]
            out[e, 1] = np.float64(total) / np.float64(np.float32(len(terms)))
        out[e, 0] = np.float64(distances[e])
    return out


# ---- porosity field -----------------------------------------------------------------------

def porosity_field(image, points, half_widths):
    image = np.asarray(image, dtype=np.uint8)
    nz, ny, nx = image.shape
    points = np.asarray(points, dtype=np.int64).reshape(-1, 3)
    out = np.empty(len(points), dtype=np.float32)
    for n, ((z, y, x), r) in enumerate(zip(points, np.asarray(half_widths, dtype=np.int64))):
        zlo, zhi = max(z - r, 0), min(z + r, nz - 1)
        ylo, yhi = max(y - r, 0), min(y + r, ny - 1)
        xlo, xhi = max(x - r, 0), min(x + r, nx - 1)
        total = count = 0
        if zlo <= zhi and ylo <= yhi and xlo <= xhi:
            block = image[zlo:zhi + 1, ylo:yhi + 1, xlo:xhi + 1].astype(np.int64)
            kept = block[block != 255]
            count = kept.size
            total = int(np.minimum(kept, 100).sum())
        with np.errstate(invalid="ignore"):
            out[n] = np.float32(total) / np.float32(count)
    return out


# ---- curvatures ---------------------------------------------------------------------------

def _sub(a, b):
    return [a[0] - b[0], a[1] - b[1], a[2] - b[2]]


def _cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def _norm(a):
    return math.sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2])


def _div(x, y):
    try:
        return x / y
    except ZeroDivisionError:
        if x != x or x == 0:
            return math.nan
        return math.copysign(math.inf, x) * math.copysign(1.0, y)


def _acos(x):
    return math.acos(x) if -1.0 <= x <= 1.0 else math.nan


def _tan(x):
    return math.tan(x) if math.isfinite(x) else math.nan


def _triangle(p0, p1, p2):
    c = _cross(_sub(p0, p1), _sub(p0, p2))
    nc = _norm(c)
    normal = [_div(v, nc) for v in c]
    e = [_sub(p1, p0), _sub(p2, p1), _sub(p0, p2)]
    l = [_norm(v) for v in e]
    cos0 = 0.0
    cos1 = 0.0
    for k in range(3):
        cos0 += _div(e[0][k], l[0]) * _div(-e[2][k], l[2])
    for k in range(3):
        cos1 += _div(-e[0][k], l[0]) * _div(e[1][k], l[1])
    a0, a1 = _acos(cos0), _acos(cos1)
    a = [a0, a1, 3.1415926 - a0 - a1]
    tn = [_tan(v) for v in a]
    per = l[0] + l[1] + l[2]
    incentre = [_div(l[0] * p2[k] + l[1] * p0[k] + l[2] * p1[k], per) for k in range(3)]
    area = 0.5 * _norm(_cross(e[0], e[1]))
    return normal, e, l, a, tn, incentre, area


def curvatures(faces, vertices):
    """Rows (H, K, A) per vertex; incident triangles found by a full scan for every vertex."""
    faces = [list(map(int, f[:3])) for f in faces]
    vertices = [list(map(float, v[:3])) for v in vertices]
    tris = [_triangle(vertices[i0], vertices[i1], vertices[i2]) for i0, i1, i2 in faces]
    result = []
    for v in range(len(vertices)):
        pv = vertices[v]
        theta = 0.0
        kv = [0.0, 0.0, 0.0]
        nv = [0.0, 0.0, 0.0]
        area = 0.0
        for f, (i0, i1, i2) in enumerate(faces):
            if v not in (i0, i1, i2):
                continue
            p = 0 if i0 == v else (1 if i1 == v else 2)
            normal, e, l, a, tn, incentre, tarea = tris[f]
            theta += a[p]
            first, ta, second, tb = {0: (e[0], tn[2], e[2], tn[1]),
                                     1: (e[1], tn[0], e[0], tn[2]),
                                     2: (e[2], tn[1], e[1], tn[0])}[p]
            for k in range(3):
                kv[k] += _div(first[k], ta) - _div(second[k], tb)
            if a[p] >= 1.57075:
                area += 0.5 * tarea
            elif a[0] >= 1.57075 or a[1] >= 1.57075 or a[2] >= 1.57075:
                area += 0.25 * tarea
            else:
                (la, ca), (lb, cb) = {0: ((l[2], tn[1]), (l[0], tn[2])),
                                      1: ((l[1], tn[0]), (l[0], tn[2])),
                                      2: ((l[1], tn[0]), (l[2], tn[1]))}[p]
                s = 0.0
                s += _div(la * la, ca)
                s += _div(lb * lb, cb)
                area += 0.125 * s
            w = _div(1.0, _norm(_sub(incentre, pv)))
            for k in range(3):
                nv[k] += normal[k] * w
        gaussian = _div(6.283 - theta, area)
        nn = _norm(nv)
        unit = [_div(x, nn) for x in nv]
        mean_vector = [_div(x * 0.25, area) for x in kv]
        along = mean_vector[0] * unit[0] + mean_vector[1] * unit[1] + mean_vector[2] * unit[2]
        size = _norm(mean_vector)
        result.append([-size if along < 0.0 else size, gaussian, area])
    return result
