#pragma once
#include <cstddef>
#include <cstdint>

// Block means: output voxel (Z, Y, X) is the mean of the block of blockZ x blockY x blockX
// input voxels starting at (offsetZ + Z*blockZ, offsetY + Y*blockY, offsetX + X*blockX).
// The float variant sums in single precision in block order (z, y, x) and divides by the
// count in single precision; the integer variants sum exactly and truncate the mean.
// `binned` may be `image` itself (binning in place) when all offsets are >= 0; any other
// overlap of the two is not allowed.
struct BinningGeometry {
    std::size_t nz, ny, nx;        // input extents
    std::size_t NZ, NY, NX;        // output extents
    std::int64_t offsetZ, offsetY, offsetX;
    std::int64_t blockZ, blockY, blockX;  // min(binning, n) per axis
};

void binningFloat(const float *image, float *binned, const BinningGeometry &geometry);
void binningChar(const std::uint8_t *image, std::uint8_t *binned, const BinningGeometry &geometry);
void binningUInt(const std::uint16_t *image, std::uint16_t *binned, const BinningGeometry &geometry);
