#include "movingFilters.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// The filter of one call: the image and its output, the weights, the half-extents of the
// window and the weights' sum W.
struct Filter {
    const float *image;
    std::size_t nz, ny, nx;
    float *output;
    const float *weights;
    std::size_t kz, ky, kx;
    std::size_t hz, hy, hx;
    float W;
};

// Lanes of x-neighbours filtered together. Each lane is one output voxel with its own
// accumulators, so vector width changes nothing in the results.
template <typename V>
constexpr std::size_t lanes = sizeof(V) / sizeof(float);

// Outputs x0 .. x0 + Blocks*lanes<V> - 1 of row (z, y). `V` = float gives one voxel.
template <typename V, int Blocks, bool Variance>
VESMARK_INLINE void filterBlock(const Filter &f, std::size_t z, std::size_t y, std::size_t x0) {
    constexpr std::size_t L = lanes<V>;
    V s1[Blocks], s2[Blocks];
    for (int j = 0; j < Blocks; ++j) s1[j] = s2[j] = V{};
    // Window corner: offset (-hz, -hy, -hx) from the output voxel.
    const float *corner = f.image + ((z - f.hz) * f.ny + (y - f.hy)) * f.nx + (x0 - f.hx);
    const float *weight = f.weights;
    for (std::size_t a = 0; a < f.kz; ++a) {
        for (std::size_t b = 0; b < f.ky; ++b) {
            const float *row = corner + (a * f.ny + b) * f.nx;
            for (std::size_t c = 0; c < f.kx; ++c) {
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
    float *out = f.output + (z * f.ny + y) * f.nx + x0;
    for (int j = 0; j < Blocks; ++j) {
        V result;
        if (Variance) {
            V t = s1[j] * s1[j];
            t = t / f.W;
            result = (s2[j] - t) / f.W;
        } else {
            result = s1[j] / f.W;
        }
        std::memcpy(out + j * L, &result, sizeof result);
    }
}

// Row (z, y): wide blocks, then single vectors; a ragged end is covered by one last vector
// flush with the row's end, recomputing a few voxels to the same bits.
template <typename V, int Blocks, bool Variance>
VESMARK_INLINE void filterRow(const Filter &f, std::size_t z, std::size_t y) {
    constexpr std::size_t L = lanes<V>;
    const std::size_t begin = f.hx, end = f.nx - f.hx;
    std::size_t x = begin;
    for (; x + Blocks * L <= end; x += Blocks * L) filterBlock<V, Blocks, Variance>(f, z, y, x);
    for (; x + L <= end; x += L) filterBlock<V, 1, Variance>(f, z, y, x);
    if (x == end) return;
    if (end - begin >= L) {
        filterBlock<V, 1, Variance>(f, z, y, end - L);
        return;
    }
    for (; x < end; ++x) filterBlock<float, 1, Variance>(f, z, y, x);
}

// Six vectors in flight hide the addition latency of each accumulator chain and still
// leave registers for the variance's twelve accumulators.
constexpr int kBlocks = 6;

// Rows [first, end) of the rows whose window lies inside the image, in C order.
template <bool Variance>
struct FilterRows {
    template <typename Isa>
    static VESMARK_INLINE void run(const Filter &f, std::int64_t first, std::int64_t end) {
        using V = simd::Vector<float, simd::lanes<float, Isa>>;
        const auto rowsY = static_cast<std::int64_t>(f.ny - 2 * f.hy);
        for (std::int64_t r = first; r < end; ++r) {
            filterRow<V, kBlocks, Variance>(f, f.hz + static_cast<std::size_t>(r / rowsY),
                                            f.hy + static_cast<std::size_t>(r % rowsY));
        }
    }
};

// Rows handed to a thread at a time: each output voxel is summed by one thread in kernel order,
// so the schedule only balances the load (cores may be shared with other processes).
constexpr std::int64_t rowsPerTask = 16;

template <bool Variance>
void filterVolume(const float *image, const kernel::Extents &imageExtents, float *output, const float *weights,
                  const kernel::Extents &kernelExtents) {
    // W once per call: single precision, weights added in flat order.
    float W = 0.0f;
    const std::size_t count = kernelExtents.count();
    for (std::size_t e = 0; e < count; ++e) W += weights[e];
    const std::size_t nz = imageExtents.nz, ny = imageExtents.ny, nx = imageExtents.nx;
    const std::size_t kz = kernelExtents.nz, ky = kernelExtents.ny, kx = kernelExtents.nx;
    if (nz < kz || ny < ky || nx < kx) return;

    const Filter f{image, nz, ny, nx, output, weights, kz, ky, kx, kz / 2, ky / 2, kx / 2, W};
    const auto rowsY = static_cast<std::int64_t>(ny - 2 * f.hy);
    const auto rows = static_cast<std::int64_t>(nz - 2 * f.hz) * rowsY;
    const double work = static_cast<double>(rows) * static_cast<double>(nx) * static_cast<double>(count);
#pragma omp parallel for num_threads(threads::forWork(work)) schedule(dynamic, 1)
    for (std::int64_t task = 0; task < (rows + rowsPerTask - 1) / rowsPerTask; ++task) {
        kernel::dispatch<FilterRows<Variance>>(f, task * rowsPerTask, std::min(rows, (task + 1) * rowsPerTask));
    }
}

}  // namespace

void average(const float *image, const kernel::Extents &imageExtents, float *output, const float *weights,
             const kernel::Extents &kernelExtents) {
    filterVolume<false>(image, imageExtents, output, weights, kernelExtents);
}

void variance(const float *image, const kernel::Extents &imageExtents, float *output, const float *weights,
              const kernel::Extents &kernelExtents) {
    filterVolume<true>(image, imageExtents, output, weights, kernelExtents);
}
