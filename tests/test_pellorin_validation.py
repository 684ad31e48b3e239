"""IndirectBiasUtil: validation of stored co-relation information."""

import copy
from collections import OrderedDict

import pytest

from service.runtime.indirect_bias.utils.pellorin import IndirectBiasUtil as U

CORRELATED = [{"feature": "zip", "correlation_value": 0.6}, {"feature": "job", "correlation_value": 0.3}]


def attrs(*names):
    return [{"feature": n, "values": []} for n in names]


def record(group, *names):
    return {"feature_value": group, "correlations": attrs(*names)}


@pytest.fixture
def details():
    """A feature entry with two co-related attributes and valid mappings for both sides."""
    return {
        "feature": "age",
        "majority": ["a", "b"],
        "minority": ["c"],
        "correlated_attributes": CORRELATED,
        "correlated_majority": [record("a", "zip", "job"), record("b", "job", "zip")],
        "correlated_minority": [record("c", "zip", "job")],
    }


def test_valid_entry(details):
    assert U.does_correlation_information_exist(details) is True


@pytest.mark.parametrize("change, expected", [
    ({"correlated_attributes": None}, False),
    ({"correlated_attributes": [OrderedDict(feature="zip", correlation_value=0.6)]}, False),
    ({"correlated_attributes": [{"feature": "zip", "correlation_value": None}]}, False),
    ({"correlated_attributes": [{"feature": "zip"}]}, False),
    ({"correlated_majority": None}, False),
    ({"correlated_minority": None}, False),
    ({"correlated_majority": [record("a", "zip", "job")]}, False),  # two groups, one record
    ({"correlated_majority": [record("a", "zip", "job"), record("x", "zip", "job")]}, False),
    ({"correlated_minority": [{"feature_value": "c"}]}, False),  # record without correlations
    ({"correlated_minority": [record("c")]}, False),  # empty correlations
    ({"correlated_minority": [record("c", "zip", "other")]}, False),
    ({"correlated_minority": [record("c", "zip", "job", "extra")]}, False),
])
def test_invalid_entries(details, change, expected):
    details.update(change)
    assert U.does_correlation_information_exist(details) is expected


def test_missing_correlated_attributes_is_false(details):
    del details["correlated_attributes"]
    assert U.does_correlation_information_exist(details) is False


def test_empty_co_relation_list_needs_nothing_else():
    class Strict(dict):
        def get(self, key, default=None):
            assert key == "correlated_attributes", key
            return super().get(key, default)

    assert U.does_correlation_information_exist(Strict(correlated_attributes=[])) is True


def test_invalid_majority_side_leaves_the_minority_side_unread(details):
    details["correlated_majority"] = None
    details["minority"] = None  # would fail if read for validation
    details["correlated_minority"] = object()
    assert U.does_correlation_information_exist(details) is False


@pytest.mark.parametrize("items, expected", [
    ([], True),
    ([{"correlation_value": 0}], True),
    ([{"correlation_value": 0.4}], True),  # "feature" is not required here
    (({"correlation_value": 1} for _ in range(2)), True),  # any iterable
    ([{"correlation_value": 1}, "not a dict"], False),
    (None, False),
])
def test_validate_correlated_attributes(items, expected):
    assert U.validate_correlated_attributes(items) is expected


def test_validate_correlated_attributes_stops_before_reading_a_non_dict():
    class Exploding(dict):
        def get(self, *args):
            raise AssertionError("read")

    assert U.validate_correlated_attributes([Exploding()]) is False


@pytest.mark.parametrize("stored, groups, correlated, expected", [
    ([], [], CORRELATED, True),
    ([record("a", "zip", "job")], ["a", "b"], CORRELATED, False),
    ([record("a", "job", "zip")], ["a"], CORRELATED, True),
    # a repeated co-related name is counted once per co-relation record
    ([record("a", "zip", "job")], ["a"], [{"feature": "zip"}, {"feature": "zip"}], True),
    ([record([18, 25], "zip")], [[18, 25]], [{"feature": "zip"}], True),
    ([record([18, 25], "zip")], [(18, 25)], [{"feature": "zip"}], False),
    ([record(1.0, "zip")], [1], [{"feature": "zip"}], True),
    # the first record of a group decides, even when a later one would pass
    ([record("a", "zip"), record("a", "zip", "job")], ["a"], CORRELATED, False),
    (None, ["a"], CORRELATED, False),
])
def test_validate_maj_min_mapping(stored, groups, correlated, expected):
    assert U.validate_maj_min_mapping(stored, groups, correlated) is expected


def test_stored_mappings_without_groups_are_invalid_not_an_error(details):
    del details["majority"]
    assert U.does_correlation_information_exist(details) is False
    assert U.validate_maj_min_mapping([record("a", "zip")], None, [{"feature": "zip"}]) is False


def test_get_correlations_returns_the_first_matching_records_list_itself():
    first, second = record("a", "zip"), record("a", "job")
    assert U.get_correlations_for_maj_min_group([record("b"), first, second], "a") is first["correlations"]


@pytest.mark.parametrize("stored, group", [
    (None, "a"),
    ([], "a"),
    ([record("b", "zip")], "a"),
    ([{"feature_value": "a"}], "a"),
])
def test_get_correlations_without_a_list_is_none(stored, group):
    assert U.get_correlations_for_maj_min_group(stored, group) is None


@pytest.mark.parametrize("call, error", [
    (lambda: U.does_correlation_information_exist(None), AttributeError),
    (lambda: U.validate_correlated_attributes(5), TypeError),
    (lambda: U.validate_maj_min_mapping([record("a", "zip")], ["a"], ["zip"]), AttributeError),
    (lambda: U.get_correlations_for_maj_min_group(["not a record"], "a"), AttributeError),
])
def test_malformed_values_fail_where_they_are_used(call, error):
    with pytest.raises(error):
        call()


def test_validation_changes_nothing(details):
    before = copy.deepcopy(details)
    U.does_correlation_information_exist(details)
    assert details == before
