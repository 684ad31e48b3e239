// Numeric ranges from Jenks natural breaks, shared by the modules that cut numeric columns into
// ranges: the column type test, the range rule and a guard against the library's crashes.
#pragma once

#include "toolkit.h"

namespace jenks {

namespace py = pybind11;

// Whether `jenks_breaks(values, nb_class=nb_class)` would crash the process. The library leaves
// the first row of its variance table unset, so on ties (few distinct values, or spreads below
// the double precision) its back-tracking reads far outside its own tables. Input the library
// refuses with an error of its own (non-finite values, integers beyond doubles, too few values)
// is left to it: this answers false there.
bool would_crash(const py::object &values, const py::object &nb_class);

// A column is cut into Jenks ranges only when its element type is int64 or float64 (tested in that
// order).
bool is_int64(const py::object &dtype);
bool is_numeric(const py::object &dtype);

// Whether a column holds numbers of any width: every numpy integer and floating-point type and
// pandas' nullable ones ("Int64", "UInt16", "Float64", ...). Booleans, categories and texts do not.
bool holds_numbers(const py::object &dtype);

// The running module's `jenkspy.jenks_breaks(values, nb_class=nb_class)` as ranges
// [b(i) + 1, b(i+1)] of consecutive breaks, bounds as they come. The library reads its values by
// subscript, which on a series means by index label, so hand it bare values.
py::list ranges(const py::object &values, const py::object &nb_class);

}  // namespace jenks
