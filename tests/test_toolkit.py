"""Behaviours of the shared interpreter layer that show best directly."""


def test_failed_from_import_reads_like_the_interpreters(python_in_subprocess):
    out = python_in_subprocess("""
        import warnings
        import sklearn.metrics
        del sklearn.metrics.accuracy_score
        try:
            from sklearn.metrics import accuracy_score
        except ImportError as e:
            expected = (str(e), e.name, e.path)
        try:
            import service.core.entity.kestrum
        except ImportError as e:
            print((str(e), e.name, e.path) == expected)
        # the warnings filter of the module body was installed before the failing import
        print(warnings.filters[0] == ("ignore", None, DeprecationWarning, None, 0))
    """)
    assert out.split() == ["True", "True"]


def test_unpacking_errors_read_like_the_interpreters():
    import pandas as pd
    import pytest
    from service.core.entity.kestrum import DriftDetectionModel

    model = DriftDetectionModel("y", ["a"])
    frame = pd.DataFrame({"a": [1]})
    for result in [(1,), (1, 2, 3), 5]:
        try:
            first, second = result
        except (TypeError, ValueError) as e:
            expected = (type(e), str(e))
        with pytest.raises(expected[0]) as info:
            model._split_and_score(lambda batch: result, frame, 10, False)
        assert str(info.value) == expected[1]


# ---------------------------------------------------------------------------------------------
# Operations behave as the module's own Python functions would, under unusual but legitimate use.
# Each runs in a fresh interpreter where the process itself could die.

def test_runaway_recursion_through_an_operation_raises_recursion_error(python_process):
    done = python_process("""
        from service.runtime.indirect_bias.utils.pellorin import IndirectBiasUtil

        class Sub(IndirectBiasUtil):
            @classmethod
            def is_protected_attribute(cls, configuration, attribute):
                return cls.skip_perturbation(configuration, attribute)

        try:
            Sub.skip_perturbation({}, "a")
        except RecursionError as e:
            print("RecursionError", e)
    """)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.startswith("RecursionError maximum recursion depth exceeded")


def test_first_error_under_memory_pressure_is_an_ordinary_error(python_process):
    # The address space is capped just above what is in use and filled, by the interpreter's
    # allocator and by malloc, before the module's first error is raised.
    done = python_process("""
        import ctypes, os, resource
        from service.runtime.indirect_bias.utils.pellorin import IndirectBiasUtil

        in_use = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (in_use + (64 << 20), resource.RLIM_INFINITY))
        hog = []
        for size in (1 << 16, 1 << 12, 1 << 8, 16):
            try:
                while True:
                    hog.append(bytearray(size))
            except MemoryError:
                pass
        malloc = ctypes.CDLL(None).malloc
        malloc.restype = ctypes.c_void_p
        for size in (1 << 12, 256, 32):
            while malloc(size):
                pass
        seen = []
        for _ in range(3):
            try:
                IndirectBiasUtil.get_numerical_range("x")
            except (MemoryError, ValueError) as e:
                seen.append(type(e).__name__)
        del hog
        print(seen)
    """)
    if done.returncode == 1 and done.stderr.rstrip().endswith("MemoryError"):
        # Memory may be too short for the interpreter itself to handle the error (a plain Python
        # function raising here fails the same way): then the error it had to handle is the
        # operation's own, and the process still ends with an ordinary error, not a signal.
        first = [line for line in done.stderr.splitlines() if line and not line.startswith((" ", "Traceback"))][0]
        assert first == "MemoryError" or first.startswith("ValueError"), done.stderr[-2000:]
        return
    assert done.returncode == 0, done.stderr[-2000:]
    seen = eval(done.stdout)
    assert len(seen) == 3 and set(seen) <= {"MemoryError", "ValueError"}


