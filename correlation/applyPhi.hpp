#pragma once
#include <cstddef>

// Resamples `source` at the positions to which the homogeneous transform `phi` (4x4, row
// major, rows 0 to 2 read) maps the voxels of `deformed`, about `centre` (z, y, x).
// interpolationOrder is 0 (nearest) or 1 (trilinear); voxels whose position falls outside
// the source keep their value.
void applyPhi(const float *source, std::size_t nzIn, std::size_t nyIn, std::size_t nxIn, float *deformed,
              std::size_t nzOut, std::size_t nyOut, std::size_t nxOut, const float *phi, const float *centre,
              int interpolationOrder);
