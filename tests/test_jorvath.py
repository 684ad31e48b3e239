"""MappingUtil: majority/minority records, group mapping onto co-related columns, numeric bins."""

import inspect
import pickle
import sys
import types

import numpy as np
import pandas as pd
import pytest

from service.runtime.indirect_bias.utils import jorvath
from service.runtime.indirect_bias.utils.jorvath import MappingUtil

OPERATIONS = [
    ("get_indirect_majority_minority_for_categorical_attr",
     "(dataset, protected_attribute, co_related_attributes, majority, minority)"),
    ("get_mapping_for_co_related_attributes", "(dataset, co_related_attributes, numerical_bins_map=None)"),
    ("get_bins_mapping", "(dataset, attribute, bins=None, bins_count=4)"),
    ("get_indirect_majority_minority_for_numerical_attr",
     "(dataset, protected_attribute, co_related_attributes, majority, minority)"),
    ("get_numerical_bins", "(dataset, co_related_attributes, bins_count=10)"),
    ("get_formatted_correlation_values", "(correlation_values)"),
    ("get_correlated_maj_min", "(maj_min_value, correlations)"),
]

CLUSTERED = [1, 2, 3, 101, 102, 103, 201, 202, 203, 301, 302, 303]


@pytest.fixture
def breaks(monkeypatch):
    """Replaces the Jenks library by one that returns the given breaks and records its calls."""

    def install(result):
        calls = []

        def jenks_breaks(values, **keywords):
            calls.append((values, keywords))
            return list(result)

        monkeypatch.setattr(jorvath, "jenkspy", types.SimpleNamespace(jenks_breaks=jenks_breaks))
        return calls

    return install


def _values(records):
    return [(r["feature_value"], r["relative_weight"]) for r in records]


def _people():
    return pd.DataFrame({
        "sex": ["F", "F", "M", "M", "M", "f", None, "F"],
        "age": [25, 35, 45, 55, 65, 75, 85, 30],
        "city": ["x", "x", "y", "y", "z", "x", "y", None],
    })


# ---------------------------------------------------------------------------------------------
# Module and class

def test_module_namespace_and_class():
    names = [n for n in vars(jorvath) if not n.startswith("__")]
    assert names == ["jenkspy", "np", "MappingUtil"]
    assert jorvath.jenkspy is sys.modules["jenkspy"] and jorvath.np is np
    assert MappingUtil.__bases__ == (object,) and MappingUtil.__module__ == jorvath.__name__
    assert "majority/minority" in MappingUtil.__doc__
    assert [n for n in vars(MappingUtil) if not n.startswith("__")] == [n for n, _ in OPERATIONS]
    assert pickle.loads(pickle.dumps(MappingUtil)) is MappingUtil


@pytest.mark.parametrize("name, signature", OPERATIONS, ids=[n for n, _ in OPERATIONS])
def test_operations_are_class_level_with_their_signatures(name, signature):
    assert isinstance(vars(MappingUtil)[name], classmethod)
    assert str(inspect.signature(getattr(MappingUtil, name))) == signature


def test_steps_are_documented_on_the_mappers_and_the_mapping():
    for name in ("get_indirect_majority_minority_for_categorical_attr",
                 "get_indirect_majority_minority_for_numerical_attr",
                 "get_mapping_for_co_related_attributes"):
        assert "Steps" in getattr(MappingUtil, name).__doc__


def test_keywords_and_positions_bind_alike():
    frame = _people()
    by_position = MappingUtil.get_indirect_majority_minority_for_categorical_attr(frame, "sex", ["city"], ["M"], [])
    by_keyword = MappingUtil.get_indirect_majority_minority_for_categorical_attr(
        minority=[], majority=["M"], co_related_attributes=["city"], protected_attribute="sex", dataset=frame)
    assert by_position == by_keyword
    with pytest.raises(TypeError):
        MappingUtil.get_bins_mapping(frame)


