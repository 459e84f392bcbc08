"""Slow NumPy references for the braxel filters, following their single-precision arithmetic."""

import numpy as np


def kernel_sum(kernel):
    """W: the weights added one at a time in flat order, in single precision."""
    total = np.float32(0)
    for weight in np.asarray(kernel, dtype=np.float32).ravel():
        total = np.float32(total + weight)
    return total


def _window_sums(image, kernel, squares):
    """Per computed voxel, the sums of p = image * w (and of p * p), adding in kernel order."""
    kz, ky, kx = kernel.shape
    nz, ny, nx = image.shape
    shape = (nz - kz + 1, ny - ky + 1, nx - kx + 1)
    s1 = np.zeros(shape, np.float32)
    s2 = np.zeros(shape, np.float32)
    for a in range(kz):
        for b in range(ky):
            for c in range(kx):
                window = image[a:a + shape[0], b:b + shape[1], c:c + shape[2]]
                p = window * kernel[a, b, c]
                s1 = s1 + p
                if squares:
                    s2 = s2 + p * p
    return s1, s2


def moving_filter(name, image, output, kernel):
    """What `name` ("average" or "variance") leaves in a copy of `output`."""
    image = np.asarray(image, np.float32)
    kernel = np.asarray(kernel, np.float32)
    result = np.array(output, np.float32, copy=True)
    if any(n < k for n, k in zip(image.shape, kernel.shape)):
        return result
    hz, hy, hx = (k // 2 for k in kernel.shape)
    nz, ny, nx = image.shape
    W = kernel_sum(kernel)
    with np.errstate(all="ignore"):
        s1, s2 = _window_sums(image, kernel, squares=name == "variance")
        if name == "average":
            values = s1 / W
        else:
            t = s1 * s1
            t = t / W
            values = (s2 - t) / W
    voxels = result.reshape(-1)[:image.size].reshape(image.shape)
    voxels[hz:nz - hz, hy:ny - hy, hx:nx - hx] = values
    return result
