#include "applyPhi.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernel.hpp"

namespace {

// ---- positions ------------------------------------------------------------------------------
//
// The source position of output voxel (i, j, k) along one axis is
//     ((rowPart + p * dx) + t) + c,   rowPart = p_z * dz + p_y * dy,
// with dz = float(i) - c_z, dy = float(j) - c_y, dx = float(k) - c_x, every operation rounded
// to single precision in this order. Indices are global: those of the whole output volume.

// One axis of the source: its row of Phi and its bounds test. A position p is sampled when
// lower <= p < upper (order <= p < n - order in single precision) and the voxel(s) it reads
// lie inside the volume.
struct Axis {
    float pz, py, p;  // Phi's row for this axis: coefficients of dz, dy and dx
    float t;          // translation
    float c;          // centre along this axis
    float lower, upper;
    std::int64_t n;
};

struct Frame {
    Axis axis[3];
    float cz, cy, cx;
    int order;
};

Frame makeFrame(const float *phi, const float *centre, const std::int64_t shape[3], int order) {
    Frame f;
    for (int a = 0; a < 3; ++a) {
        Axis &axis = f.axis[a];
        axis.pz = phi[4 * a];
        axis.py = phi[4 * a + 1];
        axis.p = phi[4 * a + 2];
        axis.t = phi[4 * a + 3];
        axis.c = centre[a];
        axis.lower = static_cast<float>(order);
        axis.upper = static_cast<float>(shape[a] - order);
        axis.n = shape[a];
    }
    f.cz = centre[0];
    f.cy = centre[1];
    f.cx = centre[2];
    f.order = order;
    return f;
}

template <typename F>
VESMARK_INLINE F position(float rowPart, const Axis &a, F dx) {
    return ((rowPart + a.p * dx) + a.t) + a.c;
}

// The parts of the three positions that depend on the output row only.
struct Row {
    float part[3];
    std::int64_t x0;  // global index of the block's first voxel along x
};

Row rowAt(const Frame &f, std::int64_t i, std::int64_t j, std::int64_t x0) {
    const float dz = static_cast<float>(i) - f.cz;
    const float dy = static_cast<float>(j) - f.cy;
    Row row;
    for (int a = 0; a < 3; ++a) row.part[a] = f.axis[a].pz * dz + f.axis[a].py * dy;
    row.x0 = x0;
    return row;
}

// ---- lanes ----------------------------------------------------------------------------------
//
// The sampling arithmetic is written once, over a group of voxels k, k + 1, ... of one row:
// one voxel as plain scalars, or the lanes of a vector of floats (four in the baseline, eight
// with AVX2) whose double-precision part runs as two halves. Vector lanes are exact copies of
// the scalar operations.

template <typename F>
constexpr bool isScalar = std::is_same_v<F, float>;

// Per lane type: the voxel index (64-bit for one voxel, which may address any volume; 32-bit
// in vectors, used only where every index fits), and half of the lanes in single and in
// double precision.
template <typename F, int N = simd::laneCount<F>>
struct LaneTypes {
    using Index = simd::Vector<std::int32_t, N>;
    using Half = simd::Vector<float, N / 2>;
    using Double = simd::Vector<double, N / 2>;
};
template <>
struct LaneTypes<float, 1> {
    using Index = std::int64_t;
    using Half = float;
    using Double = double;
};

template <typename F>
using IndexOf = typename LaneTypes<F>::Index;

// Lanes hN to hN + N - 1 of 2N, or the one voxel.
template <int h, typename V>
VESMARK_INLINE auto half(const V &value) {
    if constexpr (std::is_arithmetic_v<V>) {
        return value;
    } else {
        return simd::half<h>(value);
    }
}

template <typename D, int first, typename F, std::size_t... lane>
VESMARK_INLINE D widenedOf(const F &value, std::index_sequence<lane...>) {
    return D{static_cast<double>(value[first + static_cast<int>(lane)])...};
}

// Lanes first to first + N - 1 of `value` as N doubles, or the one voxel, widened lane by lane
// (GCC 12 splits a __builtin_convertvector from float to double into halves).
template <typename D, int first = 0, typename F>
VESMARK_INLINE D widened(const F &value) {
    if constexpr (std::is_arithmetic_v<F>) {
        return value;
    } else {
        return widenedOf<D, first>(value, std::make_index_sequence<simd::laneCount<D>>{});
    }
}

// The lanes of `low`, then those of `high`; or the one voxel.
template <typename F>
VESMARK_INLINE F joined(const typename LaneTypes<F>::Half &low, const typename LaneTypes<F>::Half &high) {
    if constexpr (isScalar<F>) {
        return low;
    } else {
        return simd::join(low, high);
    }
}

template <typename I, std::size_t... lane>
VESMARK_INLINE I laneNumbers(std::index_sequence<lane...>) {
    return I{static_cast<simd::Lane<I>>(lane)...};
}

// dx of voxels k, k + 1, ...: float(global index) - c_x.
template <typename F>
VESMARK_INLINE F dxAt(const Frame &f, const Row &row, std::int64_t k) {
    if constexpr (isScalar<F>) {
        return static_cast<float>(row.x0 + k) - f.cx;
    } else {
        using I = IndexOf<F>;
        const I lane = laneNumbers<I>(std::make_index_sequence<simd::laneCount<F>>{});
        return simd::convert<F>(lane + static_cast<std::int32_t>(row.x0 + k)) - f.cx;
    }
}

// roundf of a position that is not negative: halves round up. The truncation is exact and
// so is p - truncation.
template <typename F>
VESMARK_INLINE IndexOf<F> rounded(const F &p) {
    const IndexOf<F> r = simd::convert<IndexOf<F>>(p);
    return p - simd::convert<F>(r) >= 0.5f ? r + 1 : r;
}

// floor of a position that is not negative (a truncation), as an index and as a float.
template <typename F>
VESMARK_INLINE IndexOf<F> floored(const F &p, F &floorValue) {
    const IndexOf<F> i = simd::convert<IndexOf<F>>(p);
    floorValue = simd::convert<F>(i);
    return i;
}

// ---- which voxels of a row are written --------------------------------------------------------
//
// Along a row, dx never decreases with k, so each position is monotonic in k (rounding is
// monotonic), in the direction of the sign of p. The test of one axis therefore holds on one
// interval of k, and the voxels of a row that are written form one run: the intersection of
// the three intervals. Only its ends are searched for; every voxel between them passes.
// The monotonicity needs finite row parts and coefficients: with an infinite or NaN one, every
// position of the row is infinite or NaN and no voxel is written.

// Lower half of the test: lower <= p.
VESMARK_INLINE bool aboveLower(const Axis &a, float p) { return a.lower <= p; }

// Upper half: p < upper, and the voxel read (rounded, or floored + 1) lies inside. The index
// part matters when n - order is not exact in single precision, and for nearest sampling in
// [n - 0.5, n), which passes the test but rounds to n. True for every p below 0, so the whole
// predicate goes from true to false as p grows.
VESMARK_INLINE bool belowUpper(const Axis &a, float p, int order) {
    if (!(p < a.upper)) return false;
    if (p < 0.0f) return true;
    float floorValue;
    return (order == 0 ? rounded(p) : floored(p, floorValue) + 1) < a.n;
}

// The first k in [lo, hi) where `holds` is true, `holds` being false then true; hi if none.
// The search gallops from `guess` (any value) and finishes by bisection.
template <typename Predicate>
std::int64_t firstTrue(Predicate holds, std::int64_t lo, std::int64_t hi, std::int64_t guess) {
    std::int64_t no = lo - 1, yes = hi;  // holds(no) is false, holds(yes) is true
    if (guess >= lo && guess < hi) {
        if (holds(guess)) {
            yes = guess;
            for (std::int64_t step = 1; yes - step > no; step *= 2) {
                if (!holds(yes - step)) {
                    no = yes - step;
                    break;
                }
                yes -= step;
            }
        } else {
            no = guess;
            for (std::int64_t step = 1; no + step < yes; step *= 2) {
                if (holds(no + step)) {
                    yes = no + step;
                    break;
                }
                no += step;
            }
        }
    }
    while (yes - no > 1) {
        const std::int64_t middle = no + (yes - no) / 2;
        if (holds(middle)) {
            yes = middle;
        } else {
            no = middle;
        }
    }
    return yes;
}

struct Run {
    std::int64_t begin, end;  // voxels k in [begin, end) of the row
    bool empty() const { return begin >= end; }
};

// The k at which the position along `a` reaches `target`, in real arithmetic: a starting point
// for the search only.
std::int64_t guessCrossing(const Frame &f, const Row &row, int a, float target) {
    const Axis &axis = f.axis[a];
    const double k = static_cast<double>(f.cx) - static_cast<double>(row.x0) +
                     (static_cast<double>(target) - axis.c - axis.t - row.part[a]) / axis.p;
    return k > -1e18 && k < 1e18 ? static_cast<std::int64_t>(k) : -1;
}

// Narrows `run` to its voxels whose position along `a` passes the test. Along the row the
// test first fails on one side (below the lower bound, or above the upper one for a
// decreasing position), then holds, then fails on the other side: the run's ends are probed
// first, and a side is searched only where its end fails.
void narrowRun(const Frame &f, const Row &row, int a, Run &run) {
    const Axis &axis = f.axis[a];
    auto at = [&](std::int64_t k) { return position(row.part[a], axis, dxAt<float>(f, row, k)); };
    const bool increasing = !(axis.p < 0.0f);
    auto enters = [&](std::int64_t k) {
        const float p = at(k);
        return increasing ? aboveLower(axis, p) : belowUpper(axis, p, f.order);
    };
    auto leaves = [&](std::int64_t k) {
        const float p = at(k);
        return increasing ? !belowUpper(axis, p, f.order) : !aboveLower(axis, p);
    };
    if (!enters(run.begin)) {
        const float target = increasing ? axis.lower : axis.upper;
        run.begin = firstTrue(enters, run.begin + 1, run.end, guessCrossing(f, row, a, target));
        if (run.empty()) return;
    }
    if (leaves(run.end - 1)) {
        const float target = increasing ? axis.upper : axis.lower;
        run.end = firstTrue(leaves, run.begin, run.end - 1, guessCrossing(f, row, a, target));
    }
}

Run writtenRun(const Frame &f, const Row &row, std::int64_t count) {
    Run run{0, count};
    if (!std::isfinite(f.cx)) return {0, 0};
    for (int a = 0; a < 3; ++a) {
        const Axis &axis = f.axis[a];
        if (!(std::isfinite(row.part[a]) && std::isfinite(axis.p) && std::isfinite(axis.t) && std::isfinite(axis.c))) {
            return {0, 0};
        }
    }
    for (int a = 0; a < 3 && !run.empty(); ++a) narrowRun(f, row, a, run);
    return run;
}

// The first and last source index read along `a` by voxel k: the rounded position for
// nearest sampling, the floored one and the next for trilinear.
void readRange(const Frame &f, const Row &row, int a, std::int64_t k, std::int64_t &first, std::int64_t &last) {
    const float p = position(row.part[a], f.axis[a], dxAt<float>(f, row, k));
    float floorValue;
    first = f.order == 0 ? rounded(p) : floored(p, floorValue);
    last = first + f.order;
}

// ---- sampling -----------------------------------------------------------------------------

// The source as the kernel reads it: the region's voxels, addressed by global indices.
struct Source {
    const float *data;
    std::int64_t begin[3];  // global index of the region's first voxel
    std::int64_t ny, nx;    // region extents along y and x

