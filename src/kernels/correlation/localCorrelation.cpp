#include "correlation/localCorrelation.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

namespace localcorrelation {

namespace {

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
// Pivots of the unit-diagonal Gauss-Newton matrix (trace 12) below this leave a parameter unfixed.
constexpr double singularPivot = 1e-6;

bool givenMap(const double *map) {
    if (map == nullptr) return false;
    for (int k = 0; k < 12; ++k)
        if (!std::isfinite(map[k])) return false;
    return true;
}

// Corner k (bits z, y, x) of the window, relative to the node.
void corner(int k, const Settings &s, double d[3]) {
    for (int a = 0; a < 3; ++a) d[a] = (k >> (2 - a)) & 1 ? double(s.half[a]) : -double(s.half[a]);
}

// Where the point node + d lands under `map`, relative to the node: L d + t.
void place(const double *map, const double d[3], double out[3]) {
    for (int i = 0; i < 3; ++i) out[i] = map[4 * i] * d[0] + map[4 * i + 1] * d[1] + map[4 * i + 2] * d[2] + map[4 * i + 3];
}

void setIdentity(double *map) {
    for (int k = 0; k < 16; ++k) map[k] = k % 5 == 0 ? 1.0 : 0.0;
}

// ---- boxes -------------------------------------------------------------------------------------

void clear(Box &box) {
    for (int a = 0; a < 3; ++a) box.begin[a] = box.end[a] = 0;
}

bool empty(const Box &box) {
    return box.begin[0] >= box.end[0] || box.begin[1] >= box.end[1] || box.begin[2] >= box.end[2];
}

void join(Box &box, const Box &more) {
    if (empty(more)) return;
    if (empty(box)) {
        box = more;
        return;
    }
    for (int a = 0; a < 3; ++a) {
        box.begin[a] = std::min(box.begin[a], more.begin[a]);
        box.end[a] = std::max(box.end[a], more.end[a]);
    }
}

// The values sampled while the window's corners stay within `reach` of their place under
// `anchor` and inside the volume, with one voxel to spare for the rounding of the positions.
Box sampleBox(const std::int64_t node[3], const double *anchor, const Settings &s) {
    Box box;
    for (int a = 0; a < 3; ++a) {
        double low = std::numeric_limits<double>::infinity(), high = -low;
        for (int k = 0; k < 8; ++k) {
            double d[3], p[3];
            corner(k, s, d);
            place(anchor, d, p);
            low = std::min(low, p[a]);
            high = std::max(high, p[a]);
        }
        const double n = double(s.shape[a]);
        low = std::max(double(node[a]) + low - double(s.reach[a]), -clearance);
        high = std::min(double(node[a]) + high + double(s.reach[a]), n - 1 + clearance);
        if (!(low <= high)) {
            clear(box);
            return box;
        }
        // Sampling takes the voxel below a position clamped to [0, n - 2] and the next one
        // (trilinear), or the one before it and the two after (cubic).
        const std::int64_t below = std::int64_t(std::floor(low)), above = std::int64_t(std::floor(high));
        if (s.order == 3) {
            box.begin[a] = std::max<std::int64_t>(-1, below - 2);
            box.end[a] = std::min<std::int64_t>(s.shape[a] + 1, above + 4);
        } else {
            box.begin[a] = std::max<std::int64_t>(0, below - 1);
            box.end[a] = std::min<std::int64_t>(s.shape[a], above + 3);
        }
    }
    return box;
}

bool maySearch(const double *guess, const Settings &s) { return !givenMap(guess) || s.retrySearch; }

// ---- the reference window ----------------------------------------------------------------------

// Per-thread working storage for one node at a time.
struct Window {
    std::int64_t size[3] = {0, 0, 0};
    std::size_t count = 0;          // voxels of the window
    std::vector<std::uint8_t> used;  // 1 where the voxel counts in the sums
    std::vector<double> centred;     // f~ (0 where not used)
    std::vector<double> gradient;    // df/dz, df/dy, df/dx per voxel (0 where not used)
    std::vector<double> sampled;     // g, then g~ (0 where not used)
    std::size_t usedCount = 0;
    double centredSum = 0;       // sum of f~ (zero up to rounding)
    double centredSquares = 0;   // |f~|^2
    double reference[12] = {};   // sum SD f~
    double factor[144] = {};     // Cholesky factor of the unit-diagonal Gauss-Newton matrix
    double scale[12] = {};       // 1 / sqrt(diagonal)

