// The vesmark package's private extension: kernels of the package's workflows. Each wrapper
// checks and converts its arguments (binding.hpp) and hands raw pointers and extents to its
// kernel, which runs without the interpreter lock.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "binding.hpp"
#include "labelVoxels.hpp"
#include "sparseAssembly.hpp"

namespace {

// ---- tetrahedral meshes ------------------------------------------------------------------

// nodes (nnodes, 3) and connectivity (nelem, 4) of node indices below nnodes.
TetMesh meshArrays(const char *fn, const Input<std::uint32_t> &connectivity, const Input<double> &nodes) {
    // The test of ndim comes first because shape(1) exists only if there is a second axis.
    if (nodes.ndim() != 2 || nodes.shape(1) != 3)
        binding::raiseValueError(fn, "nodes must have shape (nnodes, 3), got ", binding::shapeText(nodes));
    if (connectivity.ndim() != 2 || connectivity.shape(1) != 4)
        binding::raiseValueError(fn, "connectivity must have shape (nelem, 4), got ", binding::shapeText(connectivity));
    const auto nelem = static_cast<std::size_t>(connectivity.shape(0));
    const auto nnodes = static_cast<std::size_t>(nodes.shape(0));
    // Node indices are uint32. The bound lets nnodes itself fit that type too, with the largest
    // value left over.
    if (nnodes >= (std::uint64_t(1) << 32) - 1)
        binding::raiseValueError(fn, "at most 2^32 - 2 nodes are supported, got ", nnodes);
    const std::uint32_t *node = connectivity.data();
    const std::uint32_t *end = node + 4 * nelem;
    // Scans the connectivity as one flat list, so a position splits back into element and corner:
    // position 9 is reported as connectivity[2][1].
    const auto bad = std::find_if(node, end, [&](std::uint32_t n) { return n >= nnodes; });
    if (bad != end) {
        const auto at = static_cast<std::size_t>(bad - node);
        binding::raiseValueError(fn, "connectivity[", at / 4, "][", at % 4, "] = ", *bad,
                                 " is not a node index: nodes has shape ", binding::shapeText(nodes));
    }
    // The mesh borrows both arrays' memory, so the caller must keep them alive while it is in use;
    // the bindings do so by holding them as parameters.
    return {node, nelem, nodes.data(), nnodes};
}

// Zero is let through, being the default of both bindings; only negative counts raise.
int threadCount(const char *fn, int threads) {
    if (threads < 0) binding::raiseValueError(fn, "threads must not be negative, got ", threads);
    return threads;
}

// Rejects bad input before the labels are allocated, in two stages: cheap checks under the
// interpreter lock, then a threaded search for flat elements. Zero extents are accepted, while
// negative ones must be caught here because the later cast to std::size_t would turn them into
// huge sizes.
py::array_t<std::uint32_t> labelVoxelsBinding(std::vector<py::ssize_t> shape, Input<double> nodes,
                                              Input<std::uint32_t> connectivity, int threads) {
    const char *fn = "label_voxels";
    if (shape.size() != 3) binding::raiseValueError(fn, "shape must have 3 extents (nz, ny, nx), got ", shape.size());
    for (const py::ssize_t n : shape)
        if (n < 0) binding::raiseValueError(fn, "shape must not have negative extents, got ", n);
    const TetMesh mesh = meshArrays(fn, connectivity, nodes);
    threadCount(fn, threads);
    // The element count itself is the label of voxels outside the mesh, so it has to fit in uint32
    // along with the indices below it.
    if (mesh.nelem >= (std::uint64_t(1) << 32))
        binding::raiseValueError(fn, "at most 2^32 - 1 elements fit uint32 labels, got ", mesh.nelem);
    const std::uint32_t *row = mesh.connectivity;
    // Walks the nodes through the connectivity, so a node that no element uses may hold any
    // coordinate. A node shared by several elements is tested once for each use.
    for (std::size_t i = 0; i < 4 * mesh.nelem; ++i) {
        const double *p = mesh.nodes + 3 * std::size_t(row[i]);
        for (int d = 0; d < 3; ++d) {
            // Written as a negated comparison so that NaN, for which <= is false, is rejected
            // along with infinities and large values.
            if (!(std::fabs(p[d]) <= 1e15))
                binding::raiseValueError(fn, "node ", row[i], " of element ", i / 4, " has coordinate ", p[d],
                                         ": coordinates must be finite and within 1e15 voxels");
        }
    }
    std::size_t flat;
    {
        // The inner scope takes the lock back before the check below, which may raise a Python
        // exception.
        py::gil_scoped_release released;
        flat = firstFlatElement(mesh.connectivity, mesh.nelem, mesh.nodes, threads);
    }
    // Any result from nelem upwards means that no flat element was found.
    if (flat < mesh.nelem)
        binding::raiseValueError(fn, "element ", flat, " has no volume (its four vertices lie in one plane)");
    py::array_t<std::uint32_t> labels(shape);
    // The raw pointer is fetched while the lock is held, so the unlocked block below touches no
    // Python object.
    std::uint32_t *out = labels.mutable_data();
    {
        py::gil_scoped_release released;
        labelVoxels(mesh.connectivity, mesh.nelem, mesh.nodes, std::size_t(shape[0]), std::size_t(shape[1]),
                    std::size_t(shape[2]), out, threads);
    }
    return labels;
}

template <typename Index>
py::tuple sparseArrays(const LabelVolume &volume, const float *gradient, const TetMesh &mesh,
                       const SparsePattern &pattern, int threads, std::size_t chunkBytes) {
    const auto stored = static_cast<py::ssize_t>(pattern.storedEntries());
    // By default the element matrices of a chunk take at most a quarter of the matrix's own size
    // (and a few megabytes on small meshes), so that the assembly needs little more than its result.
    if (chunkBytes == 0) {
        // Each stored entry costs a double and a column index, and each row one Index more. With
        // 10 million entries and 32-bit indices that is about 120 MB, giving chunks of about 30
        // MB. A nonzero chunkBytes from the caller is used unchanged.
        const std::size_t matrixBytes = std::size_t(stored) * (sizeof(double) + sizeof(Index)) +
                                        (3 * mesh.nnodes + 1) * sizeof(Index);
        chunkBytes = std::max<std::size_t>(matrixBytes / 4, std::size_t(8) << 20);
    }
    py::array_t<double> data(stored);
    py::array_t<Index> indices(stored);
    // The matrix has three rows per node, and indptr needs one entry more to close the last row: 2
    // nodes give 6 rows and 7 entries.
    py::array_t<Index> indptr(static_cast<py::ssize_t>(3 * mesh.nnodes + 1));
    double *values = data.mutable_data();
    Index *columns = indices.mutable_data(), *rows = indptr.mutable_data();
    {
        py::gil_scoped_release released;
        assembleSparseMatrix<Index>(volume, gradient, mesh, pattern, rows, columns, values, threads, chunkBytes);
    }
    return py::make_tuple(data, indices, indptr);
}

// Builds the sparsity pattern before any output array, because the number of stored entries
// decides both the array sizes and the index type.
py::tuple globalMatrixBinding(Input<std::uint32_t> labels, Input<float> gradient, Input<std::uint32_t> connectivity,
                              Input<double> nodes, int threads, std::size_t chunkBytes) {
    const char *fn = "global_matrix";
    if (labels.ndim() != 3)
        binding::raiseValueError(fn, "labels must be a volume (nz, ny, nx), got shape ", binding::shapeText(labels));
    // The order of the tests matters: ndim is settled before any shape(i) is read. The labels were
    // already found to have three axes.
    if (gradient.ndim() != 4 || gradient.shape(0) != 3 || gradient.shape(1) != labels.shape(0) ||
        gradient.shape(2) != labels.shape(1) || gradient.shape(3) != labels.shape(2)) {
        binding::raiseValueError(fn, "gradient must have shape (3, nz, ny, nx) with labels of shape ",
                                 binding::shapeText(labels), ", got ", binding::shapeText(gradient));
    }
    const TetMesh mesh = meshArrays(fn, connectivity, nodes);
    threadCount(fn, threads);
    const LabelVolume volume{labels.data(), std::size_t(labels.shape(0)), std::size_t(labels.shape(1)),
                             std::size_t(labels.shape(2))};
    // Held by pointer so that the pattern can be constructed inside the unlocked block and still
    // outlive it.
    std::unique_ptr<SparsePattern> pattern;
    {
        py::gil_scoped_release released;
        pattern = std::make_unique<SparsePattern>(mesh, threads);
    }
    // 32-bit indices are chosen only if both the entry count and the length of indptr fit. The
    // second condition allows up to 715827882 nodes, for which 3 * nnodes + 1 is exactly 2^31 - 1.
    const std::uint64_t limit = std::numeric_limits<std::int32_t>::max();
    if (pattern->storedEntries() <= limit && 3 * mesh.nnodes + 1 <= limit)
        return sparseArrays<std::int32_t>(volume, gradient.data(), mesh, *pattern, threads, chunkBytes);
    return sparseArrays<std::int64_t>(volume, gradient.data(), mesh, *pattern, threads, chunkBytes);
}

}  // namespace

// The py::arg names are the keywords Python callers use, so renaming one breaks them even if the
// C++ signature stays the same.
PYBIND11_MODULE(_native, module) {
    module.doc() = "Private kernels of the vesmark package";

    // ---- tetrahedral meshes (vesmark.mesh) ----
    module.def("label_voxels", &labelVoxelsBinding, py::arg("shape"), py::arg("nodes"), py::arg("connectivity"),
               py::arg("threads") = 0,
               "uint32 volume of `shape`: the lowest tetrahedron holding each voxel centre, len(connectivity) "
               "where none does.");
    module.def("global_matrix", &globalMatrixBinding, py::arg("labels"), py::arg("gradient"), py::arg("connectivity"),
               py::arg("nodes"), py::arg("threads") = 0, py::arg("chunk_bytes") = std::size_t(0),
               "(data, indices, indptr) of the sparse global matrix of mesh correlation, each stored value "
               "the bits of Vesmark.computeDICglobalMatrix's entry. chunk_bytes: working storage of the "
               "element matrices (0: a quarter of the matrix's size, at least 8 MB).");
}