def test_function_type_refuses_what_python_functions_refuse(python_process):
    done = python_process("""
        import gc, pickle, weakref
        from service.core.entity.kestrum import DriftDetectionModel

        def python_function():
            pass

        f = DriftDetectionModel.__init__
        try:
            type(f)()
        except TypeError as e:
            print("new:", e)
        for name in ("__name__", "__qualname__"):
            for action in (lambda: delattr(python_function, name), lambda: delattr(f, name),
                           lambda: setattr(python_function, name, 12345), lambda: setattr(f, name, 12345),
                           lambda: setattr(f, name, b"bytes")):
                try:
                    action()
                    print("accepted")
                except TypeError as e:
                    print(e)
        print(repr(f).startswith("<function DriftDetectionModel.__init__ at "), f.__name__, f.__qualname__)
        print(pickle.loads(pickle.dumps(f)) is f, str(f.__signature__))
        f.__name__ = "renamed"
        try:
            DriftDetectionModel()
        except TypeError as e:
            print(e)
        f.__name__ = "__init__"
        for target in (python_function, DriftDetectionModel):
            try:
                target(**{"\\udc80": 1})
            except TypeError as e:
                print(ascii(str(e)).replace("python_function", "__init__"))
        print(weakref.ref(f)() is f)
        print(all(any(x is r for r in gc.get_referents(f))
                  for x in (f.__globals__, f.__defaults__)))
    """)
    assert done.returncode == 0, done.stderr[-2000:]
    must = "__name__ must be set to a string object"
    qmust = "__qualname__ must be set to a string object"
    assert done.stdout.splitlines() == [
        "new: cannot create 'toolkit.function' instances",
        must, must, must, must, must,
        qmust, qmust, qmust, qmust, qmust,
        "True __init__ DriftDetectionModel.__init__",
        "True (self, label_column, feature_columns, categorical_columns=[])",
        "renamed() missing 2 required positional arguments: 'label_column' and 'feature_columns'",
        "\"__init__() got an unexpected keyword argument '\\udc80'\"",
        "\"__init__() got an unexpected keyword argument '\\udc80'\"",
        "True",
        "True",
    ]


def test_each_module_object_keeps_its_own_namespace(python_process):
    done = python_process("""
        import gc, sys
        import pandas as pd
        import service.core.entity.kestrum as first

        del sys.modules["service.core.entity.kestrum"]
        import service.core.entity.kestrum as second
        print(first is not second, first.DriftException is not second.DriftException)

        # An operation raises the error class of its own module object.
        try:
            first.DriftDetectionModel("y", ["a"])._balance_data(pd.DataFrame({"a": [1]}), pd.Series([1]))
        except first.DriftException:
            print("own error")

        # A name replaced on one module object affects only that object's operations.
        class OldSklearn:
            __version__ = "1.0.0"
        first.sklearn = OldSklearn
        for module in (first, second):
            try:
                module.DriftDetectionModel("y", ["a"])
                print("trained")
            except module.DriftException as e:
                print(e)

        # A later import that fails leaves the module object in use working.
        del sys.modules["service.core.entity.kestrum"]
        import sklearn.metrics
        saved = sklearn.metrics.accuracy_score
        del sklearn.metrics.accuracy_score
        try:
            import service.core.entity.kestrum
        except ImportError:
            print("import failed")
        sklearn.metrics.accuracy_score = saved
        print(type(second.DriftDetectionModel("y", ["a"])).__name__)

        # Module objects no one refers to are freed with their classes.
        def classes():
            gc.collect()
            return sum(1 for o in gc.get_objects()
                       if isinstance(o, type) and o.__module__ == "service.core.entity.kestrum")
        sys.modules.pop("service.core.entity.kestrum", None)
        import service.core.entity.kestrum
        one = classes()
        for _ in range(20):
            del sys.modules["service.core.entity.kestrum"]
            import service.core.entity.kestrum
        del first, second, module
        print(classes() - one <= 0, one)
    """)
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stdout.splitlines()
    assert lines[:6] == [
        "True True", "own error",
        "Unsupported version 1.0.0 of scikit-learn. Use a minor version of 0.24.x.", "trained",
        "import failed", "DriftDetectionModel"]
    assert lines[6].startswith("True ")


def test_a_cycle_through_a_function_is_collected(python_process):
    done = python_process("""
        import gc, sys, weakref
        import service.core.entity.kestrum as kestrum

        class Payload:
            pass

        f = kestrum.DriftDetectionModel.__init__
        through_dict, through_defaults, through_annotations = Payload(), Payload(), Payload()
        through_dict.f = f
        f.__dict__["payload"] = through_dict
        through_defaults.f = f
        f.__defaults__[0].append(through_defaults)
        through_annotations.f = f
        f.__annotations__["x"] = through_annotations
        alive = [weakref.ref(p) for p in (through_dict, through_defaults, through_annotations)]
        del through_dict, through_defaults, through_annotations, f, kestrum
        del sys.modules["service.core.entity.kestrum"], sys.modules["service.core.entity"].kestrum
        gc.collect()
        print([ref() is None for ref in alive])
    """)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "[True, True, True]"