    explicit Window(const Settings &s) {
        for (int a = 0; a < 3; ++a) size[a] = 2 * s.half[a] + 1;
        count = std::size_t(size[0] * size[1] * size[2]);
        used.resize(count);
        centred.resize(count);
        gradient.resize(3 * count);
        sampled.resize(count);
    }
};

// sum over the window of SD_(i,j) v for the 12 parameters (row-major 3x4), v zero where not used.
// Along a row of x the offsets dz and dy are fixed: the row's sums of v df/dx_i and of
// v df/dx_i dx are formed first and multiplied by them once.
void steepestDescentSums(const Window &w, const Settings &s, const double *v, double out[12]) {
    for (int k = 0; k < 12; ++k) out[k] = 0.0;
    std::size_t index = 0;
    for (std::int64_t z = 0; z < w.size[0]; ++z) {
        const double dz = double(z - s.half[0]);
        for (std::int64_t y = 0; y < w.size[1]; ++y) {
            const double dy = double(y - s.half[1]);
            double row[3] = {0, 0, 0}, rowX[3] = {0, 0, 0};
            for (std::int64_t x = 0; x < w.size[2]; ++x, ++index) {
                const double dx = double(x - s.half[2]);
                for (int i = 0; i < 3; ++i) {
                    const double q = w.gradient[3 * index + i] * v[index];
                    row[i] += q;
                    rowX[i] += q * dx;
                }
            }
            for (int i = 0; i < 3; ++i) {
                out[4 * i + 0] += dz * row[i];
                out[4 * i + 1] += dy * row[i];
                out[4 * i + 2] += rowX[i];
                out[4 * i + 3] += row[i];
            }
        }
    }
}

// H = sum SD^T SD, by rows of x as above: per row the sums of df/dx_i df/dx_k times 1, dx, dx^2.
void gaussNewtonMatrix(const Window &w, const Settings &s, double H[144]) {
    for (int k = 0; k < 144; ++k) H[k] = 0.0;
    std::size_t index = 0;
    for (std::int64_t z = 0; z < w.size[0]; ++z) {
        const double dz = double(z - s.half[0]);
        for (std::int64_t y = 0; y < w.size[1]; ++y) {
            const double dy = double(y - s.half[1]);
            double sums[3][3][3] = {};  // [i][k][power of dx]
            for (std::int64_t x = 0; x < w.size[2]; ++x, ++index) {
                const double dx = double(x - s.half[2]);
                const double *g = &w.gradient[3 * index];
                for (int i = 0; i < 3; ++i) {
                    for (int k = i; k < 3; ++k) {
                        const double q = g[i] * g[k];
                        sums[i][k][0] += q;
                        sums[i][k][1] += q * dx;
                        sums[i][k][2] += q * dx * dx;
                    }
                }
            }
            // Factor of parameter column j along the row: dz, dy, dx (a power of dx), 1.
            const double fixed[4] = {dz, dy, 1.0, 1.0};
            for (int i = 0; i < 3; ++i) {
                for (int k = i; k < 3; ++k) {
                    for (int j = 0; j < 4; ++j) {
                        for (int l = 0; l < 4; ++l) {
                            const int power = (j == 2) + (l == 2);
                            const double value = fixed[j] * fixed[l] * sums[i][k][power];
                            H[(4 * i + j) * 12 + 4 * k + l] += value;
                            if (k != i) H[(4 * k + l) * 12 + 4 * i + j] += value;
                        }
                    }
                }
            }
        }
    }
}

// Cholesky factor of the Gauss-Newton matrix scaled to a unit diagonal; false when a pivot
// falls below singularPivot (the texture does not fix all twelve parameters).
bool factorise(const double H[144], Window &w) {
    for (int i = 0; i < 12; ++i) {
        const double d = H[13 * i];
        if (!(d > 0.0) || !std::isfinite(d)) return false;
        w.scale[i] = 1.0 / std::sqrt(d);
    }
    double *L = w.factor;
    for (int j = 0; j < 12; ++j) {
        double pivot = H[13 * j] * w.scale[j] * w.scale[j];
        for (int k = 0; k < j; ++k) pivot -= L[12 * j + k] * L[12 * j + k];
        if (!(pivot >= singularPivot)) return false;
        L[13 * j] = std::sqrt(pivot);
        for (int i = j + 1; i < 12; ++i) {
            double sum = H[12 * i + j] * w.scale[i] * w.scale[j];
            for (int k = 0; k < j; ++k) sum -= L[12 * i + k] * L[12 * j + k];
            L[12 * i + j] = sum / L[13 * j];
        }
    }
    return true;
}

// x with H x = b, through the scaled factor.
void solve(const Window &w, const double b[12], double x[12]) {
    const double *L = w.factor;
    double y[12];
    for (int i = 0; i < 12; ++i) {
        double sum = b[i] * w.scale[i];
        for (int k = 0; k < i; ++k) sum -= L[12 * i + k] * y[k];
        y[i] = sum / L[13 * i];
    }
    for (int i = 11; i >= 0; --i) {
        double sum = y[i];
        for (int k = i + 1; k < 12; ++k) sum -= L[12 * k + i] * x[k];
        x[i] = sum / L[13 * i];
    }
    for (int i = 0; i < 12; ++i) x[i] *= w.scale[i];
}

// Derivative along `axis` of the window's grey levels `f` (window indices `at`): central
// differences inside the window, one-sided on its faces, so that the window alone decides it.
double derivative(const std::vector<double> &f, const std::int64_t size[3], const std::int64_t at[3], int axis) {
    const std::size_t stride = axis == 0 ? std::size_t(size[1] * size[2]) : axis == 1 ? std::size_t(size[2]) : 1;
    const std::size_t here = std::size_t((at[0] * size[1] + at[1]) * size[2] + at[2]);
    const bool first = at[axis] == 0, last = at[axis] + 1 == size[axis];
    if (!first && !last) return (f[here + stride] - f[here - stride]) * 0.5;
    if (!last) return f[here + stride] - f[here];
    return f[here] - f[here - stride];
}

// The reference of step 1; a status other than `converged` when the node cannot be measured.
Status prepare(const VolumeRegion &image1, const std::uint8_t *mask, const std::int64_t node[3], const Settings &s,
               Window &w) {
    std::size_t inside = 0;
    bool missing = false;
    std::size_t index = 0;
    for (std::int64_t z = 0; z < w.size[0]; ++z) {
        for (std::int64_t y = 0; y < w.size[1]; ++y) {
            for (std::int64_t x = 0; x < w.size[2]; ++x, ++index) {
                const std::int64_t p[3] = {node[0] + z - s.half[0], node[1] + y - s.half[1], node[2] + x - s.half[2]};
                const std::size_t at = image1.extents.index(std::size_t(p[0] - image1.origin[0]),
                                                            std::size_t(p[1] - image1.origin[1]),
                                                            std::size_t(p[2] - image1.origin[2]));
                const bool counted = mask == nullptr || mask[at] != 0;
                w.used[index] = counted;
                w.centred[index] = double(image1.data[at]);
                if (counted) {
                    ++inside;
                    missing = missing || !std::isfinite(w.centred[index]);
                }
            }
        }
    }
    if (2 * inside < w.count) return masked;
    if (missing) return nanInWindow;

    index = 0;
    for (std::int64_t z = 0; z < w.size[0]; ++z) {
        for (std::int64_t y = 0; y < w.size[1]; ++y) {
            for (std::int64_t x = 0; x < w.size[2]; ++x, ++index) {
                if (!w.used[index]) continue;
                double *g = &w.gradient[3 * index];
                const std::int64_t at[3] = {z, y, x};
                for (int a = 0; a < 3; ++a) g[a] = derivative(w.centred, w.size, at, a);
                // A voxel beside a missing grey level (outside the mask) has no gradient.
                w.used[index] = std::isfinite(g[0]) && std::isfinite(g[1]) && std::isfinite(g[2]);
            }
        }
    }
    double sum = 0.0;
    w.usedCount = 0;
    for (std::size_t k = 0; k < w.count; ++k) {
        if (w.used[k]) {
            sum += w.centred[k];
            ++w.usedCount;
        } else {
            w.gradient[3 * k] = w.gradient[3 * k + 1] = w.gradient[3 * k + 2] = 0.0;
            w.centred[k] = 0.0;
        }
    }
    if (w.usedCount == 0) return lowTexture;
    const double mean = sum / double(w.usedCount);
    w.centredSum = 0.0;
    w.centredSquares = 0.0;
    for (std::size_t k = 0; k < w.count; ++k) {
        if (!w.used[k]) continue;
        w.centred[k] = w.centred[k] - mean;
        w.centredSum += w.centred[k];
        w.centredSquares += w.centred[k] * w.centred[k];
    }
    if (!(w.centredSquares > 0.0)) return lowTexture;
    double H[144];
    gaussNewtonMatrix(w, s, H);
    if (!factorise(H, w)) return lowTexture;
    steepestDescentSums(w, s, w.centred.data(), w.reference);
    return converged;
}

// ---- the whole-voxel search --------------------------------------------------------------------

// Step 2: the offset within the search radius with the highest zero-normalised cross-correlation.
void search(const VolumeRegion &image2, const std::int64_t node[3], const Settings &s, const Window &w,
            double offset[3]) {
    std::int64_t low[3], high[3];
    for (int a = 0; a < 3; ++a) {
        // The window at node + o must lie inside the volume.
        low[a] = std::max(-s.searchRadius[a], s.half[a] - node[a]);
        high[a] = std::min(s.searchRadius[a], s.shape[a] - 1 - s.half[a] - node[a]);
    }
    double best = 0.0;
    offset[0] = offset[1] = offset[2] = 0.0;
    const double n = double(w.usedCount);
    for (std::int64_t oz = low[0]; oz <= high[0]; ++oz) {
        for (std::int64_t oy = low[1]; oy <= high[1]; ++oy) {
            for (std::int64_t ox = low[2]; ox <= high[2]; ++ox) {
                double sum = 0.0, squares = 0.0, product = 0.0;
                std::size_t index = 0;
                for (std::int64_t z = 0; z < w.size[0]; ++z) {
                    for (std::int64_t y = 0; y < w.size[1]; ++y) {
                        const float *row = &image2.data[image2.extents.index(
                            std::size_t(node[0] + oz + z - s.half[0] - image2.origin[0]),
                            std::size_t(node[1] + oy + y - s.half[1] - image2.origin[1]),
                            std::size_t(node[2] + ox - s.half[2] - image2.origin[2]))];
                        for (std::int64_t x = 0; x < w.size[2]; ++x, ++index) {
                            if (!w.used[index]) continue;
                            const double g = double(row[x]);
                            sum += g;
                            squares += g * g;
                            product += w.centred[index] * g;
                        }
                    }
                }
                const double spread = squares - sum * sum / n;
                const double score = (product - sum / n * w.centredSum) / std::sqrt(w.centredSquares * spread);
                if (score > best) {
                    best = score;
                    offset[0] = double(oz), offset[1] = double(oy), offset[2] = double(ox);
                }
            }
        }
    }
}

// ---- sampling ----------------------------------------------------------------------------------

// Per axis: the voxel below `position` clamped to [0, n - 2], relative to the region (kept inside
// it, a guard only: the node's boxes hold every voxel sampled), and the fraction past it.
struct Cell {
    std::int64_t local[3];
    float fraction[3];
};

VESMARK_INLINE Cell cell(const double position[3], const VolumeRegion &region, const Settings &s, std::int64_t margin) {
    Cell c;
    for (int a = 0; a < 3; ++a) {
        std::int64_t below = std::int64_t(std::floor(position[a]));
        below = std::min(std::max<std::int64_t>(below, 0), s.shape[a] - 2);
        c.fraction[a] = float(position[a] - double(below));
        const std::int64_t extent = std::int64_t(a == 0 ? region.extents.nz : a == 1 ? region.extents.ny : region.extents.nx);
        c.local[a] = std::min(std::max<std::int64_t>(below - region.origin[a], margin), extent - 2 - margin);
    }
    return c;
}

// Trilinear: nested linear interpolations along x, y, then z (a + t (b - a): exact at t = 0).
VESMARK_INLINE float linearSample(const VolumeRegion &region, const Cell &c) {
    const std::size_t sy = region.extents.nx, sz = region.extents.ny * region.extents.nx;
    const float *v = &region.data[region.extents.index(std::size_t(c.local[0]), std::size_t(c.local[1]), std::size_t(c.local[2]))];
    const float tz = c.fraction[0], ty = c.fraction[1], tx = c.fraction[2];
    const float x00 = v[0] + tx * (v[1] - v[0]);
    const float x01 = v[sy] + tx * (v[sy + 1] - v[sy]);
    const float x10 = v[sz] + tx * (v[sz + 1] - v[sz]);
    const float x11 = v[sz + sy] + tx * (v[sz + sy + 1] - v[sz + sy]);
    const float y0 = x00 + ty * (x01 - x00);
    const float y1 = x10 + ty * (x11 - x10);
    return y0 + tz * (y1 - y0);
}

// Cubic B-spline from coefficients: the 16 rows of four coefficients along x are summed as a
// group of four lanes, each weighted by wz * wy (z, then y order), then the lanes by wx.
VESMARK_INLINE float cubicSample(const VolumeRegion &coefficients, const Cell &c) {
    using V = simd::Vector<float, 4>;
    float wz[4], wy[4], wx[4];
    bsplineWeights(c.fraction[0], wz);
    bsplineWeights(c.fraction[1], wy);
    bsplineWeights(c.fraction[2], wx);
    const std::size_t sy = coefficients.extents.nx, sz = coefficients.extents.ny * coefficients.extents.nx;
    const float *v = &coefficients.data[coefficients.extents.index(std::size_t(c.local[0] - 1), std::size_t(c.local[1] - 1),
                                                                   std::size_t(c.local[2] - 1))];
    V sum = simd::broadcast<V>(0.0f);
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b) sum = sum + simd::broadcast<V>(wz[a] * wy[b]) * simd::load<V>(v + a * sz + b * sy);
    const V weighted = sum * simd::load<V>(wx);
    return ((weighted[0] + weighted[1]) + weighted[2]) + weighted[3];
}

// g at every used voxel of the window under `map`; false when one is not finite.
bool sample(const VolumeRegion &samples, const std::int64_t node[3], const double *map, const Settings &s, Window &w) {
    const std::int64_t margin = s.order == 3 ? 1 : 0;
    std::size_t index = 0;
    bool finite = true;
    for (std::int64_t z = 0; z < w.size[0]; ++z) {
        const double dz = double(z - s.half[0]);
        for (std::int64_t y = 0; y < w.size[1]; ++y) {
            const double dy = double(y - s.half[1]);
            double row[3];
            for (int i = 0; i < 3; ++i) row[i] = map[4 * i] * dz + map[4 * i + 1] * dy + map[4 * i + 3];
            for (std::int64_t x = 0; x < w.size[2]; ++x, ++index) {
                if (!w.used[index]) continue;
                const double dx = double(x - s.half[2]);
                double position[3];
                for (int i = 0; i < 3; ++i) position[i] = double(node[i]) + (row[i] + map[4 * i + 2] * dx);
                const Cell c = cell(position, samples, s, margin);
                const float g = s.order == 3 ? cubicSample(samples, c) : linearSample(samples, c);
                w.sampled[index] = double(g);
                finite = finite && std::isfinite(g);
            }
        }
    }
    return finite;
}

// ---- Gauss-Newton ------------------------------------------------------------------------------

struct Outcome {
    double map[16];
    int iterations = 0;
    double residual = notANumber, zncc = notANumber;
    Status status = diverged;
};

// The inverse of the update I + P (P: the 3x4 parameters in the upper rows); false when singular.
bool invertUpdate(const double p[12], double inverse[16]) {
    double A[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) A[3 * i + j] = (i == j ? 1.0 : 0.0) + p[4 * i + j];
    const double c00 = A[4] * A[8] - A[5] * A[7], c01 = A[5] * A[6] - A[3] * A[8], c02 = A[3] * A[7] - A[4] * A[6];
    const double det = A[0] * c00 + A[1] * c01 + A[2] * c02;
    if (!std::isfinite(det) || det == 0.0) return false;
    const double B[9] = {c00 / det, (A[2] * A[7] - A[1] * A[8]) / det, (A[1] * A[5] - A[2] * A[4]) / det,
                         c01 / det, (A[0] * A[8] - A[2] * A[6]) / det, (A[2] * A[3] - A[0] * A[5]) / det,
                         c02 / det, (A[1] * A[6] - A[0] * A[7]) / det, (A[0] * A[4] - A[1] * A[3]) / det};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) inverse[4 * i + j] = B[3 * i + j];
        inverse[4 * i + 3] = -(B[3 * i] * p[3] + B[3 * i + 1] * p[7] + B[3 * i + 2] * p[11]);
    }
    inverse[12] = inverse[13] = inverse[14] = 0.0;
    inverse[15] = 1.0;
    for (int k = 0; k < 16; ++k)
        if (!std::isfinite(inverse[k])) return false;
    return true;
}

