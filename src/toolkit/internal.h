// What the toolkit's own files share, and the modules never see.
#pragma once

#include "toolkit.h"

#include <frameobject.h>

#include <cxxabi.h>

#include <new>
#include <stdexcept>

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

// A code object for the frames of `name` in the module whose namespace is `globals`.
py::object new_code(PyObject *globals, const char *name);

// Puts a frame of `code` with `globals` on top of the thread's frames for the lifetime of the
// scope: the kept one of the operation when it is free and nothing else holds it, else a new one.
class FrameScope {
public:
    FrameScope(FunctionObject *owner, PyObject *code, PyObject *globals);
    ~FrameScope();
    bool ok() const { return frame_ != nullptr; }
    FrameScope(const FrameScope &) = delete;
    FrameScope &operator=(const FrameScope &) = delete;

private:
    PyThreadState *ts_;
    PyFrameObject *frame_ = nullptr;
    FunctionObject *owner_ = nullptr;
};

}  // namespace internal
}  // namespace tk