def test_builtins_come_from_the_module_not_the_caller():
    from service.runtime.indirect_bias.utils.pellorin import IndirectBiasUtil

    assert eval("U.get_numeric_value('2.5')", {"U": IndirectBiasUtil, "__builtins__": {}}) == 2.5
    fake = {"float": lambda value: 99.0, "int": lambda value: 99}
    assert eval("U.get_numeric_value('3')", {"U": IndirectBiasUtil, "__builtins__": fake}) == 3


def test_a_thread_ended_by_the_runtime_inside_an_operation_passes_through(python_process):
    # The thread ends while it holds the interpreter lock, so the main thread cannot go on: the
    # watchdog ends the process once the thread is gone. A thread that swallowed the unwinding
    # would abort the whole process instead.
    done = python_process("""
        import ctypes, faulthandler, threading, time
        from service.runtime.indirect_bias.utils.pellorin import IndirectBiasUtil

        class Sub(IndirectBiasUtil):
            @classmethod
            def is_protected_attribute(cls, configuration, attribute):
                ctypes.PyDLL(None).pthread_exit(None)

        faulthandler.dump_traceback_later(3, exit=True)
        threading.Thread(target=Sub.skip_perturbation, args=({}, "a"), daemon=True).start()
        time.sleep(30)
    """)
    assert "exception not rethrown" not in done.stderr
    assert done.returncode == 1 and done.stderr.startswith("Timeout"), done.stderr[-2000:]


# ---------------------------------------------------------------------------------------------
# Global names, builtins and function attributes, each held against the same code in Python.

import builtins as _builtins
import sys as _sys
import types as _types
import typing as _typing

import pytest as _pytest

_MIRROR = """
def get_numeric_value(value):
    float_value = float(value)
    if float_value.is_integer():
        return int(float_value)
    return float_value

class DriftDetectionModel:
    def __init__(self, label_column, feature_columns, categorical_columns=[]):
        self.categorical_columns = categorical_columns
"""


def _outcome(call):
    try:
        return "returns", call()
    except Exception as e:  # the error itself is the answer
        return type(e).__name__, str(e)


class _Missing(dict):
    def __missing__(self, key):
        return lambda value: 42.0


@_pytest.mark.parametrize("name, value", [
    ("float", lambda value: 7.0),                                            # a patched builtin
    ("__builtins__", _types.MappingProxyType(_builtins.__dict__)),           # any mapping
    ("__builtins__", _types.MappingProxyType({})),                           # a mapping without it
    ("__builtins__", _Missing()),                                            # a dict subclass
    ("__builtins__", _builtins),                                             # a module: its dict
    ("__builtins__", 5),                                                     # not subscriptable
])
def test_global_names_are_read_as_python_reads_them(monkeypatch, name, value):
    from service.runtime.indirect_bias.utils import pellorin

    mirror = _types.ModuleType("mirror")
    exec(_MIRROR, mirror.__dict__)
    for module in (mirror, pellorin):
        monkeypatch.setattr(module, name, value, raising=False)
    expected = _outcome(lambda: mirror.get_numeric_value("3"))
    assert _outcome(lambda: pellorin.IndirectBiasUtil.get_numeric_value("3")) == expected


def test_a_builtin_patched_in_the_module_is_what_the_operation_calls(tmp_path):
    from unittest import mock
    from service.core.entity import kestrum

    opened = []

    def spy_open(*args, **kwargs):
        opened.append(args[0])
        return open(*args, **kwargs)

    with mock.patch("service.core.entity.kestrum.open", spy_open, create=True):
        kestrum.DriftDetectionModel.create_model_tar(None, None, {}, str(tmp_path), "k.tar.gz")
    assert opened and (tmp_path / "k.tar.gz").exists()


@_pytest.fixture
def init_functions():
    from service.core.entity.kestrum import DriftDetectionModel

    mirror = _types.ModuleType("mirror")
    exec(_MIRROR, mirror.__dict__)
    pair = (mirror.DriftDetectionModel, DriftDetectionModel)
    names = ("__defaults__", "__kwdefaults__", "__annotations__")
    saved = {name: getattr(DriftDetectionModel.__init__, name) for name in names}
    yield pair
    for name, value in saved.items():
        setattr(DriftDetectionModel.__init__, name, value)


