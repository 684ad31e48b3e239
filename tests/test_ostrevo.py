"""DriftTrainer: module, construction, validation and the calls its operations make.

The drift detection model and the constraint manager are replaced by recorders through the
module's own names, which the operations read when they run.
"""
import inspect
import pickle
import warnings

import pandas as pd
import pytest

from service.core.entity import kestrum
from velquor_utils.drift import ostrevo
from velquor_utils.drift.ostrevo import DriftTrainer

ATTRIBUTES = ["_enable_model_drift", "_enable_data_drift", "training_data_frame", "label_column",
              "feature_columns", "categorical_columns", "kestrum", "constraints"]
UNSUPPORTED = ("Drift detection is not supported for {}. Supported types for model drift are: "
               "['binary', 'multiclass']. Supported types for data drift are: "
               "['binary', 'multiclass', 'regression']")
NON_EMPTY = "'feature_columns should be a non empty list"
CAT_LIST = "'categorical_columns' should be a list of values"


@pytest.fixture
def frame():
    return pd.DataFrame({"y": [0, 1, 0, 1], "a": [1.0, 2.0, 3.0, 4.0], "b": ["u", "v", "u", "v"]})


def drift_input(problem_type="binary", **changes):
    entry = {"problem_type": problem_type, "label_column": "y", "feature_columns": ["a", "b"],
             "categorical_columns": ["b"]}
    entry.update(changes)
    return {k: v for k, v in entry.items() if v is not MISSING}


MISSING = object()


class ListSub(list):
    pass


class Record:
    """Collects the calls that the fakes below receive, in order."""

    def __init__(self):
        self.calls = []

    def names(self):
        return [c[0] for c in self.calls]

    def only(self, name):
        found = [c for c in self.calls if c[0] == name]
        assert len(found) == 1, self.calls
        return found[0]


@pytest.fixture
def record(monkeypatch):
    """Replaces the module's DriftDetectionModel and DataConstraintMgr by recorders."""
    rec = Record()

    class FakeModel:
        fail_with = None
        # Fail as a fit or the scoring of the held-out rows does, with the new classifier set.
        fail_after_classifier = False

        def __init__(self, *args, **kwargs):
            rec.calls.append(("model", self, args, kwargs))
            self.dd_model = None

        def generate(self, *args, **kwargs):
            rec.calls.append(("generate", self, args, kwargs))
            if FakeModel.fail_with is not None and not FakeModel.fail_after_classifier:
                raise FakeModel.fail_with
            self.dd_model = object()  # each training makes a new classifier
            if FakeModel.fail_with is not None:
                raise FakeModel.fail_with

        @staticmethod
        def create_model_tar(*args, **kwargs):
            rec.calls.append(("create_model_tar", None, args, kwargs))

    class FakeMgr:
        result = "constraint set"

        def __init__(self, *args, **kwargs):
            rec.calls.append(("manager", self, args, kwargs))

        def learn_constraints(self, *args, **kwargs):
            rec.calls.append(("learn_constraints", self, args, kwargs))
            return FakeMgr.result

    rec.Model, rec.Mgr = FakeModel, FakeMgr
    monkeypatch.setattr(ostrevo, "DriftDetectionModel", FakeModel)
    monkeypatch.setattr(ostrevo, "DataConstraintMgr", FakeMgr)
    return rec


class ConstraintSet:
    def __init__(self, truth=True, json="constraints json"):
        self.truth, self.json, self.calls = truth, json, 0

    def __bool__(self):
        return self.truth

    def to_json(self):
        self.calls += 1
        if isinstance(self.json, Exception):
            raise self.json
        return self.json


# ---------------------------------------------------------------------------------------------
# Module and class


def test_module_binds_its_imports_and_the_class():
    from service.core.constraints.manager import DataConstraintMgr
    from service.core.entity.kestrum import DriftDetectionModel

    names = [n for n in vars(ostrevo) if not n.startswith("__")]
    assert names == ["warnings", "DataConstraintMgr", "DriftDetectionModel", "DriftTrainer"]
    assert ostrevo.warnings is warnings
    assert ostrevo.DataConstraintMgr is DataConstraintMgr
    assert ostrevo.DriftDetectionModel is DriftDetectionModel


