#include "toolkit.h"

#include <frameobject.h>
#include <structmember.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <unordered_map>

namespace tk {

namespace {

// Every operation runs in a frame of its own, as a Python function does: the frame carries the
// namespace of the module object that made the operation, and it lives in the thread state that
// threads and greenlets switch, so whatever switches happen inside a callback, the code of an
// operation always reads its own namespace from the top frame. The toolkit's code objects carry
// this flag, so its frames are told apart from the interpreter's.
constexpr int kOwnCode = 0x40000000;

PyFrameObject *top_frame() { return PyThreadState_Get()->frame; }

bool own_frame(PyFrameObject *frame) { return frame && (frame->f_code->co_flags & kOwnCode); }

[[noreturn]] void fail() { throw py::error_already_set(); }

PyObject *check(PyObject *o) {
    if (!o) fail();
    return o;
}

py::object steal(PyObject *o) { return py::reinterpret_steal<py::object>(check(o)); }

bool compare(py::handle a, py::handle b, int op) { return truth(richcompare(a, b, op)); }

// ---------------------------------------------------------------------------------------------
// Interpreter exit. At finalisation the interpreter ends a daemon thread that asks for the lock
// with pthread_exit, and the forced unwinding would run this module's C++ cleanups without the
// lock (dropping references while the interpreter is torn down) and through noexcept frames. A
// thread inside an operation is parked instead: blocked for ever without the lock, its frames left
// intact, until the process exit ends it. The hook is a C library cleanup handler of the old kind,
// kept off the stack, so the unwinder calls it at the very first frame, before any C++ cleanup.

// Operations of this module running on this thread (greenlets of the thread included).
__attribute__((tls_model("initial-exec"))) thread_local int t_depth = 0;
__attribute__((tls_model("initial-exec"))) thread_local bool t_watched = false;

[[noreturn]] void park() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);  // signals go to the threads that still run
    for (;;) pause();
}

void on_thread_unwind(void *) {
    // Any other end of the thread (pthread_exit or a cancellation outside finalisation) unwinds
    // as before.
    if (t_depth > 0 && _Py_IsFinalizing()) park();
}

using CleanupPush = void (*)(_pthread_cleanup_buffer *, void (*)(void *), void *);
using CleanupPop = void (*)(_pthread_cleanup_buffer *, int);

void unwatch_thread(void *buffer);

// The C library's handler chain, looked up at run time: present in every glibc, absent elsewhere
// (then no thread parks). A thread's handler is removed by a thread-specific key's destructor,
// which allocates nothing at registration for the first keys and reports failure instead of
// aborting for the others.
struct CleanupHooks {
    CleanupPush push = nullptr;
    CleanupPop pop = nullptr;
    pthread_key_t key{};
    CleanupHooks() {
        push = reinterpret_cast<CleanupPush>(dlsym(RTLD_DEFAULT, "_pthread_cleanup_push"));
        pop = reinterpret_cast<CleanupPop>(dlsym(RTLD_DEFAULT, "_pthread_cleanup_pop"));
        if (!push || !pop || pthread_key_create(&key, unwatch_thread) != 0) push = nullptr, pop = nullptr;
    }
};

const CleanupHooks &cleanup_hooks() {
    static const CleanupHooks hooks;
    return hooks;
}

void ignore(void *) {}

// At the thread's end: takes its handler out of the chain wherever it stands (the modules'
// handlers are removed in key order, not in the order they were put in), so the chain never
// leads to freed memory.
void unwatch_thread(void *buffer) {
    auto *mine = static_cast<_pthread_cleanup_buffer *>(buffer);
    const CleanupHooks &hooks = cleanup_hooks();
    _pthread_cleanup_buffer probe;
    hooks.push(&probe, ignore, nullptr);
    _pthread_cleanup_buffer *head = probe.__prev;
    hooks.pop(&probe, 0);
    if (head == mine) {
        hooks.pop(mine, 0);
    } else {
        for (_pthread_cleanup_buffer *b = head; b; b = b->__prev) {
            if (b->__prev == mine) {
                b->__prev = mine->__prev;
                break;
            }
        }
    }
    delete mine;
}

// Puts the thread's handler in place at its first operation. Its buffer is on the heap: the
// unwinder calls a handler when the frame holding its buffer is left, and a buffer outside the
// stack counts as left at the first frame.
void watch_thread() {
    t_watched = true;
    const CleanupHooks &hooks = cleanup_hooks();
    if (!hooks.push) return;
    auto *buffer = new (std::nothrow) _pthread_cleanup_buffer();
    if (!buffer) return;
    if (pthread_setspecific(hooks.key, buffer) != 0) {
        delete buffer;
        return;
    }
    hooks.push(buffer, on_thread_unwind, nullptr);
}

