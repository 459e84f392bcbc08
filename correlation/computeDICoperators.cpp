#include "computeDICoperators.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "computeGMresidualAndPhase.hpp"
#include "cpu_features.hpp"

namespace {

struct Volumes {
    const float *image1, *image2, *gradZ, *gradY, *gradX;
    std::size_t nz, ny, nx;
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
    explicit Coordinates(const Volumes &v) : z(centredCoordinates(v.nz)), y(centredCoordinates(v.ny)),
                                             x(centredCoordinates(v.nx)) {}
};

// Sums of one pass, kept here and copied to the caller's arrays at the end. Each of the 156
// entries is its own sequential sum over the voxels in C order; the loops below go across
// entries (where the vector units work), never across voxels.
struct Sums {
    alignas(32) double M[144] = {};
    alignas(32) double A[12] = {};
};

// J[4k + i] = c[i] * g[k], each product (coordinate) x (gradient) in double.
VESMARK_INLINE void voxelJacobian(double dz, double dy, double dx, float gz, float gy, float gx, double *J) {
    const double c[4] = {dz, dy, dx, 1.0};
    const double g[3] = {gz, gy, gx};
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 4; ++i) J[4 * k + i] = c[i] * g[k];
    }
}

// Visits the voxels in C order, calling voxel(index, J) with the voxel's Jacobian for those that
// `counts(index)` accepts. The coordinates come from per-axis tables.
template <typename Counts, typename Voxel>
VESMARK_INLINE void forEachCountedVoxel(const Volumes &v, const Coordinates &c, Counts counts, Voxel voxel) {
    for (std::size_t z = 0; z < v.nz; ++z) {
        for (std::size_t y = 0; y < v.ny; ++y) {
            const std::size_t row = (z * v.ny + y) * v.nx;
            for (std::size_t x = 0; x < v.nx; ++x) {
                const std::size_t index = row + x;
                if (!counts(index)) continue;
                alignas(32) double J[12];
                voxelJacobian(c.z[z], c.y[y], c.x[x], v.gradZ[index], v.gradY[index], v.gradX[index], J);
                voxel(index, J);
            }
        }
    }
}

// A += diff J and, WithMatrix, M += J J^T over the voxels where neither image is NaN.
template <bool WithMatrix>
VESMARK_INLINE void plainSums(const Volumes &v, const Coordinates &c, Sums &s) {
    auto counts = [&](std::size_t index) { return !std::isnan(v.image1[index]) && !std::isnan(v.image2[index]); };
    forEachCountedVoxel(v, c, counts, [&](std::size_t index, const double *J) {
        const double diff = static_cast<double>(v.image1[index] - v.image2[index]);
        for (int r = 0; r < 12; ++r) s.A[r] += diff * J[r];
        if (!WithMatrix) return;
        for (int r = 0; r < 12; ++r) {
            const double jr = J[r];
            for (int col = 0; col < 12; ++col) s.M[12 * r + col] += jr * J[col];
        }
    });
}

struct Mixture {
    const std::uint8_t *phaseDiagram;
    std::size_t nr, nc;
    const double *gmParameters;
};

// A -= res J and M += (J p22) J^T over the voxels whose image2 is not NaN and whose label is not 0.
// (J[r] p22) J[c] is not symmetric in r and c after rounding: every entry is summed on its own.
VESMARK_INLINE void mixtureSums(const Volumes &v, const Coordinates &c, const Mixture &g, Sums &s) {
    // image1 is not screened: a NaN image1 reads row 0 of the diagram and, if labelled, makes res NaN.
    std::uint8_t label = 0;
    auto counts = [&](std::size_t index) {
        if (std::isnan(v.image2[index])) return false;
        label = g.phaseDiagram[phaseDiagramIndex(v.image1[index], v.image2[index], g.nr, g.nc)];
        return label != 0;
    };
    forEachCountedVoxel(v, c, counts, [&](std::size_t index, const double *J) {
        const double *component = g.gmParameters + 6 * (static_cast<std::size_t>(label) - 1);
        const double mu1 = component[1], mu2 = component[2], p12 = component[4], p22 = component[5];
        const double d1 = static_cast<double>(v.image1[index]) - mu1;
        const double d2 = static_cast<double>(v.image2[index]) - mu2;
        const double res = d1 * p12 + d2 * p22;
        for (int r = 0; r < 12; ++r) s.A[r] = s.A[r] - res * J[r];
        for (int r = 0; r < 12; ++r) {
            const double w = J[r] * p22;
            for (int col = 0; col < 12; ++col) s.M[12 * r + col] += w * J[col];
        }
    });
}

template <bool WithMatrix>
void plainBaseline(const Volumes &v, const Coordinates &c, Sums &s) { plainSums<WithMatrix>(v, c, s); }
template <bool WithMatrix>
VESMARK_TARGET_AVX2 void plainAvx2(const Volumes &v, const Coordinates &c, Sums &s) { plainSums<WithMatrix>(v, c, s); }

void mixtureBaseline(const Volumes &v, const Coordinates &c, const Mixture &g, Sums &s) { mixtureSums(v, c, g, s); }
VESMARK_TARGET_AVX2 void mixtureAvx2(const Volumes &v, const Coordinates &c, const Mixture &g, Sums &s) {
    mixtureSums(v, c, g, s);
}

template <bool WithMatrix>
Sums plainOperators(const Volumes &v) {
    Sums sums;
    if (v.nz == 0 || v.ny == 0 || v.nx == 0) return sums;
    const Coordinates coordinates(v);
    if (cpu::hasAvx2()) {
        plainAvx2<WithMatrix>(v, coordinates, sums);
    } else {
        plainBaseline<WithMatrix>(v, coordinates, sums);
    }
    return sums;
}

}  // namespace

void computeDICoperators(const float *image1, const float *image2, const float *gradZ, const float *gradY,
                         const float *gradX, std::size_t nz, std::size_t ny, std::size_t nx, double *M, double *A) {
    const Sums sums = plainOperators<true>({image1, image2, gradZ, gradY, gradX, nz, ny, nx});
    std::copy(sums.M, sums.M + 144, M);
    std::copy(sums.A, sums.A + 12, A);
}

void computeDICjacobian(const float *image1, const float *image2, const float *gradZ, const float *gradY,
                        const float *gradX, std::size_t nz, std::size_t ny, std::size_t nx, double *A) {
    const Sums sums = plainOperators<false>({image1, image2, gradZ, gradY, gradX, nz, ny, nx});
    std::copy(sums.A, sums.A + 12, A);
}

void computeDICoperatorsGM(const float *image1, const float *image2, const float *gradZ, const float *gradY,
                           const float *gradX, std::size_t nz, std::size_t ny, std::size_t nx,
                           const std::uint8_t *phaseDiagram, std::size_t nr, std::size_t nc,
                           const double *gmParameters, double *M, double *A) {
    const Volumes volumes{image1, image2, gradZ, gradY, gradX, nz, ny, nx};
    Sums sums;
    if (nz != 0 && ny != 0 && nx != 0) {
        const Coordinates coordinates(volumes);
        const Mixture mixture{phaseDiagram, nr, nc, gmParameters};
        if (cpu::hasAvx2()) {
            mixtureAvx2(volumes, coordinates, mixture, sums);
        } else {
            mixtureBaseline(volumes, coordinates, mixture, sums);
        }
    }
    std::copy(sums.M, sums.M + 144, M);
    std::copy(sums.A, sums.A + 12, A);
}
