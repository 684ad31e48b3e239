"""Operation frames as the interpreter's tools see them: tracebacks, locals, debuggers, tracers, native profilers."""

import ctypes
import gc
import io
import os
import re
import shutil
import subprocess
import sys
import traceback
import types
import weakref

import numpy as np
import pandas as pd
import pytest

from service.core.constraints import calvaris
from service.core.entity.kestrum import DriftDetectionModel
from service.runtime.indirect_bias.utils import jorvath, pellorin
from service.runtime.indirect_bias.utils.jorvath import MappingUtil
from service.runtime.indirect_bias.utils.pellorin import IndirectBiasUtil

_CALVARIS = "<service.core.constraints.calvaris>"
_JORVATH = "<service.runtime.indirect_bias.utils.jorvath>"
_KESTRUM = "<service.core.entity.kestrum>"
_PELLORIN = "<service.runtime.indirect_bias.utils.pellorin>"

# Enough rows, all distinct, for get_bins_mapping to cut the column into its 4 Jenks ranges.
_FORTY = pd.DataFrame({"v": np.arange(40) * 1.5})


class Refused(Exception):
    pass


def _refusing(when=lambda *args: True):
    def replacement(*args, **kwargs):
        if when(*args):
            raise Refused(*args[:1])
        return False
    return replacement


def _answering(answer):
    """A subclass whose `is_protected_attribute`, which the operation `skip_perturbation` calls
    through its class, gives `answer` (raises a new one, of the attribute, when it is an exception
    class)."""

    class Sub(IndirectBiasUtil):
        @classmethod
        def is_protected_attribute(cls, fairness_configuration, fairness_attribute):
            if isinstance(answer, type) and issubclass(answer, BaseException):
                raise answer(fairness_attribute)
            return answer

    return Sub


def _numeric_check(monkeypatch, outlier):
    """A numeric check of column "v" of three rows, whose per-value test is `outlier`."""
    monkeypatch.setattr(calvaris, "is_distribution_outlier", outlier)
    constraint = calvaris.NumericDistributionConstraint()
    constraint.columns = ["v"]
    payload = pd.DataFrame({"v": [1.0, 2.0, 3.0], "scoring_id": [1, 2, 3]})
    return constraint, payload, payload[["scoring_id"]].copy()


@pytest.fixture
def jenks_callback(monkeypatch):
    """Replaces jorvath's Jenks library: its jenks_breaks hands the frame of the operation that
    calls it to each callback registered, then gives the values' minimum, mean and maximum."""
    callbacks = []

    def jenks_breaks(values, nb_class):
        for callback in callbacks:
            callback(sys._getframe(1))
        return [float(values.min()), float(values.mean()), float(values.max())]

    monkeypatch.setattr(jorvath, "jenkspy", types.SimpleNamespace(jenks_breaks=jenks_breaks))
    return callbacks.append


# ---------------------------------------------------------------------------------------------
# Tracebacks: an entry for each operation an error leaves, in the order Python gives.

def _place(filename):
    if filename.startswith("<"):
        return filename
    if "pandas/" in filename:
        return "pandas"
    return "test" if filename == __file__ else filename


def _items_raise(monkeypatch):
    class Correlations:
        def items(self):
            raise Refused("items")
    return MappingUtil.get_formatted_correlation_values, (Correlations(),)


def _per_value_raises(monkeypatch):
    constraint, payload, result = _numeric_check(monkeypatch, _refusing(lambda value, fit: value == 2.0))
    return constraint._check_violations, (payload, result)


def _jenks_raises(monkeypatch):
    monkeypatch.setattr(jorvath, "jenkspy", types.SimpleNamespace(jenks_breaks=_refusing()))
    return MappingUtil.get_bins_mapping, (_FORTY, "v")


