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
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "correlation/applyPhi.hpp"
#include "correlation/localCorrelation.hpp"
#include "binding.hpp"
#include "meshArguments.hpp"
#include "mesh/labelVoxels.hpp"
#include "mesh/sparseAssembly.hpp"

namespace {

// ---- tetrahedral meshes ------------------------------------------------------------------

using meshArguments::OwnedMesh;
using meshArguments::Rows;

// Zero passes and goes to the kernels as it is, being the default in the module table below. The
// wrappers call this for its check and ignore the returned value.
int threadCount(const char *fn, int threads) {
    if (threads < 0) binding::raiseValueError(fn, "threads must not be negative, got ", threads);
    return threads;
}

// Runs every check before the label volume is allocated, so bad input costs no large allocation.
// The kernel then fills the new array without the interpreter lock.
py::array_t<std::uint32_t> labelVoxelsBinding(std::vector<py::ssize_t> shape, Input<double> nodes,
                                              Input<std::uint32_t> connectivity, int threads) {
    const char *fn = "label_voxels";
    // Must come before shape[0] to shape[2] are used in the kernel call and in the messages below.
    if (shape.size() != 3) binding::raiseValueError(fn, "shape must have 3 extents (nz, ny, nx), got ", shape.size());
    for (const py::ssize_t n : shape)
        if (n < 0) binding::raiseValueError(fn, "shape must not have negative extents, got ", n);
    // NumPy refuses arrays whose extents multiply past its byte count, zero extents aside.
    std::uint64_t bytes = sizeof(std::uint32_t);
    // Dividing the limit instead of multiplying first keeps the test itself from overflowing. For
    // shape (2^31, 2^30, 1), bytes is 2^33 after the first extent; the limit 2^63 - 1 divided by
    // 2^30 is 2^33 - 1, which is smaller, so the shape is refused.
    for (const py::ssize_t n : shape) {
        if (n > 0 && bytes > std::uint64_t(std::numeric_limits<py::ssize_t>::max()) / std::uint64_t(n))
            binding::raiseValueError(fn, "shape (", shape[0], ", ", shape[1], ", ", shape[2],
                                     ") is too large: its extents multiply past 2^63 bytes of labels");
        // Zero extents are left out of the product, so bytes never becomes 0 and the remaining
        // extents are still tested.
        if (n > 0) bytes *= std::uint64_t(n);
    }
    // Checked and read from a copy: another thread may rewrite the caller's arrays once the
    // lock is released.
    const OwnedMesh owned = meshArguments::ownedMesh(fn, connectivity, nodes, Rows::Exact);
    // A view into owned, which must therefore stay in scope until the kernel has returned.
    const TetMesh mesh = owned.view();
    threadCount(fn, threads);
    // Voxels outside the mesh get the label nelem, so that value has to fit as well. With 2^32
    // elements the indices 0 to 2^32 - 1 would still fit, but the marker 2^32 would wrap to 0 and
    // read as the first element.
    if (mesh.nelem >= (std::uint64_t(1) << 32))
        binding::raiseValueError(fn, "at most 2^32 - 1 elements fit uint32 labels, got ", mesh.nelem);
    // Finite coordinates are established before the volumes are tested, because a volume computed
    // from NaN or infinity would say nothing about the element.
    meshArguments::requireFiniteElementNodes(fn, mesh);
    meshArguments::requireSolidElements(fn, mesh, threads);
    // A new array_t is not cleared, so its contents mean nothing until labelVoxels has written
    // them.
    py::array_t<std::uint32_t> labels(shape);
    // The pointer is fetched while the lock is held, since mutable_data goes through the Python
    // array object to see whether it may be written.
    std::uint32_t *out = labels.mutable_data();
    {
        // The inner block limits the time without the lock. It is taken back at the closing brace,
        // also when the kernel throws, so that returning the array or translating the exception
        // happens with the lock held.
        py::gil_scoped_release released;
        labelVoxels(mesh.connectivity, mesh.nelem, mesh.nodes, std::size_t(shape[0]), std::size_t(shape[1]),
                    std::size_t(shape[2]), out, threads);
    }
    return labels;
}

// Builds the three arrays of a compressed sparse row matrix. Index is the type of both index
// arrays, and the caller must have made sure that it can hold the number of stored entries and of
// columns.
template <typename Index>
py::tuple sparseArrays(const LabelVolume &volume, const float *gradient, const TetMesh &mesh,
                       const SparsePattern &pattern, int threads, std::size_t chunkBytes) {
    const auto stored = static_cast<py::ssize_t>(pattern.storedEntries());
    // By default the element matrices of a chunk take at most a quarter of the matrix's own size
    // (and a few megabytes on small meshes), so that the assembly needs little more than its result.
    if (chunkBytes == 0) {
        // Takes 12 bytes per stored entry with 32-bit indices and 16 with 64-bit ones, plus the
        // row offsets. One million entries at 12 bytes are about 12 MB, whose quarter is below the
        // floor of 8 << 20 bytes, so the floor is used. Ten million give about 30 MB per chunk.
        const std::size_t matrixBytes = std::size_t(stored) * (sizeof(double) + sizeof(Index)) +
                                        (3 * mesh.nnodes + 1) * sizeof(Index);
        chunkBytes = std::max<std::size_t>(matrixBytes / 4, std::size_t(8) << 20);
    }
    py::array_t<double> data(stored);
    py::array_t<Index> indices(stored);
    // One offset per row plus the closing one, so that row r occupies entries indptr[r] to
    // indptr[r + 1]. A mesh of 2 nodes has 6 rows and 7 offsets.
    py::array_t<Index> indptr(static_cast<py::ssize_t>(3 * mesh.nnodes + 1));
    // All raw pointers are taken here, before the lock is released, as the assembly may not touch
    // Python objects.
    double *values = data.mutable_data();
    Index *columns = indices.mutable_data(), *rows = indptr.mutable_data();
    {
        py::gil_scoped_release released;
        assembleSparseMatrix<Index>(volume, gradient, mesh, pattern, rows, columns, values, threads, chunkBytes);
    }
    // This is the order in which SciPy's csr_matrix takes its arrays. The tuple is made after the
    // lock has been taken back.
    return py::make_tuple(data, indices, indptr);
}

// Works in two stages. The sparsity pattern is built first, as it tells how many entries will be
// stored; only then can the index type be chosen and the arrays allocated for sparseArrays to
// fill.
py::tuple globalMatrixBinding(Input<std::uint32_t> labels, Input<float> gradient, Input<std::uint32_t> connectivity,
                              Input<double> nodes, int threads, std::size_t chunkBytes) {
    const char *fn = "global_matrix";
    if (labels.ndim() != 3)
        binding::raiseValueError(fn, "labels must be a volume (nz, ny, nx), got shape ", binding::shapeText(labels));
    // The shape must match exactly, whereas Vesmark.computeDICglobalMatrix goes by the element
    // count. The rank is tested first, so the extents are read only if all four exist.
    if (gradient.ndim() != 4 || gradient.shape(0) != 3 || gradient.shape(1) != labels.shape(0) ||
        gradient.shape(2) != labels.shape(1) || gradient.shape(3) != labels.shape(2)) {
        binding::raiseValueError(fn, "gradient must have shape (3, nz, ny, nx) with labels of shape ",
                                 binding::shapeText(labels), ", got ", binding::shapeText(gradient));
    }
    // The mesh is copied because it is used in two separate stretches without the lock. The
    // pattern and the assembly must see the same connectivity, or element entries would have no
    // place in the pattern.
    const OwnedMesh owned = meshArguments::ownedMesh(fn, connectivity, nodes, Rows::Exact);
    const TetMesh mesh = owned.view();
    threadCount(fn, threads);
    // The element matrices need finite nodes and elements with a volume, as the labelling does.
    meshArguments::requireFiniteElementNodes(fn, mesh);
    meshArguments::requireSolidElements(fn, mesh, threads);
    // Points at the caller's label array, which is not copied. The argument keeps it alive until
    // the call returns.
    const LabelVolume volume{labels.data(), std::size_t(labels.shape(0)), std::size_t(labels.shape(1)),
                             std::size_t(labels.shape(2))};
    // Held by pointer so that it can be built inside the unlocked block and still be used after
    // it.
    std::unique_ptr<SparsePattern> pattern;
    {
        py::gil_scoped_release released;
        pattern = std::make_unique<SparsePattern>(mesh, threads);
    }
    // The largest signed 32-bit value, 2147483647, kept as an unsigned 64-bit number so that the
    // comparisons below do not mix signs.
    const std::uint64_t limit = std::numeric_limits<std::int32_t>::max();
    // Two numbers must fit: the stored entries, which the last row offset equals, and the row
    // count plus one, which bounds the column indices. A matrix with 300 million rows but 3
    // billion entries therefore gets 64-bit indices throughout.
    if (pattern->storedEntries() <= limit && 3 * mesh.nnodes + 1 <= limit)
        return sparseArrays<std::int32_t>(volume, gradient.data(), mesh, *pattern, threads, chunkBytes);
    return sparseArrays<std::int64_t>(volume, gradient.data(), mesh, *pattern, threads, chunkBytes);
}

}  // namespace

