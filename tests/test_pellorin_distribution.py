"""IndirectBiasUtil: outcome distributions of co-related attributes for one group."""

import copy

import numpy as np
import pandas as pd
import pytest

from service.runtime.indirect_bias.utils.pellorin import IndirectBiasUtil as U

INPUTS = {"class_label": "label", "favourable_class": ["yes"], "unfavourable_class": ["no"]}


def values(*buckets):
    return [{"feature_value": b, "relative_weight": 0.1} for b in buckets]


def mapping(group, **attributes):
    return {"feature_value": group,
            "correlations": [{"feature": name, "values": vals} for name, vals in attributes.items()]}


def configuration(attribute, majority=None, minority=None):
    e = {"feature": attribute}
    if majority is not None:
        e["correlated_majority"] = majority
    if minority is not None:
        e["correlated_minority"] = minority
    return {"parameters": {"features": [{"feature": "other"}, e]}}


@pytest.fixture
def data():
    return pd.DataFrame({
        "age": [20, 22, 24, 30, 40, 19, 25, 60, 18, 21],
        "sex": ["f", "f", "m", "m", "f", "m", "f", "m", "f", "f"],
        "zip": [0, 5, 10, 11, 25, 5, 10, 11, 30, 5],
        "job": ["x", "y", "x", "x", "y", "y", "x", "y", "z", "x"],
        "label": ["yes", "no", "yes", "yes", "no", "yes", "no", "yes", "yes", "no"],
    })


def test_group_without_rows_gives_an_empty_dict_without_reading_the_configuration(data):
    assert U.compute_correlated_attr_distribution(data, {}, INPUTS, "sex", "nobody") == {}


@pytest.mark.parametrize("cfg, is_majority", [
    ({"parameters": {"features": []}}, True),
    (configuration("sex", majority=[mapping("f", job=values("x"))]), False),
    (configuration("sex", minority=[mapping("f", job=values("x"))]), True),
])
def test_missing_entry_or_side_gives_an_empty_dict(data, cfg, is_majority):
    assert U.compute_correlated_attr_distribution(data, cfg, INPUTS, "sex", "f", is_majority) == {}


def test_records_per_bucket_favourable_first(data):
    cfg = configuration("sex", majority=[mapping("m", job=values("zzz")), mapping("f", job=values("x", "y"))])
    result = U.compute_correlated_attr_distribution(data, cfg, INPUTS, "sex", "f", is_majority=True)
    # six rows of f: job x holds yes, no, no; job y holds no, no
    assert result == {"job": [
        {"correlated_feature_value": "x", "count": 1, "label": "yes", "total_rows_percent": 50.0,
         "is_favourable": True},
        {"correlated_feature_value": "x", "count": 2, "label": "no", "total_rows_percent": 50.0,
         "is_favourable": False},
        {"correlated_feature_value": "y", "count": 2, "label": "no", "total_rows_percent": 33.0,
         "is_favourable": False},
    ]}
    assert all(list(r) == ["correlated_feature_value", "count", "label", "total_rows_percent",
                           "is_favourable"] for r in result["job"])


def test_example_bucket_of_three_rows_among_ten():
    df = pd.DataFrame({"g": ["a"] * 10, "c": ["p"] * 3 + ["q"] * 7, "label": ["yes", "yes", "no"] + ["no"] * 7})
    cfg = configuration("g", minority=[mapping("a", c=values("p"))])
    assert U.compute_correlated_attr_distribution(df, cfg, INPUTS, "g", "a") == {"c": [
        {"correlated_feature_value": "p", "count": 2, "label": "yes", "total_rows_percent": 30.0,
         "is_favourable": True},
        {"correlated_feature_value": "p", "count": 1, "label": "no", "total_rows_percent": 30.0,
         "is_favourable": False},
    ]}


def test_records_refer_to_the_stored_bucket_and_label_objects(data):
    bucket, label = [1, 10], "no"
    inputs = {"class_label": "label", "favourable_class": [label], "unfavourable_class": []}
    cfg = configuration("sex", majority=[mapping("f", zip=[{"feature_value": bucket}])])
    record, = U.compute_correlated_attr_distribution(data, cfg, inputs, "sex", "f", True)["zip"]
    assert record["correlated_feature_value"] is bucket and record["label"] is label


def test_numeric_buckets_include_both_bounds_and_skip_empty_ones():
    df = pd.DataFrame({"g": ["a"] * 5, "zip": [0, 5, 10, 11, 25], "label": ["yes"] * 5})
    cfg = configuration("g", minority=[mapping("a", zip=values([1, 10], [11, 20], [26, 30]))])
    result = U.compute_correlated_attr_distribution(df, cfg, INPUTS, "g", "a")
    assert [(r["correlated_feature_value"], r["count"]) for r in result["zip"]] == [([1, 10], 2), ([11, 20], 1)]


