"""IndirectBiasUtil: module frame, attribute look-ups, the indirect bias decision and the
protected-attribute configuration change test."""

import ast
import copy
import inspect
import pickle

import jenkspy
import numpy as np
import pytest

from service.runtime.indirect_bias.utils import pellorin
from service.runtime.indirect_bias.utils.pellorin import IndirectBiasUtil

U = IndirectBiasUtil

OPERATIONS = [
    ("get_protected_attributes", ["fairness_config", "subscription"]),
    ("get_feature_details", ["attribute", "features"]),
    ("is_protected_attr_config_modified", ["existing_config", "new_config", "protected_attributes"]),
    ("get_formatted_range", ["range"]),
    ("is_protected_attribute", ["fairness_configuration", "fairness_attribute"]),
    ("co_related_attributes_exist", ["fairness_configuration", "fairness_attribute"]),
    ("skip_perturbation", ["fairness_configuration", "fairness_attribute"]),
    ("compute_correlated_attr_distribution",
     ["data", "fairness_configuration", "inputs", "fairness_attribute", "maj_min", "is_majority"]),
    ("get_attr_value_disribution",
     ["df", "attr_value", "label", "label_column", "is_favourable", "total_rows_percent"]),
    ("get_numerical_range", ["range_str"]),
    ("get_numeric_value", ["value"]),
    ("process_indirect_bias", ["fairness_config", "subscription"]),
    ("does_correlation_information_exist", ["attribute_details"]),
    ("validate_correlated_attributes", ["correlated_attributes"]),
    ("validate_maj_min_mapping", ["correlated_maj_min", "maj_min", "correlated_attributes"]),
    ("get_correlations_for_maj_min_group", ["correlated_maj_min", "maj_min_group"]),
    ("get_distinct_attribute_values", ["df", "attribute"]),
]


def entry(name, **extra):
    return dict(feature=name, **extra)


def config(*entries, **parameters):
    return {"parameters": dict(features=list(entries), **parameters)}


def field(name, role=None, metadata=True):
    f = {"name": name}
    if metadata:
        f["metadata"] = {} if role is None else {"modeling_role": role}
    return f


def subscription(*fields):
    return {"entity": {"asset_properties": {"output_data_schema": {"fields": list(fields)}}}}


CORRELATED = [{"feature": "zip", "correlation_value": 0.8}]


def valid_entry(name):
    """A feature entry whose stored co-relation information is valid."""
    record = {"correlations": [{"feature": "zip", "values": []}]}
    return entry(name, majority=["a"], minority=["b"], correlated_attributes=CORRELATED,
                 correlated_majority=[dict(feature_value="a", **record)],
                 correlated_minority=[dict(feature_value="b", **record)])


# ---------------------------------------------------------------------------------------------
# Module and class frame

def test_module_namespace_holds_the_imports_in_order_then_the_class():
    names = [n for n in vars(pellorin) if not n.startswith("__")]
    assert names == ["ast", "jenkspy", "np", "IndirectBiasUtil"]
    assert pellorin.ast is ast and pellorin.jenkspy is jenkspy and pellorin.np is np


def test_class_frame_and_operation_signatures():
    assert U.__bases__ == (object,) and U.__module__ == pellorin.__name__
    own = [n for n in vars(U) if not n.startswith("__")]
    assert own == [name for name, _ in OPERATIONS]
    for name, params in OPERATIONS:
        assert isinstance(vars(U)[name], classmethod), name
        assert list(inspect.signature(getattr(U, name)).parameters) == params, name
    assert inspect.signature(U.compute_correlated_attr_distribution).parameters["is_majority"].default is False
    assert pickle.loads(pickle.dumps(U)) is U


def test_operations_work_on_instances_and_with_keywords():
    features = [entry("a")]
    assert U().get_feature_details(features=features, attribute="a") is features[0]
    assert U.get_formatted_range(range=[1, 2]) == "1-2"


def test_binding_errors_are_type_errors():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'features'"):
        U.get_feature_details("a")
    with pytest.raises(TypeError, match="unexpected keyword argument 'entry'"):
        U.get_feature_details("a", [], entry=1)


def test_missing_import_fails_the_module_import(python_in_subprocess):
    out = python_in_subprocess("""
        import sys
        sys.modules["jenkspy"] = None
        try:
            import service.runtime.indirect_bias.utils.pellorin
        except ImportError as e:
            print("ImportError", "jenkspy" in str(e))
    """)
    assert out.split() == ["ImportError", "True"]


