// Per-element sums over the voxels of each element, and their assembly into the global
// operators.
//
// Every thread owns a contiguous block of elements (threads::block) and gathers their voxels
// through the label runs (labelRuns.hpp), so each element is summed by one thread in the order
// of its box scan. Once every element is known, the threads share the nodes: each builds the
// global rows (and vector entries) of its nodes from the elements at the node, in increasing
// element order. Every entry thus receives its contributions in the order of a single thread's
// element loop, whatever the number of threads, and needs no atomic addition.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "elementGeometry.hpp"
#include "kernel.hpp"
#include "labelRuns.hpp"
#include "mesh.hpp"

namespace mesh {
namespace {

// Working storage that is not initialised here.
template <typename T>
std::unique_ptr<T[]> uninitialised(std::size_t count) {
    return std::unique_ptr<T[]>(new T[count]);
}

// The three components of the gradient along a row (its planes z, y and x at the row's start).
struct GradientRow {
    const float *dz, *dy, *dx;
    GradientRow(const float *gradient, const LabelVolume &volume, std::size_t rowOffset) {
        const std::size_t count = volume.nz * volume.ny * volume.nx;
        dz = gradient + rowOffset, dy = dz + count, dx = dy + count;
    }
};

// ---- sums over a run of an element's voxels --------------------------------------------------
// Each adds one row run of an element's voxels to the element's sums; called in C order they
// build the sums of the element's scan.

// Mean gradient: three sums of the widened samples and a count.
struct GradientSums {
    double s[3];
    std::uint64_t count;
};

VESMARK_INLINE void addGradientRun(GradientSums &sums, const GradientRow &gradients, std::int64_t x0, std::int64_t x1) {
    double s0 = sums.s[0], s1 = sums.s[1], s2 = sums.s[2];
    for (std::int64_t x = x0; x < x1; ++x) {
        s0 += static_cast<double>(gradients.dz[x]);
        s1 += static_cast<double>(gradients.dy[x]);
        s2 += static_cast<double>(gradients.dx[x]);
    }
    sums.s[0] = s0, sums.s[1] = s1, sums.s[2] = s2;
    sums.count += static_cast<std::uint64_t>(x1 - x0);
}

// Element matrix in its distinct sums (elementMatrixSum): S[6p + k] lane q holds the sum of
// gradient pair k = (a, b), a <= b, in the order 00 01 02 11 12 22, of the terms
// (P_ab N_q) N_p with P_ab = g_a g_b in single precision. Per voxel T[k] = P_k N (lanes q)
// is formed once and each p adds T[k] N_p. The run is taken in batches of voxels; each batch
// adds into the six sums of one p at a time, held in registers.
VESMARK_INLINE void addMatrixRun(PerVertex *S, const ShapeValues &shape, double z, double y, const GradientRow &gradients,
                                 std::int64_t x0, std::int64_t x1) {
    using PerVertexSingle = simd::Vector<float, 4>;
    constexpr int batch = 8;
    const PerVertex part = shape.rowPart(z, y);
    for (std::int64_t xb = x0; xb < x1; xb += batch) {
        const int n = static_cast<int>(std::min<std::int64_t>(batch, x1 - xb));
        PerVertex T[batch][6];
        double N[batch][4];
        for (int j = 0; j < n; ++j) {
            const std::int64_t x = xb + j;
            const PerVertex Nv = shape.at(part, static_cast<double>(x));
            simd::store(N[j], Nv);
            const float ga = gradients.dz[x], gb = gradients.dy[x], gc = gradients.dx[x];
            // Pairs 00 01 02 11 as four lanes, 12 and 22 apart.
            const PerVertex P =
                simd::convert<PerVertex>(PerVertexSingle{ga, ga, ga, gb} * PerVertexSingle{ga, gb, gc, gb});
            const float p12 = gb * gc, p22 = gc * gc;
            for (int k = 0; k < 4; ++k) T[j][k] = simd::broadcast<PerVertex>(P[k]) * Nv;
            T[j][4] = simd::broadcast<PerVertex>(static_cast<double>(p12)) * Nv;
            T[j][5] = simd::broadcast<PerVertex>(static_cast<double>(p22)) * Nv;
        }
#pragma GCC unroll 4
        for (int p = 0; p < 4; ++p) {
            PerVertex *sums = S + 6 * p;
            PerVertex s0 = sums[0], s1 = sums[1], s2 = sums[2], s3 = sums[3], s4 = sums[4], s5 = sums[5];
            for (int j = 0; j < n; ++j) {
                const PerVertex Np = simd::broadcast<PerVertex>(N[j][p]);
                s0 += T[j][0] * Np, s1 += T[j][1] * Np, s2 += T[j][2] * Np;
                s3 += T[j][3] * Np, s4 += T[j][4] * Np, s5 += T[j][5] * Np;
            }
            sums[0] = s0, sums[1] = s1, sums[2] = s2, sums[3] = s3, sums[4] = s4, sums[5] = s5;
        }
    }
}

// Element vector held as F[a] lane p = entry 3p + a: each voxel adds (N_p r) g_a, r = image1 - image2.
VESMARK_INLINE void addVectorRun(PerVertex *F, const ShapeValues &shape, double z, double y, const GradientRow &gradients,
                                 const float *image1, const float *image2, std::int64_t x0, std::int64_t x1) {
    const PerVertex part = shape.rowPart(z, y);
    PerVertex f0 = F[0], f1 = F[1], f2 = F[2];
    for (std::int64_t x = x0; x < x1; ++x) {
        const auto r = static_cast<double>(image1[x] - image2[x]);
        const PerVertex Nr = shape.at(part, static_cast<double>(x)) * simd::broadcast<PerVertex>(r);
        f0 += Nr * simd::broadcast<PerVertex>(static_cast<double>(gradients.dz[x]));
        f1 += Nr * simd::broadcast<PerVertex>(static_cast<double>(gradients.dy[x]));
        f2 += Nr * simd::broadcast<PerVertex>(static_cast<double>(gradients.dx[x]));
    }
    F[0] = f0, F[1] = f1, F[2] = f2;
}

// ---- the elements of a thread's block ------------------------------------------------------

// Where the sums of a block of elements go: element e's at index e - base of each array.
struct ElementSums {
    ShapeValues *shapes;
    ScanBox *boxes;
    PerVertex *sums;  // sumsPerElement each
    std::uint64_t *counts;
    std::size_t sumsPerElement;
    std::size_t base;
};

// Shape functions, scan box and cleared sums of every element of the block.
VESMARK_INLINE void startElements(const LabelVolume &volume, const TetMesh &mesh, threads::Block block, bool strict,
                                  const ElementSums &out) {
    for (std::size_t e = block.begin; e < block.end; ++e) {
        double t[4][3];
        vertices(mesh, e, t);
        const std::size_t i = e - out.base;
        out.shapes[i] = shapeValues(t);
        out.boxes[i] = scanBox(t, volume, strict);
        std::fill(out.sums + out.sumsPerElement * i, out.sums + out.sumsPerElement * (i + 1), PerVertex{});
        out.counts[i] = 0;
    }
}

// The element matrices of a block in their distinct sums (24 groups of four per element).
struct MatrixSums {
    template <typename Isa>
    static VESMARK_INLINE void run(const LabelVolume &volume, const float *gradient, const TetMesh &mesh,
                                   threads::Block block, const ElementSums &out) {
        startElements(volume, mesh, block, false, out);
        forEachRun(
            volume, block, out.boxes,
            [&](std::size_t e, std::int64_t z, std::int64_t y, std::int64_t x0, std::int64_t x1,
                std::size_t rowOffset) {
                const std::size_t i = e - out.base;
                addMatrixRun(out.sums + 24 * i, out.shapes[i], double(z), double(y),
                             GradientRow(gradient, volume, rowOffset), x0, x1);
                out.counts[i] += static_cast<std::uint64_t>(x1 - x0);
            },
            out.base);
    }
};

// The element vectors of a block (3 groups of four per element), over the strict boxes.
struct VectorSums {
    template <typename Isa>
    static VESMARK_INLINE void run(const LabelVolume &volume, const float *gradient, const float *image1,
                                   const float *image2, const TetMesh &mesh, threads::Block block,
                                   const ElementSums &out) {
        startElements(volume, mesh, block, true, out);
        forEachRun(volume, block, out.boxes,
                   [&](std::size_t e, std::int64_t z, std::int64_t y, std::int64_t x0, std::int64_t x1,
                       std::size_t rowOffset) {
                       addVectorRun(out.sums + 3 * e, out.shapes[e], double(z), double(y),
                                    GradientRow(gradient, volume, rowOffset), image1 + rowOffset, image2 + rowOffset,
                                    x0, x1);
                       out.counts[e] += static_cast<std::uint64_t>(x1 - x0);
                   });
    }
};

// The mean gradients of a block.
struct MeanGradients {
    template <typename Isa>
    static VESMARK_INLINE void run(const LabelVolume &volume, const float *gradient, const TetMesh &mesh,
                                   threads::Block block, ScanBox *boxes, GradientSums *sums,
                                   double *elementGradients) {
        for (std::size_t e = block.begin; e < block.end; ++e) {
            double t[4][3];
            vertices(mesh, e, t);
            boxes[e] = scanBox(t, volume, false);
            sums[e] = GradientSums{{0.0, 0.0, 0.0}, 0};
        }
        forEachRun(volume, block, boxes,
                   [&](std::size_t e, std::int64_t, std::int64_t, std::int64_t x0, std::int64_t x1,
                       std::size_t rowOffset) { addGradientRun(sums[e], GradientRow(gradient, volume, rowOffset), x0, x1); });
        for (std::size_t e = block.begin; e < block.end; ++e) {
            const auto k = static_cast<double>(sums[e].count);  // 0 voxels: 0 / 0
            for (int d = 0; d < 3; ++d) elementGradients[3 * e + d] = sums[e].s[d] / k;
        }
    }
};

// ---- assembly by node ----------------------------------------------------------------------

// Copies n doubles to `to` with non-temporal stores: a row of a matrix far larger than the
// caches is written once and not read back here.
VESMARK_INLINE void streamOut(double *to, const double *from, std::size_t n) {
    const auto address = reinterpret_cast<std::uintptr_t>(to);
#if VESMARK_X86
    if (address % 8 == 0) {
        std::size_t i = 0;
        if (n && address % 16) to[0] = from[0], i = 1;
        for (; i + 2 <= n; i += 2) _mm_stream_pd(to + i, _mm_loadu_pd(from + i));
        if (i < n) to[i] = from[i];
        return;
    }
#endif
    (void)address;
    std::copy(from, from + n, to);  // plain stores (an array not aligned to its elements)
}

// Makes the streamed stores visible to later loads of other threads.
VESMARK_INLINE void streamFence() {
#if VESMARK_X86
    _mm_sfence();
#endif
}

// Rows 3 n + a of the nodes n of `nodes`: each built in a cleared buffer of one row from the
// elements at n, streamed out whole (which also clears the rest of the row), and cleared again
// where the elements wrote.
void assembleMatrixRows(const TetMesh &mesh, const NodeIncidences &incidences, const PerVertex *sums,
                        const std::uint64_t *counts, threads::Block nodes, double *globalMatrix) {
    const std::size_t dofs = 3 * mesh.nnodes;
    std::vector<double> buffer(dofs, 0.0);
    double *row = buffer.data();
    const auto elementSums = [&](std::uint64_t e) {
        return counts[e] ? reinterpret_cast<const double *>(sums + 24 * e) : nullptr;
    };
    for (std::size_t node = nodes.begin; node < nodes.end; ++node) {
        const std::uint64_t *begin = incidences.entries.data() + incidences.start[node];
        const std::uint64_t *end = incidences.entries.data() + incidences.start[node + 1];
        for (int a = 0; a < 3; ++a) {
            forEachRowTerm(mesh, begin, end, a, elementSums, [&](std::size_t column, double term) { row[column] += term; });
            streamOut(globalMatrix + (3 * node + a) * dofs, row, dofs);
            for (const std::uint64_t *i = begin; i < end; ++i) {
                const std::uint32_t *vertexNodes = mesh.connectivity + 4 * (*i / 4);
                for (int q = 0; q < 4; ++q) std::fill_n(row + 3 * std::size_t(vertexNodes[q]), 3, 0.0);
            }
        }
    }
    streamFence();
}

// Entries 3 n + a of the nodes n of `nodes`: the elements at n in increasing order.
void assembleVectorEntries(const NodeIncidences &incidences, const PerVertex *sums, const std::uint64_t *counts,
                           threads::Block nodes, double *globalVector) {
    for (std::size_t node = nodes.begin; node < nodes.end; ++node) {
        double entry[3] = {0.0, 0.0, 0.0};
        for (std::uint64_t i = incidences.start[node]; i < incidences.start[node + 1]; ++i) {
            const std::uint64_t e = incidences.entries[i] / 4, p = incidences.entries[i] % 4;
            if (counts[e] == 0) continue;
            for (int a = 0; a < 3; ++a) entry[a] += sums[3 * e + a][p];
        }
        for (int a = 0; a < 3; ++a) globalVector[3 * node + a] = entry[a];
    }
}

// Groups of four sums, aligned to 32 bytes as the AVX2 variants read them.
struct SumArray {
    PerVertex *data;
    explicit SumArray(std::size_t count)
        : data(static_cast<PerVertex *>(std::aligned_alloc(alignof(PerVertex), count * sizeof(PerVertex)))) {
        if (!data) throw std::bad_alloc();
    }
    SumArray(const SumArray &) = delete;
    SumArray &operator=(const SumArray &) = delete;
    ~SumArray() { std::free(data); }
};

// Storage for the sums of `count` elements, sumsPerElement groups of four each.
struct ElementStorage {
    std::unique_ptr<ShapeValues[]> shapes;
    std::unique_ptr<ScanBox[]> boxes;
    SumArray sums;
    std::unique_ptr<std::uint64_t[]> counts;
    ElementStorage(std::size_t count, std::size_t sumsPerElement)
        : shapes(uninitialised<ShapeValues>(count)),
          boxes(uninitialised<ScanBox>(count)),
          sums(sumsPerElement * count),
          counts(uninitialised<std::uint64_t>(count)) {}
    ElementSums view(std::size_t sumsPerElement, std::size_t base = 0) const {
        return {shapes.get(), boxes.get(), sums.data, counts.get(), sumsPerElement, base};
    }
};

}  // namespace
}  // namespace mesh

