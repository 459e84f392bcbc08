// Local correlation of windows between two volumes: for each node, the affine map of the cube
// of voxels around it in image1 (its window) onto image2, by inverse-compositional Gauss-Newton
// on the zero-normalised sum of squared differences.
//
// Conventions: (z, y, x) voxel indices in the whole volumes; a node's map Phi is a 4x4 affine
// transform about the node N: a point N + d of image1 lands at N + L d + t in image2 (L the
// upper-left 3x3 block, t the last column: the node's displacement).
//
// Per node:
//  1. The reference: the window's grey levels f (image1), their mean and the centred values
//     f~ = f - mean, their gradient (central differences inside the window, one-sided on its
//     faces: the window alone decides the node's reference), and the 12 steepest-descent images SD_(i,j) = df/dx_i * d_j (d_3 = 1) of
//     the 12 parameters of the map's update, row-major in its 3x4 block. The Gauss-Newton matrix
//     H = sum SD^T SD is factored once (Cholesky, double).
//  2. The start: the map given for the node; or, where none is given, a whole-voxel translation
//     found by trying every offset within +-searchRadius (the highest zero-normalised
//     cross-correlation, the first in C order of offsets on ties; none positive: no offset).
//  3. Iterations: image2 is sampled under the current map (trilinear, or cubic B-spline from
//     prefiltered coefficients), g~ = g - mean(g); the update p solves
//         H p = -sum SD^T (f~ - s g~),   s = |f~| / |g~|,
//     (invariant to an offset and a scale of the grey levels of image2) and the map becomes
//     Phi (I + P)^-1, P the update as a 4x4 matrix. The iterations stop when no corner of the
//     window moves by `tolerance` voxels in an update.
//  Voxels outside the mask, and voxels whose gradient is not finite, are left out of every sum.
//
// Statuses: the values of vesmark.grid.Status.
#pragma once

#include <cstddef>
#include <cstdint>

#include "correlation/bspline.hpp"

namespace localcorrelation {

enum Status : std::int8_t {
    converged = 0,
    iterationLimit = 1,
    diverged = 2,
    lowTexture = 3,
    outsideImage = 4,
    masked = 5,
    nanInWindow = 6,
};

// How far (voxels) a window may reach past the first or last voxel of image2 and still count
// as inside.
constexpr double clearance = 1e-3;

struct Settings {
    std::int64_t shape[3];         // extents of the volumes
    std::int64_t half[3];          // half-width of the windows
    std::int64_t searchRadius[3];  // of the whole-voxel search
    std::int64_t reach[3];         // how far corners may move from their place under the start map
    int maxIterations;
    double tolerance;              // voxels
    int order;                     // 1 trilinear, 3 cubic B-spline
    bool retrySearch;              // search again when a given start map fails
};

// A box [begin, end) of global voxel indices.
struct Box {
    std::int64_t begin[3], end[3];
};

// The boxes one node reads: image1 (and the mask) over `window`; image2's grey levels over
// `searched` for the whole-voxel search; the values it samples (grey levels for order 1,
// coefficients for order 3, which may reach one voxel past the volume) over `samples`. `guess` is
// the node's 4x4 start map (NaN: search). An empty box (begin >= end along an axis) reads nothing.
void nodeBoxes(const std::int64_t node[3], const double *guess, const Settings &settings, Box &window, Box &searched,
               Box &samples);

// The grey levels of image2 a node reads: `searched` and what its samples are computed from (the
// samples themselves for order 1, their prefilter's support for order 3).
Box greyLevelBox(const Box &searched, const Box &samples, const Settings &settings);

struct Results {
    double *phi;               // count x 16
    std::int32_t *iterations;  // count
    double *residual;          // count
    double *zncc;              // count
    std::int8_t *status;       // count
};

// Correlates `count` nodes at `positions` (count x 3). image1 and mask (null: every voxel; else
// nonzero inside, same box as image1) must hold every node's window box, image2 its searched
// box and `samples` its sample box. guesses: count x 16 start maps (NaN: search); retryBelow:
// per node, a ZNCC under which a node started from a given map is searched again (null: only
// failures are). Each node's result depends on its inputs alone, not on the threads.
void correlateNodes(const VolumeRegion &image1, const std::uint8_t *mask, const VolumeRegion &image2,
                    const VolumeRegion &samples, const std::int64_t *positions, std::size_t count,
                    const double *guesses, const double *retryBelow, const Settings &settings, const Results &results,
                    int threads);

}  // namespace localcorrelation
