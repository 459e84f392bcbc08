// The vesmark package's private extension: kernels of the package's workflows. Each wrapper
// checks and converts its arguments (binding.hpp) and hands raw pointers and extents to its
// kernel, which runs without the interpreter lock.
#include <pybind11/pybind11.h>

#include "binding.hpp"

PYBIND11_MODULE(_native, module) {
    module.doc() = "Private kernels of the vesmark package";
}
