// The function type of operations: binds like a Python function, reports a signature, takes
// arguments by position or keyword with the interpreter's own binding errors, and runs each call
// in a frame of its own: at a line of its own, with locals of its own, and seen by a profile
// function as a Python function's frame is.
#include "internal.h"

#include <structmember.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <map>
#include <utility>

namespace tk {
namespace internal {

// ---------------------------------------------------------------------------------------------
// The function type: binds like a Python function, reports a signature and takes arguments by
// position or keyword with the interpreter's own binding errors.

struct FunctionObject {
    PyObject_HEAD
    PyObject *name;      // always a str
    PyObject *qualname;  // always a str
    PyObject *module;
    PyObject *doc;
    PyObject *dict;
    PyObject *params;    // tuple of parameter names
    PyObject *defaults;  // tuple of the defaults of the trailing parameters, or null for none
    PyObject *kwdefaults;   // a dict or null, as on Python's functions (no keyword-only parameters)
    PyObject *annotations;  // a dict or null (an empty one is made when read)
    PyObject *globals;   // the namespace of the module that made it
    PyObject *closure;   // the cell of the class it belongs to, or null
    PyObject *weaklist;
    PyObject *code;      // the code object of its frames: names the operation in stack walks
    PyFrameObject *frame;  // a frame kept for the next call, or null
    bool frame_busy;       // the kept frame is on a stack now
    Impl *impl;
    vectorcallfunc vectorcall;
    PyObject *captures;  // tuple of the Python objects its body holds, or null for none
    PyMethodDef *one_argument;  // the definition of its one-argument builtin form, or null
};

namespace {

PyObject *g_function_type = nullptr;

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->dict);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->globals);
    Py_VISIT(f->closure);
    Py_VISIT(f->frame);
    Py_VISIT(f->captures);
    return 0;
}

int function_clear(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->captures);
    if (!f->frame_busy) Py_CLEAR(f->frame);
    return 0;
}

void function_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    PyObject_GC_UnTrack(self);
    if (f->weaklist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->params);
    Py_CLEAR(f->code);
    Py_CLEAR(f->frame);
    delete f->impl;
    f->impl = nullptr;
    if (f->one_argument) {
        delete[] f->one_argument->ml_name;
        delete f->one_argument;
        f->one_argument = nullptr;
    }
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

Py_ssize_t default_count(const FunctionObject *f) { return f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0; }

// The binding errors, worded as the interpreter words them. They are built only when binding
// fails, from the name objects themselves (a name need not be encodable as UTF-8).
[[noreturn]] void binding_error(PyObject *message) {
    if (message) {
        PyErr_SetObject(PyExc_TypeError, message);
        Py_DECREF(message);
    }
    fail();
}

[[noreturn]] void too_many_positional(FunctionObject *f, Py_ssize_t nargs) {
    const Py_ssize_t n = PyTuple_GET_SIZE(f->params), ndef = default_count(f);
    std::string takes = ndef ? "from " + std::to_string(n - ndef) + " to " + std::to_string(n)
                             : std::to_string(n);
    const bool plural = ndef || n != 1;
    binding_error(PyUnicode_FromFormat("%U() takes %s positional argument%s but %zd %s given", f->name,
                                       takes.c_str(), plural ? "s" : "", nargs,
                                       nargs == 1 ? "was" : "were"));
}

[[noreturn]] void missing_positional(FunctionObject *f, PyObject *const *bound) {
    const Py_ssize_t n = PyTuple_GET_SIZE(f->params);
    py::list missing;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!bound[i]) missing.append(PyTuple_GET_ITEM(f->params, i));
    const size_t count = missing.size();
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c'
    py::object names = steal(PyUnicode_FromFormat("'%U'", missing[0].ptr()));
    for (size_t i = 1; i < count; ++i) {
        const char *sep = count == 2 ? " and " : (i == count - 1 ? ", and " : ", ");
        names = steal(PyUnicode_FromFormat("%U%s'%U'", names.ptr(), sep, missing[i].ptr()));
    }
    binding_error(PyUnicode_FromFormat("%U() missing %zu required positional argument%s: %U", f->name,
                                       count, count == 1 ? "" : "s", names.ptr()));
}

