// Argument conversion and checking shared by the three extension modules.
//
// Every registered function follows one contract:
//  * inputs (`Input<T>`) of another dtype, lists, scalars, non-C-contiguous arrays and arrays
//    not aligned to their elements are converted into an aligned C-contiguous array of the
//    declared dtype; an aligned C-contiguous ndarray of that dtype is used in place;
//  * outputs (`Output<T>`) must be ndarrays of exactly the declared dtype (else TypeError),
//    writeable, C-contiguous and aligned to their elements (else ValueError), so that no
//    result is silently dropped and kernels may load and store whole elements; an object that
//    NumPy cannot convert to the dtype at all fails to convert like an input does (pybind11's
//    "incompatible function arguments" TypeError);
//  * shapes and values that would make a kernel read or write outside its arrays raise
//    ValueError naming the function and the argument, before anything is written.
// Kernels never see Python objects: they get raw pointers and extents (kernel.hpp) from here.
// A binding checks and converts, and decides nothing about what its kernel computes.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "kernel.hpp"

namespace py = pybind11;

// Declared dtype, converted to an aligned array in C order when it is not already: kernels
// load whole elements (and vectors of them) from the data pointer.
template <typename T>
using Input = py::array_t<T, py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_>;

// An output array. It converts nothing: the call checks it with `outputArray`.
template <typename T>
struct Output {
    py::object object;
};

namespace pybind11 {
namespace detail {
template <typename T>
struct type_caster<Output<T>> {
    // Same signature text as an input array of the same dtype.
    PYBIND11_TYPE_CASTER(Output<T>, (handle_type_name<array_t<T, array::forcecast>>::name));
    // Holds any ndarray, and any other object that an input of the dtype would accept; that
    // conversion is only a test and is dropped (`outputArray` then refuses whatever is not an
    // ndarray of the dtype, with its own message). Arrays are not test-converted: a wrong dtype
    // is refused without a copy.
    bool load(handle source, bool) {
        if (!isinstance<array>(source) && !array_t<T, array::forcecast>::ensure(source)) return false;
        value.object = reinterpret_borrow<object>(source);
        return true;
    }
};
}  // namespace detail
}  // namespace pybind11

namespace binding {

inline std::string shapeText(const py::array &array) {
    std::ostringstream text;
    text << '(';
    for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
        if (axis) text << ", ";
        text << array.shape(axis);
    }
    text << (array.ndim() == 1 ? ",)" : ")");
    return text.str();
}

// "function(): " followed by the parts, streamed one after the other.
template <typename... Parts>
std::string message(const char *function, const Parts &...parts) {
    std::ostringstream text;
    text << function << "(): ";
    (text << ... << parts);
    return text.str();
}

template <typename... Parts>
[[noreturn]] void raiseValueError(const char *function, const Parts &...parts) {
    throw py::value_error(message(function, parts...));
}

template <typename... Parts>
[[noreturn]] void raiseTypeError(const char *function, const Parts &...parts) {
    throw py::type_error(message(function, parts...));
}

inline std::string dtypeName(const py::handle &object) {
    if (!py::isinstance<py::array>(object)) return std::string(py::str(py::type::of(object).attr("__name__")));
    return std::string(py::str(py::reinterpret_borrow<py::array>(object).dtype()));
}

// Checks an output array and returns it; see the contract above.
template <typename T>
py::array_t<T> outputArray(const char *function, const char *name, const Output<T> &output) {
    const py::object &object = output.object;
    const py::dtype declared = py::dtype::of<T>();
    if (!py::array_t<T>::check_(object)) {
        raiseTypeError(function, name, " must be a ", std::string(py::str(declared)),
                       " numpy.ndarray written in place, got ", dtypeName(object),
                       py::isinstance<py::array>(object) ? " array" : "");
    }
    auto array = py::reinterpret_borrow<py::array_t<T>>(object);
    if (!array.writeable()) raiseValueError(function, name, " is read-only");
    if (!(array.flags() & py::array::c_style)) raiseValueError(function, name, " must be C-contiguous");
    if (!(array.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_)) {
        raiseValueError(function, name, " must be aligned to its ", sizeof(T), "-byte elements");
    }
    return array;
}

template <typename T>
T *outputData(const char *function, const char *name, const Output<T> &output) {
    return outputArray(function, name, output).mutable_data();
}

inline std::size_t elementCount(const py::array &array) { return static_cast<std::size_t>(array.size()); }

// The first three extents of a volume argument, as its kernel reads them.
using Extents3 = kernel::Extents;

inline void requireDimensions(const char *function, const char *name, const py::array &array,
                              py::ssize_t dimensions) {
    if (array.ndim() < dimensions) {
        raiseValueError(function, name, " must have at least ", dimensions, " dimensions, got shape ",
                        shapeText(array));
    }
}

// A volume argument: at least 3 dimensions, read as its first three extents.
inline Extents3 volumeExtents(const char *function, const char *name, const py::array &array) {
    requireDimensions(function, name, array, 3);
    return {static_cast<std::size_t>(array.shape(0)), static_cast<std::size_t>(array.shape(1)),
            static_cast<std::size_t>(array.shape(2))};
}

inline void requireAtLeast(const char *function, const char *name, const py::array &array,
                           std::size_t needed, const std::string &why = "") {
    if (elementCount(array) < needed) {
        raiseValueError(function, name, " needs at least ", needed, " elements", why, ", got shape ",
                        shapeText(array));
    }
}

// Arrays read at the same flat index as `reference` must hold as many elements.
inline void requireSameSize(const char *function, const char *name, const py::array &array,
                            const char *referenceName, const py::array &reference) {
    if (array.size() != reference.size()) {
        raiseValueError(function, name, " has shape ", shapeText(array), " but must have as many elements as ",
                        referenceName, " of shape ", shapeText(reference));
    }
}

// True when the memory of the two arrays overlaps.
inline bool overlaps(const py::array &first, const py::array &second) {
    if (first.nbytes() == 0 || second.nbytes() == 0) return false;
    auto begin1 = static_cast<const char *>(first.data());
    auto begin2 = static_cast<const char *>(second.data());
    return begin1 < begin2 + second.nbytes() && begin2 < begin1 + first.nbytes();
}

inline void requireNoOverlap(const char *function, const char *outputName, const py::array &output,
                             const char *inputName, const py::array &input) {
    if (overlaps(output, input)) {
        raiseValueError(function, outputName, " must not share memory with ", inputName);
    }
}

// For a kernel that reads every input at flat index i before it writes index i: the output
// may be the input itself (element i over element i), never a shifted or reinterpreted view.
inline void requireSameOrNoOverlap(const char *function, const char *outputName, const py::array &output,
                                   const char *inputName, const py::array &input) {
    const bool same = output.data() == input.data() && output.itemsize() == input.itemsize();
    if (overlaps(output, input) && !same) {
        raiseValueError(function, outputName, " must be ", inputName, " itself or share no memory with it");
    }
}

}  // namespace binding
