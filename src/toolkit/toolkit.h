// The interpreter toolkit: what every extension module of the library needs, written once.
//
// A module body is a C++ function run in the module's exec slot. It imports what it needs into the
// module's namespace, creates ordinary interpreter classes (through their metaclass, so they are
// subclassable, picklable by reference and introspectable) whose operations are C++ lambdas wrapped
// in a small function type that binds like a Python function and carries a readable signature.
//
// Every operation reads module-level names through G() when it runs, so a module attribute that a
// caller replaces at run time takes effect at its next use.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tk {

namespace py = pybind11;
using namespace pybind11::literals;

// ---------------------------------------------------------------------------------------------
// Errors

// Raise `type(message)` as an interpreter error.
[[noreturn]] void raise(py::handle type, const py::object &message);
[[noreturn]] void raise(py::handle type, const char *message);

// Raise `type(message)` while `caught` is being handled: the caught error becomes the new one's
// context and no cause is set, exactly as a `raise` inside an `except` block does.
[[noreturn]] void raise_in_handler(py::handle type, const py::object &message,
                                   const py::error_already_set &caught);

// The built-in exception types, named as the interpreter names them.
inline py::handle Exception() { return PyExc_Exception; }
inline py::handle TypeError() { return PyExc_TypeError; }
inline py::handle ValueError() { return PyExc_ValueError; }
inline py::handle KeyError() { return PyExc_KeyError; }
inline py::handle OSError() { return PyExc_OSError; }
inline py::handle DeprecationWarning() { return PyExc_DeprecationWarning; }

// ---------------------------------------------------------------------------------------------
// Small interpreter operations that pybind11 spells differently from the interpreter.

// `bool(o)`: the interpreter's truth value (an error such as numpy's ambiguous truth propagates).
bool truth(py::handle o);
// `a == b` followed by its truth value, with no identity shortcut.
bool eq(py::handle a, py::handle b);
bool ne(py::handle a, py::handle b);
bool lt(py::handle a, py::handle b);
bool le(py::handle a, py::handle b);
bool gt(py::handle a, py::handle b);
bool ge(py::handle a, py::handle b);
// The comparison's own result (element-wise for arrays and series): `a == b`, `a < b`, ...
py::object richcompare(py::handle a, py::handle b, int op);
inline py::object equal(py::handle a, py::handle b) { return richcompare(a, b, Py_EQ); }
// `isinstance(o, cls)` and `issubclass(a, b)` (a class may be a tuple of classes), `str(o)`.
// pybind11 already gives `py::len`, `py::repr`, `py::hasattr` and `py::getattr(o, name, default)`.
bool isinstance_of(py::handle o, py::handle cls);
bool issubclass(py::handle a, py::handle b);
py::str str(py::handle o);
// `a in b`.
bool contains(py::handle container, py::handle item);
// Arithmetic as the interpreter does it (numpy scalars and arrays stay what they are).
py::object add(py::handle a, py::handle b);
py::object sub(py::handle a, py::handle b);
py::object mul(py::handle a, py::handle b);
py::object truediv(py::handle a, py::handle b);
py::object floordiv(py::handle a, py::handle b);
py::object neg(py::handle a);
py::object invert(py::handle a);  // `~a` (boolean masks)
py::object and_(py::handle a, py::handle b);  // `a & b`
py::object or_(py::handle a, py::handle b);   // `a | b`
// `"text".format(args...)`.
template <class... A>
py::str format(const char *text, A &&...args) {
    return py::str(text).attr("format")(std::forward<A>(args)...);
}
// `o[key]` and `o[key] = value` as expressions that return objects.
py::object getitem(py::handle o, py::handle key);
void setitem(py::handle o, py::handle key, py::handle value);
// `list(o)`, `tuple(o)`, and iteration into a C++ vector of objects.
py::list list(py::handle o);
std::vector<py::object> items(py::handle iterable);
// `x1, ..., xn = value`, with the interpreter's own errors for the wrong number of items.
std::vector<py::object> unpack(py::handle value, size_t n);
// `super(cls, self)`.
py::object super(py::handle cls, py::handle self);
// A builtin by name (`range`, `round`, `sorted`, ...), looked up when called, as Python code
// reads it: the module's globals first (so a patched `open` is seen), then its `__builtins__`.
py::object builtin(const char *name);

// ---------------------------------------------------------------------------------------------
// Module globals

// The namespace of the module whose body or operation is running (each operation runs in a frame
// with the namespace of the module object that created it, as a Python function with its
// __globals__).
py::dict globals();
// A module-level name, looked up now (then among the module's builtins), like a global name in
// Python code.
py::object G(const char *name);

// Releases the interpreter lock for the scope's lifetime, around work that touches no interpreter
// object. A thread other than the finalising one that would take it back while the interpreter is
// finalising is parked (blocked for ever, its frames intact) for the process exit to end, as the
// interpreter ends its daemon threads.
class Unlocked {
public:
    Unlocked();
    ~Unlocked() noexcept(false);
    Unlocked(const Unlocked &) = delete;
    Unlocked &operator=(const Unlocked &) = delete;

private:
    PyThreadState *state_;
};