// Binds positional and keyword arguments to the parameters into `bound` (borrowed references,
// alive for the call), filling defaults.
void bind(FunctionObject *f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
          PyObject **bound) {
    const Py_ssize_t n = PyTuple_GET_SIZE(f->params);
    const Py_ssize_t ndef = default_count(f);
    if (nargs > n) too_many_positional(f, nargs);
    for (Py_ssize_t i = 0; i < n; ++i) bound[i] = i < nargs ? args[i] : nullptr;

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t at = -1;
        for (Py_ssize_t i = 0; i < n && at < 0; ++i)
            if (PyTuple_GET_ITEM(f->params, i) == key) at = i;
        for (Py_ssize_t i = 0; i < n && at < 0; ++i) {
            int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(f->params, i), key, Py_EQ);
            if (same < 0) fail();
            if (same) at = i;
        }
        if (at < 0)
            binding_error(PyUnicode_FromFormat("%U() got an unexpected keyword argument '%S'", f->name, key));
        if (bound[at])
            binding_error(PyUnicode_FromFormat("%U() got multiple values for argument '%S'", f->name, key));
        bound[at] = args[nargs + k];
    }

    bool complete = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (bound[i]) continue;
        Py_ssize_t d = i - (n - ndef);
        if (d >= 0)
            bound[i] = PyTuple_GET_ITEM(f->defaults, d);
        else
            complete = false;
    }
    if (!complete) missing_positional(f, bound);
}

constexpr Py_ssize_t kInlineArgs = 16;

}  // namespace

FrameScope::FrameScope(FunctionObject *owner, PyObject *code, PyObject *globals) : ts_(PyThreadState_Get()) {
    PyFrameObject *kept = owner ? owner->frame : nullptr;
    if (kept && !owner->frame_busy && Py_REFCNT(kept) == 1) {
        PyFrameObject *back = ts_->frame;
        Py_XINCREF(back);
        Py_XSETREF(kept->f_back, back);
        frame_ = kept;
        owner_ = owner;
    } else {
        frame_ = PyFrame_New(ts_, reinterpret_cast<PyCodeObject *>(code), globals, nullptr);
        if (!frame_) return;
        if (owner && !kept) {
            owner->frame = frame_;  // kept for the next call (once cleared): the operation owns it
            owner_ = owner;
        }
    }
    if (owner_) owner_->frame_busy = true;
    frame_->f_executing = 1;
    ts_->frame = frame_;
}

FrameScope::~FrameScope() {
    if (!frame_) return;
    ts_->frame = frame_->f_back;
    frame_->f_executing = 0;
    if (owner_) {
        owner_->frame_busy = false;
        if (Py_REFCNT(frame_) == 1) {
            Py_CLEAR(frame_->f_back);
            // What a debugger wrote into its locals, or a profile function read, goes with the
            // call: the next one starts with none, as a new frame does.
            Py_CLEAR(frame_->f_locals);
        } else {
            // Held elsewhere (a traceback's frames lead to it), it lives on as a finished frame
            // that keeps its caller, as long as they hold it; the next call makes another.
            owner_->frame = nullptr;
            Py_DECREF(frame_);
        }
    } else {
        Py_DECREF(frame_);
    }
}