def test_subclass_replacements_are_reached_through_the_class():
    seen = []

    class Mine(MappingUtil):
        @classmethod
        def get_bins_mapping(cls, *args, **keywords):
            seen.append(("bins", args, keywords))
            return ["replaced"]

        @classmethod
        def get_mapping_for_co_related_attributes(cls, *args, **keywords):
            seen.append(("mapping", len(args), keywords))
            return super().get_mapping_for_co_related_attributes(*args, **keywords)

        @classmethod
        def get_correlated_maj_min(cls, group, correlations):
            return ("mine", group, correlations)

    frame = _people()
    majority, minority = Mine.get_indirect_majority_minority_for_categorical_attr(frame, "sex", ["age"], ["M"], [])
    assert majority == [("mine", "M", [{"feature": "age", "values": ["replaced"]}])] and minority == []
    assert seen[0] == ("mapping", 2, {})
    kind, args, keywords = seen[1]
    assert kind == "bins" and args[1] == "age" and keywords == {"bins": None}
    assert list(args[0]["age"]) == [45, 55, 65]


def test_numpy_types_are_looked_up_at_each_call(monkeypatch):
    frame = pd.DataFrame({"n": np.array([1, 1, 2], dtype=np.int32)})
    assert _values(MappingUtil.get_mapping_for_co_related_attributes(frame, ["n"])[0]["values"]) == \
        [(1, 0.6667), (2, 0.3333)]
    monkeypatch.setattr(jorvath, "np", types.SimpleNamespace(int64=np.int32, float64=np.float64))
    records = MappingUtil.get_bins_mapping(frame, "n", bins=[[0.5, 1.5]])
    assert records == [{"feature_value": [0, 1], "relative_weight": 0.6667}]


# ---------------------------------------------------------------------------------------------
# Mappers

def test_categorical_mapper_records():
    frame = _people()
    before = frame.copy()
    names = ["city", "age"]
    female, male = "F", "M"
    majority, minority = MappingUtil.get_indirect_majority_minority_for_categorical_attr(
        frame, "sex", names, [female], [male, female])
    assert [list(r) for r in majority + minority] == [["feature_value", "correlations"]] * 3
    assert majority[0]["feature_value"] is female and minority[0]["feature_value"] is male
    # "F" rows: city x, x, missing; ages 25, 35, 30 (too few rows for ranges).
    assert majority[0]["correlations"] == [
        {"feature": "city", "values": [{"feature_value": "x", "relative_weight": 0.6667}]},
        {"feature": "age", "values": []},
    ]
    assert [list(a) for a in majority[0]["correlations"]] == [["feature", "values"]] * 2
    assert majority[0]["correlations"][0]["feature"] is names[0]
    assert _values(minority[0]["correlations"][0]["values"]) == [("y", 0.6667), ("z", 0.3333)]
    # A group given twice gives two equal records.
    assert minority[1] == majority[0]
    pd.testing.assert_frame_equal(frame, before)
    assert names == ["city", "age"]


def test_result_is_a_tuple_of_new_lists():
    result = MappingUtil.get_indirect_majority_minority_for_categorical_attr(_people(), "sex", ["city"], [], [])
    assert type(result) is tuple and result == ([], [])


@pytest.mark.parametrize("group, rows", [
    ("F", [0, 1, 7]),
    ("f", [5]),
    ("Q", []),
], ids=["exact", "case-matters", "no-row"])
def test_categorical_group_selects_equal_values(group, rows):
    frame = _people()
    (record,), _ = MappingUtil.get_indirect_majority_minority_for_categorical_attr(
        frame, "sex", ["city", "age"], [group], [])
    expected = MappingUtil.get_mapping_for_co_related_attributes(frame.loc[rows, ["sex", "city", "age"]],
                                                                 ["city", "age"])
    assert record["correlations"] == expected
    if not rows:
        assert expected == [{"feature": "city", "values": []}, {"feature": "age", "values": []}]


def test_rows_with_a_missing_protected_value_belong_to_no_group():
    frame = pd.DataFrame({"p": [1.0, np.nan, np.nan, 2.0], "c": ["a", "b", "b", "a"]})
    numerical = MappingUtil.get_indirect_majority_minority_for_numerical_attr(frame, "p", ["c"], [[0, 10]], [])
    assert _values(numerical[0][0]["correlations"][0]["values"]) == [("a", 1.0)]
    categorical = MappingUtil.get_indirect_majority_minority_for_categorical_attr(frame, "p", ["c"], [np.nan], [])
    assert categorical[0][0]["correlations"][0]["values"] == []


