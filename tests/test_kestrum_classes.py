"""Class inference of the probability columns and the probability frame of DriftDetectionModel."""
import inspect
import string
import uuid

import numpy as np
import pandas as pd
import pytest

from service.core.entity import kestrum

DIFF = "Probability Difference Between Top Two Classes"
PLACEHOLDER = "PLACEHOLDER"


def model_with(labels, predicted_labels=None):
    model = kestrum.DriftDetectionModel("label", ["a", "b"])
    model.training_labels = labels
    if predicted_labels is not None:
        model.predicted_labels = predicted_labels
    return model


def infer(labels, rows, predictions):
    model = model_with(labels)
    probabilities = np.array(rows, dtype=float).reshape(len(rows), len(labels))
    return model._get_predicted_labels(probabilities, np.array(predictions))


def placeholder_uuid(label):
    assert isinstance(label, str) and label.startswith("Missing Label ")
    text = label[len("Missing Label "):]
    parsed = uuid.UUID(text)
    assert str(parsed) == text and parsed.version == 4
    return text


@pytest.mark.parametrize("name, params", [
    ("_get_probability_dataframe", ["self", "probabilities"]),
    ("_get_predicted_labels", ["self", "probabilities", "predictions"]),
])
def test_signatures(name, params):
    sig = inspect.signature(getattr(kestrum.DriftDetectionModel, name))
    assert list(sig.parameters) == params
    assert all(p.default is inspect.Parameter.empty for p in sig.parameters.values())


@pytest.mark.parametrize("labels, rows, predictions, expected", [
    # the first row without a tie settles two classes
    ([0, 1], [[0.25, 0.75]], [1], [0, 1]),
    ([0, 1], [[0.9, 0.1]], [1], [1, 0]),
    # a tie is skipped whatever its prediction; the next row decides
    ([0, 1], [[0.5, 0.5], [0.9, 0.1]], [1, 0], [0, 1]),
    # k - 1 placed columns end the walk: the foreign prediction of the third row is never looked at
    ([0, 1, 2], [[0.1, 0.7, 0.2], [0.6, 0.3, 0.1], [0.8, 0.1, 0.1]], [1, 0, 7], [0, 1, 2]),
    # a later row overwrites a slot, dropping the earlier label from the list
    ([0, 1, 2], [[0.8, 0.1, 0.1], [0.7, 0.2, 0.1]], [0, 1], [1, PLACEHOLDER, PLACEHOLDER]),
    # a prediction already in the list changes nothing, wherever its maximum lies
    ([0, 1, 2], [[0.8, 0.1, 0.1], [0.1, 0.8, 0.1]], [0, 0], [0, PLACEHOLDER, PLACEHOLDER]),
    # overwritten back and forth, then settled by elimination
    ([0, 1, 2], [[0.8, 0.1, 0.1], [0.7, 0.2, 0.1], [0.1, 0.1, 0.8]], [0, 1, 0], [1, 2, 0]),
    # one label: every row is examined and a different prediction overwrites the slot
    ([0], [[1.0], [1.0], [1.0]], [0, 3, 4], [4]),
    # text labels placed exactly as predicted
    (np.array(["No", "Yes"], dtype=object), [[0.2, 0.8]], ["Yes"], ["No", "Yes"]),
])
def test_class_inference(labels, rows, predictions, expected):
    got = infer(np.array(labels), rows, predictions)
    assert isinstance(got, list) and len(got) == len(expected)
    for g, e in zip(got, expected):
        if e == PLACEHOLDER:
            placeholder_uuid(g)
        else:
            assert g == e


@pytest.mark.parametrize("rows", [[[0.5, 0.5], [0.5, 0.5], [0.5, 0.5]], []])
def test_only_ties_or_no_rows_give_distinct_placeholders(rows):
    labels = np.array([0, 1])
    probabilities = np.array(rows, dtype=float).reshape(len(rows), 2)
    got = model_with(labels)._get_predicted_labels(probabilities, np.zeros(len(rows), dtype=int))
    ids = [placeholder_uuid(label) for label in got]
    assert len(set(ids)) == 2


def test_placeholders_differ_between_calls():
    first = infer([0, 1, 2], [], [])
    second = infer([0, 1, 2], [], [])
    assert len({placeholder_uuid(x) for x in first + second}) == 6


def test_class_inference_leaves_inputs_and_model_unchanged():
    model = model_with(np.array([0, 1]))
    probabilities = np.array([[0.25, 0.75]])
    predictions = np.array([1])
    model._get_predicted_labels(probabilities, predictions)
    assert probabilities.tolist() == [[0.25, 0.75]] and predictions.tolist() == [1]
    assert model.predicted_labels == []


def test_walk_pairs_rows_and_predictions_up_to_the_shorter():
    # the second row has no prediction, so the walk stops before it
    got = infer([0, 1, 2], [[0.8, 0.1, 0.1], [0.1, 0.8, 0.1]], [0])
    assert got[0] == 0
    placeholder_uuid(got[1])
    placeholder_uuid(got[2])


