"""CoRelationsUtil: preparation, coefficient model, selection of co-related columns, records."""
import inspect
import math
import statistics
import sys

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.metrics import accuracy_score, mean_squared_error

from service.runtime.indirect_bias.utils import harvinel, tandrace
from service.runtime.indirect_bias.utils.tandrace import CoRelationsUtil

OPERATIONS = ["pre_processing_df", "category_finder", "find_correlation_coefficient",
              "co_related_attributes_identifier", "get_co_relation_information",
              "get_co_related_attributes_list", "find_co_related_attributes"]


# ---------------------------------------------------------------------------------------------
# Module and class


def test_module_namespace_in_import_order():
    names = [n for n in vars(tandrace) if not n.startswith("__")]
    assert names == ["pd", "statistics", "np", "harvinel", "LogisticRegression", "LinearRegression",
                     "train_test_split", "metrics", "CoRelationsUtil"]
    assert tandrace.harvinel is sys.modules["service.runtime.indirect_bias.utils.harvinel"]
    assert tandrace.metrics is sys.modules["sklearn.metrics"]
    assert tandrace.pd is pd and tandrace.np is np and tandrace.statistics is statistics


def test_loading_tandrace_loads_harvinel_through_its_package(python_in_subprocess):
    out = python_in_subprocess("""
        import sys
        from service.runtime.indirect_bias.utils import tandrace
        package = sys.modules["service.runtime.indirect_bias.utils"]
        print(tandrace.harvinel is sys.modules["service.runtime.indirect_bias.utils.harvinel"],
              package.harvinel is tandrace.harvinel)
    """)
    assert out.split() == ["True", "True"]


def test_loading_tandrace_fails_when_harvinel_cannot_be_loaded(python_in_subprocess):
    out = python_in_subprocess("""
        import sys

        class Refuse:
            def __init__(self, error):
                self.error = error
            def find_spec(self, name, path=None, target=None):
                if name == "service.runtime.indirect_bias.utils.harvinel":
                    raise self.error
                return None

        for error in (RuntimeError("harvinel broken"),
                      ModuleNotFoundError("gone", name="service.runtime.indirect_bias.utils.harvinel")):
            sys.meta_path.insert(0, Refuse(error))
            try:
                from service.runtime.indirect_bias.utils import tandrace
            except BaseException as e:
                print(type(e).__name__, e)
            else:
                print("loaded")
            sys.meta_path.pop(0)
            sys.modules.pop("service.runtime.indirect_bias.utils.tandrace", None)
    """)
    broken, missing = out.splitlines()
    assert broken == "RuntimeError harvinel broken"
    assert missing.startswith("ImportError cannot import name 'harvinel'")


def test_class_shape():
    assert CoRelationsUtil.__bases__ == (object,)
    assert CoRelationsUtil.__doc__ == ("Class for utility methods related to finding co-related "
                                       "attributes of a given protected attribute")
    assert [n for n in vars(CoRelationsUtil) if not n.startswith("__")] == OPERATIONS
    for name in OPERATIONS:
        assert isinstance(vars(CoRelationsUtil)[name], classmethod), name
    params = {name: list(inspect.signature(getattr(CoRelationsUtil, name)).parameters)
              for name in OPERATIONS}
    assert params == {
        "pre_processing_df": ["dataset", "protected_attribute", "target"],
        "category_finder": ["protected_attribute", "obj_df_headers"],
        "find_correlation_coefficient": ["dataset", "protected_attribute", "target", "pa_type"],
        "co_related_attributes_identifier": ["final_dataset", "headers", "obj_df_headers",
                                             "protected_attribute", "target"],
        "get_co_relation_information": ["co_related_features"],
        "get_co_related_attributes_list": ["correlations"],
        "find_co_related_attributes": ["dataset", "protected_attribute", "target"],
    }
    assert CoRelationsUtil.find_correlation_coefficient.__doc__ == (
        "Builds logistic regression for categorical protected_attribute and linear regression for "
        "numerical protected_attribute and returns co-relation coefficients of all the features")
    assert CoRelationsUtil.co_related_attributes_identifier.__doc__.splitlines() == [
        "A model is built to identify co-related attributes for given protected attribute, with all "
        "the attributes as features and protected attribute as the label column",
        "Co-related attributes based on their co_relation coefficient in the model built."]
    for name in set(OPERATIONS) - {"find_correlation_coefficient", "co_related_attributes_identifier"}:
        assert getattr(CoRelationsUtil, name).__doc__ is None, name


