"""Tests of the stand-in constraint framework (host scaffolding)."""

import json
import pickle
import sys
import types

import numpy as np
import pandas as pd
import pytest

from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.data_constraint import DataConstraint
from service.core.constraints.manager import DataConstraintMgr
from service.core.constraints.util import (
    get_best_distribution,
    is_distribution_outlier,
    remove_outliers,
)

RS = np.random.RandomState(7)
SAMPLES = {
    "norm": RS.normal(50, 5, 2000),
    "expon": RS.exponential(3, 2000),
    "uniform": RS.uniform(-4, 4, 2000),
}


def _plain(obj):
    """True when obj holds only the plain types json writes back unchanged."""
    if isinstance(obj, dict):
        return all(type(k) is str and _plain(v) for k, v in obj.items())
    if isinstance(obj, list):
        return all(_plain(v) for v in obj)
    return type(obj) in (str, float)


@pytest.mark.parametrize("name", sorted(SAMPLES))
def test_best_distribution_is_deterministic_plain_and_right(name):
    values = pd.Series(SAMPLES[name])
    first = get_best_distribution(values)
    assert first == get_best_distribution(values.copy())
    assert first["name"] == name
    assert _plain(first)
    assert json.loads(json.dumps(first)) == first
    low, high = first["bounds"]
    assert low <= values.min() and values.max() <= high


@pytest.mark.parametrize("values", [
    [], [3.0], [2.0, 2.0, 2.0], [np.nan, np.nan], [np.inf, -np.inf, 1.0],
], ids=["empty", "single", "constant", "all-missing", "one-finite"])
def test_best_distribution_none_when_nothing_fits(values):
    assert get_best_distribution(pd.Series(values, dtype=float)) is None


DIST = {"name": "norm", "parameters": {"loc": 0.0, "scale": 1.0},
        "ks_statistic": 0.0, "bounds": [-3.0, 3.0]}


@pytest.mark.parametrize("value, distribution, expected", [
    (0.0, DIST, False),
    (3.0, DIST, False),
    (-3.5, DIST, True),
    (np.float64(7.0), DIST, True),
    (np.int64(4), DIST, True),
    (np.nan, DIST, False),
    (None, DIST, False),
    (pd.NA, DIST, False),
    ("text", DIST, False),
    (100.0, None, False),
    (100.0, {}, False),
])
def test_outlier_test_returns_real_booleans(value, distribution, expected):
    result = is_distribution_outlier(value, distribution)
    assert type(result) is bool and result is expected


def test_outlier_results_sum_and_negate_as_booleans():
    results = pd.Series([0.0, 9.0, np.nan, -9.0]).apply(lambda v: is_distribution_outlier(v, DIST))
    assert results.dtype == bool
    assert sum(results) == 2
    assert list(~results) == [True, False, True, False]


@pytest.mark.parametrize("percentiles", [[1.0, 2.5, 4.0], np.array([1.0, 2.5, 4.0]), None])
def test_remove_outliers_keeps_index_and_drops_far_values(percentiles):
    values = pd.Series([1.0, 2.0, 3.0, 4.0, 100.0, -100.0], index=list("abcdef"))
    kept = remove_outliers(values, percentiles)
    assert isinstance(kept, pd.Series)
    assert list(kept.index) == list("abcd")


class Complete(DataConstraint):
    def __init__(self):
        super().__init__(ConstraintName.CALVARIS, ConstraintKind.SINGLE_COLUMN)

    def learn_constraints(self, column, training_data):
        self.columns = [column.name]

    def _check_violations(self, payload, result_df):
        return {}

    def to_json(self):
        return {"name": self.name.value, "id": self.id, "kind": self.kind.value,
                "columns": self.columns, "content": self.content}


def test_base_state_after_construction():
    first, second = Complete(), Complete()
    assert first.name is ConstraintName.CALVARIS and first.kind is ConstraintKind.SINGLE_COLUMN
    assert first.columns == [] and first.content == {} and first.constraint_learned is False
    assert isinstance(first.id, str) and first.id != second.id
    restored = pickle.loads(pickle.dumps(first))
    assert (restored.id, restored.name, restored.kind) == (first.id, first.name, first.kind)


def test_base_rejects_swapped_members():
    with pytest.raises(TypeError):
        DataConstraint.__init__(Complete.__new__(Complete),
                                ConstraintKind.TWO_COLUMN, ConstraintName.CALVARIS)


def test_operations_attached_after_class_creation_leave_it_abstract():
    late = type("Late", (DataConstraint,), {})
    for name in ("learn_constraints", "_check_violations", "to_json"):
        setattr(late, name, getattr(Complete, name))
    with pytest.raises(TypeError):
        late(ConstraintName.CALVARIS, ConstraintKind.SINGLE_COLUMN)


def test_from_json_restores_id_columns_and_content_as_copies():
    source = Complete()
    source.columns = ["x"]
    source.content["distribution"] = DIST
    obj = json.loads(json.dumps(source.to_json()))
    target = Complete()
    target.from_json(obj)
    assert (target.id, target.columns, target.content) == (source.id, ["x"], {"distribution": DIST})
    target.columns.append("y")
    target.content["other"] = 1
    assert obj["columns"] == ["x"] and list(obj["content"]) == ["distribution"]


@pytest.mark.parametrize("code, columns", [("KZBDD9002E", ["x"]), ("KZBDD9004E", ["s", "t"])])
def test_violation_record_shape(code, columns):
    constraint = Complete()
    record = constraint.get_violation_info(code, columns)
    assert list(record) == ["code", "message", "constraint_id", "constraint_name", "columns"]
    assert record["code"] == code and record["constraint_id"] == constraint.id
    assert record["constraint_name"] == "calvaris"
    assert record["columns"] == columns and record["columns"] is not columns
    assert all("'{}'".format(c) in record["message"] for c in columns)
    json.dumps(record)


