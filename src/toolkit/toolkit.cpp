#include "toolkit.h"

#include <structmember.h>

#include <stdexcept>

namespace tk {

namespace {

// The module this shared object defines; set when its body starts. One module per shared object,
// so this is what a Python function's __globals__ would be.
PyObject *g_module_dict = nullptr;

[[noreturn]] void fail() { throw py::error_already_set(); }

PyObject *check(PyObject *o) {
    if (!o) fail();
    return o;
}

py::object steal(PyObject *o) { return py::reinterpret_steal<py::object>(check(o)); }

bool compare(py::handle a, py::handle b, int op) { return truth(richcompare(a, b, op)); }

// ---------------------------------------------------------------------------------------------
// The function type: binds like a Python function, reports a signature and takes arguments by
// position or keyword with the interpreter's own binding errors.

struct FunctionObject {
    PyObject_HEAD
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *dict;
    PyObject *params;    // tuple of parameter names
    PyObject *defaults;  // tuple of the defaults of the trailing parameters
    Impl *impl;
    vectorcallfunc vectorcall;
};

PyObject *g_function_type = nullptr;

void function_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->module);
    Py_XDECREF(f->doc);
    Py_XDECREF(f->dict);
    Py_XDECREF(f->params);
    Py_XDECREF(f->defaults);
    delete f->impl;
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

std::string text(PyObject *s) { return py::reinterpret_borrow<py::str>(s).cast<std::string>(); }

std::string quoted_list(const std::vector<std::string> &names) {
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c' -- the interpreter's own wording
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2)
                out += " and ";
            else if (i == names.size() - 1)
                out += ", and ";
            else
                out += ", ";
        }
        out += "'" + names[i] + "'";
    }
    return out;
}

[[noreturn]] void binding_error(const std::string &message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    fail();
}

// Binds positional and keyword arguments to the parameters, filling defaults.
std::vector<py::object> bind(FunctionObject *f, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
    const Py_ssize_t n = PyTuple_GET_SIZE(f->params);
    const Py_ssize_t ndef = PyTuple_GET_SIZE(f->defaults);
    const std::string fname = text(f->name) + "()";
    std::vector<py::object> bound(static_cast<size_t>(n));

    if (nargs > n) {
        std::string takes = ndef ? "from " + std::to_string(n - ndef) + " to " + std::to_string(n)
                                 : std::to_string(n);
        const bool plural = ndef || n != 1;
        binding_error(fname + " takes " + takes + " positional argument" + (plural ? "s" : "") +
                      " but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = py::reinterpret_borrow<py::object>(args[i]);

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t at = -1;
        for (Py_ssize_t i = 0; i < n; ++i) {
            int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(f->params, i), key, Py_EQ);
            if (same < 0) fail();
            if (same) {
                at = i;
                break;
            }
        }
        if (at < 0)
            binding_error(fname + " got an unexpected keyword argument '" + text(key) + "'");
        if (bound[at])
            binding_error(fname + " got multiple values for argument '" + text(key) + "'");
        bound[at] = py::reinterpret_borrow<py::object>(args[nargs + k]);
    }

    std::vector<std::string> missing;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (bound[i]) continue;
        Py_ssize_t d = i - (n - ndef);
        if (d >= 0)
            bound[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(f->defaults, d));
        else
            missing.push_back(text(PyTuple_GET_ITEM(f->params, i)));
    }
    if (!missing.empty()) {
        binding_error(fname + " missing " + std::to_string(missing.size()) +
                      " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                      quoted_list(missing));
    }
    return bound;
}

// Runs `body`, turning any C++ exception into the pending interpreter error; returns false then.
template <class B>
bool guarded(B &&body) {
    try {
        body();
        return true;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ error");
    }
    return false;
}

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    PyObject *result = nullptr;
    guarded([&] {
        std::vector<py::object> bound = bind(f, args, PyVectorcall_NARGS(nargsf), kwnames);
        std::vector<PyObject *> raw(bound.size());
        for (size_t i = 0; i < bound.size(); ++i) raw[i] = bound[i].ptr();
        result = (*f->impl)(raw.data()).release().ptr();
    });
    return result;
}