@pytest.mark.parametrize("group, rows", [
    ([45, 65], [2, 3, 4]),
    ([65, 45], []),
    ((25, 30), [0, 7]),
    ([25, 35, "ignored"], [0, 1, 7]),
], ids=["both-ends-included", "reversed", "tuple", "longer"])
def test_numerical_group_selects_its_range(group, rows):
    frame = _people()
    (record,), (again,) = MappingUtil.get_indirect_majority_minority_for_numerical_attr(
        frame, "age", ["city"], [group], [group])
    assert record["feature_value"] is group and again["feature_value"] is group
    expected = MappingUtil.get_mapping_for_co_related_attributes(frame.loc[rows, ["age", "city"]], ["city"])
    assert record["correlations"] == expected == again["correlations"]


def test_each_group_gets_ranges_of_its_own_rows():
    frame = pd.DataFrame({"g": ["a"] * 12 + ["b"] * 12,
                          "n": CLUSTERED + [v * 10 for v in CLUSTERED]})
    (a, b), _ = MappingUtil.get_indirect_majority_minority_for_categorical_attr(frame, "g", ["n"], ["a", "b"], [])
    # Breaks 1, 3, 103, 203, 303 for "a"; ten times those for "b", whose rows are labelled 12 to 23.
    assert [r["feature_value"] for r in a["correlations"][0]["values"]] == [[2, 3], [4, 103], [104, 203],
                                                                             [204, 303]]
    assert [r["feature_value"] for r in b["correlations"][0]["values"]] == [[11, 30], [31, 1030],
                                                                             [1031, 2030], [2031, 3030]]


def test_empty_co_related_list_gives_empty_correlations():
    majority, minority = MappingUtil.get_indirect_majority_minority_for_categorical_attr(
        _people(), "sex", [], ["F"], ["M"])
    assert majority == [{"feature_value": "F", "correlations": []}]
    assert minority == [{"feature_value": "M", "correlations": []}]


def test_groups_are_read_lazily_in_order():
    groups = (g for g in ["M", "F"])
    majority, _ = MappingUtil.get_indirect_majority_minority_for_categorical_attr(_people(), "sex", [], groups, [])
    assert [r["feature_value"] for r in majority] == ["M", "F"]


@pytest.mark.parametrize("mapper", ["get_indirect_majority_minority_for_categorical_attr",
                                    "get_indirect_majority_minority_for_numerical_attr"])
@pytest.mark.parametrize("call, error", [
    (lambda m, f: m(f, "sex", ("city",), [], []), TypeError),
    (lambda m, f: m(f, "sex", ["nowhere"], [], []), KeyError),
    (lambda m, f: m(f, "nowhere", ["city"], [], []), KeyError),
    (lambda m, f: m(f, "age", ["city"], None, []), TypeError),
    (lambda m, f: m(f, "age", ["city"], [], 7), TypeError),
], ids=["tuple-names", "missing-co-related", "missing-protected", "majority-none", "minority-not-iterable"])
def test_mapper_failures_are_the_interpreters_own(mapper, call, error):
    with pytest.raises(error):
        call(getattr(MappingUtil, mapper), _people())


@pytest.mark.parametrize("group, error", [
    ([30], IndexError),
    (5, TypeError),
    (["a", "b"], TypeError),
], ids=["one-element", "not-indexable", "not-comparable"])
def test_numerical_group_faults_raise(group, error):
    with pytest.raises(error):
        MappingUtil.get_indirect_majority_minority_for_numerical_attr(_people(), "age", ["city"], [group], [])


# ---------------------------------------------------------------------------------------------
# Mapping of a group's rows

def test_frame_without_rows_looks_at_no_column():
    frame = pd.DataFrame({"a": pd.Series([], dtype=float)})
    result = MappingUtil.get_mapping_for_co_related_attributes(frame, ["a", "not-a-column", "a"])
    assert result == [{"feature": "a", "values": []}, {"feature": "not-a-column", "values": []},
                      {"feature": "a", "values": []}]


