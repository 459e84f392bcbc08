#include "binning.hpp"

#include <algorithm>
#include <limits>
#include <vector>

BinningBlock binningBlock(const kernel::Extents &image, std::int64_t binning) {
    const auto clamp = [&](std::size_t n) { return std::min<std::int64_t>(binning, static_cast<std::int64_t>(n)); };
    BinningBlock block{clamp(image.nz), clamp(image.ny), clamp(image.nx)};
    // An image without voxels may still have huge extents along its other axes: an empty block
    // walks none of its rows.
    if (block.voxels() == 0) block = {0, 0, 0};
    return block;
}

namespace {

struct Binning {
    kernel::Extents image, binned;
    std::int64_t offset[3];
    BinningBlock block;
};

// Adds one input row of every block of an output row into the blocks' sums, in x order.
// Narrow blocks get a compile-time width so that the loop over blocks vectorises; each
// block's additions stay sequential.
template <int FixedWidth, typename T, typename Accumulator>
VESMARK_INLINE void addRow(const T *row, Accumulator *sums, std::size_t blocks, std::int64_t width) {
    const std::int64_t w = FixedWidth > 0 ? FixedWidth : width;
    for (std::size_t X = 0; X < blocks; ++X) {
        const T *block = row + static_cast<std::int64_t>(X) * w;
        Accumulator sum = sums[X];
        for (std::int64_t dx = 0; dx < w; ++dx) sum += block[dx];
        sums[X] = sum;
    }
}

template <typename T, typename Accumulator>
VESMARK_INLINE void addRowOfWidth(const T *row, Accumulator *sums, std::size_t blocks, std::int64_t width) {
    switch (width) {
        case 1: return addRow<1>(row, sums, blocks, width);
        case 2: return addRow<2>(row, sums, blocks, width);
        case 3: return addRow<3>(row, sums, blocks, width);
        case 4: return addRow<4>(row, sums, blocks, width);
        default: return addRow<0>(row, sums, blocks, width);
    }
}

// Output planes [first, end): the input is walked row by row, each row of a block adding into
// the accumulator of its output voxel, so every block is still summed in (dz, dy, dx) order
// while the input streams through memory once.
template <typename Accumulator>
struct BinPlanes {
    template <typename Isa, typename T, typename Mean>
    static VESMARK_INLINE void run(const T *image, T *binned, const Binning &b, Mean mean, threads::Block planes) {
        const BinningBlock &block = b.block;
        const std::int64_t count = block.voxels();  // 64 bits: a block of 2^31 voxels must not wrap
        const auto ny = static_cast<std::int64_t>(b.image.ny), nx = static_cast<std::int64_t>(b.image.nx);
        std::vector<Accumulator> sums(b.binned.nx);
        for (std::size_t Z = planes.begin; Z < planes.end; ++Z) {
            for (std::size_t Y = 0; Y < b.binned.ny; ++Y) {
                std::fill(sums.begin(), sums.end(), Accumulator(0));
                const std::int64_t z0 = b.offset[0] + static_cast<std::int64_t>(Z) * block.z;
                const std::int64_t y0 = b.offset[1] + static_cast<std::int64_t>(Y) * block.y;
                for (std::int64_t dz = 0; dz < block.z; ++dz) {
                    for (std::int64_t dy = 0; dy < block.y; ++dy) {
                        const T *row = image + ((z0 + dz) * ny + (y0 + dy)) * nx + b.offset[2];
                        addRowOfWidth(row, sums.data(), b.binned.nx, block.x);
                    }
                }
                T *out = binned + b.binned.index(Z, Y, 0);
                for (std::size_t X = 0; X < b.binned.nx; ++X) out[X] = mean(sums[X], count);
            }
        }
    }
};

// Output planes are independent: each thread takes a contiguous block of them.
//
// In place (binned == image, offsets >= 0), output row (Z, Y) is written only after all its
// blocks are summed, and every later row's blocks start at or after that later row's own flat
// index, past the rows already written; so the rows run in order on one thread.
template <typename Accumulator, typename T, typename Mean>
void binBlocks(const T *image, const kernel::Extents &imageExtents, T *binned, const kernel::Extents &binnedExtents,
               const std::int64_t offset[3], std::int64_t binning, Mean mean) {
    if (binnedExtents.empty()) return;
    const Binning b{imageExtents, binnedExtents, {offset[0], offset[1], offset[2]}, binningBlock(imageExtents, binning)};
    const double reads = static_cast<double>(binnedExtents.count()) * static_cast<double>(b.block.voxels());
    const bool inPlace = image == binned;
    threads::parallel(inPlace ? 1 : threads::forWork(reads), [&](std::size_t t, std::size_t count) {
        kernel::dispatch<BinPlanes<Accumulator>>(image, binned, b, mean, threads::block(binnedExtents.nz, t, count));
    });
}

template <typename T>
void binIntegers(const T *image, const kernel::Extents &imageExtents, T *binned, const kernel::Extents &binnedExtents,
                 const std::int64_t offset[3], std::int64_t binning) {
    // Integer sums are exact in any width that cannot overflow; 32 bits vectorise better.
    const auto count = static_cast<std::uint64_t>(binningBlock(imageExtents, binning).voxels());
    if (count * std::numeric_limits<T>::max() <= std::numeric_limits<std::uint32_t>::max()) {
        binBlocks<std::uint32_t>(image, imageExtents, binned, binnedExtents, offset, binning,
                                 [](std::uint32_t sum, std::int64_t voxels) {
                                     return static_cast<T>(sum / static_cast<std::uint32_t>(voxels));
                                 });
        return;
    }
    binBlocks<std::uint64_t>(image, imageExtents, binned, binnedExtents, offset, binning,
                             [](std::uint64_t sum, std::int64_t voxels) {
                                 return static_cast<T>(sum / static_cast<std::uint64_t>(voxels));
                             });
}

}  // namespace

void binningFloat(const float *image, const kernel::Extents &imageExtents, float *binned,
                  const kernel::Extents &binnedExtents, const std::int64_t offset[3], std::int64_t binning) {
    binBlocks<float>(image, imageExtents, binned, binnedExtents, offset, binning,
                     [](float sum, std::int64_t voxels) { return sum / static_cast<float>(voxels); });
}

void binningChar(const std::uint8_t *image, const kernel::Extents &imageExtents, std::uint8_t *binned,
                 const kernel::Extents &binnedExtents, const std::int64_t offset[3], std::int64_t binning) {
    binIntegers(image, imageExtents, binned, binnedExtents, offset, binning);
}

void binningUInt(const std::uint16_t *image, const kernel::Extents &imageExtents, std::uint16_t *binned,
                 const kernel::Extents &binnedExtents, const std::int64_t offset[3], std::int64_t binning) {
    binIntegers(image, imageExtents, binned, binnedExtents, offset, binning);
}
