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

// One line of the filter: out[i] = h0 at(i) + sum_j h_j (at(i - j) + at(i + j)), j = 1 .. reach, in that
// order, for i in [0, count); `line(j)` is the row of `count` values at offset j (rows of the
// volume for y and z, a shifted view of a mirrored row for x). The loop over i is innermost so
// that it runs in vector lanes.
template <typename Line>
VESMARK_INLINE void filterLine(float *out, std::size_t count, Line line) {
    const float *centre = line(0);
    for (std::size_t i = 0; i < count; ++i) out[i] = taps.h[0] * centre[i];
    for (int j = 1; j <= bsplineReach; ++j) {
        const float *behind = line(-j), *ahead = line(j);
        const float h = taps.h[j];
        for (std::size_t i = 0; i < count; ++i) out[i] = out[i] + h * (behind[i] + ahead[i]);
    }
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

    // Along x: rows z in s, y in s, x in m; each row first mirrored into [mLow - reach, mHigh + reach].
    std::vector<float> alongX(nz * ny * mx);
    threads::parallel(team, [&](std::size_t t, std::size_t n) {
        const threads::Block rows = threads::block(nz * ny, t, n);
        std::vector<float> padded(mx + 2 * bsplineReach);
        for (std::size_t r = rows.begin; r < rows.end; ++r) {
            const std::int64_t z = sLow[0] + std::int64_t(r / ny), y = sLow[1] + std::int64_t(r % ny);
            const float *row = &source.data[source.extents.index(std::size_t(z - source.origin[0]),
                                                                   std::size_t(y - source.origin[1]), 0)];
            for (std::size_t i = 0; i < padded.size(); ++i)
                padded[i] = row[mirrored(mLow[2] - bsplineReach + std::int64_t(i), shape[2]) - source.origin[2]];
            filterLine(&alongX[r * mx], mx, [&](int j) VESMARK_LAMBDA_INLINE { return &padded[std::size_t(bsplineReach + j)]; });
        }
    });
    // Along y: z in s, y in m, x in m.
    std::vector<float> alongY(nz * my * mx);
    threads::parallel(team, [&](std::size_t t, std::size_t n) {
        const threads::Block rows = threads::block(nz * my, t, n);
        for (std::size_t r = rows.begin; r < rows.end; ++r) {
            const std::size_t z = r / my;
            const std::int64_t y = mLow[1] + std::int64_t(r % my);
            filterLine(&alongY[r * mx], mx, [&](int j) VESMARK_LAMBDA_INLINE {
                return &alongX[(z * ny + std::size_t(mirrored(y + j, shape[1]) - sLow[1])) * mx];
            });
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
            filterLine(&coefficients[r * mx], mx, [&](int j) VESMARK_LAMBDA_INLINE {
                return &alongY[(std::size_t(mirrored(z + j, shape[0]) - sLow[0]) * my + y) * mx];
            });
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
