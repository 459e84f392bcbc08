#include "pixelSearch.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel.hpp"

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
    std::size_t rangeZ, rangeY, rangeX;  // offsets along each axis: 0 .. range - 1
};

struct Best {
    float score = 0.0f;
    std::size_t dz = 0, dy = 0, dx = 0;
};

// Lanes of a score: a float scores one offset, a vector of floats (4 in the baseline, 8 with
// AVX2) as many consecutive x-offsets.
VESMARK_INLINE bool isNumber(float b) { return b == b; }
template <typename V>
VESMARK_INLINE auto isNumber(V b) {
    return b == b;
}

// x where the lane is a number, +0.0f where it is not.
VESMARK_INLINE float keep(float x, bool number) { return number ? x : 0.0f; }
template <typename V, typename Mask>
VESMARK_INLINE V keep(V x, Mask number) {
    return (V)((Mask)x & number);
}

VESMARK_INLINE float lane(float v, std::size_t) { return v; }
template <typename V>
VESMARK_INLINE float lane(V v, std::size_t l) {
    return v[l];
}

constexpr int maxGroups = 6;        // lane groups scored together: two sums each in registers
constexpr int maxMaskedGroups = 3;  // three sums each

// Scores Groups lane groups of consecutive x-offsets from dx0 in the offset row (dz, dy) into
// scores[0 .. Groups * width). Every lane adds the terms of the reference voxels in voxel
// order, as scoring its offset alone does:
//  - Masked: a pair whose image2 value is NaN adds +0.0f to all three sums, which leaves them
//    unchanged (they start at +0.0f and never become -0.0f);
//  - dense: the caller knows that no image2 value under these offsets is NaN, so that S_aa is
//    the same for every offset; it passes that sum as sumAA.
template <typename V, int Groups, bool Masked>
VESMARK_INLINE void scoreOffsets(const Volumes &v, const float *squares, std::size_t dz, std::size_t dy,
                                 std::size_t dx0, float sumAA, float *scores) {
    constexpr std::size_t width = simd::laneCount<V>;
    V sumAB[Groups], sumAAs[Groups], sumBB[Groups];
    for (int g = 0; g < Groups; ++g) sumAB[g] = sumAAs[g] = sumBB[g] = V{};
    for (std::size_t z = 0; z < v.nz1; ++z) {
        for (std::size_t y = 0; y < v.ny1; ++y) {
            const float *row1 = v.image1 + (z * v.ny1 + y) * v.nx1;
            const float *row2 = v.image2 + ((z + dz) * v.ny2 + (y + dy)) * v.nx2 + dx0;
            const float *rowSquares = squares + (z * v.ny2 + (y + dy)) * v.nx2 + dx0;
            for (std::size_t x = 0; x < v.nx1; ++x) {
                const float a = row1[x];
                if (std::isnan(a)) continue;
                const float aa = a * a;
                for (int g = 0; g < Groups; ++g) {
                    const V b = simd::load<V>(row2 + x + g * width);
                    const V bb = simd::load<V>(rowSquares + x + g * width);  // b * b
                    if constexpr (Masked) {
                        const auto number = isNumber(b);
                        sumAB[g] += keep(a * b, number);
                        sumAAs[g] += keep(simd::broadcast<V>(aa), number);
                        sumBB[g] += keep(bb, number);
                    } else {
                        sumAB[g] += a * b;
                        sumBB[g] += bb;
                    }
                }
            }
        }
    }
    for (int g = 0; g < Groups; ++g) {
        for (std::size_t l = 0; l < width; ++l) {
            const float aaSum = Masked ? lane(sumAAs[g], l) : sumAA;
            scores[g * width + l] = InvSqrt(aaSum * lane(sumBB[g], l)) * lane(sumAB[g], l);
        }
    }
}

// scoreOffsets for a number of groups known at run time, 1 to maxGroups.
template <typename V, bool Masked, int Groups = 1>
VESMARK_INLINE void scoreGroups(int groups, const Volumes &v, const float *squares, std::size_t dz, std::size_t dy,
                                std::size_t dx0, float sumAA, float *scores) {
    if constexpr (Groups < (Masked ? maxMaskedGroups : maxGroups)) {
        if (groups > Groups) {
            return scoreGroups<V, Masked, Groups + 1>(groups, v, squares, dz, dy, dx0, sumAA, scores);
        }
    }
    scoreOffsets<V, Groups, Masked>(v, squares, dz, dy, dx0, sumAA, scores);
}