namespace {

// ---- resampling of a block by a homogeneous transform -------------------------------------------

using Triple = std::array<std::int64_t, 3>;

// Takes a pointer to at least three values, so that it serves Triple as well as the plain arrays
// inside boxes and regions.
std::string tripleText(const std::int64_t *values) {
    std::ostringstream text;
    text << '(' << values[0] << ", " << values[1] << ", " << values[2] << ')';
    return text.str();
}

// Resamples one block of a larger output from one block of a larger source. The positions of both
// blocks are given in the indices of the whole volumes, so a volume can be treated piece by piece.
// Whether the source block is large enough depends on the transform, and the kernel reports that
// itself.
void applyPhiRegionBinding(Input<float> source, Triple sourceOrigin, Triple sourceShape, Output<float> deformedImage,
                           Triple deformedOrigin, Input<float> phi, Input<float> centre, int order) {
    const char *fn = "apply_phi_region";
    if (order != 0 && order != 1) binding::raiseValueError(fn, "order must be 0 or 1, got ", order);
    auto deformed = binding::outputArray(fn, "deformed", deformedImage);
    // Both blocks must have three axes because the loop below reads shape(0) to shape(2) of each.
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
    // The source block in indices of the whole source volume, with end exclusive.
    VoxelBox region;
    std::int64_t extent[3];
    for (int a = 0; a < 3; ++a) {
        if (sourceShape[a] < 0 || sourceShape[a] > limit || sourceOrigin[a] < 0 || deformedOrigin[a] < 0 ||
            deformedOrigin[a] > limit) {
            binding::raiseValueError(fn, "source_origin ", tripleText(sourceOrigin.data()), ", source_shape ",
                                     tripleText(sourceShape.data()), " and deformed_origin ",
                                     tripleText(deformedOrigin.data()), " must be indices from 0 to 2^48");
        }
        // A block of 20 voxels starting at 40 ends at 60 and fits a source extent of 60. Starting
        // at 41 it would end at 61 and be refused.
        region.begin[a] = sourceOrigin[a];
        region.end[a] = sourceOrigin[a] + source.shape(a);
        // The extents of the output block are all that is needed: the shape of the whole output
        // volume is not asked for.
        extent[a] = deformed.shape(a);
        if (region.end[a] > sourceShape[a]) {
            binding::raiseValueError(fn, "source of shape ", binding::shapeText(source), " starting at ",
                                     tripleText(sourceOrigin.data()), " reaches past the source volume of shape ",
                                     tripleText(sourceShape.data()));
        }
    }
    // Output voxels are written while others are still being sampled from the source, so shared
    // memory would feed results back into the input.
    binding::requireNoOverlap(fn, "deformed", deformed, "source", source);
    // Both results are declared outside the unlocked block because the error below is put together
    // after the lock is back.
    bool complete;
    VoxelBox needed;
    {
        py::gil_scoped_release released;
        // Both the block and the shape of the whole source are passed, as they mean different
        // things: a position outside the whole volume leaves its voxel unchanged, while one inside
        // it but outside the block makes the call return false.
        complete = applyPhiRegion(source.data(), region, sourceShape.data(), deformed.mutable_data(),
                                  deformedOrigin.data(), extent, phi.data(), centre.data(), order, needed);
    }
    if (!complete) {
        std::int64_t last[3];
        // The box has an exclusive end, but the message names the last voxel: a box from 3 to 8 is
        // reported as 3 to 7.
        for (int a = 0; a < 3; ++a) last[a] = needed.end[a] - 1;
        binding::raiseValueError(fn, "the block of shape ", binding::shapeText(deformed), " at ",
                                 tripleText(deformedOrigin.data()), " reads source voxels from ",
                                 tripleText(needed.begin), " to ", tripleText(last), " (inclusive), outside source of shape ",
                                 binding::shapeText(source), " at ", tripleText(sourceOrigin.data()),
                                 "; nothing was written");
    }
}

}  // namespace