// ---------------------------------------------------------------------------------------------
// Look-ups and calls for per-value paths: names are interned once per literal, calls go through
// vectorcall without building a tuple. Names given to G(), builtin(), name() and attr() are
// literals: the text is remembered by its address.

// The interned text `text`, made once.
py::handle name(const char *text);
// `o.name`.
py::object attr(py::handle o, const char *name);
// `args` must be preceded by one slot that the callee may overwrite.
py::object call_vector(py::handle callable, PyObject *const *args, size_t nargs);
py::object call_method_vector(const char *name, PyObject *const *args, size_t nargs);
// `o.name(args...)`, with no bound method made in between.
template <class... A>
py::object call_method(py::handle o, const char *name, const A &...args) {
    PyObject *raw[] = {o.ptr(), py::handle(args).ptr()...};
    return call_method_vector(name, raw, sizeof...(A) + 1);
}
// `callable(args...)` with positional arguments.
template <class... A>
py::object call(py::handle callable, const A &...args) {
    PyObject *raw[] = {nullptr, py::handle(args).ptr()...};
    return call_vector(callable, raw + 1, sizeof...(A));
}

// ---------------------------------------------------------------------------------------------
// Operations

// One parameter: a name and, optionally, a default created once, when the operation is created.
struct Param {
    Param(const char *n) : name(n) {}
    Param(const char *n, py::object d) : name(n), dflt(std::move(d)), has_default(true) {}
    std::string name;
    py::object dflt;
    bool has_default = false;
};
using Params = std::vector<Param>;

// The C++ side of an operation: the bound arguments, one per parameter, in parameter order.
using Impl = std::function<py::object(PyObject *const *args)>;

// Creates a function object named `name` (qualified `qualname`) of the running module; `closure`
// is the cell of the class a method belongs to; `site` tells apart where in the C++ code it is
// defined (with the qualname, it gives its frames their line and code; null: the qualname alone).
py::object make_function(const std::string &name, const std::string &qualname, Params params,
                         const char *doc, Impl impl, py::handle closure = py::handle(),
                         const void *site = nullptr);

namespace detail {
template <class T>
struct arity : arity<decltype(&T::operator())> {};
template <class C, class R, class... A>
struct arity<R (C::*)(A...) const> {
    static constexpr size_t value = sizeof...(A);
};
template <class C, class R, class... A>
struct arity<R (C::*)(A...)> {
    static constexpr size_t value = sizeof...(A);
};

template <class F, size_t... I>
py::object invoke(F &f, PyObject *const *a, std::index_sequence<I...>) {
    using R = decltype(f(py::reinterpret_borrow<py::object>(a[I])...));
    if constexpr (std::is_void_v<R>) {
        f(py::reinterpret_borrow<py::object>(a[I])...);
        return py::none();
    } else {
        return py::object(f(py::reinterpret_borrow<py::object>(a[I])...));
    }
}

// The definition site of the operations whose body is `F`: each lambda expression has a type of
// its own.
template <class F>
const void *site() {
    static const char id = 0;
    return &id;
}

template <class F>
Impl wrap(size_t nparams, const std::string &name, F f) {
    constexpr size_t n = arity<F>::value;
    if (n != nparams) {
        throw std::logic_error("operation " + name + " declares " + std::to_string(nparams) +
                               " parameters but its body takes " + std::to_string(n));
    }
    return [f = std::move(f)](PyObject *const *a) mutable {
        return invoke(f, a, std::make_index_sequence<n>{});
    };
}
}  // namespace detail

// A module-level function.
template <class F>
py::object function(const char *name, Params params, const char *doc, F f) {
    auto impl = detail::wrap(params.size(), name, std::move(f));
    return make_function(name, name, std::move(params), doc, std::move(impl), py::handle(), detail::site<F>());
}

// ---------------------------------------------------------------------------------------------
// Functions made at run time that hold Python objects

// The Python objects a function made at run time holds. The function object keeps them as a
// Python closure keeps its cells, so the collector visits and clears them with it; its body takes
// them as leading arguments, before the parameters. The body itself captures no Python object:
// an edge hidden in a C++ lambda is one the collector cannot see, and a cycle through it is never
// freed.
struct Captured {
    py::tuple objects;
};
template <class... A>
Captured captured(const A &...objects) {
    return Captured{py::make_tuple(objects...)};
}

py::object make_closure(const std::string &name, const std::string &qualname, Params params, const char *doc,
                        Captured captured, Impl impl, const void *site = nullptr);

// A function of the running module whose body `f` takes the captured objects, then the parameters.
template <class F>
py::object function(const char *name, Params params, const char *doc, Captured held, F f) {
    static_assert(std::is_empty_v<F>, "the body takes what it holds from Captured, not from its own captures");
    auto impl = detail::wrap(held.objects.size() + params.size(), name, std::move(f));
    return make_closure(name, name, std::move(params), doc, std::move(held), std::move(impl), detail::site<F>());
}