void multiply(const double a[16], const double b[16], double out[16]) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out[4 * i + j] = a[4 * i] * b[j] + a[4 * i + 1] * b[4 + j] + a[4 * i + 2] * b[8 + j] + a[4 * i + 3] * b[12 + j];
}

// Step 3 from `start`; the corners must stay within reach of their place under `anchor`.
Outcome gaussNewton(const VolumeRegion &samples, const std::int64_t node[3], const double *start, const double *anchor,
                    const Settings &s, Window &w) {
    Outcome out;
    double map[16];
    for (int k = 0; k < 16; ++k) map[k] = start[k];
    map[12] = map[13] = map[14] = 0.0, map[15] = 1.0;
    double anchored[8][3], corners[8][3];
    for (int k = 0; k < 8; ++k) {
        corner(k, s, corners[k]);
        place(anchor, corners[k], anchored[k]);
    }
    auto fail = [&](Status status, int iterations) {
        out.status = status;
        out.iterations = iterations;
        for (double &v : out.map) v = notANumber;
        return out;
    };
    for (int iteration = 1; iteration <= s.maxIterations; ++iteration) {
        bool outside = false;
        for (int k = 0; k < 8; ++k) {
            double p[3];
            place(map, corners[k], p);
            for (int i = 0; i < 3; ++i) {
                if (!std::isfinite(p[i]) || std::fabs(p[i] - anchored[k][i]) > double(s.reach[i]))
                    return fail(diverged, iteration - 1);
                const double at = double(node[i]) + p[i];
                outside = outside || at < -clearance || at > double(s.shape[i] - 1) + clearance;
            }
        }
        if (outside) return fail(outsideImage, iteration - 1);
        if (!sample(samples, node, map, s, w)) {
            out.residual = out.zncc = notANumber;
            return fail(nanInWindow, iteration - 1);
        }

        // g~ = g - mean(g) over the used voxels, computed as f~ is (the same bits for g = f).
        double sum = 0.0;
        for (std::size_t k = 0; k < w.count; ++k)
            if (w.used[k]) sum += w.sampled[k];
        const double mean = sum / double(w.usedCount);
        double squares = 0.0, product = 0.0;
        for (std::size_t k = 0; k < w.count; ++k) {
            if (!w.used[k]) {
                w.sampled[k] = 0.0;
                continue;
            }
            w.sampled[k] = w.sampled[k] - mean;
            squares += w.sampled[k] * w.sampled[k];
            product += w.centred[k] * w.sampled[k];
        }
        if (!(squares > 0.0)) return fail(lowTexture, iteration - 1);
        out.zncc = std::min(1.0, std::max(-1.0, product / std::sqrt(w.centredSquares * squares)));
        out.residual = std::sqrt(std::max(0.0, 2.0 - 2.0 * out.zncc));

        double deformed[12], b[12], p[12];
        steepestDescentSums(w, s, w.sampled.data(), deformed);
        const double ratio = std::sqrt(w.centredSquares) / std::sqrt(squares);
        for (int k = 0; k < 12; ++k) b[k] = -(w.reference[k] - ratio * deformed[k]);
        solve(w, b, p);
        double inverse[16], next[16];
        if (!invertUpdate(p, inverse)) return fail(diverged, iteration);
        multiply(map, inverse, next);
        double change = 0.0;
        for (int k = 0; k < 8; ++k) {
            double before[3], after[3];
            place(map, corners[k], before);
            place(next, corners[k], after);
            for (int i = 0; i < 3; ++i) change = std::max(change, std::fabs(after[i] - before[i]));
        }
        for (int k = 0; k < 16; ++k) map[k] = next[k];
        if (!std::isfinite(change)) return fail(diverged, iteration);
        if (change < s.tolerance) {
            out.status = converged;
            out.iterations = iteration;
            for (int k = 0; k < 16; ++k) out.map[k] = map[k];
            return out;
        }
    }
    out.status = iterationLimit;
    out.iterations = s.maxIterations;
    for (int k = 0; k < 16; ++k) out.map[k] = map[k];
    return out;
}

