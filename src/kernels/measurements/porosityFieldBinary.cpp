#include "porosityFieldBinary.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>


namespace {

constexpr std::uint8_t masked = 255;

// Inclusive bounds of a point's cube clipped to the volume.
struct Box {
    std::int64_t zlo, zhi, ylo, yhi, xlo, xhi;
    bool empty() const { return zlo > zhi || ylo > yhi || xlo > xhi; }
    std::uint64_t voxels() const {
        if (empty()) return 0;
        return static_cast<std::uint64_t>(zhi - zlo + 1) * static_cast<std::uint64_t>(yhi - ylo + 1) *
               static_cast<std::uint64_t>(xhi - xlo + 1);
    }
};

// The volume with signed extents: cube bounds are signed coordinates.
struct Volume {
    const std::uint8_t *image;
    std::int64_t nz, ny, nx;
    Volume(const std::uint8_t *data, const kernel::Extents &e)
        : image(data), nz(static_cast<std::int64_t>(e.nz)), ny(static_cast<std::int64_t>(e.ny)),
          nx(static_cast<std::int64_t>(e.nx)) {}
};

Box clippedBox(const Volume &v, const std::int32_t *point, std::int32_t halfWidth) {
    const std::int64_t z = point[0], y = point[1], x = point[2], r = halfWidth;
    return {std::max<std::int64_t>(z - r, 0), std::min<std::int64_t>(z + r, v.nz - 1),
            std::max<std::int64_t>(y - r, 0), std::min<std::int64_t>(y + r, v.ny - 1),
            std::max<std::int64_t>(x - r, 0), std::min<std::int64_t>(x + r, v.nx - 1)};
}

float mean(std::uint64_t sum, std::uint64_t count) { return static_cast<float>(sum) / static_cast<float>(count); }

// Runs are summed in 32 bits: 2^24 voxels of at most 100 stay below 2^32.
constexpr std::int64_t runLimit = std::int64_t(1) << 24;

// Direct sum over the cube, row by row; branch-free so that each row vectorises.
float boxMean(const Volume &v, const Box &b) {
    std::uint64_t sum = 0, count = 0;
    // An empty cube counts nothing; its rows are not walked (a volume without voxels may have
    // huge extents along its other axes).
    if (b.empty()) return mean(sum, count);
    for (std::int64_t z = b.zlo; z <= b.zhi; ++z) {
        for (std::int64_t y = b.ylo; y <= b.yhi; ++y) {
            const std::uint8_t *row = v.image + (z * v.ny + y) * v.nx;
            for (std::int64_t start = b.xlo; start <= b.xhi; start += runLimit) {
                const std::int64_t end = std::min(b.xhi + 1, start + runLimit);
                std::uint32_t runSum = 0, runCount = 0;
                for (std::int64_t x = start; x < end; ++x) {
                    const std::uint32_t value = row[x];
                    const std::uint32_t kept = value != masked;
                    runCount += kept;
                    runSum += kept ? std::min<std::uint32_t>(value, 100) : 0;
                }
                sum += runSum;
                count += runCount;
            }
        }
    }
    return mean(sum, count);
}

// Summed-area tables of the z-slices, swept along z. A voxel weighs (min(v, 100) << 13) | 1,
// or 0 when masked, so one 32-bit entry carries a sum in its high 19 bits and a count in its
// low 13 bits. Entries wrap modulo 2^32, yet a rectangle's inclusion-exclusion is exact as
// long as its own count stays below 2^13 and its sum below 2^19: rectangles of at most
// `maxRectangle` voxels. A cube adds up its rectangles slice by slice in 64 bits. Only a
// ring of slices is kept: points are answered in ascending order of their lowest slice, and
// the ring is as deep as the tallest cube.
constexpr int countBits = 13;
constexpr std::uint64_t maxRectangle = ((std::uint64_t(1) << (32 - countBits)) - 1) / 100;  // 5242 voxels

bool fitsTable(const Box &b) {
    return !b.empty() && static_cast<std::uint64_t>(b.yhi - b.ylo + 1) * static_cast<std::uint64_t>(b.xhi - b.xlo + 1) <=
                             maxRectangle;
}

inline std::uint32_t weight(std::uint8_t value) {
    if (value == masked) return 0;
    return (static_cast<std::uint32_t>(std::min<std::uint8_t>(value, 100)) << countBits) | 1u;
}

// One row of a slice table: entry[i] = above[i] + the weights of voxels 0..i.
struct Row {
    const std::uint8_t *voxels;
    std::int64_t count;
    const std::uint32_t *above;
    std::uint32_t *entry;
};

using Words8 = simd::Vector<std::uint32_t, 8>;

// Eight voxels widened to 32 bits each (one vpmovzxbd under AVX2).
VESMARK_INLINE void widen(const std::uint8_t *voxels, Words8 &words) {
    words = Words8{voxels[0], voxels[1], voxels[2], voxels[3], voxels[4], voxels[5], voxels[6], voxels[7]};
}

// Eight voxels per step: their weights summed in the lanes, then the running sum of the
// row added as one vector, so that the sequential part is one addition per step.
VESMARK_INLINE void addRow(const Row r) {
    const Words8 zero{0, 0, 0, 0, 0, 0, 0, 0};
    Words8 run = zero;
    std::int64_t i = 0;
    for (; i + 8 <= r.count; i += 8) {
        Words8 v;
        widen(r.voxels + i, v);
        const Words8 clipped = v > 100 ? Words8{100, 100, 100, 100, 100, 100, 100, 100} : v;
        Words8 w = ((clipped << countBits) | 1u) & (Words8)(v != masked);
        w += simd::shuffle<0, 8, 9, 10, 11, 12, 13, 14>(zero, w);
        w += simd::shuffle<0, 1, 8, 9, 10, 11, 12, 13>(zero, w);
        w += simd::shuffle<0, 1, 2, 3, 8, 9, 10, 11>(zero, w);
        w += run;
        run = simd::shuffle<7, 7, 7, 7, 7, 7, 7, 7>(w, w);
        Words8 above;
        std::memcpy(&above, r.above + i, sizeof above);
        above += w;
        std::memcpy(r.entry + i, &above, sizeof above);
    }
    std::uint32_t tail = run[0];
    for (; i < r.count; ++i) {
        tail += weight(r.voxels[i]);
        r.entry[i] = r.above[i] + tail;
    }
}

// Compiled for the instruction set of the variant that answers the points (AnswerFromTable).
class SliceRing {
public:
    SliceRing(const Volume &v, const Box &bounds, std::int64_t depth)
        : v_(v), b_(bounds), width_(bounds.xhi - bounds.xlo + 2), height_(bounds.yhi - bounds.ylo + 2),
          depth_(depth), built_(bounds.zlo - 1), table_(new std::uint32_t[depth * width_ * height_]) {}

