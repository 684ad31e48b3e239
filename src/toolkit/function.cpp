// The function type of operations: binds like a Python function, reports a signature, takes
// arguments by position or keyword with the interpreter's own binding errors, and runs each call
// in a frame of its own that the interpreter evaluates, as it evaluates a Python function's:
//
// - The frame's code is a few instructions that call the operation back with what the call
//   pushed on the frame's value stack; that call, recognised by its arguments lying on the
//   frame's own stack, runs the C++ body. So the interpreter sends profile and trace functions the
//   frame's call and return events, adds its entry to the traceback of an error that leaves it,
//   and is itself on the native stack (`_PyEval_EvalFrameDefault`) once for each such frame,
//   where native profilers pair it with the Python frame.
// - The bound arguments are the frame's fast locals, so `f_locals` shows the parameters when
//   something reads it; the body holds its own references, which a debugger's writes leave alone.
// - Each operation keeps one frame for its calls, made ready again after each, unless something
//   (a traceback) still holds it.
// - The code run on its own (`exec`, a function made from it) starts at an instruction that calls
//   the runner, which refuses, so nothing reads a value stack the call did not fill. The runner
//   also runs a module's body in the module's frame.
#include "internal.h"

#include <opcode.h>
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
    bool frame_busy;       // the kept frame is in a call now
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

inline PyObject *new_ref(PyObject *o) {
    Py_INCREF(o);
    return o;
}

PyObject *refuse_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Frames: the code every operation's frames run, and the frames' reuse.

// Offsets in the frames' code: a call starts its frame after kEntry, at the instruction at
// kCallAt, which calls the operation with what the call pushed.
constexpr int kEntry = 4;
constexpr int kCallAt = 6;
const char *const kBodyCapsule = "toolkit.module_body";

// Whether `args` are what `frame` passes at its call at kCallAt: they start on its value stack,
// right after the callee, which only that instruction passes.
inline bool called_by(PyFrameObject *frame, PyObject *const *args) {
    return frame && args == frame->f_valuestack + 1 && frame->f_lasti == kCallAt;
}

// The module body's callee (its frame calls it with the body), and what the code calls when it is
// run on its own: it refuses anything else.
struct RunnerObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
};

PyObject *runner_vectorcall(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyFrameObject *frame = PyThreadState_Get()->frame;
    if (PyVectorcall_NARGS(nargsf) == 1 && !kwnames && called_by(frame, args) && own_frame(frame) &&
        PyCapsule_IsValid(args[0], kBodyCapsule)) {
        auto body = reinterpret_cast<void (*)()>(PyCapsule_GetPointer(args[0], kBodyCapsule));
        if (!guarded(body)) return nullptr;
        Py_RETURN_NONE;
    }
    if (frame && own_frame(frame))
        PyErr_Format(PyExc_SystemError, "the code of %U() runs only when it is called", frame->f_code->co_name);
    else
        PyErr_SetString(PyExc_SystemError, "this object runs only the code of operations");
    return nullptr;
}

PyObject *runner() {
    static PyObject *made = [] {
        PyMemberDef members[] = {
            {"__vectorcalloffset__", T_PYSSIZET, offsetof(RunnerObject, vectorcall), READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr}};
        PyType_Slot slots[] = {{Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
                               {Py_tp_new, reinterpret_cast<void *>(refuse_new)},
                               {Py_tp_members, members},
                               {0, nullptr}};
        PyType_Spec spec = {"toolkit.runner", static_cast<int>(sizeof(RunnerObject)), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL, slots};
        PyObject *tp = check(PyType_FromSpec(&spec));
        PyObject *self = check(PyType_GenericAlloc(reinterpret_cast<PyTypeObject *>(tp), 0));
        reinterpret_cast<RunnerObject *>(self)->vectorcall = runner_vectorcall;
        return self;  // kept for the life of the process, as its type
    }();
    return made;
}

// Evaluates `frame`, whose value stack the caller filled up to `top`, from the call at kCallAt,
// with the interpreter's frame evaluation (the one a debugger may have put in place).
PyObject *evaluate(PyThreadState *ts, PyFrameObject *frame, PyObject **top) {
    frame->f_stacktop = top;
    frame->f_lasti = kEntry;
    PyObject *result = _PyInterpreterState_GetEvalFrameFunc(ts->interp)(ts, frame, 0);
    // An evaluation that ended before its first instruction (the recursion limit, a profile or
    // trace function that raised at the call event) left the stack as it was pushed.
    if (PyObject **left = frame->f_stacktop) {
        frame->f_stacktop = nullptr;
        while (left > frame->f_valuestack) Py_DECREF(*--left);
    }
    return result;
}

// What a debugger or a profile function wrote or read in a frame: rare, so out of the way.
__attribute__((noinline)) void reset_observed(PyFrameObject *frame) {
    Py_CLEAR(frame->f_locals);
    if (frame->f_trace) {
        Py_CLEAR(frame->f_trace);
        frame->f_lineno = frame->f_code->co_firstlineno;  // read only while a trace function is set
    }
    frame->f_trace_lines = 1;
    frame->f_trace_opcodes = 0;
}

// Makes a finished frame that nothing else holds ready for the next call, as a new one: what the
// call bound, what a debugger or a profile function wrote or read, and the caller go with the call.
inline void reset_frame(PyFrameObject *frame, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) Py_CLEAR(frame->f_localsplus[i]);
    if (frame->f_locals || frame->f_trace || !frame->f_trace_lines || frame->f_trace_opcodes) reset_observed(frame);
    Py_CLEAR(frame->f_back);
}

