// Names: interned texts, the running module's namespace and global look-ups as Python code makes
// them, attribute look-ups and calls for per-value paths, and the module body's imports.
#include "internal.h"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace tk {
namespace internal {

namespace {

// Interned name texts, made once per literal: look-ups in loops create no string. A small
// direct-mapped table by the literal's address answers the repeated look-ups of a loop; the map
// behind it holds every text made.
struct InternedSlot {
    const char *text;
    PyObject *name;
};
InternedSlot g_recent_names[256];

// Kept out of line, so the hit of the table costs a look and no call frame.
__attribute__((noinline)) PyObject *intern_now(const char *text, InternedSlot &slot) {
    static std::unordered_map<const char *, PyObject *> made;
    PyObject *&name = made[text];
    if (!name) name = check(PyUnicode_InternFromString(text));  // kept for the life of the process
    slot = {text, name};
    return name;
}

}  // namespace

PyObject *interned(const char *text) {
    InternedSlot &slot = g_recent_names[(reinterpret_cast<uintptr_t>(text) >> 3) & 255];
    if (slot.text == text) return slot.name;
    return intern_now(text, slot);
}

// The running module's namespace, borrowed: the globals of the top frame, which is an
// operation's own whenever this module's code runs.
PyObject *current_globals() {
    PyFrameObject *frame = top_frame();
    if (!own_frame(frame)) throw std::logic_error("module namespace used outside the module's own code");
    return frame->f_globals;
}

namespace {

// A global name as Python code reads it: the module's globals, then its `__builtins__` (a module
// stands for its dictionary; any other mapping is read by subscript), NameError when neither has
// it. The last look-up of each literal is remembered with the versions of the two dictionaries
// it read, so a loop pays for one look-up as long as neither changes.
struct GlobalSlot {
    const char *text;
    PyObject *globals;
    uint64_t globals_version;
    PyObject *builtins;  // null: found in the globals
    uint64_t builtins_version;
    PyObject *value;     // borrowed: alive while neither dictionary changed
};
GlobalSlot g_recent_globals[256];

inline uint64_t version(PyObject *dict) { return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag; }

// The look-up itself, kept out of line so a remembered one costs no call frame.
__attribute__((noinline)) py::object load_global_now(PyObject *globals, const char *text, GlobalSlot &slot) {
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

py::object load_global(PyObject *globals, const char *text) {
    GlobalSlot &slot = g_recent_globals[(reinterpret_cast<uintptr_t>(text) >> 3) & 255];
    if (slot.text == text && slot.globals == globals && slot.globals_version == version(globals) &&
        (!slot.builtins || slot.builtins_version == version(slot.builtins)))
        return py::reinterpret_borrow<py::object>(slot.value);
    return load_global_now(globals, text, slot);
}


}  // namespace
}  // namespace internal

using namespace internal;

py::object builtin(const char *name) { return G(name); }  // the same look-up a global name takes

py::dict globals() { return py::reinterpret_borrow<py::dict>(current_globals()); }

py::object G(const char *name) { return load_global(current_globals(), name); }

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

}  // namespace tk