def _assign(attribute, value):
    def change(cls):
        if value is delattr:
            delattr(cls.__init__, attribute)
        else:
            setattr(cls.__init__, attribute, value)
    return change


@_pytest.mark.parametrize("change, use", [
    (lambda cls: None, lambda cls: (cls.__init__.__defaults__, cls.__init__.__kwdefaults__)),
    (_assign("__defaults__", (["colour"],)), lambda cls: cls("y", ["a"]).categorical_columns),
    (_assign("__defaults__", ("extra", ["colour"])), lambda cls: cls("y", ["a"]).categorical_columns),
    (_assign("__defaults__", ()), lambda cls: (cls.__init__.__defaults__, cls("y", ["a"]))),
    (_assign("__defaults__", None), lambda cls: (cls.__init__.__defaults__, cls("y", ["a"]))),
    (_assign("__defaults__", delattr), lambda cls: (cls.__init__.__defaults__, cls("y", ["a"]))),
    (_assign("__defaults__", [1]), lambda cls: cls.__init__.__defaults__),
    (_assign("__kwdefaults__", {}), lambda cls: cls.__init__.__kwdefaults__),
    (_assign("__kwdefaults__", 3), lambda cls: cls.__init__.__kwdefaults__),
    (_assign("__annotations__", None), lambda cls: cls.__init__.__annotations__),
    (_assign("__annotations__", {"label_column": "str"}), lambda cls: _typing.get_type_hints(cls.__init__)),
    (_assign("__annotations__", ()), lambda cls: cls.__init__.__annotations__),
    (lambda cls: None, lambda cls: (cls.__init__.__annotations__, _typing.get_type_hints(cls.__init__))),
])
def test_function_attributes_behave_as_pythons(init_functions, change, use):
    answers = []
    for cls in init_functions:
        answers.append(_outcome(lambda: (change(cls), use(cls))[1]))
    python, operation = answers
    if python[0] == "returns" and isinstance(python[1], tuple):
        # instances of two different classes: compare what is not the instance itself
        python = (python[0], tuple(x if not hasattr(x, "categorical_columns") else x.categorical_columns
                                   for x in python[1]))
        operation = (operation[0], tuple(x if not hasattr(x, "categorical_columns") else x.categorical_columns
                                         for x in operation[1]))
    assert operation == python


def test_type_hints_of_annotated_operations_are_their_annotations():
    from service.core.constraints.calvaris import NumericDistributionConstraint

    operation = NumericDistributionConstraint.learn_constraints
    assert _typing.get_type_hints(operation) == operation.__annotations__ != {}


def test_stack_walks_inside_a_callback_show_the_operations_frame():
    import inspect
    import traceback
    import warnings

    from service.runtime.indirect_bias.utils.pellorin import IndirectBiasUtil

    seen = {}

    class Sub(IndirectBiasUtil):
        @classmethod
        def is_protected_attribute(cls, configuration, attribute):
            seen["extract"] = [(f.filename, f.name) for f in traceback.extract_stack()[-2:]]
            seen["inspect"] = [(f.filename, f.function) for f in inspect.stack()[:2]]
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                warnings.warn("from the callback", UserWarning, stacklevel=2)
            seen["warning"] = (caught[0].filename, caught[0].lineno)
            seen["line"] = _sys._getframe(1).f_lineno
            return False

    Sub.skip_perturbation({}, "a")
    own = "<service.runtime.indirect_bias.utils.pellorin>"
    assert seen["extract"][0] == (own, "skip_perturbation")
    assert seen["inspect"][1] == (own, "skip_perturbation")
    assert seen["warning"] == (own, seen["line"])


# ---------------------------------------------------------------------------------------------
# Operation frames under profilers, debuggers and the warnings registry, as a function's frames

_PELLORIN = "<service.runtime.indirect_bias.utils.pellorin>"


def _protected(answer):
    """A subclass whose callback, called by the operation `skip_perturbation`, gives `answer`
    (raises it when it is an exception)."""
    from service.runtime.indirect_bias.utils.pellorin import IndirectBiasUtil

    class Sub(IndirectBiasUtil):
        @classmethod
        def is_protected_attribute(cls, configuration, attribute):
            if isinstance(answer, BaseException):
                raise answer
            return answer

        @classmethod
        def co_related_attributes_exist(cls, configuration, attribute):
            return False

    return Sub