// Evaluates a call of `f` in `frame` with the bound arguments `bound`: they become the frame's
// locals, and the operation goes on its value stack, followed by what it holds. So the defaults
// and held objects stay alive for the call even if a callback assigns new ones or clears the
// function. `kept`: the frame is the operation's own, marked in use, to make ready for the next
// call unless something else holds it now.
__attribute__((always_inline)) inline PyObject *run_frame(FunctionObject *f, PyThreadState *ts, PyFrameObject *frame,
                                                          PyObject *const *bound, Py_ssize_t n, bool kept) {
    Running running;
    PyObject **locals = frame->f_localsplus;
    for (Py_ssize_t i = 0; i < n; ++i) locals[i] = new_ref(bound[i]);
    PyObject **stack = frame->f_valuestack;
    *stack++ = new_ref(reinterpret_cast<PyObject *>(f));
    if (PyObject *held = f->captures) {
        const Py_ssize_t nheld = PyTuple_GET_SIZE(held);
        for (Py_ssize_t i = 0; i < nheld; ++i) *stack++ = new_ref(PyTuple_GET_ITEM(held, i));
    }
    PyObject *result = evaluate(ts, frame, stack);
    if (kept) {
        if (Py_REFCNT(frame) == 1) {
            reset_frame(frame, n);  // still marked in use: a finaliser it runs that calls again makes another
        } else {
            // Held elsewhere (the traceback of the error that left it), it lives on as a finished
            // frame with its locals and its caller, as long as that holds it; the next call makes another.
            f->frame = nullptr;
            Py_DECREF(frame);
        }
        f->frame_busy = false;
    } else {
        Py_DECREF(frame);
    }
    return result;
}

// A frame for a call that cannot have the kept one: a new one, kept for the next calls if the
// operation has none.
__attribute__((noinline)) PyFrameObject *new_frame(FunctionObject *f, PyThreadState *ts, bool &kept) {
    auto *frame = PyFrame_New(ts, reinterpret_cast<PyCodeObject *>(f->code), f->globals, nullptr);
    kept = frame && !f->frame;
    if (kept) f->frame = frame;
    return frame;
}

// The frame of a call: the kept one when no call is using it and nothing else holds it, else a
// new one; `kept` tells which, and the kept one is marked in use. Null, with the error pending,
// when no frame could be made.
inline PyFrameObject *frame_for_call(FunctionObject *f, PyThreadState *ts, bool &kept) {
    PyFrameObject *frame = f->frame;
    kept = frame && !f->frame_busy && Py_REFCNT(frame) == 1;
    if (kept) {
        Py_XINCREF(ts->frame);
        frame->f_back = ts->frame;
    } else {
        frame = new_frame(f, ts, kept);
    }
    if (kept) f->frame_busy = true;
    return frame;
}

