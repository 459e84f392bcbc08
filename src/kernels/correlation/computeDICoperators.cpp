#include "computeDICoperators.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>


// How the sums are formed. Every entry of M and A is its own plain sequential double sum over the
// counted voxels in C order, each term a product rounded on its own (no fused multiply-add). The
// voxels are walked in that order and their Jacobians gathered into a small buffer; the buffer is
// then added into the sums one block of entries at a time, the block's partial sums held in vector
// registers while the buffered voxels go by in order. The vector lanes hold different entries,
// never different voxels of one entry, so the additions of each entry keep their order and the
// result is the same, bit for bit, as adding voxel after voxel into all 156 entries.

namespace {

// Vectors of 2 doubles for the baseline code, of 4 for AVX2.
template <int Lanes>
using Vector = simd::Vector<double, Lanes>;

// Counted voxels gathered before they are added into the sums; one buffer (about 7 KB) stays in
// the first-level cache.
constexpr std::size_t bufferVoxels = 64;

struct Volumes {
    const float *image1, *image2, *gradZ, *gradY, *gradX;
    kernel::Extents extents;
};

// Centred coordinate of every index of an axis: the centre 0.5 (n - 1) is formed in double and
// kept in single precision, the subtraction is done in single precision, then widened. These are
// integers or exact half-integers for every extent below 2^24.
std::vector<double> centredCoordinates(std::size_t n) {
    const float centre = static_cast<float>(0.5 * static_cast<double>(n - 1));
    std::vector<double> coordinates(n);
    for (std::size_t i = 0; i < n; ++i) coordinates[i] = static_cast<double>(static_cast<float>(i) - centre);
    return coordinates;
}

struct Coordinates {
    std::vector<double> z, y, x;
    explicit Coordinates(const kernel::Extents &e)
        : z(centredCoordinates(e.nz)), y(centredCoordinates(e.ny)), x(centredCoordinates(e.nx)) {}
};

struct Sums {
    alignas(32) double M[144] = {};
    alignas(32) double A[12] = {};
};

// The buffered voxels, in voxel order: J, the factor of J in A (diff, or res) and, for the
// mixture, the weight p22 of the voxel's component.
struct Buffer {
    alignas(32) double J[bufferVoxels][12];
    double residual[bufferVoxels];
    double p22[bufferVoxels];
    std::size_t count = 0;
};

// J[4k + i] = c[i] * g[k], each product (coordinate) x (gradient) in double.
VESMARK_INLINE void voxelJacobian(double dz, double dy, double dx, float gz, float gy, float gx, double *J) {
    const double c[4] = {dz, dy, dx, 1.0};
    const double gradient[3] = {gz, gy, gx};
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 4; ++i) J[4 * k + i] = c[i] * gradient[k];
    }
}

// M[r][c] += J[r] * J[c] (plain) or M[r][c] += (J[r] * p22) * J[c] (mixture) for rows firstRow to
// firstRow + Rows - 1 and all 12 columns, over the buffered voxels in order; the Rows x 12 partial
// sums stay in vector registers.
template <int Lanes, int Rows, bool Mixture>
VESMARK_INLINE void addMatrixRows(const Buffer &b, int firstRow, double *M) {
    using V = Vector<Lanes>;
    constexpr int perRow = 12 / Lanes;  // vectors in 12 entries
    V sums[Rows][perRow];
    std::memcpy(sums, M + 12 * firstRow, sizeof sums);
    for (std::size_t t = 0; t < b.count; ++t) {
        V J[perRow];
        std::memcpy(J, b.J[t], sizeof J);
#pragma GCC unroll 4
        for (int r = 0; r < Rows; ++r) {
            const double w = Mixture ? b.J[t][firstRow + r] * b.p22[t] : b.J[t][firstRow + r];
            const V wr = simd::broadcast<V>(w);
#pragma GCC unroll 6
            for (int l = 0; l < perRow; ++l) sums[r][l] += wr * J[l];
        }
    }
    std::memcpy(M + 12 * firstRow, sums, sizeof sums);
}

// A[r] += residual * J[r] (plain) or A[r] = A[r] - residual * J[r] (mixture), over the buffer.
template <int Lanes, bool Subtract>
VESMARK_INLINE void addVector(const Buffer &b, double *A) {
    using V = Vector<Lanes>;
    constexpr int perRow = 12 / Lanes;  // vectors in 12 entries
    V sums[perRow];
    std::memcpy(sums, A, sizeof sums);
    for (std::size_t t = 0; t < b.count; ++t) {
        V J[perRow];
        std::memcpy(J, b.J[t], sizeof J);
        const V residual = simd::broadcast<V>(b.residual[t]);
#pragma GCC unroll 6
        for (int l = 0; l < perRow; ++l) sums[l] = Subtract ? sums[l] - residual * J[l] : sums[l] + residual * J[l];
    }
    std::memcpy(A, sums, sizeof sums);
}

template <int Lanes, int Rows, bool WithMatrix, bool Mixture>
VESMARK_INLINE void flush(Buffer &b, Sums &s) {
    addVector<Lanes, Mixture>(b, s.A);
    if (WithMatrix) {
        for (int first = 0; first < 12; first += Rows) addMatrixRows<Lanes, Rows, Mixture>(b, first, s.M);
    }
    b.count = 0;
}

// What `gather` makes of a voxel.
enum class Voxel { skipped, counted, stop };

