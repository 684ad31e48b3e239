"""Main job: a drift training from end to end, the way a notebook user runs it.

A monitored model is trained on scikit-learn's bundled breast cancer data (no download). The drift
trainer then trains the drift detection model with the hyper-parameter search, has the data
constraints learned and writes the drift archive. The job opens the archive like a reader outside
this process would: it lists the members, restores the model and scores held-out records, and
rebuilds the constraints from their JSON to check a payload with a few injected outliers.

Usage: python demo/main_job.py [OUTPUT_DIR]   (default: a temporary directory, removed at the end)
"""
import io
import json
import os
import pickle
import sys
import tarfile
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The host layer stands in for the surrounding package; STAGE_DIR is the tree of built modules.
for path in (os.environ.get("STAGE_DIR", os.path.join(ROOT, "build", "stage")), os.path.join(ROOT, "host")):
    if path not in sys.path:
        sys.path.insert(0, path)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from sklearn.datasets import load_breast_cancer  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402

from velquor_utils.drift.ostrevo import DriftTrainer  # noqa: E402

LABEL = "diagnosis"
NUMERIC = ["mean radius", "mean texture", "mean smoothness", "mean concavity", "worst area"]
CATEGORICAL = ["size band"]
FEATURES = NUMERIC + CATEGORICAL
PROBABILITY = "probability"


def section(title):
    print("\n== {} ==".format(title), flush=True)


def load_data():
    data = load_breast_cancer(as_frame=True)
    df = data.frame[NUMERIC].copy()
    # A text column, so that the categorical paths (encoding, two-column constraints) take part.
    df["size band"] = pd.cut(df["mean radius"], [0, 12, 16, np.inf], labels=["small", "medium", "large"]).astype(str)
    df[LABEL] = np.where(data.target == 1, "benign", "malignant")
    return df


class MonitoredModel:
    """The model being monitored: deliberately small, so that it gets some records wrong."""

    inputs = ["mean texture", "mean smoothness", "size band"]

    def __init__(self, df):
        self.model = LogisticRegression(max_iter=1000).fit(self._design(df), df[LABEL])

    def _design(self, df):
        bands = pd.get_dummies(pd.Categorical(df["size band"], categories=["small", "medium", "large"]))
        return np.hstack([df[["mean texture", "mean smoothness"]].to_numpy(float), bands.to_numpy(float)])

    def score(self, df):
        """The scoring function the drift trainer asks for: (probabilities, predictions)."""
        x = self._design(df)
        return self.model.predict_proba(x), self.model.predict(x)


def report_stage(stage, **progress):
    # The search reports every candidate; its progress bar shows those, so print the stages only.
    if not progress:
        print("stage:", stage, flush=True)


