"""CategoricalNumericDistributionConstraint: learning, checking, JSON form and class behaviour."""

import inspect
import json
import pickle

import numpy as np
import pandas as pd
import pytest

from service.core.constraints import brenmoor
from service.core.constraints.brenmoor import CategoricalNumericDistributionConstraint
from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.data_constraint import DataConstraint

RS = np.random.RandomState(5)
# Category "low" centres on 0, "high" on 100: 100 is an outlier of "low" and 0 one of "high".
# Unequal counts, so the counts' order (most frequent first) is "low", "high".
LOW = RS.normal(0, 1, 300)
HIGH = RS.normal(100, 1, 290)

FIT = {"bounds": [0.0, 10.0]}


def _learn(frame, source="s", target="t", counts=None):
    constraint = CategoricalNumericDistributionConstraint()
    counts = frame[source].value_counts() if counts is None else counts
    constraint.learn_constraints(DataColumn(source, value_counts=counts),
                                 DataColumn(target), frame)
    return constraint


def _frame(categories):
    low, high = categories
    return pd.DataFrame({"s": [low] * len(LOW) + [high] * len(HIGH), "t": np.concatenate([LOW, HIGH])})


def _payload(rows, index=None):
    """rows: (category, target value) pairs; scoring ids p0, p1, ... in row order."""
    return pd.DataFrame({"s": [r[0] for r in rows], "t": [r[1] for r in rows],
                         "scoring_id": ["p{}".format(i) for i in range(len(rows))]}, index=index)


def _marks(constraint, payload, result_ids=None):
    result = pd.DataFrame({"scoring_id": result_ids or list(payload["scoring_id"])})
    record = constraint._check_violations(payload, result)
    column = result[constraint.id] if constraint.id in result else pd.Series(0, index=result.index)
    return record, column.fillna(0).astype(int).tolist()


@pytest.fixture
def learned():
    return _learn(_frame(["low", "high"]))


@pytest.fixture
def spy(monkeypatch):
    """Replaces a module attribute by a recording wrapper (or a stand-in) for one test."""

    def install(name, replacement=None):
        seen = []
        target = replacement or getattr(brenmoor, name)

        def wrapper(*args):
            seen.append(args)
            return target(*args)

        monkeypatch.setattr(brenmoor, name, wrapper)
        return seen

    return install


# ---------------------------------------------------------------------------------------------
# Construction and learning

def test_new_object_state():
    constraint = CategoricalNumericDistributionConstraint()
    assert constraint.name is ConstraintName.CAT_NUM_DISTRIBUTION_CONSTRAINT
    assert constraint.kind is ConstraintKind.TWO_COLUMN
    assert constraint.source_column is None and constraint.target_column is None
    assert constraint.content == {} and constraint.constraint_learned is False


def test_learning_stores_one_distribution_per_category(learned):
    assert (learned.source_column, learned.target_column, learned.columns) == ("s", "t", ["s", "t"])
    assert list(learned.content) == ["source_column", "target_column", "distribution"]
    assert (learned.content["source_column"], learned.content["target_column"]) == ("s", "t")
    assert list(learned.content["distribution"]) == ["low", "high"]
    assert learned.constraint_learned is True


@pytest.mark.parametrize("rows, counts, kept", [
    (1000, {"a": 961, "b": 20, "c": 19}, ["a", "b"]),
    (49, {"a": 47, "b": 1, "c": 1}, ["a", "b", "c"]),
], ids=["1000-rows", "49-rows"])
def test_two_percent_threshold_at_its_boundary(spy, rows, counts, kept):
    spy("get_best_distribution", lambda values: FIT)
    categories = [name for name, n in counts.items() for _ in range(n)]
    frame = pd.DataFrame({"s": categories, "t": np.arange(rows, dtype=float)})
    constraint = _learn(frame, counts=pd.Series(counts))
    assert list(constraint.content["distribution"]) == kept


def test_category_order_follows_the_counts_less_skipped(spy):
    spy("get_best_distribution", lambda values: FIT)
    frame = pd.DataFrame({"s": list("abcab"), "t": [1.0, np.nan, 3.0, 4.0, np.nan]})
    # "b" has only missing targets; "z" selects no row.
    constraint = _learn(frame, counts=pd.Series({"c": 1, "z": 4, "b": 2, "a": 2}))
    assert list(constraint.content["distribution"]) == ["c", "a"]


