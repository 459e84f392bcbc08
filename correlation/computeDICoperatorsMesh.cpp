#include "computeDICoperatorsMesh.hpp"

#include <omp.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "cpu_features.hpp"

namespace {

using TetVertices = Eigen::Matrix<double, 4, 3, Eigen::RowMajor>;        // row v: (z, y, x) of vertex v
using ShapeCoefficients = Eigen::Matrix<double, 4, 4, Eigen::RowMajor>;  // row v: (a, b, c, d) of N_v
using ElementMatrix = Eigen::Matrix<double, 12, 12, Eigen::RowMajor>;
using ElementVector = Eigen::Matrix<double, 12, 1>;

TetVertices tetVertices(const TetMesh &mesh, std::size_t e) {
    TetVertices vertices;
    for (int v = 0; v < 4; ++v) {
        const std::uint64_t node = mesh.connectivity[4 * e + v];
        for (int d = 0; d < 3; ++d) vertices(v, d) = mesh.nodes[3 * node + d];
    }
    return vertices;
}

// ---- element kernels -----------------------------------------------------------------------

// First-row expansion; every product and difference is rounded to single precision.
float determinant3(const float m[3][3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// (A^-1)^T for the rows (1, z, y, x) of the vertices: the determinant of A in double from the
// unrounded coordinates, the cofactors in single precision from rounded ones, and the quotient
// in double. A flat tetrahedron divides by zero.
ShapeCoefficients shapeFunc(TetVertices t) {
    const double z0 = t(0, 0), z1 = t(1, 0), z2 = t(2, 0), z3 = t(3, 0);
    const double y0 = t(0, 1), y1 = t(1, 1), y2 = t(2, 1), y3 = t(3, 1);
    const double x0 = t(0, 2), x1 = t(1, 2), x2 = t(2, 2), x3 = t(3, 2);
    const double det = (z1 - z0) * (y2 * x3 - y3 * x2) - (z2 - z0) * (y1 * x3 - y3 * x1) +
                       (z3 - z0) * (y1 * x2 - y2 * x1) + (z2 - z1) * (y0 * x3 - y3 * x0) -
                       (z3 - z1) * (y0 * x2 - y2 * x0) + (z3 - z2) * (y0 * x1 - y1 * x0);
    float a[4][4];
    for (int v = 0; v < 4; ++v) {
        a[v][0] = 1.0f;
        for (int d = 0; d < 3; ++d) a[v][d + 1] = static_cast<float>(t(v, d));
    }
    ShapeCoefficients coefficients;
    for (int v = 0; v < 4; ++v) {
        for (int k = 0; k < 4; ++k) {
            float minor[3][3];
            for (int r = 0, row = 0; row < 4; ++row) {
                if (row == v) continue;
                for (int c = 0, column = 0; column < 4; ++column) {
                    if (column != k) minor[r][c++] = a[row][column];
                }
                ++r;
            }
            float cofactor = determinant3(minor);
            if ((v + k) % 2) cofactor = -cofactor;
            coefficients(v, k) = static_cast<double>(cofactor) / det;
        }
    }
    return coefficients;
}

// The voxels an element may own, lo <= p <= hi on every axis. The bounds follow the bounding
// box of the vertices clamped to the volume (a NaN coordinate moves neither bound): first =
// floor(lo), last = ceil(hi). `strict` drops the planes p = last.
struct ScanBox {
    std::int64_t lo[3], hi[3];
};

ScanBox scanBox(const TetVertices &t, const LabelVolume &volume, bool strict) {
    const std::size_t extent[3] = {volume.nz, volume.ny, volume.nx};
    ScanBox box;
    for (int d = 0; d < 3; ++d) {
        const double n = static_cast<double>(extent[d]);
        double lo = n, hi = 0.0;
        for (int v = 0; v < 4; ++v) {
            const double c = t(v, d);
            if (lo > c) lo = std::max(c, 0.0);
            if (c > hi) hi = std::min(c, n - 1.0);
        }
        box.lo[d] = static_cast<std::int64_t>(std::floor(lo));
        box.hi[d] = static_cast<std::int64_t>(std::ceil(hi)) - (strict ? 1 : 0);
        if (extent[d] == 0) box.hi[d] = -1;
    }
    return box;
}

// Flat indices of the voxels of each label below nelem, ascending (C order) within a label.
// A counting sort: one count row per chunk of the volume, chunks taken in order, so each
// label's voxels arrive chunk after chunk. Index is uint32 when the volume allows it.
template <typename Index>
struct LabelBuckets {
    std::vector<Index> start;  // nelem + 1: element e owns voxel[start[e] .. start[e + 1])
    std::vector<Index> voxel;
};

template <typename Index>
LabelBuckets<Index> bucketLabels(const LabelVolume &volume, std::size_t nelem) {
    const std::uint32_t *labels = volume.labels;
    const std::size_t count = volume.nz * volume.ny * volume.nx;
    // At most as many count cells as voxels, whatever the number of threads.
    const std::size_t threads = static_cast<std::size_t>(omp_get_max_threads());
    const std::size_t chunks = std::max<std::size_t>(1, std::min(threads, count / std::max<std::size_t>(nelem, 1)));
    auto part = [](std::size_t total, std::size_t parts, std::size_t k) {
        return total / parts * k + std::min(k, total % parts);
    };
    std::vector<Index> counts(chunks * nelem, 0);
    std::vector<Index> blockStart(chunks + 1, 0);
    LabelBuckets<Index> buckets;
    buckets.start.resize(nelem + 1);

#pragma omp parallel for schedule(static)
    for (std::int64_t c = 0; c < static_cast<std::int64_t>(chunks); ++c) {
        Index *row = counts.data() + c * nelem;
        const std::size_t end = part(count, chunks, c + 1);
        for (std::size_t i = part(count, chunks, c); i < end; ++i) {
            const std::uint32_t e = labels[i];
            if (e < nelem) ++row[e];
        }
    }
    // Exclusive prefix over (element, chunk), in blocks of elements.
#pragma omp parallel for schedule(static)
    for (std::int64_t b = 0; b < static_cast<std::int64_t>(chunks); ++b) {
        Index total = 0;
        for (std::size_t e = part(nelem, chunks, b); e < part(nelem, chunks, b + 1); ++e) {
            for (std::size_t c = 0; c < chunks; ++c) total += counts[c * nelem + e];
        }
        blockStart[b + 1] = total;
    }
    for (std::size_t b = 0; b < chunks; ++b) blockStart[b + 1] += blockStart[b];
#pragma omp parallel for schedule(static)
    for (std::int64_t b = 0; b < static_cast<std::int64_t>(chunks); ++b) {
        Index running = blockStart[b];
        for (std::size_t e = part(nelem, chunks, b); e < part(nelem, chunks, b + 1); ++e) {
            buckets.start[e] = running;
            for (std::size_t c = 0; c < chunks; ++c) {
                const Index n = counts[c * nelem + e];
                counts[c * nelem + e] = running;
                running += n;
            }
        }
    }
    buckets.start[nelem] = blockStart[chunks];
    buckets.voxel.resize(blockStart[chunks]);

#pragma omp parallel for schedule(static)
    for (std::int64_t c = 0; c < static_cast<std::int64_t>(chunks); ++c) {
        Index *next = counts.data() + c * nelem;
        const std::size_t end = part(count, chunks, c + 1);
        for (std::size_t i = part(count, chunks, c); i < end; ++i) {
            const std::uint32_t e = labels[i];
            if (e < nelem) buckets.voxel[next[e]++] = static_cast<Index>(i);
        }
    }
    return buckets;
}

// Visits the element's voxels inside `box`, in C order: onRow(z, y) when a new row starts,
// then onVoxel(i, x) per voxel. The voxels ascend, so the row is found by division only when
// the next voxel lies beyond the following row.
template <typename Index, typename OnRow, typename OnVoxel>
VESMARK_INLINE void walkElement(const Index *voxel, const Index *end, const LabelVolume &volume,
                                const ScanBox &box, OnRow onRow, OnVoxel onVoxel) {
    const std::uint64_t nx = volume.nx, ny = volume.ny;
    std::uint64_t rowStart = 0, rowEnd = 0, z = 0, y = 0;
    bool rowInBox = false;
    for (; voxel != end; ++voxel) {
        const std::uint64_t i = *voxel;
        if (i >= rowEnd) {
            if (i < rowEnd + nx && rowEnd != 0) {
                rowStart = rowEnd;
                if (++y == ny) y = 0, ++z;
            } else {
                const std::uint64_t row = i / nx;
                z = row / ny;
                y = row - z * ny;
                rowStart = row * nx;
            }
            rowEnd = rowStart + nx;
            const auto zi = static_cast<std::int64_t>(z), yi = static_cast<std::int64_t>(y);
            rowInBox = box.lo[0] <= zi && zi <= box.hi[0] && box.lo[1] <= yi && yi <= box.hi[1];
            if (rowInBox) onRow(static_cast<double>(z), static_cast<double>(y));
        }
        if (!rowInBox) continue;
        const auto x = static_cast<std::int64_t>(i - rowStart);
        if (x < box.lo[2] || x > box.hi[2]) continue;
        onVoxel(i, static_cast<double>(x));
    }
}

// N_v = ((b_v z + a_v) + c_v y) + d_v x: the part before d_v x is the same for a whole row.
struct ShapeValues {
    double coefficient[4][4];
    ShapeValues() = default;
    explicit ShapeValues(const ShapeCoefficients &c) {
        for (int v = 0; v < 4; ++v)
            for (int k = 0; k < 4; ++k) coefficient[v][k] = c(v, k);
    }
    VESMARK_INLINE void rowPart(double z, double y, double part[4]) const {
        for (int v = 0; v < 4; ++v) part[v] = (coefficient[v][1] * z + coefficient[v][0]) + coefficient[v][2] * y;
    }
    VESMARK_INLINE void at(const double part[4], double x, double N[4]) const {
        for (int v = 0; v < 4; ++v) N[v] = part[v] + coefficient[v][3] * x;
    }
};

template <typename Index>
struct ElementVoxels {
    const Index *begin, *end;
};

template <typename Index>
Eigen::Vector3d elementaryGradient(const ElementVoxels<Index> &voxels, const LabelVolume &volume,
                                   const float *gradient, const TetVertices &vertices) {
    const std::size_t count = volume.nz * volume.ny * volume.nx;
    const float *g0 = gradient, *g1 = gradient + count, *g2 = gradient + 2 * count;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0;
    std::uint64_t k = 0;
    walkElement(
        voxels.begin, voxels.end, volume, scanBox(vertices, volume, false), [](double, double) {},
        [&](std::uint64_t i, double) {
            s0 += static_cast<double>(g0[i]);
            s1 += static_cast<double>(g1[i]);
            s2 += static_cast<double>(g2[i]);
            ++k;
        });
    const auto n = static_cast<double>(k);
    return {s0 / n, s1 / n, s2 / n};
}

// E[3p + a][3q + b] += (P_ab N_q) N_p for one voxel: the products P_ab N_q form a 3 x 12 table,
// and each row of E adds one row of it times N_p, twelve independent sums side by side.
VESMARK_INLINE void addMatrixVoxel(double *E, const double P[3][3], const double N[4]) {
    double t[3][12];
    for (int a = 0; a < 3; ++a)
        for (int q = 0; q < 4; ++q)
            for (int b = 0; b < 3; ++b) t[a][3 * q + b] = P[a][b] * N[q];
    for (int p = 0; p < 4; ++p) {
        for (int a = 0; a < 3; ++a) {
            double *row = E + (3 * p + a) * 12;
            for (int c = 0; c < 12; ++c) row[c] += t[a][c] * N[p];
        }
    }
}

template <typename Index>
VESMARK_INLINE ElementMatrix elementaryMatrixBody(const ElementVoxels<Index> &voxels, const LabelVolume &volume,
                                                  const float *gradient, const TetVertices &vertices) {
    const std::size_t count = volume.nz * volume.ny * volume.nx;
    const float *g0 = gradient, *g1 = gradient + count, *g2 = gradient + 2 * count;
    const ShapeValues shape(shapeFunc(vertices));
    double part[4] = {};
    ElementMatrix E = ElementMatrix::Zero();
    double *e = E.data();
    walkElement(
        voxels.begin, voxels.end, volume, scanBox(vertices, volume, false),
        [&](double z, double y) { shape.rowPart(z, y, part); },
        [&](std::uint64_t i, double x) {
            const float g[3] = {g0[i], g1[i], g2[i]};
            double P[3][3];
            for (int a = 0; a < 3; ++a)
                for (int b = a; b < 3; ++b) P[a][b] = P[b][a] = static_cast<double>(g[a] * g[b]);
            double N[4];
            shape.at(part, x, N);
            addMatrixVoxel(e, P, N);
        });
    return E;
}

template <typename Index>
ElementMatrix elementaryMatrixBaseline(const ElementVoxels<Index> &voxels, const LabelVolume &volume,
                                       const float *gradient, const TetVertices &vertices) {
    return elementaryMatrixBody(voxels, volume, gradient, vertices);
}

template <typename Index>
VESMARK_TARGET_AVX2 ElementMatrix elementaryMatrixAvx2(const ElementVoxels<Index> &voxels,
                                                       const LabelVolume &volume, const float *gradient,
                                                       const TetVertices &vertices) {
    return elementaryMatrixBody(voxels, volume, gradient, vertices);
}

template <typename Index>
ElementMatrix elementaryMatrix(const ElementVoxels<Index> &voxels, const LabelVolume &volume, const float *gradient,
                               const TetVertices &vertices) {
    return cpu::hasAvx2() ? elementaryMatrixAvx2(voxels, volume, gradient, vertices)
                          : elementaryMatrixBaseline(voxels, volume, gradient, vertices);
}

// The upper faces of the bounding box are left out (strict scan).
template <typename Index>
ElementVector elementaryVector(const ElementVoxels<Index> &voxels, const LabelVolume &volume, const float *gradient,
                               const float *image1, const float *image2, const TetVertices &vertices) {
    const std::size_t count = volume.nz * volume.ny * volume.nx;
    const float *g0 = gradient, *g1 = gradient + count, *g2 = gradient + 2 * count;
    const ShapeValues shape(shapeFunc(vertices));
    double part[4] = {};
    double F[12] = {};
    walkElement(
        voxels.begin, voxels.end, volume, scanBox(vertices, volume, true),
        [&](double z, double y) { shape.rowPart(z, y, part); },
        [&](std::uint64_t i, double x) {
            const auto r = static_cast<double>(image1[i] - image2[i]);
            double N[4];
            shape.at(part, x, N);
            const double g[3] = {g0[i], g1[i], g2[i]};
            for (int p = 0; p < 4; ++p) {
                const double Nr = N[p] * r;
                for (int a = 0; a < 3; ++a) F[3 * p + a] += Nr * g[a];
            }
        });
    return Eigen::Map<ElementVector>(F);
}

// ---- assembly ------------------------------------------------------------------------------

// Runs `perElement(e, voxels)` over the elements in static contiguous blocks, with the voxel
// indices in the narrowest type the volume allows.
template <typename Index, typename PerElement>
void forEachElementT(const LabelVolume &volume, std::size_t nelem, PerElement perElement) {
    const LabelBuckets<Index> buckets = bucketLabels<Index>(volume, nelem);
    const Index *voxel = buckets.voxel.data();
    const Index *start = buckets.start.data();
#pragma omp parallel
    {
        const bool shared = omp_get_num_threads() > 1;
#pragma omp for schedule(static)
        for (std::int64_t e = 0; e < static_cast<std::int64_t>(nelem); ++e) {
            perElement(static_cast<std::size_t>(e), ElementVoxels<Index>{voxel + start[e], voxel + start[e + 1]},
                       shared);
        }
    }
}

template <typename PerElement>
void forEachElement(const LabelVolume &volume, std::size_t nelem, PerElement perElement) {
    if (volume.nz * volume.ny * volume.nx <= std::numeric_limits<std::uint32_t>::max()) {
        forEachElementT<std::uint32_t>(volume, nelem, perElement);
    } else {
        forEachElementT<std::uint64_t>(volume, nelem, perElement);
    }
}

// Several threads may add into one entry; a lone thread adds plainly, in element order.
inline void addInto(double &entry, double value, bool shared) {
    if (shared) {
#pragma omp atomic
        entry += value;
    } else {
        entry += value;
    }
}

}  // namespace

void computeGradientPerTet(const LabelVolume &volume, const float *gradient, const TetMesh &mesh,
                           double *elementGradients, std::size_t clearCount) {
    std::fill(elementGradients, elementGradients + clearCount, 0.0);
    if (mesh.nelem == 0) return;
    forEachElement(volume, mesh.nelem, [&](std::size_t e, const auto &voxels, bool) {
        const Eigen::Vector3d mean = elementaryGradient(voxels, volume, gradient, tetVertices(mesh, e));
        for (int d = 0; d < 3; ++d) elementGradients[3 * e + d] = mean[d];
    });
}

void computeDICglobalMatrix(const LabelVolume &volume, const float *gradient, const TetMesh &mesh,
                            double *globalMatrix) {
    const std::size_t dofs = 3 * mesh.nnodes;
    std::fill(globalMatrix, globalMatrix + dofs * dofs, 0.0);
    if (mesh.nelem == 0) return;
    forEachElement(volume, mesh.nelem, [&](std::size_t e, const auto &voxels, bool shared) {
        // Without voxels the element matrix is +0.0 throughout and adds nothing.
        if (voxels.begin == voxels.end) return;
        const ElementMatrix E = elementaryMatrix(voxels, volume, gradient, tetVertices(mesh, e));
        const std::uint32_t *node = mesh.connectivity + 4 * e;
        for (int p = 0; p < 4; ++p) {
            for (int a = 0; a < 3; ++a) {
                double *row = globalMatrix + (3 * std::size_t(node[p]) + a) * dofs;
                for (int q = 0; q < 4; ++q) {
                    for (int b = 0; b < 3; ++b) addInto(row[3 * std::size_t(node[q]) + b], E(3 * p + a, 3 * q + b), shared);
                }
            }
        }
    });
}

void computeDICglobalVector(const LabelVolume &volume, const float *gradient, const float *image1,
                            const float *image2, const TetMesh &mesh, double *globalVector) {
    std::fill(globalVector, globalVector + 3 * mesh.nnodes, 0.0);
    if (mesh.nelem == 0) return;
    forEachElement(volume, mesh.nelem, [&](std::size_t e, const auto &voxels, bool shared) {
        if (voxels.begin == voxels.end) return;
        const ElementVector F = elementaryVector(voxels, volume, gradient, image1, image2, tetVertices(mesh, e));
        const std::uint32_t *node = mesh.connectivity + 4 * e;
        for (int p = 0; p < 4; ++p) {
            for (int a = 0; a < 3; ++a) addInto(globalVector[3 * std::size_t(node[p]) + a], F[3 * p + a], shared);
        }
    });
}

// ---- mesh transformation -------------------------------------------------------------------

namespace {

// What a voxel needs of its element: shape functions, vertex displacements, scan box.
struct ElementMap {
    ShapeValues shape;
    double displacement[4][3];
    ScanBox box;
};

// Each voxel is written by its own element only, so the volume is walked row by row, each
// labelled voxel looking up its element; the result is that of any element order.
VESMARK_INLINE void transformRow(const float *source, const LabelVolume &volume, float *deformed,
                                 const std::vector<ElementMap> &maps, std::uint64_t row) {
    const std::uint64_t nx = volume.nx, ny = volume.ny;
    const std::int64_t z = static_cast<std::int64_t>(row / ny), y = static_cast<std::int64_t>(row % ny);
    const std::uint32_t *labels = volume.labels + row * nx;
    float *out = deformed + row * nx;
    const double extent[3] = {double(volume.nz), double(volume.ny), double(volume.nx)};
    const std::uint64_t plane = ny * nx;
    const std::size_t nelem = maps.size();

    std::uint64_t current = std::numeric_limits<std::uint64_t>::max();
    const ElementMap *map = nullptr;
    double part[4] = {};
    bool rowInBox = false;
    for (std::uint64_t xi = 0; xi < nx; ++xi) {
        const std::uint32_t e = labels[xi];
        if (e >= nelem) continue;
        if (e != current) {
            current = e;
            map = &maps[e];
            const ScanBox &box = map->box;
            rowInBox = box.lo[0] <= z && z <= box.hi[0] && box.lo[1] <= y && y <= box.hi[1];
            if (rowInBox) map->shape.rowPart(double(z), double(y), part);
        }
        const auto x = static_cast<std::int64_t>(xi);
        if (!rowInBox || x < map->box.lo[2] || x > map->box.hi[2]) continue;

        double N[4];
        map->shape.at(part, double(x), N);
        const double p[3] = {double(z), double(y), double(x)};
        double weight[3][2];
        std::int64_t corner[3];
        bool inside = true;
        for (int d = 0; d < 3; ++d) {
            const double(*D)[3] = map->displacement;
            const double u = D[0][d] * N[0] + D[1][d] * N[1] + D[2][d] * N[2] + D[3][d] * N[3];
            const double s = p[d] - u;
            // 1 <= floor(s) <= n - 2; NaN fails.
            inside = inside && s >= 1.0 && s < extent[d] - 1.0;
            const double f = std::floor(s);
            corner[d] = inside ? static_cast<std::int64_t>(f) : 0;
            weight[d][0] = 1.0 - (s - f);
            weight[d][1] = s - f;
        }
        if (!inside) continue;
        const float *base = source + corner[0] * plane + corner[1] * nx + corner[2];
        double sum = 0.0;
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b)
                for (int k = 0; k < 2; ++k)
                    sum += static_cast<double>(base[a * plane + b * nx + k]) * weight[0][a] * weight[1][b] * weight[2][k];
        out[xi] = static_cast<float>(sum);
    }
}

void transformRowsBaseline(const float *source, const LabelVolume &volume, float *deformed,
                           const std::vector<ElementMap> &maps, std::int64_t rows) {
#pragma omp for schedule(static)
    for (std::int64_t row = 0; row < rows; ++row) transformRow(source, volume, deformed, maps, row);
}

VESMARK_TARGET_AVX2 void transformRowsAvx2(const float *source, const LabelVolume &volume, float *deformed,
                                           const std::vector<ElementMap> &maps, std::int64_t rows) {
#pragma omp for schedule(static)
    for (std::int64_t row = 0; row < rows; ++row) transformRow(source, volume, deformed, maps, row);
}

// Requests beyond this gain nothing and could exhaust the system's threads.
constexpr int maximumThreads = 1024;

}  // namespace

void applyMeshTransformation(const float *sourceImage, const LabelVolume &volume, float *deformedImage,
                             const TetMesh &mesh, const double *displacements, int nThreads) {
    const std::uint64_t rows = volume.nz * volume.ny;
    if (mesh.nelem == 0 || rows == 0 || volume.nx == 0) return;
    const int threads = nThreads > 0 ? std::min(nThreads, maximumThreads) : omp_get_max_threads();
    std::vector<ElementMap> maps(mesh.nelem);
#pragma omp parallel num_threads(threads)
    {
#pragma omp for schedule(static)
        for (std::int64_t e = 0; e < static_cast<std::int64_t>(mesh.nelem); ++e) {
            const TetVertices vertices = tetVertices(mesh, e);
            ElementMap &map = maps[e];
            map.shape = ShapeValues(shapeFunc(vertices));
            map.box = scanBox(vertices, volume, false);
            for (int v = 0; v < 4; ++v) {
                const std::uint64_t node = mesh.connectivity[4 * e + v];
                for (int d = 0; d < 3; ++d) map.displacement[v][d] = displacements[3 * node + d];
            }
        }
        if (cpu::hasAvx2()) {
            transformRowsAvx2(sourceImage, volume, deformedImage, maps, static_cast<std::int64_t>(rows));
        } else {
            transformRowsBaseline(sourceImage, volume, deformedImage, maps, static_cast<std::int64_t>(rows));
        }
    }
}
