// The toolkit's plain parts: errors, the interpreter's small operations as pybind11 lacks them,
// warnings, class creation and the module's exec slot.
#include "internal.h"

#include <string>

namespace tk {

using namespace internal;

namespace {

bool compare(py::handle a, py::handle b, int op) { return truth(richcompare(a, b, op)); }

}  // namespace

[[noreturn]] void raise(py::handle type, const py::object &message) {
    PyErr_SetObject(type.ptr(), message.ptr());
    fail();
}

[[noreturn]] void raise(py::handle type, const char *message) { raise(type, py::str(message)); }

[[noreturn]] void raise_in_handler(py::handle type, const py::object &message,
                                   const py::error_already_set &caught) {
    py::object exc = steal(PyObject_CallOneArg(type.ptr(), message.ptr()));
    PyObject *context = caught.value().ptr();
    // The caught error passed through the operation's frame, as an error handled in a Python
    // function's `except` block did: its traceback (kept beside it while it was caught) gets that
    // frame's entry, so a report of the chain shows where it came from and which operation
    // handled it.
    PyFrameObject *frame = top_frame();
    if (context && own_frame(frame)) {
        Py_INCREF(Py_TYPE(context));
        Py_INCREF(context);
        PyErr_Restore(reinterpret_cast<PyObject *>(Py_TYPE(context)), context, caught.trace().inc_ref().ptr());
        if (PyTraceBack_Here(frame) < 0) fail();
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyException_SetTraceback(v, tb);
        Py_XDECREF(t);
        Py_XDECREF(v);
        Py_XDECREF(tb);
    }
    Py_XINCREF(context);
    PyException_SetContext(exc.ptr(), context);  // steals
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    // PyErr_SetObject chains the thread's handled exception; the caught one is what was handled.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    Py_XINCREF(context);
    PyException_SetContext(v, context);
    PyErr_Restore(t, v, tb);
    fail();
}

bool truth(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) fail();
    return r == 1;
}

py::object richcompare(py::handle a, py::handle b, int op) {
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

bool eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
bool ne(py::handle a, py::handle b) { return compare(a, b, Py_NE); }
bool lt(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
bool le(py::handle a, py::handle b) { return compare(a, b, Py_LE); }
bool gt(py::handle a, py::handle b) { return compare(a, b, Py_GT); }
bool ge(py::handle a, py::handle b) { return compare(a, b, Py_GE); }

bool isinstance_of(py::handle o, py::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) fail();
    return r == 1;
}

bool issubclass(py::handle a, py::handle b) {
    int r = PyObject_IsSubclass(a.ptr(), b.ptr());
    if (r < 0) fail();
    return r == 1;
}

py::str str(py::handle o) { return py::reinterpret_steal<py::str>(check(PyObject_Str(o.ptr()))); }

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) fail();
    return r == 1;
}

py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object truediv(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
py::object floordiv(py::handle a, py::handle b) { return steal(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
py::object neg(py::handle a) { return steal(PyNumber_Negative(a.ptr())); }
py::object invert(py::handle a) { return steal(PyNumber_Invert(a.ptr())); }
py::object and_(py::handle a, py::handle b) { return steal(PyNumber_And(a.ptr(), b.ptr())); }
py::object or_(py::handle a, py::handle b) { return steal(PyNumber_Or(a.ptr(), b.ptr())); }

py::object getitem(py::handle o, py::handle key) { return steal(PyObject_GetItem(o.ptr(), key.ptr())); }

void setitem(py::handle o, py::handle key, py::handle value) {
    if (PyObject_SetItem(o.ptr(), key.ptr(), value.ptr()) < 0) fail();
}

py::list list(py::handle o) { return py::reinterpret_steal<py::list>(check(PySequence_List(o.ptr()))); }

std::vector<py::object> items(py::handle iterable) {
    std::vector<py::object> out;
    py::object it = steal(PyObject_GetIter(iterable.ptr()));
    while (PyObject *x = PyIter_Next(it.ptr())) out.push_back(py::reinterpret_steal<py::object>(x));
    if (PyErr_Occurred()) fail();
    return out;
}

std::vector<py::object> unpack(py::handle value, size_t n) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        PyTypeObject *tp = Py_TYPE(value.ptr());
        if (PyErr_ExceptionMatches(PyExc_TypeError) && tp->tp_iter == nullptr &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", tp->tp_name);
        }
        fail();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> out;
    for (size_t i = 0; i < n; ++i) {
        PyObject *x = PyIter_Next(it);
        if (!x) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, i);
            fail();
        }
        out.push_back(py::reinterpret_steal<py::object>(x));
    }
    if (PyObject *extra = PyIter_Next(it)) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
        fail();
    }
    if (PyErr_Occurred()) fail();
    return out;
}