namespace {

// ---- local correlation of windows (vesmark.grid) --------------------------------------------------

using localcorrelation::Box;

// Holds the range checks shared by local_correlation_boxes and correlate_nodes, so that the boxes
// announced by one are computed under the same rules as the reads made by the other.
localcorrelation::Settings localSettings(const char *fn, Triple shape, Triple half, Triple radius, Triple reach,
                                         int maxIterations, double tolerance, int order, bool retrySearch) {
    localcorrelation::Settings s{};
    for (int a = 0; a < 3; ++a) {
        // Three voxels is the smallest useful extent, because the smallest half window of 1
        // already spans 2 * 1 + 1 = 3.
        if (shape[a] < 3 || shape[a] > (std::int64_t(1) << 40))
            binding::raiseValueError(fn, "shape must have extents from 3 to 2^40, got ", tripleText(shape.data()));
        // The window reaches half voxels to both sides of its centre. A half window of 5 is 11
        // wide, which fits an extent of 11 but not one of 10.
        if (half[a] < 1 || 2 * half[a] + 1 > shape[a])
            binding::raiseValueError(fn, "half_window ", tripleText(half.data()), " must be at least 1 and fit in shape ",
                                     tripleText(shape.data()));
        // Zero is allowed on each axis separately, so the search can be limited to some of the
        // axes.
        if (radius[a] < 0 || radius[a] > shape[a])
            binding::raiseValueError(fn, "search_radius must be from 0 to the shape, got ", tripleText(radius.data()));
        // The comparison leaves 16 voxels beyond the extent: for an extent of 100, a reach of 116
        // passes and 117 does not.
        if (reach[a] < 0 || reach[a] > shape[a] + 16)
            binding::raiseValueError(fn, "reach must be from 0 to the shape, got ", tripleText(reach.data()));
        s.shape[a] = shape[a], s.half[a] = half[a], s.searchRadius[a] = radius[a], s.reach[a] = reach[a];
    }
    if (maxIterations < 1) binding::raiseValueError(fn, "max_iterations must be at least 1, got ", maxIterations);
    // Written as a negated comparison so that NaN is refused too: NaN <= 0.0 is false and would
    // slip through the direct form. Infinity passes the first test and is caught by isfinite.
    if (!(tolerance > 0.0) || !std::isfinite(tolerance))
        binding::raiseValueError(fn, "tolerance must be a positive number, got ", tolerance);
    // Order 1 samples the grey levels of image2 themselves, order 3 samples B-spline coefficients,
    // as correlateNodesBinding shows. This is a different set from the orders 0 and 1 of
    // apply_phi_region.
    if (order != 1 && order != 3) binding::raiseValueError(fn, "order must be 1 or 3, got ", order);
    s.maxIterations = maxIterations, s.tolerance = tolerance, s.order = order, s.retrySearch = retrySearch;
    return s;
}

// positions (N, 3) of nodes whose windows lie inside the volume, guesses (N, 4, 4).
std::size_t nodeArrays(const char *fn, const Input<std::int64_t> &positions, const Input<double> &guesses,
                       const localcorrelation::Settings &s) {
    // Both arrays are later walked with fixed strides, 3 values per position and 16 per guess, so
    // their trailing extents must be exact.
    if (positions.ndim() != 2 || positions.shape(1) != 3)
        binding::raiseValueError(fn, "positions must have shape (N, 3), got ", binding::shapeText(positions));
    const auto count = std::size_t(positions.shape(0));
    if (guesses.ndim() != 3 || std::size_t(guesses.shape(0)) != count || guesses.shape(1) != 4 || guesses.shape(2) != 4)
        binding::raiseValueError(fn, "guesses must have shape (", count, ", 4, 4), got ", binding::shapeText(guesses));
    const std::int64_t *p = positions.data();
    for (std::size_t n = 0; n < count; ++n) {
        for (int a = 0; a < 3; ++a) {
            // Both ends of the window are inside the volume, the upper one inclusive. With a half
            // window of 5 and an extent of 100, positions 5 to 94 pass; 95 would reach voxel 100,
            // one past the last.
            if (p[3 * n + a] < s.half[a] || p[3 * n + a] + s.half[a] >= s.shape[a])
                binding::raiseValueError(fn, "the window of node ", n, " at ", tripleText(p + 3 * n),
                                         " does not lie inside the volume of shape ", tripleText(s.shape));
        }
    }
    return count;
}

// Tells which voxels each node will read without needing any image. A caller can work out the
// regions to load from it and then pass just those to correlate_nodes, which computes the same
// boxes again for its own checks.
py::array_t<std::int64_t> localCorrelationBoxesBinding(Input<std::int64_t> positions, Input<double> guesses,
                                                       Triple shape, Triple halfWindow, Triple searchRadius,
                                                       Triple reach, int order, bool retrySearch) {
    const char *fn = "local_correlation_boxes";
    // This function has no iteration limit or tolerance of its own, so it passes 1 and 1.0, which
    // satisfy the checks of localSettings.
    const auto s = localSettings(fn, shape, halfWindow, searchRadius, reach, 1, 1.0, order, retrySearch);
    const std::size_t count = nodeArrays(fn, positions, guesses, s);
    // Four boxes of two corners with three coordinates make 24 values per node, the stride used
    // below.
    py::array_t<std::int64_t> boxes({py::ssize_t(count), py::ssize_t(4), py::ssize_t(2), py::ssize_t(3)});
    std::int64_t *out = boxes.mutable_data();
    for (std::size_t n = 0; n < count; ++n) {
        Box b[4];
        // The outputs are not in storage order: nodeBoxes fills the window into 0, the search box
        // into 3 and the sample box into 2. Box 1 is derived from boxes 3 and 2, so it has to be
        // computed after this call.
        localcorrelation::nodeBoxes(positions.data() + 3 * n, guesses.data() + 16 * n, s, b[0], b[3], b[2]);
        b[1] = localcorrelation::greyLevelBox(b[3], b[2], s);
        // Each box takes 6 values, first begin and then end. The y end of box 1 of node 2 is thus
        // at 24 * 2 + 6 * 1 + 3 + 1 = 58.
        for (int k = 0; k < 4; ++k)
            for (int a = 0; a < 3; ++a) out[24 * n + 6 * k + a] = b[k].begin[a], out[24 * n + 6 * k + 3 + a] = b[k].end[a];
    }
    return boxes;
}

// Pairs a block of data with its place in the whole volume. The data must be known to be 3-D by
// then, and it is borrowed, so the array has to outlive the region.
VolumeRegion region(const Input<float> &data, Triple origin) {
    VolumeRegion r;
    r.data = data.data();
    for (int a = 0; a < 3; ++a) r.origin[a] = origin[a];
    r.extents = {std::size_t(data.shape(0)), std::size_t(data.shape(1)), std::size_t(data.shape(2))};
    return r;
}

bool holds(const VolumeRegion &r, const Box &b) {
    const std::size_t extent[3] = {r.extents.nz, r.extents.ny, r.extents.nx};
    // Emptiness is looked for on all axes before any bound is tested. A box from (50, 0, 0) to
    // (60, 0, 5) is empty along y and holds no voxel, so it must pass even if its z range lies
    // outside the region. In a single loop, z would already have failed it.
    for (int a = 0; a < 3; ++a) {
        if (b.begin[a] >= b.end[a]) return true;  // nothing read
    }
    for (int a = 0; a < 3; ++a) {
        // Both ends are exclusive, so they may coincide: a region at 10 with 20 voxels holds a box
        // that ends at 30.
        if (b.begin[a] < r.origin[a] || b.end[a] > r.origin[a] + std::int64_t(extent[a])) return false;
    }
    return true;
}

// The node number serves the message alone. bspline_coefficients, which has no nodes, passes 0.
void requireHolds(const char *fn, const char *name, const VolumeRegion &r, const Box &b, std::size_t node) {
    if (holds(r, b)) return;
    binding::raiseValueError(fn, name, " of extents (", r.extents.nz, ", ", r.extents.ny, ", ", r.extents.nx,
                             ") at ", tripleText(r.origin), " does not hold the voxels from ", tripleText(b.begin),
                             " to ", tripleText(b.end), " (exclusive) that node ", node, " reads");
}

// Computes coefficients for a box of the volume from a larger block of grey levels. The block must
// cover everything the prefilter reads for that box, which is worked out axis by axis before
// anything is allocated.
py::array_t<float> bsplineCoefficientsBinding(Input<float> source, Triple sourceOrigin, Triple shape, Triple origin,
                                              Triple extents, int threads) {
    const char *fn = "bspline_coefficients";
    threadCount(fn, threads);
    if (source.ndim() != 3) binding::raiseValueError(fn, "source must be 3-D, got shape ", binding::shapeText(source));
    Box support;
    for (int a = 0; a < 3; ++a) {
        // The box may stick out by one voxel on either side. For an extent of 100 the largest box
        // starts at -1 and has 102 voxels, ending at 101.
        if (shape[a] < 1 || shape[a] > (std::int64_t(1) << 40) || extents[a] < 0 || extents[a] > shape[a] + 2 ||
            origin[a] < -1 || origin[a] + extents[a] > shape[a] + 1)
            binding::raiseValueError(fn, "the box at ", tripleText(origin.data()), " of extents ",
                                     tripleText(extents.data()), " must lie within one voxel of the volume of shape ",
                                     tripleText(shape.data()));
        // An empty box has no coefficients, so an empty array is returned before a support is
        // computed or the source is asked to hold one.
        if (extents[a] == 0) return py::array_t<float>(std::vector<py::ssize_t>{extents[0], extents[1], extents[2]});
        std::int64_t first, last;
        // The support comes back with its last voxel included, while Box has an exclusive end;
        // hence the + 1 below.
        bsplineSupport(origin[a], origin[a] + extents[a], shape[a], first, last);
        support.begin[a] = first, support.end[a] = last + 1;
    }
    const VolumeRegion from = region(source, sourceOrigin);
    // The support is tested, not the box itself: a source that merely covers the box can still be
    // too small.
    requireHolds(fn, "source", from, support, 0);
    py::array_t<float> out(std::vector<py::ssize_t>{extents[0], extents[1], extents[2]});
    const kernel::Extents e{std::size_t(extents[0]), std::size_t(extents[1]), std::size_t(extents[2])};
    float *data = out.mutable_data();
    {
        py::gil_scoped_release released;
        bsplineCoefficients(from, shape.data(), data, origin.data(), e, threads);
    }
    return out;
}

// Checks every array and every read of every node first, then correlates all nodes in one call
// without the interpreter lock. The three branches at the end differ in where the sampled values
// come from: given coefficients, coefficients computed here, or the grey levels of image2.
py::tuple correlateNodesBinding(Input<float> image1, Triple origin1, std::optional<Input<std::uint8_t>> mask,
                                Input<float> image2, Triple origin2, Input<std::int64_t> positions, Input<double> guesses,
                                std::optional<Input<double>> retryBelow, Triple shape, Triple halfWindow,
                                Triple searchRadius, Triple reach, int maxIterations, double tolerance, int order,
                                bool retrySearch, std::optional<Input<float>> coefficients, Triple coefficientsOrigin,
                                int threads) {
    const char *fn = "correlate_nodes";
    const auto s = localSettings(fn, shape, halfWindow, searchRadius, reach, maxIterations, tolerance, order, retrySearch);
    const std::size_t count = nodeArrays(fn, positions, guesses, s);
    threadCount(fn, threads);
    if (image1.ndim() != 3) binding::raiseValueError(fn, "image1 must be 3-D, got shape ", binding::shapeText(image1));
    if (image2.ndim() != 3) binding::raiseValueError(fn, "image2 must be 3-D, got shape ", binding::shapeText(image2));
    // The mask has no origin of its own. It shares origin1 and the indices of image1, so it needs
    // the same shape.
    if (mask && (mask->ndim() != 3 || mask->shape(0) != image1.shape(0) || mask->shape(1) != image1.shape(1) ||
                 mask->shape(2) != image1.shape(2)))
        binding::raiseValueError(fn, "mask must have the shape of image1, ", binding::shapeText(image1), ", got ",
                                 binding::shapeText(*mask));
    // One threshold per node, compared by count, so the shape of the array does not matter.
    if (retryBelow && std::size_t(retryBelow->size()) != count)
        binding::raiseValueError(fn, "retry_below must hold ", count, " values, got shape ", binding::shapeText(*retryBelow));
    // With order 1 the grey levels are sampled directly, so coefficients would have no use and are
    // refused rather than ignored.
    if (coefficients && (order != 3 || coefficients->ndim() != 3))
        binding::raiseValueError(fn, "coefficients go with order 3 and must be 3-D, got shape ",
                                 binding::shapeText(*coefficients), " with order ", order);
    const VolumeRegion region1 = region(image1, origin1), region2 = region(image2, origin2);
    // Stays unset without coefficients. It is used only in branches that test for them first.
    VolumeRegion given;
    if (coefficients) given = region(*coefficients, coefficientsOrigin);
    // Every node's boxes, and the box of samples (coefficients for cubic) of all of them.
    Box samplesBox;
    // Equal begin and end mark the union as still empty, which the loop below relies on to
    // recognise its first box.
    for (int a = 0; a < 3; ++a) samplesBox.begin[a] = samplesBox.end[a] = 0;
    // The kernel works on raw pointers, so each node's reads are checked against the regions
    // beforehand. A region that is too small thus raises an error before any result is allocated.
    for (std::size_t n = 0; n < count; ++n) {
        Box window, searched, samples;
        localcorrelation::nodeBoxes(positions.data() + 3 * n, guesses.data() + 16 * n, s, window, searched, samples);
        requireHolds(fn, "image1", region1, window, n);
        // With given coefficients, image2 is read for the search alone. Without them it must also
        // supply the samples, or for order 3 the grey levels from which their coefficients are
        // computed, and greyLevelBox covers both.
        if (coefficients) {
            requireHolds(fn, "image2", region2, searched, n);
            requireHolds(fn, "coefficients", given, samples, n);
        } else {
            requireHolds(fn, "image2", region2, localcorrelation::greyLevelBox(searched, samples, s), n);
        }
        // A node that samples nothing is left out of the union, as its begin and end would
        // otherwise stretch the box towards a place nobody reads.
        bool none = false;
        for (int a = 0; a < 3; ++a) none = none || samples.begin[a] >= samples.end[a];
        if (none) continue;
        // The first box replaces the union instead of being merged, because the initial zeros are
        // no real bound. Boxes [40, 60) and [50, 75) give [40, 75); merging the first with zero
        // would have given [0, 75).
        bool first = true;
        for (int a = 0; a < 3; ++a) first = first && samplesBox.begin[a] >= samplesBox.end[a];
        for (int a = 0; a < 3; ++a) {
            samplesBox.begin[a] = first ? samples.begin[a] : std::min(samplesBox.begin[a], samples.begin[a]);
            samplesBox.end[a] = first ? samples.end[a] : std::max(samplesBox.end[a], samples.end[a]);
        }
    }

    // The results are newly allocated with one entry per node. With no nodes they are empty
    // arrays, not an error.
    py::array_t<double> phi({py::ssize_t(count), py::ssize_t(4), py::ssize_t(4)});
    const auto n = static_cast<py::ssize_t>(count);
    py::array_t<std::int32_t> iterations(n);
    py::array_t<double> residual(n), zncc(n);
    py::array_t<std::int8_t> status(n);
    // The pointers are matched to members by position. residual and zncc are both double pointers,
    // so exchanging them would compile and silently swap the two results.
    const localcorrelation::Results results{phi.mutable_data(), iterations.mutable_data(), residual.mutable_data(),
                                            zncc.mutable_data(), status.mutable_data()};
    // Absent options reach the kernel as null pointers.
    const std::uint8_t *maskData = mask ? mask->data() : nullptr;
    const double *retry = retryBelow ? retryBelow->data() : nullptr;
    {
        py::gil_scoped_release released;
        // Given coefficients are used as they are. Nothing here compares them with image2, so they
        // must have been computed from the same volume.
        if (coefficients) {
            localcorrelation::correlateNodes(region1, maskData, region2, given, positions.data(), count,
                                             guesses.data(), retry, s, results, threads);
        } else if (order == 3) {
            // Coefficients over every box the nodes sample, from the grey levels around it.
            kernel::Extents extents;
            // A union that stayed empty gives zero extents and so no coefficients. The clamp comes
            // before the conversion, as a negative length would become a huge unsigned one.
            extents.nz = std::size_t(std::max<std::int64_t>(0, samplesBox.end[0] - samplesBox.begin[0]));
            extents.ny = std::size_t(std::max<std::int64_t>(0, samplesBox.end[1] - samplesBox.begin[1]));
            extents.nx = std::size_t(std::max<std::int64_t>(0, samplesBox.end[2] - samplesBox.begin[2]));
            // One float for every voxel of the bounding box, including the space between nodes.
            // Two nodes in opposite corners of a 1000-voxel cube would need close to 4 GB, so
            // nodes are best passed in compact groups. The name hides the optional argument, which
            // is empty in this branch.
            std::vector<float> coefficients(extents.count());
            bsplineCoefficients(region2, s.shape, coefficients.data(), samplesBox.begin, extents, threads);
            VolumeRegion samples;
            samples.data = coefficients.data();
            // The coefficients start at the corner of the union, so the region carries that origin
            // and the kernel can keep using indices of the whole volume.
            for (int a = 0; a < 3; ++a) samples.origin[a] = samplesBox.begin[a];
            samples.extents = extents;
            // The samples point into the local vector, which must live until this call returns.
            localcorrelation::correlateNodes(region1, maskData, region2, samples, positions.data(), count,
                                             guesses.data(), retry, s, results, threads);
        } else {
            // With order 1, image2 is passed twice: once for the search and once as the values to
            // sample.
            localcorrelation::correlateNodes(region1, maskData, region2, region2, positions.data(), count,
                                             guesses.data(), retry, s, results, threads);
        }
    }
    return py::make_tuple(phi, iterations, residual, zncc, status);
}

}  // namespace