def test_loading_the_trainer_loads_kestrum_with_its_effects(python_in_subprocess):
    out = python_in_subprocess("""
        import sys, warnings
        import numpy as np
        assert "service.core.entity.kestrum" not in sys.modules
        from velquor_utils.drift.ostrevo import DriftTrainer
        print("service.core.entity.kestrum" in sys.modules)
        print(warnings.filters[0][:3] == ("ignore", None, DeprecationWarning))
        state = np.random.get_state()[1].copy()
        np.random.seed(111)
        print((state == np.random.get_state()[1]).all())
    """)
    assert out.split() == ["True", "True", "True"]


def test_loading_fails_with_the_import_error_of_a_missing_model_module(python_in_subprocess):
    out = python_in_subprocess("""
        import sys
        sys.modules["service.core.entity.kestrum"] = None
        try:
            import velquor_utils.drift.ostrevo
        except ImportError as e:
            print(type(e).__name__, "service.core.entity.kestrum" in str(e))
    """)
    assert out.split() == ["ModuleNotFoundError", "True"]


def test_class_doc_module_and_help_texts():
    assert DriftTrainer.__doc__ == (
        "\n        Wrapper class to validate the input and provide methods to train drift model and "
        "archive it. This class is packaged in velquor_utils library and used in notebook.\n    ")
    assert DriftTrainer.__module__ == "velquor_utils.drift.ostrevo"
    assert DriftTrainer.__bases__ == (object,)
    assert DriftTrainer.__init__.__doc__ is None
    assert DriftTrainer._validate_drift_input.__doc__ is None
    assert DriftTrainer.create_model_tar.__doc__ is None
    first_lines = {"generate_kestrum": "Generates the drift detection model.",
                   "learn_constraints": "Learn constraints",
                   "create_archive": "Creates a tar file with the drift detection model and constraints"}
    for name, first in first_lines.items():
        doc = getattr(DriftTrainer, name).__doc__
        assert doc.splitlines()[0] == first
        for param in list(inspect.signature(getattr(DriftTrainer, name)).parameters)[1:]:
            assert param in doc
    assert "Exception" in DriftTrainer.create_archive.__doc__


def test_operations_in_class_order_with_their_signatures():
    ops = [n for n in vars(DriftTrainer) if not n.startswith("__") or n == "__init__"]
    assert ops == ["__init__", "_validate_drift_input", "generate_kestrum", "learn_constraints",
                   "create_archive", "create_model_tar"]
    assert isinstance(vars(DriftTrainer)["create_model_tar"], staticmethod)
    sig = {n: str(inspect.signature(getattr(DriftTrainer, n))) for n in ops}
    assert sig == {
        "__init__": "(self, training_dataframe, drift_detection_input)",
        "_validate_drift_input": "(self, training_data_frame, drift_detection_input)",
        "generate_kestrum": "(self, score, optimise=True, callback=None, progress_bar=True, batch_size=5000)",
        "learn_constraints": "(self, progress_bar=True, two_column_learner_limit=200, "
                             "categorical_unique_threshold=0.8, debug=False)",
        "create_archive": "(self, path_prefix='.', file_name='kestrum.tar.gz')",
        "create_model_tar": "(kestrum, constraints=None, path_prefix='.', file_name='kestrum.tar.gz')",
    }


@pytest.mark.parametrize("call", [
    lambda f: DriftTrainer(f),
    lambda f: DriftTrainer(f, drift_input(), None),
    lambda f: DriftTrainer(f, drift_detection_inputs=drift_input()),
    lambda f: DriftTrainer(f, drift_input()).learn_constraints(True, 200, 0.8, False, 1),
    lambda f: DriftTrainer(f, drift_input()).generate_kestrum(),
    lambda f: DriftTrainer.create_model_tar(),
])
def test_binding_errors_are_type_errors(frame, call):
    with pytest.raises(TypeError):
        call(frame)


