#include "correlation/localCorrelation.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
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

// The window's sums run over groups of `lanes` voxels along x: each row of the window is stored
// with its length rounded up to whole groups, the voxels past its end held at zero (no gradient,
// no grey level, not used). A group is simd::Vector<double, lanes> whatever the instruction set,
// so that the sums round the same everywhere; lanes are added in order at the end of a row.
constexpr int lanes = 4;
using Lanes = simd::Vector<double, lanes>;
using Floats = simd::Vector<float, lanes>;
using Indices = simd::Vector<std::int32_t, lanes>;

// Work lane by lane, without sums, goes by vectors of the instruction set's own width (a baseline
// build emulates wider ones, through memory where lanes are seen as bits).
template <typename Isa>
using Native = simd::Vector<double, simd::lanes<double, Isa>>;

VESMARK_INLINE double total(const Lanes &v) { return ((v[0] + v[1]) + v[2]) + v[3]; }

// Per-thread working storage for one node at a time.
struct Window {
    std::int64_t size[3] = {0, 0, 0};
    std::size_t stride = 0;           // stored row length: size[2] rounded up to whole groups
    std::size_t rows = 0, stored = 0;  // size[0] * size[1] rows of `stride` values
    std::size_t count = 0;            // voxels of the window
    std::vector<double> used;         // 1 where the voxel counts in the sums, else 0
    std::vector<std::int32_t> keep;   // all bits set where it counts, else 0
    std::vector<double> centred;      // f~ (0 where not used)
    std::vector<double> gradient[3];  // df/dz, df/dy, df/dx (0 where not used)
    std::vector<double> sampled;      // g, then g~ (0 where not used)
    std::vector<double> offsetX;      // dx of each stored column
    std::vector<Floats> cellFraction[3];  // a row's cells by groups: fractions along z, y, x
    std::vector<Indices> cellIndex;       // and flat index of the first corner
    std::vector<double> searched;         // the search's rows of image2, and their sums
    std::vector<double> searchRowSums, searchRowSquares;
    std::vector<double> searchBlock;      // a block's sums, squares and products
    std::size_t usedCount = 0;
    double centredSquares = 0;        // |f~|^2
    double reference[12] = {};        // sum SD f~
    double factor[144] = {};          // Cholesky factor of the unit-diagonal Gauss-Newton matrix
    double scale[12] = {};            // 1 / sqrt(diagonal)

    explicit Window(const Settings &s) {
        for (int a = 0; a < 3; ++a) size[a] = 2 * s.half[a] + 1;
        stride = (std::size_t(size[2]) + lanes - 1) / lanes * lanes;
        rows = std::size_t(size[0] * size[1]);
        stored = rows * stride;
        count = rows * std::size_t(size[2]);
        used.assign(stored, 0.0);
        keep.assign(stored, 0);
        centred.assign(stored, 0.0);
        for (auto &g : gradient) g.assign(stored, 0.0);
        sampled.assign(stored, 0.0);
        offsetX.resize(stride);
        for (std::size_t x = 0; x < stride; ++x) offsetX[x] = double(std::int64_t(x) - s.half[2]);
        for (auto &f : cellFraction) f.resize(stride / lanes);
        cellIndex.resize(stride / lanes);
    }
    std::size_t at(std::int64_t z, std::int64_t y, std::int64_t x) const {
        return (std::size_t(z * size[1] + y)) * stride + std::size_t(x);
    }
};

// sum of `values` (zero where not used), by groups.
VESMARK_INLINE double sumOf(const Window &w, const std::vector<double> &values) {
    Lanes sum = simd::broadcast<Lanes>(0.0);
    for (std::size_t k = 0; k < w.stored; k += lanes) sum += simd::load<Lanes>(&values[k]);
    return total(sum);
}

// values <- (values - mean) where used, 0 elsewhere; returns sum of the squares of the result and
// sum of its products with `other`.
VESMARK_INLINE void centre(const Window &w, std::vector<double> &values, double mean, const std::vector<double> &other,
            double &squares, double &products) {
    const Lanes m = simd::broadcast<Lanes>(mean);
    Lanes square = simd::broadcast<Lanes>(0.0), product = square;
    for (std::size_t k = 0; k < w.stored; k += lanes) {
        const Lanes v = (simd::load<Lanes>(&values[k]) - m) * simd::load<Lanes>(&w.used[k]);
        simd::store(&values[k], v);
        square += v * v;
        product += simd::load<Lanes>(&other[k]) * v;
    }
    squares = total(square), products = total(product);
}

// sum over the window of SD_(i,j) v for the 12 parameters (row-major 3x4), v zero where not used;
// valueOf(k) gives the group of v at stored index k, called once per group in stored order.
// Along a row of x the offsets dz and dy are fixed: the row's sums of v df/dx_i and of
// v df/dx_i dx are formed first and multiplied by them once.
template <typename ValueOf>
VESMARK_INLINE void steepestDescentSums(const Window &w, const Settings &s, ValueOf &&valueOf, double out[12]) {
    for (int k = 0; k < 12; ++k) out[k] = 0.0;
    for (std::size_t r = 0; r < w.rows; ++r) {
        const double dz = double(std::int64_t(r) / w.size[1] - s.half[0]);
        const double dy = double(std::int64_t(r) % w.size[1] - s.half[1]);
        Lanes row[3], rowX[3];
        for (int i = 0; i < 3; ++i) row[i] = rowX[i] = simd::broadcast<Lanes>(0.0);
        for (std::size_t x = 0; x < w.stride; x += lanes) {
            const std::size_t k = r * w.stride + x;
            const Lanes value = valueOf(k), dx = simd::load<Lanes>(&w.offsetX[x]);
            for (int i = 0; i < 3; ++i) {
                const Lanes q = simd::load<Lanes>(&w.gradient[i][k]) * value;
                row[i] += q;
                rowX[i] += q * dx;
            }
        }
        for (int i = 0; i < 3; ++i) {
            const double sum = total(row[i]);
            out[4 * i + 0] += dz * sum;
            out[4 * i + 1] += dy * sum;
            out[4 * i + 2] += total(rowX[i]);
            out[4 * i + 3] += sum;
        }
    }
}