// Converged before the iteration limit before a failure; then the higher ZNCC.
int rank(Status status) { return status == converged ? 0 : status == iterationLimit ? 1 : 2; }

bool better(const Outcome &a, const Outcome &b) {
    if (rank(a.status) != rank(b.status)) return rank(a.status) < rank(b.status);
    return a.zncc > b.zncc;
}

Outcome correlateNode(const VolumeRegion &image1, const std::uint8_t *mask, const VolumeRegion &image2,
                      const VolumeRegion &samples, const std::int64_t node[3], const double *guess, double retryBelow,
                      const Settings &s, Window &w) {
    const Status prepared = prepare(image1, mask, node, s, w);
    if (prepared != converged) {
        Outcome out;
        out.status = prepared;
        for (double &v : out.map) v = notANumber;
        return out;
    }
    Outcome first;
    const bool given = givenMap(guess);
    if (given) {
        first = gaussNewton(samples, node, guess, guess, s, w);
        if (!s.retrySearch || (first.status == converged && !(first.zncc < retryBelow))) return first;
    }
    double identity[16], start[16], offset[3];
    setIdentity(identity);
    setIdentity(start);
    search(image2, node, s, w, offset);
    for (int i = 0; i < 3; ++i) start[4 * i + 3] = offset[i];
    const Outcome searched = gaussNewton(samples, node, start, identity, s, w);
    return !given || better(searched, first) ? searched : first;
}

}  // namespace