    // Sum and count over the cube, exact for boxes that fit the table.
    VESMARK_INLINE void boxTotal(const Box &c, std::uint64_t &sum, std::uint64_t &count) {
        while (built_ < c.zhi) buildNext();
        const std::int64_t y0 = (c.ylo - b_.ylo) * width_, y1 = (c.yhi - b_.ylo + 1) * width_;
        const std::int64_t x0 = c.xlo - b_.xlo, x1 = c.xhi - b_.xlo + 1;
        sum = count = 0;
        for (std::int64_t z = c.zlo; z <= c.zhi; ++z) {
            const std::uint32_t *s = slice(z);
            const std::uint32_t rectangle = s[y1 + x1] - s[y0 + x1] - s[y1 + x0] + s[y0 + x0];
            sum += rectangle >> countBits;
            count += rectangle & ((1u << countBits) - 1);
        }
    }

private:
    std::uint32_t *slice(std::int64_t z) { return table_.get() + ((z - b_.zlo) % depth_) * width_ * height_; }

    // Entry (y, x) of slice z: total over [ylo, y) x [xlo, x) of the bounds.
    VESMARK_INLINE void buildNext() {
        const std::int64_t z = built_ + 1;
        std::uint32_t *table = slice(z);
        std::fill(table, table + width_, 0);
        for (std::int64_t y = b_.ylo; y <= b_.yhi; ++y) {
            std::uint32_t *line = table + (y - b_.ylo + 1) * width_;
            line[0] = 0;
            const Row row{v_.image + (z * v_.ny + y) * v_.nx + b_.xlo, width_ - 1, line - width_ + 1, line + 1};
            addRow(row);
        }
        built_ = z;
    }

