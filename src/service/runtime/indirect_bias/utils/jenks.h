// Calling the Jenks library safely, shared by the modules that cut numeric columns into ranges.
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

}  // namespace jenks
