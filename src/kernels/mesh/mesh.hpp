#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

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

// ---- the pieces an assembly into another layout shares with computeDICglobalMatrix ---------

// The elements that touch each node, as (element, vertex) pairs 4 e + v in increasing order:
// node n owns entries [start[n], start[n + 1]).
struct NodeIncidences {
    std::vector<std::uint64_t> start, entries;
    explicit NodeIncidences(const TetMesh &mesh) : start(mesh.nnodes + 1, 0), entries(4 * mesh.nelem) {
        const std::size_t count = 4 * mesh.nelem;
        for (std::size_t i = 0; i < count; ++i) ++start[mesh.connectivity[i] + 1];
        for (std::size_t n = 0; n < mesh.nnodes; ++n) start[n + 1] += start[n];
        std::vector<std::uint64_t> next(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < count; ++i) entries[next[mesh.connectivity[i]]++] = i;
    }
};

// An element matrix is held in 96 distinct sums: g_a g_b and g_b g_a are the same float, so
// entries (3 p + a, 3 q + b) and (3 p + b, 3 q + a) add the same terms ((g_a g_b) N_q) N_p.
constexpr std::size_t elementMatrixSums = 96;

constexpr int elementMatrixSum(int p, int a, int q, int b) {
    constexpr int pairOf[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
    return 24 * p + 4 * pairOf[a][b] + q;
}

// The matrices of the elements [begin, end): element e's sums at sums + 96 (e - begin) (the
// array aligned to 32 bytes), its voxel count at counts[e - begin]; an element without voxels
// has sums of +0.0. `threads` 0: the OpenMP default. Each element is summed by one thread in the
// order of its scan, so the sums do not depend on the number of threads.
void computeElementMatrices(const LabelVolume &volume, const float *gradient, const TetMesh &mesh, std::size_t begin,
                            std::size_t end, double *sums, std::uint64_t *counts, int threads);

// The terms of global row 3 n + a, in the order of the assembly: the elements at node n
// (incidences [incidence, last), increasing), each with its vertices q and axes b, calling
// add(3 connectivity[e][q] + b, term). sumsOf(e) gives element e's 96 sums, or nullptr for an
// element without voxels, whose terms are +0.0 and are skipped. Every assembly that adds its
// terms through here gives each entry the same bits, whatever it stores.
template <typename SumsOf, typename Add>
inline __attribute__((always_inline)) void forEachRowTerm(const TetMesh &mesh, const std::uint64_t *incidence,
                                                          const std::uint64_t *last, int a, SumsOf sumsOf, Add add) {
    for (; incidence < last; ++incidence) {
        const std::uint64_t e = *incidence / 4;
        const int p = static_cast<int>(*incidence % 4);
        const double *S = sumsOf(e);
        if (!S) continue;
        const std::uint32_t *nodes = mesh.connectivity + 4 * e;
        for (int q = 0; q < 4; ++q) {
            const std::size_t column = 3 * std::size_t(nodes[q]);
            for (int b = 0; b < 3; ++b) add(column + b, S[elementMatrixSum(p, a, q, b)]);
        }
    }
}