@pytest.mark.parametrize("setup, error, expected", [
    (_items_raise, Refused,
     [("get_formatted_correlation_values", _JORVATH), ("items", "test")]),
    (_per_value_raises, Refused,
     [("_check_violations", _CALVARIS), ("apply", "pandas"), ("apply", "pandas"), ("apply_standard", "pandas"),
      ("pandas._libs.lib.map_infer", "pandas"), ("<lambda>", _CALVARIS), ("replacement", "test")]),
    (lambda monkeypatch: (MappingUtil.get_bins_mapping, (_FORTY, "missing")), KeyError,
     [("get_bins_mapping", _JORVATH), ("__getitem__", "pandas"), ("get_loc", "pandas")]),
    (_jenks_raises, Refused,
     [("get_bins_mapping", _JORVATH), ("replacement", "test")]),
    (lambda monkeypatch: (IndirectBiasUtil.skip_perturbation, ({}, "a")), KeyError,
     [("skip_perturbation", _PELLORIN), ("is_protected_attribute", _PELLORIN)]),
    (lambda monkeypatch: (_answering(Refused).skip_perturbation, ({}, "a")), Refused,
     [("skip_perturbation", _PELLORIN), ("is_protected_attribute", "test")]),
], ids=["method-of-argument", "per-value-function", "pandas-key-error", "replaced-jenks",
        "nested-operation", "subclass-callback"])
def test_an_error_leaving_operations_has_an_entry_for_each_in_pythons_order(monkeypatch, setup, error, expected):
    call, args = setup(monkeypatch)
    with pytest.raises(error) as info:
        call(*args)
    entries = traceback.extract_tb(info.value.__traceback__)
    assert entries[0].name == sys._getframe().f_code.co_name
    assert [(entry.name, _place(entry.filename)) for entry in entries[1:]] == expected


def test_an_operations_entry_is_at_the_operations_own_line():
    lines = []

    class Sub(IndirectBiasUtil):
        @classmethod
        def is_protected_attribute(cls, fairness_configuration, fairness_attribute):
            lines.append(sys._getframe(1).f_lineno)
            if fairness_attribute == "refused":
                raise Refused()
            return False

    Sub.skip_perturbation({}, "a")
    with pytest.raises(Refused) as info:
        Sub.skip_perturbation({}, "refused")
    with pytest.raises(KeyError) as nested:
        IndirectBiasUtil.skip_perturbation({}, "a")
    entry = traceback.extract_tb(info.value.__traceback__)[1]
    outer, inner = traceback.extract_tb(nested.value.__traceback__)[1:]
    # the line it runs at, the same in every call; the module body has line 1
    assert entry.lineno == outer.lineno == lines[0] == lines[1] > 1
    assert inner.lineno not in (1, outer.lineno)
    # no source text: nothing reads the shared object as the file
    assert entry.line == inner.line == ""


def test_a_call_that_returns_or_catches_inside_leaves_no_entry():
    data = pd.DataFrame({"p": [1.0, 2.0], "y": [0, 1]})
    inputs = {"class_label": "y", "favourable_class": [], "unfavourable_class": []}
    try:
        raise Refused("being handled")
    except Refused as handled:
        before = traceback.extract_tb(handled.__traceback__)
        assert MappingUtil.get_formatted_correlation_values({"k": 0.5}) == [
            {"feature_value": "k", "relative_weight": 0.5}]
        # "male" is no literal: the operation catches ast.literal_eval's ValueError and goes on
        assert IndirectBiasUtil.compute_correlated_attr_distribution(data, {}, inputs, "p", "male") == {}
        assert sys.exc_info()[1] is handled and handled.__context__ is None
        assert traceback.extract_tb(handled.__traceback__) == before
    assert sys.exc_info() == (None, None, None)

    # An error raised in place of one the operation caught has its entry once, as the replaced
    # error has, as in a Python method's `except` block.
    model = DriftDetectionModel.__new__(DriftDetectionModel)
    model.training_labels = ["a", "b"]
    with pytest.raises(Exception, match="can not be cast to float") as info:
        model._validate_score_probabilities(np.array([["x", "y"]], dtype=object), 1)
    replaced = info.value.__context__
    assert isinstance(replaced, ValueError)
    assert [(e.name, e.filename) for e in traceback.extract_tb(info.value.__traceback__)[1:]] == [
        ("_validate_score_probabilities", _KESTRUM)]
    assert [(e.name, e.filename) for e in traceback.extract_tb(replaced.__traceback__)] == [
        ("_validate_score_probabilities", _KESTRUM)]

    # The replaced error keeps its own way too, behind the operation that handled it.
    class Probabilities(np.ndarray):
        def astype(self, dtype):
            raise ValueError("no float")

    with pytest.raises(Exception, match="can not be cast to float") as info:
        model._validate_score_probabilities(np.zeros((1, 2)).view(Probabilities), 1)
    assert [e.name for e in traceback.extract_tb(info.value.__context__.__traceback__)] == [
        "_validate_score_probabilities", "astype"]