// The deformed window's part of an iteration, in one pass over the samples g: g~ = (g - mean)
// where used (0 elsewhere), as `centre` forms it, |g~|^2, sum f~ g~ and sum SD g~ (each sum in
// the order of its own pass).
VESMARK_INLINE void deformedSums(const Window &w, const Settings &s, double mean, double &squares, double &products,
                                 double out[12]) {
    const Lanes m = simd::broadcast<Lanes>(mean);
    Lanes square = simd::broadcast<Lanes>(0.0), product = square;
    steepestDescentSums(w, s, [&](std::size_t k) VESMARK_LAMBDA_INLINE {
        const Lanes v = (simd::load<Lanes>(&w.sampled[k]) - m) * simd::load<Lanes>(&w.used[k]);
        square += v * v;
        product += simd::load<Lanes>(&w.centred[k]) * v;
        return v;
    }, out);
    squares = total(square), products = total(product);
}

// H = sum SD^T SD, by rows of x as above: per row the sums of df/dx_i df/dx_k times 1, dx, dx^2,
// then each entry of the blocks i <= k gets its row's value, (f_j f_l) sum_(power), f = (dz, dy,
// 1, 1) the factors of the parameter columns along the row and power the number of j, l that
// are 2 (the column of dx); the blocks below the diagonal are their mirror.
template <typename Isa>
VESMARK_INLINE void gaussNewtonMatrix(const Window &w, const Settings &s, double H[144]) {
    using V = Native<Isa>;
    constexpr int width = simd::laneCount<V>;
    constexpr int pairs[6][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};
    double block[6][4][4] = {};  // [pair][j][l]: the entry of row 4 i + j, column 4 k + l
    for (std::size_t r = 0; r < w.rows; ++r) {
        const double dz = double(std::int64_t(r) / w.size[1] - s.half[0]);
        const double dy = double(std::int64_t(r) % w.size[1] - s.half[1]);
        double rowSums[6][3];  // [pair][power of dx]
        // Three pairs at a time: nine sums stay in registers.
        for (int first = 0; first < 6; first += 3) {
            Lanes sums[3][3];
            for (auto &a : sums)
                for (auto &b : a) b = simd::broadcast<Lanes>(0.0);
            for (std::size_t x = 0; x < w.stride; x += lanes) {
                const std::size_t k0 = r * w.stride + x;
                const Lanes dx = simd::load<Lanes>(&w.offsetX[x]);
                for (int t = 0; t < 3; ++t) {
                    const auto [i, k] = pairs[first + t];
                    const Lanes q = simd::load<Lanes>(&w.gradient[i][k0]) * simd::load<Lanes>(&w.gradient[k][k0]);
                    const Lanes qx = q * dx;
                    sums[t][0] += q;
                    sums[t][1] += qx;
                    sums[t][2] += qx * dx;
                }
            }
            for (int t = 0; t < 3; ++t)
                for (int power = 0; power < 3; ++power) rowSums[first + t][power] = total(sums[t][power]);
        }
        const double fixed[4] = {dz, dy, 1.0, 1.0};
        for (int pair = 0; pair < 6; ++pair) {
            const double *sum = rowSums[pair];
            // sum_(power) for l = 0..3 in row j: one more power of dx in column 2 and in row 2.
            const double value[2][4] = {{sum[0], sum[0], sum[1], sum[0]}, {sum[1], sum[1], sum[2], sum[1]}};
            for (int j = 0; j < 4; ++j) {
                const V factor = simd::broadcast<V>(fixed[j]);
                for (int l = 0; l < 4; l += width) {
                    double *entry = &block[pair][j][l];
                    simd::store(entry, simd::load<V>(entry) +
                                           factor * simd::load<V>(&fixed[l]) * simd::load<V>(&value[j == 2][l]));
                }
            }
        }
    }
    for (int pair = 0; pair < 6; ++pair) {
        const auto [i, k] = pairs[pair];
        for (int j = 0; j < 4; ++j) {
            for (int l = 0; l < 4; ++l) {
                H[(4 * i + j) * 12 + 4 * k + l] = block[pair][j][l];
                H[(4 * k + l) * 12 + 4 * i + j] = block[pair][j][l];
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

// The window's gradient along each axis: central differences inside the window, one-sided on its
// faces, so that the window alone decides the node's reference. Along z and y a row is taken by
// whole vectors (its padding holds zeros, and so gets zero); along x, by vectors inside the row.
template <typename Isa>
VESMARK_INLINE void windowGradient(Window &w) {
    using V = Native<Isa>;
    constexpr int width = simd::laneCount<V>;
    const std::size_t step[2] = {std::size_t(w.size[1]) * w.stride, w.stride};
    const V half = simd::broadcast<V>(0.5);
    for (std::int64_t z = 0; z < w.size[0]; ++z) {
        for (std::int64_t y = 0; y < w.size[1]; ++y) {
            const std::int64_t at[2] = {z, y};
            const std::size_t row = w.at(z, y, 0);
            const double *f = &w.centred[row];
            for (int a = 0; a < 2; ++a) {
                double *g = &w.gradient[a][row];
                const std::size_t d = step[a];
                const bool first = at[a] == 0, last = at[a] + 1 == w.size[a];
                for (std::size_t x = 0; x < w.stride; x += width) {
                    V difference;
                    if (first) {
                        difference = simd::load<V>(f + x + d) - simd::load<V>(f + x);
                    } else if (last) {
                        difference = simd::load<V>(f + x) - simd::load<V>(f + x - d);
                    } else {
                        difference = (simd::load<V>(f + x + d) - simd::load<V>(f + x - d)) * half;
                    }
                    simd::store(g + x, difference);
                }
            }
            double *g = &w.gradient[2][row];
            const std::int64_t n = w.size[2];
            g[0] = f[1] - f[0];
            std::int64_t x = 1;
            for (; x + width <= n - 1; x += width)
                simd::store(g + x, (simd::load<V>(f + x + 1) - simd::load<V>(f + x - 1)) * half);
            for (; x + 1 < n; ++x) g[x] = (f[x + 1] - f[x - 1]) * 0.5;
            g[n - 1] = f[n - 1] - f[n - 2];
        }
    }
}

// The reference of step 1; a status other than `converged` when the node cannot be measured.
template <typename Isa>
VESMARK_INLINE Status prepare(const VolumeRegion &image1, const std::uint8_t *mask, const std::int64_t node[3],
                              const Settings &s, Window &w) {
    using V = Native<Isa>;
    using Bits = decltype(V{} < V{});
    constexpr int width = simd::laneCount<V>;
    const V zero = simd::broadcast<V>(0.0), one = simd::broadcast<V>(1.0);
    std::size_t inside = 0;
    bool missing = false;
    V check = zero;  // f - f over the grey levels read by groups: NaN once one is not finite
    for (std::int64_t z = 0; z < w.size[0]; ++z) {
        for (std::int64_t y = 0; y < w.size[1]; ++y) {
            const std::size_t first = image1.extents.index(std::size_t(node[0] + z - s.half[0] - image1.origin[0]),
                                                           std::size_t(node[1] + y - s.half[1] - image1.origin[1]),
                                                           std::size_t(node[2] - s.half[2] - image1.origin[2]));
            const float *from = &image1.data[first];
            const std::size_t row = w.at(z, y, 0);
            double *f = &w.centred[row], *used = &w.used[row];
            std::int64_t x = 0;
            if (mask == nullptr) {
                for (; x + width <= w.size[2]; x += width) {
                    const V value = simd::widen<Isa>(simd::load<simd::Vector<float, width>>(from + x));
                    simd::store(f + x, value);
                    simd::store(used + x, one);
                    check += value - value;
                    inside += width;
                }
            }
            for (; x < w.size[2]; ++x) {
                const bool counted = mask == nullptr || mask[first + std::size_t(x)] != 0;
                f[x] = double(from[x]);
                used[x] = counted ? 1.0 : 0.0;
                inside += counted;
                missing = missing || (counted && !std::isfinite(f[x]));
            }
        }
    }
    if (2 * inside < w.count) return masked;
    for (int l = 0; l < width; ++l) missing = missing || !(check[l] == 0.0);
    if (missing) return nanInWindow;

    windowGradient<Isa>(w);
    // A voxel beside a missing grey level (outside the mask) has no gradient: it counts where it
    // is used and its three gradients are finite (g - g is then 0).
    V counts = zero;
    for (std::size_t k = 0; k < w.stored; k += width) {
        const V g[3] = {simd::load<V>(&w.gradient[0][k]), simd::load<V>(&w.gradient[1][k]),
                            simd::load<V>(&w.gradient[2][k])};
        const Bits counted = (simd::load<V>(&w.used[k]) != zero) & (g[0] - g[0] == zero) &
                             (g[1] - g[1] == zero) & (g[2] - g[2] == zero);
        const auto kept = [&](const V &v) VESMARK_LAMBDA_INLINE {
            return reinterpret_cast<V>(reinterpret_cast<Bits>(v) & counted);
        };
        const V usedNow = kept(one);
        simd::store(&w.used[k], usedNow);
        simd::store(&w.keep[k], simd::convert<simd::Vector<std::int32_t, width>>(counted));
        simd::store(&w.centred[k], kept(simd::load<V>(&w.centred[k])));
        for (int a = 0; a < 3; ++a) simd::store(&w.gradient[a][k], kept(g[a]));
        counts += usedNow;
    }
    w.usedCount = 0;
    for (int l = 0; l < width; ++l) w.usedCount += std::size_t(counts[l]);
    if (w.usedCount == 0) return lowTexture;
    double unused;
    centre(w, w.centred, sumOf(w, w.centred) / double(w.usedCount), w.centred, w.centredSquares, unused);
    if (!(w.centredSquares > 0.0)) return lowTexture;
    double H[144];
    gaussNewtonMatrix<Isa>(w, s, H);
    if (!factorise(H, w)) return lowTexture;
    steepestDescentSums(w, s, [&](std::size_t k) VESMARK_LAMBDA_INLINE { return simd::load<Lanes>(&w.centred[k]); }, w.reference);
    return converged;
}

// ---- the whole-voxel search --------------------------------------------------------------------

// Step 2: the offset within the search radius with the highest zero-normalised cross-correlation.
//
// Offsets along x are lanes, `lanes` of them at a time: the grey levels of image2 the windows read
// are first copied, row by row, into w.searched in double (zeros past the last offset's window),
// so that the values of a window voxel x under the offsets of a group are one load. Per offset, the
// sums sum g, sum g^2 and sum f~ g (g the grey level where the voxel is used, 0 elsewhere) are
// taken row of the window by row: along x in order, then the rows' sums in order. A window that
// uses every voxel takes its rows' sum g and sum g^2 from those of the rows of image2, summed once
// (the same sums: g is then the grey level itself).
// Offsets along y taken at once: their sums are independent chains of additions, which the
// processor overlaps.
constexpr std::int64_t searchRowsAtOnce = 4;

template <bool everyVoxel>
VESMARK_INLINE void searchSums(const Window &w, std::int64_t oz, std::int64_t oy, std::size_t group,
                               std::size_t groups, std::size_t rowLength, std::int64_t rowsY, Lanes (&sum)[searchRowsAtOnce],
                               Lanes (&squares)[searchRowsAtOnce], Lanes (&product)[searchRowsAtOnce]) {
    constexpr std::int64_t B = searchRowsAtOnce;
    for (std::int64_t b = 0; b < B; ++b) sum[b] = squares[b] = product[b] = simd::broadcast<Lanes>(0.0);
    for (std::int64_t z = 0; z < w.size[0]; ++z) {
        for (std::int64_t y = 0; y < w.size[1]; ++y) {
            const std::size_t r = std::size_t((z + oz) * rowsY + y + oy);
            const double *values = &w.searched[r * rowLength + group * lanes];
            const std::size_t k = w.at(z, y, 0);
            Lanes rowSum[B], rowSquares[B], rowProduct[B];
            for (std::int64_t b = 0; b < B; ++b) rowSum[b] = rowSquares[b] = rowProduct[b] = simd::broadcast<Lanes>(0.0);
            for (std::int64_t x = 0; x < w.size[2]; ++x) {
                const Lanes f = simd::broadcast<Lanes>(w.centred[k + std::size_t(x)]);
                for (std::int64_t b = 0; b < B; ++b) {
                    Lanes g = simd::load<Lanes>(values + std::size_t(b) * rowLength + std::size_t(x));
                    if constexpr (!everyVoxel) {
                        g = g * simd::broadcast<Lanes>(w.used[k + std::size_t(x)]);
                        rowSum[b] += g;
                        rowSquares[b] += g * g;
                    }
                    rowProduct[b] += f * g;
                }
            }
            for (std::int64_t b = 0; b < B; ++b) {
                if constexpr (everyVoxel) {
                    const std::size_t at = ((r + std::size_t(b)) * groups + group) * lanes;
                    rowSum[b] = simd::load<Lanes>(&w.searchRowSums[at]);
                    rowSquares[b] = simd::load<Lanes>(&w.searchRowSquares[at]);
                }
                sum[b] += rowSum[b];
                squares[b] += rowSquares[b];
                product[b] += rowProduct[b];
            }
        }
    }
}

VESMARK_INLINE void search(const VolumeRegion &image2, const std::int64_t node[3], const Settings &s, Window &w,
                           double offset[3]) {
    std::int64_t low[3], count[3];
    offset[0] = offset[1] = offset[2] = 0.0;
    for (int a = 0; a < 3; ++a) {
        // The window at node + o must lie inside the volume.
        low[a] = std::max(-s.searchRadius[a], s.half[a] - node[a]);
        count[a] = std::min(s.searchRadius[a], s.shape[a] - 1 - s.half[a] - node[a]) - low[a] + 1;
        if (count[a] <= 0) return;
    }
    const std::size_t groups = std::size_t(count[2] + lanes - 1) / lanes;
    // Rows of image2 along y, and zero rows after them for the offsets past the last of a block.
    const std::int64_t rowsZ = w.size[0] + count[0] - 1, readY = w.size[1] + count[1] - 1,
                       rowsY = readY + searchRowsAtOnce - 1;
    const std::size_t read = std::size_t(w.size[2] + count[2] - 1), rowLength = std::size_t(w.size[2]) + groups * lanes;
    w.searched.assign(std::size_t(rowsZ * rowsY) * rowLength, 0.0);
    for (std::int64_t z = 0; z < rowsZ; ++z) {
        for (std::int64_t y = 0; y < readY; ++y) {
            const float *row = &image2.data[image2.extents.index(
                std::size_t(node[0] - s.half[0] + low[0] + z - image2.origin[0]),
                std::size_t(node[1] - s.half[1] + low[1] + y - image2.origin[1]),
                std::size_t(node[2] - s.half[2] + low[2] - image2.origin[2]))];
            double *to = &w.searched[std::size_t(z * rowsY + y) * rowLength];
            for (std::size_t x = 0; x < read; ++x) to[x] = double(row[x]);
        }
    }
    const bool everyVoxel = w.usedCount == w.count;
    if (everyVoxel) {
        w.searchRowSums.resize(std::size_t(rowsZ * rowsY) * groups * lanes);
        w.searchRowSquares.resize(w.searchRowSums.size());
        for (std::size_t r = 0; r < std::size_t(rowsZ * rowsY); ++r) {
            for (std::size_t group = 0; group < groups; ++group) {
                const double *values = &w.searched[r * rowLength + group * lanes];
                Lanes sum = simd::broadcast<Lanes>(0.0), squares = sum;
                for (std::int64_t x = 0; x < w.size[2]; ++x) {
                    const Lanes g = simd::load<Lanes>(values + x);
                    sum += g;
                    squares += g * g;
                }
                simd::store(&w.searchRowSums[(r * groups + group) * lanes], sum);
                simd::store(&w.searchRowSquares[(r * groups + group) * lanes], squares);
            }
        }
    }
    // Per block of offsets along y, the sums of every offset along x, then their scores in C order
    // of offsets.
    constexpr std::int64_t B = searchRowsAtOnce;
    w.searchBlock.resize(3 * groups * B * lanes);
    double *sums = w.searchBlock.data(), *squares = sums + groups * B * lanes, *products = squares + groups * B * lanes;
    double best = 0.0;
    const double n = double(w.usedCount);
    for (std::int64_t oz = 0; oz < count[0]; ++oz) {
        for (std::int64_t first = 0; first < count[1]; first += B) {
            for (std::size_t group = 0; group < groups; ++group) {
                Lanes S[B], Q[B], P[B];
                if (everyVoxel) {
                    searchSums<true>(w, oz, first, group, groups, rowLength, rowsY, S, Q, P);
                } else {
                    searchSums<false>(w, oz, first, group, groups, rowLength, rowsY, S, Q, P);
                }
                for (std::int64_t b = 0; b < B; ++b) {
                    const std::size_t at = (std::size_t(b) * groups + group) * lanes;
                    simd::store(sums + at, S[b]);
                    simd::store(squares + at, Q[b]);
                    simd::store(products + at, P[b]);
                }
            }
            for (std::int64_t b = 0; b < B && first + b < count[1]; ++b) {
                for (std::int64_t ox = 0; ox < count[2]; ++ox) {
                    const std::size_t at = std::size_t(b) * groups * lanes + std::size_t(ox);
                    const double spread = squares[at] - sums[at] * sums[at] / n;
                    // sum f~ is zero: sum f~ (g - mean g) = sum f~ g.
                    const double score = products[at] / std::sqrt(w.centredSquares * spread);
                    if (score > best) {
                        best = score;
                        offset[0] = double(low[0] + oz), offset[1] = double(low[1] + first + b);
                        offset[2] = double(low[2] + ox);
                    }
                }
            }
        }
    }
}

// ---- sampling ----------------------------------------------------------------------------------

// Per axis: the voxel below `position` clamped to [0, n - 2] (positions are at least -clearance:
// truncation toward zero then clamps the same), relative to the region (kept inside it, a guard
// only: the node's boxes hold every voxel sampled), and the fraction past it.
struct Cell {
    std::int64_t local[3];
    float fraction[3];
};

VESMARK_INLINE Cell cell(const double position[3], const VolumeRegion &region, const std::int64_t limit[3],
                         const std::int64_t margin) {
    Cell c;
    const std::int64_t extent[3] = {std::int64_t(region.extents.nz), std::int64_t(region.extents.ny),
                                    std::int64_t(region.extents.nx)};
    for (int a = 0; a < 3; ++a) {
        std::int64_t below = std::int64_t(position[a]);
        below = below < limit[a] ? below : limit[a];
        c.fraction[a] = float(position[a] - double(below));
        const std::int64_t local = below - region.origin[a];
        c.local[a] = local < margin ? margin : local > extent[a] - 2 - margin ? extent[a] - 2 - margin : local;
    }
    return c;
}

// Trilinear interpolation from the eight grey levels around a point, corner (z, y, x) at
// v[4 z + 2 y + x], t the fractions past the lowest corner: nested linear interpolations along x,
// y, then z (a + t (b - a): exact at t = 0). T is one value or a group of lanes.
template <typename T>
VESMARK_INLINE T trilinear(const T (&v)[8], T tz, T ty, T tx) {
    const T x00 = v[0] + tx * (v[1] - v[0]);
    const T x01 = v[2] + tx * (v[3] - v[2]);
    const T x10 = v[4] + tx * (v[5] - v[4]);
    const T x11 = v[6] + tx * (v[7] - v[6]);
    const T y0 = x00 + ty * (x01 - x00);
    const T y1 = x10 + ty * (x11 - x10);
    return y0 + tz * (y1 - y0);
}

VESMARK_INLINE float linearSample(const VolumeRegion &region, const Cell &c) {
    const std::size_t sy = region.extents.nx, sz = region.extents.ny * region.extents.nx;
    const float *v = &region.data[region.extents.index(std::size_t(c.local[0]), std::size_t(c.local[1]), std::size_t(c.local[2]))];
    const float corners[8] = {v[0], v[1], v[sy], v[sy + 1], v[sz], v[sz + 1], v[sz + sy], v[sz + sy + 1]};
    return trilinear(corners, c.fraction[0], c.fraction[1], c.fraction[2]);
}

// Cubic B-spline from coefficients. The weights of the three axes are computed together, one
// axis per lane; the four rows of four coefficients along x of each z plane are summed as a group
// of four lanes weighted by wy, the planes by wz, and the lanes by wx.
// v: the first of the 4 x 4 x 4 coefficients, rows sy apart and planes sz apart.
VESMARK_INLINE float cubicAt(const float *v, std::size_t sy, std::size_t sz, float tz, float ty, float tx) {
    using V = simd::Vector<float, 4>;
    V w[4];
    bsplineWeights(V{tz, ty, tx, 0.0f}, w);
    const V wy[4] = {simd::broadcast<V>(w[0][1]), simd::broadcast<V>(w[1][1]), simd::broadcast<V>(w[2][1]),
                     simd::broadcast<V>(w[3][1])};
    V sum = simd::broadcast<V>(0.0f);
    for (int a = 0; a < 4; ++a) {
        const float *plane = v + a * sz;
        const V rows = ((wy[0] * simd::load<V>(plane) + wy[1] * simd::load<V>(plane + sy)) +
                        wy[2] * simd::load<V>(plane + 2 * sy)) + wy[3] * simd::load<V>(plane + 3 * sy);
        sum = sum + simd::broadcast<V>(w[a][0]) * rows;
    }
    const V weighted = sum * V{w[0][2], w[1][2], w[2][2], w[3][2]};
    return ((weighted[0] + weighted[1]) + weighted[2]) + weighted[3];
}

VESMARK_INLINE float cubicSample(const VolumeRegion &coefficients, const Cell &c) {
    const std::size_t sy = coefficients.extents.nx, sz = coefficients.extents.ny * coefficients.extents.nx;
    const float *v = &coefficients.data[coefficients.extents.index(std::size_t(c.local[0] - 1), std::size_t(c.local[1] - 1),
                                                                   std::size_t(c.local[2] - 1))];
    return cubicAt(v, sy, sz, c.fraction[0], c.fraction[1], c.fraction[2]);
}

// ---- sampling a whole window --------------------------------------------------------------------
//
// The samples g of the window under `map` go to w.sampled (0 where a voxel is not used, the
// padding included); the sampling returns their sum, by groups in stored order (as sumOf adds
// them), which is finite exactly when every sample is: the samples are floats, whose sum in double
// cannot overflow.

// How a window is sampled: trilinear or cubic B-spline, the cells of a group of lanes at a time (a
// region of fewer than 2^31 values), or one voxel at a time.
enum class Sampling { linearGroups, linearVoxels, cubicGroups, cubicVoxels };

constexpr bool cubic(Sampling method) { return method == Sampling::cubicGroups || method == Sampling::cubicVoxels; }

// Position of voxel dx of a row along axis i: node + (row + L_i2 dx), one value or a group of lanes.
template <typename T>
VESMARK_INLINE T positionAlong(T node, T row, T slope, T dx) {
    return node + (row + slope * dx);
}

// Scalar samples, one voxel after the other. `checked`: every cell is clamped as `cell` does;
// else the caller has found every voxel of the window inside (its corners one voxel or more
// within the clamps), and the voxel below a position is its truncation.
template <Sampling method, bool checked>
VESMARK_INLINE void sampleRow(const VolumeRegion &samples, const std::int64_t node[3], const double row[3],
                              const double *map, const Settings &s, Window &w, std::size_t k) {
    constexpr std::int64_t margin = cubic(method) ? 1 : 0;
    const std::int64_t limit[3] = {s.shape[0] - 2, s.shape[1] - 2, s.shape[2] - 2};
    for (std::int64_t x = 0; x < w.size[2]; ++x) {
        double &g = w.sampled[k + std::size_t(x)];
        if (w.used[k + std::size_t(x)] == 0.0) {
            g = 0.0;
            continue;
        }
        const double dx = w.offsetX[std::size_t(x)];
        double position[3];
        for (int i = 0; i < 3; ++i) position[i] = positionAlong(double(node[i]), row[i], map[4 * i + 2], dx);
        Cell c;
        if constexpr (checked) {
            c = cell(position, samples, limit, margin);
        } else {
            for (int a = 0; a < 3; ++a) {
                const std::int64_t below = std::int64_t(position[a]);
                c.fraction[a] = float(position[a] - double(below));
                c.local[a] = below - samples.origin[a];
            }
        }
        g = double(cubic(method) ? cubicSample(samples, c) : linearSample(samples, c));
    }
}

// The pair of values at each of `lanes` addresses, parted: first[l] = at[l][0], second[l] = at[l][1].
VESMARK_INLINE void pairsAt(const float *const (&at)[lanes], Floats &first, Floats &second) {
#if VESMARK_X86
    // Each pair one 64-bit load, two shuffles to part them.
    static_assert(lanes == 4);
    const auto pair = [](const float *p) VESMARK_LAMBDA_INLINE { return reinterpret_cast<const __m64 *>(p); };
    const __m128 low = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), pair(at[0])), pair(at[1]));
    const __m128 high = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), pair(at[2])), pair(at[3]));
    first = reinterpret_cast<Floats>(_mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)));
    second = reinterpret_cast<Floats>(_mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)));
