"""A drift detection model trained by hand, and records for it: for the tests of scoring new
records and of the archive, which must not depend on a training run."""
import numpy as np
import pandas as pd
from sklearn.ensemble import GradientBoostingClassifier

from service.core.entity.kestrum import DriftDetectionModel

LABELS = ["No", "Yes"]
PROBABILITY_COLUMNS = ["Probability of Class 'No'", "Probability of Class 'Yes'",
                       "Probability Difference Between Top Two Classes"]
COLOURS = ["blue", "green", "red"]


def trained_model():
    """A model over the features "size" (number) and "colour" (categorical) of a two-class monitored
    model whose classes "No" and "Yes" stand in this order in its probability output."""
    rng = np.random.RandomState(3)
    n = 200
    size = rng.rand(n)
    colour = rng.randint(0, 3, n)
    p_yes = rng.rand(n)
    frame = pd.DataFrame({"size": size, "colour": colour, PROBABILITY_COLUMNS[0]: 1 - p_yes,
                          PROBABILITY_COLUMNS[1]: p_yes,
                          PROBABILITY_COLUMNS[2]: np.abs(2 * p_yes - 1)})
    # the monitored model is right when it is confident, or on small red items
    target = ((np.abs(2 * p_yes - 1) > 0.4) | ((colour == 2) & (size < 0.5))).astype(int)
    model = DriftDetectionModel("label", ["size", "colour"], ["colour"])
    model.categorical_map = {"colour": np.array(COLOURS, dtype=object)}
    model.training_labels = np.array(LABELS, dtype=object)
    model.predicted_labels = list(LABELS)
    model.ddm_features = list(frame.columns)
    model.dd_model = GradientBoostingClassifier(n_estimators=20, random_state=0).fit(frame, target)
    model.base_client_accuracy = 0.75
    model.base_predicted_accuracy = 0.5
    return model


def records(n=12, seed=5):
    """New records as the monitoring service holds them: features, label, the monitored model's
    prediction and its probability vector per record."""
    rng = np.random.RandomState(seed)
    p_yes = rng.rand(n)
    return pd.DataFrame({
        "id": np.arange(100, 100 + n),
        "size": rng.rand(n),
        "colour": [COLOURS[i % 3] for i in range(n)],
        "label": [LABELS[i % 2] for i in range(n)],
        "probability": [np.array([1 - p, p]) for p in p_yes],
    })
