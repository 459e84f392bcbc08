#pragma once
#include <cstddef>
#include <cstdint>

// Resamples `source` at the positions to which the homogeneous transform `phi` (4x4, row
// major, rows 0 to 2 read) maps the voxels of `deformed`, about `centre` (z, y, x).
// interpolationOrder is 0 (nearest) or 1 (trilinear); voxels whose position falls outside
// the source keep their value.
void applyPhi(const float *source, std::size_t nzIn, std::size_t nyIn, std::size_t nxIn, float *deformed,
              std::size_t nzOut, std::size_t nyOut, std::size_t nxOut, const float *phi, const float *centre,
              int interpolationOrder);

// A box of voxels [begin, end) along z, y and x, in global indices of a volume.
struct VoxelBox {
    std::int64_t begin[3], end[3];
};

// The same resampling on blocks of the two volumes. `source` holds the voxels `sourceRegion` of
// a source volume of shape `sourceShape`; `deformed` (extents `deformedExtent`) is the block of
// the output volume that starts at global voxel `deformedOrigin`. Every position is computed
// from global indices and tested against the whole source, so each voxel receives exactly what
// applyPhi on the whole volumes writes there.
//
// Before writing anything, checks that every voxel to be written reads only voxels of the
// region; if not, writes nothing, stores in `needed` the box of source voxels the block reads
// and returns false. `needed` is left as it is when the region is the whole source.
bool applyPhiRegion(const float *source, const VoxelBox &sourceRegion, const std::int64_t sourceShape[3],
                    float *deformed, const std::int64_t deformedOrigin[3], const std::int64_t deformedExtent[3],
                    const float *phi, const float *centre, int interpolationOrder, VoxelBox &needed);