# ---------------------------------------------------------------------------------------------
# pre_processing_df and category_finder


@pytest.fixture
def mixed():
    # text T, 64-bit integer I, boolean B, 64-bit float F, 64-bit integer target L; odd row labels
    return pd.DataFrame({"T": ["b", "a", None, "b"], "I": [1, 2, 3, 4], "B": [True, False, True, True],
                         "F": [0.5, 1.5, 2.5, 3.5], "L": [0, 1, 1, 0]}, index=[10, 3, 7, 0])


def test_preparation_orders_columns_by_type_and_codes_text(mixed):
    before = mixed.copy()
    final, headers, obj_headers = CoRelationsUtil.pre_processing_df(mixed, "T", "L")
    assert list(final.columns) == ["I", "L", "F", "T"]
    assert headers == ["T", "I", "B", "F"]
    assert obj_headers == ["T"]
    assert list(final.index) == [10, 3, 7, 0]
    assert final["T"].tolist() == [1, 0, -1, 1]
    assert final["I"].tolist() == [1, 2, 3, 4] and final["I"].dtype == np.int64
    assert final["F"].tolist() == [0.5, 1.5, 2.5, 3.5] and final["F"].dtype == np.float64
    # the numbers are copies and the texts stay the caller's
    final.loc[10, "I"] = 99
    pd.testing.assert_frame_equal(mixed, before)


def test_preparation_of_a_target_that_is_not_kept(mixed):
    final, headers, _ = CoRelationsUtil.pre_processing_df(mixed, protected_attribute="T", target="B")
    assert list(final.columns) == ["I", "L", "F", "T"]
    assert headers == ["T", "I", "F", "L"]


def test_preparation_refuses_an_unknown_target(mixed):
    with pytest.raises(ValueError):
        CoRelationsUtil.pre_processing_df(mixed, "T", "nope")


@pytest.mark.parametrize("attribute, obj_headers, kind", [
    ("T", ["A", "T"], "categorical"),
    ("I", ["T"], "continuous"),
    ("nowhere", ["T"], "continuous"),
    ("T", [], "continuous"),
])
def test_category_finder(attribute, obj_headers, kind):
    assert CoRelationsUtil.category_finder(attribute, obj_headers) == kind


# ---------------------------------------------------------------------------------------------
# find_correlation_coefficient


def numeric_frame(rows, seed=0):
    rng = np.random.RandomState(seed)
    a = rng.randint(0, 10, rows).astype("int64")
    b = rng.randn(rows)
    return pd.DataFrame({"a": a, "pa": (3 * a + 2 * b + rng.randn(rows)).round(3), "b": b,
                         "y": rng.randint(0, 2, rows)})


@pytest.mark.parametrize("rows, held_out", [(10, 2), (11, 3), (6, 2)])
def test_continuous_model_fits_the_leading_rows_and_scores_the_rest(rows, held_out):
    frame = numeric_frame(rows)
    before = frame.copy()
    coef, quality = CoRelationsUtil.find_correlation_coefficient(frame, "pa", "y", "continuous")
    X, Y = frame[["a", "b"]], frame["pa"]
    model = LinearRegression().fit(X[:-held_out], Y[:-held_out])
    expected = math.sqrt(mean_squared_error(Y[-held_out:], model.predict(X[-held_out:])))
    expected /= statistics.stdev(Y[-held_out:])
    assert coef == pytest.approx(np.abs(model.coef_), rel=1e-9) and len(coef) == 2
    assert quality == pytest.approx(expected, rel=1e-9)
    pd.testing.assert_frame_equal(frame, before)


