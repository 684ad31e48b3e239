#include "jenks.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>
#include <vector>

namespace jenks {

namespace {

// Replays the library's tables for the same values and says whether its back-tracking would
// leave them.
bool back_tracking_leaves_tables(std::vector<double> values, unsigned nb_class) {
    const size_t n = values.size();
    std::sort(values.begin(), values.end());
    const int unset = 0x01010101;  // what the library's memset(..., 1, ...) leaves in an int
    std::vector<int> limits(n * nb_class, unset);
    std::vector<double> variances(n * nb_class, 0.0);
    auto at = [nb_class](size_t row, size_t col) { return row * nb_class + col; };
    for (size_t i = 1; i < n; ++i)
        for (unsigned j = 0; j < nb_class; ++j) variances[at(i, j)] = DBL_MAX;

    for (size_t l = 2; l < n + 1; ++l) {
        double sum = 0.0, sum_squares = 0.0, w = 0.0, variance = 0.0;
        for (size_t m = 1; m < l + 1; ++m) {
            const size_t lower = l - m + 1;
            const double val = values[lower - 1];
            w += 1.0;
            sum += val;
            sum_squares += val * val;
            variance = sum_squares - (sum * sum) / w;
            const size_t i4 = lower - 1;
            if (i4 == 0) continue;
            for (unsigned j = 2; j < nb_class + 1; ++j) {
                const double candidate = variance + variances[at(i4 - 1, j - 2)];
                double &best = variances[at(l - 1, j - 1)];
                if (std::fabs(best - candidate) < DBL_EPSILON || best > candidate) {
                    limits[at(l - 1, j - 1)] = static_cast<int>(lower);
                    best = candidate;
                }
            }
        }
        limits[at(l - 1, 0)] = 1;
        variances[at(l - 1, 0)] = variance;
    }

    long long k = static_cast<long long>(n);
    for (unsigned j = nb_class; j > 1; --j) {
        if (k < 1 || k > static_cast<long long>(n)) return true;
        const long long lower = limits[at(static_cast<size_t>(k - 1), j - 1)];
        if (lower < 2 || lower - 2 >= static_cast<long long>(n)) return true;
        k = lower - 1;
    }
    return false;
}

}  // namespace

bool would_crash(const py::object &values, const py::object &nb_class_object) {
    // The class count as the library reads it: a whole float, or a value of any int type (bool
    // or an int enumeration included), is taken as that int. Any other count, and one no smaller
    // than the number of values, the library refuses with its own error.
    py::object as_int = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type));
    py::object count = nb_class_object;
    if (PyFloat_Check(count.ptr()) && tk::truth(count.attr("is_integer")())) count = as_int(count);
    if (!PyLong_Check(count.ptr())) return false;
    count = as_int(count);
    if (!tk::gt(py::int_(py::len(values)), count)) return false;
    const long nb_class = PyLong_AsLong(count.ptr());
    if (nb_class == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (nb_class < 1) return false;
    py::module_ np = py::module_::import("numpy");
    py::object as_doubles = np.attr("ascontiguousarray")(values, py::arg("dtype") = np.attr("float64"));
    py::buffer_info info = py::buffer(as_doubles).request();
    const auto *data = static_cast<const double *>(info.ptr);
    const size_t n = static_cast<size_t>(info.size);
    if (n <= static_cast<size_t>(nb_class)) return false;
    const double big = 9007199254740992.0;  // 2 ** 53
    std::vector<double> copy(data, data + n);
    for (double v : copy)
        if (!std::isfinite(v) || v > big || v < -big) return false;
    return back_tracking_leaves_tables(std::move(copy), static_cast<unsigned>(nb_class));
}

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
