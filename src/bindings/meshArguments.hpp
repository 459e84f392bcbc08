// The mesh arguments (connectivity, nodes) of the mesh functions of Vesmark and of the
// package's extension vesmark._native, checked in one place.
//
// Both read connectivity as rows of 4 node indices and nodes as rows of (z, y, x) coordinates;
// they differ in how strictly the arrays' shapes must say so:
//  * Rows::Leading (Vesmark): nelem and nnodes are the extents of axis 0, and each array must
//    hold at least 4 (3) values per row, read in C order; further values are not read;
//  * Rows::Exact (vesmark._native): the shapes must be exactly (nelem, 4) and (nnodes, 3).
// Every node index of connectivity must name a row of nodes, checked before anything is written.
//
// Vesmark holds the interpreter lock while its kernels run, so they read the caller's arrays.
// vesmark._native releases it: another thread may rewrite the caller's arrays meanwhile. Its
// kernels therefore run on a private copy (`OwnedMesh`), made and checked while the lock is held,
// so that the values checked are the values read.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "binding.hpp"
#include "mesh/labelVoxels.hpp"
#include "mesh/mesh.hpp"

namespace meshArguments {

enum class Rows { Leading, Exact };

// Raises unless every node index of the `nelem` rows of `connectivity` is below `nnodes`;
// the message names the first one that is not.
inline void requireNodeIndices(const char *fn, const std::uint32_t *connectivity, std::size_t nelem,
                               std::size_t nnodes, const py::array &nodes) {
    const std::uint32_t *end = connectivity + 4 * nelem;
    const std::uint32_t *largest = std::max_element(connectivity, end);
    if (largest == end || *largest < nnodes) return;
    const auto *bad = std::find_if(connectivity, end, [&](std::uint32_t n) { return n >= nnodes; });
    const auto at = static_cast<std::size_t>(bad - connectivity);
    binding::raiseValueError(fn, "connectivity[", at / 4, "][", at % 4, "] = ", connectivity[at],
                             " is not a node index: nodes has shape ", binding::shapeText(nodes));
}

// Checks the shapes by `rows` and returns (nelem, nnodes).
inline std::pair<std::size_t, std::size_t> meshExtents(const char *fn, const Input<std::uint32_t> &connectivity,
                                                       const Input<double> &nodes, Rows rows) {
    if (rows == Rows::Leading) {
        binding::requireDimensions(fn, "connectivity", connectivity, 1);
        binding::requireDimensions(fn, "nodes", nodes, 1);
        const auto nelem = static_cast<std::size_t>(connectivity.shape(0));
        const auto nnodes = static_cast<std::size_t>(nodes.shape(0));
        binding::requireAtLeast(fn, "connectivity", connectivity, 4 * nelem, " (4 node indices per row)");
        binding::requireAtLeast(fn, "nodes", nodes, 3 * nnodes, " ((z, y, x) per row)");
        return {nelem, nnodes};
    }
    if (nodes.ndim() != 2 || nodes.shape(1) != 3)
        binding::raiseValueError(fn, "nodes must have shape (nnodes, 3), got ", binding::shapeText(nodes));
    if (connectivity.ndim() != 2 || connectivity.shape(1) != 4)
        binding::raiseValueError(fn, "connectivity must have shape (nelem, 4), got ", binding::shapeText(connectivity));
    const auto nnodes = static_cast<std::size_t>(nodes.shape(0));
    // Node n + 1 must fit the uint32 node indices, and nnodes itself the pattern's counts.
    if (nnodes >= (std::uint64_t(1) << 32) - 1)
        binding::raiseValueError(fn, "at most 2^32 - 2 nodes are supported, got ", nnodes);
    return {static_cast<std::size_t>(connectivity.shape(0)), nnodes};
}

// The mesh of a function that holds the interpreter lock: a view of the caller's arrays.
inline TetMesh checkedMesh(const char *fn, const Input<std::uint32_t> &connectivity, const Input<double> &nodes,
                           Rows rows) {
    const auto [nelem, nnodes] = meshExtents(fn, connectivity, nodes, rows);
    requireNodeIndices(fn, connectivity.data(), nelem, nnodes, nodes);
    return {connectivity.data(), nelem, nodes.data(), nnodes};
}

// A private copy of the mesh, for kernels that run without the interpreter lock.
struct OwnedMesh {
    std::vector<std::uint32_t> connectivity;
    std::vector<double> nodes;
    TetMesh view() const { return {connectivity.data(), connectivity.size() / 4, nodes.data(), nodes.size() / 3}; }
};

// Copies the mesh while the interpreter lock is held, then checks the copy.
inline OwnedMesh ownedMesh(const char *fn, const Input<std::uint32_t> &connectivity, const Input<double> &nodes,
                           Rows rows) {
    const auto [nelem, nnodes] = meshExtents(fn, connectivity, nodes, rows);
    OwnedMesh mesh{std::vector<std::uint32_t>(connectivity.data(), connectivity.data() + 4 * nelem),
                   std::vector<double>(nodes.data(), nodes.data() + 3 * nnodes)};
    requireNodeIndices(fn, mesh.connectivity.data(), nelem, nnodes, nodes);
    return mesh;
}

// Raises unless every coordinate of every node of an element is finite and within 1e15 voxels
// (nodes in no element are not read).
inline void requireFiniteElementNodes(const char *fn, const TetMesh &mesh) {
    const std::uint32_t *row = mesh.connectivity;
    for (std::size_t i = 0; i < 4 * mesh.nelem; ++i) {
        const double *p = mesh.nodes + 3 * std::size_t(row[i]);
        for (int d = 0; d < 3; ++d) {
            if (!(std::fabs(p[d]) <= 1e15))
                binding::raiseValueError(fn, "nodes[", row[i], "] of element ", i / 4, " has coordinate ", p[d],
                                         ": node coordinates must be finite and within 1e15 voxels");
        }
    }
}

// Raises unless every element has a volume: an element whose four vertices lie in one plane
// (a repeated node, say) has no shape functions.
inline void requireSolidElements(const char *fn, const TetMesh &mesh, int threads) {
    std::size_t flat;
    {
        py::gil_scoped_release released;
        flat = firstFlatElement(mesh.connectivity, mesh.nelem, mesh.nodes, threads);
    }
    if (flat < mesh.nelem)
        binding::raiseValueError(fn, "element ", flat, " has no volume: its four nodes, nodes[connectivity[", flat,
                                 "]], lie in one plane");
}

}  // namespace meshArguments
