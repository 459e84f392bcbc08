#include "correlation/bspline.hpp"

#include <cmath>
#include <vector>

namespace {

// The taps h[0..bsplineReach] of the prefilter, h[j] = sqrt(3) z^j, in double and rounded once.
struct Taps {
    float h[bsplineReach + 1];
    Taps() {
        const double z = std::sqrt(3.0) - 2.0;
        double power = std::sqrt(3.0);
        for (int j = 0; j <= bsplineReach; ++j, power *= z) h[j] = static_cast<float>(power);
    }
};

const Taps taps;

// Range [low, high] of mirrored(k, n) for k in [begin, end).
void mirroredRange(std::int64_t begin, std::int64_t end, std::int64_t n, std::int64_t &low, std::int64_t &high) {
    low = n, high = -1;
    for (std::int64_t k = begin; k < end; ++k) {
        const std::int64_t m = mirrored(k, n);
        low = m < low ? m : low;
        high = m > high ? m : high;
    }
}

// One output of the filter along an axis: h0 f[k] + sum_j h_j (f[k - j] + f[k + j]), j = 1 .. reach,
// with `at(i)` the grey level at mirrored index i.
template <typename At>
VESMARK_INLINE float filtered(std::int64_t k, std::int64_t n, At at) {
    float sum = taps.h[0] * at(k);
    if (k >= bsplineReach && k + bsplineReach < n) {
        for (int j = 1; j <= bsplineReach; ++j) sum = sum + taps.h[j] * (at(k - j) + at(k + j));
    } else {
        for (int j = 1; j <= bsplineReach; ++j)
            sum = sum + taps.h[j] * (at(mirrored(k - j, n)) + at(mirrored(k + j, n)));
    }
    return sum;
}

}  // namespace

void bsplineSupport(std::int64_t begin, std::int64_t end, std::int64_t n, std::int64_t &first, std::int64_t &last) {
    std::int64_t low, high;
    mirroredRange(begin, end, n, low, high);
    first = n, last = -1;
    for (std::int64_t k = low; k <= high; ++k) {
        for (int j = -bsplineReach; j <= bsplineReach; ++j) {
            const std::int64_t m = mirrored(k + j, n);
            first = m < first ? m : first;
            last = m > last ? m : last;
        }
    }
}

void bsplineCoefficients(const VolumeRegion &source, const std::int64_t shape[3], float *out,
                         const std::int64_t outOrigin[3], const kernel::Extents &outExtents, int threads) {
    if (outExtents.empty()) return;
    const std::size_t outSize[3] = {outExtents.nz, outExtents.ny, outExtents.nx};
    // Mirrored range of the output box (m) and the source voxels it reads (s), per axis.
    std::int64_t mLow[3], mHigh[3], sLow[3], sHigh[3];
    for (int a = 0; a < 3; ++a) {
        mirroredRange(outOrigin[a], outOrigin[a] + std::int64_t(outSize[a]), shape[a], mLow[a], mHigh[a]);
        bsplineSupport(outOrigin[a], outOrigin[a] + std::int64_t(outSize[a]), shape[a], sLow[a], sHigh[a]);
    }
    const std::size_t nz = std::size_t(sHigh[0] - sLow[0] + 1), ny = std::size_t(sHigh[1] - sLow[1] + 1);
    const std::size_t mz = std::size_t(mHigh[0] - mLow[0] + 1), my = std::size_t(mHigh[1] - mLow[1] + 1);
    const std::size_t mx = std::size_t(mHigh[2] - mLow[2] + 1);
    const int team = threads::count(threads);

    // Along x: rows z in s, y in s, x in m.
    std::vector<float> alongX(nz * ny * mx);
    threads::parallel(team, [&](std::size_t t, std::size_t n) {
        const threads::Block rows = threads::block(nz * ny, t, n);
        for (std::size_t r = rows.begin; r < rows.end; ++r) {
            const std::int64_t z = sLow[0] + std::int64_t(r / ny), y = sLow[1] + std::int64_t(r % ny);
            const float *row = &source.data[source.extents.index(std::size_t(z - source.origin[0]),
                                                                   std::size_t(y - source.origin[1]), 0)];
            const std::int64_t x0 = source.origin[2];
            auto at = [&](std::int64_t x) VESMARK_LAMBDA_INLINE { return row[x - x0]; };
            for (std::size_t i = 0; i < mx; ++i) alongX[r * mx + i] = filtered(mLow[2] + std::int64_t(i), shape[2], at);
        }
    });
    // Along y: z in s, y in m, x in m.
    std::vector<float> alongY(nz * my * mx);
    threads::parallel(team, [&](std::size_t t, std::size_t n) {
        const threads::Block rows = threads::block(nz * my, t, n);
        for (std::size_t r = rows.begin; r < rows.end; ++r) {
            const std::size_t z = r / my;
            const std::int64_t y = mLow[1] + std::int64_t(r % my);
            for (std::size_t i = 0; i < mx; ++i) {
                auto at = [&](std::int64_t k) VESMARK_LAMBDA_INLINE {
                    return alongX[(z * ny + std::size_t(k - sLow[1])) * mx + i];
                };
                alongY[r * mx + i] = filtered(y, shape[1], at);
            }
        }
    });
    alongX = std::vector<float>();
    // Along z: all in m.
    std::vector<float> coefficients(mz * my * mx);
    threads::parallel(team, [&](std::size_t t, std::size_t n) {
        const threads::Block rows = threads::block(mz * my, t, n);
        for (std::size_t r = rows.begin; r < rows.end; ++r) {
            const std::int64_t z = mLow[0] + std::int64_t(r / my);
            const std::size_t y = r % my;
            for (std::size_t i = 0; i < mx; ++i) {
                auto at = [&](std::int64_t k) VESMARK_LAMBDA_INLINE {
                    return alongY[(std::size_t(k - sLow[0]) * my + y) * mx + i];
                };
                coefficients[r * mx + i] = filtered(z, shape[0], at);
            }
        }
    });
    // The output box, mirrored where it reaches past the volume.
    threads::parallel(team, [&](std::size_t t, std::size_t n) {
        const threads::Block rows = threads::block(outSize[0] * outSize[1], t, n);
        for (std::size_t r = rows.begin; r < rows.end; ++r) {
            const std::int64_t z = mirrored(outOrigin[0] + std::int64_t(r / outSize[1]), shape[0]) - mLow[0];
            const std::int64_t y = mirrored(outOrigin[1] + std::int64_t(r % outSize[1]), shape[1]) - mLow[1];
            const float *row = &coefficients[(std::size_t(z) * my + std::size_t(y)) * mx];
            for (std::size_t i = 0; i < outSize[2]; ++i)
                out[r * outSize[2] + i] = row[mirrored(outOrigin[2] + std::int64_t(i), shape[2]) - mLow[2]];
        }
    });
}