def test_keyword_arguments_and_subclass(frame):
    class Mine(DriftTrainer):
        pass

    t = Mine(drift_detection_input=drift_input(), training_dataframe=frame)
    assert type(t) is Mine and t.training_data_frame is frame


def test_trainer_pickles_with_its_attributes(frame):
    t = DriftTrainer(frame, drift_input())
    back = pickle.loads(pickle.dumps(t))
    assert list(vars(back)) == ATTRIBUTES
    assert back.training_data_frame.equals(frame) and back.feature_columns == ["a", "b"]


# ---------------------------------------------------------------------------------------------
# Construction and validation


@pytest.mark.parametrize("problem_type, model_drift", [
    ("binary", True), ("multiclass", True), ("regression", False)])
def test_flags_per_problem_type(frame, problem_type, model_drift):
    t = DriftTrainer(frame, drift_input(problem_type))
    assert t._enable_model_drift is model_drift
    assert t._enable_data_drift is True


def test_attributes_in_order_and_the_callers_own_objects(frame):
    entry = drift_input()
    t = DriftTrainer(frame, entry)
    assert list(vars(t)) == ATTRIBUTES
    assert t.training_data_frame is frame
    assert t.label_column == "y"
    assert t.feature_columns is entry["feature_columns"]
    assert t.categorical_columns is entry["categorical_columns"]
    assert t.kestrum is None and t.constraints is None
    assert entry == drift_input()  # the input is not changed


@pytest.mark.parametrize("categorical", [MISSING, None])
def test_no_categorical_columns_is_none(frame, categorical):
    t = DriftTrainer(frame, drift_input(categorical_columns=categorical))
    assert t.categorical_columns is None


def test_empty_categorical_list_is_kept(frame):
    entry = drift_input(categorical_columns=[])
    assert DriftTrainer(frame, entry).categorical_columns is entry["categorical_columns"]


def test_label_among_features_and_frame_without_rows_pass(frame):
    t = DriftTrainer(frame.iloc[:0], drift_input(feature_columns=["y", "a"], categorical_columns=None))
    assert t.feature_columns == ["y", "a"]


@pytest.mark.parametrize("entry, message", [
    # 1: the problem type, checked before anything else is looked at
    ({}, UNSUPPORTED.format(None)),
    (drift_input("Binary"), UNSUPPORTED.format("Binary")),
    (drift_input("Regression", label_column="zz", feature_columns=()), UNSUPPORTED.format("Regression")),
    (drift_input(["binary"]), UNSUPPORTED.format(["binary"])),
    # 2: the label column
    (drift_input(label_column=MISSING), "'label_column':None missing in training data"),
    (drift_input(label_column="zz", feature_columns=None), "'label_column':zz missing in training data"),
    (drift_input(label_column="Y"), "'label_column':Y missing in training data"),
    # 3: the feature list
    (drift_input(feature_columns=MISSING), NON_EMPTY),
    (drift_input(feature_columns=None), NON_EMPTY),
    (drift_input(feature_columns=("a", "b")), NON_EMPTY),
    (drift_input(feature_columns=ListSub(["a"])), NON_EMPTY),
    (drift_input(feature_columns=[], categorical_columns="b"), NON_EMPTY),
    (drift_input(feature_columns="a"), NON_EMPTY),
    # 4: feature names not in the frame, each once
    (drift_input(feature_columns=["a", "zz", "zz"]), "Feature columns missing in training data.Details:['zz']"),
    (drift_input(feature_columns=["a", "zz"], categorical_columns="b"),
     "Feature columns missing in training data.Details:['zz']"),
    # 5: the categorical value
    (drift_input(categorical_columns="b"), CAT_LIST),
    (drift_input(categorical_columns=("b",)), CAT_LIST),
    (drift_input(categorical_columns=ListSub(["b"])), CAT_LIST),
    # 6: categorical names outside the feature list, also when they are frame columns
    (drift_input(categorical_columns=["y"]),
     "'categorical_columns' should be subset of feature columns.Details:['y']"),
    (drift_input(categorical_columns=["b", "zz", "zz"]),
     "'categorical_columns' should be subset of feature columns.Details:['zz']"),
])
def test_validation_messages_in_check_order(frame, entry, message):
    with pytest.raises(Exception) as info:
        DriftTrainer(frame, entry)
    assert type(info.value) is Exception
    assert info.value.args == (message,)


