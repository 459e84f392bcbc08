#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Neighbourhood of the two-point correlation function: the radius t, the half-extents
// min(n - 1, t) per axis, and the distinct lattice distances up to t, ascending, in single
// precision.
struct CorrelationRadius {
    std::uint64_t t = 0;
    std::size_t rz = 0, ry = 0, rx = 0;
    std::vector<float> distances;
};

// Distance of an integer offset of squared length s: pow(s, 0.5) in double precision,
// rounded to single precision.
float latticeDistance(std::uint64_t squaredLength);

// Radius search: the smallest t from floor(sqrt(rows)) + 1 up whose distance list holds more
// than `rows` entries. Returns false when no radius does, because the volume (extents of at
// least 1) holds `rows` distinct distances or fewer; `radius.distances` then lists them all.
bool correlationRadius(std::size_t nz, std::size_t ny, std::size_t nx, std::uint64_t rows,
                       CorrelationRadius &radius);

// Mean product V(p)·V(q) per distance class over the pairs whose reference voxel p lies on
// the sub-grid of `step` (step >= 1) inside the border of the radius. Each class sums its
// single-precision products in double precision in the order (p, then offset dz, dy, dx),
// whatever the thread count: the threads split the classes, not the voxels. Row j of
// `correlation` (rows < radius.distances.size()) receives (distance j, sum / count) with the
// count rounded to single precision first.
void computeCorrelationFunction(const float *volume, std::size_t nz, std::size_t ny, std::size_t nx,
                                const CorrelationRadius &radius, std::size_t rows, std::uint64_t step,
                                int threads, double *correlation);
