// The vesmark package's private extension: kernels of the package's workflows. Each wrapper
// checks and converts its arguments (binding.hpp) and hands raw pointers and extents to its
// kernel, which runs without the interpreter lock.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <sstream>
#include <string>

#include "../correlation/applyPhi.hpp"
#include "binding.hpp"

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
    if (deformed.size() == 0) return;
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
