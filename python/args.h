// Reading the module's arguments from Python objects: numbers, whole
// numbers, names and paths, each checked where it is read and refused
// with a TypeError or ValueError that names the argument and, for a value
// out of range, the host's limits.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace torvu::python {

namespace py = pybind11;

// "%.17g", or "%.9g" for a float: text that reads back as the same number.
inline std::string exact_text(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}
inline std::string exact_text(float v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.9g", double(v));
    return b;
}
// A number as a person reads it in a message.
inline std::string shown(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

inline bool is_number(py::handle h) {
    if (PyBool_Check(h.ptr()) || PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr())) return false;
    return PyFloat_Check(h.ptr()) || PyLong_Check(h.ptr()) || PyNumber_Check(h.ptr());
}

// A finite number.
inline double number(py::handle h, const std::string &what) {
    if (!is_number(h))
        throw py::type_error(what + " must be a number, not " + std::string(py::str(h.get_type().attr("__name__"))));
    const double v = PyFloat_AsDouble(h.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!std::isfinite(v)) throw py::value_error(what + " must be a finite number, not " + shown(v));
    return v;
}

// A finite number from `low` to `high`, both included; `unit` follows the
// bounds in the message ("Hz", "ms", ...).
inline double number_in(py::handle h, const std::string &what, double low, double high, const std::string &unit = "") {
    const double v = number(h, what);
    if (v < low || v > high)
        throw py::value_error(what + " must be " + shown(low) + " to " + shown(high) + (unit.empty() ? "" : " " + unit) +
                              ", not " + shown(v));
    return v;
}

// A whole number (an int, or a float without a fraction) from low to high.
inline int64_t whole_in(py::handle h, const std::string &what, int64_t low, int64_t high) {
    if (!is_number(h) || PyFloat_Check(h.ptr()) == 0) {
        if (!is_number(h) || !PyIndex_Check(h.ptr()))
            throw py::type_error(what + " must be a whole number, not " +
                                 std::string(py::str(h.get_type().attr("__name__"))));
    }
    const double v = number(h, what);
    if (v != std::floor(v)) throw py::value_error(what + " must be a whole number, not " + shown(v));
    if (v < double(low) || v > double(high))
        throw py::value_error(what + " must be " + std::to_string(low) + " to " + std::to_string(high) + ", not " +
                              shown(v));
    return int64_t(v);
}

inline std::string text(py::handle h, const std::string &what) {
    if (!PyUnicode_Check(h.ptr()))
        throw py::type_error(what + " must be a str, not " + std::string(py::str(h.get_type().attr("__name__"))));
    return h.cast<std::string>();
}

// A str or an os.PathLike, as a path.
inline std::string path_of(py::handle h, const std::string &what) {
    if (!PyUnicode_Check(h.ptr()) && !py::hasattr(h, "__fspath__"))
        throw py::type_error(what + " must be a path (str or os.PathLike), not " +
                             std::string(py::str(h.get_type().attr("__name__"))));
    py::object p = py::module_::import("os").attr("fspath")(h);
    if (!PyUnicode_Check(p.ptr())) throw py::type_error(what + " must be a str path, not bytes");
    return p.cast<std::string>();
}

inline std::optional<double> optional_number_in(py::handle h, const std::string &what, double low, double high,
                                                const std::string &unit = "") {
    if (h.is_none()) return std::nullopt;
    return number_in(h, what, low, high, unit);
}

}  // namespace torvu::python