namespace {

// Calls the profile function as the interpreter does for a Python frame: not from inside a
// profile or trace function, with tracing off while it runs, and the pending error (the one
// leaving the frame at its return) put aside and given back unless the profile function raised.
int profile_event(PyThreadState *ts, PyFrameObject *frame, int what, PyObject *arg) {
    if (!ts->c_profilefunc || ts->tracing) return 0;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    ++ts->tracing;
    ts->use_tracing = 0;
    const int failed = ts->c_profilefunc(ts->c_profileobj, frame, what, arg);
    ts->use_tracing = ts->c_tracefunc != nullptr || ts->c_profilefunc != nullptr;
    --ts->tracing;
    if (!failed) {
        PyErr_Restore(type, value, traceback);
        return 0;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return -1;
}

}  // namespace

bool FrameScope::send_call() {
    if (profile_event(ts_, frame_, PyTrace_CALL, Py_None) < 0) return false;
    running_ = true;
    return true;
}

PyObject *FrameScope::send_return(PyObject *result) {
    if (profile_event(ts_, frame_, PyTrace_RETURN, result) < 0) Py_CLEAR(result);
    return result;
}

namespace {

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t n = PyTuple_GET_SIZE(f->params);
    if (!f->globals) {
        PyErr_Format(PyExc_SystemError, "%U() called after it was cleared", f->name);
        return nullptr;
    }
    // An operation that calls back into Python counts as a frame, so runaway recursion through
    // it ends in RecursionError instead of exhausting the C stack.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject *result = nullptr;
    {
        Running running;
        FrameScope frame(f, f->code, f->globals);
        if (frame.ok()) {
            guarded([&] {
                const Py_ssize_t nheld = f->captures ? PyTuple_GET_SIZE(f->captures) : 0;
                if (nargs == n && !kwnames && !nheld) {
                    if (!frame.call_event()) fail();
                    result = (*f->impl)(args).release().ptr();
                    return;
                }
                // The body takes the captured objects first, then the bound parameters.
                PyObject *inline_all[kInlineArgs];
                std::vector<PyObject *> heap_all;
                PyObject **all = inline_all;
                if (nheld + n > kInlineArgs) {
                    heap_all.resize(static_cast<size_t>(nheld + n));
                    all = heap_all.data();
                }
                // The captures and defaults stay alive for the call even if a callback clears the
                // function or assigns new defaults.
                py::object held = py::reinterpret_borrow<py::object>(f->captures);
                py::object defaults = py::reinterpret_borrow<py::object>(f->defaults);
                for (Py_ssize_t i = 0; i < nheld; ++i) all[i] = PyTuple_GET_ITEM(held.ptr(), i);
                PyObject **bound = all + nheld;
                if (nargs == n && !kwnames) {
                    // A per-value function's one argument is copied in place: a call to memcpy
                    // costs more than the copy.
                    if (n == 1)
                        bound[0] = args[0];
                    else
                        std::copy(args, args + n, bound);
                } else {
                    bind(f, args, nargs, kwnames, bound);
                }
                if (!frame.call_event()) fail();
                result = (*f->impl)(all).release().ptr();
            });
            result = frame.return_event(result);
        }
    }
    Py_LeaveRecursiveCall();
    return result;
}

// Calls through a tuple (Cython's, for one) go straight to the binding when no keyword comes.
PyObject *function_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (!kwargs || PyDict_GET_SIZE(kwargs) == 0)
        return function_vectorcall(self, &PyTuple_GET_ITEM(args, 0), static_cast<size_t>(PyTuple_GET_SIZE(args)),
                                   nullptr);
    return PyVectorcall_Call(self, args, kwargs);
}

// The one-argument builtin form: compiled loops call it with the value itself, and it enters the
// operation as any other call does.
PyObject *one_argument_call(PyObject *self, PyObject *arg) { return function_vectorcall(self, &arg, 1, nullptr); }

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
        py::object notes = f->annotations ? py::reinterpret_borrow<py::object>(f->annotations) : py::dict();
        py::list ps;
        const Py_ssize_t n = PyTuple_GET_SIZE(f->params);
        const Py_ssize_t ndef = default_count(f);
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

// __defaults__, __kwdefaults__ and __annotations__ read and assign as on Python's functions: the
// new defaults take effect at the next call.
template <size_t Offset>
PyObject *function_get_optional(PyObject *self, void *) {
    PyObject *v = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + Offset);
    if (!v) Py_RETURN_NONE;
    Py_INCREF(v);
    return v;
}

template <size_t Offset, int (*Check)(PyObject *)>
int function_set_optional(PyObject *self, PyObject *value, void *message) {
    if (value == Py_None) value = nullptr;
    if (value && !Check(value)) {
        PyErr_SetString(PyExc_TypeError, static_cast<const char *>(message));
        return -1;
    }
    PyObject **slot = reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + Offset);
    Py_XINCREF(value);
    Py_XSETREF(*slot, value);
    return 0;
}

int is_tuple(PyObject *o) { return PyTuple_Check(o); }
int is_dict(PyObject *o) { return PyDict_Check(o); }

int function_set_defaults(PyObject *self, PyObject *value, void *message) {
    int audited = value ? PySys_Audit("object.__setattr__", "OsO", self, "__defaults__", value)
                        : PySys_Audit("object.__delattr__", "Os", self, "__defaults__");
    if (audited < 0) return -1;
    return function_set_optional<offsetof(FunctionObject, defaults), is_tuple>(self, value, message);
}

// As a def statement's function, it has an empty dict of annotations until it is given some.
PyObject *function_annotations(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (!f->annotations) {
        f->annotations = PyDict_New();
        if (!f->annotations) return nullptr;
    }
    Py_INCREF(f->annotations);
    return f->annotations;
}

PyObject *function_globals(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (!f->globals) Py_RETURN_NONE;
    Py_INCREF(f->globals);
    return f->globals;
}

