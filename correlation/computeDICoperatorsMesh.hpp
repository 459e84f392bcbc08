#pragma once
#include <cstddef>
#include <cstdint>

// Global image correlation on a mesh of linear tetrahedra.
//
// Mesh coordinates are voxel indices (z, y, x). `labels` gives, per voxel, the tetrahedron it
// belongs to; a value of nelem or more belongs to none. An element's voxels are the voxels
// labelled with it inside its bounding box, taken in C order: every per-element sum runs in
// that order. The degrees of freedom are 3 * node + axis.
//
// The caller guarantees the sizes: labels (and image1, image2, the images of
// applyMeshTransformation) hold nz * ny * nx values, gradient three planes of that size,
// connectivity 4 * nelem node indices, each below nnodes, nodes (and displacements) 3 * nnodes
// values.

struct LabelVolume {
    const std::uint32_t *labels;
    std::size_t nz, ny, nx;
};

struct TetMesh {
    const std::uint32_t *connectivity;  // (nelem, 4)
    std::size_t nelem;
    const double *nodes;  // (nnodes, 3)
    std::size_t nnodes;
};

// Row e of elementGradients (nelem, 3) is the mean of the three gradient planes over the voxels
// of element e (NaN without voxels). The first clearCount entries are zeroed first.
void computeGradientPerTet(const LabelVolume &volume, const float *gradient, const TetMesh &mesh,
                           double *elementGradients, std::size_t clearCount);

// globalMatrix (3 nnodes, 3 nnodes) is zeroed, then receives the sum over the voxels of
// phi phi^T, phi[3 v + d] = N_v g_d, placed at the degrees of freedom of the element's nodes.
void computeDICglobalMatrix(const LabelVolume &volume, const float *gradient, const TetMesh &mesh,
                            double *globalMatrix);

// globalVector (3 nnodes) is zeroed, then receives the sum of (image1 - image2) phi over the
// voxels strictly below the upper faces of each element's bounding box.
void computeDICglobalVector(const LabelVolume &volume, const float *gradient, const float *image1,
                            const float *image2, const TetMesh &mesh, double *globalVector);

// deformed(p) = source(p - u(p)), trilinear, for every labelled voxel p whose source position lies
// in [1, n - 1) on every axis; other voxels keep their value. nThreads 0: the runtime's default;
// a request above both the processor count and that default is served with the larger of the two.
// The result does not depend on the number of threads.
void applyMeshTransformation(const float *sourceImage, const LabelVolume &volume, float *deformedImage,
                             const TetMesh &mesh, const double *displacements, int nThreads);