PyObject *function_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    return PyVectorcall_Call(self, args, kwargs);
}

PyObject *function_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject *function_repr(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Signature for inspect (and so for scikit-learn's get_params/clone and for help()).
PyObject *function_signature(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    PyObject *result = nullptr;
    guarded([&] {
        py::module_ inspect = py::module_::import("inspect");
        py::object Parameter = inspect.attr("Parameter");
        py::object kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
        py::object empty = inspect.attr("Parameter").attr("empty");
        py::object notes = f->dict ? py::reinterpret_borrow<py::object>(f->dict).attr("get")("__annotations__")
                                   : py::none();
        if (notes.is_none()) notes = py::dict();
        py::list ps;
        const Py_ssize_t n = PyTuple_GET_SIZE(f->params);
        const Py_ssize_t ndef = PyTuple_GET_SIZE(f->defaults);
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::handle name = PyTuple_GET_ITEM(f->params, i);
            Py_ssize_t d = i - (n - ndef);
            py::object dflt = d >= 0 ? py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(f->defaults, d)) : empty;
            ps.append(Parameter(name, kind, "default"_a = dflt, "annotation"_a = notes.attr("get")(name, empty)));
        }
        result = inspect.attr("Signature")(ps, "return_annotation"_a = notes.attr("get")("return", empty))
                     .release().ptr();
    });
    return result;
}

PyObject *function_defaults(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (PyTuple_GET_SIZE(f->defaults) == 0) Py_RETURN_NONE;
    Py_INCREF(f->defaults);
    return f->defaults;
}

// Functions pickle by reference, as the interpreter's own do.
PyObject *function_reduce(PyObject *self, PyObject *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_INCREF(f->qualname);
    return f->qualname;
}