    Volume v_;
    Box b_;
    std::int64_t width_, height_, depth_, built_;
    std::unique_ptr<std::uint32_t[]> table_;
};

// The table pays once the cubes visit each voxel of the swept block a few times over; the
// ring stays within a memory budget that grows with the volume.
constexpr double tableCoverage = 2.0;

std::size_t ringBudgetBytes(const Volume &v) {
    const std::uint64_t image = static_cast<std::uint64_t>(v.nz) * v.ny * v.nx;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(image / 4, 256ull << 20, 2ull << 30));
}

Box boundsOf(const std::vector<Box> &boxes, const std::vector<std::size_t> &chosen) {
    Box b = boxes[chosen.front()];
    for (std::size_t n : chosen) {
        const Box &c = boxes[n];
        b.zlo = std::min(b.zlo, c.zlo), b.zhi = std::max(b.zhi, c.zhi);
        b.ylo = std::min(b.ylo, c.ylo), b.yhi = std::max(b.yhi, c.yhi);
        b.xlo = std::min(b.xlo, c.xlo), b.xhi = std::max(b.xhi, c.xhi);
    }
    return b;
}

// Points worth answering from the table, in sweep order; empty when the direct sums are cheaper.
std::vector<std::size_t> tablePoints(const Volume &v, const std::vector<Box> &boxes, Box &bounds,
                                     std::int64_t &depth) {
    std::vector<std::size_t> chosen;
    for (std::size_t n = 0; n < boxes.size(); ++n)
        if (fitsTable(boxes[n])) chosen.push_back(n);
    if (chosen.empty()) return chosen;
    bounds = boundsOf(boxes, chosen);
    const std::uint64_t slice = static_cast<std::uint64_t>(bounds.yhi - bounds.ylo + 2) *
                                static_cast<std::uint64_t>(bounds.xhi - bounds.xlo + 2);
    const std::uint64_t maxDepth = ringBudgetBytes(v) / (slice * sizeof(std::uint32_t));
    chosen.erase(std::remove_if(chosen.begin(), chosen.end(),
                                [&](std::size_t n) {
                                    return static_cast<std::uint64_t>(boxes[n].zhi - boxes[n].zlo + 1) > maxDepth;
                                }),
                 chosen.end());
    if (chosen.empty()) return chosen;
    bounds = boundsOf(boxes, chosen);
    double direct = 0.0;
    depth = 0;
    for (std::size_t n : chosen) {
        direct += static_cast<double>(boxes[n].voxels());
        depth = std::max(depth, boxes[n].zhi - boxes[n].zlo + 1);
    }
    const double swept = static_cast<double>(bounds.zhi - bounds.zlo + 1) *
                         static_cast<double>(bounds.yhi - bounds.ylo + 1) *
                         static_cast<double>(bounds.xhi - bounds.xlo + 1);
    if (direct < tableCoverage * swept) {
        chosen.clear();
        return chosen;
    }
    std::stable_sort(chosen.begin(), chosen.end(),
                     [&](std::size_t a, std::size_t b) { return boxes[a].zlo < boxes[b].zlo; });
    return chosen;
}

// The chosen points in sweep order, answered from one ring of slice tables.
struct AnswerFromTable {
    template <typename Isa>
    static VESMARK_INLINE void run(const Volume &v, const Box &bounds, std::int64_t depth, const std::vector<Box> &boxes,
                                   const std::vector<std::size_t> &chosen, float *porosity) {
        SliceRing ring(v, bounds, depth);
        for (std::size_t n : chosen) {
            std::uint64_t sum, voxels;
            ring.boxTotal(boxes[n], sum, voxels);
            porosity[n] = mean(sum, voxels);
        }
    }
};

}  // namespace

void porosityFieldBinary(const std::uint8_t *image, const kernel::Extents &extents, const std::int32_t *points,
                         const std::int32_t *halfWidths, std::size_t count, float *porosity) {
    const Volume v(image, extents);
    std::vector<Box> boxes(count);
    for (std::size_t n = 0; n < count; ++n) boxes[n] = clippedBox(v, points + 3 * n, halfWidths[n]);

    Box bounds{};
    std::int64_t depth = 0;
    const std::vector<std::size_t> chosen = tablePoints(v, boxes, bounds, depth);
    std::vector<char> done(count, 0);
    if (!chosen.empty()) {
        kernel::dispatch<AnswerFromTable>(v, bounds, depth, boxes, chosen, porosity);
        for (std::size_t n : chosen) done[n] = 1;
    }
    for (std::size_t n = 0; n < count; ++n)
        if (!done[n]) porosity[n] = boxMean(v, boxes[n]);
}