@_pytest.mark.parametrize("profiler", ["profile", "cProfile"])
def test_profilers_list_each_operation_by_its_name(profiler):
    import importlib
    import pstats

    import numpy as np
    import pandas as pd

    from service.runtime.indirect_bias.utils.jorvath import MappingUtil

    frame = pd.DataFrame({"c": np.random.RandomState(0).choice(["x", "y"], 60)})
    p = importlib.import_module(profiler).Profile()
    expected = MappingUtil.get_mapping_for_co_related_attributes(frame, ["c"])
    assert p.runcall(MappingUtil.get_mapping_for_co_related_attributes, frame, ["c"]) == expected
    listed = {(name, calls) for (file, _, name), (_, calls, *_) in pstats.Stats(p).stats.items()
              if file == "<service.runtime.indirect_bias.utils.jorvath>"}
    assert ("get_mapping_for_co_related_attributes", 1) in listed


def _raise_at(event):
    def profile_function(frame, what, arg):
        if what == event and frame.f_code.co_filename == _PELLORIN:
            raise KeyError("from the profile function")
    return profile_function


@_pytest.mark.parametrize("answer, args, other, events, outcome", [
    (True, ({}, "a"), None, [("call", None), ("return", True)], True),
    (ValueError("callback"), ({}, "a"), None, [("call", None), ("return", None)], ValueError),
    (True, ({},), None, [], TypeError),  # binding fails before the frame runs: no event
    (True, ({}, "a"), _raise_at("call"), [("call", None)], KeyError),
    (True, ({}, "a"), _raise_at("return"), [("call", None), ("return", True)], KeyError),
], ids=["returns", "raises", "binding-error", "profiler-raises-at-call", "profiler-raises-at-return"])
@_pytest.mark.parametrize("setter", ["sys", "threading"])
def test_a_profile_function_gets_the_events_of_a_python_functions_frame(answer, args, other, events,
                                                                        outcome, setter):
    import threading

    cls, quiet = _protected(answer), _protected(False)
    seen, outcomes = [], []

    def profile_function(frame, what, arg):
        if frame.f_code.co_filename == _PELLORIN:
            seen.append((what, arg, frame.f_code.co_name, frame.f_back.f_code.co_name))
            # tracing is off while it runs: an operation called here sends no events
            quiet.skip_perturbation({}, "a")
        if other:
            other(frame, what, arg)

    def run():
        try:
            outcomes.append(cls.skip_perturbation(*args))
        except Exception as error:
            outcomes.append(type(error))
        finally:
            _sys.setprofile(None)

    if setter == "sys":
        _sys.setprofile(profile_function)
        run()
    else:
        threading.setprofile(profile_function)
        try:
            worker = threading.Thread(target=run)
            worker.start()
            worker.join()
        finally:
            threading.setprofile(None)
    assert seen == [(what, arg, "skip_perturbation", "run") for what, arg in events]
    assert outcomes == [outcome]


def test_an_operations_frame_has_locals_of_its_own():
    import traceback

    from service.runtime.indirect_bias.utils import pellorin

    seen = []

    class Sub(_protected(False)):
        @classmethod
        def is_protected_attribute(cls, configuration, attribute):
            frame = _sys._getframe(1)
            summary = traceback.StackSummary.extract(traceback.walk_stack(None), capture_locals=True)[1]
            seen.append((frame.f_code.co_name, frame.f_locals is vars(pellorin), dict(frame.f_locals),
                         summary.name, summary.locals))
            # as a debugger's `!note = 42` and `!sum = len` in that frame
            exec("note = 42\nsum = len", frame.f_globals, frame.f_locals)
            return False

    Sub.skip_perturbation({}, "a")
    Sub.skip_perturbation({}, "b")
    # its parameters, as bound; the second call's frame has its own again, none of the first's writes
    assert seen == [("skip_perturbation", False,
                     {"cls": Sub, "fairness_configuration": {}, "fairness_attribute": attribute},
                     "skip_perturbation",
                     {"cls": repr(Sub), "fairness_configuration": "{}", "fairness_attribute": repr(attribute)})
                    for attribute in ("a", "b")]
    assert "note" not in vars(pellorin) and "sum" not in vars(pellorin)