# ---------------------------------------------------------------------------------------------
# Locals: the parameters as the call bound them, and nothing a debugger writes reaches the body.

def _through_call_slot(cls, *args, **kwargs):
    # the call with an argument tuple and keyword dictionary, as C code and Cython make it
    function = vars(MappingUtil)["get_bins_mapping"].__func__
    return type(function).__call__(function, cls, *args, **kwargs)


@pytest.mark.parametrize("call, bound", [
    (lambda cls: cls.get_bins_mapping(_FORTY, "v"), {"attribute": "v", "bins": None, "bins_count": 4}),
    (lambda cls: cls.get_bins_mapping(_FORTY, "v", None, 3), {"attribute": "v", "bins": None, "bins_count": 3}),
    (lambda cls: cls.get_bins_mapping(bins_count=2, attribute="v", dataset=_FORTY),
     {"attribute": "v", "bins": None, "bins_count": 2}),
    (lambda cls: _through_call_slot(cls, _FORTY, "v"), {"attribute": "v", "bins": None, "bins_count": 4}),
    (lambda cls: _through_call_slot(cls, _FORTY, attribute="v", bins_count=3),
     {"attribute": "v", "bins": None, "bins_count": 3}),
], ids=["positional-with-defaults", "all-positional", "keywords", "call-slot", "call-slot-keywords"])
@pytest.mark.parametrize("subclassed", [False, True], ids=["class", "subclass"])
def test_an_operations_frame_shows_its_parameters_as_the_call_bound_them(jenks_callback, call, bound, subclassed):
    cls = type("Sub", (MappingUtil,), {}) if subclassed else MappingUtil
    seen = []
    jenks_callback(lambda frame: seen.append((frame.f_code.co_name, dict(frame.f_locals))))
    call(cls)
    call(cls)
    assert seen == [("get_bins_mapping", {"cls": cls, "dataset": _FORTY, **bound})] * 2
    assert all(locals_["dataset"] is _FORTY for _, locals_ in seen)


def test_a_per_value_functions_frame_shows_its_value_and_not_what_it_holds(monkeypatch):
    seen = []

    def outlier(value, distribution):
        frame = sys._getframe(1)
        seen.append((frame.f_code.co_name, dict(frame.f_locals)))
        return False

    constraint, payload, result = _numeric_check(monkeypatch, outlier)
    assert constraint._check_violations(payload, result) == {}
    assert seen == [("<lambda>", {"value": value}) for value in (1.0, 2.0, 3.0)]


def test_writes_into_an_operations_locals_reach_neither_its_body_nor_its_module(jenks_callback):
    expected = MappingUtil.get_bins_mapping(_FORTY, "v")
    first_looks = []

    def debugger(frame):
        first_looks.append(dict(frame.f_locals))
        # as a debugger's `!attribute = "missing"`, and one that then writes the frame's fast locals
        exec("attribute = 'missing'\nbins_count = 0\nnote = 42\nsum = len", frame.f_globals, frame.f_locals)
        ctypes.pythonapi.PyFrame_LocalsToFast(ctypes.py_object(frame), ctypes.c_int(0))

    jenks_callback(debugger)
    # the body goes on with the column and count it was called with
    assert MappingUtil.get_bins_mapping(_FORTY, "v") == expected
    assert MappingUtil.get_bins_mapping(_FORTY, "v", bins_count=3) == expected
    assert first_looks == [{"cls": MappingUtil, "dataset": _FORTY, "attribute": "v", "bins": None, "bins_count": n}
                           for n in (4, 3)]
    assert "note" not in vars(jorvath) and "sum" not in vars(jorvath) and "attribute" not in vars(jorvath)