void nodeBoxes(const std::int64_t node[3], const double *guess, const Settings &s, Box &window, Box &greyLevels,
               Box &samples) {
    for (int a = 0; a < 3; ++a) {
        window.begin[a] = node[a] - s.half[a];
        window.end[a] = node[a] + s.half[a] + 1;
    }
    clear(greyLevels);
    clear(samples);
    if (maySearch(guess, s)) {
        for (int a = 0; a < 3; ++a) {
            greyLevels.begin[a] = std::max<std::int64_t>(0, node[a] - s.half[a] - s.searchRadius[a]);
            greyLevels.end[a] = std::min<std::int64_t>(s.shape[a], node[a] + s.half[a] + s.searchRadius[a] + 1);
        }
        double identity[16];
        setIdentity(identity);
        join(samples, sampleBox(node, identity, s));
    }
    if (givenMap(guess)) join(samples, sampleBox(node, guess, s));
    if (s.order == 3) {
        if (!empty(samples)) {
            Box support;
            for (int a = 0; a < 3; ++a) {
                std::int64_t first, last;
                bsplineSupport(samples.begin[a], samples.end[a], s.shape[a], first, last);
                support.begin[a] = first;
                support.end[a] = last + 1;
            }
            join(greyLevels, support);
        }
    } else {
        join(greyLevels, samples);
    }
}

void correlateNodes(const VolumeRegion &image1, const std::uint8_t *mask, const VolumeRegion &image2,
                    const VolumeRegion &samples, const std::int64_t *positions, std::size_t count,
                    const double *guesses, const double *retryBelow, const Settings &settings, const Results &results,
                    int threads) {
    if (count == 0) return;
    std::atomic<std::size_t> next{0};
    // Nodes are handed out one at a time; each node's result depends on its inputs alone.
    threads::parallel(threads::count(threads) < int(count) ? threads::count(threads) : int(count),
                      [&](std::size_t, std::size_t) {
                          Window w(settings);
                          for (std::size_t n = next++; n < count; n = next++) {
                              const double limit = retryBelow ? retryBelow[n] : -std::numeric_limits<double>::infinity();
                              const Outcome out = correlateNode(image1, mask, image2, samples, positions + 3 * n,
                                                                guesses + 16 * n, limit, settings, w);
                              for (int k = 0; k < 16; ++k) results.phi[16 * n + k] = out.map[k];
                              results.iterations[n] = out.iterations;
                              results.residual[n] = out.residual;
                              results.zncc[n] = out.zncc;
                              results.status[n] = out.status;
                          }
                      });
}

}  // namespace localcorrelation