def test_a_module_body_runs_in_a_module_frame_that_profilers_see(python_in_subprocess):
    out = python_in_subprocess("""
        import profile, pstats, sys
        own = "<service.core.constraints.calvaris>"
        seen = []

        class Finder:
            # called inside the module body when it imports pandas
            def find_spec(self, name, path=None, target=None):
                frame = sys._getframe(1)
                while frame and frame.f_code.co_filename != own:
                    frame = frame.f_back
                if frame and not seen:
                    seen.append((frame.f_code.co_name, frame.f_locals is frame.f_globals))

        sys.meta_path.insert(0, Finder())
        p = profile.Profile()
        p.runcall(__import__, "service.core.constraints.calvaris")
        print(seen)
        print(sorted(name for file, _, name in pstats.Stats(p).stats if file == own))
    """)
    assert out.splitlines() == ["[('<module>', True)]", "['<module>']"]


def test_warnings_from_two_operations_are_two_locations_and_a_repeat_is_one(monkeypatch):
    import warnings

    import pandas as pd

    from service.core.constraints import calvaris

    def warning(result):
        def callback(*args):
            warnings.warn("from a callback", UserWarning, stacklevel=2)
            return result
        return callback

    monkeypatch.setattr(calvaris, "remove_outliers", lambda values, percentiles: values)
    monkeypatch.setattr(calvaris, "get_best_distribution", warning({"name": "norm"}))
    monkeypatch.setattr(calvaris, "is_distribution_outlier", warning(False))
    column = _types.SimpleNamespace(name="v", percentiles=None)
    data = pd.DataFrame({"v": [1.0, 2.0, 3.0], "scoring_id": [1, 2, 3]})
    constraint = calvaris.NumericDistributionConstraint()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("default")
        for _ in range(2):
            constraint.learn_constraints(column, data)
            # the per-value function is made anew at each check, at the same place
            assert constraint._check_violations(data, data.copy()) == {}
    locations = [(w.filename, w.lineno) for w in caught]
    assert len(set(locations)) == len(locations) == 2
    assert {filename for filename, _ in locations} == {"<service.core.constraints.calvaris>"}


def test_operations_made_at_one_place_in_the_code_keep_lines_of_their_own():
    # The two majority/minority mappers are defined by one helper: still two operations, two lines.
    import pandas as pd

    from service.runtime.indirect_bias.utils.jorvath import MappingUtil

    seen = []

    class Sub(MappingUtil):
        @classmethod
        def get_correlated_maj_min(cls, maj_min_value, correlations):
            caller = _sys._getframe(1)
            seen.append((caller.f_code.co_name, caller.f_lineno))
            return super().get_correlated_maj_min(maj_min_value, correlations)

    frame = pd.DataFrame({"p": [1.0, 2.0, 3.0], "c": ["a", "b", "a"]})
    Sub.get_indirect_majority_minority_for_numerical_attr(frame, "p", ["c"], [[0, 10]], [])
    Sub.get_indirect_majority_minority_for_categorical_attr(frame, "p", ["c"], [1.0], [])
    Sub.get_indirect_majority_minority_for_numerical_attr(frame, "p", ["c"], [[0, 10]], [])
    names = ["get_indirect_majority_minority_for_numerical_attr",
             "get_indirect_majority_minority_for_categorical_attr"]
    assert [name for name, _ in seen] == names + names[:1]
    assert seen[0][1] != seen[1][1] and seen[0] == seen[2]


def test_a_profiler_counts_a_per_value_function_made_at_each_check_as_one_function(monkeypatch):
    import cProfile

    import pandas as pd

    from service.core.constraints import calvaris

    monkeypatch.setattr(calvaris, "is_distribution_outlier", lambda value, distribution: False)
    constraint = calvaris.NumericDistributionConstraint()
    constraint.columns = ["v"]
    data = pd.DataFrame({"v": [1.0, 2.0, 3.0], "scoring_id": [1, 2, 3]})
    profiler = cProfile.Profile()
    for _ in range(3):
        profiler.runcall(constraint._check_violations, data, data.copy())
    entries = [e for e in profiler.getstats() if not isinstance(e.code, str)
               and e.code.co_filename == "<service.core.constraints.calvaris>" and e.code.co_name == "<lambda>"]
    assert [e.callcount for e in entries] == [9]