def test_violation_record_rejects_unknown_code():
    with pytest.raises(ValueError):
        Complete().get_violation_info("NOPE", ["x"])


def test_data_column_from_series():
    series = pd.Series(["a", "b", "a", None], name="city")
    categorical = DataColumn.from_series(series, categorical=True)
    assert categorical.name == "city" and categorical.percentiles is None
    assert categorical.value_counts.to_dict() == {"a": 2, "b": 1}
    numeric = DataColumn.from_series(pd.Series([1, 2, 3, 4, 5, np.nan], name="n"), categorical=False)
    assert numeric.value_counts is None and numeric.percentiles == [2.0, 3.0, 4.0]
    assert all(type(p) is float for p in numeric.percentiles)


# Fake constraint modules: record what the manager hands over, learn when the
# numeric column has any value.
class FakeNumeric(Complete):
    def learn_constraints(self, column, training_data):
        self.columns = [column.name]
        self.percentiles = column.percentiles
        self.constraint_learned = bool(training_data[column.name].notna().any())


class FakeCatNum(Complete):
    def __init__(self):
        DataConstraint.__init__(self, ConstraintName.CAT_NUM_DISTRIBUTION_CONSTRAINT,
                                ConstraintKind.TWO_COLUMN)

    def learn_constraints(self, source_column, target_column, training_data):
        self.columns = [source_column.name, target_column.name]
        self.counts = source_column.value_counts
        self.constraint_learned = bool(training_data[target_column.name].notna().any())


@pytest.fixture
def fake_modules(monkeypatch):
    for name, attr, cls in [("calvaris", "NumericDistributionConstraint", FakeNumeric),
                            ("brenmoor", "CategoricalNumericDistributionConstraint", FakeCatNum)]:
        module = types.ModuleType("service.core.constraints." + name)
        setattr(module, attr, cls)
        monkeypatch.setitem(sys.modules, module.__name__, module)


@pytest.fixture
def frame():
    return pd.DataFrame({
        "age": [20.0, 30.0, 40.0, 50.0, 60.0, 70.0],
        "blank": [np.nan] * 6,
        "city": ["a", "b", "a", "b", "a", "a"],
        "uid": ["1", "2", "3", "4", "5", "6"],
        "flag": [True, False] * 3,
        "text": list("uvwxyz"),
        "label": [0, 1, 0, 1, 0, 1],
    })


def _learn(frame, categorical, two_col=True):
    # Called the way the drift trainer calls it.
    return DataConstraintMgr().learn_constraints(
        frame, ["age", "blank", "city", "uid", "flag", "text"], categorical, False,
        enable_two_col_learner=two_col, categorical_unique_threshold=0.8, debug=False)


def test_manager_learns_numeric_and_pair_constraints(fake_modules, frame):
    result = _learn(frame, ["city", "uid"])
    assert bool(result)
    assert [(type(c), c.columns) for c in result] == [
        (FakeNumeric, ["age"]), (FakeCatNum, ["city", "age"])]
    numeric, pair = list(result)
    assert numeric.percentiles == [32.5, 45.0, 57.5]
    assert pair.counts.to_dict() == {"a": 4, "b": 2}
    encoded = json.loads(json.dumps(result.to_json()))
    assert [c["columns"] for c in encoded["constraints"]] == [["age"], ["city", "age"]]


@pytest.mark.parametrize("categorical, two_col", [(None, True), (["city"], False)])
def test_manager_without_pair_constraints(fake_modules, frame, categorical, two_col):
    result = _learn(frame, categorical, two_col)
    assert [c.columns for c in result] == [["age"]]


def test_manager_empty_set_is_false(fake_modules, frame):
    result = DataConstraintMgr().learn_constraints(
        frame, ["blank", "text"], None, False,
        enable_two_col_learner=True, categorical_unique_threshold=0.8, debug=False)
    assert not result and len(result) == 0
    assert result.to_json() == {"constraints": []}


def test_manager_with_the_built_constraint_modules():
    from service.core.constraints.brenmoor import CategoricalNumericDistributionConstraint
    from service.core.constraints.calvaris import NumericDistributionConstraint

    rs = np.random.RandomState(11)
    frame = pd.DataFrame({"age": rs.normal(40, 8, 400), "city": rs.choice(["a", "b"], 400),
                          "flag": rs.choice([True, False], 400)})
    result = DataConstraintMgr().learn_constraints(
        frame, ["age", "city", "flag"], ["city", "flag"], False,
        enable_two_col_learner=True, categorical_unique_threshold=0.8, debug=False)
    assert [(type(c), c.columns) for c in result] == [
        (NumericDistributionConstraint, ["age"]),
        (CategoricalNumericDistributionConstraint, ["city", "age"]),
        (CategoricalNumericDistributionConstraint, ["flag", "age"])]
    encoded = json.loads(json.dumps(result.to_json()))["constraints"]
    assert sorted(encoded[2]["content"]["distribution"]) == ["false", "true"]
    # Restored constraints mark the same records as the learned ones.
    payload = pd.DataFrame({"age": [40.0, 400.0], "city": ["a", "b"], "flag": [True, False],
                            "scoring_id": ["r0", "r1"]})
    for learned, obj in zip(result, encoded):
        restored = type(learned)()
        restored.from_json(obj)
        marks = []
        for constraint in (learned, restored):
            scored = pd.DataFrame({"scoring_id": ["r0", "r1"]})
            assert constraint._check_violations(payload, scored)
            marks.append(scored[learned.id].fillna(0).tolist())
        assert marks == [[0, 1], [0, 1]]