using namespace mesh;

void computeElementMatrices(const LabelVolume &volume, const float *gradient, const TetMesh &mesh, std::size_t begin,
                            std::size_t end, double *sums, std::uint64_t *counts, int threads) {
    if (end <= begin) return;
    auto shapes = uninitialised<ShapeValues>(end - begin);
    auto boxes = uninitialised<ScanBox>(end - begin);
    const ElementSums out{shapes.get(), boxes.get(), reinterpret_cast<PerVertex *>(sums), counts, 24, begin};
    threads::parallel(threads::count(threads), [&](std::size_t t, std::size_t team) {
        const threads::Block part = threads::block(end - begin, t, team);
        kernel::dispatch<MatrixSums>(volume, gradient, mesh, threads::Block{begin + part.begin, begin + part.end}, out);
    });
}

void computeGradientPerTet(const LabelVolume &volume, const float *gradient, const TetMesh &mesh,
                           double *elementGradients, std::size_t clearCount) {
    std::fill(elementGradients, elementGradients + clearCount, 0.0);
    if (mesh.nelem == 0) return;
    auto boxes = uninitialised<ScanBox>(mesh.nelem);
    auto sums = uninitialised<GradientSums>(mesh.nelem);
    threads::parallel(threads::count(), [&](std::size_t t, std::size_t team) {
        kernel::dispatch<MeanGradients>(volume, gradient, mesh, threads::block(mesh.nelem, t, team), boxes.get(),
                                        sums.get(), elementGradients);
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
    const ElementStorage storage(mesh.nelem, 24);
    const ElementSums out = storage.view(24);
    threads::parallel(threads::count(), [&](std::size_t t, std::size_t team) {
        kernel::dispatch<MatrixSums>(volume, gradient, mesh, threads::block(mesh.nelem, t, team), out);
#pragma omp barrier
        assembleMatrixRows(mesh, incidences, out.sums, out.counts, threads::block(mesh.nnodes, t, team), globalMatrix);
    });
}

void computeDICglobalVector(const LabelVolume &volume, const float *gradient, const float *image1,
                            const float *image2, const TetMesh &mesh, double *globalVector) {
    if (mesh.nelem == 0) {
        std::fill(globalVector, globalVector + 3 * mesh.nnodes, 0.0);
        return;
    }
    const NodeIncidences incidences(mesh);
    const ElementStorage storage(mesh.nelem, 3);
    const ElementSums out = storage.view(3);
    threads::parallel(threads::count(), [&](std::size_t t, std::size_t team) {
        kernel::dispatch<VectorSums>(volume, gradient, image1, image2, mesh, threads::block(mesh.nelem, t, team), out);
#pragma omp barrier
        assembleVectorEntries(incidences, out.sums, out.counts, threads::block(mesh.nnodes, t, team), globalVector);
    });
}
