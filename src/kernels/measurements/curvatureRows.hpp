// Faces and vertices of computeCurvatures, converted the way a sequence of sequences of
// numbers converts (any sequence but str and bytes, a generator, set, dictionary view, map or
// zip; each number by the scalar rule of its type), and kept flat, three numbers per row.
//
// A list or tuple of lists or tuples holding Python ints and floats only (exactly those types)
// is read without intermediate vectors, each number by the same scalar rule.
// A 2-D ndarray (exactly that type, native byte order) of a fixed-size integer dtype, or for
// vertices also of float32 or float64, is read directly from its memory: element by element,
// the nested conversion would see a NumPy integer or float scalar, which the scalar rules turn
// into the same number (an integer kept if it lies in the range of unsigned int for faces; any
// of them made a double, as the scalar's float() would) or refuse. Every other object, including
// float arrays for faces and other dtypes, takes the general path.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

template <typename T>
struct RowsOfThree {
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::vector<T> values;              // the first three numbers of each row, row by row
    std::size_t rows = 0;
    std::size_t shortRow = none;        // the first row with fewer than three numbers
    std::size_t shortRowLength = 0;     // how many it has

    void resize(std::size_t count) {
        rows = count;
        values.assign(3 * count, T{});
    }
    void noteLength(std::size_t row, std::size_t length) {
        if (length < 3 && shortRow == none) {
            shortRow = row;
            shortRowLength = length;
        }
    }
};

// Three numbers per row, returned as a list of lists of floats.
struct ResultRows {
    std::vector<double> values;
};

namespace pybind11 {
namespace detail {

// One element of an integer or floating ndarray as the scalar rule of T reads it: false where
// that rule refuses the NumPy scalar (an unsigned int outside 0 .. 4294967295).
template <typename T, typename Element>
bool numberOf(Element element, T &number) {
    if constexpr (std::is_integral_v<T>) {
        static_assert(std::is_integral_v<Element>, "integer rows read from integer arrays only");
        if constexpr (std::is_signed_v<Element>) {
            if (element < 0) return false;
        }
        if (static_cast<std::uint64_t>(element) > std::numeric_limits<T>::max()) return false;
        number = static_cast<T>(element);
    } else {
        number = static_cast<T>(element);
    }
    return true;
}

template <typename T>
struct type_caster<RowsOfThree<T>> {
    using Nested = std::vector<std::vector<T>>;
    PYBIND11_TYPE_CASTER(RowsOfThree<T>, make_caster<Nested>::name);

    bool load(handle source, bool convert) {
        if (convert) {
            int loaded = loadArray(source);
            if (loaded < 0) loaded = loadLists(source);
            if (loaded >= 0) return loaded == 1;
        }
        make_caster<Nested> nested;
        if (!nested.load(source, convert)) return false;
        const Nested &rows = cast_op<const Nested &>(nested);
        value.resize(rows.size());
        for (std::size_t r = 0; r < rows.size(); ++r) {
            value.noteLength(r, rows[r].size());
            for (std::size_t k = 0; k < 3 && k < rows[r].size(); ++k) value.values[3 * r + k] = rows[r][k];
        }
        return true;
    }

private:
    template <typename Element>
    int readArray(const array &rows) {
        const std::size_t count = static_cast<std::size_t>(rows.shape(0));
        const std::size_t length = static_cast<std::size_t>(rows.shape(1));
        const ssize_t rowStride = rows.strides(0), columnStride = rows.strides(1);
        const char *data = static_cast<const char *>(rows.data());
        value.resize(count);
        for (std::size_t r = 0; r < count; ++r) {
            value.noteLength(r, length);
            const char *row = data + static_cast<ssize_t>(r) * rowStride;
            for (std::size_t k = 0; k < length; ++k) {
                Element element;
                std::memcpy(&element, row + static_cast<ssize_t>(k) * columnStride, sizeof element);
                T number;
                if (!numberOf(element, number)) return 0;
                if (k < 3) value.values[3 * r + k] = number;
            }
        }
        return 1;
    }

    // One Python int or float as the scalar rule of T reads it. 1: read; 0: refused; -1: another
    // type, left to the general path.
    static int pythonNumberOf(PyObject *element, T &number) {
        if constexpr (std::is_integral_v<T>) {
            if (PyFloat_CheckExact(element)) return 0;
            if (!PyLong_CheckExact(element)) return -1;
            const unsigned long whole = PyLong_AsUnsignedLong(element);
            if (PyErr_Occurred() != nullptr) {  // negative, or past 64 bits
                PyErr_Clear();
                return 0;
            }
            if (whole > std::numeric_limits<T>::max()) return 0;
            number = static_cast<T>(whole);
        } else {
            if (PyFloat_CheckExact(element)) {
                number = PyFloat_AS_DOUBLE(element);
            } else if (PyLong_CheckExact(element)) {
                number = PyLong_AsDouble(element);  // correctly rounded, as float() gives it
                if (number == -1.0 && PyErr_Occurred() != nullptr) {  // past the largest double
                    PyErr_Clear();
                    return 0;
                }
            } else {
                return -1;
            }
        }
        return 1;
    }

