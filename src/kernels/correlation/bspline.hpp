// Cubic B-spline interpolation of a volume: the coefficients (prefilter) and the weights.
//
// The interpolant s(x) = sum_k c[k] beta3(x - k) passes through the grey levels at the voxel
// centres when the coefficients c solve (c[k-1] + 4 c[k] + c[k+1]) / 6 = f[k] along each axis.
// The inverse of that filter is h[k] = sqrt(3) z^|k|, z = sqrt(3) - 2 (about -0.268); it is
// applied here as a finite filter of 2 * bsplineReach + 1 taps (|z|^13 < 4e-8, below single
// precision), separably along x, y and z, with the volume mirrored about its first and last
// voxels (f[-k] = f[k], f[n-1+k] = f[n-1-k]).
//
// A finite filter makes each coefficient a function of the grey levels within bsplineReach
// voxels only, summed in a fixed order: computing the coefficients of any box of the volume
// from any region holding that box's neighbourhood gives the same bits. Results of the local
// correlation therefore do not depend on how its nodes are grouped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel.hpp"

constexpr int bsplineReach = 12;

// A box of a volume in global voxel indices: [begin, begin + extents) along (z, y, x).
struct VolumeRegion {
    const float *data = nullptr;
    std::int64_t origin[3] = {0, 0, 0};
    kernel::Extents extents;
    float at(std::int64_t z, std::int64_t y, std::int64_t x) const {
        return data[extents.index(std::size_t(z - origin[0]), std::size_t(y - origin[1]), std::size_t(x - origin[2]))];
    }
};

// Index k of an axis of n voxels mirrored about the first and the last voxel into [0, n).
inline std::int64_t mirrored(std::int64_t k, std::int64_t n) {
    if (n == 1) return 0;
    const std::int64_t period = 2 * (n - 1);
    k %= period;
    if (k < 0) k += period;
    return k < n ? k : period - k;
}

// The voxels of an axis of n voxels whose grey levels the coefficients at [begin, end) read:
// [first, last] after mirroring.
void bsplineSupport(std::int64_t begin, std::int64_t end, std::int64_t n, std::int64_t &first, std::int64_t &last);

// Coefficients of the box `out` (its data written, global origin and extents; the box may reach
// past the volume of `shape`, where coefficients are mirrored as the grey levels are) from the
// grey levels `source`, which must hold every voxel bsplineSupport names along each axis.
void bsplineCoefficients(const VolumeRegion &source, const std::int64_t shape[3], float *out,
                         const std::int64_t outOrigin[3], const kernel::Extents &outExtents, int threads);

// The four weights of the cubic B-spline at offsets -1, 0, 1, 2 from the voxel below a point
// that lies t (0 <= t <= 1) past it; T is one value or a group of lanes (one point per lane).
template <typename T>
VESMARK_INLINE void bsplineWeights(T t, T w[4]) {
    using Lane = simd::Lane<T>;
    const T one = simd::broadcast<T>(Lane(1)), sixth = simd::broadcast<T>(Lane(1) / Lane(6));
    const T s = one - t, t2 = t * t, t3 = t2 * t;
    w[0] = s * s * s * sixth;
    w[1] = (simd::broadcast<T>(Lane(3)) * t3 - simd::broadcast<T>(Lane(6)) * t2 + simd::broadcast<T>(Lane(4))) * sixth;
    w[3] = t3 * sixth;
    w[2] = one - w[0] - w[1] - w[3];
}