// The builtin form of an operation of one parameter, for a compiled loop that calls it per value
// (pandas' `Series.apply`): such loops call a one-argument builtin with the value itself, and
// anything else through an argument tuple. Each call enters the operation as any call does (its
// frame, its module's namespace); the builtin holds the operation, so the collector still sees
// what it holds.
py::object one_argument(const py::object &function);

// ---------------------------------------------------------------------------------------------
// Module body

// `import a.b` (binds `a`), `import a.b as c` (binds the submodule), `from a import x, y`.
void import(const char *module);
void import_as(const char *module, const char *as);
void from_import(const char *module, std::initializer_list<const char *> names);
// Binds a module-level name.
void set_global(const char *name, py::handle value);

// `warnings_module.warn(message, category)` as the running module's own code would issue it:
// attributed to this module (so `module=` filters and its `__warningregistry__` apply), not to
// the Python frame that called into it.
void warn(const py::object &warnings_module, const py::object &message, py::handle category);

// The class a method belongs to, as its `__class__` cell names it. Its methods hold the cell (so
// the collector sees it), so only the methods of that class may capture and dereference this.
class ClassRef {
public:
    explicit ClassRef(PyObject *cell) : cell_(cell) {}
    py::object operator*() const;

private:
    PyObject *cell_;  // borrowed
};

// A class being created. Its namespace comes from the metaclass's `__prepare__`, so it is the
// enumeration namespace for an `Enum` base; `create()` calls the metaclass with the complete
// namespace, then binds the class in the module.
class ClassDef {
public:
    // `metaclass` is the class statement's `metaclass=` keyword (none: `type`); the most derived
    // of it and the bases' metaclasses makes the class, as the interpreter picks it.
    ClassDef(const char *name, py::tuple bases = py::tuple(), const char *doc = nullptr,
             py::object metaclass = py::object());

    // The class object once created; its operations capture this to name their own class.
    ClassRef self_ref() const { return ClassRef(cell_.ptr()); }

    // A class attribute (or enumeration member) in namespace order.
    ClassDef &attr(const char *name, py::handle value);
    py::object get(const char *name) const;

    template <class F>
    ClassDef &def(const char *name, Params params, const char *doc, F f) {
        return add(name, method(name, std::move(params), doc, std::move(f)));
    }
    template <class F>
    ClassDef &def_static(const char *name, Params params, const char *doc, F f) {
        return add(name, builtin("staticmethod")(method(name, std::move(params), doc, std::move(f))));
    }
    template <class F>
    ClassDef &def_class(const char *name, Params params, const char *doc, F f) {
        return add(name, builtin("classmethod")(method(name, std::move(params), doc, std::move(f))));
    }
    // An operation marked with `abc.abstractmethod`.
    template <class F>
    ClassDef &def_abstract(const char *name, Params params, const char *doc, F f) {
        auto fn = method(name, std::move(params), doc, std::move(f));
        return add(name, py::module_::import("abc").attr("abstractmethod")(fn));
    }

    // Annotations of an operation already defined, as a def statement keeps them in
    // `__annotations__` (and so in its signature).
    ClassDef &annotate(const char *name, py::dict annotations);

    py::object create();

private:
    template <class F>
    py::object method(const char *name, Params params, const char *doc, F f) {
        auto impl = detail::wrap(params.size(), name, std::move(f));
        return make_function(name, qualname_ + "." + name, std::move(params), doc, std::move(impl), cell_,
                             detail::site<F>());
    }
    ClassDef &add(const char *name, py::handle value);

    std::string name_, qualname_;
    py::tuple bases_;
    py::object meta_, ns_;
    py::object cell_;
};

// An exception type derived from `base` with an empty body.
py::object exception_class(const char *name, py::handle base);

// Runs `body` as the exec slot of `module`, turning a C++ exception into the import's error.
int exec_module(PyObject *module, void (*body)());

}  // namespace tk

// Defines the module's init function, which returns its definition (multi-phase initialisation);
// the interpreter then runs BODY in the exec slot.
#define TK_MODULE(NAME, DOTTED, BODY)                                                         \
    static int tk_exec_##NAME(PyObject *m) { return ::tk::exec_module(m, BODY); }             \
    static PyModuleDef_Slot tk_slots_##NAME[] = {                                             \
        {Py_mod_exec, reinterpret_cast<void *>(tk_exec_##NAME)}, {0, nullptr}};               \
    static PyModuleDef tk_def_##NAME = {PyModuleDef_HEAD_INIT, DOTTED, nullptr, 0, nullptr,   \
                                        tk_slots_##NAME, nullptr, nullptr, nullptr};          \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##NAME() {                                    \
        return PyModuleDef_Init(&tk_def_##NAME);                                              \
    }
