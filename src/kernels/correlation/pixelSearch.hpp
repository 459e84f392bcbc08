#pragma once
#include <cstddef>

// Fast approximate 1/sqrt(p): magic constant 0x5F375A86 and one Newton step in single
// precision. Its exact rounding is part of the search's scores.
float InvSqrt(float p);

// Tries every integer offset of image1 inside image2 and writes the best offset (z, y, x) and
// its score into searchResult[0..3]. With no positive score (an empty image1, or image2
// shorter than image1 along some axis, which leaves no offset to try) it writes (0, 0, 0, 0).
void pixelSearch(const float *image1, std::size_t nz1, std::size_t ny1, std::size_t nx1, const float *image2,
                 std::size_t nz2, std::size_t ny2, std::size_t nx2, float *searchResult);
