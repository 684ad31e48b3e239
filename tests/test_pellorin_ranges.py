"""IndirectBiasUtil: range text, numeric values and the value buckets of a column."""

import math

import jenkspy
import numpy as np
import pandas as pd
import pytest

from service.runtime.indirect_bias.utils import pellorin
from service.runtime.indirect_bias.utils.pellorin import IndirectBiasUtil as U


def same(a, b):
    """Equal values of the same types (NaN equal to NaN)."""
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return type(a) is type(b) and a == b


# ---------------------------------------------------------------------------------------------
# Range text

@pytest.mark.parametrize("bounds, text", [
    ([18, 25], "18-25"),
    ([19.5, 30.0], "19.5-30.0"),
    ((18, 25), "18-25"),
    ([1, 2, 3], "1-2"),
    ([1e-05, 1e16], "1e-05-1e+16"),
    ([-5, 10], "-5-10"),
    (["a", None], "a-None"),
])
def test_get_formatted_range(bounds, text):
    assert U.get_formatted_range(bounds) == text


@pytest.mark.parametrize("bounds, error", [([1], IndexError), ({}, KeyError)])
def test_get_formatted_range_needs_two_elements(bounds, error):
    with pytest.raises(error):
        U.get_formatted_range(bounds)


@pytest.mark.parametrize("text, expected", [
    ("18-25", [18, 25]),
    ("19.5-30.0", [19.5, 30]),
    ("20.0-30.5", [20, 30.5]),
    (" 18 - 25 ", [18, 25]),
    ("0-1e+16", [0, 10 ** 16]),
])
def test_get_numerical_range(text, expected):
    assert same(U.get_numerical_range(text), expected)


@pytest.mark.parametrize("text, error", [
    ("18", IndexError),
    (1825, IndexError),
    ("a-25", ValueError),
    ("-25", ValueError),   # empty low part
    ("18-", ValueError),
    ("1-2-3", ValueError),  # ambiguous: not read as [1, 2]
])
def test_get_numerical_range_errors(text, error):
    with pytest.raises(error):
        U.get_numerical_range(text)


@pytest.mark.parametrize("bounds", [
    [18, 25], [19.5, 30.0], [0, 0.25], [3, 1],
    # bounds whose text holds "-" read back too
    [-5, 10], [-5, -3], [1e-05, 2], [2, 1e-05], [-4.5, -1e-07],
])
def test_written_ranges_read_back(bounds):
    back = U.get_numerical_range(U.get_formatted_range(bounds))
    assert back == bounds and type(back) is list
    assert all(type(b) is (int if float(b).is_integer() else float) for b in back)


@pytest.mark.parametrize("value, expected", [
    ("7", 7), ("7.0", 7), ("7.25", 7.25), ("1e3", 1000), (" 1_000 ", 1000), ("-0.0", 0),
    (np.float64(3.0), 3), (2.5, 2.5), (str(2 ** 53 + 1), 2 ** 53),
    ("inf", math.inf), ("nan", math.nan),
])
def test_get_numeric_value(value, expected):
    assert same(U.get_numeric_value(value), expected)


@pytest.mark.parametrize("value, error", [("abc", ValueError), ("", ValueError), (None, TypeError)])
def test_get_numeric_value_errors(value, error):
    with pytest.raises(error):
        U.get_numeric_value(value)


# ---------------------------------------------------------------------------------------------
# Value buckets

@pytest.fixture
def fake_breaks(monkeypatch):
    """Replaces the library's breaks with fixed ones and records what it is given."""
    seen = []

    def install(breaks):
        def fake(values, nb_class):
            seen.append((values, nb_class))
            return breaks

        monkeypatch.setattr(pellorin.jenkspy, "jenks_breaks", fake)
        return seen

    return install


def buckets(result):
    assert all(list(r) == ["feature_value"] for r in result)
    return [r["feature_value"] for r in result]


@pytest.mark.parametrize("dtype, breaks, expected", [
    ("int64", [10, 20, 30, 40, 50], [[11, 20], [21, 30], [31, 40], [41, 50]]),
    ("int64", [10.0, 20.7, 30.2, 40.0, 50.9], [[11, 20], [21, 30], [31, 40], [41, 50]]),
    ("float64", [0.5, 1.25, 2.0, 3.333, 4.0], [[1.5, 1.25], [2.25, 2.0], [3.0, 3.33], [4.33, 4.0]]),
    ("float64", [1, 2, 3], [[2.0, 2.0], [3.0, 3.0]]),
])
def test_jenks_range_rule(fake_breaks, dtype, breaks, expected):
    seen = fake_breaks(breaks)
    df = pd.DataFrame({"x": np.arange(10).astype(dtype)})
    assert same(buckets(U.get_distinct_attribute_values(df, "x")), expected)
    (values, nb_class), = seen
    assert nb_class == 4 and list(values) == list(range(10))


def test_integer_ranges_cover_every_value_but_the_smallest():
    values = [3, 8, 9, 15, 15, 22, 40, 41, 42, 60, 61, 75]
    ranges = buckets(U.get_distinct_attribute_values(pd.DataFrame({"x": values}), "x"))
    assert len(ranges) == 4 and all(type(b) is int for r in ranges for b in r)
    covered = [v for v in range(3, 76) if any(lo <= v <= hi for lo, hi in ranges)]
    assert covered == list(range(4, 76))
    assert sum(lo <= v <= hi for v in range(76) for lo, hi in ranges) == len(covered)  # no overlap


