"""DriftTrainer from end to end with the real drift detection model, constraint manager and
constraint classes, per problem type, on small frames."""
import io
import json
import pickle
import tarfile
import warnings

import numpy as np
import pandas as pd
import pytest

from service.core.constraints.brenmoor import CategoricalNumericDistributionConstraint
from service.core.constraints.calvaris import NumericDistributionConstraint
from service.core.entity.kestrum import DriftDetectionModel
from velquor_utils.drift.ostrevo import DriftTrainer

MODEL_ATTRIBUTES = ["label_column", "feature_columns", "categorical_columns", "categorical_map",
                    "training_labels", "predicted_labels", "ddm_features", "dd_model",
                    "base_client_accuracy", "base_predicted_accuracy"]
TRAINER_ATTRIBUTES = ["_enable_model_drift", "_enable_data_drift", "training_data_frame", "label_column",
                      "feature_columns", "categorical_columns", "kestrum", "constraints"]
CLASSES = {"calvaris": NumericDistributionConstraint,
           "cat_num_distribution_constraint": CategoricalNumericDistributionConstraint}
FEATURES = ["x1", "x2", "colour"]


def make_frame(problem_type, rows=240, seed=3):
    rs = np.random.RandomState(seed)
    df = pd.DataFrame({"x1": rs.normal(0, 1, rows), "x2": rs.normal(5, 2, rows),
                       "colour": rs.choice(["red", "green", "blue"], rows)})
    noisy = df["x1"] + rs.normal(0, 0.6, rows)
    if problem_type == "binary":
        df["label"] = (noisy > 0).astype(int)
    elif problem_type == "multiclass":
        df["label"] = np.where(noisy < -0.5, "low", np.where(noisy > 0.5, "high", "mid"))
    else:
        df["label"] = 3 * df["x1"] - df["x2"] + rs.normal(0, 1, rows)
    return df


def scorer(problem_type):
    """A monitored model that reads x1 only, so that the noise makes it wrong now and then."""

    def score(batch):
        x = batch["x1"].to_numpy(float)
        if problem_type == "binary":
            p1 = 1 / (1 + np.exp(-3 * x))
            return np.column_stack([1 - p1, p1]), (p1 > 0.5).astype(int)
        logits = np.column_stack([3 * x, -3 * x, 1.5 - 3 * np.abs(x)])
        p = np.exp(logits) / np.exp(logits).sum(axis=1, keepdims=True)
        names = np.array(["high", "low", "mid"])
        return p, names[p.argmax(axis=1)]

    return score


def drift_input(problem_type):
    return {"problem_type": problem_type, "label_column": "label", "feature_columns": list(FEATURES),
            "categorical_columns": ["colour"]}


def read_archive(path):
    with tarfile.open(path, "r:gz") as tar:
        return {m.name: tar.extractfile(m).read() for m in tar.getmembers()}


def rebuild(constraints_json):
    rebuilt = []
    for entry in constraints_json["constraints"]:
        constraint = CLASSES[entry["name"]]()
        constraint.from_json(entry)
        rebuilt.append(constraint)
    return rebuilt


def check_constraints(members, df):
    """The constraints rebuilt from the archive mark an injected outlier of x2."""
    rebuilt = rebuild(json.loads(members["data_drift_constraints.json"]))
    names = sorted((c.name.value, tuple(c.columns)) for c in rebuilt)
    assert ("calvaris", ("x1",)) in names and ("calvaris", ("x2",)) in names
    assert ("cat_num_distribution_constraint", ("colour", "x2")) in names
    payload = df[FEATURES].head(30).copy()
    payload["scoring_id"] = ["s{}".format(i) for i in range(len(payload))]
    payload.loc[4, "x2"] = 1e6
    result_df = payload[["scoring_id"]].copy()
    for constraint in rebuilt:
        constraint._check_violations(payload, result_df)
    marked = set(result_df.loc[result_df.drop(columns="scoring_id").eq(1).any(axis=1), "scoring_id"])
    assert "s4" in marked


