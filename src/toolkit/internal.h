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

inline PyFrameObject *top_frame() { return PyThreadState_Get()->frame; }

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

// Operations of this module running on this thread (greenlets of the thread included).
extern __attribute__((tls_model("initial-exec"))) thread_local int t_depth;
extern __attribute__((tls_model("initial-exec"))) thread_local bool t_watched;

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

struct FunctionObject;

// The line of the module body's frames: where a module's code starts.
constexpr int kModuleLine = 1;

// A code object for the frames of `name` in the module whose namespace is `globals`, at `line`.
// An operation's (`function`) frames have locals of their own, as a function's do; the module
// body's locals are its namespace.
py::object new_code(PyObject *globals, const char *name, int line, bool function);

// The code object of the frames of the operation `qualname` made at the definition site `site`
// (null: anywhere) in the module whose namespace is `globals`. Each operation is at a line of its
// own, given in the order in which this module first makes them, after the module body's. One
// made anew at each call of another (a per-value function) keeps its line and its code object,
// as a lambda's code is a constant of the function that makes it: its warnings are one location
// and profilers count its calls as one function's.
py::object operation_code(const void *site, PyObject *globals, const std::string &name, const std::string &qualname);

// Puts a frame of `code` with `globals` on top of the thread's frames for the lifetime of the
// scope: the kept one of the operation when it is free and nothing else holds it, else a new one.
//
// The code that runs in it sends the profile function the events a Python frame sends: the call
// event once its arguments are bound, the return event while it is still the top frame. With no
// profile or trace function set, each costs one test of the thread state, as in the interpreter.
class FrameScope {
public:
    FrameScope(FunctionObject *owner, PyObject *code, PyObject *globals);
    ~FrameScope();
    bool ok() const { return frame_ != nullptr; }

    // The call event; false, with the profile function's error pending, when it raised: the
    // call then fails with that error, and no return event follows.
    bool call_event() {
        if (ts_->use_tracing) return send_call();
        running_ = true;
        return true;
    }
    // The return event, with `result` (null: an error is pending and leaving the frame). Gives
    // `result`, or null with the profile function's error when it raised.
    PyObject *return_event(PyObject *result) {
        return running_ && ts_->use_tracing ? send_return(result) : result;
    }

    FrameScope(const FrameScope &) = delete;
    FrameScope &operator=(const FrameScope &) = delete;

private:
    bool send_call();
    PyObject *send_return(PyObject *result);

    PyThreadState *ts_;
    PyFrameObject *frame_ = nullptr;
    FunctionObject *owner_ = nullptr;
    bool running_ = false;  // the call event went through: the return event is due
};

}  // namespace internal
}  // namespace tk
