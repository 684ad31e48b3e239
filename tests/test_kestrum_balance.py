"""Oversampling of the minority target class by DriftDetectionModel._balance_data."""
import inspect

import numpy as np
import pandas as pd
import pytest

from service.core.entity import kestrum

NO_INCORRECT = ("There are no incorrect predictions from the client model. The client model seems to be "
                "over-fitted. Please retry this configuration after re-training client model.")
NO_CORRECT = ("There are no correct predictions from the client model. The client model seems to be "
              "under-fitted. Please retry this configuration after re-training client model.")


@pytest.fixture
def model():
    return kestrum.DriftDetectionModel("label", ["x"])


def training_set(targets):
    """Rows that carry their own id and target, so every appended row can be traced back."""
    targets = list(targets)
    train = pd.DataFrame({"row": np.arange(len(targets)), "target": targets,
                          "text": ["r{}".format(i) for i in range(len(targets))]})
    return train, pd.Series(targets, dtype="int64")


def shuffled(correct, incorrect, seed=0):
    targets = np.array([1] * correct + [0] * incorrect)
    np.random.RandomState(seed).shuffle(targets)
    return targets


def test_signature():
    sig = inspect.signature(kestrum.DriftDetectionModel._balance_data)
    assert list(sig.parameters) == ["self", "train", "train_y"]
    assert all(p.default is inspect.Parameter.empty for p in sig.parameters.values())


@pytest.mark.parametrize("targets, message", [
    ([1, 1, 1], NO_INCORRECT),
    ([0, 0], NO_CORRECT),
    ([], NO_INCORRECT),
])
def test_one_class_missing(model, targets, message):
    train, train_y = training_set(targets)
    with pytest.raises(kestrum.DriftException) as info:
        model._balance_data(train, train_y)
    assert type(info.value) is kestrum.DriftException
    assert info.value.args == (message,)


@pytest.mark.parametrize("correct, incorrect, minority, repeat_num, remaining_num", [
    (5, 5, 1, 1, 0),
    (9, 3, 0, 3, 0),
    (5, 3, 0, 1, 2),
    (2, 7, 1, 3, 1),
    (10, 3, 0, 3, 1),
    (1, 1, 1, 1, 0),
    (17, 4, 0, 4, 1),
])
def test_balanced_layout(model, correct, incorrect, minority, repeat_num, remaining_num):
    targets = shuffled(correct, incorrect)
    train, train_y = training_set(targets)
    new_train, new_train_y = model._balance_data(train, train_y)
    majority = max(correct, incorrect)

    assert len(new_train) == len(new_train_y) == 2 * majority
    assert list(new_train.index) == list(range(2 * majority))
    assert list(new_train_y.index) == list(range(2 * majority))
    assert list(new_train.columns) == ["row", "target", "text"]
    assert new_train_y.value_counts().to_dict() == {0: majority, 1: majority}
    assert new_train_y.tolist() == new_train["target"].tolist()

    n = len(targets)
    minority_rows = [i for i, t in enumerate(targets) if t == minority]
    assert new_train["row"].tolist()[:n] == list(range(n))
    drawn = new_train["row"].tolist()[n:n + remaining_num]
    assert len(set(drawn)) == remaining_num and set(drawn) <= set(minority_rows)
    copies = new_train["row"].tolist()[n + remaining_num:]
    assert copies == minority_rows * (repeat_num - 1)
    # every appended row keeps all values of the row it copies
    appended = new_train.iloc[n:]
    assert (appended["text"] == "r" + appended["row"].astype(str)).all()


def test_drawn_rows_are_distinct(model):
    train, train_y = training_set(shuffled(10, 6, seed=3))
    for _ in range(20):
        new_train, _ = model._balance_data(train, train_y)
        drawn = new_train["row"].tolist()[16:20]
        assert len(set(drawn)) == 4
        assert all(train_y[r] == 0 for r in drawn)


def test_two_draws_from_the_global_generator_even_when_nothing_is_drawn(model):
    train, train_y = training_set([1, 0, 1, 0])
    supplemental = train.iloc[[1, 3]]

    np.random.seed(5)
    supplemental.sample(0)
    after_one_draw = np.random.random()

    np.random.seed(5)
    supplemental.sample(0)
    pd.Series([1, 1]).sample(0)
    after_two_draws = np.random.random()
    assert after_one_draw != after_two_draws

    np.random.seed(5)
    model._balance_data(train, train_y)
    assert np.random.random() == after_two_draws


def test_same_seed_same_result(model):
    train, train_y = training_set(shuffled(13, 5, seed=1))
    np.random.seed(42)
    first = model._balance_data(train, train_y)
    np.random.seed(42)
    second = model._balance_data(train, train_y)
    pd.testing.assert_frame_equal(first[0], second[0])
    pd.testing.assert_series_equal(first[1], second[1])


def test_draws_follow_pandas_sampling_of_the_minority_rows(model):
    targets = shuffled(11, 4, seed=2)
    train, train_y = training_set(targets)
    minority = train.iloc[[i for i, t in enumerate(targets) if t == 0]]
    np.random.seed(9)
    expected = minority.sample(3)["row"].tolist()
    np.random.seed(9)
    new_train, _ = model._balance_data(train, train_y)
    assert new_train["row"].tolist()[15:18] == expected


def test_inputs_unchanged_and_results_new(model):
    train, train_y = training_set(shuffled(7, 2))
    train_copy, train_y_copy = train.copy(), train_y.copy()
    attributes = dict(vars(model))
    new_train, new_train_y = model._balance_data(train, train_y)
    pd.testing.assert_frame_equal(train, train_copy)
    pd.testing.assert_series_equal(train_y, train_y_copy)
    assert new_train is not train and new_train_y is not train_y
    assert vars(model) == attributes


def test_result_is_a_tuple(model):
    train, train_y = training_set([1, 0])
    result = model._balance_data(train, train_y)
    assert type(result) is tuple and len(result) == 2


def test_index_labels_that_are_not_positions_fail_in_the_library(model):
    train, train_y = training_set([1, 1, 1, 0])
    train.index = train_y.index = range(100, 104)
    with pytest.raises(IndexError):
        model._balance_data(train, train_y)