    // A list or tuple of lists or tuples of Python ints and floats, read without intermediate
    // vectors. 1: read; 0: refused; -1: anything else, left to the general path.
    int loadLists(handle source) {
        PyObject *outer = source.ptr();
        if (!PyList_CheckExact(outer) && !PyTuple_CheckExact(outer)) return -1;
        const std::size_t count = static_cast<std::size_t>(Py_SIZE(outer));
        value.resize(count);
        for (std::size_t r = 0; r < count; ++r) {
            PyObject *row = PyList_CheckExact(outer) ? PyList_GET_ITEM(outer, r) : PyTuple_GET_ITEM(outer, r);
            if (!PyList_CheckExact(row) && !PyTuple_CheckExact(row)) return -1;
            const std::size_t length = static_cast<std::size_t>(Py_SIZE(row));
            value.noteLength(r, length);
            for (std::size_t k = 0; k < length; ++k) {
                PyObject *element = PyList_CheckExact(row) ? PyList_GET_ITEM(row, k) : PyTuple_GET_ITEM(row, k);
                T number{};
                const int read = pythonNumberOf(element, number);
                if (read <= 0) return read;  // the general path stops at the first refusal too
                if (k < 3) value.values[3 * r + k] = number;
            }
        }
        return 1;
    }

    // 1: read; 0: refused; -1: not an array of this path.
    int loadArray(handle source) {
        if (PyList_Check(source.ptr()) || PyTuple_Check(source.ptr())) return -1;
        // Without NumPy imported, nothing is an ndarray.
        PyObject *numpy = PyImport_GetModule(str("numpy").ptr());
        if (numpy == nullptr) {
            PyErr_Clear();
            return -1;
        }
        Py_DECREF(numpy);
        if (Py_TYPE(source.ptr()) != npy_api::get().PyArray_Type_) return -1;
        const auto rows = reinterpret_borrow<array>(source);
        if (rows.ndim() != 2 || !rows.dtype().attr("isnative").cast<bool>()) return -1;
        switch (rows.dtype().normalized_num()) {
            case dtype::num_of<std::int8_t>(): return readArray<std::int8_t>(rows);
            case dtype::num_of<std::int16_t>(): return readArray<std::int16_t>(rows);
            case dtype::num_of<std::int32_t>(): return readArray<std::int32_t>(rows);
            case dtype::num_of<std::int64_t>(): return readArray<std::int64_t>(rows);
            case dtype::num_of<std::uint8_t>(): return readArray<std::uint8_t>(rows);
            case dtype::num_of<std::uint16_t>(): return readArray<std::uint16_t>(rows);
            case dtype::num_of<std::uint32_t>(): return readArray<std::uint32_t>(rows);
            case dtype::num_of<std::uint64_t>(): return readArray<std::uint64_t>(rows);
            default: break;
        }
        if constexpr (std::is_floating_point_v<T>) {
            switch (rows.dtype().normalized_num()) {
                case dtype::num_of<float>(): return readArray<float>(rows);
                case dtype::num_of<double>(): return readArray<double>(rows);
                default: break;
            }
        }
        return -1;
    }
};

template <>
struct type_caster<ResultRows> {
    PYBIND11_TYPE_CASTER(ResultRows, make_caster<std::vector<std::vector<double>>>::name);

    bool load(handle, bool) { return false; }

    // The cyclic collector pauses while the rows are made: they hold floats only, and a pass
    // over every tracked object of the caller's every few hundred rows would cost more than
    // making them. No Python code runs in between, and the previous state comes back.
    static handle cast(const ResultRows &result, return_value_policy, handle) {
        struct PausedCollector {
            const int wasEnabled = PyGC_Disable();
            ~PausedCollector() {
                if (wasEnabled) PyGC_Enable();
            }
        } paused;
        const std::size_t count = result.values.size() / 3;
        PyObject *rows = PyList_New(static_cast<ssize_t>(count));
        if (rows == nullptr) return handle();
        for (std::size_t r = 0; r < count; ++r) {
            PyObject *row = PyList_New(3);
            if (row == nullptr) {
                Py_DECREF(rows);
                return handle();
            }
            PyList_SET_ITEM(rows, static_cast<ssize_t>(r), row);
            for (std::size_t k = 0; k < 3; ++k) {
                PyObject *number = PyFloat_FromDouble(result.values[3 * r + k]);
                if (number == nullptr) {
                    Py_DECREF(rows);
                    return handle();
                }
                PyList_SET_ITEM(row, static_cast<ssize_t>(k), number);
            }
        }
        return rows;
    }
};

}  // namespace detail
}  // namespace pybind11
