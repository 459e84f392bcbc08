#pragma once
#include <cstddef>
#include <cstdint>

#include "gaussianMixture.hpp"
#include "kernel.hpp"

// For every voxel whose image2 is not NaN: its phase label from the mixture's diagram goes to
// `phases`, and the smallest over the K components of 0.5 Q - ln(a) goes to `residual` (0
// where the label is 0). Voxels where image2 is NaN keep both outputs. All four arrays are
// read and written at the same flat index. The K rows of the parameters are all evaluated
// whatever the label, so a label needs no row of its own; K = 0 gives a minimum of 0.
void computeGMresidualAndPhase(const float *image1, const float *image2, const kernel::Extents &extents,
                               const GaussianMixture &mixture, float *residual, std::uint8_t *phases);