def test_missing_names_each_listed_once(frame):
    with pytest.raises(Exception) as info:
        DriftTrainer(frame, drift_input(feature_columns=["zz", "a", "qq", "zz"], categorical_columns=None))
    prefix = "Feature columns missing in training data.Details:"
    text = str(info.value)
    assert text.startswith(prefix)
    assert sorted(eval(text[len(prefix):])) == ["qq", "zz"]


@pytest.mark.parametrize("not_a_frame", [None, "text", 42])
def test_unsupported_type_never_touches_the_frame(not_a_frame):
    with pytest.raises(Exception, match="^Drift detection is not supported for multi"):
        DriftTrainer(not_a_frame, drift_input("multi"))


class Columns:
    def __init__(self, values):
        self.values = values


class NoColumns:
    columns = None


class ColumnsOnly:
    """Not a data frame: the validation reads only columns.values."""

    def __init__(self, *labels):
        self.columns = Columns(list(labels))


class RaisingEq:
    __hash__ = object.__hash__

    def __eq__(self, other):
        raise ArithmeticError("no comparison")


@pytest.mark.parametrize("frame_arg, entry, error", [
    (ColumnsOnly("y", "a"), ["not", "a", "dict"], AttributeError),
    (None, drift_input(), AttributeError),
    (NoColumns(), drift_input(), AttributeError),
    (ColumnsOnly("y", "a"), drift_input(feature_columns=["a", ["b"]]), TypeError),
    (ColumnsOnly("y", "a", "b"), drift_input(categorical_columns=[["b"]]), TypeError),
    (ColumnsOnly("y", "a"), drift_input(label_column=RaisingEq()), ArithmeticError),
])
def test_library_errors_pass_through(frame_arg, entry, error):
    with pytest.raises(error) as info:
        DriftTrainer(frame_arg, entry)
    assert type(info.value) is error


def test_any_object_with_columns_values_and_get_serves():
    class Entry:
        def __init__(self, d):
            self.d = d

        def get(self, key):
            return self.d.get(key)

    t = DriftTrainer(ColumnsOnly("y", "a", "b"), Entry(drift_input()))
    assert t.feature_columns == ["a", "b"] and t._enable_model_drift is True


def test_constructor_calls_the_validation_on_the_instance(frame):
    seen = []

    class Mine(DriftTrainer):
        def _validate_drift_input(self, *args, **kwargs):
            seen.append((list(vars(self)), args, kwargs))

    entry = drift_input("nothing known")
    t = Mine(frame, entry)
    assert seen == [(["_enable_model_drift", "_enable_data_drift"], (frame, entry), {})]
    # the override sets no flag, so both stay false
    assert t._enable_model_drift is False and t._enable_data_drift is False


def test_validation_only_ever_sets_flags(frame):
    t = DriftTrainer(frame, drift_input("regression"))
    # an unsupported type passes on a trainer whose data drift flag is already set
    assert t._validate_drift_input(frame, drift_input("nothing known")) is None
    # a later failing check keeps the flag that the problem type set
    with pytest.raises(Exception, match="label_column"):
        t._validate_drift_input(frame, drift_input("binary", label_column="zz"))
    assert t._enable_model_drift is True and t._enable_data_drift is True


# ---------------------------------------------------------------------------------------------
# generate_kestrum


