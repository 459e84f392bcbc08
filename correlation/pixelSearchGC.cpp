#include "pixelSearchGC.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "cpu_features.hpp"

float InvSqrt(float p) {
    std::int32_t bits;
    std::memcpy(&bits, &p, sizeof bits);
    bits = 0x5F375A86 - (bits >> 1);
    float y;
    std::memcpy(&y, &bits, sizeof y);
    return (1.5f - ((0.5f * p) * y) * y) * y;
}

namespace {

struct Volumes {
    const float *image1;
    std::size_t nz1, ny1, nx1;
    const float *image2;
    std::size_t nz2, ny2, nx2;
};

struct Best {
    float score = 0.0f;
    std::size_t dz = 0, dy = 0, dx = 0;
};

// Scores `Lanes` consecutive x-offsets at once. Each lane keeps its own three sums and adds
// its terms in voxel order, so a lane's score is bit-identical to scoring its offset alone.
// A skipped pair adds +0.0f, which leaves a sum unchanged (a sum that starts at +0.0f is
// never -0.0f).
template <int Lanes>
VESMARK_INLINE void scoreOffsets(const Volumes &v, std::size_t dz, std::size_t dy, std::size_t dx0, float *scores) {
    float sumAB[Lanes], sumAA[Lanes], sumBB[Lanes];
    for (int l = 0; l < Lanes; ++l) sumAB[l] = sumAA[l] = sumBB[l] = 0.0f;
    for (std::size_t z = 0; z < v.nz1; ++z) {
        for (std::size_t y = 0; y < v.ny1; ++y) {
            const float *row1 = v.image1 + (z * v.ny1 + y) * v.nx1;
            const float *row2 = v.image2 + ((z + dz) * v.ny2 + (y + dy)) * v.nx2 + dx0;
            for (std::size_t x = 0; x < v.nx1; ++x) {
                const float a = row1[x];
                if (std::isnan(a)) continue;
                const float aa = a * a;
                for (int l = 0; l < Lanes; ++l) {
                    const float b = row2[x + l];
                    const bool valid = !std::isnan(b);
                    sumAB[l] += valid ? a * b : 0.0f;
                    sumAA[l] += valid ? aa : 0.0f;
                    sumBB[l] += valid ? b * b : 0.0f;
                }
            }
        }
    }
    for (int l = 0; l < Lanes; ++l) scores[l] = InvSqrt(sumAA[l] * sumBB[l]) * sumAB[l];
}

template <int Lanes>
VESMARK_INLINE Best searchBody(const Volumes &v) {
    Best best;
    const std::size_t rangeZ = v.nz2 - v.nz1, rangeY = v.ny2 - v.ny1, rangeX = v.nx2 - v.nx1;
    float scores[Lanes];
    auto consider = [&](float score, std::size_t dz, std::size_t dy, std::size_t dx) {
        if (score > best.score) best = {score, dz, dy, dx};
    };
    for (std::size_t dz = 0; dz <= rangeZ; ++dz) {
        for (std::size_t dy = 0; dy <= rangeY; ++dy) {
            std::size_t dx = 0;
            for (; dx + Lanes <= rangeX + 1; dx += Lanes) {
                scoreOffsets<Lanes>(v, dz, dy, dx, scores);
                for (int l = 0; l < Lanes; ++l) consider(scores[l], dz, dy, dx + l);
            }
            for (; dx <= rangeX; ++dx) {
                scoreOffsets<1>(v, dz, dy, dx, scores);
                consider(scores[0], dz, dy, dx);
            }
        }
    }
    return best;
}

Best searchBaseline(const Volumes &v) { return searchBody<8>(v); }
VESMARK_TARGET_AVX2 Best searchAvx2(const Volumes &v) { return searchBody<16>(v); }

}  // namespace

void pixelSearch(const float *image1, std::size_t nz1, std::size_t ny1, std::size_t nx1, const float *image2,
                 std::size_t nz2, std::size_t ny2, std::size_t nx2, float *searchResult) {
    const Volumes volumes{image1, nz1, ny1, nx1, image2, nz2, ny2, nx2};
    const Best best = cpu::hasAvx2() ? searchAvx2(volumes) : searchBaseline(volumes);
    searchResult[0] = static_cast<float>(best.dz);
    searchResult[1] = static_cast<float>(best.dy);
    searchResult[2] = static_cast<float>(best.dx);
    searchResult[3] = best.score;
}