def test_categorical_model_fits_all_rows_and_scores_the_last_fifth():
    rng = np.random.RandomState(3)
    frame = pd.DataFrame({"pa": [0, 1, 2, 0, 1, 2, 0, 1, 2, 0], "x": rng.randn(10),
                          "z": rng.randint(0, 5, 10)})
    coef, accuracy = CoRelationsUtil.find_correlation_coefficient(frame, "pa", "not-a-column",
                                                                  "categorical")
    X, Y = frame[["x", "z"]], frame["pa"]
    model = LogisticRegression().fit(X, Y)
    # three classes: the row of the first class
    assert coef == pytest.approx(np.abs(model.coef_[0]), rel=1e-9)
    assert accuracy == accuracy_score(Y[8:], model.predict(X[8:]))
    assert LogisticRegression().fit(X[:8], Y[:8]).coef_[0] != pytest.approx(model.coef_[0])


def test_continuous_needs_two_held_out_rows():
    with pytest.raises(statistics.StatisticsError):
        CoRelationsUtil.find_correlation_coefficient(numeric_frame(5), "pa", "y", "continuous")


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("pa, check", [
    ([1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 5.0, 5.0], math.isinf),  # constant held-out, off
    ([5.0] * 10, math.isnan),                                          # constant, exact
])
def test_constant_held_out_values(pa, check):
    x = [1, 2, 3, 4, 5, 6, 7, 8, 10, 10]
    frame = pd.DataFrame({"x": x, "pa": pa})
    _, quality = CoRelationsUtil.find_correlation_coefficient(frame, "pa", "y", "continuous")
    assert check(quality)


@pytest.mark.parametrize("pa_type", ["Categorical", None, 1])
def test_other_kinds_give_none(pa_type):
    assert CoRelationsUtil.find_correlation_coefficient(numeric_frame(10), "pa", "y", pa_type) is None


@pytest.mark.parametrize("frame, pa, error", [
    (numeric_frame(1), "pa", ValueError),      # the split leaves no training row
    (numeric_frame(10), "missing", KeyError),
])
def test_failures_before_the_kind_is_looked_at(frame, pa, error):
    with pytest.raises(error):
        CoRelationsUtil.find_correlation_coefficient(frame, pa, "y", None)


# ---------------------------------------------------------------------------------------------
# co_related_attributes_identifier, with the coefficient model replaced


def scripted(coefficients, quality):
    """A subclass whose model gives fixed coefficients (numpy numbers, as a fit gives them)."""
    class Scripted(CoRelationsUtil):
        calls = []

        @classmethod
        def find_correlation_coefficient(cls, dataset, protected_attribute, target, pa_type):
            cls.calls.append(pa_type)
            coef = coefficients if isinstance(coefficients, str) else [np.float64(c) for c in coefficients]
            return coef, quality
    return Scripted


def prepared(count):
    """A prepared frame: the target first, the predictors a, b, c, ... and the coded attribute last."""
    columns = {"label": [0, 1]}
    columns.update({chr(ord("a") + i): [0, 1] for i in range(count)})
    columns["pa"] = [0, 1]
    return pd.DataFrame(columns)


def select(coefficients, quality=0.9, kind="categorical", headers=None):
    util = scripted(coefficients, quality)
    obj_headers = ["pa"] if kind == "categorical" else []
    result = util.co_related_attributes_identifier(prepared(len(coefficients)), headers or [],
                                                   obj_headers, "pa", "label")
    return {r["feature"]: r["correlation_value"] for r in result}, result


@pytest.mark.parametrize("coefficients, expected", [
    ([4, 3, 2, 1], {"a": 0.4, "b": 0.3}),
    # cumulative: stops once the total reaches 0.75, e not taken though equal to d
    ([24, 22, 20, 17, 17], {"a": 0.24, "b": 0.22, "c": 0.2, "d": 0.17}),
    ([14, 13, 12, 11, 10, 10, 8, 8, 7, 7], {}),  # the five largest reach only 0.6
    ([14, 14, 14, 14, 14, 14, 4, 4, 4, 4], {}),  # six stand out; only five count, 0.7 in all
    ([7, 3], {"a": 0.7, "b": 0.3}),
    ([8, 2], {"a": 0.8}),
    ([9, 1], {}),                                # the cut lies above both
    ([5, 5], {}),
    ([1, 1, 1, 1, 1], {}),                       # every share equals the cut
    # floating-point totals: 0.7500000000000001 stops at four, 0.7499999999999999 takes a fifth
    ([20, 20, 20, 15, 5, 5, 5, 5, 5], {"a": 0.2, "b": 0.2, "c": 0.2, "d": 0.15}),
    ([24, 22, 20, 9, 5, 5, 5, 5, 5], {"a": 0.24, "b": 0.22, "c": 0.2, "d": 0.09, "e": 0.05}),
    # rounds to 0.25 and passes on its own
    ([24995, 20000, 20000, 20000, 15005], {"a": 0.25}),
    ([1, 3, 3, 1], {"b": 0.375, "c": 0.375}),   # equal shares keep predictor order
])
def test_selection(coefficients, expected):
    found, records = select(coefficients)
    assert list(found.items()) == list(expected.items())
    for record in records:
        assert type(record) is dict and list(record) == ["feature", "correlation_value"]
        assert type(record["correlation_value"]) is float


