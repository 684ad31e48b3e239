#include "jenks.h"

namespace jenks {

bool is_int64(const py::object &dtype) { return tk::eq(dtype, tk::G("np").attr("int64")); }

bool is_numeric(const py::object &dtype) {
    return is_int64(dtype) || tk::eq(dtype, tk::G("np").attr("float64"));
}

bool holds_numbers(const py::object &dtype) {
    // numpy and pandas dtypes alike carry the one-letter kind; pandas' nullable types report the
    // kind of their numpy counterpart.
    if (!py::hasattr(dtype, "kind")) return false;
    py::object kind = dtype.attr("kind");
    return tk::eq(kind, py::str("i")) || tk::eq(kind, py::str("u")) || tk::eq(kind, py::str("f"));
}

py::list ranges(const py::object &values, const py::object &nb_class) {
    py::object breaks = tk::G("jenkspy").attr("jenks_breaks")(values, py::arg("nb_class") = nb_class);
    py::list out;
    const size_t count = py::len(breaks);
    for (size_t i = 0; i + 1 < count; ++i) {
        py::list range;
        range.append(tk::add(tk::getitem(breaks, py::int_(i)), py::int_(1)));
        range.append(tk::getitem(breaks, py::int_(i + 1)));
        out.append(range);
    }
    return out;
}

}  // namespace jenks