def test_a_modules_own_warning_is_at_the_line_of_the_operation_that_issues_it(monkeypatch, tmp_path):
    import warnings

    from velquor_utils.drift import ostrevo

    lines = []

    class Model:
        @staticmethod
        def create_model_tar(**kwargs):
            lines.append(_sys._getframe(1).f_lineno)

    monkeypatch.setattr(ostrevo, "DriftDetectionModel", Model)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("default")
        for _ in range(2):
            ostrevo.DriftTrainer.create_model_tar(None, None, str(tmp_path))
    assert [w.category for w in caught] == [DeprecationWarning]
    assert caught[0].lineno == lines[0] > 0


# ---------------------------------------------------------------------------------------------
# Functions made at run time (the constraint checks' per-value functions) hold what they capture
# as a closure holds its cells: the collector sees it, frees the cycles it makes and clears it.

_CHECKS = """
import pandas as pd
from service.core.constraints import brenmoor, calvaris


class Fit(dict):
    pass


def numeric():
    constraint = calvaris.NumericDistributionConstraint()
    constraint.columns = ["v"]
    constraint.content["distribution"] = Fit(name="norm")
    return calvaris, constraint, constraint


def categorical():
    constraint = brenmoor.CategoricalNumericDistributionConstraint()
    constraint.source_column, constraint.target_column, constraint.columns = "k", "v", ["k", "v"]
    fit = Fit(name="norm")
    constraint.content["distribution"] = {"a": fit}
    return brenmoor, constraint, fit


def payload():
    return pd.DataFrame({"k": ["a", "b"], "v": [1.0, 2.0], "scoring_id": ["s0", "s1"]})


def result():
    return pd.DataFrame({"scoring_id": ["s0", "s1"]})
"""


def _checks():
    module = _types.ModuleType("checks")
    exec(_CHECKS, module.__dict__)
    return module


@_pytest.mark.parametrize("kept_by", ["what-it-holds", "the-caller"])
@_pytest.mark.parametrize("road", ["numeric", "categorical"])
def test_an_error_kept_past_a_check_does_not_keep_what_its_per_value_function_holds(monkeypatch, road, kept_by):
    import gc
    import weakref

    checks = _checks()
    module, constraint, held = getattr(checks, road)()  # held: what the per-value function holds

    def failing(value, distribution):
        raise ValueError("no test for", value)

    monkeypatch.setattr(module, "is_distribution_outlier", failing)
    kept = []
    try:
        constraint._check_violations(checks.payload(), checks.result())
    except ValueError as e:
        if kept_by == "what-it-holds":
            # as a service keeps its errors: the traceback's frames hold that function, a cycle
            held.errors = [e]
        else:
            kept.append(e)
    alive = weakref.ref(held)
    del constraint, held
    gc.collect()
    if kept:
        assert alive() is not None  # the frames of its traceback hold the check
        kept.clear()
        gc.collect()
    assert alive() is None


def test_a_cleared_per_value_function_lets_go_of_what_it_holds_and_refuses_calls(python_process):
    done = python_process(_CHECKS + """
import ctypes, sys, weakref

# The type's clear slot, as the collector calls it on a cycle (its place checked by the flags
# before it).
def clear_slot(tp):
    words = ctypes.c_ulong.from_address
    assert words(id(tp) + 21 * 8).value == tp.__flags__
    return ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(words(id(tp) + 24 * 8).value)

for road in (numeric, categorical):
    module, constraint, held = road()
    seen = []

    def spy(value, distribution):
        caller = sys._getframe(1)
        frame = caller
        while frame.f_code.co_name != "apply_standard":
            frame = frame.f_back
        seen.append((caller.f_code.co_name, caller.f_globals is vars(module), frame.f_locals["f"]))
        return False

    module.is_distribution_outlier = spy
    print(constraint._check_violations(payload(), result()), seen[0][:2])
    per_value = seen[-1][2]
    function = getattr(per_value, "__self__", per_value)
    alive = weakref.ref(held)
    del constraint, held, seen, road
    clear_slot(type(function))(function)
    print(alive() is None)
    try:
        per_value(1.0)
    except SystemError as e:
        print(e)
""")
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == [
        "{} ('<lambda>', True)", "True", "<lambda>() called after it was cleared",
    ] * 2
