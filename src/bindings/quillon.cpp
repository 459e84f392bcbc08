// The quillon module: measurements. Each wrapper checks and converts its arguments
// (binding.hpp) and hands raw pointers and extents to its kernel; registration follows the
// module's function table.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "binding.hpp"
#include "measurements/correlationFunction.hpp"
#include "measurements/curvatureRows.hpp"
#include "measurements/curvatures.hpp"
#include "measurements/porosityFieldBinary.hpp"

using binding::Extents3;

namespace {

// ---- correlation function ----------------------------------------------------------------

void computeCorrelationFunctionBinding(Input<float> volume, Output<double> correlation, unsigned int step,
                                       unsigned int nThreads) {
    const char *fn = "computeCorrelationFunction";
    auto out = binding::outputArray(fn, "correlation", correlation);
    const Extents3 e = binding::volumeExtents(fn, "volume", volume);
    constexpr std::size_t maxExtent = correlationMaxExtent;
    // A zero extent is refused along with one above the limit, so the kernel is only called on a
    // volume with at least one voxel and with each axis no longer than correlationMaxExtent.
    if (e.nz == 0 || e.ny == 0 || e.nx == 0 || e.nz > maxExtent || e.ny > maxExtent || e.nx > maxExtent) {
        binding::raiseValueError(fn, "volume has shape ", binding::shapeText(volume),
                                 " but each of its first three extents must be between 1 and ", maxExtent);
    }
    // The row count is read from axis 0, so the array must have that axis before shape(0) is asked
    // for.
    binding::requireDimensions(fn, "correlation", out, 1);
    const std::size_t rows = static_cast<std::size_t>(out.shape(0));
    // The caller picks how many distances to measure through the size of the output: shape (10, 2)
    // asks for 10 rows and must hold 20 values, while a flat array of 10 also counts as 10 rows
    // and is refused for holding too few.
    binding::requireAtLeast(fn, "correlation", out, 2 * rows, " (a distance and a mean for each of its rows)");
    if (step == 0) binding::raiseValueError(fn, "step must be at least 1, got 0");
    // Measuring a number of rows takes one distance more than that number, hence >= here and the -
    // 1 in the message: a row count equal to the limit would already need one distance too many.
    if (rows >= correlationMaxDistances) {
        binding::raiseValueError(fn, "correlation has ", rows, " rows but at most ", correlationMaxDistances - 1,
                                 " distances can be measured");
    }
    // The kernel reports failure through the returned status instead of raising, so both failing
    // statuses have to be turned into Python errors below, or the caller would take the array for
    // a finished result.
    const CorrelationOutcome outcome =
        computeCorrelationFunction(volume.data(), e, rows, step, nThreads, out.mutable_data());
    // Here outcome.distances is what the volume offers: if it is 5, a request for 5 rows fails and
    // the message allows at most 4.
    if (outcome.status == CorrelationOutcome::tooFewDistances) {
        binding::raiseValueError(fn, "correlation has ", rows, " rows but a volume of shape ",
                                 binding::shapeText(volume), " has only ", outcome.distances,
                                 " distinct distances between its voxels, so at most ", outcome.distances - 1,
                                 " rows can be computed");
    }
    // Here outcome.distances is instead what the request needs. The count comes from the kernel,
    // so this can still fail after the row check above has passed.
    if (outcome.status == CorrelationOutcome::tooManyDistances) {
        binding::raiseValueError(fn, "correlation has ", rows, " rows, which needs ", outcome.distances,
                                 " distances; at most ", correlationMaxDistances, " can be measured");
    }
}

// ---- curvatures --------------------------------------------------------------------------

ResultRows computeCurvaturesBinding(const RowsOfThree<std::uint32_t> &faces, const RowsOfThree<double> &vertices) {
    const char *fn = "computeCurvatures";
    const std::size_t nV = vertices.rows, nF = faces.rows;
    // Vertices are checked before faces, because the face indices are then compared with their row
    // count.
    if (vertices.shortRow != vertices.none) {
        binding::raiseValueError(fn, "vertices[", vertices.shortRow, "] has ", vertices.shortRowLength,
                                 " coordinates but needs at least 3");
    }
    // Faces are walked in order and each row's length is tested before its indices, so the error
    // names the first bad face, whichever way it is bad.
    for (std::size_t f = 0; f < nF; ++f) {
        if (f == faces.shortRow) {
            binding::raiseValueError(fn, "faces[", f, "] has ", faces.shortRowLength,
                                     " vertex indices but needs at least 3");
        }
        for (int k = 0; k < 3; ++k) {
            // Rows lie end to end, three values each: corner 1 of face 2 is values[7].
            const std::uint32_t index = faces.values[3 * f + k];
            // With 4 vertices the valid indices are 0 to 3; with none, any face raises.
            if (index >= nV) {
                binding::raiseValueError(fn, "faces[", f, "] refers to vertex ", index, " but vertices has ", nV,
                                         " rows");
            }
        }
    }
    ResultRows result;
    // The kernel writes through a bare pointer, so the room for three values per vertex must exist
    // before the call: 5 vertices need 15.
    result.values.resize(3 * nV);
    computeCurvatures(faces.values.data(), nF, vertices.values.data(), nV, result.values.data());
    return result;
}

// ---- porosity field ----------------------------------------------------------------------

void porosityFieldBinaryBinding(Input<std::uint8_t> image, Input<std::int32_t> points,
                                Input<std::int32_t> halfWidths, Output<float> porosity) {
    const char *fn = "porosityFieldBinary";
    auto out = binding::outputArray(fn, "porosity", porosity);
    const Extents3 e = binding::volumeExtents(fn, "image", image);
    binding::requireDimensions(fn, "points", points, 1);
    const std::size_t count = static_cast<std::size_t>(points.shape(0));
    // The number of points sets the size required of the other arrays: 10 rows need 30
    // coordinates, 10 half widths and room for 10 results.
    binding::requireAtLeast(fn, "points", points, 3 * count, " (z, y, x for each of its rows)");
    binding::requireAtLeast(fn, "halfWidths", halfWidths, count, " (one for each row of points)");
    binding::requireAtLeast(fn, "porosity", out, count, " (one for each row of points)");
    // The output may share no memory with any of the three inputs, so storing a result cannot
    // alter a voxel, point or half width.
    binding::requireNoOverlap(fn, "porosity", out, "image", image);
    binding::requireNoOverlap(fn, "porosity", out, "points", points);
    binding::requireNoOverlap(fn, "porosity", out, "halfWidths", halfWidths);
    porosityFieldBinary(image.data(), e, points.data(), halfWidths.data(), count, out.mutable_data());
}

}  // namespace

// The name given here must match the name the extension is imported under, or Python finds no init
// function for it.
PYBIND11_MODULE(quillon, m) {
    m.def("computeCorrelationFunction", &computeCorrelationFunctionBinding, "computeCorrelationFunction");
    // Unlike the other two functions, which fill an array passed by the caller and return None,
    // this one returns its result.
    m.def("computeCurvatures", &computeCurvaturesBinding, "computeCurvatures");
    m.def("porosityFieldBinary", &porosityFieldBinaryBinding, "porosityFieldBinary");
}
