#include "porosityFieldBinary.hpp"

#include <algorithm>
#include <cstdint>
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

struct Volume {
    const std::uint8_t *image;
    std::int64_t nz, ny, nx;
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

// Summed-volume table swept along z. Each voxel weighs (min(v, 100) << 32) | 1, or 0 when
// masked, so one 64-bit entry carries the sum in its high half and the count in its low
// half. Entries wrap modulo 2^64, yet a cube's inclusion-exclusion is exact as long as its
// own sum and count fit in 32 bits each, which `fitsTable` guarantees. Only a ring of
// z-slices is kept: points are answered in ascending order of their lowest slice, and the
// ring is deep enough for the tallest cube.
constexpr std::uint64_t maxTableVoxels = 0xFFFFFFFFull / 100;

bool fitsTable(const Box &b) { return !b.empty() && b.voxels() <= maxTableVoxels; }

struct Weights {
    std::uint64_t of[256];
    Weights() {
        for (int value = 0; value < 256; ++value)
            of[value] = value == masked ? 0 : (static_cast<std::uint64_t>(std::min(value, 100)) << 32) | 1u;
    }
};

class SliceRing {
public:
    SliceRing(const Volume &v, const Box &bounds, std::int64_t depth)
        : v_(v), b_(bounds), width_(bounds.xhi - bounds.xlo + 2), height_(bounds.yhi - bounds.ylo + 2),
          depth_(depth), built_(bounds.zlo - 1), table_(new std::uint64_t[depth * width_ * height_]),
          columns_(static_cast<std::size_t>(width_)) {
        // Only the slice below the bounds starts at zero; every other entry is built before use.
        std::fill(slice(built_), slice(built_) + width_ * height_, 0);
    }

    // Sum (high half) and count (low half) of the cube, exact for boxes that fit the table.
    std::uint64_t boxTotal(const Box &c) {
        while (built_ < c.zhi) buildNext();
        const std::int64_t y0 = c.ylo - b_.ylo, y1 = c.yhi - b_.ylo + 1;
        const std::int64_t x0 = c.xlo - b_.xlo, x1 = c.xhi - b_.xlo + 1;
        auto plane = [&](std::int64_t z) {
            const std::uint64_t *s = slice(z);
            return s[y1 * width_ + x1] - s[y0 * width_ + x1] - s[y1 * width_ + x0] + s[y0 * width_ + x0];
        };
        return plane(c.zhi) - plane(c.zlo - 1);
    }

private:
    std::uint64_t *slice(std::int64_t z) {
        const std::int64_t slot = (z - (b_.zlo - 1)) % depth_;
        return table_.get() + slot * width_ * height_;
    }

    // Entry (y, x) of slice z: total over [zlo, z] x [ylo, y) x [xlo, x) of the bounds.
    void buildNext() {
        const std::int64_t z = built_ + 1;
        const std::uint64_t *previous = slice(z - 1);
        std::uint64_t *current = slice(z);
        std::fill(columns_.begin(), columns_.end(), 0);
        std::fill(current, current + width_, 0);
        for (std::int64_t y = b_.ylo; y <= b_.yhi; ++y) {
            const std::uint8_t *row = v_.image + (z * v_.ny + y) * v_.nx + b_.xlo;
            const std::int64_t line = (y - b_.ylo + 1) * width_;
            current[line] = 0;
            std::uint64_t run = 0;
            for (std::int64_t i = 1; i < width_; ++i) {
                run += weights_.of[row[i - 1]];
                columns_[i] += run;
                current[line + i] = previous[line + i] + columns_[i];
            }
        }
        built_ = z;
    }

    Volume v_;
    Box b_;
    std::int64_t width_, height_, depth_, built_;
    std::unique_ptr<std::uint64_t[]> table_;
    Weights weights_;
    std::vector<std::uint64_t> columns_;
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
    const std::uint64_t maxDepth = ringBudgetBytes(v) / (slice * sizeof(std::uint64_t));
    chosen.erase(std::remove_if(chosen.begin(), chosen.end(),
                                [&](std::size_t n) {
                                    return static_cast<std::uint64_t>(boxes[n].zhi - boxes[n].zlo + 2) > maxDepth;
                                }),
                 chosen.end());
    if (chosen.empty()) return chosen;
    bounds = boundsOf(boxes, chosen);
    double direct = 0.0;
    depth = 0;
    for (std::size_t n : chosen) {
        direct += static_cast<double>(boxes[n].voxels());
        depth = std::max(depth, boxes[n].zhi - boxes[n].zlo + 2);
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

}  // namespace

void porosityFieldBinary(const std::uint8_t *image, std::size_t nz, std::size_t ny, std::size_t nx,
                         const std::int32_t *points, const std::int32_t *halfWidths, std::size_t count,
                         float *porosity) {
    const Volume v{image, static_cast<std::int64_t>(nz), static_cast<std::int64_t>(ny), static_cast<std::int64_t>(nx)};
    std::vector<Box> boxes(count);
    for (std::size_t n = 0; n < count; ++n) boxes[n] = clippedBox(v, points + 3 * n, halfWidths[n]);

    Box bounds{};
    std::int64_t depth = 0;
    const std::vector<std::size_t> chosen = tablePoints(v, boxes, bounds, depth);
    std::vector<char> done(count, 0);
    if (!chosen.empty()) {
        SliceRing ring(v, bounds, depth);
        for (std::size_t n : chosen) {
            const std::uint64_t total = ring.boxTotal(boxes[n]);
            porosity[n] = mean(total >> 32, total & 0xFFFFFFFFu);
            done[n] = 1;
        }
    }
    for (std::size_t n = 0; n < count; ++n)
        if (!done[n]) porosity[n] = boxMean(v, boxes[n]);
}
