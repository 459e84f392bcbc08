#pragma once
#include <cstddef>

#include "kernel.hpp"

// Moving weighted filters of a volume under a kernel of odd extents, laid over the image
// unflipped. Only voxels whose whole window lies inside the image are written, at the input's
// flat index; a border of kz/2, ky/2, kx/2 voxels keeps its values. Everything is single
// precision: W is the kernel's sum in flat order, and each output adds its products
// p = image * weight one at a time in kernel order.

// output = (sum of p) / W
void average(const float *image, const kernel::Extents &imageExtents, float *output, const float *weights,
             const kernel::Extents &kernelExtents);

// output = (sum of p*p - (sum of p)^2 / W) / W
void variance(const float *image, const kernel::Extents &imageExtents, float *output, const float *weights,
              const kernel::Extents &kernelExtents);