def test_empty_elimination_raises_key_error():
    # a label repeated in the training labels leaves nothing to eliminate
    with pytest.raises(KeyError):
        infer([0, 0], [[0.9, 0.1]], [0])


def test_class_inference_draws_nothing_from_numpy():
    state = np.random.get_state()
    infer([0, 1, 2], [[0.5, 0.5, 0.0]], [0])
    after = np.random.get_state()
    assert state[1].tolist() == after[1].tolist() and state[2] == after[2]


LETTERS = list(string.ascii_lowercase)


@pytest.mark.parametrize("left_out", range(len(LETTERS)))
def test_elimination_ignores_letter_case_for_text_labels(left_out):
    # Every column but one is placed by an upper-case prediction; the last column must get the one
    # label not yet placed under any spelling, whatever the set order of the labels.
    labels = np.array(LETTERS, dtype=object)
    columns = [i for i in range(len(LETTERS)) if i != left_out]
    rows = np.eye(len(LETTERS))[columns]
    predictions = np.array([LETTERS[i].upper() for i in columns])
    got = model_with(labels)._get_predicted_labels(rows, predictions)
    expected = [letter.upper() for letter in LETTERS]
    expected[left_out] = LETTERS[left_out]
    assert got == expected


def test_elimination_with_mixed_spellings_keeps_the_scorers_spelling():
    labels = np.array(["maybe", "No", "Yes"], dtype=object)
    got = infer(labels, [[0.1, 0.1, 0.8], [0.7, 0.2, 0.1]], ["YES", "Maybe"])
    assert got == ["Maybe", "No", "YES"]


def test_elimination_keeps_labels_that_differ_only_in_case_apart():
    labels = np.array(["A", "a", "b"], dtype=object)
    got = infer(labels, [[0.0, 0.9, 0.1], [0.1, 0.1, 0.8]], ["a", "b"])
    assert got == ["A", "a", "b"]


def test_placing_stays_exact_for_text_labels():
    # "yes" is not "Yes" when placing: the second row overwrites the slot instead of counting as placed
    labels = np.array(["maybe", "No", "Yes"], dtype=object)
    got = infer(labels, [[0.8, 0.1, 0.1], [0.9, 0.05, 0.05]], ["Yes", "yes"])
    assert got[0] == "yes"
    placeholder_uuid(got[1])
    placeholder_uuid(got[2])


# --- probability frame ---------------------------------------------------------------------------

def test_probability_frame_columns_and_difference():
    probabilities = np.array([[0.25, 0.75], [0.5, 0.5]])
    df = model_with(np.array(["no", "yes"], dtype=object), ["no", "yes"])._get_probability_dataframe(probabilities)
    assert list(df.columns) == ["Probability of Class 'no'", "Probability of Class 'yes'", DIFF]
    assert list(df.index) == [0, 1]
    assert df[DIFF].tolist() == [0.5, 0.0]
    assert df["Probability of Class 'no'"].tolist() == [0.25, 0.5]
    assert df["Probability of Class 'yes'"].tolist() == [0.75, 0.5]
    assert probabilities.tolist() == [[0.25, 0.75], [0.5, 0.5]]


@pytest.mark.parametrize("row", [[0.125, 0.5, 0.375], [0.5, 0.375, 0.125], [0.375, 0.125, 0.5]])
def test_difference_of_the_two_largest_whatever_the_order(row):
    df = model_with(np.array([0, 1, 2]), [0, 1, 2])._get_probability_dataframe(np.array([row]))
    assert df[DIFF].tolist() == [0.125]
    assert df.iloc[0, :3].tolist() == row


def test_column_names_of_integer_and_placeholder_labels():
    placeholder = "Missing Label " + str(uuid.uuid4())
    model = model_with(np.array([0, 1, 2]), [np.int64(0), 1, placeholder])
    df = model._get_probability_dataframe(np.array([[0.2, 0.3, 0.5]]))
    assert list(df.columns) == ["Probability of Class '0'", "Probability of Class '1'",
                                "Probability of Class '{}'".format(placeholder), DIFF]


def test_probability_frame_index_is_fresh():
    df = model_with(np.array([0, 1]), [0, 1])._get_probability_dataframe(np.array([[0.1, 0.9]] * 3))
    assert list(df.index) == [0, 1, 2]
    assert isinstance(df, pd.DataFrame)


def test_probability_frame_label_count_mismatch_is_the_frame_error():
    with pytest.raises(ValueError):
        model_with(np.array([0, 1]), [0, 1, 2])._get_probability_dataframe(np.array([[0.1, 0.9]]))


def test_probability_frame_reads_predicted_labels_at_each_call():
    model = model_with(np.array([0, 1]), [0, 1])
    model.predicted_labels = ["b", "a"]
    df = model._get_probability_dataframe(np.array([[0.1, 0.9]]))
    assert list(df.columns)[:2] == ["Probability of Class 'b'", "Probability of Class 'a'"]