def test_generate_kestrum_call_shapes(record, frame):
    entry = drift_input()
    t = DriftTrainer(frame, entry)
    score, callback, optimise, bar, size = (lambda df: None), (lambda *a, **k: None), object(), object(), object()
    assert t.generate_kestrum(score, optimise, callback, bar, size) is None
    assert record.names() == ["model", "generate"]
    _, model, args, kwargs = record.only("model")
    assert kwargs == {} and args[0] == "y"
    assert args[1] is entry["feature_columns"] and args[2] is entry["categorical_columns"]
    _, on, args, kwargs = record.only("generate")
    assert on is model is t.kestrum and kwargs == {}
    assert args[0] is score and args[2:] == (optimise, callback, bar, size)
    assert all(a is b for a, b in zip(args[2:], (optimise, callback, bar, size)))


def test_generate_kestrum_defaults(record, frame):
    t = DriftTrainer(frame, drift_input())
    t.generate_kestrum(score="the score")
    args = record.only("generate")[2]
    assert args[0] == "the score" and args[2:] == (True, None, True, 5000)


def test_training_gets_a_deep_copy(record, frame):
    original = frame.copy()

    def spoil(self, score, input_df, *rest):
        record.calls.append(("input", input_df))
        input_df.loc[0, "a"] = -99.0
        input_df.drop(columns=["b"], inplace=True)

    record.Model.generate = spoil
    t = DriftTrainer(frame, drift_input())
    t.generate_kestrum("s")
    t.generate_kestrum("s")
    first, second = [c[1] for c in record.calls if c[0] == "input"]
    assert first is not frame and second is not frame and first is not second
    pd.testing.assert_frame_equal(frame, original)


def test_copy_is_the_frames_own_with_its_defaults(record):
    class Frame(ColumnsOnly):
        def copy(self, *args, **kwargs):
            record.calls.append(("copy", self, args, kwargs))
            return "the copy"

    f = Frame("y", "a", "b")
    DriftTrainer(f, drift_input()).generate_kestrum("s")
    assert record.only("copy")[1:] == (f, (), {})
    assert record.only("generate")[2][1] == "the copy"


def test_frame_changes_after_construction_are_seen(record, frame):
    t = DriftTrainer(frame, drift_input())
    frame.loc[0, "a"] = 123.0
    seen = []
    record.Model.generate = lambda self, s, df, *rest: seen.append(df.loc[0, "a"])
    t.generate_kestrum("s")
    assert seen == [123.0]


def test_no_categorical_columns_reach_the_model_as_none(record, frame):
    DriftTrainer(frame, drift_input(categorical_columns=MISSING)).generate_kestrum("s")
    assert record.only("model")[2] == ("y", ["a", "b"], None)


def test_regression_creates_no_model_and_never_touches_score(record, frame):
    class Untouchable:
        def __bool__(self):
            raise AssertionError("score was looked at")

        __call__ = __bool__

    t = DriftTrainer(frame, drift_input("regression"))
    assert t.generate_kestrum(Untouchable()) is None
    assert record.calls == [] and t.kestrum is None


def test_each_call_creates_a_new_model(record, frame):
    t = DriftTrainer(frame, drift_input())
    t.generate_kestrum("s")
    first = t.kestrum
    t.generate_kestrum("s")
    assert t.kestrum is not first and t.kestrum is record.calls[-1][1]
    assert list(vars(t)) == ATTRIBUTES


def test_failed_training_keeps_the_new_model_and_the_error(record, frame):
    error = KeyError("from the score function")
    record.Model.fail_with = error
    t = DriftTrainer(frame, drift_input())
    with pytest.raises(KeyError) as info:
        t.generate_kestrum("s")
    assert info.value is error
    assert isinstance(t.kestrum, record.Model)


def test_failing_model_constructor_keeps_the_earlier_model(record, frame):
    t = DriftTrainer(frame, drift_input())
    t.generate_kestrum("s")
    earlier = t.kestrum

    def refuse(self, *args):
        raise RuntimeError("Unsupported version")

    record.Model.__init__ = refuse
    with pytest.raises(RuntimeError):
        t.generate_kestrum("s")
    assert t.kestrum is earlier


# ---------------------------------------------------------------------------------------------
# learn_constraints


