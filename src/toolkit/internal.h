// What the toolkit's own files share, and the modules never see.
#pragma once

#include "toolkit.h"

#include <frameobject.h>

#include <cxxabi.h>

#include <new>
#include <stdexcept>
#include <string>

namespace tk {
namespace internal {

// Every operation runs in a frame of its own, as a Python function does: the frame carries the
// namespace of the module object that made the operation, and it lives in the thread state that
// threads and greenlets switch, so whatever switches happen inside a callback, the code of an
// operation always reads its own namespace from the top frame. The toolkit's code objects carry
// this flag, so its frames are told apart from the interpreter's.
constexpr int kOwnCode = 0x40000000;

inline PyFrameObject *top_frame() { return _PyThreadState_UncheckedGet()->frame; }

inline bool own_frame(PyFrameObject *frame) { return frame && (frame->f_code->co_flags & kOwnCode); }

[[noreturn]] inline void fail() { throw py::error_already_set(); }

inline PyObject *check(PyObject *o) {
    if (!o) fail();
    return o;
}

inline py::object steal(PyObject *o) { return py::reinterpret_steal<py::object>(check(o)); }

// The interned text of a literal, made once (names.cpp).
PyObject *interned(const char *text);

// The running module's namespace, borrowed (names.cpp).
PyObject *current_globals();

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

// ---------------------------------------------------------------------------------------------
// Thread exit (thread_exit.cpp)

// Operations of this module running on this thread (greenlets of the thread included). Plain
// thread-local words (no C++ initialisation), so each use is one access.
extern __attribute__((tls_model("initial-exec"))) __thread int t_depth;
extern __attribute__((tls_model("initial-exec"))) __thread bool t_watched;

// Puts this thread's exit handler in place.
void watch_thread();
// Looks up the C library's handler chain now, at import, rather than at a first operation.
void warm_thread_exit();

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
// Frames (function.cpp)

// The line of the module body's frames: where a module's code starts.
constexpr int kModuleLine = 1;

// A code object for the frames of `name` in the module whose namespace is `globals`, at `line`,
// which the interpreter itself evaluates. An operation's frames (`params`: the tuple of its
// parameter names) have its parameters as their locals, as a function's frames do, and carry
// `held` more objects (what a function made at run time holds) to its body; the module body's
// (`params` null) have its namespace as their locals.
py::object new_code(PyObject *globals, const char *name, int line, PyObject *params, Py_ssize_t held);

// The code object of the frames of the operation `qualname` made at the definition site `site`
// (null: anywhere) in the module whose namespace is `globals`. Each operation is at a line of its
// own, given in the order in which this module first makes them, after the module body's. One
// made anew at each call of another (a per-value function) keeps its line and its code object,
// as a lambda's code is a constant of the function that makes it: its warnings are one location
// and profilers count its calls as one function's.
py::object operation_code(const void *site, PyObject *globals, const std::string &name, const std::string &qualname,
                          PyObject *params, Py_ssize_t held);

// Runs `body` as a module's code runs: in a frame of the module, whose locals are its namespace
// `globals`, evaluated by the interpreter.
void run_module_body(PyObject *globals, void (*body)());

}  // namespace internal
}  // namespace tk