py::object super(py::handle cls, py::handle self) { return builtin("super")(cls, self); }


void warn(const py::object &warnings_module, const py::object &message, py::handle category) {
    py::dict g = globals();
    py::object registry = g.attr("setdefault")("__warningregistry__", py::dict());
    py::object filename = g.attr("get")("__file__", g["__name__"]);
    // At the line of the operation that issues it, as a warning from a function's body is at a
    // line of it: two operations' warnings are two locations, an operation's repeats are one.
    const int line = PyFrame_GetLineNumber(top_frame());
    warnings_module.attr("warn_explicit")(message, category, filename, py::int_(line), "module"_a = g["__name__"],
                                          "registry"_a = registry);
}

ClassDef::ClassDef(const char *name, py::tuple bases, const char *doc, py::object metaclass)
    : name_(name), qualname_(name), bases_(std::move(bases)),
      cell_(steal(PyCell_New(nullptr))) {
    meta_ = metaclass ? std::move(metaclass)
                      : py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    // The most derived of the given metaclass and the bases' metaclasses, as the class statement
    // picks it.
    for (py::handle b : bases_) {
        py::handle m = reinterpret_cast<PyObject *>(Py_TYPE(b.ptr()));
        if (issubclass(m, meta_)) meta_ = py::reinterpret_borrow<py::object>(m);
    }
    ns_ = py::hasattr(meta_, "__prepare__") ? meta_.attr("__prepare__")(name, bases_) : py::dict();
    setitem(ns_, py::str("__module__"), globals()["__name__"]);
    setitem(ns_, py::str("__qualname__"), py::str(qualname_));
    if (doc) setitem(ns_, py::str("__doc__"), py::str(doc));
}

ClassDef &ClassDef::attr(const char *name, py::handle value) { return add(name, value); }

py::object ClassDef::get(const char *name) const { return getitem(ns_, py::str(name)); }

ClassDef &ClassDef::add(const char *name, py::handle value) {
    setitem(ns_, py::str(name), value);
    return *this;
}

ClassDef &ClassDef::annotate(const char *name, py::dict annotations) {
    py::object op = get(name);
    // staticmethod/classmethod wrappers hold the function itself
    if (py::hasattr(op, "__func__")) op = op.attr("__func__");
    py::setattr(op, "__annotations__", annotations);
    return *this;
}

py::object ClassDef::create() {
    py::object cls = meta_(name_, bases_, ns_);
    if (PyCell_Set(cell_.ptr(), cls.ptr()) < 0) fail();
    set_global(name_.c_str(), cls);
    return cls;
}

py::object exception_class(const char *name, py::handle base) {
    ClassDef c(name, py::make_tuple(base));
    return c.create();
}

py::object ClassRef::operator*() const {
    PyObject *cls = PyCell_GET(cell_);
    if (!cls) throw std::logic_error("class used before it was created");
    return py::reinterpret_borrow<py::object>(cls);
}

int exec_module(PyObject *module, void (*body)()) {
    // The interpreter's shared state that pybind11 and this toolkit keep is the main
    // interpreter's: another interpreter is refused at once.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyObject *name = PyModule_GetNameObject(module);
        if (!name) return -1;
        PyObject *message = PyUnicode_FromFormat("%U cannot be imported in a subinterpreter", name);
        if (message) {
            PyErr_SetImportError(message, name, nullptr);
            Py_DECREF(message);
        }
        Py_DECREF(name);
        return -1;
    }
    PyObject *dict = PyModule_GetDict(module);  // borrowed; every operation keeps it alive
    return guarded([&] {
        // pybind11 makes its shared state the first time an error object goes away; made here,
        // the first error at the recursion limit or under memory pressure is like any other.
        // The same for the C++ runtime's per-thread exception state, made at the first throw.
        py::detail::get_internals();
        { py::gil_scoped_acquire made_now; }
        try {
            throw std::logic_error("warm-up");
        } catch (std::logic_error &) {
        }
        warm_thread_exit();
        // The module's own builtins, as a Python module has them.
        if (!PyDict_GetItemWithError(dict, interned("__builtins__"))) {
            if (PyErr_Occurred()) fail();
            py::object builtins = steal(PyImport_ImportModule("builtins"));
            if (PyDict_SetItem(dict, interned("__builtins__"), PyModule_GetDict(builtins.ptr())) < 0) fail();
        }
        // The body runs in a module frame, as a module's code does.
        Running running;
        run_module_body(dict, body);
    }) ? 0 : -1;
}

}  // namespace tk