#else
    for (int l = 0; l < lanes; ++l) first[l] = at[l][0], second[l] = at[l][1];
#endif
}

// Lane by lane, the smaller and the larger of two groups of indices.
VESMARK_INLINE Indices smaller(const Indices &a, const Indices &b) {
    const Indices less = a < b;
    return (a & less) | (b & ~less);
}

VESMARK_INLINE Indices larger(const Indices &a, const Indices &b) {
    const Indices less = a < b;
    return (b & less) | (a & ~less);
}

// Samples by groups of lanes, the arithmetic of the scalar row in each lane (`checked` as there),
// the region holding fewer than 2^31 values; `sum` takes each group. The cells of a group are
// found together; trilinear samples are taken together too, cubic ones voxel by voxel. Lanes off
// the used voxels (the padding past the row's end among them) give 0: trilinear, they read the
// region's first cell, which the window's clearance keeps inside; cubic, they read nothing.
template <typename Isa, Sampling method, bool checked>
VESMARK_INLINE void sampleGroups(const VolumeRegion &samples, const std::int64_t node[3], const double row[3],
                                 const double *map, const Settings &s, Window &w, std::size_t k, Lanes &sum) {
    constexpr std::int32_t margin = cubic(method) ? 1 : 0;
    const std::int32_t ny = std::int32_t(samples.extents.ny), nx = std::int32_t(samples.extents.nx);
    // The lines of corners (z, y) = 00, 01, 10, 11 from a cell's first corner.
    const std::ptrdiff_t line[4] = {0, nx, std::ptrdiff_t(ny) * nx, std::ptrdiff_t(ny) * nx + nx};
    const std::int32_t extent[3] = {std::int32_t(samples.extents.nz), ny, nx};
    const auto each = [](auto value) VESMARK_LAMBDA_INLINE {
        using V = std::conditional_t<std::is_floating_point_v<decltype(value)>, Lanes, Indices>;
        return simd::broadcast<V>(value);
    };
    const Lanes at[3] = {each(double(node[0])), each(double(node[1])), each(double(node[2]))};
    const Lanes base[3] = {each(row[0]), each(row[1]), each(row[2])};
    const Lanes slope[3] = {each(map[2]), each(map[6]), each(map[10])};
    const Indices origin[3] = {each(std::int32_t(samples.origin[0])), each(std::int32_t(samples.origin[1])),
                               each(std::int32_t(samples.origin[2]))};
    const Indices limit[3] = {each(std::int32_t(s.shape[0] - 2)), each(std::int32_t(s.shape[1] - 2)),
                              each(std::int32_t(s.shape[2] - 2))};
    const Indices lowest = each(margin);
    const Indices highest[3] = {each(extent[0] - 2 - margin), each(extent[1] - 2 - margin), each(extent[2] - 2 - margin)};
    // The cells of the row first, then their grey levels: two short loops, whose groups the
    // processor overlaps, where one long loop would wait on each group's chain of steps.
    for (std::size_t x = 0, j = 0; x < w.stride; x += lanes, ++j) {
        const Lanes dx = simd::load<Lanes>(&w.offsetX[x]);
        Indices local[3];
        for (int a = 0; a < 3; ++a) {
            const Lanes position = positionAlong(at[a], base[a], slope[a], dx);
            Indices below = simd::convert<Indices>(position);
            if constexpr (checked) below = smaller(below, limit[a]);
            w.cellFraction[a][j] = simd::convert<Floats>(position - simd::widen<Isa>(below));
            local[a] = below - origin[a];
            if constexpr (checked) local[a] = larger(lowest, smaller(local[a], highest[a]));
        }
        w.cellIndex[j] = ((local[0] * ny + local[1]) * nx + local[2]) & simd::load<Indices>(&w.keep[k + x]);
    }
    if constexpr (cubic(method)) {
        // From a cell's first corner to the first of its 4 x 4 x 4 coefficients.
        const std::ptrdiff_t before = line[3] + 1;
        for (std::size_t x = 0, j = 0; x < w.stride; x += lanes, ++j) {
            const Indices keep = simd::load<Indices>(&w.keep[k + x]);
            Floats value = simd::broadcast<Floats>(0.0f);
            for (int l = 0; l < lanes; ++l) {
                if (keep[l] == 0) continue;
                value[l] = cubicAt(samples.data + w.cellIndex[j][l] - before, std::size_t(nx), std::size_t(line[2]),
                                   w.cellFraction[0][j][l], w.cellFraction[1][j][l], w.cellFraction[2][j][l]);
            }
            const Lanes g = simd::widen<Isa>(value);
            simd::store(&w.sampled[k + x], g);
            sum += g;
        }
        return;
    }
    for (std::size_t x = 0, j = 0; x < w.stride; x += lanes, ++j) {
        const Indices index = w.cellIndex[j];
        const float *cell[lanes];
        for (int l = 0; l < lanes; ++l) cell[l] = samples.data + index[l];
        Floats corners[8];
        for (int c = 0; c < 4; ++c) {
            const float *pairs[lanes];
            for (int l = 0; l < lanes; ++l) pairs[l] = cell[l] + line[c];
            pairsAt(pairs, corners[2 * c], corners[2 * c + 1]);
        }
        const Floats value = trilinear(corners, w.cellFraction[0][j], w.cellFraction[1][j], w.cellFraction[2][j]);
        const Lanes g = simd::widen<Isa>(reinterpret_cast<Floats>(reinterpret_cast<Indices>(value) &
                                                                  simd::load<Indices>(&w.keep[k + x])));
        simd::store(&w.sampled[k + x], g);
        sum += g;
    }
}