def test_categorical_shares_count_missing_rows_in_the_divisor():
    frame = pd.DataFrame({"t": ["x", "y", "x", None, "x"]})
    (record,) = MappingUtil.get_mapping_for_co_related_attributes(frame, ["t"])
    assert record["values"] == [{"feature_value": "x", "relative_weight": 0.6},
                                {"feature_value": "y", "relative_weight": 0.2}]
    assert all(type(v["relative_weight"]) is float for v in record["values"])


def test_at_most_ten_values_in_the_order_of_the_value_counts():
    frame = pd.DataFrame({"t": ["v{:02d}".format(i) for i in range(12)] * 2 + ["v11"]})
    (record,) = MappingUtil.get_mapping_for_co_related_attributes(frame, ["t"])
    counts = frame["t"].value_counts()
    assert [v["feature_value"] for v in record["values"]] == list(counts.index[:10])
    assert record["values"][0] == {"feature_value": "v11", "relative_weight": 0.12}
    assert {v["relative_weight"] for v in record["values"][1:]} == {0.08}


def test_cut_comes_before_the_zero_filter():
    # 9 frequent values, then two whose shares round to 0: only the 10th place is filled and dropped.
    values = ["f{}".format(i) for i in range(9) for _ in range(3000)] + ["rare1", "rare2"]
    (record,) = MappingUtil.get_mapping_for_co_related_attributes(pd.DataFrame({"t": values}), ["t"])
    assert len(record["values"]) == 9 and all(v["relative_weight"] > 0 for v in record["values"])


@pytest.mark.parametrize("column, expected", [
    (pd.Series([None, None, None], dtype=object), []),
    (pd.Series([np.nan] * 3, dtype=np.float32), []),
    (pd.Series([True, False, True, True, True]), [(True, 0.8), (False, 0.2)]),
    (pd.Series([7, 7, 3, 9, 7], dtype=np.int32), [(7, 0.6), (3, 0.2), (9, 0.2)]),
    (pd.Series(["b", "a", "b", "b", "a"], dtype="category").cat.add_categories(["unused"]),
     [("b", 0.6), ("a", 0.4)]),
], ids=["all-missing", "float32-missing", "boolean", "int32", "category"])
def test_other_element_types_go_the_categorical_way(column, expected):
    (record,) = MappingUtil.get_mapping_for_co_related_attributes(pd.DataFrame({"c": column}), ["c"])
    assert _values(record["values"]) == expected


@pytest.mark.parametrize("rows", [1, 2, 3])
@pytest.mark.parametrize("dtype", [np.int64, np.float64])
def test_small_frames_give_no_ranges(breaks, rows, dtype):
    calls = breaks([0, 1, 2, 3, 4])
    frame = pd.DataFrame({"n": np.arange(rows, dtype=dtype)})
    assert MappingUtil.get_mapping_for_co_related_attributes(frame, ["n"]) == [{"feature": "n", "values": []}]
    assert calls == []


def test_numerical_bins_map_entries_are_used_by_name():
    frame = pd.DataFrame({"a": CLUSTERED, "b": [float(v) for v in CLUSTERED]})
    bins_map = {"a": [[0, 2], [3, 500]], "not-asked": [[0, 1]]}
    a, b = MappingUtil.get_mapping_for_co_related_attributes(frame, ["a", "b"], bins_map)
    assert _values(a["values"]) == [([0, 2], 0.1667), ([3, 500], 0.8333)]
    assert [v["feature_value"] for v in b["values"]] == [[2.0, 3.0], [4.0, 103.0], [104.0, 203.0],
                                                          [204.0, 303.0]]
    default_a = MappingUtil.get_mapping_for_co_related_attributes(frame, ["a"])[0]
    assert [v["feature_value"] for v in default_a["values"]] == [v["feature_value"] for v in b["values"]]


@pytest.mark.parametrize("names, error", [
    (["missing"], KeyError),
    (None, TypeError),
    (3, TypeError),
], ids=["missing-column", "none", "not-iterable"])
def test_mapping_failures(names, error):
    with pytest.raises(error):
        MappingUtil.get_mapping_for_co_related_attributes(pd.DataFrame({"a": [1]}), names)


def test_bins_map_without_membership_fails():
    frame = pd.DataFrame({"a": [1, 2, 3, 4, 5]})
    with pytest.raises(TypeError):
        MappingUtil.get_mapping_for_co_related_attributes(frame, ["a"], 42)