def test_learn_constraints_call_shapes(record, frame):
    entry = drift_input()
    t = DriftTrainer(frame, entry)
    bar, threshold, debug = object(), object(), object()
    assert t.learn_constraints(bar, 200, threshold, debug) is None
    assert record.names() == ["manager", "learn_constraints"]
    _, manager, args, kwargs = record.only("manager")
    assert args == () and kwargs == {}
    _, on, args, kwargs = record.only("learn_constraints")
    assert on is manager
    assert len(args) == 4
    assert args[0] is frame and args[1] is entry["feature_columns"]
    assert args[2] is entry["categorical_columns"] and args[3] is bar
    assert list(kwargs) == ["enable_two_col_learner", "categorical_unique_threshold", "debug"]
    assert kwargs["enable_two_col_learner"] is True
    assert kwargs["categorical_unique_threshold"] is threshold and kwargs["debug"] is debug
    assert t.constraints == "constraint set"


def test_learn_constraints_defaults_and_none_categoricals(record, frame):
    t = DriftTrainer(frame, drift_input("regression", categorical_columns=None))
    t.learn_constraints()
    _, _, args, kwargs = record.only("learn_constraints")
    assert args[2:] == (None, True)
    assert kwargs == {"enable_two_col_learner": True, "categorical_unique_threshold": 0.8, "debug": False}


@pytest.mark.parametrize("limit, enabled", [
    (2, True), (1, False), (200, True), (0, False), (2.0, True), (1.5, False)])
def test_two_column_learner_boundary(record, frame, limit, enabled):
    # two feature columns
    DriftTrainer(frame, drift_input()).learn_constraints(two_column_learner_limit=limit)
    assert record.only("learn_constraints")[3]["enable_two_col_learner"] is enabled


def test_two_column_learner_is_exactly_a_bool_for_numpy_limits(record, frame):
    import numpy as np

    DriftTrainer(frame, drift_input()).learn_constraints(two_column_learner_limit=np.int64(2))
    assert record.only("learn_constraints")[3]["enable_two_col_learner"] is True


def test_incomparable_limit_fails_after_the_manager_is_created(record, frame):
    t = DriftTrainer(frame, drift_input())
    t.constraints = "earlier"
    with pytest.raises(TypeError):
        t.learn_constraints(two_column_learner_limit="200")
    assert record.names() == ["manager"] and t.constraints == "earlier"


@pytest.mark.parametrize("result", [None, [], 0, ConstraintSet(truth=False)])
def test_any_result_is_stored(record, frame, result):
    record.Mgr.result = result
    t = DriftTrainer(frame, drift_input())
    t.constraints = "earlier"
    t.learn_constraints()
    assert t.constraints is result


def test_manager_error_keeps_the_earlier_set(record, frame):
    def fail(self, *args, **kwargs):
        raise ValueError("manager failed")

    record.Mgr.learn_constraints = fail
    t = DriftTrainer(frame, drift_input())
    t.constraints = "earlier"
    with pytest.raises(ValueError, match="manager failed"):
        t.learn_constraints()
    assert t.constraints == "earlier"


def test_each_call_creates_a_new_manager_and_disabled_does_nothing(record, frame):
    t = DriftTrainer(frame, drift_input())
    t.learn_constraints()
    t.learn_constraints()
    managers = [c[1] for c in record.calls if c[0] == "manager"]
    assert len(managers) == 2 and managers[0] is not managers[1]
    t._enable_data_drift = False
    record.calls.clear()
    t.learn_constraints(two_column_learner_limit="never compared")
    assert record.calls == []


# ---------------------------------------------------------------------------------------------
# create_archive and create_model_tar


def archive_request(record):
    _, _, args, kwargs = record.only("create_model_tar")
    assert args == ()
    assert list(kwargs) == ["kestrum", "constraints", "path_prefix", "file_name"]
    return kwargs


def test_new_trainer_archives_nothing_but_properties(record, frame):
    t = DriftTrainer(frame, drift_input())
    assert t.create_archive() is None
    assert archive_request(record) == {"kestrum": None, "constraints": None, "path_prefix": ".",
                                       "file_name": "kestrum.tar.gz"}


