// The deformation of an image by a mesh displacement field: every labelled voxel p takes the
// trilinear sample of the source at p - u(p), u interpolated by the shape functions of p's
// element.
//
// Row by row: first the source positions of the row's voxels, run by run of one element
// (labelRuns.hpp), then the samples, a group of voxels at a time. Both are written once over a
// group of lanes (simd::Vector<double, N>, or one double); how the corners of a group are
// loaded and how a group's floor and bit mask are taken are the only parts that differ between
// instruction sets (SampleLanes below, and Avx2SampleLanes in transformationAvx2.hpp).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "elementGeometry.hpp"
#include "kernel.hpp"
#include "labelRuns.hpp"
#include "mesh.hpp"

namespace mesh {
namespace {

// ---- elements ------------------------------------------------------------------------------

// What a voxel needs of its element: shape functions, vertex displacements, scan box.
struct ElementMap {
    ShapeValues shape;
    double displacement[3][4];  // [d][v]: the displacement of vertex v along axis d
    ScanBox box;
};

// The maps of elements e0, e0 + 1, ..., one per lane of E (or element e0 alone).
template <typename E>
VESMARK_INLINE void elementMaps(const TetMesh &mesh, const double *displacements, const LabelVolume &volume,
                                std::size_t e0, ElementMap *maps) {
    constexpr int L = simd::laneCount<E>;
    double raw[4][3][L];
    for (int l = 0; l < L; ++l) {
        double t[4][3];
        vertices(mesh, e0 + l, t);
        for (int v = 0; v < 4; ++v)
            for (int d = 0; d < 3; ++d) raw[v][d][l] = t[v][d];
    }
    E t[4][3], coefficients[4][4];
    for (int v = 0; v < 4; ++v)
        for (int d = 0; d < 3; ++d) t[v][d] = simd::load<E>(raw[v][d]);
    shapeCoefficients(t, coefficients);
    double k[4][4][L], lo[3][L], hi[3][L];
    for (int v = 0; v < 4; ++v)
        for (int c = 0; c < 4; ++c) simd::store(k[v][c], coefficients[v][c]);
    const std::size_t extent[3] = {volume.nz, volume.ny, volume.nx};
    for (int d = 0; d < 3; ++d) {
        E low, high;
        clampedBounds(t, d, static_cast<double>(extent[d]), low, high);
        simd::store(lo[d], low);
        simd::store(hi[d], high);
    }
    for (int l = 0; l < L; ++l) {
        ElementMap &map = maps[e0 + l];
        double own[4][4];
        for (int v = 0; v < 4; ++v)
            for (int c = 0; c < 4; ++c) own[v][c] = k[v][c][l];
        map.shape = ShapeValues(own);
        for (int d = 0; d < 3; ++d) setScanLimits(map.box, d, lo[d][l], hi[d][l], extent[d], false);
        for (int v = 0; v < 4; ++v) {
            const std::uint64_t node = mesh.connectivity[4 * (e0 + l) + v];
            for (int d = 0; d < 3; ++d) map.displacement[d][v] = displacements[3 * node + d];
        }
    }
}

// ---- source positions ----------------------------------------------------------------------

// s = p - u(p) of voxels x (lanes of V) of a row run of one element: N_v = rowPart_v + d_v x,
// u_d = ((D_0d N_0 + D_1d N_1) + D_2d N_2) + D_3d N_3. The coefficients are read one by one
// from memory, each into every lane.
template <typename V>
VESMARK_INLINE void sourcePosition(const ElementMap &map, const double (&rowPart)[4], const V &z, const V &y,
                                   const V &x, V (&s)[3]) {
    // The compiler may not assume what m points to: it reads the twenty coefficients in the
    // loop instead of holding them through a run, which needs more registers than there are
    // and spilled them on every run.
    const ElementMap *m = &map;
    asm("" : "+r"(m));
    const double *d = reinterpret_cast<const double *>(&m->shape.d);
    V N[4];
    for (int v = 0; v < 4; ++v) N[v] = simd::broadcast<V>(rowPart[v]) + simd::broadcast<V>(d[v]) * x;
    const V p[3] = {z, y, x};
    for (int a = 0; a < 3; ++a) {
        const double (&D)[4] = m->displacement[a];
        const V u = simd::broadcast<V>(D[0]) * N[0] + simd::broadcast<V>(D[1]) * N[1] +
                    simd::broadcast<V>(D[2]) * N[2] + simd::broadcast<V>(D[3]) * N[3];
        s[a] = p[a] - u;
    }
}

// The source positions of one row, one array per axis: positions[0] is NaN where the voxel is
// not to be written (and then the other axes hold anything). Arrays reach `padding` values
// past the row, where s[0] is always NaN. xs[i] = i: a run's first group of x loads from there.
struct RowPositions {
    static constexpr std::size_t padding = 16;
    double *s[3];
    const double *xs;
};

// A thread's row positions, in cache lines of its own: threads that wrote to one line would
// pass it back and forth on every row.
struct alignas(64) CacheLine {
    double values[8];
};

struct PositionStorage {
    std::unique_ptr<CacheLine[]> lines;
    RowPositions positions;
    explicit PositionStorage(std::size_t nx) {
        const std::size_t linesPerAxis = (nx + RowPositions::padding + 7) / 8;
        lines.reset(new CacheLine[4 * linesPerAxis]());  // every value defined, even where no run writes
        for (int d = 0; d < 3; ++d) positions.s[d] = lines[d * linesPerAxis].values;
        std::fill(positions.s[0] + nx, positions.s[0] + nx + RowPositions::padding,
                  std::numeric_limits<double>::quiet_NaN());
        double *xs = lines[3 * linesPerAxis].values;
        for (std::size_t i = 0; i < 8 * linesPerAxis; ++i) xs[i] = double(i);
        positions.xs = xs;
    }
};

// A run is taken a group of lanes at a time from its first voxel, with its element's
// coefficients in every lane. The lanes of its last group past the run are then set to NaN by
// one store of a group of NaN after the run (a cheaper way than a mask on every group), and
// the run to its right writes over them. The voxels of a run that are not written (a label of
// no element, or outside its element's box) are set to NaN the same way, so every voxel of
// the row is set, left to right, and the row needs no clearing first.
template <typename V>
VESMARK_INLINE void rowPositions(const LabelVolume &volume, const ElementMap *maps, std::size_t nelem,
                                 std::uint64_t row, const RowPositions &out) {
    constexpr int L = simd::laneCount<V>;
    // The samples read a group past the row's last one; a run's NaN group reaches L past it.
    static_assert(2 * L <= int(RowPositions::padding), "the padding holds less than two groups");
    const std::size_t nx = volume.nx;
    const auto z = static_cast<std::int64_t>(row / volume.ny), y = static_cast<std::int64_t>(row % volume.ny);
    const V stride = simd::broadcast<V>(double(L));
    const V zLanes = simd::broadcast<V>(double(z)), yLanes = simd::broadcast<V>(double(y));
    const V nans = simd::broadcast<V>(std::numeric_limits<double>::quiet_NaN());
    // Voxels [from, to) not written; the last store reaches up to L - 1 voxels past them.
    const auto unwritten = [&](std::int64_t from, std::int64_t to) {
        for (std::int64_t x = from; x < to; x += L) simd::store(out.s[0] + x, nans);
    };
    forEachLabelRun(volume.labels + row * nx, nx, [&](std::uint32_t e, std::size_t x0, std::size_t x1) {
        if (e >= nelem) return unwritten(x0, x1);
        const ElementMap &map = maps[e];
        if (!map.box.holdsRow(z, y)) return unwritten(x0, x1);
        const std::int64_t first = std::max<std::int64_t>(x0, map.box.lo[2]);
        const std::int64_t last = std::min<std::int64_t>(x1 - 1, map.box.hi[2]);
        if (first > last) return unwritten(x0, x1);
        if (std::int64_t(x0) < first) unwritten(x0, first);
        alignas(32) double part[4];
        simd::store(part, map.shape.rowPart(double(z), double(y)));
        V x = simd::load<V>(out.xs + first);
        for (std::int64_t xi = first; xi <= last; xi += L, x += stride) {
            V s[3];
            sourcePosition(map, part, zLanes, yLanes, x, s);
            for (int d = 0; d < 3; ++d) simd::store(out.s[d] + xi, s[d]);
        }
        simd::store(out.s[0] + last + 1, nans);
        if (last + 1 + L < std::int64_t(x1)) unwritten(last + 1 + L, x1);
    });
}

// ---- samples -------------------------------------------------------------------------------

// The source volume as the samples read it.
struct Grid {
    const float *source;
    std::size_t plane, nx, count;
    alignas(32) double upper[3][4];  // n - 1 along each axis, in each of four lanes (loaded as a group)
    std::int64_t line[4];  // offset of corner line ab (z bit a, y bit b) from a cell's first corner
    // The strides of a flat index in double, and the flat index of cell (1, 1, 1).
    double planeStride, rowStride, safeCell;
    explicit Grid(const float *data, const LabelVolume &volume)
        : source(data),
          plane(volume.ny * volume.nx),
          nx(volume.nx),
          count(volume.nz * plane),
          upper{},
          line{0, std::int64_t(nx), std::int64_t(plane), std::int64_t(plane + nx)},
          planeStride(double(plane)),
          rowStride(double(nx)),
          safeCell(double(plane + nx + 1)) {
        const double extent[3] = {double(volume.nz), double(volume.ny), double(volume.nx)};
        for (int d = 0; d < 3; ++d) std::fill(upper[d], upper[d] + 4, extent[d] - 1.0);
    }
};

// The cell of each lane: t = s - floor(s) on each axis, and the flat index of its first corner
// (exact in double: a volume has fewer than 2^52 voxels). A lane that is not sampled takes the
// cell (1, 1, 1), which exists whenever a lane is sampled, and a t of no use. The weights 1 - t
// are formed where they are used: a cell found ahead of its sum holds four vectors, not seven,
// and the loop keeps them in registers.
template <typename V>
struct Cell {
    V t[3];
    V flat;
};

// Sampled where 1 <= s < n - 1 on every axis (NaN fails); returns the sampled lanes as bits.
template <typename V, typename Lanes>
VESMARK_INLINE unsigned cellOf(const Grid &grid, const RowPositions &positions, std::size_t x, Cell<V> &cell) {
    static_assert(simd::laneCount<V> <= 4, "the bounds are stored for four lanes");
    V s[3], f[3];
    for (int d = 0; d < 3; ++d) s[d] = simd::load<V>(positions.s[d] + x);
    const V one = simd::broadcast<V>(1.0);
    const auto inside = (s[0] >= one) & (s[0] < simd::load<V>(grid.upper[0])) & (s[1] >= one) &
                        (s[1] < simd::load<V>(grid.upper[1])) & (s[2] >= one) & (s[2] < simd::load<V>(grid.upper[2]));
    for (int d = 0; d < 3; ++d) {
        Lanes::floor(s[d], f[d]);
        cell.t[d] = s[d] - f[d];
    }
    const V flat = (f[0] * grid.planeStride + f[1] * grid.rowStride) + f[2];
    const V safeCell = simd::broadcast<V>(grid.safeCell);
    cell.flat = inside ? flat : safeCell;
    return Lanes::bits(inside);
}

// The eight corners in the order 000, 001, ..., 111 (z, y, x bits), each term
// ((c w_z) w_y) w_x added to a sum from 0.0, with w[d][0] = 1 - t_d and w[d][1] = t_d.
// corners(ab, c) loads corner line ab: c[0] the corner x, c[1] the corner x + 1.
template <typename V, typename Corners>
VESMARK_INLINE V trilinear(const Cell<V> &cell, const Corners &corners) {
    V w[3][2];
    for (int d = 0; d < 3; ++d) {
        w[d][0] = 1.0 - cell.t[d];
        w[d][1] = cell.t[d];
    }
    V sum{};
    for (int ab = 0; ab < 4; ++ab) {
        V c[2];
        corners.load(ab, c);
        const V &wz = w[0][ab >> 1], &wy = w[1][ab & 1];
        sum += c[0] * wz * wy * w[2][0];
        sum += c[1] * wz * wy * w[2][1];
    }
    return sum;
}

// The baseline: floors and corners lane by lane.
struct SampleLanes {
    template <typename V>
    static VESMARK_INLINE void floor(const V &s, V &f) {
        for (int l = 0; l < simd::laneCount<V>; ++l) simd::setLane(f, l, std::floor(simd::laneOf(s, l)));
    }
    template <typename M>
    static VESMARK_INLINE unsigned bits(const M &mask) {
        unsigned bits = 0;
        for (int l = 0; l < simd::laneCount<M>; ++l) bits |= unsigned(simd::laneOf(mask, l) != 0) << l;
        return bits;
    }
    template <typename V>
    struct Corners {
        const Grid *grid;
        const Cell<V> *cell;
        VESMARK_INLINE void load(int ab, V (&c)[2]) const {
            constexpr int L = simd::laneCount<V>;
            double corner[2][L];
            for (int l = 0; l < L; ++l) {
                const float *at = grid->source + static_cast<std::int64_t>(simd::laneOf(cell->flat, l)) + grid->line[ab];
                corner[0][l] = at[0];
                corner[1][l] = at[1];
            }
            c[0] = simd::load<V>(corner[0]);
            c[1] = simd::load<V>(corner[1]);
        }
    };
    // body(corners), corners loading the corners of the group of `cell`.
    template <typename V, typename Body>
    static VESMARK_INLINE void withCorners(const Grid &grid, const Cell<V> &cell, Body body) {
        body(Corners<V>{&grid, &cell});
    }
};

}  // namespace
}  // namespace mesh