# ---------------------------------------------------------------------------------------------
# Numeric bins

def test_jenks_is_called_with_the_column_and_the_class_count(breaks):
    calls = breaks([10, 20, 30, 40, 50])
    frame = pd.DataFrame({"n": [10, 15, 20, 25, 30, 40, 50, 50]})
    records = MappingUtil.get_bins_mapping(frame, "n")
    (values, keywords), = calls
    assert keywords == {"nb_class": 4} and isinstance(values, np.ndarray) and list(values) == list(frame["n"])
    # The smallest value (10) lies in no range.
    assert records == [{"feature_value": [11, 20], "relative_weight": 0.25},
                       {"feature_value": [21, 30], "relative_weight": 0.25},
                       {"feature_value": [31, 40], "relative_weight": 0.125},
                       {"feature_value": [41, 50], "relative_weight": 0.25}]
    assert all(type(b) is int for r in records for b in r["feature_value"])
    assert all(type(r["relative_weight"]) is float for r in records)
    assert [list(r) for r in records] == [["feature_value", "relative_weight"]] * 4


def test_float_ranges_can_hold_no_row_and_are_skipped(breaks):
    breaks([0.5, 1.25, 2.0, 3.333, 4.0])
    frame = pd.DataFrame({"f": [0.5, 1.0, 1.25, 1.6, 2.0, 3.0, 3.333, 4.0]})
    # Ranges [1.5, 1.25], [2.25, 2.0], [3.0, 3.333], [4.333, 4.0]: only the third holds rows.
    assert MappingUtil.get_bins_mapping(frame, "f") == [{"feature_value": [3.0, 3.33], "relative_weight": 0.25}]


def test_rows_are_counted_with_unrounded_bounds():
    frame = pd.DataFrame({"f": [1.234, 3.0, 5.678, 5.679, 9.0]})
    records = MappingUtil.get_bins_mapping(frame, "f", bins=[[1.234, 5.678]])
    assert records == [{"feature_value": [1.23, 5.68], "relative_weight": 0.6}]


def test_ranges_handed_in_are_used_in_their_order(breaks):
    calls = breaks([0, 1, 2, 3, 4])
    frame = pd.DataFrame({"n": [1, 5, 5, 9]})
    records = MappingUtil.get_bins_mapping(frame, "n", bins=[[5, 9], [0, 1], [20, 30], (1.9, 5.5)])
    assert _values(records) == [([5, 9], 0.75), ([0, 1], 0.25), ([1, 5], 0.5)]
    assert calls == []


def test_ranges_handed_in_describe_even_one_row():
    frame = pd.DataFrame({"n": [7]})
    assert _values(MappingUtil.get_bins_mapping(frame, "n", bins=[[0, 10]])) == [([0, 10], 1.0)]


def test_ranges_handed_in_for_a_frame_without_rows_give_nothing():
    frame = pd.DataFrame({"n": pd.Series([], dtype=np.int64)})
    assert MappingUtil.get_bins_mapping(frame, "n", bins=[[0, 10]]) == []


def test_share_rounding_to_zero_gives_no_record():
    frame = pd.DataFrame({"n": [1] + [100] * 29999})
    assert _values(MappingUtil.get_bins_mapping(frame, "n", bins=[[0, 2], [50, 150]])) == [([50, 150], 1.0)]


def test_real_breaks_of_a_clustered_column():
    frame = pd.DataFrame({"i": CLUSTERED, "f": [v / 10 for v in CLUSTERED]})
    # Breaks 1, 3, 103, 203, 303: the row holding 1 lies in no range.
    assert _values(MappingUtil.get_bins_mapping(frame, "i")) == [
        ([2, 3], 0.1667), ([4, 103], 0.25), ([104, 203], 0.25), ([204, 303], 0.25)]
    # Breaks 0.1, 0.3, 10.3, 20.3, 30.3, and floating-point lower bounds get the same + 1:
    # [1.1, 0.3] holds no row and 0.1 to 1.3 lie in no range.
    assert _values(MappingUtil.get_bins_mapping(frame, "f")) == [
        ([1.3, 10.3], 0.25), ([11.3, 20.3], 0.25), ([21.3, 30.3], 0.25)]


