import abc
import inspect
import pickle

import pytest

from velquor_utils.explainability.entity.explain_config import ExplainConfig
from velquor_utils.explainability.explainers import explainer as explainer_module
from velquor_utils.explainability.explainers import lumivane
from velquor_utils.explainability.explainers.lime.lime_tabular_explainer import LimeTabularExplainer

BaseExplainer = lumivane.BaseExplainer
Explainer = explainer_module.Explainer


# ---------------------------------------------------------------------------------------------
# BaseExplainer


def test_base_explainer_is_an_abc_without_a_base_class():
    assert type(BaseExplainer) is abc.ABCMeta
    assert BaseExplainer.__bases__ == (object,)
    assert BaseExplainer.__abstractmethods__ == frozenset({"is_valid", "explain"})
    assert list(inspect.signature(BaseExplainer.__init__).parameters) == ["self", "explain_config"]
    assert inspect.signature(BaseExplainer.__init__).parameters["explain_config"].annotation is ExplainConfig
    assert list(inspect.signature(BaseExplainer.explain).parameters) == ["self", "data_row", "predict_proba"]
    assert list(inspect.signature(BaseExplainer.is_valid).parameters) == ["self"]


def _only_is_valid():
    class OnlyIsValid(BaseExplainer):
        def is_valid(self):
            return True

    return OnlyIsValid


def _only_explain():
    class OnlyExplain(BaseExplainer):
        def explain(self, data_row, predict_proba):
            return None

    return OnlyExplain


@pytest.mark.parametrize("make_class", [lambda: BaseExplainer, _only_is_valid, _only_explain],
                         ids=["base", "only-is_valid", "only-explain"])
def test_abstract_classes_refuse_instantiation(make_class):
    with pytest.raises(TypeError, match="Can't instantiate abstract class"):
        make_class()(ExplainConfig())


def test_complete_subclass_keeps_the_configuration_by_reference():
    class Complete(BaseExplainer):
        def is_valid(self):
            return "yes"

        def explain(self, data_row, predict_proba):
            return predict_proba([data_row])

    config = ExplainConfig()
    made = Complete(config)
    assert made.config is config
    assert vars(made) == {"config": config}
    # A declaration only: the type of the configuration is not tested.
    other = object()
    assert Complete(other).config is other
    assert Complete(explain_config=config).config is config


def test_base_constructor_reached_through_super():
    # The host's explainer is a BaseExplainer that sets its configuration through the base.
    config = ExplainConfig()
    lime = LimeTabularExplainer(config)
    assert isinstance(lime, BaseExplainer)
    assert lime.config is config


# ---------------------------------------------------------------------------------------------
# Explainer with a recording stand-in for the supported explainer


class Recorder:
    """What the front end did to its explainers, in order."""

    def __init__(self):
        self.calls = []
        self.validity = True
        self.result = "explanation"
        self.error = None


@pytest.fixture
def recorder(monkeypatch):
    rec = Recorder()

    class FakeLime:
        def __init__(self, *args, **kwargs):
            rec.calls.append(("init", self, args, kwargs))
            if rec.error is not None and rec.error[0] == "init":
                raise rec.error[1]

        def is_valid(self, *args, **kwargs):
            rec.calls.append(("is_valid", self, args, kwargs))
            if rec.error is not None and rec.error[0] == "is_valid":
                raise rec.error[1]
            return rec.validity

        def explain(self, *args, **kwargs):
            rec.calls.append(("explain", self, args, kwargs))
            return rec.result

    monkeypatch.setattr(explainer_module, "LimeTabularExplainer", FakeLime)
    return rec


def test_construction_builds_and_asks_the_supported_explainer_once(recorder):
    config = ExplainConfig()
    front = Explainer(config)
    assert front.explain_config is config
    assert [c[0] for c in recorder.calls] == ["init", "is_valid"]
    init, is_valid = recorder.calls
    # The configuration itself, as the only positional argument; is_valid with nothing.
    assert init[2] == (config,) and init[2][0] is config and init[3] == {}
    assert is_valid[1] is init[1] and is_valid[2:] == ((), {})
    assert front.explainers == [init[1]]
    assert vars(front).keys() == {"explain_config", "explainers"}


