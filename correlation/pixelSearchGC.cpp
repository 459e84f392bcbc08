/*
 * Finds the offset at which the volume image1 best matches a larger image2, scoring each placement
 * by the normalised sum of products over voxel pairs without a NaN. pixelSearch numbers the (dz,
 * dy) offsets as rows and gives each OpenMP thread one contiguous block. searchRows walks a block,
 * scoring x-offsets in batches with scoreOffsets and the leftovers with scoreOffset. The two
 * scorers must add and round alike, since their scores compete in the same comparison. On a tie
 * the lowest (dz, dy, dx) wins, however many threads run.
 */
#include "pixelSearchGC.hpp"

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cpu_features.hpp"

// Approximates 1/sqrt(p) for positive p: integer arithmetic on the float's bits gives a first
// guess, and one Newton step refines it. For p = 4 the guess is about 0.4831 and the result about
// 0.4992, not exactly 0.5. p = 0 gives a large finite number, so an offset without valid pairs
// scores 0 rather than NaN.
float InvSqrt(float p) {
    std::int32_t bits;
    std::memcpy(&bits, &p, sizeof bits);
    bits = 0x5F375A86 - (bits >> 1);
    float y;
    std::memcpy(&y, &bits, sizeof y);
    return (1.5f - ((0.5f * p) * y) * y) * y;
}