@pytest.mark.parametrize("values", [
    [1, 2, 3, 4],
    [1.5, 2.5, np.nan, 3.5, 4.5],
], ids=["four-rows", "four-values-after-missing"])
def test_too_few_values_for_the_classes_give_no_records(values):
    frame = pd.DataFrame({"n": values})
    assert MappingUtil.get_bins_mapping(frame, "n") == []


def test_mapping_survives_low_cardinality_numeric_columns(python_in_subprocess):
    # The Jenks library would read out of bounds on these; the mapping must not get that far.
    out = python_in_subprocess("""
        import pandas as pd
        from service.runtime.indirect_bias.utils.jorvath import MappingUtil
        frame = pd.DataFrame({"g": ["a"] * 10, "flag": [0, 1] * 5, "k": [1, 1, 1, 1, 2, 2, 2, 2, 2, 2]})
        print(MappingUtil.get_indirect_majority_minority_for_categorical_attr(frame, "g", ["flag", "k"], ["a"], []))
        try:
            MappingUtil.get_numerical_bins(frame, ["flag"], bins_count=4)
        except ValueError as e:
            print(e)
    """)
    assert out.splitlines() == [
        "([{'feature_value': 'a', 'correlations': [{'feature': 'flag', 'values': []}, "
        "{'feature': 'k', 'values': []}]}], [])",
        "Column flag cannot be cut into 4 Jenks classes: too few of its values differ",
    ]


@pytest.mark.parametrize("count", ["4.0", "np.float64(4)", "Four.FOUR"])
def test_class_counts_the_library_takes_as_whole_numbers_are_guarded_too(python_in_subprocess, count):
    # The library reads a whole float, or any int type, as that int: such a count must not slip
    # past the guard into the crash that 4 would cause.
    out = python_in_subprocess(f"""
        import enum
        import numpy as np
        import pandas as pd
        from service.runtime.indirect_bias.utils.jorvath import MappingUtil

        class Four(enum.IntEnum):
            FOUR = 4

        frame = pd.DataFrame({{"k": [1, 1, 1, 1, 1, 1, 2]}})
        print(MappingUtil.get_bins_mapping(frame, "k", bins_count={count}))
        try:
            MappingUtil.get_numerical_bins(frame, ["k"], bins_count={count})
        except ValueError as e:
            print(type(e).__name__)
        spread = pd.DataFrame({{"k": list(range(12))}})
        print(len(MappingUtil.get_bins_mapping(spread, "k", bins_count={count})))
    """)
    assert out.split() == ["[]", "ValueError", "4"]


def test_ties_the_library_survives_are_still_cut(python_in_subprocess):
    # Three distinct values in four classes do not crash the library, so they are cut; values
    # that are nearly equal against a large offset would, so they give no records.
    out = python_in_subprocess("""
        import pandas as pd
        from service.runtime.indirect_bias.utils.jorvath import MappingUtil
        frame = pd.DataFrame({"n": [1, 1, 1, 2, 2, 2, 3, 3],
                              "f": [100000000.40 + 0.07 * i for i in range(8)]})
        print(len(MappingUtil.get_bins_mapping(frame, "n")) > 0)
        print(MappingUtil.get_bins_mapping(frame, "f"))
    """)
    assert out.split() == ["True", "[]"]


def test_missing_values_are_left_out_of_the_breaks_but_count_in_the_shares(breaks):
    calls = breaks([1.0, 2.0, 3.0, 4.0, 5.0])
    frame = pd.DataFrame({"f": [1.0, 2.5, np.nan, 3.5, 4.5, 5.0, np.nan, 2.0]})
    records = MappingUtil.get_bins_mapping(frame, "f")
    assert list(calls[0][0]) == [1.0, 2.5, 3.5, 4.5, 5.0, 2.0]
    # Ranges [2, 2], [3, 3], [4, 4], [5, 5] of eight rows, two of them missing.
    assert _values(records) == [([2.0, 2.0], 0.125), ([5.0, 5.0], 0.125)]