def test_empty_value_records_use_the_distinct_values_of_the_group_rows():
    df = pd.DataFrame({"g": ["a", "a", "a", "b"], "job": ["x", "y", "x", "w"], "label": ["yes"] * 4})
    cfg = configuration("g", minority=[mapping("a", job=[])])
    result = U.compute_correlated_attr_distribution(df, cfg, INPUTS, "g", "a")
    assert [(r["correlated_feature_value"], r["count"]) for r in result["job"]] == [("x", 2), ("y", 1)]


def test_numeric_column_with_too_few_rows_to_cut_selects_its_distinct_values():
    # four group rows: the buckets are plain values, selected by equality
    df = pd.DataFrame({"g": ["a"] * 4 + ["b"], "zip": [7, 9, 7, 8, 7], "label": ["yes", "no", "yes", "yes", "no"]})
    cfg = configuration("g", minority=[mapping("a", zip=None)])
    result = U.compute_correlated_attr_distribution(df, cfg, INPUTS, "g", "a")
    assert [(r["correlated_feature_value"], r["label"], r["count"], r["total_rows_percent"])
            for r in result["zip"]] == [(7, "yes", 2, 50.0), (9, "no", 1, 25.0), (8, "yes", 1, 25.0)]


def test_numeric_column_that_cannot_be_cut_selects_its_distinct_values(python_in_subprocess):
    # Enough rows, but too few distinct values for the cutting library: the buckets are plain
    # values again. Run apart, since a regression here kills the process.
    out = python_in_subprocess("""
        import pandas as pd
        from service.runtime.indirect_bias.utils.pellorin import IndirectBiasUtil as U
        df = pd.DataFrame({"g": ["a"] * 8, "zip": [7] * 6 + [9] * 2, "label": ["yes"] * 7 + ["no"]})
        cfg = {"parameters": {"features": [{"feature": "g", "correlated_minority": [
            {"feature_value": "a", "correlations": [{"feature": "zip", "values": []}]}]}]}}
        inputs = {"class_label": "label", "favourable_class": ["yes"], "unfavourable_class": ["no"]}
        result = U.compute_correlated_attr_distribution(df, cfg, inputs, "g", "a")
        print([(int(r["correlated_feature_value"]), r["label"], r["count"], r["total_rows_percent"])
               for r in result["zip"]])
    """)
    assert out.strip() == "[(7, 'yes', 6, 75.0), (9, 'yes', 1, 25.0), (9, 'no', 1, 25.0)]"


@pytest.mark.parametrize("column, expected", [
    ([1.0, 2.0, np.nan, np.nan, 5.0, 6.0], [(1.0, 1), (2.0, 1), (5.0, 1), (6.0, 1)]),
    ([np.nan] * 6, []),
    ([5.0, np.nan, 5.0, np.nan, 7.0, np.nan], [(5.0, 2), (7.0, 1)]),
])
def test_numeric_column_with_too_few_values_to_cut_selects_its_distinct_values(column, expected):
    # enough rows, but the missing ones leave too few values: the missing bucket selects nothing
    df = pd.DataFrame({"g": ["a"] * 6 + ["b"], "n": column + [9.0], "label": ["yes"] * 7})
    cfg = configuration("g", minority=[mapping("a", n=[])])
    result = U.compute_correlated_attr_distribution(df, cfg, INPUTS, "g", "a")
    assert [(r["correlated_feature_value"], r["count"]) for r in result["n"]] == expected


def test_numeric_column_with_enough_rows_uses_jenks_ranges():
    zips = [3, 8, 9, 15, 15, 22, 40, 41, 42, 60, 61, 75]
    df = pd.DataFrame({"g": ["a"] * 12, "zip": zips, "label": ["yes"] * 12})
    cfg = configuration("g", minority=[mapping("a", zip=[])])
    result = U.compute_correlated_attr_distribution(df, cfg, INPUTS, "g", "a")
    ranges = [v["feature_value"] for v in U.get_distinct_attribute_values(df, "zip")]
    assert [r["correlated_feature_value"] for r in result["zip"]] == ranges
    assert sum(r["count"] for r in result["zip"]) == 11  # the smallest value lies in no range


NULLABLE = {"Int64", "Float64"}


