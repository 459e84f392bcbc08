#include "computeDICoperatorsMesh.hpp"

#include <omp.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "cpu_features.hpp"

// How the work is laid out. Every thread owns the static block of elements that an element
// loop would give it. Instead of scanning each element's bounding box (boxes overlap many
// times over on a fine mesh), a thread reads the label rows its elements' boxes span once, in
// C order, and feeds each run of one label (consecutive voxels of a row inside the element's
// box) to that element's sums. An element's voxels thus arrive in the order of its box scan,
// and every sum is the one of that scan, bit for bit. Once all element results are known, the
// threads share the nodes: each builds the global rows (and vector entries) of its nodes from
// the elements at the node, in increasing element order. Every entry thus receives its
// contributions in the order of a single thread's element loop, whatever the number of
// threads, and needs no atomic addition.

namespace {

using TetVertices = Eigen::Matrix<double, 4, 3, Eigen::RowMajor>;        // row v: (z, y, x) of vertex v
using ShapeCoefficients = Eigen::Matrix<double, 4, 4, Eigen::RowMajor>;  // row v: (a, b, c, d) of N_v

// Four doubles or floats side by side; the same code runs as two SSE2 halves or one AVX
// register. The alignment is spelled out: without AVX the compiler would give v4d only 16
// bytes, while the AVX2 variants load it as aligned 32-byte vectors. The helpers taking or
// returning v4d are always inlined, so no vector crosses a call (whatever -Wpsabi says).
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double v4d __attribute__((vector_size(32), aligned(32)));
typedef float v4f __attribute__((vector_size(16)));
typedef std::int64_t v4i __attribute__((vector_size(32), aligned(32)));
typedef double v4du __attribute__((vector_size(32), aligned(8), may_alias));  // unaligned access

VESMARK_INLINE void storeUnaligned(double *to, v4d value) { *reinterpret_cast<v4du *>(to) = value; }

// Spelled as a shuffle, which becomes one vbroadcastsd (an initialiser list does not).
VESMARK_INLINE v4d broadcast(double value) { return __builtin_shufflevector(v4d{value}, v4d{value}, 0, 0, 0, 0); }

TetVertices tetVertices(const TetMesh &mesh, std::size_t e) {
    TetVertices vertices;
    for (int v = 0; v < 4; ++v) {
        const std::uint64_t node = mesh.connectivity[4 * e + v];
        for (int d = 0; d < 3; ++d) vertices(v, d) = mesh.nodes[3 * node + d];
    }
    return vertices;
}

// ---- shape functions and scan box ----------------------------------------------------------

// One value or four side by side (one element per lane): the shape functions are written once
// for both, and every lane rounds exactly as the single value does.
VESMARK_INLINE float toSingle(double value) { return static_cast<float>(value); }
VESMARK_INLINE v4f toSingle(v4d value) { return __builtin_convertvector(value, v4f); }
VESMARK_INLINE double toDouble(float value) { return static_cast<double>(value); }
VESMARK_INLINE v4d toDouble(v4f value) { return __builtin_convertvector(value, v4d); }

// First-row expansion; every product and difference is rounded to single precision.
template <typename Single>
VESMARK_INLINE Single determinant3(const Single m[3][3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// (A^-1)^T for the rows (1, z, y, x) of the vertices: the determinant of A in double from the
// unrounded coordinates, the cofactors in single precision from rounded ones, and the quotient
// in double. A flat tetrahedron divides by zero. t[v][d] is coordinate d of vertex v.
template <typename Real>
VESMARK_INLINE void shapeCoefficients(const Real (&t)[4][3], Real (&coefficients)[4][4]) {
    using Single = decltype(toSingle(Real{}));
    const Real &z0 = t[0][0], &z1 = t[1][0], &z2 = t[2][0], &z3 = t[3][0];
    const Real &y0 = t[0][1], &y1 = t[1][1], &y2 = t[2][1], &y3 = t[3][1];
    const Real &x0 = t[0][2], &x1 = t[1][2], &x2 = t[2][2], &x3 = t[3][2];
    const Real det = (z1 - z0) * (y2 * x3 - y3 * x2) - (z2 - z0) * (y1 * x3 - y3 * x1) +
                     (z3 - z0) * (y1 * x2 - y2 * x1) + (z2 - z1) * (y0 * x3 - y3 * x0) -
                     (z3 - z1) * (y0 * x2 - y2 * x0) + (z3 - z2) * (y0 * x1 - y1 * x0);
    Single a[4][4];
    for (int v = 0; v < 4; ++v) {
        a[v][0] = Single{} + 1.0f;
        for (int d = 0; d < 3; ++d) a[v][d + 1] = toSingle(t[v][d]);
    }
    for (int v = 0; v < 4; ++v) {
        for (int k = 0; k < 4; ++k) {
            Single minor[3][3];
            for (int r = 0, row = 0; row < 4; ++row) {
                if (row == v) continue;
                for (int c = 0, column = 0; column < 4; ++column) {
                    if (column != k) minor[r][c++] = a[row][column];
                }
                ++r;
            }
            Single cofactor = determinant3(minor);
            if ((v + k) % 2) cofactor = -cofactor;
            coefficients[v][k] = toDouble(cofactor) / det;
        }
    }
}

VESMARK_INLINE void vertexArray(const TetVertices &t, double (&vertices)[4][3]) {
    for (int v = 0; v < 4; ++v)
        for (int d = 0; d < 3; ++d) vertices[v][d] = t(v, d);
}

ShapeCoefficients shapeFunc(TetVertices t) {
    double vertices[4][3], coefficients[4][4];
    vertexArray(t, vertices);
    shapeCoefficients(vertices, coefficients);
    ShapeCoefficients result;
    for (int v = 0; v < 4; ++v)
        for (int k = 0; k < 4; ++k) result(v, k) = coefficients[v][k];
    return result;
}

// The voxels an element may own, lo <= p <= hi on every axis. The bounds follow the bounding
// box of the vertices clamped to the volume (a NaN coordinate moves neither bound): first =
// floor(lo), last = ceil(hi). `strict` drops the planes p = last.
struct ScanBox {
    std::int64_t lo[3], hi[3];
    bool empty() const { return lo[0] > hi[0] || lo[1] > hi[1] || lo[2] > hi[2]; }
};

// The bounds along axis d of one element, or of four side by side: the vertices' extremes
// clamped to [0, n - 1], each comparison as written (a NaN coordinate fails it).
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

ScanBox scanBox(const TetVertices &t, const LabelVolume &volume, bool strict) {
    const std::size_t extent[3] = {volume.nz, volume.ny, volume.nx};
    double vertices[4][3];
    vertexArray(t, vertices);
    ScanBox box;
    for (int d = 0; d < 3; ++d) {
        double lo, hi;
        clampedBounds(vertices, d, static_cast<double>(extent[d]), lo, hi);
        setScanLimits(box, d, lo, hi, extent[d], strict);
    }
    return box;
}

// N_v = ((b_v z + a_v) + c_v y) + d_v x. The part before d_v x is formed once per row run.
struct ShapeValues {
    v4d a, b, c, d;  // lane v: coefficient of vertex v
    ShapeValues() = default;
    explicit ShapeValues(const ShapeCoefficients &k)
        : a{k(0, 0), k(1, 0), k(2, 0), k(3, 0)},
          b{k(0, 1), k(1, 1), k(2, 1), k(3, 1)},
          c{k(0, 2), k(1, 2), k(2, 2), k(3, 2)},
          d{k(0, 3), k(1, 3), k(2, 3), k(3, 3)} {}
    VESMARK_INLINE v4d rowPart(v4d z, v4d y) const { return (b * z + a) + c * y; }  // z, y in every lane
    VESMARK_INLINE v4d rowPart(double z, double y) const { return rowPart(broadcast(z), broadcast(y)); }
    VESMARK_INLINE v4d at(v4d rowPart, double x) const { return rowPart + d * broadcast(x); }
};

// ---- per-thread element blocks and row runs ------------------------------------------------

// The static schedule of an element loop: the first nelem mod T threads take one more.
struct Block {
    std::size_t begin, end;
};

Block staticBlock(std::size_t n, std::size_t t, std::size_t threads) {
    const std::size_t q = n / threads, m = n % threads;
    const std::size_t begin = t < m ? t * (q + 1) : t * q + m;
    return {begin, begin + q + (t < m ? 1 : 0)};
}

// Labels of a range [lo, lo + span) of elements, as 32-bit values (labels are uint32).
struct LabelRange {
    std::uint32_t lo;
    std::uint64_t span;  // up to 2^32
    LabelRange(std::size_t begin, std::size_t end) {
        const std::uint64_t limit = std::uint64_t(1) << 32;
        lo = static_cast<std::uint32_t>(std::min<std::uint64_t>(begin, limit - 1));
        span = begin >= limit ? 0 : std::min<std::uint64_t>(end, limit) - begin;
    }
    bool contains(std::uint32_t label) const { return static_cast<std::uint32_t>(label - lo) < span; }
};

// Bit i is set where the label at base + i differs from the one before it (base + i >= 1),
// for base + i < end <= base + 64: the starts of the runs of one label, sixteen labels a step.
VESMARK_INLINE std::uint64_t runStarts(const std::uint32_t *labels, std::size_t base, std::size_t end) {
    std::uint64_t starts = 0;
    std::size_t x = base;
#if VESMARK_X86
    for (; x + 16 <= end; x += 16) {
        __m128i same[4];
        for (int k = 0; k < 4; ++k) {
            const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(labels + x + 4 * k));
            // The first label of the row is compared with itself.
            const __m128i before = x + 4 * k == 0
                                       ? _mm_shuffle_epi32(here, _MM_SHUFFLE(2, 1, 0, 0))
                                       : _mm_loadu_si128(reinterpret_cast<const __m128i *>(labels + x + 4 * k - 1));
            same[k] = _mm_cmpeq_epi32(here, before);
        }
        const __m128i bytes =
            _mm_packs_epi16(_mm_packs_epi32(same[0], same[1]), _mm_packs_epi32(same[2], same[3]));
        starts |= static_cast<std::uint64_t>(~_mm_movemask_epi8(bytes) & 0xffff) << (x - base);
    }
#endif
    for (; x < end; ++x) starts |= static_cast<std::uint64_t>(x > 0 && labels[x] != labels[x - 1]) << (x - base);
    return starts;
}

// Calls onRun(label, x0, x1) for every run of one label on a row (x0 <= x < x1), left to right.
// The runs come from bit masks of their starts, so their lengths cost no branches.
template <typename OnRun>
VESMARK_INLINE void forEachLabelRun(const std::uint32_t *labels, std::size_t nx, OnRun onRun) {
    std::size_t start = 0;
    for (std::size_t base = 0; base < nx; base += 64) {
        for (std::uint64_t starts = runStarts(labels, base, std::min(nx, base + 64)); starts; starts &= starts - 1) {
            const std::size_t end = base + static_cast<std::size_t>(__builtin_ctzll(starts));
            onRun(labels[start], start, end);
            start = end;
        }
    }
    if (nx) onRun(labels[start], start, nx);
}

// Calls onRun(e, z, y, x0, x1, rowOffset) for every run of a label e of `block` on a row of its
// box, the run clipped to the box (x0 <= x < x1), rows in C order, runs left to right.
// boxes holds the elements from `base` on.
template <typename OnRun>
VESMARK_INLINE void forEachRun(const LabelVolume &volume, Block block, const ScanBox *boxes, OnRun onRun,
                               std::size_t base = 0) {
    std::int64_t z0 = std::numeric_limits<std::int64_t>::max(), z1 = -1, y0 = z0, y1 = -1;
    for (std::size_t e = block.begin; e < block.end; ++e) {
        const ScanBox &box = boxes[e - base];
        if (box.empty()) continue;
        z0 = std::min(z0, box.lo[0]), z1 = std::max(z1, box.hi[0]);
        y0 = std::min(y0, box.lo[1]), y1 = std::max(y1, box.hi[1]);
    }
    const std::size_t nx = volume.nx;
    const LabelRange range(block.begin, block.end);
    for (std::int64_t z = z0; z <= z1; ++z) {
        for (std::int64_t y = y0; y <= y1; ++y) {
            const std::size_t rowOffset = (static_cast<std::size_t>(z) * volume.ny + static_cast<std::size_t>(y)) * nx;
            forEachLabelRun(volume.labels + rowOffset, nx, [&](std::uint32_t label, std::size_t x, std::size_t end) {
                if (!range.contains(label)) return;
                const ScanBox &box = boxes[label - base];
                if (box.lo[0] <= z && z <= box.hi[0] && box.lo[1] <= y && y <= box.hi[1]) {
                    const std::int64_t first = std::max<std::int64_t>(x, box.lo[2]);
                    const std::int64_t last = std::min<std::int64_t>(end - 1, box.hi[2]);
                    if (first <= last) onRun(label, z, y, first, last + 1, rowOffset);
                }
            });
        }
    }
}

// Runs `body(t, threads)` on every thread of a region of the default size (threads::count()).
template <typename Body>
void inParallel(Body body) {
    threads::parallel(threads::count(), body);
}

// Working storage that is not initialised here.
template <typename T>
std::unique_ptr<T[]> uninitialised(std::size_t count) {
    return std::unique_ptr<T[]>(new T[count]);
}

// ---- element kernels -----------------------------------------------------------------------
// Each adds one row run of an element's voxels to the element's sums; called in C order they
// build the sums of the element's scan.

// Mean gradient: three sums of the widened samples and a count.
struct GradientSums {
    double s[3];
    std::uint64_t count;
};

VESMARK_INLINE void elementaryGradient(GradientSums &sums, const float *g0, const float *g1, const float *g2,
                                       std::int64_t x0, std::int64_t x1) {
    double s0 = sums.s[0], s1 = sums.s[1], s2 = sums.s[2];
    for (std::int64_t x = x0; x < x1; ++x) {
        s0 += static_cast<double>(g0[x]);
        s1 += static_cast<double>(g1[x]);
        s2 += static_cast<double>(g2[x]);
    }
    sums.s[0] = s0, sums.s[1] = s1, sums.s[2] = s2;
    sums.count += static_cast<std::uint64_t>(x1 - x0);
}

// Element matrix in its distinct sums. P_ab = g_a g_b is a product of two floats, the same
// bits as P_ba, so entries (3p + a, 3q + b) and (3p + b, 3q + a) add the same terms
// (P_ab N_q) N_p in the same order: one sum serves both. S[6p + k] lane q holds the sum of
// pair k = (a, b), a <= b, in the order 00 01 02 11 12 22. Per voxel T[k] = P_k N (lanes q)
// is formed once, and each p adds T[k] N_p. The run is taken in batches of voxels; each batch
// adds into the six sums of one p at a time, held in registers (elementMatrixSum reads them).

VESMARK_INLINE void elementaryMatrix(v4d *S, const ShapeValues &shape, double z, double y, const float *g0,
                                     const float *g1, const float *g2, std::int64_t x0, std::int64_t x1) {
    constexpr int batch = 8;
    const v4d part = shape.rowPart(z, y);
    for (std::int64_t xb = x0; xb < x1; xb += batch) {
        const int n = static_cast<int>(std::min<std::int64_t>(batch, x1 - xb));
        v4d T[batch][6];
        double N[batch][4];
        for (int j = 0; j < n; ++j) {
            const std::int64_t x = xb + j;
            const v4d Nv = shape.at(part, static_cast<double>(x));
            __builtin_memcpy(N[j], &Nv, sizeof Nv);
            const float ga = g0[x], gb = g1[x], gc = g2[x];
            const v4d P = __builtin_convertvector((v4f{ga, ga, ga, gb} * v4f{ga, gb, gc, gb}), v4d);
            const float p12 = gb * gc, p22 = gc * gc;
            for (int k = 0; k < 4; ++k) T[j][k] = broadcast(P[k]) * Nv;
            T[j][4] = broadcast(static_cast<double>(p12)) * Nv;
            T[j][5] = broadcast(static_cast<double>(p22)) * Nv;
        }
#pragma GCC unroll 4
        for (int p = 0; p < 4; ++p) {
            v4d *sums = S + 6 * p;
            v4d s0 = sums[0], s1 = sums[1], s2 = sums[2], s3 = sums[3], s4 = sums[4], s5 = sums[5];
            for (int j = 0; j < n; ++j) {
                const v4d Np = broadcast(N[j][p]);
                s0 += T[j][0] * Np, s1 += T[j][1] * Np, s2 += T[j][2] * Np;
                s3 += T[j][3] * Np, s4 += T[j][4] * Np, s5 += T[j][5] * Np;
            }
            sums[0] = s0, sums[1] = s1, sums[2] = s2, sums[3] = s3, sums[4] = s4, sums[5] = s5;
        }
    }
}

// Element vector held as F[a] lane p = entry 3p + a: each voxel adds (N_p r) g_a.
VESMARK_INLINE void elementaryVector(v4d *F, const ShapeValues &shape, double z, double y, const float *g0,
                                     const float *g1, const float *g2, const float *image1, const float *image2,
                                     std::int64_t x0, std::int64_t x1) {
    const v4d part = shape.rowPart(z, y);
    v4d f0 = F[0], f1 = F[1], f2 = F[2];
    for (std::int64_t x = x0; x < x1; ++x) {
        const auto r = static_cast<double>(image1[x] - image2[x]);
        const v4d Nr = shape.at(part, static_cast<double>(x)) * broadcast(r);
        f0 += Nr * broadcast(static_cast<double>(g0[x]));
        f1 += Nr * broadcast(static_cast<double>(g1[x]));
        f2 += Nr * broadcast(static_cast<double>(g2[x]));
    }
    F[0] = f0, F[1] = f1, F[2] = f2;
}

// ---- assembly bodies (instantiated for the baseline and the AVX2 target) -------------------

struct Planes {
    const float *g0, *g1, *g2;
    Planes(const float *gradient, const LabelVolume &volume, std::size_t rowOffset) {
        const std::size_t count = volume.nz * volume.ny * volume.nx;
        g0 = gradient + rowOffset, g1 = g0 + count, g2 = g1 + count;
    }
};

// Copies n doubles to `to` with non-temporal stores: a row of a matrix far larger than the
// caches is written once and not read back here.
VESMARK_INLINE void streamOut(double *to, const double *from, std::size_t n) {
    const auto address = reinterpret_cast<std::uintptr_t>(to);
    if (address % 8) {  // an unaligned array: plain stores
        std::copy(from, from + n, to);
        return;
    }
#if VESMARK_X86
    std::size_t i = 0;
    if (n && address % 16) to[0] = from[0], i = 1;
    for (; i + 2 <= n; i += 2) _mm_stream_pd(to + i, _mm_loadu_pd(from + i));
    if (i < n) to[i] = from[i];
#else
    std::copy(from, from + n, to);
#endif
}

// Shape functions, scan box and cleared sums of every element of a thread's block; the arrays
// hold the elements from `base` on.
VESMARK_INLINE void startElements(const LabelVolume &volume, const TetMesh &mesh, const Block &block, bool strict,
                                  ShapeValues *shapes, ScanBox *boxes, v4d *sums, std::size_t sumsPerElement,
                                  std::uint64_t *counts, std::size_t base = 0) {
    for (std::size_t e = block.begin; e < block.end; ++e) {
        const TetVertices vertices = tetVertices(mesh, e);
        const std::size_t i = e - base;
        shapes[i] = ShapeValues(shapeFunc(vertices));
        boxes[i] = scanBox(vertices, volume, strict);
        std::fill(sums + sumsPerElement * i, sums + sumsPerElement * (i + 1), v4d{});
        counts[i] = 0;
    }
}

// The element matrices of a thread's block in their distinct sums (24 per element) and their
// voxel counts; the arrays hold the elements from `base` on.
VESMARK_INLINE void matrixSums(const LabelVolume &volume, const float *gradient, const TetMesh &mesh, Block block,
                               std::size_t base, ShapeValues *shapes, ScanBox *boxes, v4d *sums,
                               std::uint64_t *counts) {
    startElements(volume, mesh, block, false, shapes, boxes, sums, 24, counts, base);
    forEachRun(
        volume, block, boxes,
        [&](std::size_t e, std::int64_t z, std::int64_t y, std::int64_t x0, std::int64_t x1, std::size_t rowOffset) {
            const Planes g(gradient, volume, rowOffset);
            const std::size_t i = e - base;
            elementaryMatrix(sums + 24 * i, shapes[i], double(z), double(y), g.g0, g.g1, g.g2, x0, x1);
            counts[i] += static_cast<std::uint64_t>(x1 - x0);
        },
        base);
}

VESMARK_INLINE void matrixBody(const LabelVolume &volume, const float *gradient, const TetMesh &mesh,
                               const NodeIncidences &incidences, double *globalMatrix, ShapeValues *shapes,
                               ScanBox *boxes, v4d *sums, std::uint64_t *counts, std::size_t t, std::size_t threads) {
    const Block block = staticBlock(mesh.nelem, t, threads);
    matrixSums(volume, gradient, mesh, block, 0, shapes, boxes, sums, counts);
    // Row 3 n + a receives, element by element in increasing order, the entries of the elements
    // at node n: every entry gets its contributions in element order, as one thread adding
    // element after element would give them, whatever the number of threads. A row is built in
    // a cleared buffer and streamed out whole, which also clears the matrix in passing.
#pragma omp barrier
    const std::size_t dofs = 3 * mesh.nnodes;
    std::vector<double> buffer(dofs, 0.0);
    double *row = buffer.data();
#pragma omp for schedule(static)
    for (std::int64_t node = 0; node < static_cast<std::int64_t>(mesh.nnodes); ++node) {
        const std::uint64_t *begin = incidences.entries.data() + incidences.start[node];
        const std::uint64_t *end = incidences.entries.data() + incidences.start[node + 1];
        const auto elementSums = [&](std::uint64_t e) {
            return counts[e] ? reinterpret_cast<const double *>(sums + 24 * e) : nullptr;
        };
        for (int a = 0; a < 3; ++a) {
            forEachRowTerm(mesh, begin, end, a, elementSums,
                           [&](std::size_t column, double term) { row[column] += term; });
            streamOut(globalMatrix + (3 * static_cast<std::size_t>(node) + a) * dofs, row, dofs);
            for (const std::uint64_t *i = begin; i < end; ++i) {
                const std::uint32_t *nodes = mesh.connectivity + 4 * (*i / 4);
                for (int q = 0; q < 4; ++q) {
                    double *to = row + 3 * std::size_t(nodes[q]);
                    to[0] = to[1] = to[2] = 0.0;
                }
            }
        }
    }
#if VESMARK_X86
    _mm_sfence();
#endif
}

VESMARK_INLINE void vectorBody(const LabelVolume &volume, const float *gradient, const float *image1,
                               const float *image2, const TetMesh &mesh, const NodeIncidences &incidences,
                               double *globalVector, ShapeValues *shapes, ScanBox *boxes, v4d *sums,
                               std::uint64_t *counts, std::size_t t, std::size_t threads) {
    const Block block = staticBlock(mesh.nelem, t, threads);
    startElements(volume, mesh, block, true, shapes, boxes, sums, 3, counts);
    forEachRun(volume, block, boxes, [&](std::size_t e, std::int64_t z, std::int64_t y, std::int64_t x0,
                                         std::int64_t x1, std::size_t rowOffset) {
        const Planes g(gradient, volume, rowOffset);
        elementaryVector(sums + 3 * e, shapes[e], double(z), double(y), g.g0, g.g1, g.g2, image1 + rowOffset,
                         image2 + rowOffset, x0, x1);
        counts[e] += static_cast<std::uint64_t>(x1 - x0);
    });
    // Entry 3 n + a sums the elements at node n in increasing order, as the matrix rows do.
#pragma omp barrier
#pragma omp for schedule(static)
    for (std::int64_t node = 0; node < static_cast<std::int64_t>(mesh.nnodes); ++node) {
        double entry[3] = {0.0, 0.0, 0.0};
        for (std::uint64_t i = incidences.start[node]; i < incidences.start[node + 1]; ++i) {
            const std::uint64_t e = incidences.entries[i] / 4, p = incidences.entries[i] % 4;
            if (counts[e] == 0) continue;
            const v4d *F = sums + 3 * e;
            for (int a = 0; a < 3; ++a) entry[a] += F[a][p];
        }
        for (int a = 0; a < 3; ++a) globalVector[3 * node + a] = entry[a];
    }
}

VESMARK_INLINE void gradientBody(const LabelVolume &volume, const float *gradient, const TetMesh &mesh,
                                 double *elementGradients, ScanBox *boxes, GradientSums *sums, std::size_t t,
                                 std::size_t threads) {
    const Block block = staticBlock(mesh.nelem, t, threads);
    for (std::size_t e = block.begin; e < block.end; ++e) {
        boxes[e] = scanBox(tetVertices(mesh, e), volume, false);
        sums[e] = GradientSums{{0.0, 0.0, 0.0}, 0};
    }
    forEachRun(volume, block, boxes, [&](std::size_t e, std::int64_t, std::int64_t, std::int64_t x0, std::int64_t x1,
                                         std::size_t rowOffset) {
        const Planes g(gradient, volume, rowOffset);
        elementaryGradient(sums[e], g.g0, g.g1, g.g2, x0, x1);
    });
    for (std::size_t e = block.begin; e < block.end; ++e) {
        const auto k = static_cast<double>(sums[e].count);  // 0 voxels: 0 / 0
        for (int d = 0; d < 3; ++d) elementGradients[3 * e + d] = sums[e].s[d] / k;
    }
}

void gradientBaseline(const LabelVolume &volume, const float *gradient, const TetMesh &mesh, double *elementGradients,
                      ScanBox *boxes, GradientSums *sums, std::size_t t, std::size_t threads) {
    gradientBody(volume, gradient, mesh, elementGradients, boxes, sums, t, threads);
}

VESMARK_TARGET_AVX2 void gradientAvx2(const LabelVolume &volume, const float *gradient, const TetMesh &mesh,
                                      double *elementGradients, ScanBox *boxes, GradientSums *sums, std::size_t t,
                                      std::size_t threads) {
    gradientBody(volume, gradient, mesh, elementGradients, boxes, sums, t, threads);
}

void matrixBaseline(const LabelVolume &volume, const float *gradient, const TetMesh &mesh,
                    const NodeIncidences &incidences, double *globalMatrix, ShapeValues *shapes, ScanBox *boxes,
                    v4d *sums, std::uint64_t *counts, std::size_t t, std::size_t threads) {
    matrixBody(volume, gradient, mesh, incidences, globalMatrix, shapes, boxes, sums, counts, t, threads);
}

VESMARK_TARGET_AVX2 void matrixAvx2(const LabelVolume &volume, const float *gradient, const TetMesh &mesh,
                                    const NodeIncidences &incidences, double *globalMatrix, ShapeValues *shapes,
                                    ScanBox *boxes, v4d *sums, std::uint64_t *counts, std::size_t t,
                                    std::size_t threads) {
    matrixBody(volume, gradient, mesh, incidences, globalMatrix, shapes, boxes, sums, counts, t, threads);
}

void vectorBaseline(const LabelVolume &volume, const float *gradient, const float *image1, const float *image2,
                    const TetMesh &mesh, const NodeIncidences &incidences, double *globalVector, ShapeValues *shapes,
                    ScanBox *boxes, v4d *sums, std::uint64_t *counts, std::size_t t, std::size_t threads) {
    vectorBody(volume, gradient, image1, image2, mesh, incidences, globalVector, shapes, boxes, sums, counts, t,
               threads);
}

VESMARK_TARGET_AVX2 void vectorAvx2(const LabelVolume &volume, const float *gradient, const float *image1,
                                    const float *image2, const TetMesh &mesh, const NodeIncidences &incidences,
                                    double *globalVector, ShapeValues *shapes, ScanBox *boxes, v4d *sums,
                                    std::uint64_t *counts, std::size_t t, std::size_t threads) {
    vectorBody(volume, gradient, image1, image2, mesh, incidences, globalVector, shapes, boxes, sums, counts, t,
               threads);
}

// The elements [chunk.begin, chunk.end) split among the threads as an element loop over the
// chunk would split them.
void elementMatricesBaseline(const LabelVolume &volume, const float *gradient, const TetMesh &mesh, Block chunk,
                             ShapeValues *shapes, ScanBox *boxes, v4d *sums, std::uint64_t *counts, std::size_t t,
                             std::size_t threads) {
    const Block part = staticBlock(chunk.end - chunk.begin, t, threads);
    matrixSums(volume, gradient, mesh, {chunk.begin + part.begin, chunk.begin + part.end}, chunk.begin, shapes, boxes,
               sums, counts);
}

VESMARK_TARGET_AVX2 void elementMatricesAvx2(const LabelVolume &volume, const float *gradient, const TetMesh &mesh,
                                             Block chunk, ShapeValues *shapes, ScanBox *boxes, v4d *sums,
                                             std::uint64_t *counts, std::size_t t, std::size_t threads) {
    const Block part = staticBlock(chunk.end - chunk.begin, t, threads);
    matrixSums(volume, gradient, mesh, {chunk.begin + part.begin, chunk.begin + part.end}, chunk.begin, shapes, boxes,
               sums, counts);
}

}  // namespace

void computeElementMatrices(const LabelVolume &volume, const float *gradient, const TetMesh &mesh, std::size_t begin,
                            std::size_t end, double *sums, std::uint64_t *counts, int threads) {
    if (end <= begin) return;
    static_assert(sizeof(v4d) == 4 * sizeof(double) && alignof(v4d) == 32, "four sums per v4d");
    auto shapes = uninitialised<ShapeValues>(end - begin);
    auto boxes = uninitialised<ScanBox>(end - begin);
    v4d *vectors = reinterpret_cast<v4d *>(sums);
    const bool avx2 = cpu::hasAvx2();
    const int team = ::threads::count(threads);
#pragma omp parallel num_threads(team)
    {
        const auto t = static_cast<std::size_t>(omp_get_thread_num());
        const auto size = static_cast<std::size_t>(omp_get_num_threads());
        (avx2 ? elementMatricesAvx2 : elementMatricesBaseline)(volume, gradient, mesh, {begin, end}, shapes.get(),
                                                               boxes.get(), vectors, counts, t, size);
    }
}

void computeGradientPerTet(const LabelVolume &volume, const float *gradient, const TetMesh &mesh,
                           double *elementGradients, std::size_t clearCount) {
    std::fill(elementGradients, elementGradients + clearCount, 0.0);
    if (mesh.nelem == 0) return;
    auto boxes = uninitialised<ScanBox>(mesh.nelem);
    auto sums = uninitialised<GradientSums>(mesh.nelem);
    const bool avx2 = cpu::hasAvx2();
    inParallel([&](std::size_t t, std::size_t threads) {
        (avx2 ? gradientAvx2 : gradientBaseline)(volume, gradient, mesh, elementGradients, boxes.get(), sums.get(),
                                                 t, threads);
    });
}

void computeDICglobalMatrix(const LabelVolume &volume, const float *gradient, const TetMesh &mesh,
                            double *globalMatrix) {
    const std::size_t dofs = 3 * mesh.nnodes;
    if (mesh.nelem == 0) {
        std::fill(globalMatrix, globalMatrix + dofs * dofs, 0.0);
        return;
    }
    const NodeIncidences incidences(mesh);
    auto shapes = uninitialised<ShapeValues>(mesh.nelem);
    auto boxes = uninitialised<ScanBox>(mesh.nelem);
    auto sums = uninitialised<v4d>(24 * mesh.nelem);
    auto counts = uninitialised<std::uint64_t>(mesh.nelem);
    const bool avx2 = cpu::hasAvx2();
    inParallel([&](std::size_t t, std::size_t threads) {
        (avx2 ? matrixAvx2 : matrixBaseline)(volume, gradient, mesh, incidences, globalMatrix, shapes.get(),
                                             boxes.get(), sums.get(), counts.get(), t, threads);
    });
}

void computeDICglobalVector(const LabelVolume &volume, const float *gradient, const float *image1,
                            const float *image2, const TetMesh &mesh, double *globalVector) {
    if (mesh.nelem == 0) {
        std::fill(globalVector, globalVector + 3 * mesh.nnodes, 0.0);
        return;
    }
    const NodeIncidences incidences(mesh);
    auto shapes = uninitialised<ShapeValues>(mesh.nelem);
    auto boxes = uninitialised<ScanBox>(mesh.nelem);
    auto sums = uninitialised<v4d>(3 * mesh.nelem);
    auto counts = uninitialised<std::uint64_t>(mesh.nelem);
    const bool avx2 = cpu::hasAvx2();
    inParallel([&](std::size_t t, std::size_t threads) {
        (avx2 ? vectorAvx2 : vectorBaseline)(volume, gradient, image1, image2, mesh, incidences, globalVector,
                                             shapes.get(), boxes.get(), sums.get(), counts.get(), t, threads);
    });
}

// ---- mesh transformation -------------------------------------------------------------------

namespace {

// What a voxel needs of its element: shape functions, vertex displacements, scan box.
struct ElementMap {
    ShapeValues shape;
    v4d displacement[3];  // lane v: displacement of vertex v along axis d
    ScanBox box;
};

struct ElementMaps {
    const ElementMap *at;
    std::size_t count;
};

ElementMap elementMap(const TetMesh &mesh, const double *displacements, const LabelVolume &volume, std::size_t e) {
    const TetVertices vertices = tetVertices(mesh, e);
    ElementMap map;
    map.shape = ShapeValues(shapeFunc(vertices));
    map.box = scanBox(vertices, volume, false);
    for (int v = 0; v < 4; ++v) {
        const std::uint64_t node = mesh.connectivity[4 * e + v];
        for (int d = 0; d < 3; ++d) map.displacement[d][v] = displacements[3 * node + d];
    }
    return map;
}

void elementMapsBaseline(const TetMesh &mesh, const double *displacements, const LabelVolume &volume,
                         ElementMap *maps) {
#pragma omp for schedule(static)
    for (std::int64_t e = 0; e < static_cast<std::int64_t>(mesh.nelem); ++e)
        maps[e] = elementMap(mesh, displacements, volume, e);
}

#if VESMARK_X86
// Rows r[0..3] become columns.
VESMARK_TARGET_AVX2 VESMARK_INLINE void transpose(__m256d (&r)[4]) {
    const __m256d t0 = _mm256_unpacklo_pd(r[0], r[1]), t1 = _mm256_unpackhi_pd(r[0], r[1]);
    const __m256d t2 = _mm256_unpacklo_pd(r[2], r[3]), t3 = _mm256_unpackhi_pd(r[2], r[3]);
    r[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    r[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    r[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    r[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// Four elements a step, one per lane, with the arithmetic of elementMap; the last nelem mod 4
// one at a time.
VESMARK_TARGET_AVX2 void elementMapsAvx2(const TetMesh &mesh, const double *displacements, const LabelVolume &volume,
                                         ElementMap *maps) {
    const std::int64_t batches = static_cast<std::int64_t>(mesh.nelem / 4);
    const std::int64_t items = batches + static_cast<std::int64_t>(mesh.nelem % 4);
#pragma omp for schedule(static)
    for (std::int64_t item = 0; item < items; ++item) {
        if (item >= batches) {
            const std::size_t e = 4 * batches + (item - batches);
            maps[e] = elementMap(mesh, displacements, volume, e);
            continue;
        }
        const std::size_t e0 = 4 * static_cast<std::size_t>(item);
        // Node v of the four elements, and its offset 3 * node in 64 bits.
        __m128 node[4];
        for (int k = 0; k < 4; ++k)
            node[k] = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(mesh.connectivity + 4 * (e0 + k))));
        _MM_TRANSPOSE4_PS(node[0], node[1], node[2], node[3]);
        v4d t[4][3];
        __m256d D[4][3];
        for (int v = 0; v < 4; ++v) {
            const __m256i index = _mm256_cvtepu32_epi64(_mm_castps_si128(node[v]));
            const __m256i offset = _mm256_add_epi64(index, _mm256_slli_epi64(index, 1));
            for (int d = 0; d < 3; ++d) {
                t[v][d] = v4d(_mm256_i64gather_pd(mesh.nodes + d, offset, 8));
                D[v][d] = _mm256_i64gather_pd(displacements + d, offset, 8);
            }
        }
        v4d coefficients[4][4];
        shapeCoefficients(t, coefficients);
        for (int k = 0; k < 4; ++k) {
            __m256d rows[4] = {__m256d(coefficients[0][k]), __m256d(coefficients[1][k]),
                               __m256d(coefficients[2][k]), __m256d(coefficients[3][k])};
            transpose(rows);
            for (int l = 0; l < 4; ++l) {
                ShapeValues &shape = maps[e0 + l].shape;
                v4d &to = k == 0 ? shape.a : k == 1 ? shape.b : k == 2 ? shape.c : shape.d;
                to = v4d(rows[l]);
            }
        }
        for (int d = 0; d < 3; ++d) {
            __m256d rows[4] = {D[0][d], D[1][d], D[2][d], D[3][d]};
            transpose(rows);
            for (int l = 0; l < 4; ++l) maps[e0 + l].displacement[d] = v4d(rows[l]);
        }
        for (int d = 0; d < 3; ++d) {
            const std::size_t extent = d == 0 ? volume.nz : d == 1 ? volume.ny : volume.nx;
            v4d lo, hi;
            clampedBounds(t, d, static_cast<double>(extent), lo, hi);
            for (int l = 0; l < 4; ++l) setScanLimits(maps[e0 + l].box, d, lo[l], hi[l], extent, false);
        }
    }
}
#endif

// Source positions s = p - u(p) of one row, one array per axis (padded by eight); the first
// axis holds NaN where the voxel is not to be written, and then the others hold anything. A
// run of an element is taken four voxels at a time from its first voxel, with the element's
// coefficients in every lane; lanes past the run are NaN, and the run to the right writes
// over them.
struct RowPositions {
    double *s[3];
};

// Row positions in storage of the calling thread's own, in whole cache lines: threads that
// wrote to one line would pass it back and forth on every row.
struct alignas(64) CacheLine {
    double values[8];
};

struct PositionStorage {
    std::unique_ptr<CacheLine[]> lines;
    RowPositions positions;
    explicit PositionStorage(std::size_t nx) {
        const std::size_t linesPerAxis = (nx + 8 + 7) / 8;
        lines = uninitialised<CacheLine>(3 * linesPerAxis);
        for (int d = 0; d < 3; ++d) positions.s[d] = lines[d * linesPerAxis].values;
    }
};

VESMARK_INLINE void sourcePositions(const LabelVolume &volume, const ElementMaps &maps,
                                    std::uint64_t row, const RowPositions &out) {
    const std::size_t nx = volume.nx, nelem = maps.count;
    const auto z = static_cast<std::int64_t>(row / volume.ny), y = static_cast<std::int64_t>(row % volume.ny);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::fill(out.s[0], out.s[0] + nx + 8, nan);  // a NaN on one axis is enough
    const v4d pz = broadcast(double(z)), py = broadcast(double(y));
    forEachLabelRun(volume.labels + row * nx, nx, [&](std::uint32_t e, std::size_t x0, std::size_t x1) {
        if (e >= nelem) return;
        const ElementMap &map = maps.at[e];
        const ScanBox &box = map.box;
        if (!(box.lo[0] <= z && z <= box.hi[0] && box.lo[1] <= y && y <= box.hi[1])) return;
        const std::int64_t first = std::max<std::int64_t>(x0, box.lo[2]);
        const std::int64_t last = std::min<std::int64_t>(x1 - 1, box.hi[2]);
        if (first > last) return;
        const v4d part = map.shape.rowPart(pz, py);
        const v4d lastX = broadcast(double(last));
        v4d X = broadcast(double(first)) + v4d{0.0, 1.0, 2.0, 3.0};
        for (std::int64_t xi = first; xi <= last; xi += 4, X += 4.0) {
            v4d N[4];
            for (int v = 0; v < 4; ++v) N[v] = broadcast(part[v]) + broadcast(map.shape.d[v]) * X;
            const v4d p[3] = {pz, py, X};
            v4d position[3];
            for (int d = 0; d < 3; ++d) {
                const v4d &D = map.displacement[d];
                const v4d u = broadcast(D[0]) * N[0] + broadcast(D[1]) * N[1] + broadcast(D[2]) * N[2] +
                              broadcast(D[3]) * N[3];
                position[d] = p[d] - u;
            }
            position[0] = X <= lastX ? position[0] : broadcast(nan);
            for (int d = 0; d < 3; ++d) storeUnaligned(out.s[d] + xi, position[d]);
        }
    });
}

// Trilinear sample of the eight corners, summed from 0.0 in corner order (z, y, x bits), each
// term c w_z w_y w_x multiplied left to right.
VESMARK_INLINE float trilinear(const float *source, std::size_t plane, std::size_t nx, const double s[3]) {
    double w[3][2];
    std::size_t corner = 0;
    const std::size_t stride[3] = {plane, nx, 1};
    for (int d = 0; d < 3; ++d) {
        const double f = std::floor(s[d]);
        corner += static_cast<std::size_t>(f) * stride[d];
        w[d][0] = 1.0 - (s[d] - f);
        w[d][1] = s[d] - f;
    }
    const float *c = source + corner;
    double sum = 0.0;
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b)
            for (int k = 0; k < 2; ++k)
                sum += static_cast<double>(c[a * plane + b * nx + k]) * w[0][a] * w[1][b] * w[2][k];
    return static_cast<float>(sum);
}

// Written when 1 <= s < n - 1 on every axis (NaN fails).
VESMARK_INLINE bool sampled(const double s[3], const double upper[3]) {
    return s[0] >= 1.0 && s[0] < upper[0] && s[1] >= 1.0 && s[1] < upper[1] && s[2] >= 1.0 && s[2] < upper[2];
}

void transformBaseline(const float *source, const LabelVolume &volume, float *deformed,
                       const ElementMaps &maps) {
    const std::size_t nx = volume.nx, plane = volume.ny * nx, rows = volume.nz * volume.ny;
    const double upper[3] = {double(volume.nz) - 1.0, double(volume.ny) - 1.0, double(nx) - 1.0};
    const PositionStorage storage(nx);
    const RowPositions &positions = storage.positions;
#pragma omp for schedule(static)
    for (std::int64_t row = 0; row < static_cast<std::int64_t>(rows); ++row) {
        sourcePositions(volume, maps, row, positions);
        float *out = deformed + row * nx;
        for (std::size_t x = 0; x < nx; ++x) {
            const double s[3] = {positions.s[0][x], positions.s[1][x], positions.s[2][x]};
            if (sampled(s, upper)) out[x] = trilinear(source, plane, nx, s);
        }
    }
}

#if VESMARK_X86
// Adds the terms of corners x and x + 1 of corner row ab (z and y bits) to the sums of four voxels.
VESMARK_TARGET_AVX2 VESMARK_INLINE void addCorners(__m256d &sum, int ab, const __m256d (&w0)[3],
                                                   const __m256d (&w1)[3], const __m256d (&c)[2]) {
    const __m256d wz = (ab & 2) ? w1[0] : w0[0], wy = (ab & 1) ? w1[1] : w0[1];
    sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(c[0], wz), wy), w0[2]));
    sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(c[1], wz), wy), w1[2]));
}