def test_a_kept_error_keeps_each_calls_frame_with_its_own_parameters_until_dropped():
    class Configuration(dict):
        pass

    cls = _answering(Refused)
    configuration = Configuration()
    kept = []
    for attribute in ("first", "second"):
        try:
            cls.skip_perturbation(configuration, attribute)
        except Refused as error:
            kept.append(error.__traceback__)
        # a call in between must not reuse a frame a traceback holds
        assert _answering(False).skip_perturbation({}, "between") is False
    frames = [tb.tb_next.tb_frame for tb in kept]
    assert [frame.f_code.co_name for frame in frames] == ["skip_perturbation"] * 2
    assert [dict(frame.f_locals) for frame in frames] == [
        {"cls": cls, "fairness_configuration": configuration, "fairness_attribute": attribute}
        for attribute in ("first", "second")]
    alive = weakref.ref(configuration)
    del configuration, frames
    gc.collect()
    assert alive() is not None
    del kept
    gc.collect()
    assert alive() is None


# ---------------------------------------------------------------------------------------------
# Debuggers and tracebacks with locals

def test_pdb_post_mortem_walks_up_to_the_operations_and_shows_their_arguments(monkeypatch, capsys):
    import pdb

    with pytest.raises(KeyError) as info:
        IndirectBiasUtil.skip_perturbation({}, "gender")
    outer, inner = traceback.extract_tb(info.value.__traceback__)[1:]
    commands = ["where", "args", "up", "args", "!note = 42", "p fairness_attribute", "up", "quit"]
    monkeypatch.setattr(sys, "stdin", io.StringIO("".join(c + "\n" for c in commands)))
    pdb.post_mortem(info.value.__traceback__)
    answers = capsys.readouterr().out.split("(Pdb) ")
    at_inner = f"> {_PELLORIN}({inner.lineno})is_protected_attribute()\n"
    at_outer = f"> {_PELLORIN}({outer.lineno})skip_perturbation()\n"
    arguments = ("cls = <class 'service.runtime.indirect_bias.utils.pellorin.IndirectBiasUtil'>\n"
                 "fairness_configuration = {}\nfairness_attribute = 'gender'\n")
    assert answers[0] == at_inner
    assert answers[1].endswith(f"  {_PELLORIN}({outer.lineno})skip_perturbation()\n" + at_inner)
    assert answers[1].startswith(f"  {__file__}(")
    assert answers[2:7] == [arguments, at_outer, arguments, "", "'gender'\n"]
    assert answers[7].startswith(f"> {__file__}(")
    assert "note" not in vars(pellorin)


@pytest.mark.parametrize("setup, expected", [
    (lambda monkeypatch: (IndirectBiasUtil.skip_perturbation, ({}, "gender")),
     lambda call, args: [{"cls": repr(IndirectBiasUtil), "fairness_configuration": "{}",
                          "fairness_attribute": "'gender'"}] * 2),
    (_per_value_raises,
     lambda call, args: [{"self": repr(call.__self__), "payload": repr(args[0]), "result_df": repr(args[1])},
                         {"value": "2.0"}]),
], ids=["nested-operations", "per-value-function"])
def test_a_traceback_with_locals_shows_each_operations_parameters(monkeypatch, setup, expected):
    call, args = setup(monkeypatch)
    with pytest.raises((KeyError, Refused)) as info:
        call(*args)
    error = info.value
    shown = traceback.TracebackException(type(error), error, error.__traceback__, capture_locals=True)
    operations = [summary for summary in shown.stack if summary.filename.startswith("<service.")]
    assert [summary.locals for summary in operations] == expected(call, args)
    text = "".join(shown.format())
    for locals_ in expected(call, args):
        for name, value in locals_.items():
            assert f"    {name} = {value}\n" in text


# ---------------------------------------------------------------------------------------------
# Trace functions get an operation frame's call, exception and return events.

def _tracer(events, local, raise_at):
    def trace(frame, event, arg):
        if frame.f_code.co_filename == _PELLORIN and event != "line":
            events.append((event, frame.f_code.co_name, arg[0] if event == "exception" else arg))
            if event == raise_at:
                raise LookupError("from the trace function")
        return trace if local else None
    return trace


