#pragma once
#include <cstddef>
#include <cstdint>

// For every voxel whose image2 is not NaN: its phase label from the nr x nc diagram (grey levels
// truncated and clamped, as in computeDICoperatorsGM) goes to `phases`, and the smallest over the K
// components of 0.5 Q - ln(a) goes to `residual` (0 where the label is 0). Voxels where image2 is NaN
// keep both outputs. The K rows of gmParameters (K x 6) are all evaluated whatever the label, so a
// label needs no row of its own; K = 0 gives a minimum of 0.
void computeGMresidualAndPhase(const float *image1, const float *image2, std::size_t nz, std::size_t ny,
                               std::size_t nx, const std::uint8_t *phaseDiagram, std::size_t nr, std::size_t nc,
                               const double *gmParameters, std::size_t K, float *residual, std::uint8_t *phases);

// Flat index in the phase diagram of a pair of grey levels: each is truncated toward zero to a
// 32-bit integer and clamped to the diagram (row from image1, column from image2). The truncation
// is the one of the x86 conversion: NaN and values beyond the int32 range give INT32_MIN, which
// the clamp raises to 0. nr and nc are at least 1.
inline std::size_t phaseDiagramIndex(float grey1, float grey2, std::size_t nr, std::size_t nc) {
    auto truncate = [](float v) -> std::int64_t {
        if (v >= -2147483648.0f && v < 2147483648.0f) return static_cast<std::int32_t>(v);
        return INT32_MIN;
    };
    auto clamp = [](std::int64_t i, std::size_t n) -> std::size_t {
        if (i < 0) return 0;
        return static_cast<std::size_t>(i) < n ? static_cast<std::size_t>(i) : n - 1;
    };
    return clamp(truncate(grey1), nr) * nc + clamp(truncate(grey2), nc);
}