def main(out_dir):
    started = time.time()
    section("Training data and the monitored model")
    df = load_data()
    train_df, held_out = train_test_split(df, test_size=0.1, stratify=df[LABEL], random_state=7)
    train_df, held_out = train_df.reset_index(drop=True), held_out.reset_index(drop=True)
    monitored = MonitoredModel(train_df)
    _, predictions = monitored.score(train_df[FEATURES])
    print("{} training rows, {} held-out rows; monitored model's training accuracy {:.3f}".format(
        len(train_df), len(held_out), float(np.mean(predictions == train_df[LABEL]))))

    section("Drift trainer")
    drift_input = {"problem_type": "binary", "label_column": LABEL, "feature_columns": FEATURES,
                   "categorical_columns": CATEGORICAL}
    trainer = DriftTrainer(train_df, drift_input)
    print("model drift:", trainer._enable_model_drift, " data drift:", trainer._enable_data_drift)

    section("generate_kestrum (randomized search)")
    trainer.generate_kestrum(monitored.score, optimise=True, callback=report_stage)
    model = trainer.kestrum
    print("drift model features:", model.ddm_features)
    print("best settings: learning_rate={}, n_estimators={}, max_leaf_nodes={}".format(
        model.dd_model.learning_rate, model.dd_model.n_estimators, model.dd_model.max_leaf_nodes))

    section("learn_constraints")
    trainer.learn_constraints()
    print("{} constraints learned".format(len(trainer.constraints)))

    section("create_archive")
    trainer.create_archive(path_prefix=out_dir, file_name="kestrum.tar.gz")
    archive = os.path.join(out_dir, "kestrum.tar.gz")
    print("written:", archive, "({} bytes)".format(os.path.getsize(archive)))

    section("The archive, read back")
    with tarfile.open(archive, "r:gz") as tar:
        members = {}
        for info in tar.getmembers():
            print("  {:<30} {:>9} bytes".format(info.name, info.size))
            members[info.name] = tar.extractfile(info).read()
    print("ddm_properties.json:", json.loads(members["ddm_properties.json"]))

    restored = pickle.load(io.BytesIO(members["kestrum.pkl"]))
    print("restored:", type(restored).__module__ + "." + type(restored).__name__)
    print("base_client_accuracy    = {:.4f}".format(restored.base_client_accuracy))
    print("base_predicted_accuracy = {:.4f}".format(restored.base_predicted_accuracy))

    section("Scoring held-out records with the restored drift model")
    records = held_out.head(8).copy()
    probabilities, predicted = monitored.score(records[FEATURES])
    # One vector per record, in the column order the scoring function used at training time.
    records[PROBABILITY] = list(probabilities)
    records["monitored prediction"] = predicted
    scored = restored._predict(records, PROBABILITY)
    shown = scored[[LABEL, "monitored prediction", "prediction", "prediction_confidence"]].copy()
    shown["monitored correct"] = shown[LABEL] == shown["monitored prediction"]
    print(shown.to_string())

    section("Constraints rebuilt from their JSON, checked against a payload")
    from service.core.constraints.brenmoor import CategoricalNumericDistributionConstraint
    from service.core.constraints.calvaris import NumericDistributionConstraint

    classes = {"calvaris": NumericDistributionConstraint,
               "cat_num_distribution_constraint": CategoricalNumericDistributionConstraint}
    constraints = []
    for entry in json.loads(members["data_drift_constraints.json"])["constraints"]:
        constraint = classes[entry["name"]]()
        constraint.from_json(entry)
        constraints.append(constraint)
        print("  {:<32} {}".format(entry["name"], entry["columns"]))

    payload = held_out[FEATURES].copy()
    payload.insert(0, "scoring_id", ["rec-{:03d}".format(i) for i in range(len(payload))])
    injected = {3: ("mean radius", 95.0), 11: ("worst area", -500.0), 20: ("mean smoothness", 4.2)}
    for row, (column, value) in injected.items():
        payload.loc[row, column] = value
    print("injected outliers:", {payload.loc[r, "scoring_id"]: c for r, (c, _) in injected.items()})

    result_df = payload[["scoring_id"]].copy()
    for constraint in constraints:
        violation = constraint._check_violations(payload, result_df)
        if violation:
            print("  violated:", violation["message"])
    marks = result_df.drop(columns="scoring_id").eq(1)
    by_id = {c.id: ", ".join(c.columns) for c in constraints}
    marked = result_df.loc[marks.any(axis=1), "scoring_id"]
    injected_ids = {payload.loc[r, "scoring_id"] for r in injected}
    # Besides the injected ones, genuine records beyond the learned bounds are marked too.
    print("marked records ({} of {}):".format(len(marked), len(payload)))
    for index, scoring_id in marked.items():
        print("  {}{}: {}".format(scoring_id, " (injected)" if scoring_id in injected_ids else "",
                                  "; ".join(by_id[c] for c in marks.columns[marks.loc[index]])))
    missed = sorted(injected_ids - set(marked))
    print("every injected outlier marked:", not missed)

    print("\ndone in {:.1f} s".format(time.time() - started))
    return 0 if not missed else 1


if __name__ == "__main__":
    if len(sys.argv) > 1:
        os.makedirs(sys.argv[1], exist_ok=True)
        sys.exit(main(sys.argv[1]))
    with tempfile.TemporaryDirectory(prefix="drift-demo-") as tmp:
        sys.exit(main(tmp))