@pytest.mark.parametrize("cls, local, raise_at, events, outcomes", [
    (_answering(False), True, None,
     [("call", "skip_perturbation", None), ("return", "skip_perturbation", False)] * 2, [False, False]),
    (_answering(False), False, None, [("call", "skip_perturbation", None)] * 2, [False, False]),
    (_answering(Refused), True, None,
     [("call", "skip_perturbation", None), ("exception", "skip_perturbation", Refused),
      ("return", "skip_perturbation", None)] * 2, [Refused, Refused]),
    (IndirectBiasUtil, True, None,
     [("call", "skip_perturbation", None), ("call", "is_protected_attribute", None),
      ("exception", "is_protected_attribute", KeyError), ("return", "is_protected_attribute", None),
      ("exception", "skip_perturbation", KeyError), ("return", "skip_perturbation", None)] * 2,
     [KeyError, KeyError]),
    # As with Python: the call fails before its body, and tracing ends.
    (_answering(False), True, "call", [("call", "skip_perturbation", None)], [LookupError, False]),
], ids=["returns", "no-local-trace", "callback-raises", "nested-operation-raises", "tracer-raises-at-call"])
def test_a_trace_function_gets_the_events_of_an_operations_frame(cls, local, raise_at, events, outcomes):
    seen, results = [], []
    previous = sys.gettrace()
    sys.settrace(_tracer(seen, local, raise_at))
    try:
        for _ in range(2):
            try:
                results.append(cls.skip_perturbation({}, "a"))
            except Exception as error:
                results.append(type(error))
    finally:
        sys.settrace(previous)
    assert seen == events
    assert results == outcomes


@pytest.mark.parametrize("parameter", ["cls", "fairness_configuration", "fairness_attribute"])
def test_a_parameter_deleted_by_a_trace_function_at_the_call_event_is_no_crash(python_process, parameter):
    # The interpreter writes a trace function's changes to f_locals back into the frame after each
    # event, deletions included (as pdb's `!del x` at a "--Call--" stop): the body then finds the
    # parameter unbound, as a Python function's does.
    done = python_process(f"""
        import sys
        from service.runtime.indirect_bias.utils.pellorin import IndirectBiasUtil

        def trace(frame, event, arg):
            if event == "call" and frame.f_code.co_name == "skip_perturbation":
                del frame.f_locals[{parameter!r}]

        sys.settrace(trace)
        try:
            print("returned", IndirectBiasUtil.skip_perturbation({{"parameters": {{}}}}, "a"))
        except Exception as error:
            print("raised", type(error).__name__)
        sys.settrace(None)
        print("after", IndirectBiasUtil.skip_perturbation({{"parameters": {{}}}}, "a"))
    """)
    assert done.returncode == 0, done.stderr[-3000:]
    first, after = done.stdout.splitlines()
    assert (first, after) == ("raised UnboundLocalError", "after False")


# ---------------------------------------------------------------------------------------------
# The frames' code run on its own is refused, never run on a value stack no call filled.

def test_an_operations_code_run_on_its_own_is_refused(python_process):
    done = python_process("""
        import sys, types

        codes = {}

        class Finder:
            # called while the module body imports what it needs
            def find_spec(self, name, path=None, target=None):
                frame = sys._getframe(1)
                while frame and frame.f_code.co_filename != "<service.core.constraints.calvaris>":
                    frame = frame.f_back
                if frame:
                    codes.setdefault("<module>", frame.f_code)

        sys.meta_path.insert(0, Finder())
        from service.core.constraints import calvaris
        sys.meta_path.pop(0)
        import pandas as pd
        from service.runtime.indirect_bias.utils import pellorin

        class Sub(pellorin.IndirectBiasUtil):
            @classmethod
            def is_protected_attribute(cls, configuration, attribute):
                codes["skip_perturbation"] = sys._getframe(1).f_code
                return False

        def outlier(value, distribution):
            codes["<lambda>"] = sys._getframe(1).f_code
            return False

        calvaris.is_distribution_outlier = outlier
        constraint = calvaris.NumericDistributionConstraint()
        constraint.columns = ["v"]
        data = pd.DataFrame({"v": [1.0], "scoring_id": [1]})
        Sub.skip_perturbation({}, "a")
        constraint._check_violations(data, data.copy())

        def attempt(run):
            try:
                run()
                print("ran")
            except Exception as e:
                print(type(e).__name__, e)

        attempt(lambda: exec(codes["<module>"], vars(calvaris)))
        for name, args in (("skip_perturbation", (Sub, {}, "a")), ("<lambda>", (1.0,))):
            code = codes[name]
            attempt(lambda: exec(code))
            attempt(lambda: exec(code.replace(co_argcount=0), {}))
            attempt(lambda: types.FunctionType(code, {})(*args))
            attempt(lambda: types.FunctionType(code, vars(pellorin))(*args))
        print(Sub.skip_perturbation({}, "a"), constraint._check_violations(data, data.copy()))
    """)
    assert done.returncode == 0, done.stderr[-3000:]
    refused = "SystemError the code of {}() runs only when it is called"
    assert done.stdout.splitlines() == [
        refused.format("<module>"),
        # with parameters it is not run at all: the interpreter's own binding refuses it first
        "TypeError skip_perturbation() missing 3 required positional arguments: 'cls', "
        "'fairness_configuration', and 'fairness_attribute'",
        refused.format("skip_perturbation"), refused.format("skip_perturbation"), refused.format("skip_perturbation"),
        "TypeError <lambda>() missing 1 required positional argument: 'value'",
        refused.format("<lambda>"), refused.format("<lambda>"), refused.format("<lambda>"),
        "False {}",
    ]