    // Flat index in the region of global voxel (z, y, x); in vector lanes every step stays
    // below the region's voxel count.
    template <typename I>
    VESMARK_INLINE I offset(I z, I y, I x) const {
        using E = std::conditional_t<std::is_arithmetic_v<I>, std::int64_t, std::int32_t>;
        return ((z - static_cast<E>(begin[0])) * static_cast<E>(ny) + (y - static_cast<E>(begin[1]))) *
                   static_cast<E>(nx) +
               (x - static_cast<E>(begin[2]));
    }
};

// Source voxels at `index`, one per lane: element by element loads, which beat the gather
// instructions here (gathers are microcoded on CPUs with the gather data sampling fix).
template <typename F, std::size_t... lane>
VESMARK_INLINE F voxelsOf(const float *data, const IndexOf<F> &index, std::index_sequence<lane...>) {
    return F{data[index[lane]]...};
}

template <typename F>
VESMARK_INLINE F voxels(const float *data, const IndexOf<F> &index) {
    if constexpr (isScalar<F>) {
        return data[index];
    } else {
        return voxelsOf<F>(data, index, std::make_index_sequence<simd::laneCount<F>>{});
    }
}

#if VESMARK_X86
// AVX2: the voxels at four indices of a line of the source and their next ones along x, each
// pair one 64-bit load. These two are built for AVX2 but are not always-inline: the kernel's
// templates that call them are compiled for the baseline until they are inlined into the AVX2
// variant, and an always-inline callee may not need more than its caller. The compilers inline
// them into that variant, their only caller. They take and give no 256-bit vector by value:
// Clang refuses one passed between functions built for different instruction sets.
//
// The pairs at two addresses side by side, (first, second, first, second): a plain load, a
// duplicating load and a blend, all kept off the shuffle unit.
VESMARK_TARGET_AVX2 inline __m128 twoPairs(const float *low, const float *high) {
    return _mm_castpd_ps(_mm_blend_pd(_mm_load_sd(reinterpret_cast<const double *>(low)),
                                      _mm_loaddup_pd(reinterpret_cast<const double *>(high)), 0b10));
}

VESMARK_TARGET_AVX2 inline void fourPairs(const float *line, simd::Vector<std::int32_t, 4> index,
                                          simd::Vector<double, 4> &first, simd::Vector<double, 4> &second) {
    using D4 = simd::Vector<double, 4>;
    const __m128 lanes01 = twoPairs(line + index[0], line + index[1]);
    const __m128 lanes23 = twoPairs(line + index[2], line + index[3]);
    // -> the four firsts, the four seconds
    first = reinterpret_cast<D4>(_mm256_cvtps_pd(_mm_shuffle_ps(lanes01, lanes23, _MM_SHUFFLE(2, 0, 2, 0))));
    second = reinterpret_cast<D4>(_mm256_cvtps_pd(_mm_shuffle_ps(lanes01, lanes23, _MM_SHUFFLE(3, 1, 3, 1))));
}
#endif

template <typename D, typename I, std::size_t... lane>
VESMARK_INLINE void pairsOf(const float *line, const I &index, D &first, D &second, std::index_sequence<lane...>) {
    first = D{static_cast<double>(line[index[lane]])...};
    second = D{static_cast<double>(line[index[lane] + 1])...};
}

// The voxel at `index` of a line of the source and the next one along x, widened to double:
// for one voxel, or for each lane of a half group.
template <typename Isa, typename I, typename D>
VESMARK_INLINE void pairs(const float *line, const I &index, D &first, D &second) {
    if constexpr (std::is_arithmetic_v<D>) {
        first = line[index];
        second = line[index + 1];
    } else {
#if VESMARK_X86
        if constexpr (std::is_same_v<Isa, simd::Avx2> && simd::laneCount<D> == 4) {
            fourPairs(line, index, first, second);
            return;
        }
#endif
        pairsOf(line, index, first, second, std::make_index_sequence<simd::laneCount<D>>{});
    }
}

// Nearest sampling of voxels k, k + 1, ...: the source voxel at the rounded position.
template <typename F>
VESMARK_INLINE F nearestLanes(const Frame &f, const Source &s, const Row &row, std::int64_t k) {
    const F dx = dxAt<F>(f, row, k);
    const auto rz = rounded(position(row.part[0], f.axis[0], dx));
    const auto ry = rounded(position(row.part[1], f.axis[1], dx));
    const auto rx = rounded(position(row.part[2], f.axis[2], dx));
    return voxels<F>(s.data, s.offset(rz, ry, rx));
}

// Trilinear sampling of half g of the lanes (or of the one voxel): weights in double, the
// eight products value * wz * wy * wx added to 0.0 in the corner order 000, 001, ..., 111
// (digits z, y, x). Corner (a, b, e) is voxel `index` + e of line 2a + b.
template <int g, typename Isa, typename F>
VESMARK_INLINE typename LaneTypes<F>::Double trilinearHalf(const float *const (&lines)[4], const IndexOf<F> &index,
                                                           const F (&fraction)[3]) {
    using D = typename LaneTypes<F>::Double;
    constexpr int lane0 = g * simd::laneCount<D>;
    const D tz = widened<D, lane0>(fraction[0]);
    const D ty = widened<D, lane0>(fraction[1]);
    const D tx = widened<D, lane0>(fraction[2]);
    const D wz[2] = {1.0 - tz, tz}, wy[2] = {1.0 - ty, ty}, wx[2] = {1.0 - tx, tx};
    const auto first = half<g>(index);
    D sum{};
    for (int a = 0; a < 2; ++a) {
        for (int b = 0; b < 2; ++b) {
            D corner[2];
            pairs<Isa>(lines[2 * a + b], first, corner[0], corner[1]);
            for (int e = 0; e < 2; ++e) sum += corner[e] * wz[a] * wy[b] * wx[e];
        }
    }
    return sum;
}

template <typename Isa, typename F>
VESMARK_INLINE F trilinearLanes(const Frame &f, const Source &s, const Row &row, std::int64_t k) {
    const F dx = dxAt<F>(f, row, k);
    F p[3], floor[3], fraction[3];
    IndexOf<F> base[3];
    for (int a = 0; a < 3; ++a) {
        p[a] = position(row.part[a], f.axis[a], dx);
        base[a] = floored(p[a], floor[a]);
        // t = double(p) - double(floor(p)). For p >= 0 the difference is exact in single
        // precision (Sterbenz), so it is taken there and widened: the same value.
        fraction[a] = p[a] - floor[a];
    }
    const auto index = s.offset(base[0], base[1], base[2]);
    const std::int64_t strideY = s.nx, strideZ = s.ny * s.nx;
    const float *const lines[4] = {s.data, s.data + strideY, s.data + strideZ, s.data + strideZ + strideY};
    if constexpr (isScalar<F>) {
        return static_cast<float>(trilinearHalf<0, Isa, F>(lines, index, fraction));
    } else {
        using Half = typename LaneTypes<F>::Half;
        return joined<F>(simd::convert<Half>(trilinearHalf<0, Isa, F>(lines, index, fraction)),
                         simd::convert<Half>(trilinearHalf<1, Isa, F>(lines, index, fraction)));
    }
}

template <int Order, typename Isa, typename F>
VESMARK_INLINE F sampleLanes(const Frame &f, const Source &s, const Row &row, std::int64_t k) {
    if constexpr (Order == 0) {
        return nearestLanes<F>(f, s, row, k);
    } else {
        return trilinearLanes<Isa, F>(f, s, row, k);
    }
}

// One run of a row: groups of lanes while they last (when `lanes`), then single voxels.
template <int Order, typename Isa>
VESMARK_INLINE void sampleRun(const Frame &frame, const Source &source, const Row &sourceRow, Run run, float *out,
                              bool lanes) {
    using F = simd::Vector<float, simd::lanes<float, Isa>>;
    constexpr int width = simd::laneCount<F>;
    // Local copies: the stores to `out` cannot change them, so they stay in registers.
    const Frame f = frame;
    const Source s = source;
    const Row row = sourceRow;
    std::int64_t k = run.begin;
    if (lanes) {
        for (; k + width <= run.end; k += width) simd::store(out + k, sampleLanes<Order, Isa, F>(f, s, row, k));
    }
    for (; k < run.end; ++k) out[k] = sampleLanes<Order, Isa, float>(f, s, row, k);
}

// The rows of an output block, numbered r = z * ny + y from its first voxel.
struct Rows {
    std::int64_t origin[3];  // global index of the block's first voxel
    std::int64_t ny, nx;     // block extents along y and x