// Any other call of the operation from outside: binds the arguments (with the interpreter's
// errors, before any frame: a binding error has no frame of the operation, as in Python), then
// evaluates its frame.
__attribute__((noinline)) PyObject *call_operation(FunctionObject *f, PyThreadState *ts, PyObject *const *args,
                                                   size_t nargsf, PyObject *kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t n = PyTuple_GET_SIZE(f->params);
    if (!f->globals) {
        PyErr_Format(PyExc_SystemError, "%U() called after it was cleared", f->name);
        return nullptr;
    }
    PyObject *const *bound = args;
    PyObject *inline_bound[kInlineArgs];
    std::unique_ptr<PyObject *[]> heap_bound;
    if (nargs != n || kwnames) {
        if (!guarded([&] {
                PyObject **into = inline_bound;
                if (n > kInlineArgs) {
                    heap_bound.reset(new PyObject *[static_cast<size_t>(n)]);
                    into = heap_bound.get();
                }
                bind(f, args, nargs, kwnames, into);
                bound = into;
            }))
            return nullptr;
    }
    bool kept;
    PyFrameObject *frame = frame_for_call(f, ts, kept);
    if (!frame) return nullptr;
    return run_frame(f, ts, frame, bound, n, kept);
}

// The body, called by the operation's own frame at kCallAt (with what the operation holds, if
// anything). Its arguments are the frame's locals as they stand when it starts, as a Python
// function's body reads its locals: a debugger stopped at the frame's call event may have changed
// them (written back into the frame after each trace event), or deleted one, which is then unbound.
// The body takes its own references to them at once; nothing writes them while it runs.
// What it holds is one object or two: the row is copied in place, as a call to memcpy costs more
// than the copy.
__attribute__((noinline, optimize("no-tree-loop-distribute-patterns"))) PyObject *run_body(
    FunctionObject *f, PyFrameObject *frame, PyObject *const *held) {
    const Py_ssize_t n = PyTuple_GET_SIZE(f->params);
    PyObject *const *locals = frame->f_localsplus;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!locals[i]) {
            PyErr_Format(PyExc_UnboundLocalError, "local variable '%U' referenced before assignment",
                         PyTuple_GET_ITEM(f->params, i));
            return nullptr;
        }
    }
    // What the operation holds comes first, then the arguments, in one row (which fits: see
    // make_operation).
    PyObject *row[kInlineArgs];
    PyObject *const *args = locals;
    if (PyObject *captures = f->captures) {
        const Py_ssize_t nheld = PyTuple_GET_SIZE(captures);
        for (Py_ssize_t i = 0; i < nheld; ++i) row[i] = held[i];
        for (Py_ssize_t i = 0; i < n; ++i) row[nheld + i] = locals[i];
        args = row;
    }
    PyObject *result = nullptr;
    guarded([&] { result = (*f->impl)(args).release().ptr(); });
    return result;
}

// A call from outside: the thread's running frame may still be the operation's own (its call
// from a frame other than the kept one: a recursive call, a second greenlet); else arguments by
// position, as most calls pass them, need no binding.
__attribute__((noinline)) PyObject *enter(FunctionObject *f, PyObject *const *args, size_t nargsf,
                                          PyObject *kwnames) {
    PyThreadState *ts = _PyThreadState_UncheckedGet();
    PyFrameObject *top = ts->frame;
    if (called_by(top, args) && reinterpret_cast<PyObject *>(top->f_code) == f->code) return run_body(f, top, args);
    const Py_ssize_t n = PyTuple_GET_SIZE(f->params);
    if (kwnames || PyVectorcall_NARGS(nargsf) != n || !f->globals) return call_operation(f, ts, args, nargsf, kwnames);
    bool kept;
    PyFrameObject *frame = frame_for_call(f, ts, kept);
    if (!frame) return nullptr;
    return run_frame(f, ts, frame, args, n, kept);
}

