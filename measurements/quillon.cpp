// The quillon module: measurements.
#include <pybind11/pybind11.h>

PYBIND11_MODULE(quillon, m) {
    (void)m;
}