    Row at(const Frame &f, std::int64_t r) const { return rowAt(f, origin[0] + r / ny, origin[1] + r % ny, origin[2]); }
};

// Samples the written run of every row of `rows` into `deformed`; `runs`, when not null, holds
// each row's run already found.
template <int Order>
struct SampleRows {
    template <typename Isa>
    static VESMARK_INLINE void run(const Frame &f, const Source &s, const Rows &grid, const Run *runs, float *deformed,
                                   bool lanes, threads::Block rows) {
        for (std::size_t r = rows.begin; r < rows.end; ++r) {
            const Row row = grid.at(f, static_cast<std::int64_t>(r));
            const Run run = runs != nullptr ? runs[r] : writtenRun(f, row, grid.nx);
            if (run.empty()) continue;
            sampleRun<Order, Isa>(f, s, row, run, deformed + static_cast<std::int64_t>(r) * grid.nx, lanes);
        }
    }
};

}  // namespace

bool applyPhiRegion(const float *source, const VoxelBox &sourceRegion, const std::int64_t sourceShape[3],
                    float *deformed, const std::int64_t deformedOrigin[3], const std::int64_t deformedExtent[3],
                    const float *phi, const float *centre, int interpolationOrder, VoxelBox &needed) {
    // An output without voxels may still have huge extents along its other axes.
    if (deformedExtent[0] == 0 || deformedExtent[1] == 0 || deformedExtent[2] == 0) return true;
    const Frame f = makeFrame(phi, centre, sourceShape, interpolationOrder);
    const Rows grid{{deformedOrigin[0], deformedOrigin[1], deformedOrigin[2]}, deformedExtent[1], deformedExtent[2]};
    const std::int64_t nx = grid.nx;
    const std::int64_t rows = deformedExtent[0] * grid.ny;
    // Sampling a voxel takes 30 operations or more: its three positions (four each), their
    // rounding or flooring, its address and its read; trilinear sampling adds the weights and the
    // eight products. Calls of fewer than some 33 thousand voxels thus run on one thread. The
    // check of the region below, a search along each row, runs on as many threads as the
    // sampling it precedes.
    const int threadCount = threads::forWork(30.0 * static_cast<double>(rows) * static_cast<double>(nx));

    bool wholeSource = true;
    for (int a = 0; a < 3; ++a) {
        wholeSource = wholeSource && sourceRegion.begin[a] == 0 && sourceRegion.end[a] == sourceShape[a];
    }
    // The check below finds every row's run; they are kept for the sampling when they take
    // little memory.
    std::vector<Run> runs;
    if (!wholeSource && rows <= (std::int64_t{1} << 22)) runs.resize(static_cast<std::size_t>(rows));
    if (!wholeSource) {
        // Positions are monotonic along the run, and so are rounding and flooring: the run's
        // two ends read the first and last source index along every axis.
        std::int64_t low[3], high[3];
        for (int a = 0; a < 3; ++a) {
            low[a] = INT64_MAX;
            high[a] = INT64_MIN;
        }
#pragma omp parallel num_threads(threadCount)
        {
            std::int64_t threadLow[3] = {INT64_MAX, INT64_MAX, INT64_MAX};
            std::int64_t threadHigh[3] = {INT64_MIN, INT64_MIN, INT64_MIN};
#pragma omp for schedule(static)
            for (std::int64_t r = 0; r < rows; ++r) {
                const Row row = grid.at(f, r);
                const Run run = writtenRun(f, row, nx);
                if (!runs.empty()) runs[static_cast<std::size_t>(r)] = run;
                if (run.empty()) continue;
                for (int a = 0; a < 3; ++a) {
                    for (std::int64_t k : {run.begin, run.end - 1}) {
                        std::int64_t first, last;
                        readRange(f, row, a, k, first, last);
                        if (first < threadLow[a]) threadLow[a] = first;
                        if (last > threadHigh[a]) threadHigh[a] = last;
                    }
                }
            }
#pragma omp critical
            for (int a = 0; a < 3; ++a) {
                if (threadLow[a] < low[a]) low[a] = threadLow[a];
                if (threadHigh[a] > high[a]) high[a] = threadHigh[a];
            }
        }
        bool inside = true;
        for (int a = 0; a < 3; ++a) {
            inside = inside && (low[a] > high[a] || (sourceRegion.begin[a] <= low[a] && high[a] < sourceRegion.end[a]));
        }
        if (!inside) {
            for (int a = 0; a < 3; ++a) {
                needed.begin[a] = low[a];
                needed.end[a] = high[a] + 1;
            }
            return false;
        }
    }

    const Source s{source,
                   {sourceRegion.begin[0], sourceRegion.begin[1], sourceRegion.begin[2]},
                   sourceRegion.end[1] - sourceRegion.begin[1],
                   sourceRegion.end[2] - sourceRegion.begin[2]};
    // Vector lanes hold indices in 32 bits: global x indices, source positions and flat
    // indices into the region must all fit.
    constexpr std::int64_t lanesLimit = std::int64_t{1} << 31;
    const std::int64_t regionVoxels = (sourceRegion.end[0] - sourceRegion.begin[0]) * s.ny * s.nx;
    const bool lanes = regionVoxels < lanesLimit && deformedOrigin[2] + nx < lanesLimit &&
                       sourceShape[0] < lanesLimit && sourceShape[1] < lanesLimit && sourceShape[2] < lanesLimit;
    const Run *knownRuns = runs.empty() ? nullptr : runs.data();
    // Each output voxel is written by the one thread whose block of rows holds it.
    threads::parallel(threadCount, [&](std::size_t t, std::size_t count) {
        const threads::Block block = threads::block(static_cast<std::size_t>(rows), t, count);
        if (f.order == 0) {
            kernel::dispatch<SampleRows<0>>(f, s, grid, knownRuns, deformed, lanes, block);
        } else {
            kernel::dispatch<SampleRows<1>>(f, s, grid, knownRuns, deformed, lanes, block);
        }
    });
    return true;
}

void applyPhi(const float *source, std::size_t nzIn, std::size_t nyIn, std::size_t nxIn, float *deformed,
              std::size_t nzOut, std::size_t nyOut, std::size_t nxOut, const float *phi, const float *centre,
              int interpolationOrder) {
    const std::int64_t shape[3] = {static_cast<std::int64_t>(nzIn), static_cast<std::int64_t>(nyIn),
                                   static_cast<std::int64_t>(nxIn)};
    const VoxelBox whole{{0, 0, 0}, {shape[0], shape[1], shape[2]}};
    const std::int64_t origin[3] = {0, 0, 0};
    const std::int64_t extent[3] = {static_cast<std::int64_t>(nzOut), static_cast<std::int64_t>(nyOut),
                                    static_cast<std::int64_t>(nxOut)};
    VoxelBox unused;
    applyPhiRegion(source, whole, shape, deformed, origin, extent, phi, centre, interpolationOrder, unused);
}
