// The Vesmark module: image correlation, deformation, binning and displacement search.
// Each wrapper checks and converts its arguments (binding.hpp) and hands raw pointers and
// extents to its kernel; registration follows the module's function table.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>

#include "correlation/applyPhi.hpp"
#include "binding.hpp"
#include "correlation/binning.hpp"
#include "correlation/computeDICoperators.hpp"
#include "meshArguments.hpp"
#include "mesh/mesh.hpp"
#include "correlation/computeGMresidualAndPhase.hpp"
#include "correlation/gaussianMixture.hpp"
#include "correlation/pixelSearch.hpp"

using binding::Extents3;

namespace {

// ---- image deformation -------------------------------------------------------------------

void applyPhiBinding(Input<float> sourceImage, Output<float> deformedImage, Input<float> phi,
                     Input<float> centre, int interpolationOrder) {
    const char *fn = "applyPhi";
    // Orders 0 and 1 pass. The test comes before any array is looked at, so a wrong order is
    // reported ahead of a wrong shape.
    if (interpolationOrder != 0 && interpolationOrder != 1) {
        binding::raiseValueError(fn, "Interpolation Order = ", interpolationOrder, " Not implemented");
    }
    auto deformed = binding::outputArray(fn, "deformedImage", deformedImage);
    // Input and output extents are taken separately and never compared, so the deformed volume may
    // be larger or smaller than the source.
    const Extents3 in = binding::volumeExtents(fn, "sourceImage", sourceImage);
    const Extents3 out = binding::volumeExtents(fn, "deformedImage", deformed);
    // Twelve values are three rows of four. A full 4x4 array holds 16 and passes as well, its last
    // row being left out of the requirement.
    binding::requireAtLeast(fn, "phi", phi, 12, " (rows 0 to 2 of a 4x4 transform)");
    binding::requireAtLeast(fn, "centre", centre, 3);
    // Output voxels are sampled from the source while others are written.
    binding::requireNoOverlap(fn, "deformedImage", deformed, "sourceImage", sourceImage);
    // The kernel sees bare pointers and extents, so every bound it relies on has to be settled by
    // the checks above.
    applyPhi(sourceImage.data(), in.nz, in.ny, in.nx, deformed.mutable_data(), out.nz, out.ny, out.nx, phi.data(),
             centre.data(), interpolationOrder);
}

// ---- binning -----------------------------------------------------------------------------

// Checks that every block lies inside the input; `integerMean` also refuses empty blocks,
// whose mean would divide by zero.
void checkBinning(const char *fn, const py::array &image, const Extents3 &in, const py::array &binned,
                  const Extents3 &out, const std::int64_t offset[3], int binning, bool integerMean) {
    // Tested first, because binningBlock below derives the block lengths from this number.
    if (binning < 0) binding::raiseValueError(fn, "binning must not be negative, got ", binning);
    // An empty output has no block to place. Returning here also means that empty blocks are not
    // refused when there is nothing to average.
    if (out.count() == 0) return;
    // The block has its own length on each axis, derived from the image extents as well as from
    // binning, so the bounds below are tested axis by axis.
    const BinningBlock block = binningBlock(in, binning);
    // Integer division by zero is undefined in C++, whereas floating-point division gives NaN or
    // infinity under IEEE rules. That is why the float kernel is let through here.
    if (integerMean && block.voxels() == 0) {
        binding::raiseValueError(fn, "blocks of binning ", binning, " over an image of shape ",
                                 binding::shapeText(image), " are empty: their mean would divide by zero");
    }
    // Signed 64-bit lengths keep the sum below in signed arithmetic. Mixed with an unsigned
    // extent, a negative offset would turn into a huge positive number.
    const std::int64_t blocks[3] = {block.z, block.y, block.x};
    const std::size_t outputs[3] = {out.nz, out.ny, out.nx}, inputs[3] = {in.nz, in.ny, in.nx};
    for (int axis = 0; axis < 3; ++axis) {
        // One past the last voxel read on this axis. With offset 2, five outputs and blocks of 3,
        // end is 2 + 5 * 3 = 17: an axis of 17 voxels passes, one of 16 is refused.
        const std::int64_t end = offset[axis] + static_cast<std::int64_t>(outputs[axis]) * blocks[axis];
        // An axis with block length 0 reads nothing, so neither its offset nor its end is held
        // against the image. Voxels left over after the last block are accepted, since end may be
        // smaller than the extent.
        if (blocks[axis] > 0 && (offset[axis] < 0 || end > static_cast<std::int64_t>(inputs[axis]))) {
            binding::raiseValueError(fn, "binnedImage has shape ", binding::shapeText(binned), " but blocks of ",
                                     binning, " from offset (", offset[0], ", ", offset[1], ", ", offset[2],
                                     ") reach outside image of shape ", binding::shapeText(image), " on axis ",
                                     axis);
        }
    }
}

// The kernel is a template argument, so each instance is tied to one function and the element type
// must match it at compile time. integerMean is passed on to checkBinning and changes nothing else
// here.
template <typename T, void (*kernel)(const T *, const Extents3 &, T *, const Extents3 &, const std::int64_t *,
                                     std::int64_t),
          bool integerMean>
void binningBinding(const char *fn, Input<T> image, Output<T> binnedImage, Input<std::int32_t> offset,
                    int binning) {
    auto binned = binding::outputArray(fn, "binnedImage", binnedImage);
    const Extents3 in = binding::volumeExtents(fn, "image", image);
    const Extents3 out = binding::volumeExtents(fn, "binnedImage", binned);
    binding::requireAtLeast(fn, "offset", offset, 3);
    // The three offsets are copied and widened before the kernel runs. The bounds check, the
    // in-place test and the kernel therefore work from the same values, and the sum in
    // checkBinning is done in 64 bits.
    const std::int64_t start[3] = {offset.data()[0], offset.data()[1], offset.data()[2]};
    checkBinning(fn, image, in, binned, out, start, binning, integerMean);
    // Blocks are read while earlier output rows are written. In place, the output starts at the
    // image's first element: with offsets >= 0 every block lies at or after its own output index,
    // and the kernel then writes the rows in order once their blocks are read.
    const bool inPlace = binned.data() == image.data() && start[0] >= 0 && start[1] >= 0 && start[2] >= 0;
    // Negative offsets can still arrive here when the output is empty or an axis has block length
    // 0, because checkBinning does not test them then. This is why the in-place test looks at the
    // signs itself. Any other sharing, such as an output starting one row into the image, is
    // refused: a write could change voxels of a block not yet read.
    if (!inPlace && binding::overlaps(binned, image)) {
        binding::raiseValueError(fn, "binnedImage must share no memory with image, or start at its first element "
                                     "with offsets >= 0 (binning in place)");
    }
    // The extents of the output decide how many blocks are averaged. The kernel is told the offset
    // and binning, and checkBinning has already tied both to the image's extents.
    kernel(image.data(), in, binned.mutable_data(), out, start, binning);
}

void binningCharBinding(Input<std::uint8_t> image, Output<std::uint8_t> binnedImage, Input<std::int32_t> offset,
                        int binning) {
    // An integer mean, so blocks without voxels are refused before the kernel divides by their
    // size.
    binningBinding<std::uint8_t, binningChar, true>("binningChar", image, binnedImage, offset, binning);
}

void binningUIntBinding(Input<std::uint16_t> image, Output<std::uint16_t> binnedImage, Input<std::int32_t> offset,
                        int binning) {
    // Same path as the 8-bit version, with 16-bit elements and again an integer mean.
    binningBinding<std::uint16_t, binningUInt, true>("binningUInt", image, binnedImage, offset, binning);
}

void binningFloatBinding(Input<float> image, Output<float> binnedImage, Input<std::int32_t> offset, int binning) {
    // With integerMean false, checkBinning lets blocks without voxels through. The bounds test
    // still applies to each axis whose block length is positive.
    binningBinding<float, binningFloat, false>("binningFloat", image, binnedImage, offset, binning);
}

// ---- local correlation -------------------------------------------------------------------

// The five volumes of the operators: image1 gives the extents, the others are read at its flat
// indices. The plain operators read the first nz*ny*nx elements of larger arrays; the mixture
// operators take volumes of image1's element count.
Extents3 correlationVolumes(const char *fn, const py::array &image1, const py::array &image2, const py::array &gradZ,
                            const py::array &gradY, const py::array &gradX, bool atLeast) {
    // Extents come from image1 alone. The shapes of the other four volumes are not compared with
    // it, just their element counts.
    const Extents3 extents = binding::volumeExtents(fn, "image1", image1);
    // The names must stay in the order of the volumes array below, since an error picks its name
    // by the same index.
    const char *names[4] = {"image2", "gradZ", "gradY", "gradX"};
    const py::array *volumes[4] = {&image2, &gradZ, &gradY, &gradX};
    const std::string why = " (one per voxel of image1 of shape " + binding::shapeText(image1) + ")";
    for (int v = 0; v < 4; ++v) {
        // For image1 of shape (10, 20, 30) the count is 6000. With atLeast, a gradient of shape
        // (20, 20, 30) passes and its first 6000 values are used; without it, the 12000 values are
        // refused.
        if (atLeast) {
            binding::requireAtLeast(fn, names[v], *volumes[v], extents.count(), why);
        } else {
            binding::requireSameSize(fn, names[v], *volumes[v], "image1", image1);
        }
    }
    return extents;
}

// The diagram is read at clamped grey levels, so any of its nr x nc entries can be a voxel's label.
// Which labels need a row of gmParameters is the kernel's business: the operators read row L - 1
// for a counted voxel of label L, the residual evaluates all K rows whatever the label.
GaussianMixture gaussianMixture(const char *fn, const Extents3 &volume, const Input<std::uint8_t> &phaseDiagram,
                                const Input<double> &gmParameters) {
    // The rank is settled first because shape(0) and shape(1) are read in the next statement.
    binding::requireDimensions(fn, "phaseDiagram", phaseDiagram, 2);
    // The model borrows the data pointers of both arrays, so the arrays must outlive it. K is set
    // to 0 when gmParameters is not 2-D, which avoids asking a scalar for its first extent before
    // the shape check further down rejects it.
    const GaussianMixture model{phaseDiagram.data(), static_cast<std::size_t>(phaseDiagram.shape(0)),
                                static_cast<std::size_t>(phaseDiagram.shape(1)), gmParameters.data(),
                                gmParameters.ndim() == 2 ? static_cast<std::size_t>(gmParameters.shape(0)) : 0};
    // An empty diagram is an error only if there is a voxel to look up. With an empty volume it is
    // accepted.
    if (volume.count() != 0 && model.nr * model.nc == 0) {
        binding::raiseValueError(fn, "phaseDiagram of shape ", binding::shapeText(phaseDiagram),
                                 " has no entry for the grey levels of image1 and image2");
    }
    // Six columns are required but K is left open, so even a (0, 6) array passes. Whether a row is
    // missing depends on the labels met, which computeDICoperatorsGM reports by itself.
    if (gmParameters.ndim() != 2 || gmParameters.shape(1) != 6) {
        binding::raiseValueError(fn, "gmParameters must have shape (K, 6), got shape ",
                                 binding::shapeText(gmParameters));
    }
    return model;
}

void computeDICoperatorsBinding(Input<float> image1, Input<float> image2, Input<float> gradZ, Input<float> gradY,
                                Input<float> gradX, Output<double> M, Output<double> A) {
    const char *fn = "computeDICoperators";
    // From here on the wrapper works with the array that outputArray returns, not with the raw
    // argument: its size is checked and its memory is handed to the kernel.
    auto matrix = binding::outputArray(fn, "M", M);
    auto vector = binding::outputArray(fn, "A", A);
    // The last argument selects the lenient size rule, so volumes larger than image1 are accepted.
    const Extents3 e = correlationVolumes(fn, image1, image2, gradZ, gradY, gradX, true);
    // The 144 values are counted, not their arrangement. The kernel gets a bare pointer and no row
    // length.
    binding::requireAtLeast(fn, "M", matrix, 144, " (a 12x12 matrix)");
    binding::requireAtLeast(fn, "A", vector, 12);
    computeDICoperators(image1.data(), image2.data(), gradZ.data(), gradY.data(), gradX.data(), e,
                        matrix.mutable_data(), vector.mutable_data());
}

void computeDICjacobianBinding(Input<float> image1, Input<float> image2, Input<float> gradZ, Input<float> gradY,
                               Input<float> gradX, Output<double> A) {
    // Takes the same five volumes under the same size rule as computeDICoperators, but has no
    // matrix: the 12 values of A are the one output.
    const char *fn = "computeDICjacobian";
    auto vector = binding::outputArray(fn, "A", A);
    const Extents3 e = correlationVolumes(fn, image1, image2, gradZ, gradY, gradX, true);
    binding::requireAtLeast(fn, "A", vector, 12);
    computeDICjacobian(image1.data(), image2.data(), gradZ.data(), gradY.data(), gradX.data(), e,
                       vector.mutable_data());
}

void computeDICoperatorsGMBinding(Input<float> image1, Input<float> image2, Input<float> gradZ, Input<float> gradY,
                                  Input<float> gradX, Input<std::uint8_t> phaseDiagram, Input<double> gmParameters,
                                  Output<double> M, Output<double> A) {
    const char *fn = "computeDICoperatorsGM";
    auto matrix = binding::outputArray(fn, "M", M);
    auto vector = binding::outputArray(fn, "A", A);
    // The strict size rule applies here: each volume must have exactly as many elements as image1.
    const Extents3 e = correlationVolumes(fn, image1, image2, gradZ, gradY, gradX, false);
    // Built after the volumes are checked, since an empty diagram is judged by whether image1 has
    // voxels. It points into phaseDiagram and gmParameters, which stay alive as arguments for the
    // whole call.
    const GaussianMixture mixture = gaussianMixture(fn, e, phaseDiagram, gmParameters);
    binding::requireAtLeast(fn, "M", matrix, 144, " (a 12x12 matrix)");
    binding::requireAtLeast(fn, "A", vector, 12);
    // Filled by the kernel when it returns false, and read only in that case.
    MissingComponent missing{};
    // The kernel finds missing mixture rows while it runs, because only counted voxels need one. A
    // scan of the diagram beforehand would also refuse labels that no counted voxel has.
    if (!computeDICoperatorsGM(image1.data(), image2.data(), gradZ.data(), gradY.data(), gradX.data(), e, mixture,
                               matrix.mutable_data(), vector.mutable_data(), missing)) {
        // Turns the flat index back into (z, y, x), x running fastest. With ny = 4 and nx = 5,
        // voxel 47 gives z = 47 / 20 = 2, y = 47 / 5 % 4 = 1 and x = 47 % 5 = 2. The divisions are
        // sound because a reported voxel implies nonzero extents.
        const std::size_t z = missing.voxel / (e.ny * e.nx), y = missing.voxel / e.nx % e.ny, x = missing.voxel % e.nx;
        // The casts make the label a number, as a uint8_t written to a stream comes out as a
        // character. Labels count from 1 and rows from 0: label 3 uses row 2 and so needs K of at
        // least 3.
        binding::raiseValueError(fn, "the voxel (", z, ", ", y, ", ", x, ") has label ", int(missing.label),
                                 " in phaseDiagram but gmParameters of shape ", binding::shapeText(gmParameters),
                                 " has no row ", int(missing.label) - 1, " for it");
    }
}

void computeGMresidualAndPhaseBinding(Input<float> image1, Input<float> image2, Input<std::uint8_t> phaseDiagram,
                                      Input<double> gmParameters, Output<float> residual,
                                      Output<std::uint8_t> phases) {
    const char *fn = "computeGMresidualAndPhase";
    auto residualArray = binding::outputArray(fn, "residual", residual);
    auto phasesArray = binding::outputArray(fn, "phases", phases);
    const Extents3 e = binding::volumeExtents(fn, "image1", image1);
    // image2 and both outputs are indexed with the flat index of image1, so all four need the same
    // number of elements. Their shapes may differ.
    binding::requireSameSize(fn, "image2", image2, "image1", image1);
    binding::requireSameSize(fn, "residual", residualArray, "image1", image1);
    binding::requireSameSize(fn, "phases", phasesArray, "image1", image1);
    // There is no missing-row report as in computeDICoperatorsGM: the residual goes through all K
    // rows, so a label without a row is not an error here.
    const GaussianMixture mixture = gaussianMixture(fn, e, phaseDiagram, gmParameters);
    // Each voxel reads its two grey levels before it writes its own outputs: residual may be
    // image1 or image2 itself. The diagram and the mixture rows are read at any voxel.
    binding::requireSameOrNoOverlap(fn, "residual", residualArray, "image1", image1);
    // Full coincidence is fine, but a shifted overlap is not: writing voxel n would then change a
    // grey level that a later voxel has yet to read.
    binding::requireSameOrNoOverlap(fn, "residual", residualArray, "image2", image2);
    binding::requireNoOverlap(fn, "residual", residualArray, "phaseDiagram", phaseDiagram);
    binding::requireNoOverlap(fn, "residual", residualArray, "gmParameters", gmParameters);
    // Sharing even the same start is refused for phases. It holds bytes while the images hold
    // floats, so the phase of voxel 5 would land in byte 5, inside the grey level of voxel 1.
    binding::requireNoOverlap(fn, "phases", phasesArray, "image1", image1);
    binding::requireNoOverlap(fn, "phases", phasesArray, "image2", image2);
    binding::requireNoOverlap(fn, "phases", phasesArray, "phaseDiagram", phaseDiagram);
    binding::requireNoOverlap(fn, "phases", phasesArray, "gmParameters", gmParameters);
    computeGMresidualAndPhase(image1.data(), image2.data(), e, mixture, residualArray.mutable_data(),
                              phasesArray.mutable_data());
}

// ---- mesh correlation --------------------------------------------------------------------

// The mesh shared by the four mesh functions (meshArguments.hpp): rows read in C order from
// the leading extents. Every node index of connectivity must name a row of nodes.
TetMesh meshArguments(const char *fn, const Input<std::uint32_t> &connectivity, const Input<double> &nodes) {
    // The function has the same name as the namespace. The qualified call still finds the
    // namespace, because a name in front of :: is looked up among namespaces and types only.
    return meshArguments::checkedMesh(fn, connectivity, nodes, meshArguments::Rows::Leading);
}

// The label volume and the three gradient planes of its size.
LabelVolume labelArguments(const char *fn, const Input<std::uint32_t> &labels, const Input<float> &gradient) {
    const Extents3 e = binding::volumeExtents(fn, "labels", labels);
    // Compared by element count: labels of shape (10, 20, 30) need exactly 18000 gradient values,
    // whether given as (3, 10, 20, 30) or flat. The kernels get the gradient as a bare pointer and
    // take its plane size from the label volume.
    if (binding::elementCount(gradient) != 3 * e.count()) {
        binding::raiseValueError(fn, "gradient has shape ", binding::shapeText(gradient), " but must hold 3 planes of ",
                                 e.count(), " voxels for labels of shape ", binding::shapeText(labels));
    }
    // Borrows the label data, so the array must stay alive as long as the returned volume is used.
    return {labels.data(), e.nz, e.ny, e.nx};
}

// The mesh outputs are written while other threads still read the mesh: a shared byte could
// turn a node index or a label into one that was never checked.
void requireNoOverlapWithMesh(const char *fn, const char *name, const py::array &output,
                              const Input<std::uint32_t> &labels, const Input<std::uint32_t> &connectivity,
                              const Input<double> &nodes) {
    // Covers the three arrays that the mesh functions have in common. Each caller adds the checks
    // for its own further inputs, such as the gradient or the images.
    binding::requireNoOverlap(fn, name, output, "labels", labels);
    binding::requireNoOverlap(fn, name, output, "connectivity", connectivity);
    binding::requireNoOverlap(fn, name, output, "nodes", nodes);
}

// Demands the exact rank and extents, unlike the size checks used elsewhere, which count elements.
template <typename T>
void requireShape(const char *fn, const char *name, const py::array_t<T> &array, std::vector<py::ssize_t> shape,
                  const py::array &nodes) {
    bool same = array.ndim() == static_cast<py::ssize_t>(shape.size());
    // The rank is compared first, and the loop stops at the first mismatch, so no axis is asked
    // for that the array does not have.
    for (std::size_t axis = 0; same && axis < shape.size(); ++axis) same = array.shape(axis) == shape[axis];
    if (!same) {
        // This array exists so that shapeText can print the wanted shape in the same form as the
        // actual one. Its entries are never read.
        py::array expected(py::dtype::of<T>(), shape, nullptr);
        binding::raiseValueError(fn, name, " has shape ", binding::shapeText(array), " but must have shape ",
                                 binding::shapeText(expected), " (3 entries per node, nodes has shape ",
                                 binding::shapeText(nodes), ")");
    }
}

void applyMeshTransformationBinding(Input<float> sourceImage, Input<std::uint32_t> labels, Output<float> deformedImage,
                                    Input<std::uint32_t> connectivity, Input<double> nodes,
                                    Input<double> displacements, int nThreads) {
    const char *fn = "applyMeshTransformation";
    auto deformed = binding::outputArray(fn, "deformedImage", deformedImage);
    const Extents3 e = binding::volumeExtents(fn, "sourceImage", sourceImage);
    // Sizes are compared by element count. The labels are then read with the extents of
    // sourceImage, whatever their own shape.
    binding::requireSameSize(fn, "labels", labels, "sourceImage", sourceImage);
    binding::requireSameSize(fn, "deformedImage", deformed, "sourceImage", sourceImage);
    binding::requireNoOverlap(fn, "deformedImage", deformed, "sourceImage", sourceImage);
    const TetMesh mesh = meshArguments(fn, connectivity, nodes);
    // One displacement component per coordinate, so the two arrays must have equally many values.
    binding::requireSameSize(fn, "displacements", displacements, "nodes", nodes);
    requireNoOverlapWithMesh(fn, "deformedImage", deformed, labels, connectivity, nodes);
    // Zero is accepted and handed to the kernel unchanged.
    if (nThreads < 0) binding::raiseValueError(fn, "nThreads must not be negative, got ", nThreads);
    applyMeshTransformation(sourceImage.data(), LabelVolume{labels.data(), e.nz, e.ny, e.nx},
                            deformed.mutable_data(), mesh, displacements.data(), nThreads);
}

void computeGradientPerTetBinding(Input<std::uint32_t> labels, Input<float> gradient,
                                  Input<std::uint32_t> connectivity, Input<double> nodes,
                                  Output<double> elementGradients) {
    const char *fn = "computeGradientPerTet";
    auto gradients = binding::outputArray(fn, "elementGradients", elementGradients);
    const LabelVolume volume = labelArguments(fn, labels, gradient);
    const TetMesh mesh = meshArguments(fn, connectivity, nodes);
    // Two axes are needed because the number of values to clear is computed from shape(0) and
    // shape(1) below.
    binding::requireDimensions(fn, "elementGradients", gradients, 2);
    // Ten elements need 30 values. More rows are allowed.
    binding::requireAtLeast(fn, "elementGradients", gradients, 3 * mesh.nelem, " (a row of 3 per element)");
    requireNoOverlapWithMesh(fn, "elementGradients", gradients, labels, connectivity, nodes);
    binding::requireNoOverlap(fn, "elementGradients", gradients, "gradient", gradient);
    // Rows beyond nelem are cleared too, further axes are not.
    const auto cleared = static_cast<std::size_t>(gradients.shape(0) * gradients.shape(1));
    // cleared counts values, not rows: a (12, 3) output for a mesh of 10 elements gives 36, so the
    // two spare rows are zeroed too.
    computeGradientPerTet(volume, gradient.data(), mesh, gradients.mutable_data(), cleared);
}

void computeDICglobalMatrixBinding(Input<std::uint32_t> labels, Input<float> gradient,
                                   Input<std::uint32_t> connectivity, Input<double> nodes,
                                   Output<double> globalMatrix) {
    const char *fn = "computeDICglobalMatrix";
    auto matrix = binding::outputArray(fn, "globalMatrix", globalMatrix);
    const LabelVolume volume = labelArguments(fn, labels, gradient);
    const TetMesh mesh = meshArguments(fn, connectivity, nodes);
    // Three unknowns per node. The count is made signed to match the type in which NumPy extents
    // are compared.
    const auto dofs = static_cast<py::ssize_t>(3 * mesh.nnodes);
    // The matrix is dense and must be exactly dofs by dofs, as the kernel gets a bare pointer and
    // no row length. It grows with the square of the mesh: 1000 nodes mean 3000 x 3000 doubles, or
    // 72 MB.
    requireShape(fn, "globalMatrix", matrix, {dofs, dofs}, nodes);
    requireNoOverlapWithMesh(fn, "globalMatrix", matrix, labels, connectivity, nodes);
    // The gradient is an input of the assembly too, so it must not change while the matrix is
    // being written.
    binding::requireNoOverlap(fn, "globalMatrix", matrix, "gradient", gradient);
    computeDICglobalMatrix(volume, gradient.data(), mesh, matrix.mutable_data());
}

void computeDICglobalVectorBinding(Input<std::uint32_t> labels, Input<float> gradient, Input<float> image1,
                                   Input<float> image2, Input<std::uint32_t> connectivity, Input<double> nodes,
                                   Output<double> globalVector) {
    const char *fn = "computeDICglobalVector";
    auto vector = binding::outputArray(fn, "globalVector", globalVector);
    const LabelVolume volume = labelArguments(fn, labels, gradient);
    // Both images are read alongside the labels, so they need the same element count. As elsewhere
    // in the mesh functions, the extents come from labels.
    binding::requireSameSize(fn, "image1", image1, "labels", labels);
    binding::requireSameSize(fn, "image2", image2, "labels", labels);
    const TetMesh mesh = meshArguments(fn, connectivity, nodes);
    // The single extent in braces makes this a 1-D requirement: for 10 nodes the shape must be
    // (30,), and (30, 1) is refused.
    requireShape(fn, "globalVector", vector, {static_cast<py::ssize_t>(3 * mesh.nnodes)}, nodes);
    requireNoOverlapWithMesh(fn, "globalVector", vector, labels, connectivity, nodes);
    binding::requireNoOverlap(fn, "globalVector", vector, "gradient", gradient);
    binding::requireNoOverlap(fn, "globalVector", vector, "image1", image1);
    binding::requireNoOverlap(fn, "globalVector", vector, "image2", image2);
    computeDICglobalVector(volume, gradient.data(), image1.data(), image2.data(), mesh, vector.mutable_data());
}

// ---- displacement search -----------------------------------------------------------------

void pixelSearchBinding(Input<float> image1, Input<float> image2, Output<float> searchResult) {
    const char *fn = "pixelSearch";
    auto result = binding::outputArray(fn, "searchResult", searchResult);
    const Extents3 e1 = binding::volumeExtents(fn, "image1", image1);
    const Extents3 e2 = binding::volumeExtents(fn, "image2", image2);
    // The result is four floats. A longer array is accepted.
    binding::requireAtLeast(fn, "searchResult", result, 4);
    // Each axis is tested separately, so length on one cannot make up for another: image1 of (10,
    // 10, 10) with image2 of (40, 9, 40) is refused. Equal extents pass. Without this the range of
    // positions for image1 inside image2 would be negative on some axis.
    if (e2.nz < e1.nz || e2.ny < e1.ny || e2.nx < e1.nx) {
        binding::raiseValueError(fn, "image2 of shape ", binding::shapeText(image2),
                                 " must be at least as long as image1 of shape ", binding::shapeText(image1),
                                 " on every axis");
    }
    // Unlike the correlation operators, this kernel gets separate extents for each image, as
    // image2 may be the larger one.
    pixelSearch(image1.data(), e1.nz, e1.ny, e1.nx, image2.data(), e2.nz, e2.ny, e2.nx, result.mutable_data());
}

}  // namespace