@pytest.mark.parametrize("validity", [False, None, 0, "", []], ids=repr)
def test_false_validity_keeps_no_explainer(recorder, validity):
    recorder.validity = validity
    front = Explainer(ExplainConfig())
    assert front.explainers == []
    del recorder.calls[:]
    first = front.explain({"x": 1}, print)
    second = front.explain({"x": 1}, print)
    assert first == [] and second == [] and first is not second
    assert recorder.calls == []


@pytest.mark.parametrize("validity", [True, "no", 1, 0.5, [0]], ids=repr)
def test_true_validity_keeps_the_explainer(recorder, validity):
    recorder.validity = validity
    front = Explainer(ExplainConfig())
    assert len(front.explainers) == 1 and front.explainers[0] is recorder.calls[0][1]


@pytest.mark.parametrize("result", [None, {"weights": [0.1]}, 0], ids=repr)
def test_explain_hands_the_arguments_on_and_collects_the_result(recorder, result):
    recorder.result = result
    front = Explainer(ExplainConfig())
    kept = front.explainers[0]
    del recorder.calls[:]
    data_row, predict_proba = {"age": 41, "prediction": "yes"}, (lambda rows: rows)
    first = front.explain(data_row, predict_proba)
    second = front.explain(data_row=data_row, predict_proba=predict_proba)
    assert len(first) == 1 and first[0] is result
    assert first == second and first is not second
    # Both calls reach the explainer by position with the caller's own objects, and
    # is_valid is never asked again.
    assert [c[0] for c in recorder.calls] == ["explain", "explain"]
    for name, target, args, kwargs in recorder.calls:
        assert target is kept and kwargs == {}
        assert args[0] is data_row and args[1] is predict_proba and len(args) == 2
    assert front.explainers == [kept]


def test_configuration_changes_do_not_reopen_the_choice(recorder):
    recorder.validity = False
    config = ExplainConfig()
    front = Explainer(config)
    recorder.validity = True
    config.changed = True
    assert front.explain({}, None) == []
    assert [c[0] for c in recorder.calls] == ["init", "is_valid"]


def test_every_front_end_makes_its_own_explainer(recorder):
    config = ExplainConfig()
    one, two = Explainer(config), Explainer(config)
    assert one.explainers[0] is not two.explainers[0]
    assert [c[0] for c in recorder.calls] == ["init", "is_valid"] * 2


@pytest.mark.parametrize("stage", ["init", "is_valid"])
def test_construction_errors_reach_the_caller_unchanged(recorder, stage):
    error = LookupError("no explainer")
    recorder.error = (stage, error)
    with pytest.raises(LookupError) as caught:
        Explainer(ExplainConfig())
    assert caught.value is error


class Ordered:
    def __init__(self, name, log, fail=None):
        self.name, self.log, self.fail = name, log, fail

    def explain(self, data_row, predict_proba):
        self.log.append(self.name)
        if self.fail is not None:
            raise self.fail
        return (self.name, data_row)


@pytest.fixture
def front(recorder):
    return Explainer(ExplainConfig())


def test_explain_follows_the_order_of_explainers(front):
    log = []
    front.explainers = [Ordered("b", log), Ordered("a", log), Ordered("c", log)]
    assert front.explain("row", None) == [("b", "row"), ("a", "row"), ("c", "row")]
    assert log == ["b", "a", "c"]


def test_explain_catches_nothing_and_stops_at_the_failing_explainer(front):
    log = []
    error = ValueError("cannot explain")
    front.explainers = [Ordered("a", log), Ordered("b", log, fail=error), Ordered("c", log)]
    with pytest.raises(ValueError) as caught:
        front.explain("row", None)
    assert caught.value is error and caught.value.__context__ is None
    assert log == ["a", "b"]


def test_explain_needs_an_explain_operation(front):
    front.explainers = [object()]
    with pytest.raises(AttributeError):
        front.explain("row", None)


# ---------------------------------------------------------------------------------------------
# The private operation and the class surface


def test_get_explainers_is_class_private(recorder):
    assert not hasattr(Explainer, "__get_explainers")
    private = vars(Explainer)["_Explainer__get_explainers"]
    assert private.__name__ == "__get_explainers"
    assert private.__qualname__ == "Explainer.__get_explainers"
    front = Explainer(ExplainConfig())
    again = front._Explainer__get_explainers()
    assert again is not front.explainers and len(again) == 1 and again[0] is not front.explainers[0]