def test_equal_shares_follow_the_frame_column_order():
    util = scripted([1, 1, 3, 3], 0.9)
    frame = pd.DataFrame({"z": [0], "y": [0], "label": [0], "x": [0], "w": [0], "pa": [0]})
    result = util.co_related_attributes_identifier(frame, ["a"], ["pa"], "pa", "label")
    assert CoRelationsUtil.get_co_related_attributes_list(result) == ["x", "w"]


def test_headers_are_not_read():
    assert select([4, 3, 2, 1], headers=["zz", "yy"])[0] == select([4, 3, 2, 1])[0]


@pytest.mark.parametrize("kind, quality, passes", [
    ("categorical", 0.75, True),
    ("categorical", 0.7499, False),
    ("continuous", 1, True),
    ("continuous", 1.0001, False),
    ("continuous", math.inf, False),
    ("continuous", math.nan, True),
])
def test_model_quality_test(kind, quality, passes):
    util = scripted([4, 3, 2, 1], quality)
    obj_headers = ["pa"] if kind == "categorical" else []
    result = util.co_related_attributes_identifier(prepared(4), [], obj_headers, "pa", "label")
    assert util.calls == [kind]
    assert CoRelationsUtil.get_co_related_attributes_list(result) == (["a", "b"] if passes else [])


def test_rejected_model_computes_no_share():
    # text coefficients cannot be summed: reaching the shares would raise
    assert select("not numbers", quality=0.5)[1] == []
    with pytest.raises(TypeError):
        select("not numbers", quality=0.8)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_all_coefficients_zero_give_an_empty_list():
    assert select([0, 0, 0])[1] == []


@pytest.mark.parametrize("result, error", [
    (([0.5, 0.5], 0.9, "extra"), ValueError),
    (None, TypeError),
])
def test_model_result_must_unpack_into_two(result, error):
    class Odd(CoRelationsUtil):
        @classmethod
        def find_correlation_coefficient(cls, *args):
            return result
    with pytest.raises(error):
        Odd.co_related_attributes_identifier(prepared(2), [], ["pa"], "pa", "label")


def test_a_single_predictor_fails_in_the_deviation():
    with pytest.raises(statistics.StatisticsError):
        select([3])


# ---------------------------------------------------------------------------------------------
# Thresholds read from harvinel at each use


def test_accuracy_threshold_assigned_at_run_time(monkeypatch):
    assert select([4, 3, 2, 1], quality=0.8)[0] == {"a": 0.4, "b": 0.3}
    monkeypatch.setattr(harvinel, "MODEL_ACCURACY_THRESHOLD", 0.9)
    assert select([4, 3, 2, 1], quality=0.8)[1] == []


@pytest.mark.parametrize("name, value, coefficients, expected", [
    ("CO_RELATED_ATTR_COEFF_THRESHOLD", 0.35, [4, 3, 2, 1], ["a"]),
    ("CO_RELATED_ATTR_COEFF_THRESHOLD", 0.1, [24, 22, 20, 17, 17], ["a", "b", "c", "d", "e"]),
    ("CUMULATIVE_CO_RELATION_COEFF_THRESHOLD", 0.5, [24, 22, 20, 17, 17], ["a", "b", "c"]),
    ("CUMULATIVE_CO_RELATION_COEFF_THRESHOLD", 0.55, [14, 13, 12, 11, 10, 10, 8, 8, 7, 7],
     ["a", "b", "c", "d", "e"]),
])
def test_selection_thresholds_assigned_at_run_time(monkeypatch, name, value, coefficients, expected):
    monkeypatch.setattr(harvinel, name, value)
    assert list(select(coefficients)[0]) == expected


