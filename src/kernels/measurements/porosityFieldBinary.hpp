#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel.hpp"

// Local porosity of an 8-bit volume: for each point n, the mean over the cube of half-width
// halfWidths[n] around (points[3n], points[3n + 1], points[3n + 2]), clipped to the volume,
// of the voxel values, 255 left out and values above 100 counted as 100. The sum and the
// count are exact integers; each is rounded to single precision and divided in single
// precision, so an empty or fully masked cube gives NaN.
void porosityFieldBinary(const std::uint8_t *image, const kernel::Extents &extents, const std::int32_t *points,
                         const std::int32_t *halfWidths, std::size_t count, float *porosity);