def test_missing_values_with_the_real_library():
    frame = pd.DataFrame({"f": [v / 10 for v in CLUSTERED] + [np.nan] * 4})
    records = MappingUtil.get_bins_mapping(frame, "f")
    # The same breaks as without the missing rows; the shares are taken of all 16 rows.
    assert _values(records) == [([1.3, 10.3], 0.1875), ([11.3, 20.3], 0.1875), ([21.3, 30.3], 0.1875)]


def test_a_refused_class_count_reaches_the_caller():
    frame = pd.DataFrame({"n": CLUSTERED})
    with pytest.raises(ValueError):
        MappingUtil.get_bins_mapping(frame, "n", bins_count=0)


def test_numerical_bins_cover_numeric_columns_only_unrounded():
    frame = pd.DataFrame({"t": ["a"] * 12, "f": [v / 10 + 0.001 for v in CLUSTERED],
                          "i": CLUSTERED, "small": np.array(CLUSTERED, dtype=np.int32)})
    bins_map = MappingUtil.get_numerical_bins(frame, ["t", "f", "i", "small", "f"], bins_count=4)
    assert list(bins_map) == ["f", "i"]
    f = frame["f"]
    # The breaks are the column's own values (each class's largest), with 1 added to the lower ones.
    assert bins_map["f"] == [[f[0] + 1, f[2]], [f[2] + 1, f[5]], [f[5] + 1, f[8]], [f[8] + 1, f[11]]]
    assert bins_map["f"][2][1] != round(bins_map["f"][2][1], 2)
    assert bins_map["i"] == [[2.0, 3.0], [4.0, 103.0], [104.0, 203.0], [204.0, 303.0]]


def test_numerical_bins_default_class_count_and_map_round_trip(breaks):
    calls = breaks([0, 1, 2])
    frame = pd.DataFrame({"n": [0, 1, 1, 2, 2, 2]})
    bins_map = MappingUtil.get_numerical_bins(frame, ["n"])
    assert calls[0][1] == {"nb_class": 10} and bins_map == {"n": [[1, 1], [2, 2]]}
    (record,) = MappingUtil.get_mapping_for_co_related_attributes(frame.iloc[:2], ["n"], bins_map)
    assert _values(record["values"]) == [([1, 1], 0.5)]


@pytest.mark.parametrize("frame, names", [
    (pd.DataFrame({"n": [1, 2, 3]}), ["n"]),
    (pd.DataFrame({"n": [1, 2]}), ["missing"]),
], ids=["fewer-values-than-classes", "missing-column"])
def test_numerical_bins_failures(frame, names):
    with pytest.raises((ValueError, KeyError)) as caught:
        MappingUtil.get_numerical_bins(frame, names)
    assert caught.type is (KeyError if names == ["missing"] else ValueError)


@pytest.mark.parametrize("count, error", [(2 ** 70, ValueError), ("4", TypeError), (4.5, TypeError)],
                         ids=["huge", "text", "fraction"])
def test_numerical_bins_class_counts_the_library_refuses(count, error):
    with pytest.raises(error, match="Number of class"):
        MappingUtil.get_numerical_bins(pd.DataFrame({"n": CLUSTERED}), ["n"], bins_count=count)


# ---------------------------------------------------------------------------------------------
# Records

class Pairs:
    def items(self):
        return iter([("k", 1), (2, "v")])


def test_formatted_correlation_values():
    key, share = ("a", "b"), 0.5
    assert MappingUtil.get_formatted_correlation_values({key: share}) == [
        {"feature_value": ("a", "b"), "relative_weight": 0.5}]
    assert MappingUtil.get_formatted_correlation_values({key: share})[0]["feature_value"] is key
    assert MappingUtil.get_formatted_correlation_values({}) == []
    assert MappingUtil.get_formatted_correlation_values(Pairs()) == [
        {"feature_value": "k", "relative_weight": 1}, {"feature_value": 2, "relative_weight": "v"}]
    with pytest.raises(AttributeError):
        MappingUtil.get_formatted_correlation_values(None)


def test_correlated_maj_min_holds_both_objects():
    group, correlations = [1, 5], []
    record = MappingUtil.get_correlated_maj_min(group, correlations)
    assert list(record) == ["feature_value", "correlations"]
    assert record["feature_value"] is group and record["correlations"] is correlations