#include "transformationAvx2.hpp"

namespace mesh {
namespace {

// The samples of one row, a group of lanes at a time. The cell of the next group is found
// before the sum of this one: the two are independent, and placed so in the instruction stream
// the processor works on both at once (the sum is a chain of eight additions, the cell a chain
// from the positions' loads through the floor to the weights). The group after the row's last
// lies in the padding, where no voxel is written.
template <typename V, typename Lanes>
VESMARK_INLINE void sampleRow(const Grid &grid, const RowPositions &positions, float *out) {
    constexpr int L = simd::laneCount<V>;
    using Narrow = simd::Vector<float, L>;
    Cell<V> next;
    unsigned nextWritten = cellOf<V, Lanes>(grid, positions, 0, next);
    for (std::size_t x = 0; x < grid.nx; x += L) {
        const Cell<V> cell = next;
        const unsigned written = nextWritten;
        nextWritten = cellOf<V, Lanes>(grid, positions, x + L, next);
        if (written == 0) continue;
        V sum;
        Lanes::withCorners(grid, cell, [&](const auto &corners) VESMARK_LAMBDA_INLINE { sum = trilinear(cell, corners); });
        const Narrow result = simd::convert<Narrow>(sum);
        float *to = out + x;
        if (written == (1u << L) - 1) {
            simd::store(to, result);
        } else {
            for (int l = 0; l < L; ++l)
                if (written >> l & 1) to[l] = simd::laneOf(result, l);
        }
    }
}

// Positions, then samples, of a thread's rows.
struct TransformRows {
    template <typename Isa>
    static VESMARK_INLINE void run(const float *source, const LabelVolume &volume, float *deformed,
                                   const ElementMap *maps, std::size_t nelem, threads::Block rows) {
        using V = simd::Vector<double, simd::lanes<double, Isa>>;
        using Lanes = std::conditional_t<std::is_same_v<Isa, simd::Avx2>, Avx2SampleLanes, SampleLanes>;
        const Grid grid(source, volume);
        const PositionStorage storage(volume.nx);
        for (std::size_t row = rows.begin; row < rows.end; ++row) {
            rowPositions<V>(volume, maps, nelem, row, storage.positions);
            sampleRow<V, Lanes>(grid, storage.positions, deformed + row * volume.nx);
        }
    }
};

// The element maps of a block, a group of elements per step.
struct ElementMaps {
    template <typename Isa>
    static VESMARK_INLINE void run(const TetMesh &mesh, const double *displacements, const LabelVolume &volume,
                                   threads::Block block, ElementMap *maps) {
        using E = simd::Vector<double, simd::lanes<double, Isa>>;
        constexpr std::size_t L = simd::laneCount<E>;
        std::size_t e = block.begin;
        for (; e + L <= block.end; e += L) elementMaps<E>(mesh, displacements, volume, e, maps);
        for (; e < block.end; ++e) elementMaps<double>(mesh, displacements, volume, e, maps);
    }
};

}  // namespace
}  // namespace mesh

using namespace mesh;

void applyMeshTransformation(const float *sourceImage, const LabelVolume &volume, float *deformedImage,
                             const TetMesh &mesh, const double *displacements, int nThreads) {
    const std::uint64_t rows = volume.nz * volume.ny;
    if (mesh.nelem == 0 || rows == 0 || volume.nx == 0) return;
    const std::unique_ptr<ElementMap[]> maps(new ElementMap[mesh.nelem]);
    threads::parallel(threads::count(nThreads), [&](std::size_t t, std::size_t team) {
        kernel::dispatch<ElementMaps>(mesh, displacements, volume, threads::block(mesh.nelem, t, team), maps.get());
#pragma omp barrier
        kernel::dispatch<TransformRows>(sourceImage, volume, deformedImage, maps.get(), std::size_t(mesh.nelem),
                                        threads::block(rows, t, team));
    });
}