// __name__ and __qualname__ are texts, as on Python's functions: never deleted, never another type.
template <size_t Offset>
PyObject *function_get_text(PyObject *self, void *) {
    PyObject *v = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + Offset);
    Py_INCREF(v);
    return v;
}

template <size_t Offset>
int function_set_text(PyObject *self, PyObject *value, void *message) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, static_cast<const char *>(message));
        return -1;
    }
    PyObject **slot = reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + Offset);
    Py_INCREF(value);
    Py_SETREF(*slot, value);
    return 0;
}

// Functions pickle by reference, as the interpreter's own do.
PyObject *function_reduce(PyObject *self, PyObject *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_INCREF(f->qualname);
    return f->qualname;
}

PyObject *refuse_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
    return nullptr;
}

PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    // where the instance dictionary, the weak references and the vectorcall pointer live
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weaklist), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef function_getset[] = {
    {"__name__", function_get_text<offsetof(FunctionObject, name)>,
     function_set_text<offsetof(FunctionObject, name)>, nullptr,
     const_cast<char *>("__name__ must be set to a string object")},
    {"__qualname__", function_get_text<offsetof(FunctionObject, qualname)>,
     function_set_text<offsetof(FunctionObject, qualname)>, nullptr,
     const_cast<char *>("__qualname__ must be set to a string object")},
    {"__signature__", function_signature, nullptr, nullptr, nullptr},
    {"__defaults__", function_get_optional<offsetof(FunctionObject, defaults)>, function_set_defaults, nullptr,
     const_cast<char *>("__defaults__ must be set to a tuple object")},
    {"__kwdefaults__", function_get_optional<offsetof(FunctionObject, kwdefaults)>,
     function_set_optional<offsetof(FunctionObject, kwdefaults), is_dict>, nullptr,
     const_cast<char *>("__kwdefaults__ must be set to a dict object")},
    {"__annotations__", function_annotations,
     function_set_optional<offsetof(FunctionObject, annotations), is_dict>, nullptr,
     const_cast<char *>("__annotations__ must be set to a dict object")},
    {"__globals__", function_globals, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef function_methods[] = {{"__reduce__", function_reduce, METH_NOARGS, nullptr},
                                  {nullptr, nullptr, 0, nullptr}};

PyObject *function_type() {
    if (g_function_type) return g_function_type;
    PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
                           {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
                           {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
                           {Py_tp_call, reinterpret_cast<void *>(function_call)},
                           {Py_tp_descr_get, reinterpret_cast<void *>(function_get)},
                           {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
                           {Py_tp_new, reinterpret_cast<void *>(refuse_new)},
                           {Py_tp_members, function_members},
                           {Py_tp_getset, function_getset},
                           {Py_tp_methods, function_methods},
                           {0, nullptr}};
    PyType_Spec spec = {"toolkit.function", static_cast<int>(sizeof(FunctionObject)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR,
                        slots};
    g_function_type = check(PyType_FromSpec(&spec));
    return g_function_type;
}


}  // namespace


// A code object for the frames of `name`. Its file is named after the module in angle brackets,
// as for code with no source file: stack walks (traceback, inspect, linecache) would otherwise try
// to read the shared object as source text. It has no line table: every instruction of it is at
// its first line, so its frames are at `line`.
py::object new_code(PyObject *globals, const char *name, int line, bool function) {
    PyObject *module = PyDict_GetItemWithError(globals, interned("__name__"));
    if (!module && PyErr_Occurred()) fail();
    py::object filename = module && PyUnicode_Check(module)
                              ? py::reinterpret_steal<py::object>(check(PyUnicode_FromFormat("<%U>", module)))
                              : py::str("<unknown>");
    const char *text = PyUnicode_AsUTF8(filename.ptr());
    if (!text) fail();
    PyCodeObject *code = PyCode_NewEmpty(text, name, line);
    if (!code) fail();
    code->co_flags |= kOwnCode;
    // A frame of a code with these flags gets no dictionary of locals until one is asked for.
    if (function) code->co_flags |= CO_OPTIMIZED | CO_NEWLOCALS;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(code));
}

py::object operation_code(const void *site, PyObject *globals, const std::string &name, const std::string &qualname) {
    struct Made {
        int line = 0;
        PyObject *module = nullptr;  // the module name the code was made for
        PyObject *code = nullptr;
    };
    // Kept for the life of the process: a daemon thread may make an operation during the exit.
    static auto *made = new std::map<std::pair<const void *, std::string>, Made>();
    static int last = kModuleLine;
    Made &entry = (*made)[{site, qualname}];
    if (!entry.line) entry.line = ++last;
    PyObject *module = PyDict_GetItemWithError(globals, interned("__name__"));
    if (!module && PyErr_Occurred()) fail();
    const bool named = module && PyUnicode_Check(module);
    if (named && entry.code && PyUnicode_Compare(entry.module, module) == 0)
        return py::reinterpret_borrow<py::object>(entry.code);
    py::object code = new_code(globals, name.c_str(), entry.line, true);
    if (named) {
        Py_INCREF(module);
        Py_XSETREF(entry.module, module);
        Py_XSETREF(entry.code, code.inc_ref().ptr());
    }
    return code;
}


}  // namespace internal

using namespace internal;

py::object make_function(const std::string &name, const std::string &qualname, Params params,
                         const char *doc, Impl impl, py::handle closure, const void *site) {
    py::dict g = globals();
    PyTypeObject *tp = reinterpret_cast<PyTypeObject *>(function_type());
    py::str name_text(name), qualname_text(qualname);
    py::object module_name = g["__name__"];
    py::object doc_text = doc ? py::object(py::str(doc)) : py::object(py::none());
    // Allocated zeroed and tracked by the collector only once every field is in place.
    py::object self = steal(PyType_GenericAlloc(tp, 0));
    PyObject_GC_UnTrack(self.ptr());
    auto *f = reinterpret_cast<FunctionObject *>(self.ptr());
    f->vectorcall = function_vectorcall;
    f->name = name_text.release().ptr();
    PyUnicode_InternInPlace(&f->name);
    f->qualname = qualname_text.release().ptr();
    f->module = module_name.release().ptr();
    f->doc = doc_text.release().ptr();
    f->globals = g.release().ptr();
    f->closure = py::reinterpret_borrow<py::object>(closure).release().ptr();
    py::tuple names(params.size());
    std::vector<py::object> defaults;
    for (size_t i = 0; i < params.size(); ++i) {
        names[i] = py::str(params[i].name);
        if (params[i].has_default)
            defaults.push_back(params[i].dflt);
        else if (!defaults.empty())
            throw std::logic_error(name + ": parameter without default after one with a default");
    }
    f->params = names.release().ptr();
    if (!defaults.empty()) {
        py::tuple dtuple(defaults.size());
        for (size_t i = 0; i < defaults.size(); ++i) dtuple[i] = defaults[i];
        f->defaults = dtuple.release().ptr();
    }
    f->code = operation_code(site, f->globals, name, qualname).release().ptr();
    // Its frame is made now, so a first call under memory pressure allocates no frame.
    f->frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(f->code), f->globals, nullptr);
    if (!f->frame) fail();
    Py_CLEAR(f->frame->f_back);
    f->impl = new Impl(std::move(impl));
    PyObject_GC_Track(self.ptr());
    return self;
}

py::object make_closure(const std::string &name, const std::string &qualname, Params params, const char *doc,
                        Captured captured, Impl impl, const void *site) {
    py::object self = make_function(name, qualname, std::move(params), doc, std::move(impl), py::handle(), site);
    if (captured.objects.size() > 0)
        reinterpret_cast<FunctionObject *>(self.ptr())->captures = captured.objects.release().ptr();
    return self;
}

py::object one_argument(const py::object &function) {
    if (Py_TYPE(function.ptr()) != reinterpret_cast<PyTypeObject *>(function_type()))
        throw std::logic_error("one_argument() takes an operation");
    auto *f = reinterpret_cast<FunctionObject *>(function.ptr());
    if (PyTuple_GET_SIZE(f->params) != 1) throw std::logic_error("one_argument() takes an operation of one parameter");
    if (!f->one_argument) {
        // The builtin keeps the function (its self) and so this definition alive.
        Py_ssize_t size = 0;
        const char *text = PyUnicode_AsUTF8AndSize(f->name, &size);
        if (!text) fail();
        std::unique_ptr<char[]> copy(new char[static_cast<size_t>(size) + 1]);
        std::memcpy(copy.get(), text, static_cast<size_t>(size) + 1);
        f->one_argument = new PyMethodDef{copy.release(), one_argument_call, METH_O, nullptr};
    }
    return steal(PyCFunction_NewEx(f->one_argument, function.ptr(), f->module));
}


}  // namespace tk
