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

// Where the terms of lane groups lie: the image2 value b and its square paired with the
// reference voxel (z, y, x) in lane l of group g are at
//   b[z * zStride + y * yStride + x * xStride + g * width + l]
// (bb likewise). Along a row of image2 (xStride 1) the lanes are consecutive x-offsets; in a
// transposed copy (yStride 1) they are consecutive y-offsets.
struct Window {
    const float *b, *bb;
    std::size_t zStride, yStride, xStride;
};

// Scores Groups lane groups of a window into scores[0 .. Groups * width) (Rows: the window lies
// along rows of image2, its xStride is 1). Every lane adds the terms of the reference voxels in
// voxel order, as scoring its offset alone does:
//  - Masked: a pair whose image2 value is NaN adds +0.0f to all three sums, which leaves them
//    unchanged (they start at +0.0f and never become -0.0f);
//  - dense: the caller knows that no image2 value under these offsets is NaN, so that S_aa is
//    the same for every offset; it passes that sum as sumAA.
template <typename V, int Groups, bool Masked, bool Rows>
VESMARK_INLINE void scoreOffsets(const Volumes &v, const Window &w, float sumAA, float *scores) {
    constexpr std::size_t width = simd::laneCount<V>;
    const std::size_t xStride = Rows ? 1 : w.xStride;
    V sumAB[Groups], sumAAs[Groups], sumBB[Groups];
    for (int g = 0; g < Groups; ++g) sumAB[g] = sumAAs[g] = sumBB[g] = V{};
    for (std::size_t z = 0; z < v.nz1; ++z) {
        for (std::size_t y = 0; y < v.ny1; ++y) {
            const float *row1 = v.image1 + (z * v.ny1 + y) * v.nx1;
            const float *terms = w.b + z * w.zStride + y * w.yStride;
            const float *squares = w.bb + z * w.zStride + y * w.yStride;
            for (std::size_t x = 0; x < v.nx1; ++x, terms += xStride, squares += xStride) {
                // Pointers stepped from voxel to voxel, kept from being rewritten as one index
                // shared by all: an indexed address splits a vector operation on memory into two
                // micro-operations, which here slows the loop by about a sixth.
                asm("" : "+r"(terms), "+r"(squares));
                const float a = row1[x];
                if (std::isnan(a)) continue;
                const float aa = a * a;
                for (int g = 0; g < Groups; ++g) {
                    const V b = simd::load<V>(terms + g * width);
                    const V bb = simd::load<V>(squares + g * width);  // b * b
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
template <typename V, bool Masked, bool Rows, int Groups = 1>
VESMARK_INLINE void scoreGroups(int groups, const Volumes &v, const Window &w, float sumAA, float *scores) {
    if constexpr (Groups < (Masked ? maxMaskedGroups : maxGroups)) {
        if (groups > Groups) return scoreGroups<V, Masked, Rows, Groups + 1>(groups, v, w, sumAA, scores);
    }
    scoreOffsets<V, Groups, Masked, Rows>(v, w, sumAA, scores);
}

// Scores 1 to maxGroups lane groups of a window into scores: without masks where the caller
// found no NaN of image2 under their offsets, else maxMaskedGroups groups at a time.
template <typename V, bool Rows>
VESMARK_INLINE void scoreSpan(const Volumes &v, Window w, int groups, bool nanUnder, float sumAA, float *scores) {
    constexpr std::size_t width = simd::laneCount<V>;
    if (!nanUnder) return scoreGroups<V, false, Rows>(groups, v, w, sumAA, scores);
    for (int g0 = 0; g0 < groups; g0 += maxMaskedGroups) {
        scoreGroups<V, true, Rows>(std::min(groups - g0, maxMaskedGroups), v, w, sumAA, scores + g0 * width);
        w.b += maxMaskedGroups * width;
        w.bb += maxMaskedGroups * width;
    }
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

    // Whether image2 holds a NaN within the columns [c0, c1] of the rows [dy, dy + rows) of
    // the planes [dz, dz + nz1): under the windows of the offsets (dz, dy .. dy + rows - ny1).
    bool under(const Volumes &v, std::size_t dz, std::size_t dy, std::size_t rows, std::size_t c0,
               std::size_t c1) const {
        for (std::size_t z = dz; z < dz + v.nz1; ++z) {
            for (std::size_t row = z * v.ny2 + dy; row < z * v.ny2 + dy + rows; ++row) {
                if (first[row] <= c1 && last[row] >= c0 && first[row] <= last[row]) return true;
            }
        }
        return false;
    }
};

// Whether the last `rest` x-offsets of `rows` offset rows (rest < width) take less time with
// lanes across y-offsets, in passes of their own, than as one more lane group on every row: a
// pass over the reference voxels costs about as much as four more groups (a load, a test and a
// broadcast per voxel, and the loop), and a group costs the same in either.
inline bool acrossPays(std::size_t rest, std::size_t rows, std::size_t width) {
    return rest != 0 && rest * (4 + (rows + width - 1) / width) < rows;
}

// The x-offsets past the last whole vector, from x0 = rangeX - rangeX % 8 on, can be scored with
// lanes across y-offsets (8 is the widest vector of floats, and every narrower one divides it,
// so that its own first such offset is x0 or later). Their terms come from this copy of the
// columns [x0, nx2) of image2, transposed so that each column's ny2 values follow one another,
// and of their squares, rounded as the terms of S_bb are. One vector of padding lets the lanes
// past the last y-offset read on.
struct Transposed {
    std::size_t x0 = 0, columns = 0;
    std::vector<float> b, bb;  // empty: no copy, every offset is scored along the rows

    explicit Transposed(const Volumes &v) {
        x0 = v.rangeX - v.rangeX % 8;
        if (!acrossPays(v.rangeX % 8, v.rangeY, 8) && !acrossPays(v.rangeX % 4, v.rangeY, 4)) return;
        // The copy and its squares take no more memory than image2 itself, or under 256 MiB: a
        // large reference nearly as wide as the search volume is searched along the rows only.
        const double bytes = 2.0 * sizeof(float) * static_cast<double>(v.nz2 * v.ny2 * (v.nx2 - x0));
        if (2 * (v.nx2 - x0) > v.nx2 && bytes > 256.0 * 1024 * 1024) return;
        columns = v.nx2 - x0;
        b.resize(v.nz2 * columns * v.ny2 + 8);
        bb.resize(b.size());
        const std::ptrdiff_t planes = static_cast<std::ptrdiff_t>(v.nz2);
        const double operations = 4.0 * static_cast<double>(b.size());  // a load, a product, two stores
#pragma omp parallel for schedule(static) num_threads(threads::forWork(operations))
        for (std::ptrdiff_t plane = 0; plane < planes; ++plane) {
            const std::size_t z = static_cast<std::size_t>(plane);
            for (std::size_t c = 0; c < columns; ++c) {
                for (std::size_t y = 0; y < v.ny2; ++y) {
                    const float value = v.image2[(z * v.ny2 + y) * v.nx2 + x0 + c];
                    b[(z * columns + c) * v.ny2 + y] = value;
                    bb[(z * columns + c) * v.ny2 + y] = value * value;
                }
            }
        }
    }

    // Terms of the offsets (dz, dy + lane, dx).
    Window at(const Volumes &v, std::size_t dz, std::size_t dy, std::size_t dx) const {
        const std::size_t start = (dz * columns + dx - x0) * v.ny2 + dy;
        return {b.data() + start, bb.data() + start, columns * v.ny2, 1, v.ny2};
    }
};

// Best score over the offset rows [firstRow, endRow) of the (dz, dy) plane, in visiting order.
// The x-offsets of a row are scored by lane groups of up to maxGroups vectors; where the
// search volume holds no NaN under a group's offsets, S_aa is the precomputed sumAA. The
// x-offsets past the last whole vector would take a group of their own on every row: where it
// takes fewer groups, each of them is scored once for all the block's rows of a plane, with
// lanes across y-offsets in a transposed copy, before the rows are visited.
template <typename V>
VESMARK_INLINE Best searchRows(const Volumes &v, const NanColumns &nan, const Transposed &transposed, float sumAA,
                               float *squareValues, std::size_t firstRow, std::size_t endRow) {
    constexpr std::size_t width = simd::laneCount<V>;
    static_assert(8 % width == 0, "the transposed columns start at a multiple of every vector width");
    constexpr std::size_t widest = maxGroups * width;
    Squares squaresOfPlanes{squareValues};
    const std::size_t rest = v.rangeX % width, xRest = v.rangeX - rest;
    std::vector<float> restScores;  // [dy - dyBegin][dx - xRest]
    const std::size_t size2 = v.nz2 * v.ny2 * v.nx2;
    Best best;
    float scores[widest];
    auto consider = [&](const float *values, std::size_t count, std::size_t dz, std::size_t dy, std::size_t dx0) {
        for (std::size_t l = 0; l < count; ++l) {
            if (values[l] > best.score) best = {values[l], dz, dy, dx0 + l};
        }
    };
    for (std::size_t row = firstRow; row < endRow;) {
        // The block's offset rows in the plane dz: (dz, dyBegin) to (dz, dyEnd - 1).
        const std::size_t dz = row / v.rangeY, dyBegin = row % v.rangeY;
        const std::size_t dyEnd = std::min(v.rangeY, dyBegin + (endRow - row));
        const std::size_t rows = dyEnd - dyBegin;
        row += rows;
        const bool across = !transposed.b.empty() && acrossPays(rest, rows, width);
        if (across) {
            restScores.resize(rows * rest);
            const std::size_t spans = (rows + widest - 1) / widest;
            for (std::size_t s = 0; s < spans; ++s) {
                const std::size_t dy0 = dyBegin + rows * s / spans, dy1 = dyBegin + rows * (s + 1) / spans;
                const int groups = static_cast<int>((dy1 - dy0 + width - 1) / width);
                const bool nanUnder = nan.under(v, dz, dy0, dy1 - dy0 - 1 + v.ny1, xRest, v.nx2 - 1);
                for (std::size_t r = 0; r < rest; ++r) {
                    scoreSpan<V, false>(v, transposed.at(v, dz, dy0, xRest + r), groups, nanUnder, sumAA, scores);
                    for (std::size_t dy = dy0; dy < dy1; ++dy) restScores[(dy - dyBegin) * rest + r] = scores[dy - dy0];
                }
            }
        }
        const std::size_t xEnd = across ? xRest : v.rangeX;  // x-offsets scored along the rows
        const std::size_t vectors = (xEnd + width - 1) / width;
        const std::size_t chunks = (vectors + maxGroups - 1) / maxGroups;
        const float *squares = squaresOfPlanes.plane(v, dz);
        for (std::size_t dy = dyBegin; dy < dyEnd; ++dy) {
            // Terms of the offsets (dz, dy, dx + lane).
            auto along = [&](std::size_t dx) {
                return Window{v.image2 + (dz * v.ny2 + dy) * v.nx2 + dx, squares + dy * v.nx2 + dx, v.ny2 * v.nx2,
                              v.nx2, 1};
            };
            // Lanes past the last x-offset read on into the next rows of image2 and are ignored.
            // Near the end of image2 that would leave the array: lanes from vectorEnd on are not
            // read as vectors, and their offsets are scored one at a time.
            const std::size_t lastRead = ((dz + v.nz1 - 1) * v.ny2 + dy + v.ny1 - 1) * v.nx2 + v.nx1 - 1;
            const std::size_t vectorEnd = std::min(vectors, (size2 - lastRead) / width) * width;
            for (std::size_t c = 0; c < chunks; ++c) {
                const std::size_t start = vectors * c / chunks * width;
                const std::size_t end = std::min(vectors * (c + 1) / chunks * width, vectorEnd);
                if (start >= end) break;
                const std::size_t count = std::min(end, xEnd) - start;
                const int groups = static_cast<int>((end - start) / width);
                const bool nanUnder = nan.under(v, dz, dy, v.ny1, start, start + count - 1 + v.nx1 - 1);
                scoreSpan<V, true>(v, along(start), groups, nanUnder, sumAA, scores);
                consider(scores, count, dz, dy, start);
            }
            for (std::size_t dx = vectorEnd; dx < xEnd; ++dx) {
                scoreOffsets<float, 1, true, true>(v, along(dx), sumAA, scores);
                consider(scores, 1, dz, dy, dx);
            }
            if (across) consider(&restScores[(dy - dyBegin) * rest], rest, dz, dy, xRest);
        }
    }
    return best;
}

// searchRows with the widest vectors of the instruction set.
struct SearchRows {
    template <typename Isa>
    static VESMARK_INLINE Best run(const Volumes &v, const NanColumns &nan, const Transposed &transposed, float sumAA,
                                   float *squares, std::size_t first, std::size_t end) {
        return searchRows<simd::Vector<float, simd::lanes<float, Isa>>>(v, nan, transposed, sumAA, squares, first,
                                                                        end);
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
        const Transposed transposed(volumes);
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
            bestOfBlock[b] = kernel::dispatch<SearchRows>(volumes, nan, transposed, sumAA, own, first, end);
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
