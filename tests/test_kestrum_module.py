"""The kestrum module body, the model object and the toolkit behaviours they rest on."""
import inspect
import pickle
import types

import numpy as np
import pytest

from service.core.entity import kestrum
from service.core.entity.kestrum import DriftDetectionModel, DriftException, DriftModelStage


class SubModel(DriftDetectionModel):
    """A caller's subclass: stored and restored like the model itself."""

    def __init__(self, label_column, feature_columns, note):
        super().__init__(label_column, feature_columns)
        self.note = note


ATTRIBUTES = ["label_column", "feature_columns", "categorical_columns", "categorical_map",
              "training_labels", "predicted_labels", "ddm_features", "dd_model",
              "base_client_accuracy", "base_predicted_accuracy"]


def test_import_effects_in_a_fresh_interpreter(python_in_subprocess):
    out = python_in_subprocess("""
        import importlib, warnings
        import numpy as np
        import service.core.entity.kestrum as k
        print(warnings.filters[0] == ("ignore", None, DeprecationWarning, None, 0))
        state = np.random.get_state()
        np.random.seed(111)
        expected = np.random.get_state()
        print(all(np.array_equal(a, b) for a, b in zip(state, expected)))
        np.random.rand(3)
        before = np.random.get_state()[1].copy()
        importlib.import_module("service.core.entity.kestrum")
        print(np.array_equal(before, np.random.get_state()[1]))
        warnings.warn("hidden", DeprecationWarning)
    """)
    assert out.split() == ["True", "True", "True"]


def test_module_body_runs_in_the_exec_slot(python_in_subprocess):
    out = python_in_subprocess("""
        import importlib.util, sys
        import numpy as np
        np.random.seed(5)
        spec = importlib.util.find_spec("service.core.entity.kestrum")
        module = importlib.util.module_from_spec(spec)
        print(hasattr(module, "DriftDetectionModel"), np.random.randint(1000))
        np.random.seed(5)
        spec.loader.exec_module(module)
        print(module.DriftDetectionModel.__module__, module.__name__)
    """)
    lines = out.splitlines()
    np.random.seed(5)
    assert lines[0] == f"False {np.random.randint(1000)}"
    assert lines[1] == "service.core.entity.kestrum service.core.entity.kestrum"


def test_module_binds_its_names():
    # the namespace keeps binding order: imports, then the four classes
    assert [name for name in vars(kestrum) if not name.startswith("__")] == [
        "io", "json", "os", "pickle", "sys", "tarfile", "time", "uuid", "Enum", "np", "pd",
        "sklearn", "warnings", "GradientBoostingClassifier", "accuracy_score",
        "ParameterSampler", "RandomizedSearchCV", "StratifiedKFold", "train_test_split",
        "LabelEncoder", "tqdm", "DriftDetectionModel", "CustomRandomSearch", "DriftModelStage",
        "DriftException"]
    assert [name for name in vars(DriftDetectionModel) if not name.startswith("__") or name == "__init__"] == [
        "RANDOM_STATE", "__init__", "_validate_score_probabilities", "_validate_score_predictions",
        "_get_probability_dataframe", "_get_predicted_labels", "_balance_data", "_predict",
        "_split_and_score", "generate", "create_model_tar"]
    assert isinstance(vars(DriftDetectionModel)["create_model_tar"], staticmethod)
    assert kestrum.np is np
    assert kestrum.tqdm.__module__.startswith("tqdm")
    assert DriftDetectionModel.RANDOM_STATE == 111
    assert DriftDetectionModel.__bases__ == (object,)
    assert DriftDetectionModel.__doc__ is None
    assert kestrum.CustomRandomSearch.__bases__ == (kestrum.RandomizedSearchCV,)


@pytest.mark.parametrize("version, accepted", [
    ("0.24.0", True), ("0.24.2", True), ("0.24.dev0", True),
    ("0.23.2", False), ("1.0", False), ("0.240.1", False), ("0.24", False), (" 0.24.1", False),
])
def test_version_check(monkeypatch, version, accepted):
    monkeypatch.setattr(kestrum, "sklearn", types.SimpleNamespace(__version__=version))
    if accepted:
        assert DriftDetectionModel("y", ["a"]).label_column == "y"
    else:
        with pytest.raises(DriftException) as info:
            DriftDetectionModel("y", ["a"])
        assert str(info.value) == (
            f"Unsupported version {version} of scikit-learn. Use a minor version of 0.24.x.")


def test_version_check_comes_before_anything_is_set(monkeypatch):
    monkeypatch.setattr(kestrum, "sklearn", types.SimpleNamespace(__version__="1.0"))

    class Probe(DriftDetectionModel):
        def __setattr__(self, name, value):
            raise AssertionError(name)

    with pytest.raises(DriftException):
        Probe("y", ["a"])


