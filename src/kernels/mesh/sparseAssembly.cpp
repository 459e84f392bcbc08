/*
 * Assembles the global matrix of the tetrahedral mesh in compressed rows, three rows and three
 * columns per node. The pattern comes first: it counts each node's neighbours and sums the counts
 * into offsets, from which the assembly derives the place of every row. The assembly then fills
 * the columns, clears the values, and computes element matrices a chunk at a time, each node
 * gathering its own terms from them. A node's rows are written by one thread at a time and take
 * their elements in increasing order, so neither the thread count nor the chunk size changes the
 * sums.
 */
#include "sparseAssembly.hpp"

#include <omp.h>

#include "kernel.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

int teamSize(int threads) { return ::threads::count(threads); }

// Four sums of an element matrix, aligned as computeElementMatrices reads them.
struct alignas(32) FourSums {
    double value[4];
};

// The nodes that share an element with `node` (itself included), in increasing order, with
// `seen` (one entry per node, never equal to node + 1 beforehand) marking them.
void neighbours(const TetMesh &mesh, const NodeIncidences &incidences, std::uint64_t node,
                std::vector<std::uint64_t> &seen, std::vector<std::uint32_t> &out) {
    out.clear();
    for (std::uint64_t i = incidences.start[node]; i < incidences.start[node + 1]; ++i) {
        const std::uint32_t *vertices = mesh.connectivity + 4 * (incidences.entries[i] / 4);
        for (int q = 0; q < 4; ++q) {
            // The mark is node + 1, so a zeroed array means unseen even for node 0, and nothing
            // needs clearing between nodes.
            if (seen[vertices[q]] != node + 1) {
                seen[vertices[q]] = node + 1;
                out.push_back(vertices[q]);
            }
        }
    }
    std::sort(out.begin(), out.end());
}

}  // namespace

SparsePattern::SparsePattern(const TetMesh &mesh, int threads) : incidences(mesh), neighbourStart(mesh.nnodes + 1, 0) {
    const auto nodes = static_cast<std::int64_t>(mesh.nnodes);
#pragma omp parallel num_threads(teamSize(threads))
    {
        std::vector<std::uint64_t> seen(mesh.nnodes, 0);
        std::vector<std::uint32_t> list;
#pragma omp for schedule(static)
        for (std::int64_t n = 0; n < nodes; ++n) {
            neighbours(mesh, incidences, static_cast<std::uint64_t>(n), seen, list);
            // Stored one slot up, so that the running sum below turns counts into starts: counts
            // 4, 5 become 0, 4, 9.
            neighbourStart[n + 1] = list.size();
        }
    }
    for (std::size_t n = 0; n < mesh.nnodes; ++n) neighbourStart[n + 1] += neighbourStart[n];
}