// Visits the voxels in C order; `gather(index, b, t)` decides whether a voxel counts and, if it
// does, fills buffer slot t but for J. A voxel the sums cannot take stops the walk: the result
// is then false and the sums are incomplete.
template <int Lanes, int Rows, bool WithMatrix, bool Mixture, typename Gather>
VESMARK_INLINE bool sumOverVoxels(const Volumes &v, const Coordinates &c, Sums &s, Gather gather) {
    Buffer buffer;
    const kernel::Extents &e = v.extents;
    for (std::size_t z = 0; z < e.nz; ++z) {
        for (std::size_t y = 0; y < e.ny; ++y) {
            const std::size_t row = e.index(z, y, 0);
            for (std::size_t x = 0; x < e.nx; ++x) {
                const std::size_t index = row + x;
                const Voxel voxel = gather(index, buffer, buffer.count);
                if (voxel == Voxel::skipped) continue;
                if (voxel == Voxel::stop) return false;
                voxelJacobian(c.z[z], c.y[y], c.x[x], v.gradZ[index], v.gradY[index], v.gradX[index],
                              buffer.J[buffer.count]);
                if (++buffer.count == bufferVoxels) flush<Lanes, Rows, WithMatrix, Mixture>(buffer, s);
            }
        }
    }
    flush<Lanes, Rows, WithMatrix, Mixture>(buffer, s);
    return true;
}

// Plain operators: voxels where neither image is NaN, residual diff = image1 - image2 in single
// precision, widened.
template <int Lanes, int Rows, bool WithMatrix>
VESMARK_INLINE void plainSums(const Volumes &v, const Coordinates &c, Sums &s) {
    sumOverVoxels<Lanes, Rows, WithMatrix, false>(v, c, s, [&](std::size_t index, Buffer &b, std::size_t t) {
        const float grey1 = v.image1[index], grey2 = v.image2[index];
        if (std::isnan(grey1) || std::isnan(grey2)) return Voxel::skipped;
        b.residual[t] = static_cast<double>(grey1 - grey2);
        return Voxel::counted;
    });
}

// Mixture operators: voxels whose image2 is not NaN and whose label is not 0, weight J p22 and
// res = (image1 - mu1) p12 + (image2 - mu2) p22. (J[r] p22) J[c] is not symmetric in r and c after
// rounding, so every entry of M is summed on its own. image1 is not screened: a NaN image1 reads
// row 0 of the diagram and, if labelled, makes res NaN. A counted voxel whose label has no row
// among the K stops the walk and is reported in `missing`.
template <int Lanes, int Rows>
VESMARK_INLINE bool mixtureSums(const Volumes &v, const Coordinates &c, const GaussianMixture &mixture, Sums &s,
                                MissingComponent &missing) {
    return sumOverVoxels<Lanes, Rows, true, true>(v, c, s, [&](std::size_t index, Buffer &b, std::size_t t) {
        const float grey2 = v.image2[index];
        if (std::isnan(grey2)) return Voxel::skipped;
        const float grey1 = v.image1[index];
        const std::uint8_t label = mixture.label(grey1, grey2);
        if (label == 0) return Voxel::skipped;
        if (label > mixture.K) {
            missing = {index, label};
            return Voxel::stop;
        }
        const GaussianMixture::Component component = mixture.componentOf(label);
        const double d1 = static_cast<double>(grey1) - component.mu1;
        const double d2 = static_cast<double>(grey2) - component.mu2;
        b.residual[t] = d1 * component.p12 + d2 * component.p22;
        b.p22[t] = component.p22;
        return Voxel::counted;
    });
}

// Partial sums of 2 rows (12 registers of 2 doubles) in the baseline code, of 4 rows (12
// registers of 4 doubles) in the AVX2 code.
template <bool WithMatrix>
struct PlainOperators {
    template <typename Isa>
    static VESMARK_INLINE void run(const Volumes &v, const Coordinates &c, Sums &s) {
        constexpr int lanes = simd::lanes<double, Isa>;
        plainSums<lanes, lanes, WithMatrix>(v, c, s);
    }
};

struct MixtureOperators {
    template <typename Isa>
    static VESMARK_INLINE bool run(const Volumes &v, const Coordinates &c, const GaussianMixture &mixture, Sums &s,
                                   MissingComponent &missing) {
        constexpr int lanes = simd::lanes<double, Isa>;
        return mixtureSums<lanes, lanes>(v, c, mixture, s, missing);
    }
};

}  // namespace

void computeDICoperators(const float *image1, const float *image2, const float *gradZ, const float *gradY,
                         const float *gradX, const kernel::Extents &extents, double *M, double *A) {
    Sums sums;
    if (!extents.empty()) {
        kernel::dispatch<PlainOperators<true>>(Volumes{image1, image2, gradZ, gradY, gradX, extents},
                                               Coordinates(extents), sums);
    }
    std::copy(sums.M, sums.M + 144, M);
    std::copy(sums.A, sums.A + 12, A);
}

void computeDICjacobian(const float *image1, const float *image2, const float *gradZ, const float *gradY,
                        const float *gradX, const kernel::Extents &extents, double *A) {
    Sums sums;
    if (!extents.empty()) {
        kernel::dispatch<PlainOperators<false>>(Volumes{image1, image2, gradZ, gradY, gradX, extents},
                                                Coordinates(extents), sums);
    }
    std::copy(sums.A, sums.A + 12, A);
}

bool computeDICoperatorsGM(const float *image1, const float *image2, const float *gradZ, const float *gradY,
                           const float *gradX, const kernel::Extents &extents, const GaussianMixture &mixture,
                           double *M, double *A, MissingComponent &missing) {
    Sums sums;
    if (!extents.empty()) {
        const bool complete = kernel::dispatch<MixtureOperators>(
            Volumes{image1, image2, gradZ, gradY, gradX, extents}, Coordinates(extents), mixture, sums, missing);
        if (!complete) return false;
    }
    std::copy(sums.M, sums.M + 144, M);
    std::copy(sums.A, sums.A + 12, A);
    return true;
}