class Recorder:
    """Builds a subclass whose named operation records its calls and returns a fixed answer."""

    def __init__(self, name, answer):
        self.calls = []
        recorder = self

        def replacement(cls, *args):
            recorder.calls.append((cls, args))
            return answer

        self.cls = type("Sub", (IndirectBiasUtil,), {name: classmethod(replacement)})


@pytest.mark.parametrize("helper, answer, call, expected", [
    ("get_feature_details", None,
     lambda c: c.co_related_attributes_exist(config(entry("a", correlated_attributes=CORRELATED)), "a"),
     False),
    ("is_protected_attribute", True, lambda c: c.skip_perturbation(config(), "a"), True),
    ("co_related_attributes_exist", True,
     lambda c: c.skip_perturbation(config(protected_attributes=["a"]), "a"), False),
    ("get_protected_attributes", [], lambda c: c.process_indirect_bias(config(entry("a")), None), False),
    ("does_correlation_information_exist", False,
     lambda c: c.process_indirect_bias(config(valid_entry("a")), subscription(field("a", "meta-field"))),
     True),
    ("get_numeric_value", 9, lambda c: c.get_numerical_range("1-2"), [9, 9]),
    ("validate_correlated_attributes", False,
     lambda c: c.does_correlation_information_exist(valid_entry("a")), False),
    ("validate_maj_min_mapping", False,
     lambda c: c.does_correlation_information_exist(valid_entry("a")), False),
    ("get_correlations_for_maj_min_group", None,
     lambda c: c.validate_maj_min_mapping([{"feature_value": "a"}], ["a"], CORRELATED), False),
])
def test_operations_reach_each_other_through_the_class_they_were_called_on(helper, answer, call, expected):
    recorder = Recorder(helper, answer)
    assert call(recorder.cls) == expected
    assert recorder.calls and all(cls is recorder.cls for cls, _ in recorder.calls)


# ---------------------------------------------------------------------------------------------
# get_feature_details, is_protected_attribute, co_related_attributes_exist, skip_perturbation

def test_get_feature_details_returns_the_first_matching_entry_itself():
    first, second = entry("a", n=1), entry("a", n=2)
    features = [entry("b"), first, second, {"no_feature": True}]
    found = U.get_feature_details("a", features)
    assert found is first
    found["x"] = 1
    assert features[1]["x"] == 1


@pytest.mark.parametrize("features", [[], [entry("b")]])
def test_get_feature_details_without_match_is_none(features):
    assert U.get_feature_details("a", features) is None


@pytest.mark.parametrize("features, error", [
    ([entry("b"), {"majority": []}, entry("a")], KeyError),
    (None, TypeError),
])
def test_get_feature_details_errors(features, error):
    with pytest.raises(error):
        U.get_feature_details("a", features)


@pytest.mark.parametrize("parameters, expected", [
    ({"features": []}, False),
    ({"features": [], "protected_attributes": []}, False),
    ({"features": [], "protected_attributes": ["b", "a"]}, True),
    ({"protected_attributes": ["b"]}, False),
])
def test_is_protected_attribute(parameters, expected):
    assert U.is_protected_attribute({"parameters": parameters}, "a") is expected


@pytest.mark.parametrize("features, expected", [
    ([entry("b", correlated_attributes=CORRELATED)], False),
    ([entry("a")], False),
    ([entry("a", correlated_attributes=[])], False),
    ([entry("a", correlated_attributes=[{"anything": None}])], True),
])
def test_co_related_attributes_exist(features, expected):
    assert U.co_related_attributes_exist(config(*features), "a") is expected


@pytest.mark.parametrize("parameters, expected", [
    ({"protected_attributes": ["b"]}, False),  # not protected: "features" is never read
    ({"protected_attributes": ["a"], "features": []}, True),
    ({"protected_attributes": ["a"], "features": [entry("a")]}, True),
    ({"protected_attributes": ["a"], "features": [entry("a", correlated_attributes=[])]}, True),
    ({"protected_attributes": ["a"], "features": [entry("a", correlated_attributes=CORRELATED)]}, False),
])
def test_skip_perturbation(parameters, expected):
    assert U.skip_perturbation({"parameters": parameters}, "a") is expected


@pytest.mark.parametrize("call, key", [
    (lambda: U.is_protected_attribute({}, "a"), "parameters"),
    (lambda: U.co_related_attributes_exist({}, "a"), "parameters"),
    (lambda: U.skip_perturbation({}, "a"), "parameters"),
    (lambda: U.co_related_attributes_exist({"parameters": {}}, "a"), "features"),
    (lambda: U.skip_perturbation({"parameters": {"protected_attributes": ["a"]}}, "a"), "features"),
])
def test_look_ups_raise_key_error_for_mandatory_keys(call, key):
    with pytest.raises(KeyError) as caught:
        call()
    assert caught.value.args == (key,)