// The module name must match the name of the built extension, or Python cannot import it. No
// argument names or defaults are registered, so callers pass everything by position, and
// reordering the parameters of a wrapper changes the Python interface. The wrappers hold the
// interpreter lock across the kernel call, unlike those of _native.
PYBIND11_MODULE(Vesmark, m) {
    m.def("applyPhi", &applyPhiBinding, "applyPhi c++ function");
    m.def("binningChar", &binningCharBinding, "binningChar c++ function");
    m.def("binningUInt", &binningUIntBinding, "binningUInt c++ function");
    m.def("binningFloat", &binningFloatBinding, "binningFloat c++ function");
    m.def("computeDICoperators", &computeDICoperatorsBinding, "computeDICoperators c++ function");
    m.def("computeDICjacobian", &computeDICjacobianBinding, "computeDICjacobian c++ function");
    m.def("computeDICoperatorsGM", &computeDICoperatorsGMBinding, "computeDICoperatorsGM c++ function");
    m.def("applyMeshTransformation", &applyMeshTransformationBinding, "applyMeshTransformation c++ function");
    m.def("computeGradientPerTet", &computeGradientPerTetBinding, "computeGradientPerTet c++ function");
    m.def("computeDICglobalMatrix", &computeDICglobalMatrixBinding, "computeDICglobalMatrix c++ function");
    m.def("computeDICglobalVector", &computeDICglobalVectorBinding, "computeDICglobalVector c++ function");
    m.def("computeGMresidualAndPhase", &computeGMresidualAndPhaseBinding, "computeGMresidualAndPhase c++ function");
    m.def("pixelSearch", &pixelSearchBinding, "pixelSearch c++ function");
}