@pytest.mark.parametrize("used, coefficients, kind", [
    ("MODEL_ACCURACY_THRESHOLD", [4, 3, 2, 1], "categorical"),
    ("CO_RELATED_ATTR_COEFF_THRESHOLD", [4, 3, 2, 1], "continuous"),
    ("CUMULATIVE_CO_RELATION_COEFF_THRESHOLD", [24, 22, 20, 17, 17], "continuous"),
])
def test_deleted_threshold_fails_at_its_use(monkeypatch, used, coefficients, kind):
    monkeypatch.delattr(harvinel, used)
    with pytest.raises(AttributeError, match=used):
        select(coefficients, quality=0.5, kind=kind)


def test_missing_harvinel_name_fails_at_its_use(monkeypatch):
    monkeypatch.delattr(tandrace, "harvinel")
    with pytest.raises(NameError, match="harvinel"):
        select([4, 3, 2, 1])
    # the continuous quality test uses no threshold, the per-column rule does
    with pytest.raises(NameError, match="harvinel"):
        select([4, 3, 2, 1], quality=0.5, kind="continuous")


# ---------------------------------------------------------------------------------------------
# find_co_related_attributes, end to end


@pytest.fixture
def people():
    rng = np.random.RandomState(7)
    rows = 40
    group = np.array(["f", "m"] * (rows // 2), dtype=object)
    signal = (group == "m").astype("int64") * 4 + rng.randint(0, 2, rows)
    return pd.DataFrame({
        "city": rng.choice(["north", "south"], rows).astype(object),
        "group": group,
        "signal": signal,
        "income": rng.normal(5000.0, 1500.0, rows),
        "age": rng.randint(20, 60, rows).astype("int64"),
        "flag": rng.rand(rows) > 0.5,
        "label": rng.randint(0, 2, rows),
    })


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("attribute, expected", [
    ("group", ["signal"]),   # categorical: logistic regression
    ("signal", ["group"]),   # continuous: linear regression, the text column as codes
    ("age", []),             # continuous, normalised error above 1
])
def test_find_co_related_attributes(people, attribute, expected):
    before = people.copy()
    result = CoRelationsUtil.find_co_related_attributes(people, attribute, "label")
    pd.testing.assert_frame_equal(people, before)
    assert CoRelationsUtil.get_co_related_attributes_list(result) == expected
    values = [r["correlation_value"] for r in result]
    assert values == sorted(values, reverse=True) and len(result) <= 5
    for record in result:
        assert type(record) is dict and record["correlation_value"] is not None
        assert type(record["correlation_value"]) is float and 0 < record["correlation_value"] <= 1
        assert round(record["correlation_value"], 4) == record["correlation_value"]


def test_find_co_related_attributes_calls_through_the_class(people):
    calls = []

    class Traced(CoRelationsUtil):
        @classmethod
        def pre_processing_df(cls, dataset, protected_attribute, target):
            calls.append(("prepare", protected_attribute, target))
            return super().pre_processing_df(dataset, protected_attribute, target)

        @classmethod
        def co_related_attributes_identifier(cls, final_dataset, headers, obj_df_headers,
                                             protected_attribute, target):
            calls.append(("select", list(final_dataset.columns), headers, obj_df_headers))
            return "chosen"

    assert Traced.find_co_related_attributes(target="label", protected_attribute="group",
                                             dataset=people) == "chosen"
    assert calls == [
        ("prepare", "group", "label"),
        ("select", ["signal", "age", "label", "income", "city", "group"],
         ["city", "group", "signal", "income", "age", "flag"], ["city", "group"]),
    ]


def test_preparation_must_unpack_into_three():
    class Odd(CoRelationsUtil):
        @classmethod
        def pre_processing_df(cls, *args):
            return (1, 2)
    with pytest.raises(ValueError, match="not enough values"):
        Odd.find_co_related_attributes(None, "pa", "label")


@pytest.mark.parametrize("dataset, attribute, target, error", [
    (pd.DataFrame({"a": [1.0, 2.0], "label": [0, 1]}), "a", "absent", ValueError),
    # an attribute that is no column at all, beside a column that the preparation drops
    (pd.DataFrame({"b": [True, False] * 4, "a": [1.0, 2.0] * 4, "label": [0, 1] * 4}), "absent", "label",
     KeyError),
    # one training row only
    (pd.DataFrame({"a": [1.0], "c": [2.0], "label": [0]}), "a", "label", ValueError),
])
def test_find_failures_reach_the_caller(dataset, attribute, target, error):
    with pytest.raises(error):
        CoRelationsUtil.find_co_related_attributes(dataset, attribute, target)


class NoModel:
    """Stands in for the regression classes: no model may be made."""

    def __init__(self, *args, **kwargs):
        raise AssertionError("a model was made")


# A protected attribute of an element type that the preparation drops: (the column, how it is
# loaded, its element type, the conversion that the refusal advises).
DROPPED = [
    ("group", lambda s: s.astype("category"), "category", object),
    ("group", lambda s: s.astype("string"), "string", object),
    ("group", lambda s: s == "m", "bool", object),
    ("group", lambda s: (s == "m").astype("boolean"), "boolean", object),
    ("signal", lambda s: s.astype("int32"), "int32", "int64"),
    ("signal", lambda s: s.astype("float32"), "float32", "float64"),
]


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("attribute, load, element_type, advised", DROPPED,
                         ids=[row[2] for row in DROPPED])
def test_protected_attribute_dropped_by_the_preparation(people, monkeypatch, attribute, load,
                                                        element_type, advised):
    plain = CoRelationsUtil.find_co_related_attributes(people, attribute, "label")
    loaded = people.assign(**{attribute: load(people[attribute])})
    assert str(loaded[attribute].dtype) == element_type

    with monkeypatch.context() as m:
        m.setattr(tandrace, "LogisticRegression", NoModel)
        m.setattr(tandrace, "LinearRegression", NoModel)
        with pytest.raises(ValueError) as info:
            CoRelationsUtil.find_co_related_attributes(loaded, attribute, "label")
    message = str(info.value)
    for part in [repr(attribute), repr(element_type), "int64", "float64", "object", "Int64", "Float64",
                 "astype(object)"]:
        assert part in message

    # the advised conversion gives the co-related columns of the plain column
    converted = loaded.assign(**{attribute: loaded[attribute].astype(advised)})
    assert CoRelationsUtil.find_co_related_attributes(converted, attribute, "label") == plain


# ---------------------------------------------------------------------------------------------
# Co-relation records


class Pairs:
    """A mapping-like object whose items are not pairs."""

    def __len__(self):
        return 1

    def items(self):
        return [("a", 1, 2)]


def test_get_co_relation_information():
    records = CoRelationsUtil.get_co_relation_information({"a": 0.4, "b": 0.3})
    assert records == [{"feature": "a", "correlation_value": 0.4},
                       {"feature": "b", "correlation_value": 0.3}]
    assert all(list(r) == ["feature", "correlation_value"] for r in records)
    assert CoRelationsUtil.get_co_relation_information(co_related_features={"x": 0.123456}) == [
        {"feature": "x", "correlation_value": 0.123456}]
    empty = {}
    result = CoRelationsUtil.get_co_relation_information(empty)
    assert result == [] and result is not empty


def test_get_co_related_attributes_list():
    records = [{"feature": "a", "correlation_value": 0.4}, {"correlation_value": 0.3},
               {"feature": "a", "correlation_value": 0.2}]
    assert CoRelationsUtil.get_co_related_attributes_list(records) == ["a", None, "a"]
    assert CoRelationsUtil.get_co_related_attributes_list(correlations=iter([])) == []
    assert len(records) == 3


@pytest.mark.parametrize("operation, argument, error", [
    ("get_co_relation_information", None, TypeError),
    ("get_co_relation_information", [1], AttributeError),
    ("get_co_relation_information", Pairs(), ValueError),
    ("get_co_related_attributes_list", None, TypeError),
    ("get_co_related_attributes_list", [["feature"]], AttributeError),
])
def test_record_operations_on_wrong_input(operation, argument, error):
    with pytest.raises(error):
        getattr(CoRelationsUtil, operation)(argument)