// Squares b * b of the nz1 planes of image2 under the offset plane dz, rounded as the terms
// of S_bb are: the sums load them instead of multiplying. One vector of padding lets the lanes
// past the last x-offset read on.
struct Squares {
    float *values;  // nz1 * ny2 * nx2 + 8 floats
    std::size_t dz = static_cast<std::size_t>(-1);

    static std::size_t size(const Volumes &v) { return v.nz1 * v.ny2 * v.nx2 + 8; }

    const float *plane(const Volumes &v, std::size_t offsetZ) {
        if (offsetZ != dz) {
            const float *b = v.image2 + offsetZ * v.ny2 * v.nx2;
            const std::size_t count = v.nz1 * v.ny2 * v.nx2;
            for (std::size_t i = 0; i < count; ++i) values[i] = b[i] * b[i];
            std::fill(values + count, values + count + 8, 0.0f);
            dz = offsetZ;
        }
        return values;
    }
};

// Rows of image2, each with the first and the last of its columns that hold a NaN (first >
// last when none).
struct NanColumns {
    std::vector<std::size_t> first, last;

    explicit NanColumns(const Volumes &v) : first(v.nz2 * v.ny2), last(v.nz2 * v.ny2) {
        const std::ptrdiff_t rows = static_cast<std::ptrdiff_t>(first.size());
        // A load, a NaN test and the updates of two columns: some four operations per voxel.
        const double operations = 4.0 * static_cast<double>(first.size()) * static_cast<double>(v.nx2);
#pragma omp parallel for schedule(static) num_threads(threads::forWork(operations))
        for (std::ptrdiff_t row = 0; row < rows; ++row) {
            const float *values = v.image2 + static_cast<std::size_t>(row) * v.nx2;
            std::size_t f = v.nx2, l = 0;
            for (std::size_t x = 0; x < v.nx2; ++x) {
                if (std::isnan(values[x])) {
                    f = std::min(f, x);
                    l = x;
                }
            }
            first[row] = f;
            last[row] = l;
        }
    }

    // Whether image2 holds a NaN under the window at (dz, dy) within the columns [c0, c1].
    bool under(const Volumes &v, std::size_t dz, std::size_t dy, std::size_t c0, std::size_t c1) const {
        for (std::size_t z = dz; z < dz + v.nz1; ++z) {
            for (std::size_t row = z * v.ny2 + dy; row < z * v.ny2 + dy + v.ny1; ++row) {
                if (first[row] <= c1 && last[row] >= c0 && first[row] <= last[row]) return true;
            }
        }
        return false;
    }
};

// Best score over the offset rows [firstRow, endRow) of the (dz, dy) plane, in visiting order.
// The x-offsets of a row are scored by lane groups of up to maxGroups vectors; where the
// search volume holds no NaN under a group's offsets, S_aa is the precomputed sumAA.
template <typename V>
VESMARK_INLINE Best searchRows(const Volumes &v, const NanColumns &nan, float sumAA, float *squareValues,
                               std::size_t firstRow, std::size_t endRow) {
    Squares squaresOfPlanes{squareValues};
    constexpr std::size_t width = simd::laneCount<V>;
    const std::size_t vectors = (v.rangeX + width - 1) / width;
    const std::size_t chunks = (vectors + maxGroups - 1) / maxGroups;
    const std::size_t size2 = v.nz2 * v.ny2 * v.nx2;
    Best best;
    float scores[maxGroups * width];
    auto consider = [&](std::size_t count, std::size_t dz, std::size_t dy, std::size_t dx0) {
        for (std::size_t l = 0; l < count; ++l) {
            if (scores[l] > best.score) best = {scores[l], dz, dy, dx0 + l};
        }
    };
    for (std::size_t row = firstRow; row < endRow; ++row) {
        const std::size_t dz = row / v.rangeY, dy = row % v.rangeY;
        const float *squares = squaresOfPlanes.plane(v, dz);
        // Lanes past the last x-offset read on into the next rows of image2 and are ignored.
        // Near the end of image2 that would leave the array: lanes from vectorEnd on are not
        // read as vectors, and their offsets are scored one at a time.
        const std::size_t lastRead = ((dz + v.nz1 - 1) * v.ny2 + dy + v.ny1 - 1) * v.nx2 + v.nx1 - 1;
        const std::size_t vectorEnd = std::min(vectors, (size2 - lastRead) / width) * width;
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::size_t start = vectors * c / chunks * width;
            const std::size_t end = std::min(vectors * (c + 1) / chunks * width, vectorEnd);
            if (start >= end) break;
            const std::size_t count = std::min(end, v.rangeX) - start;
            const int groups = static_cast<int>((end - start) / width);
            if (!nan.under(v, dz, dy, start, start + count - 1 + v.nx1 - 1)) {
                scoreGroups<V, false>(groups, v, squares, dz, dy, start, sumAA, scores);
                consider(count, dz, dy, start);
                continue;
            }
            for (int g0 = 0; g0 < groups; g0 += maxMaskedGroups) {
                const std::size_t dx0 = start + g0 * width;
                scoreGroups<V, true>(std::min(groups - g0, maxMaskedGroups), v, squares, dz, dy, dx0, sumAA, scores);
                consider(std::min(dx0 + maxMaskedGroups * width, start + count) - dx0, dz, dy, dx0);
            }
        }
        for (std::size_t dx = vectorEnd; dx < v.rangeX; ++dx) {
            scoreOffsets<float, 1, true>(v, squares, dz, dy, dx, sumAA, scores);
            consider(1, dz, dy, dx);
        }
    }
    return best;
}

