// The braxel module: moving filters and the per-voxel Hessian eigen-decomposition.
// Each wrapper checks and converts its arguments (binding.hpp) and hands raw pointers and
// extents to its kernel; registration follows the module's function table.
#include <pybind11/pybind11.h>

#include <string>

#include "binding.hpp"
#include "filters/hessian.hpp"
#include "filters/movingFilters.hpp"

using binding::Extents3;

namespace {

// ---- moving filters ----------------------------------------------------------------------

using MovingFilter = void (*)(const float *, const Extents3 &, float *, const float *, const Extents3 &);

// The window of an even extent would have one more position than the kernel has weights.
Extents3 kernelExtents(const char *fn, const py::array &kernel) {
    if (kernel.ndim() != 3) {
        binding::raiseValueError(fn, "kernel must have 3 dimensions, got shape ", binding::shapeText(kernel));
    }
    const Extents3 k = binding::volumeExtents(fn, "kernel", kernel);
    if (k.nz % 2 == 0 || k.ny % 2 == 0 || k.nx % 2 == 0) {
        binding::raiseValueError(fn, "kernel has shape ", binding::shapeText(kernel),
                                 " but every extent must be odd");
    }
    return k;
}

void movingFilterBinding(const char *fn, MovingFilter filter, const Input<float> &inputImage,
                         const Output<float> &outputImage, const Input<float> &kernel) {
    auto output = binding::outputArray(fn, "outputImage", outputImage);
    const Extents3 in = binding::volumeExtents(fn, "inputImage", inputImage);
    const Extents3 k = kernelExtents(fn, kernel);
    binding::requireAtLeast(fn, "outputImage", output, in.count(),
                            " (one per voxel of inputImage of shape " + binding::shapeText(inputImage) + ")");
    // The filter reads its inputs while it writes: a shared byte would feed results back in.
    binding::requireNoOverlap(fn, "outputImage", output, "inputImage", inputImage);
    binding::requireNoOverlap(fn, "outputImage", output, "kernel", kernel);
    filter(inputImage.data(), in, output.mutable_data(), kernel.data(), k);
}

void averageBinding(Input<float> inputImage, Output<float> outputImage, Input<float> kernel) {
    movingFilterBinding("average", average, inputImage, outputImage, kernel);
}

void varianceBinding(Input<float> inputImage, Output<float> outputImage, Input<float> kernel) {
    movingFilterBinding("variance", variance, inputImage, outputImage, kernel);
}

// ---- hessian -----------------------------------------------------------------------------

void hessianBinding(Input<float> hzz, Input<float> hzy, Input<float> hzx, Input<float> hyz, Input<float> hyy,
                    Input<float> hyx, Input<float> hxz, Input<float> hxy, Input<float> hxx, Output<float> val1,
                    Output<float> val2, Output<float> val3, Output<float> vec1z, Output<float> vec1y,
                    Output<float> vec1x, Output<float> vec2z, Output<float> vec2y, Output<float> vec2x,
                    Output<float> vec3z, Output<float> vec3y, Output<float> vec3x) {
    const char *fn = "hessian";
    const char *outputNames[12] = {"val1",  "val2",  "val3",  "vec1z", "vec1y", "vec1x",
                                   "vec2z", "vec2y", "vec2x", "vec3z", "vec3y", "vec3x"};
    const Output<float> *outputObjects[12] = {&val1,  &val2,  &val3,  &vec1z, &vec1y, &vec1x,
                                              &vec2z, &vec2y, &vec2x, &vec3z, &vec3y, &vec3x};
    py::array_t<float> outputs[12];
    for (int o = 0; o < 12; ++o) outputs[o] = binding::outputArray(fn, outputNames[o], *outputObjects[o]);

    const std::size_t n = binding::volumeExtents(fn, "hzz", hzz).count();
    const std::string why = " (one per voxel of hzz of shape " + binding::shapeText(hzz) + ")";
    const char *inputNames[8] = {"hzy", "hzx", "hyz", "hyy", "hyx", "hxz", "hxy", "hxx"};
    const Input<float> *inputs[8] = {&hzy, &hzx, &hyz, &hyy, &hyx, &hxz, &hxy, &hxx};
    for (int a = 0; a < 8; ++a) binding::requireAtLeast(fn, inputNames[a], *inputs[a], n, why);
    for (int o = 0; o < 12; ++o) binding::requireAtLeast(fn, outputNames[o], outputs[o], n, why);
    // Each voxel reads its six lower-triangle entries before it writes its twelve values, possibly
    // on another thread than its neighbours: an output may be one of them itself, never shifted
    // over one. hzy, hzx and hyx are never read, so outputs may lie anywhere over them.
    const char *lowerNames[6] = {"hzz", "hyz", "hyy", "hxz", "hxy", "hxx"};
    const Input<float> *lowerInputs[6] = {&hzz, &hyz, &hyy, &hxz, &hxy, &hxx};
    for (int o = 0; o < 12; ++o) {
        for (int a = 0; a < 6; ++a) {
            binding::requireSameOrNoOverlap(fn, outputNames[o], outputs[o], lowerNames[a], *lowerInputs[a]);
        }
    }

    const float *lower[6] = {hzz.data(), hyz.data(), hyy.data(), hxz.data(), hxy.data(), hxx.data()};
    float *values[3], *vectors[9];
    for (int k = 0; k < 3; ++k) values[k] = outputs[k].mutable_data();
    for (int e = 0; e < 9; ++e) vectors[e] = outputs[3 + e].mutable_data();
    hessian(lower, values, vectors, n);
}

}  // namespace

PYBIND11_MODULE(braxel, m) {
    m.def("average", &averageBinding, "average c++ function moving filters");
    m.def("variance", &varianceBinding, "variance c++ function moving filters");
    m.def("hessian", &hessianBinding, "hessian c++ function not moving filters");
}