# ---------------------------------------------------------------------------------------------
# get_protected_attributes and process_indirect_bias

@pytest.mark.parametrize("fields, expected", [
    ([field("a", "meta-field")], ["a"]),
    ([field("a", "feature")], []),
    ([field("a", "Meta-Field")], []),
    ([field("a", metadata=False)], []),
    ([field("a")], []),  # metadata without modeling_role
    ([field("a", "feature"), field("a", "meta-field")], []),  # only the first field counts
    ([field("z", "meta-field")], []),
    ([], []),
])
def test_get_protected_attributes_reads_the_first_field_of_the_name(fields, expected):
    assert U.get_protected_attributes({"features": [entry("a")]}, subscription(*fields)) == expected


def test_get_protected_attributes_follows_the_order_of_features():
    fields = [field("a", "meta-field"), field("x", "feature"), field("b", "meta-field")]
    features = {"features": [entry("b"), entry("x"), entry("a"), entry("b")]}
    assert U.get_protected_attributes(features, subscription(*fields)) == ["b", "a", "b"]


def test_get_protected_attributes_reads_features_before_the_subscription():
    with pytest.raises(KeyError) as caught:
        U.get_protected_attributes({}, {})
    assert caught.value.args == ("features",)


@pytest.mark.parametrize("missing", ["entity", "asset_properties", "output_data_schema", "fields"])
def test_get_protected_attributes_raises_for_the_first_missing_subscription_key(missing):
    sub = subscription(field("a", "meta-field"))
    node = sub
    for key in ["entity", "asset_properties", "output_data_schema", "fields"]:
        if key == missing:
            del node[key]
            break
        node = node[key]
    with pytest.raises(KeyError) as caught:
        U.get_protected_attributes({"features": [entry("a")]}, sub)
    assert caught.value.args == (missing,)


def test_a_field_without_name_fails_only_when_examined():
    sub = subscription(field("a", "meta-field"), {"metadata": {}})
    assert U.get_protected_attributes({"features": [entry("a")]}, sub) == ["a"]
    with pytest.raises(KeyError):
        U.get_protected_attributes({"features": [entry("b")]}, sub)


@pytest.mark.parametrize("force", [True, "TRUE", "tRuE"])
def test_forcing_value_returns_true_and_writes_nothing(force):
    cfg = config(entry("a"), process_indirect_bias=force)
    before = copy.deepcopy(cfg)
    assert U.process_indirect_bias(cfg, subscription(field("a", "meta-field"))) is True
    assert cfg == before


@pytest.mark.parametrize("force", [False, "false", "yes", 1])
def test_other_forcing_values_are_ignored(force):
    cfg = config(entry("a"), process_indirect_bias=force)
    assert U.process_indirect_bias(cfg, subscription(field("a", "meta-field"))) is True
    assert cfg["parameters"]["protected_attributes"] == ["a"]


@pytest.mark.parametrize("cfg", [
    config(),
    config(entry("a")),
    config(entry("a"), protected_attributes=["stale"]),
])
def test_no_protected_attribute_gives_false_and_no_write(cfg):
    before = copy.deepcopy(cfg)
    assert U.process_indirect_bias(cfg, subscription(field("a", "feature"))) is False
    assert cfg == before


def test_all_protected_attributes_valid_gives_false_and_marks_every_entry():
    cfg = config(valid_entry("a"), entry("x"), valid_entry("b"), protected_attributes=["stale"])
    sub = subscription(field("a", "meta-field"), field("b", "meta-field"), field("x", "feature"))
    assert U.process_indirect_bias(cfg, sub) is False
    params = cfg["parameters"]
    assert params["protected_attributes"] == ["a", "b"]
    assert [e.get("is_protected_attribute") for e in params["features"]] == [True, None, True]


def test_first_protected_attribute_without_information_stops_the_walk():
    cfg = config(entry("a", majority=["m"], minority=["n"]), valid_entry("b"))
    sub = subscription(field("a", "meta-field"), field("b", "meta-field"))
    assert U.process_indirect_bias(cfg, sub) is True
    params = cfg["parameters"]
    assert params["protected_attributes"] == ["a", "b"]
    assert params["features"][0]["is_protected_attribute"] is True
    assert "is_protected_attribute" not in params["features"][1]


