#include "binning.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "cpu_features.hpp"

namespace {

// Adds one input row of every block of an output row into the blocks' sums, in x order.
// Narrow blocks get a compile-time width so that the loop over blocks vectorises; each
// block's additions stay sequential.
template <int FixedWidth, typename T, typename Accumulator>
VESMARK_INLINE void addRowBody(const T *row, Accumulator *sums, std::size_t blocks, std::int64_t width) {
    const std::int64_t b = FixedWidth > 0 ? FixedWidth : width;
    for (std::size_t X = 0; X < blocks; ++X) {
        const T *block = row + static_cast<std::int64_t>(X) * b;
        Accumulator sum = sums[X];
        for (std::int64_t dx = 0; dx < b; ++dx) sum += block[dx];
        sums[X] = sum;
    }
}

template <typename T, typename Accumulator>
VESMARK_INLINE void addRowDispatch(const T *row, Accumulator *sums, std::size_t blocks, std::int64_t width) {
    switch (width) {
        case 1: return addRowBody<1>(row, sums, blocks, width);
        case 2: return addRowBody<2>(row, sums, blocks, width);
        case 3: return addRowBody<3>(row, sums, blocks, width);
        case 4: return addRowBody<4>(row, sums, blocks, width);
        default: return addRowBody<0>(row, sums, blocks, width);
    }
}

template <typename T, typename Accumulator>
void addRowBaseline(const T *row, Accumulator *sums, std::size_t blocks, std::int64_t width) {
    addRowDispatch(row, sums, blocks, width);
}

template <typename T, typename Accumulator>
VESMARK_TARGET_AVX2 void addRowAvx2(const T *row, Accumulator *sums, std::size_t blocks, std::int64_t width) {
    addRowDispatch(row, sums, blocks, width);
}

// Walks the input row by row: each row of a block adds into the accumulator of its output
// voxel, so every block is still summed in (dz, dy, dx) order while the input streams
// through memory once. Output planes are independent and shared among threads.
//
// In place (binned == image, offsets >= 0), output row (Z, Y) is written only after all its
// blocks are summed, and every later row's blocks start at or after that later row's own flat
// index, past the rows already written; so the rows run in order on one thread.
template <typename T, typename Accumulator, typename Mean>
void binBlocks(const T *image, T *binned, const BinningGeometry &g, Mean mean) {
    if (g.NZ == 0 || g.NY == 0 || g.NX == 0) return;
    // 64 bits: a block of 2^31 voxels or more must not wrap its count.
    const std::int64_t count = g.blockZ * g.blockY * g.blockX;
    const auto addRow = cpu::hasAvx2() ? addRowAvx2<T, Accumulator> : addRowBaseline<T, Accumulator>;
    const bool inPlace = image == binned;
#pragma omp parallel if (!inPlace)
    {
    std::vector<Accumulator> sums(g.NX);
#pragma omp for schedule(static)
    for (std::size_t Z = 0; Z < g.NZ; ++Z) {
        for (std::size_t Y = 0; Y < g.NY; ++Y) {
            std::fill(sums.begin(), sums.end(), Accumulator(0));
            const std::int64_t z0 = g.offsetZ + static_cast<std::int64_t>(Z) * g.blockZ;
            const std::int64_t y0 = g.offsetY + static_cast<std::int64_t>(Y) * g.blockY;
            for (std::int64_t dz = 0; dz < g.blockZ; ++dz) {
                for (std::int64_t dy = 0; dy < g.blockY; ++dy) {
                    const T *row = image + ((z0 + dz) * static_cast<std::int64_t>(g.ny) + (y0 + dy)) *
                                               static_cast<std::int64_t>(g.nx) + g.offsetX;
                    addRow(row, sums.data(), g.NX, g.blockX);
                }
            }
            T *out = binned + (Z * g.NY + Y) * g.NX;
            for (std::size_t X = 0; X < g.NX; ++X) out[X] = mean(sums[X], count);
        }
    }
    }
}

template <typename T>
void binIntegers(const T *image, T *binned, const BinningGeometry &geometry) {
    // Integer sums are exact in any width that cannot overflow; 32 bits vectorise better.
    const std::uint64_t count = static_cast<std::uint64_t>(geometry.blockZ * geometry.blockY * geometry.blockX);
    if (count * std::numeric_limits<T>::max() <= std::numeric_limits<std::uint32_t>::max()) {
        binBlocks<T, std::uint32_t>(image, binned, geometry, [](std::uint32_t sum, std::int64_t count) {
            return static_cast<T>(sum / static_cast<std::uint32_t>(count));
        });
        return;
    }
    binBlocks<T, std::uint64_t>(image, binned, geometry, [](std::uint64_t sum, std::int64_t count) {
        return static_cast<T>(sum / static_cast<std::uint64_t>(count));
    });
}

}  // namespace

void binningFloat(const float *image, float *binned, const BinningGeometry &geometry) {
    binBlocks<float, float>(image, binned, geometry,
                            [](float sum, std::int64_t count) { return sum / static_cast<float>(count); });
}

void binningChar(const std::uint8_t *image, std::uint8_t *binned, const BinningGeometry &geometry) {
    binIntegers(image, binned, geometry);
}

void binningUInt(const std::uint16_t *image, std::uint16_t *binned, const BinningGeometry &geometry) {
    binIntegers(image, binned, geometry);
}