def test_empty_training_frame_learns_no_category():
    frame = pd.DataFrame({"s": pd.Series([], dtype=object), "t": pd.Series([], dtype=float)})
    constraint = _learn(frame, counts=pd.Series({"a": 3, "b": 1}))
    assert constraint.content == {"source_column": "s", "target_column": "t", "distribution": {}}
    assert constraint.columns == ["s", "t"] and constraint.constraint_learned is False


def test_outlier_removal_gets_each_categorys_own_quartiles(spy):
    handed = spy("remove_outliers")
    _learn(_frame(["low", "high"]))
    assert [list(values) for values, _ in handed] == [list(LOW), list(HIGH)]
    for values, percentiles in handed:
        np.testing.assert_array_equal(percentiles, np.percentile(values, [25, 50, 75]))


@pytest.mark.parametrize("fit", [None, {}, 0, ""], ids=["none", "empty", "zero", "text"])
def test_false_fits_are_not_stored(spy, fit):
    spy("get_best_distribution", lambda values: FIT if values.mean() < 50 else fit)
    constraint = _learn(_frame(["low", "high"]))
    assert constraint.content["distribution"] == {"low": FIT}
    assert constraint.content["distribution"]["low"] is FIT


def test_nothing_learned_keeps_constraint_learned_false(spy):
    spy("get_best_distribution", lambda values: None)
    constraint = _learn(_frame(["low", "high"]))
    assert constraint.content["distribution"] == {} and constraint.constraint_learned is False


def test_relearning_replaces_the_distribution(learned, spy):
    spy("get_best_distribution", lambda values: None)
    learned.learn_constraints(DataColumn("s2", value_counts=pd.Series({"x": 2})), DataColumn("t2"),
                              pd.DataFrame({"s2": ["x", "x"], "t2": [1.0, 2.0]}))
    assert learned.content == {"source_column": "s2", "target_column": "t2", "distribution": {}}
    assert learned.columns == ["s2", "t2"] and learned.constraint_learned is True


def test_learning_that_fails_part_way(learned, spy):
    earlier = learned.content["distribution"]

    def second_fails(values):
        if values.mean() > 50:
            raise RuntimeError("fit failed")
        return FIT

    spy("get_best_distribution", second_fails)
    fresh = CategoricalNumericDistributionConstraint()
    for constraint in (learned, fresh):
        with pytest.raises(RuntimeError):
            constraint.learn_constraints(DataColumn("s", value_counts=pd.Series({"low": 300, "high": 300})),
                                         DataColumn("t"), _frame(["low", "high"]))
    assert learned.content["distribution"] is earlier
    assert fresh.content == {"source_column": "s", "target_column": "t"}
    assert fresh.columns == ["s", "t"] and fresh.constraint_learned is True


# ---------------------------------------------------------------------------------------------
# Checking

def test_outliers_marked_per_category(learned):
    payload = _payload([("low", 0.0), ("low", 100.0), ("high", 100.0), ("high", 0.0), ("low", np.nan)])
    before = payload.copy()
    # p1 stands on two result rows; "other" belongs to no payload row.
    record, marks = _marks(learned, payload, ["p0", "p1", "p1", "p2", "p3", "p4", "other"])
    assert marks == [0, 1, 1, 0, 1, 0, 0]
    assert record["code"] == "KZBDD9004E" and record["columns"] == ["s", "t"]
    pd.testing.assert_frame_equal(payload, before)


def test_existing_marks_outside_the_violations_are_kept(learned):
    result = pd.DataFrame({"scoring_id": ["p0", "p1", "x"]})
    result[learned.id] = [5, 0, 7]
    learned._check_violations(_payload([("low", 0.0), ("low", 100.0)]), result)
    assert result[learned.id].tolist() == [5, 1, 7]


def test_several_violating_categories_give_one_record(learned, monkeypatch):
    calls = []
    real = learned.get_violation_info
    monkeypatch.setattr(learned, "get_violation_info",
                        lambda code, columns: calls.append((code, columns)) or real(code, columns),
                        raising=False)
    record, marks = _marks(learned, _payload([("low", 100.0), ("high", 0.0)]))
    assert marks == [1, 1] and calls == [("KZBDD9004E", learned.columns)]
    assert calls[0][1] is learned.columns and record == real("KZBDD9004E", ["s", "t"])


