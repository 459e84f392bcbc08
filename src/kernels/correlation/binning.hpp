#pragma once
#include <cstdint>

#include "kernel.hpp"

// Block means: output voxel (Z, Y, X) is the mean of the block of bz x by x bx input voxels
// starting at (offset[0] + Z bz, offset[1] + Y by, offset[2] + X bx), where the block extent
// along each axis is min(binning, n) for the input's extent n. A block empty along one axis
// is empty. The float variant sums in single precision in block order (z, y, x) and divides
// by the count in single precision (an empty block gives 0 / 0); the integer variants sum
// exactly and truncate the mean. Every block must lie inside the input (and, for the integer
// variants, hold voxels): the caller checks it with binningBlock. `binned` may be `image`
// itself (binning in place) when all offsets are >= 0; any other overlap of the two is not
// allowed.

// The block extents of `binning` over an input of extents `image`, in voxels; all three are 0
// when the block is empty along any axis.
struct BinningBlock {
    std::int64_t z, y, x;
    std::int64_t voxels() const { return z * y * x; }
};
BinningBlock binningBlock(const kernel::Extents &image, std::int64_t binning);

void binningFloat(const float *image, const kernel::Extents &imageExtents, float *binned,
                  const kernel::Extents &binnedExtents, const std::int64_t offset[3], std::int64_t binning);
void binningChar(const std::uint8_t *image, const kernel::Extents &imageExtents, std::uint8_t *binned,
                 const kernel::Extents &binnedExtents, const std::int64_t offset[3], std::int64_t binning);
void binningUInt(const std::uint16_t *image, const kernel::Extents &imageExtents, std::uint16_t *binned,
                 const kernel::Extents &binnedExtents, const std::int64_t offset[3], std::int64_t binning);