def test_the_protected_list_is_stored_before_entries_are_examined():
    class Failing(IndirectBiasUtil):
        @classmethod
        def does_correlation_information_exist(cls, attribute_details):
            raise RuntimeError("boom")

    cfg = config(valid_entry("a"))
    with pytest.raises(RuntimeError):
        Failing.process_indirect_bias(cfg, subscription(field("a", "meta-field")))
    assert cfg["parameters"]["protected_attributes"] == ["a"]
    assert cfg["parameters"]["features"][0]["is_protected_attribute"] is True


def test_process_indirect_bias_requires_parameters():
    with pytest.raises(KeyError) as caught:
        U.process_indirect_bias({}, subscription())
    assert caught.value.args == ("parameters",)


# ---------------------------------------------------------------------------------------------
# is_protected_attr_config_modified

def groups(name, majority=("m",), minority=("n",), **extra):
    return entry(name, majority=list(majority), minority=list(minority), **extra)


def params(*entries, protected=None):
    p = {"features": list(entries)}
    if protected is not None:
        p["protected_attributes"] = protected
    return p


@pytest.mark.parametrize("protected", [None, []])
def test_no_protected_attributes_left_deletes_the_stored_list(protected):
    existing, new = params(groups("a"), protected=["a"]), params(groups("a"))
    before_new = copy.deepcopy(new)
    assert U.is_protected_attr_config_modified(existing, new, protected) is False
    assert "protected_attributes" not in existing and new == before_new
    assert U.is_protected_attr_config_modified(existing, new, protected) is False


@pytest.mark.parametrize("stored, new_names", [
    (None, ["a"]),          # nothing stored yet
    (["a", "a"], ["a", "b"]),  # same length, different sets
    (["a"], ["a", "a"]),    # different lengths
])
def test_changed_set_of_names_is_modified_and_writes_nothing(stored, new_names):
    existing = params(groups("a", stored=1), groups("b"), protected=stored)
    new = params(groups("a"), groups("b"))
    before = copy.deepcopy((existing, new))
    assert U.is_protected_attr_config_modified(existing, new, new_names) is True
    assert (existing, new) == before


def test_unchanged_groups_carry_every_missing_key_over_as_the_same_objects():
    stored_correlated = [{"feature": "zip", "correlation_value": 0.5}]
    existing = params(groups("a", correlated_attributes=stored_correlated, is_protected_attribute=True,
                             own="stored"),
                      groups("b", correlated_majority=[]), groups("c", extra=1),
                      protected=["a", "b"])
    new = params(groups("a", own="new"), groups("b"), groups("c"))
    assert U.is_protected_attr_config_modified(existing, new, ["b", "a"]) is False
    a, b, c = new["features"]
    assert a["correlated_attributes"] is stored_correlated
    assert a["is_protected_attribute"] is True and a["own"] == "new"
    assert list(a) == ["feature", "majority", "minority", "own", "correlated_attributes",
                       "is_protected_attribute"]
    assert b["correlated_majority"] == []
    assert "extra" not in c  # not protected: untouched
    assert existing["protected_attributes"] == ["a", "b"]


@pytest.mark.parametrize("stored, new, expected", [
    (groups("a", majority=["x", "y"]), groups("a", majority=["y", "x"]), True),
    (groups("a", minority=["n"]), groups("a", minority=["o"]), True),
    (groups("a", majority=[[1, 5]]), groups("a", majority=[[1.0, 5.0]]), False),
])
def test_groups_are_compared_as_whole_values(stored, new, expected):
    assert U.is_protected_attr_config_modified(params(stored, protected=["a"]), params(new), ["a"]) is expected


def test_changed_second_attribute_leaves_the_first_completed():
    existing = params(groups("a", stored=1), groups("b", stored=2), protected=["a", "b"])
    new = params(groups("a"), groups("b", minority=["changed"]))
    assert U.is_protected_attr_config_modified(existing, new, ["a", "b"]) is True
    assert new["features"][0]["stored"] == 1
    assert "stored" not in new["features"][1]


@pytest.mark.parametrize("existing_entry, new_entry, key", [
    (groups("a"), entry("a", minority=[]), "majority"),  # the new entry is read first
    (entry("a", majority=["m"]), groups("a"), "minority"),
])
def test_missing_groups_raise_key_error(existing_entry, new_entry, key):
    with pytest.raises(KeyError) as caught:
        U.is_protected_attr_config_modified(params(existing_entry, protected=["a"]), params(new_entry), ["a"])
    assert caught.value.args == (key,)
