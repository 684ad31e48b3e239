"""DriftDetectionModel._predict: scoring new records with a trained drift detection model."""
import inspect
import pickle

import numpy as np
import pandas as pd
import pytest

from service.core.entity.kestrum import DriftDetectionModel
from trained_drift_model import COLOURS, PROBABILITY_COLUMNS, records, trained_model


@pytest.fixture(scope="module")
def model():
    return trained_model()


class FakeClassifier:
    """Stands in for the drift classifier: records what it is shown and gives fixed answers."""

    def __init__(self, prediction, probabilities):
        self.prediction, self.probabilities, self.seen = prediction, probabilities, []

    def predict(self, frame):
        self.seen.append(("predict", frame.copy()))
        return np.full(len(frame), self.prediction)

    def predict_proba(self, frame):
        self.seen.append(("predict_proba", frame.copy()))
        return np.tile(self.probabilities, (len(frame), 1))


def expected_scores(model, frame):
    """What the drift model answers for complete records, worked out here step by step."""
    probabilities = np.stack(frame["probability"])
    inputs = pd.DataFrame({"size": frame["size"].to_numpy(),
                           "colour": [COLOURS.index(c) for c in frame["colour"]]})
    ordered = np.sort(probabilities, axis=1)
    inputs[PROBABILITY_COLUMNS[0]] = probabilities[:, 0]
    inputs[PROBABILITY_COLUMNS[1]] = probabilities[:, 1]
    inputs[PROBABILITY_COLUMNS[2]] = ordered[:, -1] - ordered[:, -2]
    return inputs, model.dd_model.predict(inputs), model.dd_model.predict_proba(inputs).max(axis=1)


def test_signature():
    assert str(inspect.signature(DriftDetectionModel._predict)) == (
        "(self, input_df, probability_column_name)")


def test_result_columns_values_and_order(model):
    frame = records()
    before = frame.copy(deep=True)
    out = model._predict(frame, "probability")
    assert list(out.columns) == list(frame.columns) + PROBABILITY_COLUMNS + [
        "prediction", "prediction_confidence"]
    assert list(out.index) == list(range(len(frame)))
    inputs, prediction, confidence = expected_scores(model, frame)
    np.testing.assert_array_equal(out["prediction"].to_numpy(), prediction)
    np.testing.assert_allclose(out["prediction_confidence"].to_numpy(), confidence)
    for column in PROBABILITY_COLUMNS:
        np.testing.assert_allclose(out[column].to_numpy(), inputs[column].to_numpy())
    assert set(out["prediction"]) <= {0, 1} and (out["prediction_confidence"] >= 0.5).all()
    # raw values are carried through, the categorical column among them
    assert list(out["colour"]) == list(frame["colour"]) and list(out["id"]) == list(frame["id"])
    assert out["probability"].iloc[0] is frame["probability"].iloc[0]
    pd.testing.assert_frame_equal(frame, before)


def test_drift_model_sees_encoded_features_in_trained_order(model):
    spied = pickle.loads(pickle.dumps(model))
    spied.dd_model = fake = FakeClassifier(1, [0.2, 0.8])
    spied.ddm_features = ["colour"] + PROBABILITY_COLUMNS + ["size"]
    frame = records(6)
    out = spied._predict(frame, "probability")
    assert [name for name, _ in fake.seen] == ["predict", "predict_proba"]
    for _, shown in fake.seen:
        assert list(shown.columns) == spied.ddm_features
        assert list(shown["colour"]) == [COLOURS.index(c) for c in frame["colour"]]
    assert list(out["prediction"]) == [1] * 6 and list(out["prediction_confidence"]) == [0.8] * 6
    assert list(out["colour"]) == list(frame["colour"])


