#include "binning.hpp"

#include <algorithm>
#include <vector>

namespace {

// Walks the input row by row: each row of a block adds into the accumulator of its output
// voxel, so every block is still summed in (dz, dy, dx) order while the input streams
// through memory once. Output planes are independent and shared among threads.
template <typename T, typename Accumulator, typename Mean>
void binBlocks(const T *image, T *binned, const BinningGeometry &g, Mean mean) {
    if (g.NZ == 0 || g.NY == 0 || g.NX == 0) return;
    const std::int32_t count = static_cast<std::int32_t>(g.blockZ * g.blockY * g.blockX);
#pragma omp parallel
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
                    for (std::size_t X = 0; X < g.NX; ++X) {
                        const T *block = row + static_cast<std::int64_t>(X) * g.blockX;
                        Accumulator sum = sums[X];
                        for (std::int64_t dx = 0; dx < g.blockX; ++dx) sum += block[dx];
                        sums[X] = sum;
                    }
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
    binBlocks<T, std::uint64_t>(image, binned, geometry, [](std::uint64_t sum, std::int32_t count) {
        return static_cast<T>(sum / static_cast<std::uint64_t>(count));
    });
}

}  // namespace

void binningFloat(const float *image, float *binned, const BinningGeometry &geometry) {
    binBlocks<float, float>(image, binned, geometry,
                            [](float sum, std::int32_t count) { return sum / static_cast<float>(count); });
}

void binningChar(const std::uint8_t *image, std::uint8_t *binned, const BinningGeometry &geometry) {
    binIntegers(image, binned, geometry);
}

void binningUInt(const std::uint16_t *image, std::uint16_t *binned, const BinningGeometry &geometry) {
    binIntegers(image, binned, geometry);
}
