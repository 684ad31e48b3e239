"""NumericDistributionConstraint: learning, checking, JSON form and class behaviour."""

import inspect
import json
import pickle

import numpy as np
import pandas as pd
import pytest

from service.core.constraints import calvaris
from service.core.constraints.calvaris import NumericDistributionConstraint
from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.data_constraint import DataConstraint


@pytest.fixture(scope="module")
def training():
    values = np.random.RandomState(3).normal(50, 5, 1000)
    return pd.DataFrame({"age": values, "other": np.arange(1000)})


@pytest.fixture
def learned(training):
    constraint = NumericDistributionConstraint()
    constraint.learn_constraints(DataColumn.from_series(training["age"], False), training)
    return constraint


@pytest.fixture
def calls(monkeypatch):
    """Records every call of the outlier test, which passes its verdict through."""
    seen = []
    real = calvaris.is_distribution_outlier

    def spy(value, distribution):
        seen.append((value, distribution))
        return real(value, distribution)

    monkeypatch.setattr(calvaris, "is_distribution_outlier", spy)
    return seen


def _payload(values, ids=None, index=None):
    ids = ids if ids is not None else ["s{}".format(i) for i in range(len(values))]
    return pd.DataFrame({"age": values, "scoring_id": ids}, index=index)


# ---------------------------------------------------------------------------------------------
# Construction and learning

def test_new_object_state():
    constraint = NumericDistributionConstraint()
    assert constraint.name is ConstraintName.CALVARIS
    assert constraint.kind is ConstraintKind.SINGLE_COLUMN
    assert constraint.distribution == {} and constraint.content == {}
    assert constraint.constraint_learned is False
    assert NumericDistributionConstraint().distribution is not constraint.distribution


def test_learning_stores_the_fit_in_content(learned, training):
    assert learned.columns == ["age"]
    assert learned.constraint_learned is True
    assert learned.content["distribution"] is learned.distribution
    low, high = learned.distribution["bounds"]
    assert low < training["age"].min() + 5 and high > training["age"].max() - 5


def test_column_without_values_learns_nothing():
    frame = pd.DataFrame({"blank": [np.nan] * 4})
    constraint = NumericDistributionConstraint()
    constraint.learn_constraints(DataColumn("blank", percentiles=None), frame)
    assert constraint.columns == ["blank"]
    assert constraint.content == {} and constraint.distribution == {}
    assert constraint.constraint_learned is False


def test_outlier_removal_gets_the_values_and_the_columns_percentiles(monkeypatch):
    handed = {}

    def remove_outliers(values, percentiles):
        handed.update(values=values, percentiles=percentiles)
        return values[values < 100]

    def best(values):
        handed["fitted"] = list(values)
        return {"bounds": [0.0, 10.0]}

    monkeypatch.setattr(calvaris, "remove_outliers", remove_outliers)
    monkeypatch.setattr(calvaris, "get_best_distribution", best)
    percentiles = [1.0, 2.0, 3.0]  # deliberately not the values' own
    frame = pd.DataFrame({"x": [1.0, np.nan, 5.0, 500.0]})
    NumericDistributionConstraint().learn_constraints(DataColumn("x", percentiles=percentiles), frame)
    assert handed["percentiles"] is percentiles
    assert list(handed["values"]) == [1.0, 5.0, 500.0]
    assert handed["fitted"] == [1.0, 5.0]


@pytest.mark.parametrize("fit, stored", [(None, False), ({}, True), ({"bounds": [0.0, 1.0]}, True)],
                         ids=["none", "empty", "description"])
def test_none_versus_empty_distribution(monkeypatch, fit, stored):
    monkeypatch.setattr(calvaris, "get_best_distribution", lambda values: fit)
    constraint = NumericDistributionConstraint()
    constraint.learn_constraints(DataColumn("x", percentiles=[1.0, 2.0, 3.0]),
                                 pd.DataFrame({"x": [1.0, 2.0, 3.0]}))
    assert constraint.distribution is fit
    assert ("distribution" in constraint.content) is stored
    assert constraint.constraint_learned is stored
    if stored:
        assert constraint.content["distribution"] is fit


def test_relearning_without_a_fit_keeps_the_earlier_distribution(learned, monkeypatch):
    earlier = learned.content["distribution"]
    monkeypatch.setattr(calvaris, "get_best_distribution", lambda values: None)
    learned.learn_constraints(DataColumn("other", percentiles=[1.0, 2.0, 3.0]),
                              pd.DataFrame({"other": [1.0, 2.0, 3.0]}))
    assert learned.columns == ["other"] and learned.distribution is None
    assert learned.content["distribution"] is earlier and learned.constraint_learned is True
    marked = pd.DataFrame({"scoring_id": ["s0"]})
    # The check reads content, so the earlier fit still judges the new column.
    record = learned._check_violations(pd.DataFrame({"other": [1e6], "scoring_id": ["s0"]}), marked)
    assert record and marked[learned.id].tolist() == [1]