// searchRows with the widest vectors of the instruction set.
struct SearchRows {
    template <typename Isa>
    static VESMARK_INLINE Best run(const Volumes &v, const NanColumns &nan, float sumAA, float *squares,
                                   std::size_t first, std::size_t end) {
        return searchRows<simd::Vector<float, simd::lanes<float, Isa>>>(v, nan, sumAA, squares, first, end);
    }
};

}  // namespace

void pixelSearch(const float *image1, std::size_t nz1, std::size_t ny1, std::size_t nx1, const float *image2,
                 std::size_t nz2, std::size_t ny2, std::size_t nx2, float *searchResult) {
    Best best;
    const std::size_t count1 = nz1 * ny1 * nx1;
    // An empty image1 scores 0 everywhere, and an image2 shorter than image1 leaves no offset.
    if (count1 != 0 && nz2 >= nz1 && ny2 >= ny1 && nx2 >= nx1) {
        const Volumes volumes{image1, nz1, ny1, nx1, image2, nz2, ny2, nx2, nz2 - nz1 + 1, ny2 - ny1 + 1, nx2 - nx1 + 1};
        const NanColumns nan(volumes);
        // S_aa of every offset under which image2 holds no NaN: the same sum in voxel order.
        float sumAA = 0.0f;
        for (std::size_t i = 0; i < count1; ++i) {
            const float a = image1[i];
            if (!std::isnan(a)) sumAA += a * a;
        }
        const std::size_t rows = volumes.rangeZ * volumes.rangeY;
        // Every offset scores every voxel of image1: two loads, a product and two sums (S_ab,
        // S_bb), some four operations.
        const double operations = 4.0 * static_cast<double>(rows) * static_cast<double>(volumes.rangeX) *
                                  static_cast<double>(count1);
        const int threadCount = threads::forWork(operations);
        // Blocks of consecutive offset rows, handed out as threads come free; each keeps the
        // first best of its block. Merging the blocks in order with the same strict comparison
        // gives the first best of the whole search, whatever the thread count.
        const std::size_t blocks = std::min(rows, 8 * static_cast<std::size_t>(threadCount));
        std::vector<Best> bestOfBlock(blocks);
        std::vector<float> squares(static_cast<std::size_t>(threadCount) * Squares::size(volumes));
#pragma omp parallel for schedule(dynamic, 1) num_threads(threadCount)
        for (std::ptrdiff_t block = 0; block < static_cast<std::ptrdiff_t>(blocks); ++block) {
            const std::size_t b = static_cast<std::size_t>(block);
            const std::size_t first = rows * b / blocks, end = rows * (b + 1) / blocks;
            float *own = squares.data() + static_cast<std::size_t>(omp_get_thread_num()) * Squares::size(volumes);
            bestOfBlock[b] = kernel::dispatch<SearchRows>(volumes, nan, sumAA, own, first, end);
        }
        for (const Best &candidate : bestOfBlock) {
            if (candidate.score > best.score) best = candidate;
        }
    }
    searchResult[0] = static_cast<float>(best.dz);
    searchResult[1] = static_cast<float>(best.dy);
    searchResult[2] = static_cast<float>(best.dx);
    searchResult[3] = best.score;
}
