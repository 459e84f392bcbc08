// The vesmark package's private extension: kernels of the package's workflows. Each wrapper
// checks and converts its arguments (binding.hpp) and hands raw pointers and extents to its
// kernel, which runs without the interpreter lock.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include "correlation/applyPhi.hpp"
#include "binding.hpp"
#include "meshArguments.hpp"
#include "mesh/labelVoxels.hpp"
#include "mesh/sparseAssembly.hpp"

namespace {

// ---- tetrahedral meshes ------------------------------------------------------------------

using meshArguments::OwnedMesh;
using meshArguments::Rows;

int threadCount(const char *fn, int threads) {
    if (threads < 0) binding::raiseValueError(fn, "threads must not be negative, got ", threads);
    return threads;
}

py::array_t<std::uint32_t> labelVoxelsBinding(std::vector<py::ssize_t> shape, Input<double> nodes,
                                              Input<std::uint32_t> connectivity, int threads) {
    const char *fn = "label_voxels";
    if (shape.size() != 3) binding::raiseValueError(fn, "shape must have 3 extents (nz, ny, nx), got ", shape.size());
    for (const py::ssize_t n : shape)
        if (n < 0) binding::raiseValueError(fn, "shape must not have negative extents, got ", n);
    // Checked and read from a copy: another thread may rewrite the caller's arrays once the
    // lock is released.
    const OwnedMesh owned = meshArguments::ownedMesh(fn, connectivity, nodes, Rows::Exact);
    const TetMesh mesh = owned.view();
    threadCount(fn, threads);
    if (mesh.nelem >= (std::uint64_t(1) << 32))
        binding::raiseValueError(fn, "at most 2^32 - 1 elements fit uint32 labels, got ", mesh.nelem);
    meshArguments::requireFiniteElementNodes(fn, mesh);
    meshArguments::requireSolidElements(fn, mesh, threads);
    py::array_t<std::uint32_t> labels(shape);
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
        const std::size_t matrixBytes = std::size_t(stored) * (sizeof(double) + sizeof(Index)) +
                                        (3 * mesh.nnodes + 1) * sizeof(Index);
        chunkBytes = std::max<std::size_t>(matrixBytes / 4, std::size_t(8) << 20);
    }
    py::array_t<double> data(stored);
    py::array_t<Index> indices(stored);
    py::array_t<Index> indptr(static_cast<py::ssize_t>(3 * mesh.nnodes + 1));
    double *values = data.mutable_data();
    Index *columns = indices.mutable_data(), *rows = indptr.mutable_data();
    {
        py::gil_scoped_release released;
        assembleSparseMatrix<Index>(volume, gradient, mesh, pattern, rows, columns, values, threads, chunkBytes);
    }
    return py::make_tuple(data, indices, indptr);
}

py::tuple globalMatrixBinding(Input<std::uint32_t> labels, Input<float> gradient, Input<std::uint32_t> connectivity,
                              Input<double> nodes, int threads, std::size_t chunkBytes) {
    const char *fn = "global_matrix";
    if (labels.ndim() != 3)
        binding::raiseValueError(fn, "labels must be a volume (nz, ny, nx), got shape ", binding::shapeText(labels));
    if (gradient.ndim() != 4 || gradient.shape(0) != 3 || gradient.shape(1) != labels.shape(0) ||
        gradient.shape(2) != labels.shape(1) || gradient.shape(3) != labels.shape(2)) {
        binding::raiseValueError(fn, "gradient must have shape (3, nz, ny, nx) with labels of shape ",
                                 binding::shapeText(labels), ", got ", binding::shapeText(gradient));
    }
    const OwnedMesh owned = meshArguments::ownedMesh(fn, connectivity, nodes, Rows::Exact);
    const TetMesh mesh = owned.view();
    threadCount(fn, threads);
    // The element matrices need finite nodes and elements with a volume, as the labelling does.
    meshArguments::requireFiniteElementNodes(fn, mesh);
    meshArguments::requireSolidElements(fn, mesh, threads);
    const LabelVolume volume{labels.data(), std::size_t(labels.shape(0)), std::size_t(labels.shape(1)),
                             std::size_t(labels.shape(2))};
    std::unique_ptr<SparsePattern> pattern;
    {
        py::gil_scoped_release released;
        pattern = std::make_unique<SparsePattern>(mesh, threads);
    }
    const std::uint64_t limit = std::numeric_limits<std::int32_t>::max();
    if (pattern->storedEntries() <= limit && 3 * mesh.nnodes + 1 <= limit)
        return sparseArrays<std::int32_t>(volume, gradient.data(), mesh, *pattern, threads, chunkBytes);
    return sparseArrays<std::int64_t>(volume, gradient.data(), mesh, *pattern, threads, chunkBytes);
}

}  // namespace