def test_keyword_arguments(training):
    constraint = NumericDistributionConstraint()
    constraint.learn_constraints(training_data=training,
                                 column=DataColumn.from_series(training["age"], False))
    assert constraint.constraint_learned
    assert constraint._check_violations(result_df=pd.DataFrame({"scoring_id": []}),
                                        payload=_payload([])) == {}


# ---------------------------------------------------------------------------------------------
# Checking

def test_outliers_are_marked_by_scoring_id(learned):
    payload = _payload([50.0, 500.0, np.nan, -500.0, 51.0], ids=["a", "b", "c", "d", "e"])
    before = payload.copy()
    # "b" stands on two result rows; "x" belongs to no payload row; the id column exists already.
    result = pd.DataFrame({"scoring_id": ["a", "b", "b", "c", "d", "e", "x"]})
    result[learned.id] = [0, 0, 0, 0, 0, 7, 5]
    record = learned._check_violations(payload, result)
    assert result[learned.id].tolist() == [0, 1, 1, 0, 1, 7, 5]
    assert record["code"] == "KZBDD9002E" and record["columns"] == ["age"]
    pd.testing.assert_frame_equal(payload, before)


def test_new_id_column_is_missing_outside_the_marks(learned):
    result = pd.DataFrame({"scoring_id": ["a", "b"]})
    learned._check_violations(_payload([500.0, 50.0], ids=["a", "b"]), result)
    assert result[learned.id].iloc[0] == 1 and np.isnan(result[learned.id].iloc[1])


@pytest.mark.parametrize("values", [[], [50.0, 49.0, np.nan]], ids=["no-rows", "no-outlier"])
def test_no_violation_leaves_the_result_untouched(learned, values):
    result = pd.DataFrame({"scoring_id": ["s0", "s1"], "keep": [1, 2]})
    before = result.copy()
    record = learned._check_violations(_payload(values), result)
    assert record == {} and type(record) is dict
    assert learned._check_violations(_payload(values), result) is not record
    pd.testing.assert_frame_equal(result, before)


@pytest.mark.parametrize("index", [[0, 0, 1, 1], [0, 1, 2, 3], ["k", "k", "k", "k"]],
                         ids=["pairs", "unique", "one-label"])
def test_repeated_index_labels_do_not_hide_outliers(learned, index):
    # Each outlier shares its label with a passing row in the repeated cases.
    payload = _payload([50.0, 500.0, 49.0, -500.0], ids=["a", "b", "c", "d"], index=index)
    result = pd.DataFrame({"scoring_id": ["a", "b", "c", "d"]})
    assert learned._check_violations(payload, result)
    assert result[learned.id].fillna(0).tolist() == [0, 1, 0, 1]


def test_description_is_read_from_content_for_each_value(learned, calls):
    learned.distribution = "ignored"
    learned._check_violations(_payload([50.0, np.nan]), pd.DataFrame({"scoring_id": ["s0"]}))
    assert len(calls) == 2 and np.isnan(calls[1][0])
    assert all(d is learned.content["distribution"] for _, d in calls)


def test_violation_record_comes_from_the_base_unchanged(learned, monkeypatch):
    record = object()
    got = []
    monkeypatch.setattr(learned, "get_violation_info",
                        lambda code, columns: got.append((code, columns)) or record, raising=False)
    assert learned._check_violations(_payload([500.0]), pd.DataFrame({"scoring_id": ["s0"]})) is record
    assert got == [("KZBDD9002E", learned.columns)] and got[0][1] is learned.columns


# ---------------------------------------------------------------------------------------------
# JSON form

def test_json_keys_order_and_identity(learned):
    first = learned.to_json()
    assert list(first) == ["name", "id", "kind", "columns", "content"]
    assert (first["name"], first["id"], first["kind"]) == ("calvaris", learned.id, "single_column")
    assert first["columns"] is learned.columns and first["content"] is learned.content
    assert learned.to_json() is not first


def test_json_round_trip_through_text(learned):
    text = json.dumps(learned.to_json())
    restored = NumericDistributionConstraint()
    assert restored.from_json(json.loads(text)) is None
    assert restored.id == learned.id and restored.columns == ["age"]
    assert restored.distribution == learned.distribution
    assert restored.distribution is restored.content["distribution"]
    assert json.dumps(restored.to_json()) == text
    payload = _payload([50.0, 500.0, -500.0, 49.0])
    marks = []
    for constraint in (learned, restored):
        result = pd.DataFrame({"scoring_id": payload["scoring_id"]})
        record = constraint._check_violations(payload, result)
        marks.append((result[learned.id].fillna(0).tolist(), record["code"]))
    assert marks[0] == marks[1] == ([0, 1, 1, 0], "KZBDD9002E")