def test_constructor_reaches_the_private_operation_through_the_instance(recorder):
    # Only the mangled name overrides it, as for a class-private method of the interpreter.
    marker = ["mine"]

    class Overriding(Explainer):
        def _Explainer__get_explainers(self):
            return marker

    class SameSpelling(Explainer):
        def __get_explainers(self):
            return marker

    assert Overriding(ExplainConfig()).explainers is marker
    assert SameSpelling(ExplainConfig()).explainers is not marker


def test_explainer_surface():
    assert Explainer.__bases__ == (object,) and not issubclass(Explainer, BaseExplainer)
    assert inspect.signature(Explainer.__init__).parameters["explain_config"].annotation is ExplainConfig
    assert list(inspect.signature(Explainer.explain).parameters) == ["self", "data_row", "predict_proba"]
    doc = Explainer.explain.__doc__
    assert doc.startswith("Explain the given data row.")
    assert "A dict with all the feature name, values and the prediction, probability values." in doc
    assert ("The predict probability function which returns prediction and probability values in the "
            "response given a list of data rows.") in doc


def test_with_the_host_explainer_end_to_end():
    config = ExplainConfig()
    front = Explainer(config)
    assert len(front.explainers) == 1
    lime = front.explainers[0]
    assert type(lime) is LimeTabularExplainer and lime.config is config
    row = {"age": 41}
    assert front.explain(row, lambda rows: ("yes", rows)) == [{"data_row": row, "response": ("yes", [row])}]
    restored = pickle.loads(pickle.dumps(front))
    assert type(restored) is Explainer and type(restored.explainers[0]) is LimeTabularExplainer
    assert type(restored.explain_config) is ExplainConfig
    assert restored.explainers[0].config is restored.explain_config


# ---------------------------------------------------------------------------------------------
# Module loading


def test_modules_hold_only_their_imports_and_class():
    def public(module):
        return sorted(k for k in vars(module) if not k.startswith("__"))

    assert public(lumivane) == ["BaseExplainer", "ExplainConfig", "abstractmethod"]
    assert lumivane.abstractmethod is abc.abstractmethod
    assert public(explainer_module) == ["ExplainConfig", "Explainer", "LimeTabularExplainer"]


def test_front_end_loads_its_two_modules_in_order_and_not_the_interface(python_in_subprocess):
    out = python_in_subprocess("""
        import importlib.util, sys
        LIME = "velquor_utils.explainability.explainers.lime.lime_tabular_explainer"
        seen = []

        class Watch:
            # Records each module the interpreter goes looking for, and serves a lime module of
            # its own, so that only the front end's own imports run.
            def find_spec(self, name, path=None, target=None):
                seen.append(name.rsplit(".", 1)[-1])
                return importlib.util.spec_from_loader(name, self) if name == LIME else None

            def create_module(self, spec):
                return None

            def exec_module(self, module):
                class LimeTabularExplainer:
                    def __init__(self, config): pass
                    def is_valid(self): return True
                module.LimeTabularExplainer = LimeTabularExplainer

        sys.meta_path.insert(0, Watch())
        from velquor_utils.explainability.explainers.explainer import Explainer
        Explainer(None)
        print([n for n in seen if n in ("explainer", "explain_config", "lime_tabular_explainer")])
        print("velquor_utils.explainability.explainers.lumivane" in sys.modules)
    """)
    assert out.split("\n")[:2] == ["['explainer', 'explain_config', 'lime_tabular_explainer']", "False"]


@pytest.mark.parametrize("missing, module", [
    ("velquor_utils.explainability.entity.explain_config", "lumivane"),
    ("velquor_utils.explainability.entity.explain_config", "explainer"),
    ("velquor_utils.explainability.explainers.lime.lime_tabular_explainer", "explainer"),
])
def test_import_fails_when_an_outside_module_is_missing(python_in_subprocess, missing, module):
    out = python_in_subprocess(f"""
        import sys
        sys.modules[{missing!r}] = None
        try:
            import velquor_utils.explainability.explainers.{module}
        except ImportError as error:
            print(type(error).__name__, {missing!r} in str(error))
    """)
    assert out.strip() == "ModuleNotFoundError True"