def test_violation_record_is_passed_on_unchanged(learned, monkeypatch):
    record = object()
    monkeypatch.setattr(learned, "get_violation_info", lambda code, columns: record, raising=False)
    assert _marks(learned, _payload([("low", 100.0)]))[0] is record


@pytest.mark.parametrize("rows, keep", [([("low", 0.0)], 0), ([("low", 0.0), ("high", 100.0), ("low", np.nan)], 3)],
                         ids=["no-rows", "no-outlier"])
def test_no_violation_leaves_the_result_untouched(learned, rows, keep):
    # Cut from a typed frame: the source column keeps its text type with no rows.
    payload = _payload(rows).iloc[:keep]
    result = pd.DataFrame({"scoring_id": ["p0", "p1"], "keep": [1, 2]})
    before = result.copy()
    record = learned._check_violations(payload, result)
    assert record == {} and learned._check_violations(payload, result) is not record
    pd.testing.assert_frame_equal(result, before)


def test_unlearned_and_unselected_categories_are_not_examined(learned, spy):
    seen = spy("is_distribution_outlier")
    # "new" was never learned; "high" is learned but selects no payload row.
    payload = _payload([("new", 1e9), ("low", 0.5), ("low", np.nan)])
    record, marks = _marks(learned, payload)
    assert record == {} and marks == [0, 0, 0]
    assert len(seen) == 2 and seen[0][0] == 0.5 and np.isnan(seen[1][0])
    assert seen[0][1] is learned.content["distribution"]["low"]


@pytest.mark.parametrize("index", [[0, 0, 1, 1], [0, 1, 2, 3], ["k", "k", "k", "k"]],
                         ids=["pairs", "unique", "one-label"])
def test_repeated_index_labels_do_not_hide_outliers(learned, index):
    # Within each category an outlier shares its label with a passing row in the repeated cases.
    payload = _payload([("low", 0.0), ("low", 100.0), ("high", 100.0), ("high", 0.0)], index=index)
    record, marks = _marks(learned, payload)
    assert record and marks == [0, 1, 0, 1]


def test_without_distribution_neither_frame_is_read():
    constraint = CategoricalNumericDistributionConstraint()
    constraint.content["source_column"] = "s"
    assert constraint._check_violations(None, None) == {}


# ---------------------------------------------------------------------------------------------
# JSON form

def test_json_keys_order_and_identity(learned):
    first = learned.to_json()
    assert list(first) == ["name", "id", "kind", "columns", "content"]
    assert (first["name"], first["id"], first["kind"]) == (
        "cat_num_distribution_constraint", learned.id, "two_column")
    assert first["columns"] == ["s", "t"] and first["columns"] is not learned.columns
    assert first["content"] is learned.content
    first["columns"].append("x")
    assert learned.to_json()["columns"] == ["s", "t"]


def test_json_columns_come_from_the_name_attributes(learned):
    learned.columns = ["other"]
    learned.source_column, learned.target_column = "a", "b"
    assert learned.to_json()["columns"] == ["a", "b"]


@pytest.mark.parametrize("categories", [[1, 2], [1.5, 2.5], ["x", "y"], [True, False]],
                         ids=["int", "float", "text", "bool"])
def test_json_round_trip_through_text(categories):
    low, high = categories
    learned = _learn(_frame(categories))
    text = json.dumps(learned.to_json())
    restored = CategoricalNumericDistributionConstraint()
    assert restored.from_json(json.loads(text)) is None
    assert (restored.id, restored.columns) == (learned.id, ["s", "t"])
    assert (restored.source_column, restored.target_column) == ("s", "t")
    assert list(restored.content["distribution"]) == list(json.loads(json.dumps({low: 0, high: 0})))
    assert all(type(key) is str for key in restored.content["distribution"])
    payload = _payload([(low, 0.0), (low, 100.0), (high, 100.0), (high, 0.0)])
    assert payload["s"].dtype == pd.Series(categories).dtype
    for constraint in (learned, restored):
        record, marks = _marks(constraint, payload)
        assert record["code"] == "KZBDD9004E" and marks == [0, 1, 0, 1]


def _restored(constraint):
    restored = CategoricalNumericDistributionConstraint()
    restored.from_json(json.loads(json.dumps(constraint.to_json())))
    return restored