def test_restored_without_distribution_tests_against_none(calls):
    restored = NumericDistributionConstraint()
    restored.from_json({"name": "calvaris", "id": "c1", "kind": "single_column",
                        "columns": ["age"], "content": {}})
    assert restored.distribution is None
    assert restored._check_violations(_payload([1.0, 1e9]), pd.DataFrame({"scoring_id": []})) == {}
    assert [d for _, d in calls] == [None, None]


# ---------------------------------------------------------------------------------------------
# Errors

@pytest.mark.parametrize("payload, result, error", [
    (pd.DataFrame({"scoring_id": ["a"]}), pd.DataFrame({"scoring_id": ["a"]}), KeyError),
    (pd.DataFrame({"age": [500.0]}), pd.DataFrame({"scoring_id": ["a"]}), KeyError),
    (_payload([500.0]), pd.DataFrame({"other": ["a"]}), KeyError),
], ids=["payload-without-column", "payload-without-scoring-id", "result-without-scoring-id"])
def test_check_lookup_errors(learned, payload, result, error):
    with pytest.raises(error):
        learned._check_violations(payload, result)


def test_learning_an_unknown_column_fails_after_naming_it(training):
    constraint = NumericDistributionConstraint()
    with pytest.raises(KeyError):
        constraint.learn_constraints(DataColumn("missing"), training)
    assert constraint.columns == ["missing"]


def test_check_without_columns_fails():
    with pytest.raises(IndexError):
        NumericDistributionConstraint()._check_violations(_payload([1.0]), pd.DataFrame())


def test_binding_errors_are_type_errors():
    with pytest.raises(TypeError):
        NumericDistributionConstraint(1)
    with pytest.raises(TypeError):
        NumericDistributionConstraint().learn_constraints(DataColumn("x"))


# ---------------------------------------------------------------------------------------------
# The class

def test_module_binds_its_imports_in_order():
    import service.core.constraints.util as util

    names = [n for n in vars(calvaris) if not n.startswith("__")]
    assert names == ["pandas", "DataColumn", "ConstraintKind", "ConstraintName", "DataConstraint",
                     "get_best_distribution", "is_distribution_outlier", "remove_outliers",
                     "NumericDistributionConstraint"]
    assert calvaris.pandas is pd and calvaris.remove_outliers is util.remove_outliers


def test_class_is_a_data_constraint_with_readable_operations():
    assert NumericDistributionConstraint.__bases__ == (DataConstraint,)
    assert NumericDistributionConstraint.__module__ == "service.core.constraints.calvaris"
    signatures = {name: list(inspect.signature(getattr(NumericDistributionConstraint, name)).parameters)
                  for name in ("learn_constraints", "_check_violations", "to_json", "from_json")}
    assert signatures == {"learn_constraints": ["self", "column", "training_data"],
                          "_check_violations": ["self", "payload", "result_df"],
                          "to_json": ["self"], "from_json": ["self", "json_obj"]}
    assert NumericDistributionConstraint.learn_constraints.__annotations__ == {
        "column": DataColumn, "training_data": pd.DataFrame}
    assert NumericDistributionConstraint._check_violations.__annotations__ == {
        "payload": pd.DataFrame, "result_df": pd.DataFrame}


def test_subclass_reaches_the_operations_through_super(training):
    class Tagged(NumericDistributionConstraint):
        def __init__(self, tag):
            super().__init__()
            self.tag = tag

        def learn_constraints(self, column, training_data):
            super().learn_constraints(column, training_data)
            self.learned_from = len(training_data)

        def from_json(self, json_obj):
            super().from_json(json_obj)
            self.tag = "restored"

    tagged = Tagged("t")
    assert tagged.name is ConstraintName.CALVARIS and tagged.distribution == {}
    tagged.learn_constraints(DataColumn.from_series(training["age"], False), training)
    assert tagged.constraint_learned and tagged.learned_from == 1000
    again = Tagged("t")
    again.from_json(json.loads(json.dumps(tagged.to_json())))
    assert again.tag == "restored" and again.distribution == tagged.distribution


def test_instances_pickle_with_their_state(learned):
    restored = pickle.loads(pickle.dumps(learned))
    assert type(restored) is NumericDistributionConstraint
    assert restored.to_json() == learned.to_json()
