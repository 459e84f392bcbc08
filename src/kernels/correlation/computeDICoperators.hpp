#pragma once
#include <cstddef>
#include <cstdint>

#include "gaussianMixture.hpp"
#include "kernel.hpp"

// Operators of one Gauss-Newton step of local correlation for the 12 parameters of the top three
// rows of Phi, parameter r = 4k + i being Phi[k][i]. At each voxel, with coordinates c = (dz, dy,
// dx, 1) measured from the volume centre and the gradient samples g = (gz, gy, gx):
//   J[4k + i] = c[i] * g[k],  M += J J^T,  A += (image1 - image2) J.
// Voxels where image1 or image2 is NaN are skipped. All five volumes are read at the same flat
// index over the voxels of `extents`; M is 12x12 row major. M and A are overwritten, never
// accumulated.
void computeDICoperators(const float *image1, const float *image2, const float *gradZ, const float *gradY,
                         const float *gradX, const kernel::Extents &extents, double *M, double *A);

// The A of computeDICoperators alone, bit for bit the same.
void computeDICjacobian(const float *image1, const float *image2, const float *gradZ, const float *gradY,
                        const float *gradX, const kernel::Extents &extents, double *A);

// A voxel that counts for the mixture operators but whose label has no row in gmParameters.
struct MissingComponent {
    std::size_t voxel;   // flat index
    std::uint8_t label;  // above K
};

// The same operators under a Gaussian-mixture model of the joint grey levels. A voxel counts when
// image2 is not NaN and its label L (gaussianMixture.hpp) is not 0; with the component of L
// (a, mu1, mu2, p11, p12, p22):
//   res = (image1 - mu1) p12 + (image2 - mu2) p22,  M += (J p22) J^T,  A -= res J.
// Only the labels of counted voxels need a row. At the first counted voxel whose label is above K
// the function returns false, with that voxel in `missing` and M and A untouched; else it writes
// M and A and returns true.
bool computeDICoperatorsGM(const float *image1, const float *image2, const float *gradZ, const float *gradY,
                           const float *gradX, const kernel::Extents &extents, const GaussianMixture &mixture,
                           double *M, double *A, MissingComponent &missing);
