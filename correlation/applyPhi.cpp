#include "applyPhi.hpp"

#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "cpu_features.hpp"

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
VESMARK_INLINE F position(F rowPart, const Axis &a, F dx) {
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

VESMARK_INLINE float dxAt(const Frame &f, const Row &row, std::int64_t k) {
    return static_cast<float>(row.x0 + k) - f.cx;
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
    const std::int64_t index = order == 0 ? static_cast<std::int64_t>(std::roundf(p))
                                          : static_cast<std::int64_t>(std::floor(p)) + 1;
    return index < a.n;
}

// The first k in [0, count) where `holds` is true, `holds` being false then true; count if
// none. The search gallops from `guess` (any value) and finishes by bisection.
template <typename Predicate>
std::int64_t firstTrue(Predicate holds, std::int64_t count, std::int64_t guess) {
    std::int64_t no = -1, yes = count;  // holds(no) is false, holds(yes) is true
    if (guess >= 0 && guess < count) {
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
std::int64_t guessCrossing(const Frame &f, const Row &row, int a, float target, std::int64_t count) {
    const Axis &axis = f.axis[a];
    if (axis.p == 0.0f) return 0;
    const double k = static_cast<double>(f.cx) - static_cast<double>(row.x0) +
                     (static_cast<double>(target) - axis.c - axis.t - row.part[a]) / axis.p;
    if (!(k >= 0.0 && k < static_cast<double>(count))) return k >= 0.0 ? count - 1 : 0;
    return static_cast<std::int64_t>(k);
}

Run axisRun(const Frame &f, const Row &row, int a, std::int64_t count) {
    const Axis &axis = f.axis[a];
    auto at = [&](std::int64_t k) { return position(row.part[a], axis, dxAt(f, row, k)); };
    auto above = [&](std::int64_t k) { return aboveLower(axis, at(k)); };
    auto below = [&](std::int64_t k) { return belowUpper(axis, at(k), f.order); };
    auto notAbove = [&](std::int64_t k) { return !above(k); };
    auto notBelow = [&](std::int64_t k) { return !below(k); };
    const std::int64_t towardsLower = guessCrossing(f, row, a, axis.lower, count);
    const std::int64_t towardsUpper = guessCrossing(f, row, a, axis.upper, count);
    if (!(axis.p < 0.0f)) return {firstTrue(above, count, towardsLower), firstTrue(notBelow, count, towardsUpper)};
    return {firstTrue(below, count, towardsUpper), firstTrue(notAbove, count, towardsLower)};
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
    for (int a = 0; a < 3 && !run.empty(); ++a) {
        const Run r = axisRun(f, row, a, count);
        if (r.begin > run.begin) run.begin = r.begin;
        if (r.end < run.end) run.end = r.end;
    }
    return run;
}

// The first and last source index read along `a` by voxel k: the rounded position for
// nearest sampling, the floored one and the next for trilinear.
void readRange(const Frame &f, const Row &row, int a, std::int64_t k, std::int64_t &first, std::int64_t &last) {
    const float p = position(row.part[a], f.axis[a], dxAt(f, row, k));
    if (f.order == 0) {
        first = last = static_cast<std::int64_t>(std::roundf(p));
    } else {
        first = static_cast<std::int64_t>(std::floor(p));
        last = first + 1;
    }
}

// ---- sampling -----------------------------------------------------------------------------

// The source as the kernel reads it: the region's voxels, addressed by global indices.
struct Source {
    const float *data;
    std::int64_t begin[3];  // global index of the region's first voxel
    std::int64_t ny, nx;    // region extents along y and x
    const float *at(std::int64_t z, std::int64_t y, std::int64_t x) const {
        return data + ((z - begin[0]) * ny + (y - begin[1])) * nx + (x - begin[2]);
    }
};

// Nearest sampling: roundf of a position that is not negative, halves rounding up.
void nearestRun(const Frame &f, const Source &s, const Row &row, Run run, float *out) {
    for (std::int64_t k = run.begin; k < run.end; ++k) {
        const float dx = dxAt(f, row, k);
        const auto rz = static_cast<std::int64_t>(std::roundf(position(row.part[0], f.axis[0], dx)));
        const auto ry = static_cast<std::int64_t>(std::roundf(position(row.part[1], f.axis[1], dx)));
        const auto rx = static_cast<std::int64_t>(std::roundf(position(row.part[2], f.axis[2], dx)));
        out[k] = *s.at(rz, ry, rx);
    }
}

// Trilinear sampling: fractions and weights in double, the eight products value * wz * wy * wx
// added to 0.0 in the corner order 000, 001, ..., 111 (digits z, y, x).
template <typename D>
VESMARK_INLINE D trilinear(const D (&corner)[8], D tz, D ty, D tx) {
    const D wz[2] = {1.0 - tz, tz}, wy[2] = {1.0 - ty, ty}, wx[2] = {1.0 - tx, tx};
    D sum{};
    for (int a = 0; a < 2; ++a) {
        for (int b = 0; b < 2; ++b) {
            for (int e = 0; e < 2; ++e) sum += corner[4 * a + 2 * b + e] * wz[a] * wy[b] * wx[e];
        }
    }
    return sum;
}

void trilinearRun(const Frame &f, const Source &s, const Row &row, Run run, float *out) {
    for (std::int64_t k = run.begin; k < run.end; ++k) {
        const float dx = dxAt(f, row, k);
        const float z = position(row.part[0], f.axis[0], dx);
        const float y = position(row.part[1], f.axis[1], dx);
        const float x = position(row.part[2], f.axis[2], dx);
        const float fz = std::floor(z), fy = std::floor(y), fx = std::floor(x);
        const auto iz = static_cast<std::int64_t>(fz), iy = static_cast<std::int64_t>(fy),
                   ix = static_cast<std::int64_t>(fx);
        double corner[8];
        for (int a = 0; a < 2; ++a) {
            for (int b = 0; b < 2; ++b) {
                const float *line = s.at(iz + a, iy + b, ix);
                corner[4 * a + 2 * b] = line[0];
                corner[4 * a + 2 * b + 1] = line[1];
            }
        }
        const double tz = static_cast<double>(z) - static_cast<double>(fz);
        const double ty = static_cast<double>(y) - static_cast<double>(fy);
        const double tx = static_cast<double>(x) - static_cast<double>(fx);
        out[k] = static_cast<float>(trilinear(corner, tz, ty, tx));
    }
}

}  // namespace

bool applyPhiRegion(const float *source, const VoxelBox &sourceRegion, const std::int64_t sourceShape[3],
                    float *deformed, const std::int64_t deformedOrigin[3], const std::int64_t deformedExtent[3],
                    const float *phi, const float *centre, int interpolationOrder, VoxelBox &needed) {
    const Frame f = makeFrame(phi, centre, sourceShape, interpolationOrder);
    const std::int64_t ny = deformedExtent[1], nx = deformedExtent[2];
    const std::int64_t rows = deformedExtent[0] * ny;
    auto rowOf = [&](std::int64_t r) {
        return rowAt(f, deformedOrigin[0] + r / ny, deformedOrigin[1] + r % ny, deformedOrigin[2]);
    };

    bool wholeSource = true;
    for (int a = 0; a < 3; ++a) {
        wholeSource = wholeSource && sourceRegion.begin[a] == 0 && sourceRegion.end[a] == sourceShape[a];
    }
    if (!wholeSource) {
        // Positions are monotonic along the run, and so are rounding and flooring: the run's
        // two ends read the first and last source index along every axis.
        std::int64_t low[3], high[3];
        for (int a = 0; a < 3; ++a) {
            low[a] = INT64_MAX;
            high[a] = INT64_MIN;
        }
#pragma omp parallel
        {
            std::int64_t threadLow[3] = {INT64_MAX, INT64_MAX, INT64_MAX};
            std::int64_t threadHigh[3] = {INT64_MIN, INT64_MIN, INT64_MIN};
#pragma omp for schedule(static)
            for (std::int64_t r = 0; r < rows; ++r) {
                const Row row = rowOf(r);
                const Run run = writtenRun(f, row, nx);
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
#pragma omp parallel for schedule(static)
    for (std::int64_t r = 0; r < rows; ++r) {
        const Row row = rowOf(r);
        const Run run = writtenRun(f, row, nx);
        if (run.empty()) continue;
        float *out = deformed + r * nx;
        if (f.order == 0) {
            nearestRun(f, s, row, run, out);
        } else {
            trilinearRun(f, s, row, run, out);
        }
    }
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
