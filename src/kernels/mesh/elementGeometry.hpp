#pragma once
// What every mesh kernel knows of an element: its vertices, its shape functions and the box of
// voxels it may own. Each piece of arithmetic is written once, over one element (double) or
// over a group of elements side by side (simd::Vector<double, N>, one element per lane); every
// lane rounds exactly as the single value does.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kernel.hpp"
#include "mesh.hpp"

namespace mesh {

// One double per vertex of an element, lane v for vertex v.
using PerVertex = simd::Vector<double, 4>;
static_assert(alignof(PerVertex) == 32, "element sums are stored as aligned groups of four doubles");

// Single precision of the same lane count: float for one element.
template <typename Real, bool = std::is_arithmetic_v<Real>>
struct SingleOf {
    using type = float;
};
template <typename Real>
struct SingleOf<Real, false> {
    using type = simd::Vector<float, simd::laneCount<Real>>;
};
template <typename Real>
using Single = typename SingleOf<Real>::type;

// t[v][d] = coordinate d (z, y, x) of vertex v of element e.
VESMARK_INLINE void vertices(const TetMesh &mesh, std::size_t e, double (&t)[4][3]) {
    for (int v = 0; v < 4; ++v) {
        const std::uint64_t node = mesh.connectivity[4 * e + v];
        for (int d = 0; d < 3; ++d) t[v][d] = mesh.nodes[3 * node + d];
    }
}

// First-row expansion; every product and difference is rounded to single precision.
template <typename S>
VESMARK_INLINE S determinant3(const S m[3][3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// Row v of (A^-1)^T, A's rows being (1, z, y, x) of the vertices: N_v = a + b z + c y + d x.
// The determinant of A in double from the unrounded coordinates, the cofactors in single
// precision from rounded ones, and the quotient in double. A flat tetrahedron divides by zero.
template <typename Real>
VESMARK_INLINE void shapeCoefficients(const Real (&t)[4][3], Real (&coefficients)[4][4]) {
    using S = Single<Real>;
    const Real &z0 = t[0][0], &z1 = t[1][0], &z2 = t[2][0], &z3 = t[3][0];
    const Real &y0 = t[0][1], &y1 = t[1][1], &y2 = t[2][1], &y3 = t[3][1];
    const Real &x0 = t[0][2], &x1 = t[1][2], &x2 = t[2][2], &x3 = t[3][2];
    const Real det = (z1 - z0) * (y2 * x3 - y3 * x2) - (z2 - z0) * (y1 * x3 - y3 * x1) +
                     (z3 - z0) * (y1 * x2 - y2 * x1) + (z2 - z1) * (y0 * x3 - y3 * x0) -
                     (z3 - z1) * (y0 * x2 - y2 * x0) + (z3 - z2) * (y0 * x1 - y1 * x0);
    S a[4][4];
    for (int v = 0; v < 4; ++v) {
        a[v][0] = simd::broadcast<S>(1.0f);
        for (int d = 0; d < 3; ++d) a[v][d + 1] = simd::convert<S>(t[v][d]);
    }
    for (int v = 0; v < 4; ++v) {
        for (int k = 0; k < 4; ++k) {
            S minor[3][3];
            for (int r = 0, row = 0; row < 4; ++row) {
                if (row == v) continue;
                for (int c = 0, column = 0; column < 4; ++column) {
                    if (column != k) minor[r][c++] = a[row][column];
                }
                ++r;
            }
            S cofactor = determinant3(minor);
            if ((v + k) % 2) cofactor = -cofactor;
            coefficients[v][k] = simd::convert<Real>(cofactor) / det;
        }
    }
}

// The voxels an element may own, lo <= p <= hi on every axis, from the bounding box of its
// vertices clamped to the volume: first = floor(lo), last = ceil(hi). A strict box drops the
// planes p = last.
struct ScanBox {
    std::int64_t lo[3], hi[3];
    bool empty() const { return lo[0] > hi[0] || lo[1] > hi[1] || lo[2] > hi[2]; }
    bool holdsRow(std::int64_t z, std::int64_t y) const { return lo[0] <= z && z <= hi[0] && lo[1] <= y && y <= hi[1]; }
};

// The bounds along axis d: the vertices' extremes clamped to [0, n - 1], each comparison as
// written (a NaN coordinate fails it and moves neither bound).
template <typename Real>
VESMARK_INLINE void clampedBounds(const Real (&t)[4][3], int d, double n, Real &lo, Real &hi) {
    const Real zero{}, last = zero + (n - 1.0);
    lo = zero + n, hi = zero;
    for (int v = 0; v < 4; ++v) {
        const Real c = t[v][d];
        lo = lo > c ? (c < zero ? zero : c) : lo;
        hi = c > hi ? (last < c ? last : c) : hi;
    }
}

VESMARK_INLINE void setScanLimits(ScanBox &box, int d, double lo, double hi, std::size_t extent, bool strict) {
    box.lo[d] = static_cast<std::int64_t>(std::floor(lo));
    box.hi[d] = extent == 0 ? -1 : static_cast<std::int64_t>(std::ceil(hi)) - (strict ? 1 : 0);
}

inline ScanBox scanBox(const double (&t)[4][3], const LabelVolume &volume, bool strict) {
    const std::size_t extent[3] = {volume.nz, volume.ny, volume.nx};
    ScanBox box;
    for (int d = 0; d < 3; ++d) {
        double lo, hi;
        clampedBounds(t, d, static_cast<double>(extent[d]), lo, hi);
        setScanLimits(box, d, lo, hi, extent[d], strict);
    }
    return box;
}

// N_v = ((b_v z + a_v) + c_v y) + d_v x, the four vertices side by side. The part before
// d_v x is formed once per run of voxels on a row.
struct ShapeValues {
    PerVertex a, b, c, d;  // lane v: the coefficients of vertex v
    ShapeValues() = default;
    explicit ShapeValues(const double (&k)[4][4])
        : a{k[0][0], k[1][0], k[2][0], k[3][0]},
          b{k[0][1], k[1][1], k[2][1], k[3][1]},
          c{k[0][2], k[1][2], k[2][2], k[3][2]},
          d{k[0][3], k[1][3], k[2][3], k[3][3]} {}
    VESMARK_INLINE PerVertex rowPart(double z, double y) const {
        return (b * simd::broadcast<PerVertex>(z) + a) + c * simd::broadcast<PerVertex>(y);
    }
    VESMARK_INLINE PerVertex at(const PerVertex &rowPart, double x) const {
        return rowPart + d * simd::broadcast<PerVertex>(x);
    }
};

inline ShapeValues shapeValues(const double (&t)[4][3]) {
    double coefficients[4][4];
    shapeCoefficients(t, coefficients);
    return ShapeValues(coefficients);
}

}  // namespace mesh