template <typename Isa, Sampling method, bool checked>
VESMARK_INLINE double sampleAs(const VolumeRegion &samples, const std::int64_t node[3], const double *map,
                               const Settings &s, Window &w) {
    Lanes sum = simd::broadcast<Lanes>(0.0);
    for (std::int64_t z = 0; z < w.size[0]; ++z) {
        const double dz = double(z - s.half[0]);
        for (std::int64_t y = 0; y < w.size[1]; ++y) {
            const double dy = double(y - s.half[1]);
            double row[3];
            for (int i = 0; i < 3; ++i) row[i] = map[4 * i] * dz + map[4 * i + 1] * dy + map[4 * i + 3];
            const std::size_t k = w.at(z, y, 0);
            if constexpr (method == Sampling::linearGroups || method == Sampling::cubicGroups) {
                sampleGroups<Isa, method, checked>(samples, node, row, map, s, w, k, sum);
            } else {
                sampleRow<method, checked>(samples, node, row, map, s, w, k);
                for (std::size_t x = 0; x < w.stride; x += lanes) sum += simd::load<Lanes>(&w.sampled[k + x]);
            }
        }
    }
    return total(sum);
}

// The samples of the window (in w.sampled) and their sum, non-finite when one is.
template <typename Isa, Sampling method>
VESMARK_INLINE double sampleAs(const VolumeRegion &samples, const std::int64_t node[3], const double *map,
                               const Settings &s, Window &w) {
    constexpr std::int64_t margin = cubic(method) ? 1 : 0;
    const std::int64_t extent[3] = {std::int64_t(samples.extents.nz), std::int64_t(samples.extents.ny),
                                    std::int64_t(samples.extents.nx)};
    bool inside = true;
    for (int a = 0; a < 3; ++a) {
        double low = std::numeric_limits<double>::infinity(), high = -low;
        for (int k = 0; k < 8; ++k) {
            double d[3], p[3];
            corner(k, s, d);
            place(map, d, p);
            low = std::min(low, double(node[a]) + p[a]);
            high = std::max(high, double(node[a]) + p[a]);
        }
        const double lowest = double(std::max<std::int64_t>(0, samples.origin[a] + margin));
        const double highest = double(std::min<std::int64_t>(s.shape[a] - 2, samples.origin[a] + extent[a] - 2 - margin));
        inside = inside && low - 1.0 >= lowest && high + 1.0 <= highest;
    }
    return inside ? sampleAs<Isa, method, false>(samples, node, map, s, w)
                  : sampleAs<Isa, method, true>(samples, node, map, s, w);
}