def test_create_archive_passes_model_and_constraints_json(record, frame):
    t = DriftTrainer(frame, drift_input())
    t.generate_kestrum("s")
    cs = ConstraintSet(json={"constraints": []})
    record.Mgr.result = cs
    t.learn_constraints()
    prefix, name = object(), object()
    t.create_archive(prefix, name)
    req = archive_request(record)
    assert req["kestrum"] is t.kestrum and req["constraints"] is cs.json
    assert req["path_prefix"] is prefix and req["file_name"] is name
    assert list(vars(t)) == ATTRIBUTES
    # each call writes again
    t.create_archive()
    assert record.names().count("create_model_tar") == 2 and cs.calls == 2


def test_false_constraint_set_is_not_asked_for_json(record, frame):
    cs = ConstraintSet(truth=False, json=AssertionError("to_json called"))
    t = DriftTrainer(frame, drift_input("regression"))
    t.constraints = cs
    t.create_archive()
    assert archive_request(record)["constraints"] is None and cs.calls == 0


@pytest.mark.parametrize("constraints, error", [
    (ConstraintSet(json=ValueError("bad json")), ValueError), ("no to_json here", AttributeError)])
def test_to_json_errors_come_before_the_writer(record, frame, constraints, error):
    t = DriftTrainer(frame, drift_input())
    t.constraints = constraints
    with pytest.raises(error):
        t.create_archive()
    assert record.calls == []


def test_writer_errors_pass_through(record, frame):
    def fail(**kwargs):
        raise Exception("There was a problem creating tar file for drift detection model.")

    record.Model.create_model_tar = staticmethod(fail)
    t = DriftTrainer(frame, drift_input())
    with pytest.raises(Exception, match="problem creating tar file"):
        t.create_archive()


def test_create_model_tar_makes_the_same_request(record, frame):
    model, cs = object(), ConstraintSet()
    t = DriftTrainer(frame, drift_input())
    t.kestrum, t.constraints = model, cs
    t.create_archive("dir", "f.tar.gz")
    from_trainer = archive_request(record)
    record.calls.clear()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        assert DriftTrainer.create_model_tar(model, cs, "dir", "f.tar.gz") is None
    assert archive_request(record) == from_trainer
    record.calls.clear()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        t.create_model_tar(None)  # on an instance too, with no trainer involved
    assert archive_request(record) == {"kestrum": None, "constraints": None, "path_prefix": ".",
                                       "file_name": "kestrum.tar.gz"}