// The pattern must come from this same mesh, and Index must be able to hold the number of stored
// entries and 3 nnodes.
template <typename Index>
void assembleSparseMatrix(const LabelVolume &volume, const float *gradient, const TetMesh &mesh,
                          const SparsePattern &pattern, Index *indptr, Index *indices, double *data, int threads,
                          std::size_t chunkBytes) {
    const int team = teamSize(threads);
    const NodeIncidences &incidences = pattern.incidences;
    const std::vector<std::uint64_t> &start = pattern.neighbourStart;
    const auto nodes = static_cast<std::int64_t>(mesh.nnodes);
    // Row 3 n + a starts after the nine entries per neighbour of the nodes before n and the
    // a rows of node n before it.
    const auto rowStart = [&](std::uint64_t n, int a) {
        // With start[1] = 4 and start[2] = 9, row 2 of node 1 begins at 9 * 4 + 3 * 2 * 5 = 66.
        return 9 * start[n] + 3 * static_cast<std::uint64_t>(a) * (start[n + 1] - start[n]);
    };

    // The columns, and the values cleared (by the threads that will add into them).
#pragma omp parallel num_threads(team)
    {
        // Starts from zeros again: marks left by an earlier pass over the same nodes would make
        // their lists come out empty.
        std::vector<std::uint64_t> seen(mesh.nnodes, 0);
        std::vector<std::uint32_t> list;
#pragma omp for schedule(static)
        for (std::int64_t n = 0; n < nodes; ++n) {
            neighbours(mesh, incidences, static_cast<std::uint64_t>(n), seen, list);
            for (int a = 0; a < 3; ++a) {
                const std::uint64_t row = rowStart(n, a);
                indptr[3 * n + a] = static_cast<Index>(row);
                for (std::size_t k = 0; k < list.size(); ++k) {
                    for (int b = 0; b < 3; ++b) {
                        indices[row + 3 * k + b] = static_cast<Index>(3 * std::uint64_t(list[k]) + b);
                        data[row + 3 * k + b] = 0.0;
                    }
                }
            }
        }
    }
    // Written before the early return, so a mesh without elements still gets a complete indptr.
    indptr[3 * mesh.nnodes] = static_cast<Index>(pattern.storedEntries());
    if (mesh.nelem == 0) return;

    // Element matrices a chunk at a time; each node takes the terms of its elements in the chunk.
    const std::size_t chunk =
        std::max<std::size_t>(1, std::min<std::size_t>(mesh.nelem, chunkBytes / sparseChunkBytesPerElement));
    std::vector<FourSums> sums(elementMatrixSums / 4 * chunk);
    std::vector<std::uint64_t> counts(chunk);
    // The first incidence of each node not yet added; it carries over from one chunk to the next.
    std::vector<std::uint64_t> cursor(incidences.start.begin(), incidences.start.end() - 1);
    // Per thread, the place of each degree of freedom in the rows of the node at hand.
    std::vector<std::vector<std::uint32_t>> places(team);
    for (std::size_t first = 0; first < mesh.nelem; first += chunk) {
        const std::size_t last = std::min(mesh.nelem, first + chunk);
        double *chunkSums = sums.data()->value;
        computeElementMatrices(volume, gradient, mesh, first, last, chunkSums, counts.data(), team);
        const auto sumsOf = [&](std::uint64_t e) -> const double * {
            const std::size_t i = e - first;
            return counts[i] ? chunkSums + elementMatrixSums * i : nullptr;
        };
#pragma omp parallel num_threads(team)
        {
            // Sized once per thread and kept across chunks. Old entries do no harm, since a node's
            // columns are set before they are read.
            std::vector<std::uint32_t> &place = places[omp_get_thread_num()];
            if (place.empty()) place.resize(3 * mesh.nnodes);
#pragma omp for schedule(static)
            for (std::int64_t n = 0; n < nodes; ++n) {
                // Entries 4 e + v increase, so the chunk's share is one run from the cursor: with
                // last = 200 it stops before entry 800.
                const std::uint64_t *begin = incidences.entries.data() + cursor[n];
                const std::uint64_t *limit = incidences.entries.data() + incidences.start[n + 1];
                const std::uint64_t *end = begin;
                while (end < limit && *end / 4 < last) ++end;
                if (end == begin) continue;
                cursor[n] += static_cast<std::uint64_t>(end - begin);
                const std::uint64_t row0 = rowStart(n, 0), width = 3 * (start[n + 1] - start[n]);
                // The three rows of a node have the same columns, so one map serves them all.
                // Neighbours 2 and 7 give columns 6, 7, 8, 21, 22, 23, and place[21] = 3.
                for (std::uint64_t k = 0; k < width; ++k) place[static_cast<std::size_t>(indices[row0 + k])] = k;
                for (int a = 0; a < 3; ++a) {
                    double *row = data + rowStart(n, a);
                    // Every column met here has a place, because the neighbours include all
                    // vertices of the node's elements.
                    forEachRowTerm(mesh, begin, end, a, sumsOf,
                                   [&](std::size_t column, double term) { row[place[column]] += term; });
                }
            }
        }
    }
}

// The template's body is in this source file, so other sources can link only to the index types
// instantiated here.
template void assembleSparseMatrix<std::int32_t>(const LabelVolume &, const float *, const TetMesh &,
                                                 const SparsePattern &, std::int32_t *, std::int32_t *, double *, int,
                                                 std::size_t);
template void assembleSparseMatrix<std::int64_t>(const LabelVolume &, const float *, const TetMesh &,
                                                 const SparsePattern &, std::int64_t *, std::int64_t *, double *, int,
                                                 std::size_t);