namespace {

// Borrowed voxel pointers with x varying fastest. Each extent of image2 must be at least that of
// image1, or the unsigned differences taken in the search wrap around.
struct Volumes {
    const float *image1;
    std::size_t nz1, ny1, nx1;
    const float *image2;
    std::size_t nz2, ny2, nx2;
};

// The zero score is the bar to beat: if no offset scores above it, the result stays at offset (0,
// 0, 0) with score 0.
struct Best {
    float score = 0.0f;
    std::size_t dz = 0, dy = 0, dx = 0;
};

// Vectors of Width float lanes; each lane scores its own x-offset.
typedef float Floats4 __attribute__((vector_size(16)));
typedef std::int32_t Ints4 __attribute__((vector_size(16)));
typedef float Floats8 __attribute__((vector_size(32)));
typedef std::int32_t Ints8 __attribute__((vector_size(32)));

template <int Width>
struct Lanes;
template <>
struct Lanes<4> {
    using Floats = Floats4;
    using Ints = Ints4;
};
template <>
struct Lanes<8> {
    using Floats = Floats8;
    using Ints = Ints8;
};

template <typename Floats>
VESMARK_INLINE Floats load(const float *p) {
    Floats v;
    // Copying instead of casting the pointer allows unaligned addresses, which sliding by single
    // voxels produces.
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename Floats>
VESMARK_INLINE Floats broadcast(float value) {
    return Floats{} + value;
}

// Scores Width * Groups consecutive x-offsets at once. A lane adds its terms in voxel order,
// exactly as scoring its offset alone would. A pair with a NaN adds +0.0f instead, which
// leaves a sum unchanged: sums start at +0.0f and can never become -0.0f.
template <int Width, int Groups>
VESMARK_INLINE void scoreOffsets(const Volumes &v, std::size_t dz, std::size_t dy, std::size_t dx0, float *scores) {
    using Floats = typename Lanes<Width>::Floats;
    using Ints = typename Lanes<Width>::Ints;
    Floats sumAB[Groups], sumAA[Groups], sumBB[Groups];
    for (int g = 0; g < Groups; ++g) sumAB[g] = sumAA[g] = sumBB[g] = Floats{};
    for (std::size_t z = 0; z < v.nz1; ++z) {
        for (std::size_t y = 0; y < v.ny1; ++y) {
            const float *row1 = v.image1 + (z * v.ny1 + y) * v.nx1;
            const float *row2 = v.image2 + ((z + dz) * v.ny2 + (y + dy)) * v.nx2 + dx0;
            for (std::size_t x = 0; x < v.nx1; ++x) {
                const float a = row1[x];
                // The image1 voxel is shared by all lanes, so a NaN here drops the pair for every
                // offset.
                if (std::isnan(a)) continue;
                const Floats aa = broadcast<Floats>(a * a);
                for (int g = 0; g < Groups; ++g) {
                    const Floats b = load<Floats>(row2 + x + g * Width);
                    // A lane of b == b is all ones, or zero where b is NaN, so the AND below keeps
                    // or clears a whole term.
                    const Ints valid = b == b;
                    sumAB[g] += (Floats)((Ints)(a * b) & valid);
                    sumAA[g] += (Floats)((Ints)aa & valid);
                    sumBB[g] += (Floats)((Ints)(b * b) & valid);
                }
            }
        }
    }
    for (int g = 0; g < Groups; ++g) {
        for (int l = 0; l < Width; ++l) scores[g * Width + l] = InvSqrt(sumAA[g][l] * sumBB[g][l]) * sumAB[g][l];
    }
}

VESMARK_INLINE float scoreOffset(const Volumes &v, std::size_t dz, std::size_t dy, std::size_t dx) {
    float sumAB = 0.0f, sumAA = 0.0f, sumBB = 0.0f;
    for (std::size_t z = 0; z < v.nz1; ++z) {
        for (std::size_t y = 0; y < v.ny1; ++y) {
            const float *row1 = v.image1 + (z * v.ny1 + y) * v.nx1;
            const float *row2 = v.image2 + ((z + dz) * v.ny2 + (y + dy)) * v.nx2 + dx;
            for (std::size_t x = 0; x < v.nx1; ++x) {
                const float a = row1[x], b = row2[x];
                if (std::isnan(a) || std::isnan(b)) continue;
                sumAB += a * b;
                sumAA += a * a;
                sumBB += b * b;
            }
        }
    }
    return InvSqrt(sumAA * sumBB) * sumAB;
}

// Best score over the offset rows [firstRow, endRow) of the (dz, dy) plane, in visiting order.
template <int Width, int Groups>
VESMARK_INLINE Best searchRows(const Volumes &v, std::size_t firstRow, std::size_t endRow) {
    constexpr std::size_t lanes = Width * Groups;
    const std::size_t rangeY = v.ny2 - v.ny1 + 1, lastX = v.nx2 - v.nx1;
    Best best;
    float scores[lanes];
    auto consider = [&](float score, std::size_t dz, std::size_t dy, std::size_t dx) {
        // The strict comparison keeps the earlier offset on a tie and also rejects a NaN score.
        if (score > best.score) best = {score, dz, dy, dx};
    };
    for (std::size_t row = firstRow; row < endRow; ++row) {
        const std::size_t dz = row / rangeY, dy = row % rangeY;
        std::size_t dx = 0;
        // A batch must fit entirely within the valid offsets, which also keeps its loads inside
        // the row. With lastX = 40 and 32 lanes, one batch covers 0 to 31 and the loop below
        // scores 32 to 40.
        for (; dx + lanes <= lastX + 1; dx += lanes) {
            scoreOffsets<Width, Groups>(v, dz, dy, dx, scores);
            for (std::size_t l = 0; l < lanes; ++l) consider(scores[l], dz, dy, dx + l);
        }
        for (; dx <= lastX; ++dx) consider(scoreOffset(v, dz, dy, dx), dz, dy, dx);
    }
    return best;
}

Best searchRowsBaseline(const Volumes &v, std::size_t first, std::size_t end) {
    return searchRows<4, 4>(v, first, end);
}
VESMARK_TARGET_AVX2 Best searchRowsAvx2(const Volumes &v, std::size_t first, std::size_t end) {
    return searchRows<8, 4>(v, first, end);
}

}  // namespace

void pixelSearch(const float *image1, std::size_t nz1, std::size_t ny1, std::size_t nx1, const float *image2,
                 std::size_t nz2, std::size_t ny2, std::size_t nx2, float *searchResult) {
    const Volumes volumes{image1, nz1, ny1, nx1, image2, nz2, ny2, nx2};
    const std::size_t rows = (nz2 - nz1 + 1) * (ny2 - ny1 + 1);
    const bool avx2 = cpu::hasAvx2();
    // Each thread finds the first best of a contiguous block of offset rows; merging the blocks
    // in order with the same strict comparison gives the first best of the whole search.
    std::vector<Best> bestOfBlock(static_cast<std::size_t>(omp_get_max_threads()));
#pragma omp parallel num_threads(threads::count())
    {
        const std::size_t threads = static_cast<std::size_t>(omp_get_num_threads());
        const std::size_t thread = static_cast<std::size_t>(omp_get_thread_num());
        // Blocks are adjacent and cover all rows: 10 rows on 4 threads give [0, 2), [2, 5), [5,
        // 7), [7, 10). An empty block returns score 0 and loses the merge.
        const std::size_t first = rows * thread / threads, end = rows * (thread + 1) / threads;
        bestOfBlock[thread] = avx2 ? searchRowsAvx2(volumes, first, end) : searchRowsBaseline(volumes, first, end);
    }
    Best best;
    for (const Best &candidate : bestOfBlock) {
        if (candidate.score > best.score) best = candidate;
    }
    searchResult[0] = static_cast<float>(best.dz);
    searchResult[1] = static_cast<float>(best.dy);
    searchResult[2] = static_cast<float>(best.dx);
    searchResult[3] = best.score;
}