def test_create_model_tar_json_only_for_a_true_set(record):
    cs = ConstraintSet(truth=False, json=AssertionError("to_json called"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        DriftTrainer.create_model_tar("model", constraints=cs)
    assert archive_request(record)["constraints"] is None and cs.calls == 0


def test_deprecation_warning_under_an_error_filter_writes_nothing(record):
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning) as info:
            DriftTrainer.create_model_tar(None)
    assert str(info.value) == "Call to deprecated method. This method will be removed in the next release."
    assert record.calls == []


def test_deprecation_warning_shown_once_a_later_filter_allows_it(record):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always", DeprecationWarning)
        DriftTrainer.create_model_tar(None)
    assert [(w.category, str(w.message)) for w in seen] == [
        (DeprecationWarning, "Call to deprecated method. This method will be removed in the next release.")]
    assert record.names() == ["create_model_tar"]


def test_deprecation_warning_is_the_modules_own(record):
    # A filter naming the trainer's module reaches the warning, as for any module's own warnings.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        warnings.filterwarnings("error", category=DeprecationWarning, module=r"velquor_utils\.drift\.ostrevo")
        with pytest.raises(DeprecationWarning):
            DriftTrainer.create_model_tar(None)


def test_deprecation_warning_hidden_right_after_import(python_in_subprocess):
    # pytest shows deprecation warnings in its own process, so this runs in a fresh interpreter.
    out = python_in_subprocess("""
        import sys, warnings
        from velquor_utils.drift import ostrevo
        calls = []
        class Writer:
            @staticmethod
            def create_model_tar(**kwargs):
                calls.append(kwargs)
        ostrevo.DriftDetectionModel = Writer
        sys.stderr = sys.stdout  # a shown warning would land in the output
        with warnings.catch_warnings(record=True) as seen:
            ostrevo.DriftTrainer.create_model_tar(None)
        print(len(seen), len(calls))
        ostrevo.DriftTrainer.create_model_tar(None)
    """)
    assert out.split() == ["0", "1"]


# ---------------------------------------------------------------------------------------------
# A model whose training did not complete is not archived


REFUSED = "did not complete its training"


@pytest.fixture(params=["before-classifier", "after-classifier"])
def failed(request, record, frame):
    """A trainer whose last generate_kestrum failed, before or after the model got a classifier."""
    record.Model.fail_with = RuntimeError("scoring failed")
    record.Model.fail_after_classifier = request.param == "after-classifier"
    t = DriftTrainer(frame, drift_input())
    with pytest.raises(RuntimeError):
        t.generate_kestrum("s")
    assert (t.kestrum.dd_model is None) == (request.param == "before-classifier")
    record.Model.fail_with = None
    record.calls.clear()
    return t


def test_untrained_model_is_refused(record, failed):
    cs = ConstraintSet(json=AssertionError("to_json called"))
    failed.constraints = cs
    with pytest.raises(Exception, match=REFUSED) as info:
        failed.create_archive()
    assert type(info.value) is Exception
    assert record.calls == [] and cs.calls == 0
    # the model stays where callers can inspect it
    assert isinstance(failed.kestrum, record.Model)


@pytest.mark.parametrize("retry", ["generate_kestrum", "the model's generate"])
def test_later_successful_training_archives_again(record, failed, retry):
    model = failed.kestrum
    if retry == "generate_kestrum":
        failed.generate_kestrum("s")
        assert list(vars(failed)) == ATTRIBUTES
    else:
        failed.kestrum.generate("s", failed.training_data_frame.copy())
        assert failed.kestrum is model
    record.calls.clear()
    failed.create_archive()
    assert archive_request(record)["kestrum"] is failed.kestrum


def test_retry_that_fails_before_a_new_classifier_still_refuses(record, failed):
    record.Model.fail_with = RuntimeError("scoring failed again")
    record.Model.fail_after_classifier = False
    with pytest.raises(RuntimeError):
        failed.kestrum.generate("s", failed.training_data_frame.copy())
    with pytest.raises(Exception, match=REFUSED):
        failed.create_archive()


def test_failed_constructor_after_failed_training_still_refuses(record, failed):
    def refuse(self, *args):
        raise RuntimeError("Unsupported version")

    record.Model.__init__ = refuse
    with pytest.raises(RuntimeError):
        failed.generate_kestrum("s")
    with pytest.raises(Exception, match=REFUSED):
        failed.create_archive()


class Trained:
    dd_model = "a classifier"


@pytest.mark.parametrize("mine", [Trained(), object()], ids=["trained", "no-classifier-field"])
def test_a_model_put_in_by_the_caller_is_archived(record, failed, mine):
    failed.kestrum = mine
    failed.create_archive()
    assert archive_request(record)["kestrum"] is mine


@pytest.mark.parametrize("after_a_failure", [True, False])
def test_an_untrained_model_put_in_by_the_caller_is_refused(record, frame, after_a_failure):
    t = DriftTrainer(frame, drift_input())
    if after_a_failure:
        record.Model.fail_with = RuntimeError("scoring failed")
        with pytest.raises(RuntimeError):
            t.generate_kestrum("s")
        record.calls.clear()
    t.kestrum = kestrum.DriftDetectionModel("y", ["a", "b"], ["b"])
    with pytest.raises(Exception, match=REFUSED):
        t.create_archive()
    assert record.calls == []


def test_deprecated_writer_does_not_judge_the_model(record, failed):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        DriftTrainer.create_model_tar(failed.kestrum)
    assert archive_request(record)["kestrum"] is failed.kestrum
