#include "jenks.h"

namespace jenks {

namespace {

// Whether `function` is the Jenks library's own jenks_breaks: the function its module jenkspy.core
// defines under that name. A replacement or a wrapper (functools.wraps copies names, not code or
// globals) has the globals of another module or code of another name.
bool is_library_function(const py::object &function) {
    if (!PyFunction_Check(function.ptr())) return false;
    py::object core = py::reinterpret_steal<py::object>(PyImport_GetModule(tk::name("jenkspy.core").ptr()));
    if (!core) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (!PyModule_Check(core.ptr()) || PyFunction_GET_GLOBALS(function.ptr()) != PyModule_GetDict(core.ptr()))
        return false;
    PyObject *code_name = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(function.ptr()))->co_name;
    return PyUnicode_Check(code_name) && PyUnicode_CompareWithASCIIString(code_name, "jenks_breaks") == 0;
}

}  // namespace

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

std::optional<py::list> ranges(const py::object &values, const py::object &nb_class) {
    py::object function = tk::G("jenkspy").attr("jenks_breaks");
    Replayed replayed = replay(values, nb_class, is_library_function(function));
    if (replayed.crashes) return std::nullopt;
    py::object breaks = replayed.breaks ? *replayed.breaks : function(values, py::arg("nb_class") = nb_class);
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