@pytest.mark.parametrize("categories, dtype", [
    (["low", "high"], "category"),
    (["a b", "c d"], "category"),
    ([1, 2], "category"),
    ([1.5, 2.5], "category"),
    (["low", "high"], "string"),
    ([1, 2], "Int64"),
    ([1, 2], "UInt16"),
    ([1.5, 2.5], "Float64"),
    ([True, False], "boolean"),
])
def test_payload_columns_of_pandas_extension_types(categories, dtype):
    low, high = categories
    restored = _restored(_learn(_frame(categories)))
    rows = [(low, 0.0), (low, 100.0), (high, 100.0), (high, 0.0)]
    _, plain = _marks(restored, _payload(rows))
    assert plain == [0, 1, 0, 1]
    # The extension column also holds a missing value, which selects no row.
    payload = _payload(rows + [(None, 1e9)])
    payload["s"] = pd.Series(list(payload["s"]), dtype=dtype)
    assert payload["s"].dtype.name == dtype and payload["s"].isna().tolist()[-1]
    record, marks = _marks(restored, payload)
    assert record["code"] == "KZBDD9004E" and marks == plain + [0]


@pytest.mark.parametrize("dtype", ["int64", "int32", "Int64", "category"])
def test_integral_float_keys_select_integer_codes(dtype):
    # Codes with a missing value make a float column in training: its keys are stored as "1.0", "3.0".
    frame = _frame([1, 3])
    frame.loc[0, "s"] = np.nan
    restored = _restored(_learn(frame))
    assert list(restored.content["distribution"]) == ["1.0", "3.0"]
    payload = _payload([(1, 0.0), (1, 100.0), (3, 100.0), (3, 0.0)])
    payload["s"] = payload["s"].astype(dtype)
    assert _marks(restored, payload)[1] == [0, 1, 0, 1]


@pytest.mark.parametrize("keys", [("True", "False"), ("true", "false")])
def test_boolean_key_texts_select_booleans(learned, keys):
    low, high = learned.content["distribution"].values()
    learned.content["distribution"] = {keys[0]: low, keys[1]: high}
    payload = _payload([(True, 0.0), (True, 100.0), (False, 100.0), (False, 0.0)])
    assert _marks(learned, payload)[1] == [0, 1, 0, 1]


def test_boolean_texts_stay_text_in_a_text_column(learned):
    low = learned.content["distribution"]["low"]
    learned.content["distribution"] = {"true": low}
    payload = _payload([("true", 100.0), ("True", 100.0)])
    assert _marks(learned, payload)[1] == [1, 0]


def test_restored_json_without_keys_gives_none():
    restored = CategoricalNumericDistributionConstraint()
    restored.from_json({"name": "cat_num_distribution_constraint", "id": "c1", "kind": "two_column",
                        "columns": ["s", "t"], "content": {}})
    assert (restored.source_column, restored.target_column, restored.id) == (None, None, "c1")
    assert restored._check_violations(None, None) == {}


def test_from_json_ignores_columns(learned):
    default = CategoricalNumericDistributionConstraint.from_json.__defaults__[0]
    assert default == {} and inspect.signature(
        CategoricalNumericDistributionConstraint.from_json).parameters["columns"].default is default
    restored = CategoricalNumericDistributionConstraint()
    restored.from_json(learned.to_json(), columns=["ignored"])
    assert restored.columns == ["s", "t"] and default == {}


# ---------------------------------------------------------------------------------------------
# Errors

@pytest.mark.parametrize("drop, in_result", [("s", False), ("t", False), ("scoring_id", False),
                                             ("scoring_id", True)])
def test_missing_columns_fail_with_key_error(learned, drop, in_result):
    payload = _payload([("low", 100.0)])
    result = pd.DataFrame({"scoring_id": ["p0"]})
    if in_result:
        result = result.drop(columns=drop)
    else:
        payload = payload.drop(columns=drop)
    with pytest.raises(KeyError):
        learned._check_violations(payload, result)


@pytest.mark.parametrize("key, dtype, message", [
    ("3.5", "int64", "invalid literal for int() with base 10: '3.5'"),
    ("x", "int64", "invalid literal for int() with base 10: 'x'"),
    ("inf", "Int64", "invalid literal for int() with base 10: 'inf'"),
    ("nan", "int64", "invalid literal for int() with base 10: 'nan'"),
    ("abc", "float64", "could not convert string to float: 'abc'"),
])
def test_key_that_the_conversion_rejects(learned, key, dtype, message):
    learned.content["distribution"] = {key: learned.content["distribution"]["low"]}
    payload = pd.DataFrame({"s": pd.Series([3], dtype=dtype), "t": [100.0], "scoring_id": ["p0"]})
    with pytest.raises(ValueError) as info:
        learned._check_violations(payload, pd.DataFrame({"scoring_id": ["p0"]}))
    assert str(info.value) == message