// The module name must match the name of the built extension. Argument names and defaults
// registered here are part of the Python interface, and their order has to follow the parameters
// of each wrapper.
PYBIND11_MODULE(_native, module) {
    module.doc() = "Private kernels of the vesmark package";

    // ---- tetrahedral meshes (vesmark.mesh) ----
    module.def("label_voxels", &labelVoxelsBinding, py::arg("shape"), py::arg("nodes"), py::arg("connectivity"),
               py::arg("threads") = 0,
               "uint32 volume of `shape`: the lowest tetrahedron holding each voxel centre, len(connectivity) "
               "where none does.");
    // Labels and gradient are named arguments with fixed shapes here. The two defaults of 0 leave
    // the thread count to the kernels and the chunk size to sparseArrays.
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

    // ---- local correlation of windows (vesmark.grid) ----
    module.def("local_correlation_boxes", &localCorrelationBoxesBinding, py::arg("positions"), py::arg("guesses"),
               py::arg("shape"), py::arg("half_window"), py::arg("search_radius"), py::arg("reach"), py::arg("order"),
               py::arg("retry_search"),
               "(N, 4, 2, 3) int64: per node, the boxes [begin, end) (z, y, x) it reads: of image1 (and the mask),\n"
               "of image2's grey levels, of the values it samples (grey levels, or coefficients for order 3), and\n"
               "of image2's grey levels when the coefficients are given (its search).");
    // mask and retry_below have no default, so a caller without them must pass None. coefficients
    // may be left out, and its origin then goes unused.
    module.def("correlate_nodes", &correlateNodesBinding, py::arg("image1"), py::arg("origin1"), py::arg("mask"),
               py::arg("image2"), py::arg("origin2"), py::arg("positions"), py::arg("guesses"), py::arg("retry_below"),
               py::arg("shape"), py::arg("half_window"), py::arg("search_radius"), py::arg("reach"),
               py::arg("max_iterations"), py::arg("tolerance"), py::arg("order"), py::arg("retry_search"),
               py::arg("coefficients") = py::none(), py::arg("coefficients_origin") = Triple{0, 0, 0},
               py::arg("threads") = 0,
               "(phi (N, 4, 4), iterations, residual, zncc, status) of the nodes at `positions`, from regions of\n"
               "the volumes starting at origin1 (image1 and the mask) and origin2 (image2); see vesmark.grid.\n"
               "For order 3, `coefficients` (from bspline_coefficients, starting at coefficients_origin) or else\n"
               "computed here from image2 over the boxes the nodes sample.");
    // The array starts at the requested origin, so the same origin must be given to
    // correlate_nodes as coefficients_origin. With another one, the values would be read at
    // shifted positions.
    module.def("bspline_coefficients", &bsplineCoefficientsBinding, py::arg("source"), py::arg("source_origin"),
               py::arg("shape"), py::arg("origin"), py::arg("extents"), py::arg("threads") = 0,
               "float32 cubic B-spline coefficients of the box at `origin` (z, y, x; it may reach one voxel past\n"
               "the volume) of `extents`, from `source`, the region at source_origin of a volume of `shape`,\n"
               "which must hold the prefilter's support of the box.");
}
