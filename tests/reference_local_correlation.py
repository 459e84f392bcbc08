"""Slow NumPy references of the local correlation kernels, in the kernels' arithmetic.

The voxels are visited one by one in C order and each voxel's contribution is added to all
entries at once, so every entry of M and A is a plain sequential double sum in voxel order with
every product rounded on its own. Scalars are Python floats (IEEE doubles, no fused operations).
"""

import math

import numpy as np

INT32_MIN = -(2**31)


def centred_coordinates(n):
    """Index minus the centre 0.5 (n - 1), the centre kept in single precision, the subtraction too."""
    centre = np.float32(0.5 * (n - 1))
    return (np.arange(n, dtype=np.float32) - centre).astype(np.float64)


def voxel_jacobian(dz, dy, dx, gz, gy, gx):
    """J[4k + i] = c[i] * g[k]: (coordinate) x (gradient sample widened to double)."""
    c = np.array([dz, dy, dx, 1.0])
    g = np.array([gz, gy, gx], dtype=np.float64)
    return (c[np.newaxis, :] * g[:, np.newaxis]).ravel()


def _voxels(image1):
    """(flat index, J's coordinates) of every voxel in C order."""
    nz, ny, nx = image1.shape[:3]
    cz, cy, cx = (centred_coordinates(n) for n in (nz, ny, nx))
    for z, y, x in np.ndindex(nz, ny, nx):
        yield (z * ny + y) * nx + x, (cz[z], cy[y], cx[x])


def operators(image1, image2, gradZ, gradY, gradX):
    """(M, A) of the plain operators; the A is also the one of the Jacobian-only function."""
    flat = [np.ravel(a) for a in (image1, image2, gradZ, gradY, gradX)]
    M = np.zeros((12, 12))
    A = np.zeros(12)
    with np.errstate(all="ignore"):
        for index, coordinates in _voxels(image1):
            a, b, gz, gy, gx = (f[index] for f in flat)
            if np.isnan(a) or np.isnan(b):
                continue
            diff = np.float64(a - b)  # single-precision difference, widened
            J = voxel_jacobian(*coordinates, gz, gy, gx)
            A += diff * J
            M += np.outer(J, J)
    return M, A


def truncate_int32(value):
    """Float to int32 toward zero, as x86 converts: NaN and out-of-range values give INT32_MIN."""
    value = float(value)
    if -(2.0**31) <= value < 2.0**31:
        return int(value)
    return INT32_MIN


def diagram_index(grey1, grey2, nr, nc):
    """Flat index of the diagram entry of a grey-level pair, both levels clamped into the diagram."""
    i1 = min(max(truncate_int32(grey1), 0), nr - 1)
    i2 = min(max(truncate_int32(grey2), 0), nc - 1)
    return i1 * nc + i2


def operators_gm(image1, image2, gradZ, gradY, gradX, phase_diagram, gm_parameters):
    """(M, A) of the Gaussian-mixture operators."""
    flat = [np.ravel(a) for a in (image1, image2, gradZ, gradY, gradX)]
    nr, nc = phase_diagram.shape[:2]
    labels = np.ravel(phase_diagram)
    M = np.zeros((12, 12))
    A = np.zeros(12)
    with np.errstate(all="ignore"):
        for index, coordinates in _voxels(image1):
            a, b, gz, gy, gx = (f[index] for f in flat)
            if np.isnan(b):
                continue
            label = int(labels[diagram_index(a, b, nr, nc)])
            if label == 0:
                continue
            _, mu1, mu2, _, p12, p22 = (float(v) for v in gm_parameters[label - 1])
            res = (float(a) - mu1) * p12 + (float(b) - mu2) * p22
            J = voxel_jacobian(*coordinates, gz, gy, gx)
            A = A - res * J
            M += np.outer(J * p22, J)
    return M, A


def _log(amplitude):
    """The C library's log, with its values where math.log raises."""
    if math.isnan(amplitude):
        return amplitude
    if amplitude < 0:
        return math.nan
    if amplitude == 0:
        return -math.inf
    return math.log(amplitude)


def residual_and_phase(image1, image2, phase_diagram, gm_parameters, residual, phases):
    """New (residual, phases) arrays: copies of the given ones with the function's writes applied."""
    residual = residual.copy()
    phases = phases.copy()
    out_residual, out_phases = residual.reshape(-1), phases.reshape(-1)
    nr, nc = phase_diagram.shape[:2]
    labels = np.ravel(phase_diagram)
    components = [tuple(float(v) for v in row) for row in gm_parameters]
    with np.errstate(all="ignore"):
        for index, grey1, grey2 in zip(range(image1.size), np.ravel(image1), np.ravel(image2)):
            if np.isnan(grey2):
                continue
            label = int(labels[diagram_index(grey1, grey2, nr, nc)])
            out_phases[index] = label
            minimum = 0.0
            for j, (amplitude, mu1, mu2, p11, p12, p22) in enumerate(components):
                d1 = float(grey1) - mu1
                d2 = float(grey2) - mu2
                value = 0.5 * ((d2 * d2) * p22 + (((2.0 * p12) * d1) * d2 + (d1 * d1) * p11)) - _log(amplitude)
                if j == 0 or value < minimum:
                    minimum = value
            out_residual[index] = np.float32(minimum) if label != 0 else np.float32(0.0)
    return residual, phases
