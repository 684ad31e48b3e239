// Numeric ranges from Jenks natural breaks, shared by the modules that cut numeric columns into
// ranges: the column type test, the range rule and a replay of the library that computes its
// breaks and tells where it would crash.
#pragma once

#include <optional>

#include "toolkit.h"

namespace jenks {

namespace py = pybind11;

// A column is cut into Jenks ranges only when its element type is int64 or float64 (tested in that
// order).
bool is_int64(const py::object &dtype);
bool is_numeric(const py::object &dtype);

// Whether a column holds numbers of any width: every numpy integer and floating-point type and
// pandas' nullable ones ("Int64", "UInt16", "Float64", ...). Booleans, categories and texts do not.
bool holds_numbers(const py::object &dtype);

// The running module's `jenkspy.jenks_breaks(values, nb_class=nb_class)` as ranges
// [b(i) + 1, b(i+1)] of consecutive breaks, bounds as they come; nothing where that call would
// crash the process (the library leaves the first row of its tables unset, so on ties, few
// distinct values or spreads below the double precision, its back-tracking reads far outside
// them). Where the name holds the library's own function and the input is one it takes, the
// breaks are its own, bit for bit, computed here without calling it; anywhere else the name's
// function is called, with these arguments, and its errors reach the caller. The library reads
// its values by subscript, which on a series means by index label, so hand it bare values.
std::optional<py::list> ranges(const py::object &values, const py::object &nb_class);

// What the library's own jenks_breaks(values, nb_class) does, found by replaying it
// (jenks_guard.cpp): whether it crashes; if not, with `breaks_wanted`, its list where the input is
// one it takes and is read here exactly as it reads it. Neither: call it (it may raise).
struct Replayed {
    bool crashes = false;
    std::optional<py::list> breaks;
};
Replayed replay(const py::object &values, const py::object &nb_class, bool breaks_wanted);

}  // namespace jenks