// Counts an operation running on this thread for its lifetime.
class Running {
public:
    Running() {
        if (!t_watched) watch_thread();
        ++t_depth;
    }
    ~Running() { --t_depth; }
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;
};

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
};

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

// Runs `body`, turning any C++ exception into the pending interpreter error; returns false then.
// The forced unwinding that ends a thread is not an error: it must pass on.
template <class B>
bool guarded(B &&body) {
    try {
        body();
        return true;
    } catch (abi::__forced_unwind &) {
        throw;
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

constexpr Py_ssize_t kInlineArgs = 16;

// Puts a frame of `code` with `globals` on top of the thread's frames for the lifetime of the
// scope: the kept one of the operation when it is free and nothing else holds it, else a new one.
class FrameScope {
public:
    FrameScope(FunctionObject *owner, PyObject *code, PyObject *globals) : ts_(PyThreadState_Get()) {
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

    ~FrameScope() {
        if (!frame_) return;
        ts_->frame = frame_->f_back;
        frame_->f_executing = 0;
        if (owner_) {
            owner_->frame_busy = false;
            if (Py_REFCNT(frame_) == 1) {
                Py_CLEAR(frame_->f_back);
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

    bool ok() const { return frame_ != nullptr; }

    FrameScope(const FrameScope &) = delete;
    FrameScope &operator=(const FrameScope &) = delete;

private:
    PyThreadState *ts_;
    PyFrameObject *frame_ = nullptr;
    FunctionObject *owner_ = nullptr;
};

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
                if (nargs == n && !kwnames) {
                    result = (*f->impl)(args).release().ptr();
                    return;
                }
                PyObject *inline_bound[kInlineArgs];
                std::vector<PyObject *> heap_bound;
                PyObject **bound = inline_bound;
                if (n > kInlineArgs) {
                    heap_bound.resize(static_cast<size_t>(n));
                    bound = heap_bound.data();
                }
                // The defaults stay alive for the call even if a callback assigns new ones.
                py::object defaults = py::reinterpret_borrow<py::object>(f->defaults);
                bind(f, args, nargs, kwnames, bound);
                result = (*f->impl)(bound).release().ptr();
            });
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

// Interned name texts, made once per literal: look-ups in loops create no string. A small
// direct-mapped table by the literal's address answers the repeated look-ups of a loop; the map
// behind it holds every text made.
PyObject *interned(const char *text) {
    struct Slot {
        const char *text;
        PyObject *name;
    };
    static Slot recent[256];
    Slot &slot = recent[(reinterpret_cast<uintptr_t>(text) >> 3) & 255];
    if (slot.text == text) return slot.name;
    static std::unordered_map<const char *, PyObject *> made;
    PyObject *&name = made[text];
    if (!name) name = check(PyUnicode_InternFromString(text));  // kept for the life of the process
    slot = {text, name};
    return name;
}

// A code object for the frames of `name`. Its file is named after the module in angle brackets,
// as for code with no source file: stack walks (traceback, inspect, linecache) would otherwise try
// to read the shared object as source text.
py::object new_code(PyObject *globals, const char *name) {
    PyObject *module = PyDict_GetItemWithError(globals, interned("__name__"));
    if (!module && PyErr_Occurred()) fail();
    py::object filename = module && PyUnicode_Check(module)
                              ? py::reinterpret_steal<py::object>(check(PyUnicode_FromFormat("<%U>", module)))
                              : py::str("<unknown>");
    const char *text = PyUnicode_AsUTF8(filename.ptr());
    if (!text) fail();
    PyCodeObject *code = PyCode_NewEmpty(text, name, 0);
    if (!code) fail();
    code->co_flags |= kOwnCode;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(code));
}

// The running module's namespace, borrowed: the globals of the top frame, which is an
// operation's own whenever this module's code runs.
PyObject *current_globals() {
    PyFrameObject *frame = top_frame();
    if (!own_frame(frame)) throw std::logic_error("module namespace used outside the module's own code");
    return frame->f_globals;
}

// A global name as Python code reads it: the module's globals, then its `__builtins__` (a module
// stands for its dictionary; any other mapping is read by subscript), NameError when neither has
// it. The last look-up of each literal is remembered with the versions of the two dictionaries
// it read, so a loop pays for one look-up as long as neither changes.
py::object load_global(PyObject *globals, const char *text) {
    struct Slot {
        const char *text;
        PyObject *globals;
        uint64_t globals_version;
        PyObject *builtins;  // null: found in the globals
        uint64_t builtins_version;
        PyObject *value;     // borrowed: alive while neither dictionary changed
    };
    static Slot recent[256];
    auto version = [](PyObject *dict) { return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag; };
    Slot &slot = recent[(reinterpret_cast<uintptr_t>(text) >> 3) & 255];
    if (slot.text == text && slot.globals == globals && slot.globals_version == version(globals) &&
        (!slot.builtins || slot.builtins_version == version(slot.builtins)))
        return py::reinterpret_borrow<py::object>(slot.value);

    PyObject *key = interned(text);
    slot.text = nullptr;
    if (PyObject *v = PyDict_GetItemWithError(globals, key)) {
        slot = {text, globals, version(globals), nullptr, 0, v};
        return py::reinterpret_borrow<py::object>(v);
    }
    if (PyErr_Occurred()) fail();
    PyObject *builtins = PyDict_GetItemWithError(globals, interned("__builtins__"));
    if (!builtins) {
        if (PyErr_Occurred()) fail();
        builtins = PyEval_GetBuiltins();  // the frame's, as the interpreter made them
        if (!builtins) fail();
    } else if (PyModule_Check(builtins)) {
        builtins = PyModule_GetDict(builtins);
    }
    if (PyDict_CheckExact(builtins)) {
        if (PyObject *v = PyDict_GetItemWithError(builtins, key)) {
            slot = {text, globals, version(globals), builtins, version(builtins), v};
            return py::reinterpret_borrow<py::object>(v);
        }
        if (PyErr_Occurred()) fail();
    } else {
        if (PyObject *v = PyObject_GetItem(builtins, key)) return py::reinterpret_steal<py::object>(v);
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) fail();
        PyErr_Clear();
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    fail();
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

py::object builtin(const char *name) { return G(name); }  // the same look-up a global name takes

py::dict globals() { return py::reinterpret_borrow<py::dict>(current_globals()); }

py::object G(const char *name) { return load_global(current_globals(), name); }

Unlocked::Unlocked() : state_(PyEval_SaveThread()) {}

Unlocked::~Unlocked() {
    if (_Py_IsFinalizing()) park();
    PyEval_RestoreThread(state_);
}

py::handle name(const char *text) { return interned(text); }

py::object attr(py::handle o, const char *name) {
    return steal(PyObject_GetAttr(o.ptr(), interned(name)));
}

py::object call_method_vector(const char *name, PyObject *const *args, size_t nargs) {
    return steal(PyObject_VectorcallMethod(interned(name), args, nargs, nullptr));
}

py::object call_vector(py::handle callable, PyObject *const *args, size_t nargs) {
    // The slot before the arguments is the caller's, so a bound method may use it.
    return steal(PyObject_Vectorcall(callable.ptr(), args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

py::object make_function(const std::string &name, const std::string &qualname, Params params,
                         const char *doc, Impl impl, py::handle closure) {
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
    f->code = new_code(f->globals, name.c_str()).release().ptr();
    // Its frame is made now, so a first call under memory pressure allocates no frame.
    f->frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(f->code), f->globals, nullptr);
    if (!f->frame) fail();
    Py_CLEAR(f->frame->f_back);
    f->impl = new Impl(std::move(impl));
    PyObject_GC_Track(self.ptr());
    return self;
}

void import(const char *module) {
    py::object top = steal(PyImport_ImportModuleLevel(module, globals().ptr(), nullptr, nullptr, 0));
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
    py::object mod = steal(PyImport_ImportModuleLevel(module, globals().ptr(), nullptr, fromlist.ptr(), 0));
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
        cleanup_hooks();
        // The module's own builtins, as a Python module has them.
        if (!PyDict_GetItemWithError(dict, interned("__builtins__"))) {
            if (PyErr_Occurred()) fail();
            py::object builtins = steal(PyImport_ImportModule("builtins"));
            if (PyDict_SetItem(dict, interned("__builtins__"), PyModule_GetDict(builtins.ptr())) < 0) fail();
        }
        // The body runs in a module frame, as a module's code does.
        Running running;
        py::object code = new_code(dict, "<module>");
        FrameScope frame(nullptr, code.ptr(), dict);
        if (!frame.ok()) fail();
        body();
    }) ? 0 : -1;
}

}  // namespace tk