@pytest.mark.parametrize("dtype", ["int64", "int32", "float32", "uint16", "Int64", "Float64"])
@pytest.mark.parametrize("bucket, rows", [
    ([2, 3], 3),
    ((2, 3), 3),
    ([np.float32(1.5), np.int8(3)], 3),  # bounds of other types
    ([-1, 2], 2),                        # a negative bound on an unsigned column
    (3, 2),
    (np.int32(3), 2),                    # plain buckets stored from other columns
    (3.0, 2),
    (np.uint8(20), 1),
    (np.nan, 0),
    (pd.NA, 0),
])
def test_numeric_selection_on_columns_of_any_type(dtype, bucket, rows):
    # the nullable columns hold one more row, a missing value, which no bucket selects
    column = [1, 2, 3, 3, 20] + ([None] if dtype in NULLABLE else [])
    n = len(column)
    df = pd.DataFrame({"g": ["a"] * n, "n": pd.array(column, dtype=dtype), "c": ["x"] * n, "label": ["yes"] * n})
    expected = [rows] if rows else []

    as_bucket = U.compute_correlated_attr_distribution(
        df, configuration("g", minority=[mapping("a", n=values(bucket))]), INPUTS, "g", "a")
    assert [r["count"] for r in as_bucket["n"]] == expected

    as_group = U.compute_correlated_attr_distribution(
        df, configuration("n", minority=[mapping(bucket, c=values("x"))]), INPUTS, "n", bucket)
    assert [r["count"] for r in as_group.get("c", [])] == expected


def test_range_on_a_group_of_two_rows_selects_by_its_bounds():
    # a range compared with two rows as a whole would pair bound with row
    df = pd.DataFrame({"g": ["a", "a"], "n": np.array([5, 50], dtype="int32"), "label": ["yes", "no"]})
    cfg = configuration("g", minority=[mapping("a", n=values([1, 60]))])
    result = U.compute_correlated_attr_distribution(df, cfg, INPUTS, "g", "a")
    assert [(r["label"], r["count"]) for r in result["n"]] == [("yes", 1), ("no", 1)]


@pytest.mark.parametrize("column, group, stored_group, expected_counts", [
    ([True, False, False, True, False], "False", False, [3]),
    ([True, False, False, True, False], "True", True, [2]),
    (["1", "2", "1", "3", "1"], 1, "1", [3]),          # text column: the group becomes "1"
    ([18, 25, 26, 17, 20], "[18, 25]", [18, 25], [3]),  # numeric column: range text
    ([18, 25, 26, 17, 20], [18, 25], [18, 25], [3]),
    ([18.0, 25.5, 26.0, 17.0, 20.0], "[18, 25.5]", [18, 25.5], [3]),
    (pd.Categorical(["m", "f", "m", "m", "f"]), "'m'", "m", [3]),  # literal text of a category
    (pd.Categorical(["male", "female", "male", "male", "female"]), "male", "male", [3]),  # no literal
    (pd.Categorical(["a b", "c", "a b", "c", "c"]), "a b", "a b", [2]),  # no literal either
    (pd.Categorical([3, 4, 3, 3, 4]), "3", 3, [3]),
    (pd.Categorical(["1", "2", "1", "1", "2"]), "1", "1", []),  # a literal: the number 1 is no category
])
def test_group_conversion_selects_rows_and_finds_the_record(column, group, stored_group, expected_counts):
    df = pd.DataFrame({"p": column, "c": ["x"] * 5, "label": ["yes"] * 5})
    cfg = configuration("p", minority=[mapping(stored_group, c=values("x"))])
    result = U.compute_correlated_attr_distribution(df, cfg, INPUTS, "p", group)
    assert [r["count"] for r in result.get("c", [])] == expected_counts


def test_converted_group_that_matches_no_record_gives_an_empty_dict():
    df = pd.DataFrame({"p": ["1", "2"], "c": ["x", "x"], "label": ["yes", "no"]})
    cfg = configuration("p", minority=[mapping(1, c=values("x"))])  # the number 1, not the text
    assert U.compute_correlated_attr_distribution(df, cfg, INPUTS, "p", 1) == {}


@pytest.mark.parametrize("inputs, expected", [
    ({"class_label": "label", "favourable_class": ["yes"], "unfavourable_class": ["yes"]},
     [("yes", True, 3), ("yes", False, 3)]),
    ({"class_label": "score", "favourable_class": [[0, 0.5]], "unfavourable_class": [[0.6, 1]]},
     [([0, 0.5], True, 2), ([0.6, 1], False, 1)]),
    ({"class_label": "score", "favourable_class": [(0, 0.5)], "unfavourable_class": []},
     [((0, 0.5), True, 2)]),  # a tuple on a numeric column is a range too
    ({"class_label": "nullable", "favourable_class": [[0, 0.5]], "unfavourable_class": [0.7, np.nan]},
     [([0, 0.5], True, 1), (0.7, False, 1)]),  # the missing label counts nowhere
    ({"class_label": "label", "favourable_class": ["maybe"], "unfavourable_class": []}, []),
])
def test_labels(inputs, expected):
    df = pd.DataFrame({"g": ["a"] * 4, "c": ["x", "x", "x", "y"], "label": ["yes"] * 3 + ["no"],
                       "score": [0.0, 0.5, 0.7, 0.1],
                       "nullable": pd.array([0.0, None, 0.7, 0.1], dtype="Float64")})
    cfg = configuration("g", minority=[mapping("a", c=values("x"))])
    result = U.compute_correlated_attr_distribution(df, cfg, inputs, "g", "a")
    assert [(r["label"], r["is_favourable"], r["count"]) for r in result["c"]] == expected