// The call from the operation's own frame, mostly its kept one, comes first, with nothing to save
// (see called_by: the kept frame's own stack needs no more test).
PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    PyFrameObject *kept = f->frame;
    if (kept && args == kept->f_valuestack + 1) return run_body(f, kept, args);
    return enter(f, args, nargsf, kwnames);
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
//
//     0  LOAD_CONST     the runner
//     2  CALL_FUNCTION  0                  refused: the code run on its own
//     4  RETURN_VALUE
//     6  CALL_FUNCTION  held              a call starts here, its value stack filled: the
//                                          operation, then what it holds (a module body: the
//                                          runner, then the body); the arguments are the locals
//     8  RETURN_VALUE
py::object new_code(PyObject *globals, const char *name, int line, PyObject *params, Py_ssize_t held) {
    PyObject *module = PyDict_GetItemWithError(globals, interned("__name__"));
    if (!module && PyErr_Occurred()) fail();
    py::object filename = module && PyUnicode_Check(module)
                              ? py::reinterpret_steal<py::object>(check(PyUnicode_FromFormat("<%U>", module)))
                              : py::str("<unknown>");
    const Py_ssize_t n = params ? PyTuple_GET_SIZE(params) : 0;
    // The callee's arguments: what the operation holds (its parameters are the frame's locals),
    // or the module's body.
    const Py_ssize_t pushed = params ? held : 1;
    if (pushed > 255) throw std::logic_error(std::string(name) + ": too many parameters for an operation");
    const unsigned char instructions[] = {LOAD_CONST, 1, CALL_FUNCTION, 0, RETURN_VALUE, 0,
                                          CALL_FUNCTION, static_cast<unsigned char>(pushed), RETURN_VALUE, 0};
    static_assert(kCallAt == 6 && kEntry == kCallAt - 2, "a call starts at the call of its callee");
    py::bytes bytecode(reinterpret_cast<const char *>(instructions), sizeof instructions);
    py::tuple consts = py::make_tuple(py::none(), py::handle(runner()));
    py::tuple empty;
    // A frame of a code with these flags gets no dictionary of locals until one is asked for.
    const int flags = kOwnCode | CO_NOFREE | (params ? CO_OPTIMIZED | CO_NEWLOCALS : 0);
    PyCodeObject *code = PyCode_NewWithPosOnlyArgs(
        static_cast<int>(n), 0, 0, static_cast<int>(n), static_cast<int>(pushed + 1), flags, bytecode.ptr(),
        consts.ptr(), empty.ptr(), params ? params : empty.ptr(), empty.ptr(), empty.ptr(), filename.ptr(),
        py::str(name).ptr(), line, py::bytes().ptr());
    if (!code) fail();
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(code));
}

py::object operation_code(const void *site, PyObject *globals, const std::string &name, const std::string &qualname,
                          PyObject *params, Py_ssize_t held) {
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
    if (named && entry.code && PyUnicode_Compare(entry.module, module) == 0) {
        auto *kept = reinterpret_cast<PyCodeObject *>(entry.code);
        const int same = PyObject_RichCompareBool(kept->co_varnames, params, Py_EQ);
        if (same < 0) fail();
        if (same && kept->co_stacksize == 1 + held)
            return py::reinterpret_borrow<py::object>(entry.code);
    }
    py::object code = new_code(globals, name.c_str(), entry.line, params, held);
    if (named) {
        Py_INCREF(module);
        Py_XSETREF(entry.module, module);
        Py_XSETREF(entry.code, code.inc_ref().ptr());
    }
    return code;
}

void run_module_body(PyObject *globals, void (*body)()) {
    PyThreadState *ts = PyThreadState_Get();
    py::object code = new_code(globals, "<module>", kModuleLine, nullptr, 0);
    py::object entry = steal(PyCapsule_New(reinterpret_cast<void *>(body), kBodyCapsule, nullptr));
    PyFrameObject *frame = PyFrame_New(ts, reinterpret_cast<PyCodeObject *>(code.ptr()), globals, nullptr);
    py::object held = steal(reinterpret_cast<PyObject *>(frame));
    PyObject **top = frame->f_valuestack;
    *top++ = new_ref(runner());
    *top++ = new_ref(entry.ptr());
    steal(evaluate(ts, frame, top));
}

}  // namespace internal

using namespace internal;

namespace {

py::object make_operation(const std::string &name, const std::string &qualname, Params params, const char *doc,
                          Impl impl, py::handle closure, const void *site, py::tuple captured) {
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
    const Py_ssize_t held = static_cast<Py_ssize_t>(captured.size());
    if (held && held + PyTuple_GET_SIZE(f->params) > kInlineArgs)
        throw std::logic_error(name + ": holds too many objects for its parameters");
    if (held) f->captures = captured.release().ptr();
    f->code = operation_code(site, f->globals, name, qualname, f->params, held).release().ptr();
    // Its frame is made now, so a first call under memory pressure allocates no frame.
    f->frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(f->code), f->globals, nullptr);
    if (!f->frame) fail();
    Py_CLEAR(f->frame->f_back);
    f->impl = new Impl(std::move(impl));
    PyObject_GC_Track(self.ptr());
    return self;
}

}  // namespace

py::object make_function(const std::string &name, const std::string &qualname, Params params,
                         const char *doc, Impl impl, py::handle closure, const void *site) {
    return make_operation(name, qualname, std::move(params), doc, std::move(impl), closure, site, py::tuple());
}

py::object make_closure(const std::string &name, const std::string &qualname, Params params, const char *doc,
                        Captured captured, Impl impl, const void *site) {
    return make_operation(name, qualname, std::move(params), doc, std::move(impl), py::handle(), site,
                          std::move(captured.objects));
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