@pytest.mark.parametrize("problem_type, optimise", [("binary", True), ("multiclass", False)])
def test_model_drift_road(tmp_path, problem_type, optimise):
    df = make_frame(problem_type)
    original = df.copy()
    stages = []

    def callback(stage, **progress):
        stages.append(stage)
        return bool(progress)  # ends the search after its first candidate

    t = DriftTrainer(df, drift_input(problem_type))
    t.generate_kestrum(scorer(problem_type), optimise, callback, False, 64)
    if optimise:
        assert stages == ["SCORE_SPLIT_TRN_DATA", "CREATE_OPTIMIZED_DRIFT_MODEL", "SCORE_SPLIT_TEST_DATA"]
    else:
        assert stages == ["SCORE_SPLIT_TRN_DATA", "CREATE_DRIFT_MODEL", "SCORE_SPLIT_TEST_DATA"]
    model = t.kestrum
    assert type(model) is DriftDetectionModel
    assert 0 < model.base_client_accuracy < 1 and 0 <= model.base_predicted_accuracy <= 1

    t.learn_constraints(progress_bar=False)
    assert t.constraints
    t.create_archive(str(tmp_path / "a" / "b"), "drift.tar.gz")
    assert list(vars(t)) == TRAINER_ATTRIBUTES
    pd.testing.assert_frame_equal(df, original)

    members = read_archive(tmp_path / "a" / "b" / "drift.tar.gz")
    assert list(members) == ["kestrum.pkl", "ddm_properties.json", "data_drift_constraints.json"]
    assert json.loads(members["ddm_properties.json"]) == {"drift_model_version": "scikit-learn-0.24.2"}
    assert json.loads(members["data_drift_constraints.json"]) == json.loads(json.dumps(t.constraints.to_json()))

    restored = pickle.load(io.BytesIO(members["kestrum.pkl"]))
    assert type(restored) is DriftDetectionModel and list(vars(restored)) == MODEL_ATTRIBUTES
    assert restored.ddm_features == model.ddm_features
    assert restored.base_client_accuracy == model.base_client_accuracy
    records = df.head(6).copy()
    records["p"] = list(scorer(problem_type)(records[FEATURES])[0])
    scored = restored._predict(records, "p")
    expected = model._predict(records, "p")
    pd.testing.assert_frame_equal(scored, expected)
    assert set(scored["prediction"]) <= {0, 1}

    check_constraints(members, df)


@pytest.mark.parametrize("loaded", ["string", "category"])
def test_text_labels_as_users_load_them(tmp_path, loaded):
    """Text labels of pandas' own types, with missing values, answered in upper case, train as the
    plain object texts of the same rows do."""
    df = make_frame("multiclass")
    missing = [5, 17, 140]
    score = scorer("multiclass")

    def upper(batch):
        probabilities, names = score(batch)
        return probabilities, np.char.upper(names)

    def trained(frame):
        np.random.seed(5)  # balancing draws from the global generator
        t = DriftTrainer(frame, drift_input("multiclass"))
        t.generate_kestrum(upper, False, None, False)
        return t

    expected = trained(df.drop(index=missing)).kestrum
    loaded_df = df.assign(label=df["label"].astype(loaded))
    loaded_df.loc[missing, "label"] = None
    t = trained(loaded_df)
    model = t.kestrum
    assert list(model.training_labels) == ["high", "low", "mid"]
    assert model.ddm_features == expected.ddm_features
    assert 0 < model.base_client_accuracy == expected.base_client_accuracy < 1
    assert model.base_predicted_accuracy == expected.base_predicted_accuracy

    t.create_archive(str(tmp_path))
    restored = pickle.load(io.BytesIO(read_archive(tmp_path / "kestrum.tar.gz")["kestrum.pkl"]))
    records = df.head(6).copy()
    records["p"] = list(upper(records[FEATURES])[0])
    pd.testing.assert_frame_equal(restored._predict(records, "p"), expected._predict(records, "p"))