// Four voxels of a row at once. Their corner pairs (x, x + 1) are loaded as they lie, taken
// from windows of the corner rows, or else gathered as one 64-bit value each; lanes that are
// not written sample the voxel (1, 1, 1), which exists whenever any lane is.
VESMARK_TARGET_AVX2 void transformAvx2(const float *source, const LabelVolume &volume, float *deformed,
                                       const ElementMaps &maps) {
    const std::size_t nx = volume.nx, plane = volume.ny * nx, rows = volume.nz * volume.ny;
    const PositionStorage storage(nx);
    const RowPositions &positions = storage.positions;
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d upper[3] = {_mm256_set1_pd(double(volume.nz) - 1.0), _mm256_set1_pd(double(volume.ny) - 1.0),
                              _mm256_set1_pd(double(nx) - 1.0)};
    const __m256d strideZ = _mm256_set1_pd(double(plane)), strideY = _mm256_set1_pd(double(nx));
    // Integers below 2^52 added to 2^52 sit in the low bits of the sum.
    const __m256d magic = _mm256_set1_pd(4503599627370496.0);
    const __m256i offsets[4] = {_mm256_set1_epi64x(0), _mm256_set1_epi64x(std::int64_t(nx)),
                                _mm256_set1_epi64x(std::int64_t(plane)), _mm256_set1_epi64x(std::int64_t(plane + nx))};
    const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m256d steps = _mm256_setr_pd(0.0, 1.0, 2.0, 3.0);
    const __m256d safeCell = _mm256_set1_pd(double(plane + nx + 1));  // (1, 1, 1)
    const std::int64_t rowOffset[4] = {0, std::int64_t(nx), std::int64_t(plane), std::int64_t(plane + nx)};
    // A window of eight floats from a lane's last corner row must stay inside the source.
    const auto count = static_cast<std::int64_t>(volume.nz * plane);
    const std::int64_t windowReach = std::int64_t(plane + nx) + 8;
    const double *pairs = reinterpret_cast<const double *>(source);
#pragma omp for schedule(static)
    for (std::int64_t row = 0; row < static_cast<std::int64_t>(rows); ++row) {
        sourcePositions(volume, maps, row, positions);
        float *out = deformed + row * nx;
        // Two groups of four voxels side by side: their sums are independent chains.
        for (std::size_t x = 0; x < nx; x += 8) {
            __m256d inside[2], w0[2][3], w1[2][3], flat[2];
            std::int64_t baseA[2];
            bool exact[2];
            int written[2];
            for (int h = 0; h < 2; ++h) {
                __m256d s[3];
                inside[h] = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
                for (int d = 0; d < 3; ++d) {
                    s[d] = _mm256_loadu_pd(positions.s[d] + x + 4 * h);
                    inside[h] = _mm256_and_pd(inside[h], _mm256_and_pd(_mm256_cmp_pd(s[d], one, _CMP_GE_OQ),
                                                                       _mm256_cmp_pd(s[d], upper[d], _CMP_LT_OQ)));
                }
                written[h] = _mm256_movemask_pd(inside[h]);
                __m256d f[3];
                // Lanes that are not written get any weights, and the cell (1, 1, 1).
                for (int d = 0; d < 3; ++d) {
                    f[d] = _mm256_round_pd(s[d], _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
                    w1[h][d] = _mm256_sub_pd(s[d], f[d]);
                    w0[h][d] = _mm256_sub_pd(one, w1[h][d]);
                }
                // Exact in double: the volume has fewer than 2^52 voxels.
                flat[h] = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(f[0], strideZ), _mm256_mul_pd(f[1], strideY)), f[2]);
                flat[h] = _mm256_blendv_pd(safeCell, flat[h], inside[h]);
                // Most often the four voxels sample four consecutive cells: the corners load as they lie.
                const __m256d first = _mm256_broadcastsd_pd(_mm256_castpd256_pd128(flat[h]));
                exact[h] = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_sub_pd(flat[h], first), steps, _CMP_EQ_OQ)) == 15;
                baseA[h] = _mm_cvttsd_si64(_mm256_castpd256_pd128(flat[h]));
            }
            if ((written[0] | written[1]) == 0) continue;
            __m256d sum[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
            if (exact[0] && exact[1]) {  // the common case on a smooth field, without a branch
#pragma GCC unroll 4
                for (int ab = 0; ab < 4; ++ab) {
#pragma GCC unroll 2
                    for (int h = 0; h < 2; ++h) {
                        const float *at = source + baseA[h] + rowOffset[ab];
                        const __m256d c[2] = {_mm256_cvtps_pd(_mm_loadu_ps(at)),
                                              _mm256_cvtps_pd(_mm_loadu_ps(at + 1))};
                        addCorners(sum[h], ab, w0[h], w1[h], c);
                    }
                }
            } else {
                // The corners of the four voxels usually lie in one or two windows of eight floats
                // per corner row, from the first voxel's cell on or up to the last one's: a load
                // per window and lane permutes then replace the gather.
                __m256i index[2], relA[2], relB[2], inA[2];
                std::int64_t baseB[2];
                bool windows[2];
                for (int h = 0; h < 2; ++h) {
                    index[h] = _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(flat[h], magic)),
                                                _mm256_castpd_si256(magic));
                    baseB[h] = _mm256_extract_epi64(index[h], 3) - 6;
                    relA[h] = _mm256_sub_epi64(index[h], _mm256_set1_epi64x(baseA[h]));
                    relB[h] = _mm256_sub_epi64(index[h], _mm256_set1_epi64x(baseB[h]));
                    const __m256i six = _mm256_set1_epi64x(6), zero = _mm256_setzero_si256();
                    inA[h] = _mm256_andnot_si256(
                        _mm256_or_si256(_mm256_cmpgt_epi64(relA[h], six), _mm256_cmpgt_epi64(zero, relA[h])),
                        _mm256_set1_epi64x(-1));
                    const __m256i outB =
                        _mm256_or_si256(_mm256_cmpgt_epi64(relB[h], six), _mm256_cmpgt_epi64(zero, relB[h]));
                    windows[h] = baseB[h] >= 0 && baseA[h] + windowReach <= count &&
                                 baseB[h] + windowReach <= count &&
                                 _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_andnot_si256(inA[h], outB))) == 0;
                }
                // Lane permutes of the windows: corner x of lane l at 2l, corner x + 1 at 2l + 1.
                __m256i pickA[2], pickB[2];
                __m256 fromA[2];
                const __m256i spread = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
                const __m256i next = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
                for (int h = 0; h < 2; ++h) {
                    pickA[h] = _mm256_add_epi32(_mm256_permutevar8x32_epi32(relA[h], spread), next);
                    pickB[h] = _mm256_add_epi32(_mm256_permutevar8x32_epi32(relB[h], spread), next);
                    fromA[h] = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(inA[h], spread));
                }
                if (windows[0] && windows[1]) {  // no branch either (an exact group loads the same corners)
#pragma GCC unroll 4
                    for (int ab = 0; ab < 4; ++ab) {
#pragma GCC unroll 2
                        for (int h = 0; h < 2; ++h) {
                            const __m256 a = _mm256_permutevar8x32_ps(
                                _mm256_loadu_ps(source + baseA[h] + rowOffset[ab]), pickA[h]);
                            const __m256 b = _mm256_permutevar8x32_ps(
                                _mm256_loadu_ps(source + baseB[h] + rowOffset[ab]), pickB[h]);
                            const __m256 both = _mm256_blendv_ps(b, a, fromA[h]);
                            const __m256d c[2] = {_mm256_cvtps_pd(_mm256_castps256_ps128(both)),
                                                  _mm256_cvtps_pd(_mm256_extractf128_ps(both, 1))};
                            addCorners(sum[h], ab, w0[h], w1[h], c);
                        }
                    }
                } else {
                    for (int ab = 0; ab < 4; ++ab) {
                        for (int h = 0; h < 2; ++h) {
                            __m256d c[2];  // corners x and x + 1
                            if (exact[h]) {
                                const float *at = source + baseA[h] + rowOffset[ab];
                                c[0] = _mm256_cvtps_pd(_mm_loadu_ps(at));
                                c[1] = _mm256_cvtps_pd(_mm_loadu_ps(at + 1));
                            } else {
                                __m256 both;  // lanes 0-3: corner x, lanes 4-7: corner x + 1
                                if (windows[h]) {
                                    const __m256 a = _mm256_permutevar8x32_ps(
                                        _mm256_loadu_ps(source + baseA[h] + rowOffset[ab]), pickA[h]);
                                    const __m256 b = _mm256_permutevar8x32_ps(
                                        _mm256_loadu_ps(source + baseB[h] + rowOffset[ab]), pickB[h]);
                                    both = _mm256_blendv_ps(b, a, fromA[h]);
                                } else {
                                    const __m256d pair =
                                        _mm256_i64gather_pd(pairs, _mm256_add_epi64(index[h], offsets[ab]), 4);
                                    both = _mm256_permutevar8x32_ps(_mm256_castpd_ps(pair), split);
                                }
                                c[0] = _mm256_cvtps_pd(_mm256_castps256_ps128(both));
                                c[1] = _mm256_cvtps_pd(_mm256_extractf128_ps(both, 1));
                            }
                            addCorners(sum[h], ab, w0[h], w1[h], c);
                        }
                    }
                }
            }
            for (int h = 0; h < 2; ++h) {
                const __m128 result = _mm256_cvtpd_ps(sum[h]);
                if (written[h] == 15) {
                    _mm_storeu_ps(out + x + 4 * h, result);
                } else {
                    alignas(16) float lanes[4];
                    _mm_store_ps(lanes, result);
                    for (int l = 0; l < 4; ++l)
                        if (written[h] >> l & 1) out[x + 4 * h + l] = lanes[l];
                }
            }
        }
    }
}

#else
// Other processors have no AVX2 variant (cpu::hasAvx2() is false there).
constexpr auto elementMapsAvx2 = elementMapsBaseline;
constexpr auto transformAvx2 = transformBaseline;
#endif

}  // namespace

void applyMeshTransformation(const float *sourceImage, const LabelVolume &volume, float *deformedImage,
                             const TetMesh &mesh, const double *displacements, int nThreads) {
    const std::uint64_t rows = volume.nz * volume.ny;
    if (mesh.nelem == 0 || rows == 0 || volume.nx == 0) return;
    const int teamSize = threads::count(nThreads);
    const auto maps = uninitialised<ElementMap>(mesh.nelem);
    const bool avx2 = cpu::hasAvx2();
#pragma omp parallel num_threads(teamSize)
    {
        (avx2 ? elementMapsAvx2 : elementMapsBaseline)(mesh, displacements, volume, maps.get());
        (avx2 ? transformAvx2 : transformBaseline)(sourceImage, volume, deformedImage, {maps.get(), mesh.nelem});
    }
}
