#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mesh.hpp"

// The global matrix of mesh correlation in compressed sparse rows. Row 3 n + a holds the
// degrees of freedom 3 m + b of every node m that shares an element with node n (n itself
// included), in increasing order; the three rows of a node have the same columns. Each stored
// value is the sum computeDICglobalMatrix forms for that entry, term for term in the same order.

// Nodes sharing an element with each node: counts[n] of them; start of node n's rows in the
// stored values: 9 * (counts[0] + ... + counts[n - 1]).
struct SparsePattern {
    NodeIncidences incidences;
    std::vector<std::uint64_t> neighbourStart;  // nnodes + 1 prefix sums of the neighbour counts
    std::uint64_t storedEntries() const { return 9 * neighbourStart.back(); }
    SparsePattern(const TetMesh &mesh, int threads);
};

// Fills indptr (3 nnodes + 1), indices and data (pattern.storedEntries() each). Element matrices
// are computed a chunk of elements at a time (about chunkBytes of working storage) and added to
// the rows of their nodes chunk after chunk: every entry receives its terms in increasing element
// order, as in the dense assembly, whatever the number of threads (0: the OpenMP default).
template <typename Index>
void assembleSparseMatrix(const LabelVolume &volume, const float *gradient, const TetMesh &mesh,
                          const SparsePattern &pattern, Index *indptr, Index *indices, double *data, int threads,
                          std::size_t chunkBytes);

extern template void assembleSparseMatrix<std::int32_t>(const LabelVolume &, const float *, const TetMesh &,
                                                        const SparsePattern &, std::int32_t *, std::int32_t *,
                                                        double *, int, std::size_t);
extern template void assembleSparseMatrix<std::int64_t>(const LabelVolume &, const float *, const TetMesh &,
                                                        const SparsePattern &, std::int64_t *, std::int64_t *,
                                                        double *, int, std::size_t);

// Working storage of assembleSparseMatrix for one element of a chunk.
constexpr std::size_t sparseChunkBytesPerElement = elementMatrixSums * sizeof(double) + 8 + 128 + 48;