def test_selected_rows_are_cut_by_position():
    """A group's rows keep their labels; the values, not the labels, are cut."""
    data = pd.DataFrame({"x": [100, 3, 8, 9, 15, 22, 40, 41, 60, 75]})
    group_rows = data[data["x"] < 100]
    fresh = pd.DataFrame({"x": group_rows["x"].to_list()})
    b = jenkspy.jenks_breaks(fresh["x"], nb_class=4)
    expected = [[int(b[i] + 1), int(b[i + 1])] for i in range(4)]
    assert buckets(U.get_distinct_attribute_values(group_rows, "x")) == expected


def test_missing_values_are_left_out_of_the_cut():
    values = [0.5, 1.5, 2.5, 7.0, 8.0, 9.5, 20.0, 21.0]
    with_nan = pd.DataFrame({"x": values[:3] + [np.nan] + values[3:]})
    assert (buckets(U.get_distinct_attribute_values(with_nan, "x"))
            == buckets(U.get_distinct_attribute_values(pd.DataFrame({"x": values}), "x")))


@pytest.mark.parametrize("column, expected", [
    (pd.Series([5, 7, 5, 9], dtype="int64"), [5, 7, 9]),  # 4 rows are not enough
    (pd.Series([1.0, np.nan, 1.0]), [1.0, math.nan]),
    (pd.Series(["b", "a", "b"]), ["b", "a"]),
    (pd.Series([3, 1, 3, 2, 1, 4, 5], dtype="int32"), [3, 1, 2, 4, 5]),
    (pd.Series([True, False, True, True, False]), [True, False]),
    (pd.Series(list("qpqrstu"), dtype="category"), list("qprstu")),
    (pd.Series([], dtype="int64"), []),
])
def test_distinct_values_in_order_of_appearance(column, expected):
    result = buckets(U.get_distinct_attribute_values(pd.DataFrame({"x": column}), "x"))
    assert len(result) == len(expected)
    assert all(same(float(a), float(b)) if isinstance(b, float) else a == b for a, b in zip(result, expected))


@pytest.mark.parametrize("column, expected", [
    ([1.0, 2.0, np.nan, np.nan, 5.0, 6.0], [1.0, 2.0, math.nan, 5.0, 6.0]),
    ([np.nan] * 6, [math.nan]),
    ([5.0, np.nan, 5.0, np.nan, 7.0, np.nan], [5.0, math.nan, 7.0]),
])
def test_rows_with_too_few_values_to_cut_give_distinct_values(column, expected):
    # more than 4 rows, at most 4 of them hold a value: the real library would refuse the cut
    result = buckets(U.get_distinct_attribute_values(pd.DataFrame({"x": column}), "x"))
    assert same([float(v) for v in result], expected)


def test_distinct_numeric_values_are_the_frames_own_elements():
    result = buckets(U.get_distinct_attribute_values(pd.DataFrame({"x": [5, 7]}), "x"))
    assert all(type(v) is np.int64 for v in result)


def test_missing_column_is_a_key_error():
    with pytest.raises(KeyError):
        U.get_distinct_attribute_values(pd.DataFrame({"x": [1]}), "y")


def test_library_errors_reach_the_caller():
    with pytest.raises(ValueError, match="finite"):
        U.get_distinct_attribute_values(pd.DataFrame({"x": [1.0, 2.0, 3.0, np.inf, 5.0, 6.0]}), "x")


def test_frame_is_not_changed():
    df = pd.DataFrame({"x": [3.0, np.nan, 8.0, 9.0, 15.0, 22.0]}, index=[5, 3, 9, 1, 2, 0])
    before = df.copy()
    U.get_distinct_attribute_values(df, "x")
    pd.testing.assert_frame_equal(df, before)


def test_columns_that_crash_the_cutting_library_get_distinct_values(python_in_subprocess):
    # The library reads outside its tables for these (few distinct values, or ties below
    # DBL_EPSILON) and kills the process; run them apart so a regression fails one test.
    out = python_in_subprocess("""
        import pandas as pd
        from service.runtime.indirect_bias.utils.pellorin import IndirectBiasUtil as U
        cases = [
            [7] * 10,
            [0, 1, 1, 0, 1, 0],
            [1.0, 1.0, 1.0, 1.0, 2.0],
            [0, 1, 2, 2, 2, 2, 2, 2, 2],
            [8.8e-08] + [3.38e-07] * 6 + [3.48e-07] * 2 + [6.58e-07],
        ]
        for values in cases:
            got = [r["feature_value"] for r in U.get_distinct_attribute_values(pd.DataFrame({"x": values}), "x")]
            print(sorted(got) == sorted(set(values)))
        # ties that the library resolves still give ranges
        print(U.get_distinct_attribute_values(pd.DataFrame({"x": [1, 1, 1, 2, 3]}), "x"))
    """)
    lines = out.splitlines()
    assert lines[:-1] == ["True"] * 5
    assert lines[-1] == str([{"feature_value": r} for r in [[2, 1], [2, 1], [2, 2], [3, 3]]])
