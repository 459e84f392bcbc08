// The braxel module: moving filters and the per-voxel Hessian eigen-decomposition.
#include <pybind11/pybind11.h>

PYBIND11_MODULE(braxel, m) {
    (void)m;
}