@pytest.mark.parametrize("rows, of, percent", [
    (7, 100, 7.000000000000001), (29, 100, 28.999999999999996), (1, 2, 50.0), (1, 3, 33.0),
    (1, 8, 12.0), (1, 400, 0.0),
])
def test_total_rows_percent(rows, of, percent):
    df = pd.DataFrame({"g": ["a"] * of, "c": ["x"] * rows + ["y"] * (of - rows), "label": ["yes"] * of})
    cfg = configuration("g", minority=[mapping("a", c=values("x"))])
    record, = U.compute_correlated_attr_distribution(df, cfg, INPUTS, "g", "a")["c"]
    assert record["total_rows_percent"] == percent and type(record["total_rows_percent"]) is float


def test_attributes_keep_the_order_of_the_records_and_later_duplicates_win(data):
    cfg = configuration("sex", minority=[{"feature_value": "f", "correlations": [
        {"feature": "job", "values": values("x")},
        {"feature": "zip", "values": values([100, 200])},
        {"feature": "job", "values": values("nothing")},
    ]}])
    result = U.compute_correlated_attr_distribution(data, cfg, INPUTS, "sex", "f")
    assert result == {"job": [], "zip": []} and list(result) == ["job", "zip"]


def test_nothing_is_changed(data):
    cfg = configuration("sex", minority=[mapping("f", job=[], zip=values([1, 10]))])
    inputs = copy.deepcopy(INPUTS)
    before = (data.copy(), copy.deepcopy(cfg), copy.deepcopy(inputs))
    U.compute_correlated_attr_distribution(data, cfg, inputs, "sex", "f")
    pd.testing.assert_frame_equal(data, before[0])
    assert (cfg, inputs) == before[1:]


def test_helpers_are_reached_through_the_class():
    seen = []

    class Sub(U):
        @classmethod
        def get_distinct_attribute_values(cls, df, attribute):
            seen.append(("distinct", cls))
            return [{"feature_value": "x"}]

        @classmethod
        def get_attr_value_disribution(cls, *args):
            seen.append(("record", cls))
            return {"made": True}

    df = pd.DataFrame({"g": ["a"], "c": ["x"], "label": ["yes"]})
    cfg = configuration("g", minority=[mapping("a", c=[])])
    assert Sub.compute_correlated_attr_distribution(df, cfg, INPUTS, "g", "a") == {"c": [{"made": True}] * 2}
    assert seen == [("distinct", Sub), ("record", Sub), ("record", Sub)]


@pytest.mark.parametrize("drop", ["class_label", "favourable_class", "unfavourable_class"])
def test_model_inputs_are_read_first(drop):
    inputs = {k: v for k, v in INPUTS.items() if k != drop}
    with pytest.raises(KeyError) as caught:
        U.compute_correlated_attr_distribution(None, None, inputs, "g", "a")
    assert caught.value.args == (drop,)


@pytest.mark.parametrize("frame, cfg, attribute, group, error", [
    ({"g": ["a"]}, {}, "missing", "a", KeyError),
    ({"g": ["a"]}, {}, "g", "a", KeyError),  # rows selected: "parameters" is read
    ({"g": ["a"]}, {"parameters": {}}, "g", "a", KeyError),
])
def test_errors_reach_the_caller(frame, cfg, attribute, group, error):
    with pytest.raises(error):
        U.compute_correlated_attr_distribution(pd.DataFrame(frame), cfg, INPUTS, attribute, group)


def test_get_attr_value_disribution_direct():
    df = pd.DataFrame({"label": ["yes", "no", "yes"]})
    assert U.get_attr_value_disribution(df, "b", "maybe", "label", True, 10.0) is None
    assert U.get_attr_value_disribution(df=df, attr_value="b", label="yes", label_column="label",
                                        is_favourable=False, total_rows_percent=10.0) == {
        "correlated_feature_value": "b", "count": 2, "label": "yes", "total_rows_percent": 10.0,
        "is_favourable": False}
    assert type(U.get_attr_value_disribution(df, "b", "no", "label", 1, 5)["count"]) is int