PyMemberDef function_members[] = {
    {"__name__", T_OBJECT, offsetof(FunctionObject, name), 0, nullptr},
    {"__qualname__", T_OBJECT, offsetof(FunctionObject, qualname), 0, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    // where the instance dictionary and the vectorcall pointer live
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef function_getset[] = {
    {"__signature__", function_signature, nullptr, nullptr, nullptr},
    {"__defaults__", function_defaults, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef function_methods[] = {{"__reduce__", function_reduce, METH_NOARGS, nullptr},
                                  {nullptr, nullptr, 0, nullptr}};

PyObject *function_type() {
    if (g_function_type) return g_function_type;
    PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
                           {Py_tp_call, reinterpret_cast<void *>(function_call)},
                           {Py_tp_descr_get, reinterpret_cast<void *>(function_get)},
                           {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
                           {Py_tp_members, function_members},
                           {Py_tp_getset, function_getset},
                           {Py_tp_methods, function_methods},
                           {0, nullptr}};
    PyType_Spec spec = {"toolkit.function", static_cast<int>(sizeof(FunctionObject)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
                        slots};
    g_function_type = check(PyType_FromSpec(&spec));
    return g_function_type;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

[[noreturn]] void raise(py::handle type, const py::object &message) {
    PyErr_SetObject(type.ptr(), message.ptr());
    fail();
}

[[noreturn]] void raise(py::handle type, const char *message) { raise(type, py::str(message)); }

[[noreturn]] void raise_in_handler(py::handle type, const py::object &message,
                                   const py::error_already_set &caught) {
    py::object exc = steal(PyObject_CallOneArg(type.ptr(), message.ptr()));
    PyObject *context = caught.value().ptr();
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

py::object builtin(const char *name) {
    PyObject *b = PyEval_GetBuiltins();  // borrowed
    PyObject *v = b ? PyDict_GetItemString(b, name) : nullptr;
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        fail();
    }
    return py::reinterpret_borrow<py::object>(v);
}

py::dict globals() {
    if (!g_module_dict) throw std::logic_error("module namespace used before the module body ran");
    return py::reinterpret_borrow<py::dict>(g_module_dict);
}

py::object G(const char *name) {
    PyObject *v = PyDict_GetItemString(globals().ptr(), name);
    if (v) return py::reinterpret_borrow<py::object>(v);
    return builtin(name);
}

py::object make_function(const std::string &name, const std::string &qualname, Params params,
                         const char *doc, Impl impl) {
    PyTypeObject *tp = reinterpret_cast<PyTypeObject *>(function_type());
    py::object self = steal(tp->tp_alloc(tp, 0));
    auto *f = reinterpret_cast<FunctionObject *>(self.ptr());
    f->vectorcall = function_vectorcall;
    Py_INCREF(tp);  // heap type instances own a reference to their type
    f->name = py::str(name).release().ptr();
    PyUnicode_InternInPlace(&f->name);
    f->qualname = py::str(qualname).release().ptr();
    f->module = globals()["__name__"].cast<py::object>().release().ptr();
    f->doc = doc ? py::str(doc).release().ptr() : py::none().release().ptr();
    f->dict = nullptr;
    py::tuple names(params.size());
    std::vector<py::object> defaults;
    for (size_t i = 0; i < params.size(); ++i) {
        names[i] = py::str(params[i].name);
        if (params[i].has_default)
            defaults.push_back(params[i].dflt);
        else if (!defaults.empty())
            throw std::logic_error(name + ": parameter without default after one with a default");
    }
    py::tuple dtuple(defaults.size());
    for (size_t i = 0; i < defaults.size(); ++i) dtuple[i] = defaults[i];
    f->params = names.release().ptr();
    f->defaults = dtuple.release().ptr();
    f->impl = new Impl(std::move(impl));
    return self;
}

void import(const char *module) {
    py::object top = steal(PyImport_ImportModuleLevel(module, g_module_dict, nullptr, nullptr, 0));
    std::string name(module);
    set_global(name.substr(0, name.find('.')).c_str(), top);
}

void import_as(const char *module, const char *as) {
    set_global(as, py::module_::import(module));
}

void from_import(const char *module, std::initializer_list<const char *> names) {
    py::tuple fromlist(names.size());
    size_t i = 0;
    for (const char *n : names) fromlist[i++] = py::str(n);
    py::object mod = steal(PyImport_ImportModuleLevel(module, g_module_dict, nullptr, fromlist.ptr(), 0));
    for (const char *n : names) {
        PyObject *v = PyObject_GetAttrString(mod.ptr(), n);
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
            PyErr_Clear();
            // The interpreter's own wording, with the module's file where it has one.
            py::object name = py::str(module), path = py::getattr(mod, "__file__", py::none());
            py::str message = path.is_none()
                ? format("cannot import name {!r} from {!r} (unknown location)", n, name)
                : format("cannot import name {!r} from {!r} ({})", n, name, path);
            PyErr_SetImportError(message.ptr(), name.ptr(), path.ptr());
            fail();
        }
        set_global(n, py::reinterpret_steal<py::object>(v));
    }
}

void set_global(const char *name, py::handle value) {
    if (PyDict_SetItemString(globals().ptr(), name, value.ptr()) < 0) fail();
}

void warn(const py::object &warnings_module, const py::object &message, py::handle category) {
    py::dict g = globals();
    py::object registry = g.attr("setdefault")("__warningregistry__", py::dict());
    py::object filename = g.attr("get")("__file__", g["__name__"]);
    // Line 0: a compiled module has no source line to show.
    warnings_module.attr("warn_explicit")(message, category, filename, py::int_(0), "module"_a = g["__name__"],
                                          "registry"_a = registry);
}

ClassDef::ClassDef(const char *name, py::tuple bases, const char *doc, py::object metaclass)
    : name_(name), qualname_(name), bases_(std::move(bases)), ref_(std::make_shared<py::object>()) {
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
    *ref_ = cls;
    set_global(name_.c_str(), cls);
    return cls;
}

py::object exception_class(const char *name, py::handle base) {
    ClassDef c(name, py::make_tuple(base));
    return c.create();
}

int exec_module(PyObject *module, void (*body)()) {
    g_module_dict = PyModule_GetDict(module);  // borrowed; the module lives as long as the process
    Py_INCREF(g_module_dict);
    return guarded(body) ? 0 : -1;
}

}  // namespace tk