def test_new_model_attributes():
    features, categories = ["a", "b"], ["b"]
    model = DriftDetectionModel("y", features, categories)
    assert list(vars(model)) == ATTRIBUTES
    assert model.feature_columns is features and model.categorical_columns is categories
    assert model.categorical_map == {} and model.dd_model is None
    lists = [model.training_labels, model.predicted_labels, model.ddm_features]
    assert lists == [[], [], []] and len({id(x) for x in lists}) == 3
    for name in ("base_client_accuracy", "base_predicted_accuracy"):
        value = getattr(model, name)
        assert value == 0 and type(value) is int
    assert model.RANDOM_STATE == 111


def test_categorical_columns_defaults():
    first, second = DriftDetectionModel("y", ["a"]), DriftDetectionModel("y", ["a"])
    default = inspect.signature(DriftDetectionModel.__init__).parameters["categorical_columns"].default
    assert first.categorical_columns is second.categorical_columns is default == []
    fresh = DriftDetectionModel("y", ["a"], None)
    assert fresh.categorical_columns == [] and fresh.categorical_columns is not default
    with pytest.raises(ValueError, match="truth value"):
        DriftDetectionModel("y", ["a"], np.array(["a", "b"]))


def test_keyword_calls_and_binding_errors():
    model = DriftDetectionModel(feature_columns=["a"], categorical_columns=["a"], label_column="y")
    assert (model.label_column, model.categorical_columns) == ("y", ["a"])
    cases = [
        ((), {}, "__init__() missing 2 required positional arguments: 'label_column' and 'feature_columns'"),
        (("y",), {}, "__init__() missing 1 required positional argument: 'feature_columns'"),
        (("y", [], [], 1), {}, "__init__() takes from 3 to 4 positional arguments but 5 were given"),
        (("y", []), {"extra": 1}, "__init__() got an unexpected keyword argument 'extra'"),
        (("y", []), {"label_column": "z"}, "__init__() got multiple values for argument 'label_column'"),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(TypeError) as info:
            DriftDetectionModel(*args, **kwargs)
        assert str(info.value) == message


def test_operations_are_introspectable():
    init = DriftDetectionModel.__init__
    assert str(inspect.signature(init)) == "(self, label_column, feature_columns, categorical_columns=[])"
    assert str(inspect.signature(DriftDetectionModel("y", []).__init__)) == (
        "(label_column, feature_columns, categorical_columns=[])")
    assert (init.__name__, init.__qualname__, init.__module__) == (
        "__init__", "DriftDetectionModel.__init__", "service.core.entity.kestrum")
    assert init.__doc__.splitlines()[0] == "Init constructor"
    for line in ["label_column {str} -- name of the label column in training data",
                 "feature_columns {list} -- list of the feature columns in training data",
                 "categorical_columns {list} -- list of the categorical columns in training data "
                 "(default: {[]})"]:
        assert line in [x.strip() for x in init.__doc__.splitlines()]
    # a function object carries a dictionary, so markers such as abstractmethod's can be set
    init.__dict__["marker"] = 1
    assert init.marker == 1
    del init.__dict__["marker"]
    assert pickle.loads(pickle.dumps(init)) is init


def test_pickle_round_trip():
    model = DriftDetectionModel("y", ["a", "b"], ["b"])
    model.categorical_map = {"b": np.array(["p", "q"], dtype=object)}
    model.training_labels = np.array([0, 1])
    restored = pickle.loads(pickle.dumps(model))
    assert type(restored) is DriftDetectionModel and list(vars(restored)) == ATTRIBUTES
    assert restored.feature_columns == ["a", "b"]
    assert list(restored.categorical_map["b"]) == ["p", "q"]
    sub = pickle.loads(pickle.dumps(SubModel("y", ["a"], "kept")))
    assert type(sub) is SubModel and sub.note == "kept" and sub.categorical_columns == []


def test_drift_model_stage():
    names = ["READ_TRN_DATA", "SCORE_SPLIT_TRN_DATA", "SCORE_SPLIT_TEST_DATA", "CREATE_DRIFT_MODEL",
             "CREATE_OPTIMIZED_DRIFT_MODEL", "STORE_DRIFT_MODEL", "DRIFT_MODEL_COMPLETE",
             "DRIFT_MODEL_TRAINING_FAILED"]
    assert [m.name for m in DriftModelStage] == names
    assert [m.value for m in DriftModelStage] == names
    assert DriftModelStage("SCORE_SPLIT_TRN_DATA") is DriftModelStage.SCORE_SPLIT_TRN_DATA
    assert DriftModelStage.CREATE_DRIFT_MODEL.value == "CREATE_DRIFT_MODEL"
    assert issubclass(DriftModelStage, kestrum.Enum)
    assert DriftModelStage.__doc__ == (
        "Enumerated type for different stages involved in drift model creation.")
    assert pickle.loads(pickle.dumps(DriftModelStage.STORE_DRIFT_MODEL)) is DriftModelStage.STORE_DRIFT_MODEL


def test_drift_exception():
    assert DriftException.__bases__ == (Exception,)
    assert DriftException.__doc__ is None
    error = DriftException("went wrong")
    assert str(error) == "went wrong" and error.args == ("went wrong",)
    assert pickle.loads(pickle.dumps(error)).args == ("went wrong",)
    with pytest.raises(Exception, match="went wrong"):
        raise error
