// The Vesmark module: image correlation, deformation, binning and displacement search.
// Each wrapper checks and converts its arguments (binding.hpp) and hands raw pointers and
// extents to its kernel; registration follows the module's function table.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>

#include "applyPhi.hpp"
#include "binding.hpp"
#include "binning.hpp"
#include "pixelSearchGC.hpp"

using binding::Extents3;

namespace {

// ---- image deformation -------------------------------------------------------------------

void applyPhiBinding(Input<float> sourceImage, Output<float> deformedImage, Input<float> phi,
                     Input<float> centre, int interpolationOrder) {
    const char *fn = "applyPhi";
    // The kernel tests only for order 0 and runs its trilinear branch for anything else, so an
    // order of 2 let through here would be sampled trilinearly with a margin of two voxels at each
    // end of every axis.
    if (interpolationOrder != 0 && interpolationOrder != 1) {
        binding::raiseValueError(fn, "Interpolation Order = ", interpolationOrder, " Not implemented");
    }
    auto deformed = binding::outputArray(fn, "deformedImage", deformedImage);
    // The two shapes are read separately and need not match: the kernel walks the output's voxels
    // and looks each one up in the source.
    const Extents3 in = binding::volumeExtents(fn, "sourceImage", sourceImage);
    const Extents3 out = binding::volumeExtents(fn, "deformedImage", deformed);
    // The kernel copies phi[0] to phi[11] without a length check; a bottom row may be passed but
    // has no effect.
    binding::requireAtLeast(fn, "phi", phi, 12, " (rows 0 to 2 of a 4x4 transform)");
    binding::requireAtLeast(fn, "centre", centre, 3);
    // Voxels that map outside the source are not written, so what the output array holds
    // beforehand shows through there.
    applyPhi(sourceImage.data(), in.nz, in.ny, in.nx, deformed.mutable_data(), out.nz, out.ny, out.nx, phi.data(),
             centre.data(), interpolationOrder);
}

// ---- binning -----------------------------------------------------------------------------

// Checks that every block lies inside the input; `integerMean` also refuses empty blocks,
// whose mean would divide by zero.
BinningGeometry binningGeometry(const char *fn, const py::array &image, const py::array &binned,
                                const Input<std::int32_t> &offset, int binning, bool integerMean) {
    const Extents3 in = binding::volumeExtents(fn, "image", image);
    const Extents3 out = binding::volumeExtents(fn, "binnedImage", binned);
    binding::requireAtLeast(fn, "offset", offset, 3);
    // Zero passes this test and gives blocks of extent 0, which only the integer variants refuse
    // below.
    if (binning < 0) binding::raiseValueError(fn, "binning must not be negative, got ", binning);
    const std::int64_t b = binning;
    const std::int32_t *o = offset.data();
    // Clipping each block to its axis lets a single-plane image be binned in its plane: with nz =
    // 1 and binning 2 the blocks are 1 x 2 x 2 and the mean divides by 4, not 8.
    BinningGeometry g{in.nz, in.ny, in.nx, out.nz, out.ny, out.nx, o[0], o[1], o[2],
                      std::min<std::int64_t>(b, in.nz), std::min<std::int64_t>(b, in.ny),
                      std::min<std::int64_t>(b, in.nx)};
    // With no output voxel the kernel returns before reading the image, so neither the blocks nor
    // the offsets need checking.
    if (out.count() == 0) return g;
    // The product is zero as soon as one factor is, either because binning is 0 or because the
    // image has an empty axis.
    if (integerMean && g.blockZ * g.blockY * g.blockX == 0) {
        binding::raiseValueError(fn, "blocks of binning ", binning, " over an image of shape ",
                                 binding::shapeText(image), " are empty: their mean would divide by zero");
    }
    const std::int64_t starts[3] = {g.offsetZ, g.offsetY, g.offsetX};
    const std::int64_t blocks[3] = {g.blockZ, g.blockY, g.blockX};
    const std::size_t outputs[3] = {out.nz, out.ny, out.nx}, inputs[3] = {in.nz, in.ny, in.nx};
    for (int axis = 0; axis < 3; ++axis) {
        // One past the last input index read on this axis. Offset 1 with 3 outputs of block 2
        // gives 1 + 3 * 2 = 7, which fits an extent of 7 but not 6; input left over beyond the end
        // is ignored.
        const std::int64_t end = starts[axis] + static_cast<std::int64_t>(outputs[axis]) * blocks[axis];
        // An axis with block extent 0 reads no voxels, so its offset cannot reach outside.
        if (blocks[axis] > 0 && (starts[axis] < 0 || end > static_cast<std::int64_t>(inputs[axis]))) {
            binding::raiseValueError(fn, "binnedImage has shape ", binding::shapeText(binned), " but blocks of ",
                                     binning, " from offset (", g.offsetZ, ", ", g.offsetY, ", ", g.offsetX,
                                     ") reach outside image of shape ", binding::shapeText(image), " on axis ",
                                     axis);
        }
    }
    return g;
}

// Shared path of the three binning wrappers, with kernel and empty-block rule fixed at compile
// time. The geometry must be checked before the kernel runs, since the kernel indexes straight
// from it; the kernel also compares the two data pointers to recognise binning in place.
template <typename T, void (*kernel)(const T *, T *, const BinningGeometry &), bool integerMean>
void binningBinding(const char *fn, Input<T> image, Output<T> binnedImage, Input<std::int32_t> offset,
                    int binning) {
    auto binned = binding::outputArray(fn, "binnedImage", binnedImage);
    const BinningGeometry geometry = binningGeometry(fn, image, binned, offset, binning, integerMean);
    kernel(image.data(), binned.mutable_data(), geometry);
}

void binningCharBinding(Input<std::uint8_t> image, Output<std::uint8_t> binnedImage, Input<std::int32_t> offset,
                        int binning) {
    binningBinding<std::uint8_t, binningChar, true>("binningChar", image, binnedImage, offset, binning);
}

// Sums stay in 32 bits while count * 65535 fits: a 40-voxel cube (64000) does, a 41-voxel cube
// (68921) moves to 64 bits.
void binningUIntBinding(Input<std::uint16_t> image, Output<std::uint16_t> binnedImage, Input<std::int32_t> offset,
                        int binning) {
    binningBinding<std::uint16_t, binningUInt, true>("binningUInt", image, binnedImage, offset, binning);
}

// Empty blocks are let through here because a float 0 / 0 yields NaN instead of an integer
// division by zero; binning 0 therefore fills the output with NaN.
void binningFloatBinding(Input<float> image, Output<float> binnedImage, Input<std::int32_t> offset, int binning) {
    binningBinding<float, binningFloat, false>("binningFloat", image, binnedImage, offset, binning);
}

// ---- local correlation -------------------------------------------------------------------

// ---- mesh correlation --------------------------------------------------------------------

// ---- displacement search -----------------------------------------------------------------

void pixelSearchBinding(Input<float> image1, Input<float> image2, Output<float> searchResult) {
    const char *fn = "pixelSearch";
    auto result = binding::outputArray(fn, "searchResult", searchResult);
    const Extents3 e1 = binding::volumeExtents(fn, "image1", image1);
    const Extents3 e2 = binding::volumeExtents(fn, "image2", image2);
    binding::requireAtLeast(fn, "searchResult", result, 4);
    // Equal extents pass. Along an axis, image1 fits wholly inside image2 at n2 - n1 + 1
    // positions: lengths 10 and 14 give 5, equal lengths give 1, and a shorter image2 gives none.
    if (e2.nz < e1.nz || e2.ny < e1.ny || e2.nx < e1.nx) {
        binding::raiseValueError(fn, "image2 of shape ", binding::shapeText(image2),
                                 " must be at least as long as image1 of shape ", binding::shapeText(image1),
                                 " on every axis");
    }
    pixelSearch(image1.data(), e1.nz, e1.ny, e1.nx, image2.data(), e2.nz, e2.ny, e2.nx, result.mutable_data());
}

}  // namespace

// The names registered here are repeated as the fn strings that the wrappers put into their error
// messages, so renaming a function means changing both.
PYBIND11_MODULE(Vesmark, m) {
    m.def("applyPhi", &applyPhiBinding, "applyPhi c++ function");
    m.def("binningChar", &binningCharBinding, "binningChar c++ function");
    m.def("binningUInt", &binningUIntBinding, "binningUInt c++ function");
    m.def("binningFloat", &binningFloatBinding, "binningFloat c++ function");
    // computeDICoperators, computeDICjacobian, computeDICoperatorsGM
    // applyMeshTransformation, computeGradientPerTet, computeDICglobalMatrix, computeDICglobalVector
    // computeGMresidualAndPhase
    m.def("pixelSearch", &pixelSearchBinding, "pixelSearch c++ function");
}
