#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel.hpp"

// Coordinates, offsets and distance positions are 16-bit quantities of the method: every
// extent and the number of distances stay at or below these.
constexpr std::size_t correlationMaxExtent = 65535;
constexpr std::size_t correlationMaxDistances = 65535;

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

// What a call did: `done` (the rows are written), or nothing written because the volume holds
// `distances` <= rows distinct distances (tooFewDistances), or because the rows need
// `distances` > correlationMaxDistances of them (tooManyDistances).
struct CorrelationOutcome {
    enum Status { done, tooFewDistances, tooManyDistances } status;
    std::size_t distances;
};

// The radius of `rows` rows (correlationRadius), then the mean product V(p)·V(q) per distance
// class over the pairs whose reference voxel p lies on the sub-grid of `step` (step >= 1)
// inside the border of the radius. Each class sums its single-precision products in double
// precision in the order (p, then offset dz, dy, dx); the threads (threads::count(requestedThreads))
// split the classes, not the voxels, except where one class would hold most of the work:
// then they split the reference planes and add their partial sums in thread order. Row j of
// `correlation` (rows of 2) receives (distance j, sum / count) with the count rounded to
// single precision first. Every extent is between 1 and correlationMaxExtent.
CorrelationOutcome computeCorrelationFunction(const float *volume, const kernel::Extents &extents, std::size_t rows,
                                              std::uint64_t step, unsigned requestedThreads, double *correlation);