def test_marks_of_earlier_keys_stay_when_a_later_key_fails(learned):
    low = learned.content["distribution"]["low"]
    learned.content["distribution"] = {"1": low, "1.5": low}
    payload = pd.DataFrame({"s": [1, 1], "t": [0.0, 100.0], "scoring_id": ["p0", "p1"]})
    result = pd.DataFrame({"scoring_id": ["p0", "p1"]})
    with pytest.raises(ValueError):
        learned._check_violations(payload, result)
    assert result[learned.id].fillna(0).tolist() == [0, 1]


def test_counts_that_are_no_series_fail_in_the_comparison():
    # A plain dictionary cannot be compared with the threshold.
    with pytest.raises(TypeError, match="'<' not supported"):
        CategoricalNumericDistributionConstraint().learn_constraints(
            DataColumn("s", value_counts={"a": 1}), DataColumn("t"), pd.DataFrame({"s": ["a"], "t": [1.0]}))


def test_learning_an_unknown_column_fails_after_naming_it():
    constraint = CategoricalNumericDistributionConstraint()
    with pytest.raises(KeyError):
        constraint.learn_constraints(DataColumn("s", value_counts=pd.Series({"a": 1})),
                                     DataColumn("missing"), pd.DataFrame({"t": [1.0]}))
    assert constraint.columns == ["s", "missing"]
    assert constraint.content == {"source_column": "s", "target_column": "missing"}


# ---------------------------------------------------------------------------------------------
# The class

def test_module_binds_its_imports_in_order():
    import service.core.constraints.util as util

    names = [n for n in vars(brenmoor) if not n.startswith("__")]
    assert names == ["np", "pd", "DataColumn", "ConstraintKind", "ConstraintName", "DataConstraint",
                     "get_best_distribution", "is_distribution_outlier", "remove_outliers",
                     "CategoricalNumericDistributionConstraint"]
    assert brenmoor.np is np and brenmoor.pd is pd and brenmoor.remove_outliers is util.remove_outliers


def test_class_is_a_data_constraint_with_readable_operations():
    cls = CategoricalNumericDistributionConstraint
    assert cls.__bases__ == (DataConstraint,) and cls.__module__ == "service.core.constraints.brenmoor"
    assert {name: list(inspect.signature(getattr(cls, name)).parameters)
            for name in ("learn_constraints", "_check_violations", "to_json", "from_json")} == {
        "learn_constraints": ["self", "source_column", "target_column", "training_data"],
        "_check_violations": ["self", "payload", "result_df"],
        "to_json": ["self"], "from_json": ["self", "json_obj", "columns"]}
    assert cls.learn_constraints.__annotations__ == {
        "source_column": DataColumn, "target_column": DataColumn, "training_data": pd.DataFrame}
    assert cls._check_violations.__annotations__ == {"payload": pd.DataFrame, "result_df": pd.DataFrame}


def test_subclass_reaches_the_operations_through_super():
    class Audited(CategoricalNumericDistributionConstraint):
        def __init__(self):
            super().__init__()
            self.checks = 0

        def _check_violations(self, payload, result_df):
            self.checks += 1
            return super()._check_violations(payload, result_df)

        def from_json(self, json_obj, columns=None):
            super().from_json(json_obj)
            self.restored = True

    audited = Audited()
    assert audited.source_column is None and audited.kind is ConstraintKind.TWO_COLUMN
    audited.learn_constraints(DataColumn("s", value_counts=pd.Series({"low": 300, "high": 300})),
                              DataColumn("t"), _frame(["low", "high"]))
    again = Audited()
    again.from_json(json.loads(json.dumps(audited.to_json())))
    assert again.restored and again.source_column == "s"
    record, marks = _marks(again, _payload([("low", 100.0)]))
    assert again.checks == 1 and marks == [1] and record["constraint_id"] == audited.id


def test_instances_pickle_with_their_state(learned):
    restored = pickle.loads(pickle.dumps(learned))
    assert type(restored) is CategoricalNumericDistributionConstraint
    assert restored.to_json() == learned.to_json()