# ---------------------------------------------------------------------------------------------
# A native profiler finds each operation's frame on a thread blocked inside it.

_BLOCKED = {
    "numeric-check": ("""
        import time
        import pandas as pd
        from service.core.constraints import calvaris

        def blocking(value, distribution):
            print("ready", flush=True)
            time.sleep(600)

        calvaris.is_distribution_outlier = blocking
        constraint = calvaris.NumericDistributionConstraint()
        constraint.columns = ["v"]
        data = pd.DataFrame({"v": [1.0, 2.0], "scoring_id": [1, 2]})
        constraint._check_violations(data, data.copy())
    """, ["blocking", "<lambda>", "apply_standard", "apply", "apply", "_check_violations", "<module>"],
        {"<lambda>": _CALVARIS, "_check_violations": _CALVARIS}),
    "numerical-bins": ("""
        import time, types
        import numpy as np
        import pandas as pd
        from service.runtime.indirect_bias.utils import jorvath

        def jenks_breaks(values, nb_class):
            print("ready", flush=True)
            time.sleep(600)

        jorvath.jenkspy = types.SimpleNamespace(jenks_breaks=jenks_breaks)
        jorvath.MappingUtil.get_numerical_bins(pd.DataFrame({"v": np.arange(40) * 1.5}), ["v"], bins_count=4)
    """, ["jenks_breaks", "get_numerical_bins", "<module>"], {"get_numerical_bins": _JORVATH}),
}

# A Python frame in a dump: "    name (file:line)"; native frames name a library, not a Python file.
_PYTHON_FRAME = re.compile(r"^\s+(.+) \((.+\.py|<.+>):\d+\)$")


def _py_spy():
    beside = os.path.join(os.path.dirname(sys.executable), "py-spy")
    return beside if os.access(beside, os.X_OK) else shutil.which("py-spy")


@pytest.mark.parametrize("native", [False, True], ids=["python", "native"])
@pytest.mark.parametrize("program", sorted(_BLOCKED))
def test_py_spy_dumps_a_thread_blocked_inside_an_operation(started_python, program, native):
    spy = _py_spy()
    if not spy:
        pytest.skip("py-spy is not installed")
    code, names, operations = _BLOCKED[program]
    child = started_python(code)
    line = child.stdout.readline()
    if line != "ready\n":
        child.kill()
        pytest.fail(f"the program did not block: {line!r} {child.communicate()}")
    dump = subprocess.run([spy, "dump", "--pid", str(child.pid)] + (["--native"] if native else []),
                          capture_output=True, text=True, timeout=120)
    said = dump.stdout + dump.stderr
    if dump.returncode != 0 and re.search("permission denied|operation not permitted", said, re.IGNORECASE):
        pytest.skip(f"py-spy may not read another process here (ptrace refused): {said.strip()[-300:]}")
    assert dump.returncode == 0, said
    assert "failed" not in said.lower(), said
    frames = [m.groups() for m in map(_PYTHON_FRAME.match, dump.stdout.splitlines()) if m]
    assert [name for name, _ in frames] == names, dump.stdout
    assert {name: file for name, file in frames if name in operations} == operations