namespace {

// ---- resampling of a block by a homogeneous transform -------------------------------------------

using Triple = std::array<std::int64_t, 3>;

std::string tripleText(const std::int64_t *values) {
    std::ostringstream text;
    text << '(' << values[0] << ", " << values[1] << ", " << values[2] << ')';
    return text.str();
}

void applyPhiRegionBinding(Input<float> source, Triple sourceOrigin, Triple sourceShape, Output<float> deformedImage,
                           Triple deformedOrigin, Input<float> phi, Input<float> centre, int order) {
    const char *fn = "apply_phi_region";
    if (order != 0 && order != 1) binding::raiseValueError(fn, "order must be 0 or 1, got ", order);
    auto deformed = binding::outputArray(fn, "deformed", deformedImage);
    if (source.ndim() != 3) {
        binding::raiseValueError(fn, "source must be 3-D, got shape ", binding::shapeText(source));
    }
    if (deformed.ndim() != 3) {
        binding::raiseValueError(fn, "deformed must be 3-D, got shape ", binding::shapeText(deformed));
    }
    binding::requireAtLeast(fn, "phi", phi, 12, " (rows 0 to 2 of a 4x4 transform)");
    binding::requireAtLeast(fn, "centre", centre, 3);
    // Global indices stay far from overflow in every sum the kernel forms.
    constexpr std::int64_t limit = std::int64_t{1} << 48;
    VoxelBox region;
    std::int64_t extent[3];
    for (int a = 0; a < 3; ++a) {
        if (sourceShape[a] < 0 || sourceShape[a] > limit || sourceOrigin[a] < 0 || deformedOrigin[a] < 0 ||
            deformedOrigin[a] > limit) {
            binding::raiseValueError(fn, "source_origin ", tripleText(sourceOrigin.data()), ", source_shape ",
                                     tripleText(sourceShape.data()), " and deformed_origin ",
                                     tripleText(deformedOrigin.data()), " must be indices from 0 to 2^48");
        }
        region.begin[a] = sourceOrigin[a];
        region.end[a] = sourceOrigin[a] + source.shape(a);
        extent[a] = deformed.shape(a);
        if (region.end[a] > sourceShape[a]) {
            binding::raiseValueError(fn, "source of shape ", binding::shapeText(source), " starting at ",
                                     tripleText(sourceOrigin.data()), " reaches past the source volume of shape ",
                                     tripleText(sourceShape.data()));
        }
    }
    binding::requireNoOverlap(fn, "deformed", deformed, "source", source);
    bool complete;
    VoxelBox needed;
    {
        py::gil_scoped_release released;
        complete = applyPhiRegion(source.data(), region, sourceShape.data(), deformed.mutable_data(),
                                  deformedOrigin.data(), extent, phi.data(), centre.data(), order, needed);
    }
    if (!complete) {
        std::int64_t last[3];
        for (int a = 0; a < 3; ++a) last[a] = needed.end[a] - 1;
        binding::raiseValueError(fn, "the block of shape ", binding::shapeText(deformed), " at ",
                                 tripleText(deformedOrigin.data()), " reads source voxels from ",
                                 tripleText(needed.begin), " to ", tripleText(last), " (inclusive), outside source of shape ",
                                 binding::shapeText(source), " at ", tripleText(sourceOrigin.data()),
                                 "; nothing was written");
    }
}

}  // namespace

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

    // ---- resampling ----
    module.def("apply_phi_region", &applyPhiRegionBinding, py::arg("source"), py::arg("source_origin"),
               py::arg("source_shape"), py::arg("deformed"), py::arg("deformed_origin"), py::arg("phi"),
               py::arg("centre"), py::arg("order"),
               "Resamples the block `deformed` (starting at global voxel deformed_origin, z, y, x) of an output\n"
               "volume from `source`, the block starting at source_origin of a source volume of shape\n"
               "source_shape: bit for bit what Vesmark.applyPhi(whole source, whole output, phi, centre, order)\n"
               "writes there. Voxels whose position falls outside the whole source keep their values.\n"
               "Raises ValueError, writing nothing, when a voxel would read outside `source`.");
}
