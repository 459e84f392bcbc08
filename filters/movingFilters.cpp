#include "movingFilters.hpp"

#include <cstdint>
#include <cstring>

#include "cpu_features.hpp"

namespace {

struct Geometry {
    const float *image;
    std::size_t nz, ny, nx;
    float *output;
    const float *kernel;
    std::size_t kz, ky, kx;
    std::size_t hz, hy, hx;
    float W;
};

// Lanes of x-neighbours filtered together. Each lane is one output voxel with its own
// accumulators, so vector width changes nothing in the results.
typedef float Floats4 __attribute__((vector_size(16)));
typedef float Floats8 __attribute__((vector_size(32)));

template <typename V>
constexpr std::size_t lanes = sizeof(V) / sizeof(float);

// Outputs x0 .. x0 + Blocks*lanes<V> - 1 of row (z, y). `V` = float gives one voxel.
template <typename V, int Blocks, bool Variance>
VESMARK_INLINE void filterBlock(const Geometry &g, std::size_t z, std::size_t y, std::size_t x0) {
    constexpr std::size_t L = lanes<V>;
    V s1[Blocks], s2[Blocks];
    for (int j = 0; j < Blocks; ++j) s1[j] = s2[j] = V{};
    // Window corner: offset (-hz, -hy, -hx) from the output voxel.
    const float *corner = g.image + ((z - g.hz) * g.ny + (y - g.hy)) * g.nx + (x0 - g.hx);
    const float *weight = g.kernel;
    for (std::size_t a = 0; a < g.kz; ++a) {
        for (std::size_t b = 0; b < g.ky; ++b) {
            const float *row = corner + (a * g.ny + b) * g.nx;
            for (std::size_t c = 0; c < g.kx; ++c) {
                const float w = *weight++;
                for (int j = 0; j < Blocks; ++j) {
                    V v;
                    std::memcpy(&v, row + c + j * L, sizeof v);
                    // Rounded product, then one addition per accumulator: never fused.
                    const V p = v * w;
                    s1[j] += p;
                    if (Variance) s2[j] += p * p;
                }
            }
        }
    }
    float *out = g.output + (z * g.ny + y) * g.nx + x0;
    for (int j = 0; j < Blocks; ++j) {
        V result;
        if (Variance) {
            V t = s1[j] * s1[j];
            t = t / g.W;
            result = (s2[j] - t) / g.W;
        } else {
            result = s1[j] / g.W;
        }
        std::memcpy(out + j * L, &result, sizeof result);
    }
}

// Row (z, y): wide blocks, then single vectors; a ragged end is covered by one last vector
// flush with the row's end, recomputing a few voxels to the same bits.
template <typename V, int Blocks, bool Variance>
VESMARK_INLINE void filterRow(const Geometry &g, std::size_t z, std::size_t y) {
    constexpr std::size_t L = lanes<V>;
    const std::size_t begin = g.hx, end = g.nx - g.hx;
    std::size_t x = begin;
    for (; x + Blocks * L <= end; x += Blocks * L) filterBlock<V, Blocks, Variance>(g, z, y, x);
    for (; x + L <= end; x += L) filterBlock<V, 1, Variance>(g, z, y, x);
    if (x == end) return;
    if (end - begin >= L) {
        filterBlock<V, 1, Variance>(g, z, y, end - L);
        return;
    }
    for (; x < end; ++x) filterBlock<float, 1, Variance>(g, z, y, x);
}

// Six vectors in flight hide the addition latency of each accumulator chain and still
// leave registers for the variance's twelve accumulators.
constexpr int kBlocks = 6;

template <bool Variance>
void rowBaseline(const Geometry &g, std::size_t z, std::size_t y) {
    filterRow<Floats4, kBlocks, Variance>(g, z, y);
}

template <bool Variance>
VESMARK_TARGET_AVX2 void rowAvx2(const Geometry &g, std::size_t z, std::size_t y) {
    filterRow<Floats8, kBlocks, Variance>(g, z, y);
}

template <bool Variance>
void filterVolume(const float *image, std::size_t nz, std::size_t ny, std::size_t nx, float *output,
                  const float *kernel, std::size_t kz, std::size_t ky, std::size_t kx) {
    // W once per call: single precision, weights added in flat order.
    float W = 0.0f;
    const std::size_t count = kz * ky * kx;
    for (std::size_t e = 0; e < count; ++e) W += kernel[e];
    if (nz < kz || ny < ky || nx < kx) return;

    const Geometry g{image, nz, ny, nx, output, kernel, kz, ky, kx, kz / 2, ky / 2, kx / 2, W};
    const auto rowsY = static_cast<std::int64_t>(ny - 2 * g.hy);
    const auto rows = static_cast<std::int64_t>(nz - 2 * g.hz) * rowsY;
    const double work = static_cast<double>(rows) * static_cast<double>(nx) * static_cast<double>(count);
    const auto row = cpu::hasAvx2() ? rowAvx2<Variance> : rowBaseline<Variance>;
    // Rows are independent; each output voxel is summed by one thread in kernel order, so the
    // schedule only balances the load (cores may be shared with other processes).
#pragma omp parallel for schedule(dynamic, 16) if (work > 1e6)
    for (std::int64_t r = 0; r < rows; ++r) {
        row(g, g.hz + static_cast<std::size_t>(r / rowsY), g.hy + static_cast<std::size_t>(r % rowsY));
    }
}

}  // namespace

void average(const float *image, std::size_t nz, std::size_t ny, std::size_t nx, float *output,
             const float *kernel, std::size_t kz, std::size_t ky, std::size_t kx) {
    filterVolume<false>(image, nz, ny, nx, output, kernel, kz, ky, kx);
}

void variance(const float *image, std::size_t nz, std::size_t ny, std::size_t nx, float *output,
              const float *kernel, std::size_t kz, std::size_t ky, std::size_t kx) {
    filterVolume<true>(image, nz, ny, nx, output, kernel, kz, ky, kx);
}