template <typename Isa>
VESMARK_INLINE double sample(const VolumeRegion &samples, const std::int64_t node[3], const double *map,
                             const Settings &s, Window &w) {
    const bool grouped = samples.extents.count() < (std::size_t(1) << 31);
    if (s.order == 3) {
        return grouped ? sampleAs<Isa, Sampling::cubicGroups>(samples, node, map, s, w)
                       : sampleAs<Isa, Sampling::cubicVoxels>(samples, node, map, s, w);
    }
    return grouped ? sampleAs<Isa, Sampling::linearGroups>(samples, node, map, s, w)
                   : sampleAs<Isa, Sampling::linearVoxels>(samples, node, map, s, w);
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
template <typename Isa>
VESMARK_INLINE Outcome gaussNewton(const VolumeRegion &samples, const std::int64_t node[3], const double *start, const double *anchor,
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
        const double sampledSum = sample<Isa>(samples, node, map, s, w);
        if (!std::isfinite(sampledSum)) {
            out.residual = out.zncc = notANumber;
            return fail(nanInWindow, iteration - 1);
        }

        // g~ = g - mean(g) over the used voxels, computed as f~ is (the same bits for g = f).
        double squares, product, deformed[12], b[12], p[12];
        deformedSums(w, s, sampledSum / double(w.usedCount), squares, product, deformed);
        if (!(squares > 0.0)) return fail(lowTexture, iteration - 1);
        out.zncc = std::min(1.0, std::max(-1.0, product / std::sqrt(w.centredSquares * squares)));
        out.residual = std::sqrt(std::max(0.0, 2.0 - 2.0 * out.zncc));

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

template <typename Isa>
VESMARK_INLINE Outcome correlateNode(const VolumeRegion &image1, const std::uint8_t *mask, const VolumeRegion &image2,
                      const VolumeRegion &samples, const std::int64_t node[3], const double *guess, double retryBelow,
                      const Settings &s, Window &w) {
    const Status prepared = prepare<Isa>(image1, mask, node, s, w);
    if (prepared != converged) {
        Outcome out;
        out.status = prepared;
        for (double &v : out.map) v = notANumber;
        return out;
    }
    Outcome first;
    const bool given = givenMap(guess);
    if (given) {
        first = gaussNewton<Isa>(samples, node, guess, guess, s, w);
        if (!s.retrySearch || (first.status == converged && !(first.zncc < retryBelow))) return first;
    }
    double identity[16], start[16], offset[3];
    setIdentity(identity);
    setIdentity(start);
    search(image2, node, s, w, offset);
    for (int i = 0; i < 3; ++i) start[4 * i + 3] = offset[i];
    const Outcome searched = gaussNewton<Isa>(samples, node, start, identity, s, w);
    return !given || better(searched, first) ? searched : first;
}

// The nodes a thread takes, one after the other, in the instruction set of the processor (the
// sums over groups of lanes round the same in every variant).
struct NodeLoop {
    struct Inputs {
        const VolumeRegion &image1;
        const std::uint8_t *mask;
        const VolumeRegion &image2, &samples;
        const std::int64_t *positions;
        std::size_t count;
        const double *guesses, *retryBelow;
        const Settings &settings;
        const Results &results;
    };

    template <typename Isa>
    static VESMARK_INLINE void run(const Inputs &in, std::atomic<std::size_t> &next, Window &w) {
        for (std::size_t n = next++; n < in.count; n = next++) {
            const double limit = in.retryBelow ? in.retryBelow[n] : -std::numeric_limits<double>::infinity();
            const Outcome out = correlateNode<Isa>(in.image1, in.mask, in.image2, in.samples, in.positions + 3 * n,
                                              in.guesses + 16 * n, limit, in.settings, w);
            for (int k = 0; k < 16; ++k) in.results.phi[16 * n + k] = out.map[k];
            in.results.iterations[n] = out.iterations;
            in.results.residual[n] = out.residual;
            in.results.zncc[n] = out.zncc;
            in.results.status[n] = out.status;
        }
    }
};

}  // namespace

void nodeBoxes(const std::int64_t node[3], const double *guess, const Settings &s, Box &window, Box &searched,
               Box &samples) {
    for (int a = 0; a < 3; ++a) {
        window.begin[a] = node[a] - s.half[a];
        window.end[a] = node[a] + s.half[a] + 1;
    }
    clear(searched);
    clear(samples);
    if (maySearch(guess, s)) {
        for (int a = 0; a < 3; ++a) {
            searched.begin[a] = std::max<std::int64_t>(0, node[a] - s.half[a] - s.searchRadius[a]);
            searched.end[a] = std::min<std::int64_t>(s.shape[a], node[a] + s.half[a] + s.searchRadius[a] + 1);
        }
        double identity[16];
        setIdentity(identity);
        join(samples, sampleBox(node, identity, s));
    }
    if (givenMap(guess)) join(samples, sampleBox(node, guess, s));
}

Box greyLevelBox(const Box &searched, const Box &samples, const Settings &s) {
    Box grey = searched;
    if (s.order != 3) {
        join(grey, samples);
    } else if (!empty(samples)) {
        Box support;
        for (int a = 0; a < 3; ++a) {
            std::int64_t first, last;
            bsplineSupport(samples.begin[a], samples.end[a], s.shape[a], first, last);
            support.begin[a] = first;
            support.end[a] = last + 1;
        }
        join(grey, support);
    }
    return grey;
}

void correlateNodes(const VolumeRegion &image1, const std::uint8_t *mask, const VolumeRegion &image2,
                    const VolumeRegion &samples, const std::int64_t *positions, std::size_t count,
                    const double *guesses, const double *retryBelow, const Settings &settings, const Results &results,
                    int threads) {
    if (count == 0) return;
    std::atomic<std::size_t> next{0};
    const NodeLoop::Inputs inputs{image1, mask, image2, samples, positions, count, guesses, retryBelow, settings, results};
    // Nodes are handed out one at a time; each node's result depends on its inputs alone.
    const int team = threads::count(threads) < int(count) ? threads::count(threads) : int(count);
    threads::parallel(team, [&](std::size_t, std::size_t) {
        Window w(settings);
        kernel::dispatch<NodeLoop>(inputs, next, w);
    });
}

}  // namespace localcorrelation