def test_regression_road_has_no_model_member(tmp_path):
    df = make_frame("regression")
    t = DriftTrainer(df, drift_input("regression"))
    t.generate_kestrum(None)  # no model drift: the score function is never looked at
    assert t.kestrum is None
    t.learn_constraints(progress_bar=False)
    t.create_archive(str(tmp_path))
    members = read_archive(tmp_path / "kestrum.tar.gz")
    assert list(members) == ["ddm_properties.json", "data_drift_constraints.json"]
    check_constraints(members, df)


def test_two_column_constraints_follow_the_limit():
    df = make_frame("binary")
    t = DriftTrainer(df, drift_input("binary"))
    kinds = {}
    for limit in (3, 2):
        t.learn_constraints(progress_bar=False, two_column_learner_limit=limit)
        kinds[limit] = {c.kind.value for c in t.constraints}
    assert kinds == {3: {"single_column", "two_column"}, 2: {"single_column"}}


def test_deprecated_writer_makes_the_same_archive(tmp_path):
    df = make_frame("regression")
    t = DriftTrainer(df, drift_input("regression"))
    t.learn_constraints(progress_bar=False)
    t.create_archive(str(tmp_path), "a.tar.gz")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        DriftTrainer.create_model_tar(None, t.constraints, str(tmp_path), "b.tar.gz")
    assert read_archive(tmp_path / "a.tar.gz") == read_archive(tmp_path / "b.tar.gz")


# ---------------------------------------------------------------------------------------------
# A model whose training did not complete


class Failing:
    """The score function, failing at its n-th call."""

    def __init__(self, problem_type, fail_at):
        self.inner, self.fail_at, self.calls = scorer(problem_type), fail_at, 0

    def __call__(self, batch):
        self.calls += 1
        if self.calls == self.fail_at:
            raise RuntimeError("monitored model unavailable")
        return self.inner(batch)


REFUSED = "did not complete its training"


@pytest.mark.parametrize("retry", ["generate_kestrum", "the model's generate"])
@pytest.mark.parametrize("fail_at, classifier_left", [
    (1, False),  # scoring the training part: no classifier yet
    (2, True),   # scoring the held-out part: the classifier is trained, the accuracies are not
])
def test_failed_training_is_not_archived(tmp_path, fail_at, classifier_left, retry):
    df = make_frame("binary")
    t = DriftTrainer(df, drift_input("binary"))
    t.learn_constraints(progress_bar=False)
    with pytest.raises(RuntimeError, match="unavailable"):
        t.generate_kestrum(Failing("binary", fail_at), False, None, False)
    assert type(t.kestrum) is DriftDetectionModel
    assert (t.kestrum.dd_model is not None) is classifier_left

    with pytest.raises(Exception, match=REFUSED) as info:
        t.create_archive(str(tmp_path / "out"))
    assert type(info.value) is Exception
    assert not (tmp_path / "out").exists()

    # the refusal stays with the trainer when it is stored and restored
    back = pickle.loads(pickle.dumps(t))
    with pytest.raises(Exception, match=REFUSED):
        back.create_archive(str(tmp_path / "out"))

    # a training that completes, whichever way it is started, makes the trainer archive again
    if retry == "generate_kestrum":
        t.generate_kestrum(scorer("binary"), False, None, False)
        assert list(vars(t)) == TRAINER_ATTRIBUTES
    else:
        t.kestrum.generate(scorer("binary"), df.copy(), False, None, False)
    t.create_archive(str(tmp_path / "out"))
    members = read_archive(tmp_path / "out" / "kestrum.tar.gz")
    assert list(members) == ["kestrum.pkl", "ddm_properties.json", "data_drift_constraints.json"]
    restored = pickle.load(io.BytesIO(members["kestrum.pkl"]))
    assert restored.base_client_accuracy == t.kestrum.base_client_accuracy is not None


def test_untrained_model_put_in_by_the_caller_is_not_archived(tmp_path):
    t = DriftTrainer(make_frame("binary"), drift_input("binary"))
    t.kestrum = DriftDetectionModel("label", list(FEATURES), ["colour"])
    with pytest.raises(Exception, match=REFUSED):
        t.create_archive(str(tmp_path / "out"))
    assert not (tmp_path / "out").exists()