def test_incomplete_records_dropped_and_index_reset(model):
    frame = records(5)
    frame.index = [10, 20, 30, 40, 50]
    frame.loc[20, "size"] = np.nan
    frame.loc[40, "colour"] = None
    frame.loc[30, "label"] = np.nan  # a missing value outside the features keeps the record
    frame["extra"] = [1.0, 2.0, np.nan, 4.0, 5.0]
    before = frame.copy(deep=True)
    out = model._predict(frame, "probability")
    assert list(out.index) == [0, 1, 2] and list(out["id"]) == [100, 102, 104]
    assert pd.isna(out["label"].iloc[1]) and pd.isna(out["extra"].iloc[1])
    kept = frame.loc[[10, 30, 50]]
    inputs, prediction, confidence = expected_scores(model, kept)
    np.testing.assert_array_equal(out["prediction"].to_numpy(), prediction)
    np.testing.assert_allclose(out["prediction_confidence"].to_numpy(), confidence)
    for column in PROBABILITY_COLUMNS:
        np.testing.assert_allclose(out[column].to_numpy(), inputs[column].to_numpy())
    pd.testing.assert_frame_equal(frame, before)


def test_existing_prediction_columns_keep_their_place(model):
    frame = records(4)
    frame.insert(1, "prediction", "old")
    frame["prediction_confidence"] = -1.0
    out = model._predict(frame, "probability")
    names = list(frame.columns) + PROBABILITY_COLUMNS
    assert list(out.columns) == names
    _, prediction, confidence = expected_scores(model, frame)
    np.testing.assert_array_equal(out["prediction"].to_numpy(), prediction)
    np.testing.assert_allclose(out["prediction_confidence"].to_numpy(), confidence)
    assert list(frame["prediction"]) == ["old"] * 4


def test_probability_columns_follow_predicted_labels(model):
    three = pickle.loads(pickle.dumps(model))
    three.predicted_labels = ["Yes", "No", "Maybe"]
    names = ["Probability of Class 'Yes'", "Probability of Class 'No'",
             "Probability of Class 'Maybe'", PROBABILITY_COLUMNS[2]]
    three.ddm_features = ["size", "colour"] + names
    three.dd_model = FakeClassifier(0, [0.9, 0.1])
    frame = records(3)
    frame["probability"] = [[0.5, 0.125, 0.375], [0.0, 1.0, 0.0], [0.25, 0.25, 0.5]]
    out = three._predict(frame, "probability")
    assert list(out.columns[len(frame.columns):]) == names + ["prediction", "prediction_confidence"]
    assert list(out["Probability of Class 'Yes'"]) == [0.5, 0.0, 0.25]
    assert list(out[PROBABILITY_COLUMNS[2]]) == [0.125, 1.0, 0.25]
    assert list(out["prediction"]) == [0, 0, 0] and list(out["prediction_confidence"]) == [0.9] * 3


def test_restored_model_scores_the_same(model):
    frame = records(20, seed=9)
    restored = pickle.loads(pickle.dumps(model))
    pd.testing.assert_frame_equal(restored._predict(frame, "probability"),
                                  model._predict(frame, "probability"))


def _missing_feature(frame):
    return frame.drop(columns=["size"])


def _missing_probability(frame):
    return frame.drop(columns=["probability"])


def _unseen_category(frame):
    frame.loc[2, "colour"] = "purple"
    return frame


def _nothing_complete(frame):
    frame["size"] = np.nan
    return frame


def _empty(frame):
    return frame.iloc[:0]


def _ragged(frame):
    frame.at[1, "probability"] = np.array([0.2, 0.3, 0.5])
    return frame


def _missing_vector(frame):
    frame.at[1, "probability"] = None
    return frame


def _wrong_length(frame):
    frame["probability"] = [np.array([0.2, 0.3, 0.5])] * len(frame)
    return frame


@pytest.mark.parametrize("spoil, error", [
    (_missing_feature, KeyError),
    (_missing_probability, KeyError),
    (_unseen_category, ValueError),
    (_nothing_complete, ValueError),
    (_empty, ValueError),
    (_ragged, ValueError),
    (_missing_vector, (ValueError, TypeError)),
    (_wrong_length, ValueError),
])
def test_failures_reach_the_caller_and_leave_the_frame(model, spoil, error):
    frame = spoil(records(6))
    before = frame.copy(deep=True)
    with pytest.raises(error):
        model._predict(frame, "probability")
    pd.testing.assert_frame_equal(frame, before)


def test_untrained_model_fails():
    frame = records(3)
    with pytest.raises(KeyError):  # no learned values for the categorical column
        DriftDetectionModel("label", ["size", "colour"], ["colour"])._predict(frame, "probability")
    with pytest.raises(ValueError):  # no class names for the probability columns
        DriftDetectionModel("label", ["size"])._predict(frame, "probability")
