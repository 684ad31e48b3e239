"""DriftDetectionModel.generate: training the drift detection model."""
import inspect
import pickle
import tarfile
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import GradientBoostingClassifier
from sklearn.model_selection import StratifiedKFold, train_test_split

from service.core.entity import kestrum
from service.core.entity.kestrum import DriftDetectionModel, DriftException

FEATURES = ["size", "count", "colour"]
PROBABILITY_COLUMNS = ["Probability of Class 'No'", "Probability of Class 'Yes'",
                       "Probability Difference Between Top Two Classes"]
NO_ROWS = ("There are no rows left in the training data after dropping missing values. "
           "Please fix the missing values in the training data.")
INVALID_SCORE = "The score function is invalid. Please send a valid function in input."


def training_frame(n=120, seed=1):
    """Features, a text label and an unrelated column; the monitored model (`Scorer`) is wrong on
    every fourth row, whose label goes against its rule."""
    rng = np.random.RandomState(seed)
    size = rng.uniform(0.01, 0.99, n)
    frame = pd.DataFrame({
        "note": ["n%d" % i for i in range(n)],
        "size": size,
        "count": rng.randint(0, 50, n),
        "colour": rng.choice(["red", "green", "blue"], n),
    })
    predicted = np.where(size > 0.5, "Yes", "No")
    flipped = np.where(size > 0.5, "No", "Yes")
    frame["label"] = np.where(np.arange(n) % 4 == 0, flipped, predicted)
    return frame


class Scorer:
    """The monitored model: predicts "Yes" when size > 0.5 with probability `size`; records every
    batch it is given."""

    def __init__(self, case=str):
        self.batches, self.case = [], case

    def __call__(self, batch):
        self.batches.append(batch.copy())
        p = batch["size"].to_numpy(dtype=float)
        labels = np.where(p > 0.5, self.case("Yes"), self.case("No"))
        return np.column_stack([1 - p, p]), labels


class RecordingModel(DriftDetectionModel):
    """Records what training hands to the operations it calls through the object."""

    def _split_and_score(self, score, input_df, batch_size, progress_bar):
        self.scored = getattr(self, "scored", []) + [(score, input_df.copy(), batch_size, progress_bar)]
        return super()._split_and_score(score, input_df, batch_size, progress_bar)

    def _balance_data(self, train, train_y):
        self.unbalanced = (train.copy(), train_y.copy())
        return super()._balance_data(train, train_y)


class FakeClassifier:
    """Stands in for GradientBoostingClassifier: records its settings and what it is shown."""

    made = []

    def __init__(self, **kwargs):
        self.kwargs, self.fitted, self.shown = kwargs, None, []
        FakeClassifier.made.append(self)

    def fit(self, x, y):
        self.fitted = (x, y)
        return self

    def predict(self, x):
        self.shown.append(x.copy())
        return np.array([1, 0] * (len(x) // 2) + [1] * (len(x) % 2))


class FakeSearch:
    """Stands in for CustomRandomSearch."""

    made = []

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs
        FakeSearch.made.append(self)

    def fit(self, x, y):
        self.fitted = (x, y)
        self.best_estimator_ = FakeClassifier(best=True)
        return self


@pytest.fixture
def fakes(monkeypatch):
    FakeClassifier.made, FakeSearch.made = [], []
    monkeypatch.setattr(kestrum, "GradientBoostingClassifier", FakeClassifier)
    monkeypatch.setattr(kestrum, "CustomRandomSearch", FakeSearch)
    return types.SimpleNamespace(classifiers=FakeClassifier.made, searches=FakeSearch.made)


def test_signature():
    assert str(inspect.signature(DriftDetectionModel.generate)) == (
        "(self, score, input_df, optimise=True, callback=None, progress_bar=True, batch_size=5000)")


@pytest.mark.parametrize("score", [None, 0, "", []])
@pytest.mark.parametrize("frame", ["not a frame", None])
def test_false_score_refused_first(score, frame):
    model = DriftDetectionModel("label", FEATURES)
    before = dict(vars(model))
    with pytest.raises(Exception) as info:
        model.generate(score, frame)
    assert type(info.value) is Exception and info.value.args == (INVALID_SCORE,)
    assert vars(model) == before


@pytest.mark.parametrize("spoil", ["features", "labels", "mixed"])
def test_no_complete_rows(spoil):
    frame = training_frame(8)
    if spoil == "features":
        frame["size"] = np.nan
    elif spoil == "labels":
        frame["label"] = None
    else:
        frame.loc[:3, "count"] = np.nan
        frame.loc[4:, "label"] = np.nan
    model = DriftDetectionModel("label", FEATURES, ["colour"])
    with pytest.raises(DriftException) as info:
        model.generate(Scorer(), frame)
    assert str(info.value) == NO_ROWS
    assert model.training_labels == [] and model.categorical_map == {}


def test_rows_missing_a_feature_or_the_label_are_dropped(fakes):
    frame = training_frame(120)
    frame.loc[[3, 7], "size"] = np.nan
    frame.loc[[10, 11], "colour"] = None
    frame.loc[[20, 21, 22], "label"] = np.nan
    frame.loc[[30, 31], "note"] = np.nan  # not a feature: keeps the row
    scorer = Scorer()
    model = DriftDetectionModel("label", FEATURES, ["colour"])
    model.generate(scorer, frame, optimise=False, progress_bar=False)
    seen = pd.concat(scorer.batches)
    assert len(seen) == 120 - 7
    assert list(model.training_labels) == ["No", "Yes"] and model.training_labels.dtype == object
    assert seen["size"].notna().all() and set(seen["colour"]) == {"red", "green", "blue"}


def test_stages_with_fixed_settings(fakes):
    calls = []
    model = DriftDetectionModel("label", FEATURES, ["colour"])
    model.generate(Scorer(), training_frame(), False, lambda *a, **k: calls.append((a, k)), False)
    assert calls == [(("SCORE_SPLIT_TRN_DATA",), {}), (("CREATE_DRIFT_MODEL",), {}),
                     (("SCORE_SPLIT_TEST_DATA",), {})]


def test_stages_with_the_search():
    calls = []

    def callback(*args, **kwargs):
        calls.append((args, kwargs))
        return args == ("CREATE_OPTIMIZED_DRIFT_MODEL",) and kwargs["progress_step"] == 2

    model = DriftDetectionModel("label", FEATURES, ["colour"])
    model.generate(Scorer(), training_frame(), True, callback, False)
    assert [args for args, _ in calls] == [("SCORE_SPLIT_TRN_DATA",)] + [
        ("CREATE_OPTIMIZED_DRIFT_MODEL",)] * 2 + [("SCORE_SPLIT_TEST_DATA",)]
    assert [kwargs.get("progress_step") for _, kwargs in calls] == [None, 1, 2, None]
    assert calls[1][1]["progress_total_count"] == 40
    assert isinstance(model.dd_model, GradientBoostingClassifier)


def test_callback_truth_is_tested_before_each_stage(fakes):
    class Switching:
        """True for the first and third truth test only."""

        def __init__(self):
            self.tests, self.calls = 0, []

        def __bool__(self):
            self.tests += 1
            return self.tests != 2

        def __call__(self, stage):
            self.calls.append(stage)

    callback = Switching()
    DriftDetectionModel("label", FEATURES).generate(Scorer(), training_frame(), False, callback, False)
    assert callback.calls == ["SCORE_SPLIT_TRN_DATA", "SCORE_SPLIT_TEST_DATA"]


def test_search_grid_and_settings_handed_to_the_library(fakes):
    callback, progress_bar = (lambda *a, **k: None), 0
    model = DriftDetectionModel("label", FEATURES, ["colour"])
    model.generate(Scorer(), training_frame(), True, callback, progress_bar, 50)
    (search,) = fakes.searches
    base, best = fakes.classifiers
    assert list(base.kwargs.items()) == [("random_state", 111), ("verbose", 0)]
    assert search.args[0] is base and len(search.args) == 2
    grid = search.args[1]
    assert list(grid) == ["loss", "learning_rate", "min_samples_split", "min_samples_leaf",
                          "max_leaf_nodes", "max_features", "subsample", "n_estimators"]
    assert grid["loss"] == ["deviance"] and grid["learning_rate"] == [0.1, 0.15, 0.2]
    np.testing.assert_allclose(grid["min_samples_split"], [0.005, 0.00625, 0.0075, 0.00875, 0.01])
    np.testing.assert_allclose(grid["min_samples_leaf"], [0.0005, 0.000625, 0.00075, 0.000875, 0.001])
    assert grid["max_leaf_nodes"] == [3, 5, 7, 9, 11] and type(grid["max_leaf_nodes"]) is list
    assert grid["max_features"] == ["log2", "sqrt"]
    np.testing.assert_allclose(grid["subsample"], [0.3, 0.42, 0.54, 0.66, 0.78, 0.9])
    assert grid["n_estimators"] == range(100, 401, 50)
    assert list(search.kwargs) == ["n_iter", "scoring", "n_jobs", "cv", "verbose", "random_state",
                                   "return_train_score", "callback", "progress_bar", "model_stage"]
    cv = search.kwargs["cv"]
    assert isinstance(cv, StratifiedKFold)
    assert (cv.n_splits, cv.shuffle, cv.random_state) == (3, True, 111)
    assert {k: v for k, v in search.kwargs.items() if k != "cv"} == {
        "n_iter": 40, "scoring": "f1", "n_jobs": -1, "verbose": 0, "random_state": 111,
        "return_train_score": True, "callback": callback, "progress_bar": 0,
        "model_stage": "CREATE_OPTIMIZED_DRIFT_MODEL"}
    assert search.kwargs["callback"] is callback and search.kwargs["progress_bar"] is progress_bar
    # trained on the balanced frame, and the refitted best candidate is kept
    x, y = search.fitted
    assert list(x.columns) == model.ddm_features and (y == 1).sum() == (y == 0).sum()
    assert model.dd_model is best


def test_fixed_settings_handed_to_the_library(fakes):
    model = DriftDetectionModel("label", FEATURES, ["colour"])
    model.generate(Scorer(), training_frame(), False, None, False)
    assert fakes.searches == []
    (classifier,) = fakes.classifiers
    assert list(classifier.kwargs.items()) == [
        ("random_state", 111), ("learning_rate", 0.05), ("n_estimators", 1500), ("verbose", 0),
        ("n_iter_no_change", 5), ("min_samples_split", 0.005), ("min_samples_leaf", 0.0005),
        ("max_leaf_nodes", 10)]
    assert model.dd_model is classifier
    x, y = classifier.fitted
    assert list(x.columns) == model.ddm_features and (y == 1).sum() == (y == 0).sum()


@pytest.mark.parametrize("shape, rate", [((999_999, 1), 0.05), ((1_000_000, 1), 0.1),
                                         ((250_000, 4), 0.1), ((142_857, 7), 0.05)])
def test_learning_rate_boundary(fakes, shape, rate):
    class Sized(DriftDetectionModel):
        def _balance_data(self, train, train_y):
            return types.SimpleNamespace(shape=shape), train_y

    Sized("label", FEATURES).generate(Scorer(), training_frame(), False, None, False)
    assert fakes.classifiers[0].kwargs["learning_rate"] == rate


def test_seed_read_from_the_class(fakes, monkeypatch):
    monkeypatch.setattr(DriftDetectionModel, "RANDOM_STATE", 5)
    DriftDetectionModel("label", FEATURES).generate(Scorer(), training_frame(), True, None, False)
    assert fakes.classifiers[0].kwargs["random_state"] == 5
    assert fakes.searches[0].kwargs["random_state"] == 5
    assert fakes.searches[0].kwargs["cv"].random_state == 5


def test_split_scoring_and_attributes(fakes):
    frame = training_frame(100)
    frame.loc[5, "colour"] = "violet"  # one value only: it lands in one part of the split
    scorer = Scorer()
    model = RecordingModel("label", FEATURES, ["colour"])
    model.categorical_map["kept"] = "from before"
    model.generate(scorer, frame, False, None, False, 30)

    (s1, train, b1, p1), (s2, test, b2, p2) = model.scored
    assert s1 is s2 is scorer and b1 == b2 == 30 and p1 is p2 is False
    expected = train_test_split(frame[FEATURES], frame["label"], test_size=0.2,
                                stratify=frame["label"], random_state=111)
    pd.testing.assert_frame_equal(train, expected[0].reset_index(drop=True))
    pd.testing.assert_frame_equal(test, expected[1].reset_index(drop=True))
    # the scoring function sees raw values, the feature columns only, in batches of at most 30
    assert [len(b) for b in scorer.batches] == [30, 30, 20, 20]
    assert all(list(b.columns) == FEATURES for b in scorer.batches)
    assert set(pd.concat(scorer.batches)["colour"]) == {"red", "green", "blue", "violet"}

    assert list(model.training_labels) == ["No", "Yes"]
    assert list(model.categorical_map) == ["kept", "colour"]
    assert list(model.categorical_map["colour"]) == ["blue", "green", "red", "violet"]
    assert model.predicted_labels == ["No", "Yes"]
    assert model.ddm_features == FEATURES + PROBABILITY_COLUMNS

    # target: 1 where the monitored model was right (three rows in four)
    unbalanced, target = model.unbalanced
    right = right_by_size(frame)
    assert list(target) == [int(right[s]) for s in train["size"]] and target.dtype == np.int64
    assert list(unbalanced["colour"]) == [
        list(model.categorical_map["colour"]).index(c) for c in train["colour"]]
    np.testing.assert_allclose(unbalanced[PROBABILITY_COLUMNS[1]], train["size"])

    (classifier,) = fakes.classifiers
    (shown,) = classifier.shown
    assert list(shown.columns) == model.ddm_features and len(shown) == 20
    assert list(shown["colour"]) == [list(model.categorical_map["colour"]).index(c) for c in test["colour"]]
    assert model.base_client_accuracy == pytest.approx(np.mean([right[s] for s in test["size"]]))
    assert model.base_predicted_accuracy == 0.5  # the fake says 1 for every second row


def right_by_size(frame):
    """Whether the monitored model is right on each row of `training_frame`, keyed by its size."""
    return dict(zip(frame["size"], np.arange(len(frame)) % 4 != 0))


@pytest.mark.parametrize("answer, share", [(1, 1.0), (0, 0.0)])
def test_predicted_accuracy_is_the_share_judged_correct(fakes, monkeypatch, answer, share):
    class Constant(FakeClassifier):
        def predict(self, x):
            return np.full(len(x), answer)

    monkeypatch.setattr(kestrum, "GradientBoostingClassifier", Constant)
    model = DriftDetectionModel("label", FEATURES)
    model.generate(Scorer(), training_frame(), False, None, False)
    assert model.base_predicted_accuracy == share


@pytest.mark.parametrize("case", [str.upper, str.lower, str.swapcase])
def test_text_labels_compared_without_letter_case(fakes, case):
    frame = training_frame()
    model = RecordingModel("label", FEATURES)
    model.generate(Scorer(case), frame, False, None, False)
    right = right_by_size(frame)
    (_, train, _, _), (_, test, _, _) = model.scored
    _, target = model.unbalanced
    assert list(target) == [int(right[s]) for s in train["size"]]
    assert model.base_client_accuracy == pytest.approx(np.mean([right[s] for s in test["size"]]))


def test_other_labels_compared_exactly(fakes):
    frame = training_frame()
    frame["label"] = (frame["label"] == "Yes").astype(int)

    def score(batch):
        p = batch["size"].to_numpy()
        return np.column_stack([1 - p, p]), (p > 0.5).astype(int)

    model = RecordingModel("label", FEATURES)
    model.generate(score, frame, False, None, False)
    _, target = model.unbalanced
    _, train, _, _ = model.scored[0]
    assert list(model.training_labels) == [0, 1] and model.predicted_labels == [0, 1]
    assert model.ddm_features[-3:] == ["Probability of Class '0'", "Probability of Class '1'",
                                       PROBABILITY_COLUMNS[2]]
    assert 0 < target.sum() < len(target)


def yes_is(values):
    """The labels True where the text label is "Yes", converted by `values` (a type)."""
    return lambda texts: (texts == "Yes").astype(values)


def answers_as(values):
    """The monitored model's answers for `yes` (p > 0.5), converted by `values` (a type)."""
    return lambda yes: yes.astype(values)


# The label column as users load it (with missing values) and the plain labels of the same rows:
# (loaded type, plain labels from the "Yes"/"No" texts, the monitored model's answers, the type
# that the training labels get).
LOADED_LABELS = [
    pytest.param("Int64", yes_is(int), answers_as(int), np.int64, id="Int64"),
    pytest.param("Float64", yes_is(float), answers_as(float), np.float64, id="Float64"),
    pytest.param("boolean", yes_is(bool), answers_as(bool), np.bool_, id="boolean"),
    # texts after convert_dtypes(), answered in another letter case
    pytest.param("string", lambda texts: texts, lambda yes: np.where(yes, "YES", "NO"), object,
                 id="string"),
    pytest.param("category", lambda texts: texts, lambda yes: np.where(yes, "yes", "NO"), object,
                 id="category-of-texts"),
    pytest.param("category", yes_is(int), answers_as(int), np.int64, id="category-of-numbers"),
    # pandas keeps boolean categories as objects
    pytest.param("category", yes_is(bool), answers_as(bool), object, id="category-of-booleans"),
    # a yes/no column mapped to booleans while it held missing values stays object
    pytest.param("object", yes_is(bool), answers_as(bool), object, id="object-of-booleans"),
]


@pytest.mark.parametrize("loaded, plain, answers, trained_as", LOADED_LABELS)
def test_loaded_labels_train_as_plain_labels(loaded, plain, answers, trained_as):
    frame = training_frame(160, seed=6)
    frame["label"] = plain(frame["label"])
    missing = [2, 9, 57, 130]

    def score(batch):
        p = batch["size"].to_numpy()
        return np.column_stack([1 - p, p]), answers(p > 0.5)

    def trained(data):
        np.random.seed(7)  # balancing draws from the global generator
        model = DriftDetectionModel("label", FEATURES, ["colour"])
        model.generate(score, data, False, None, False)
        return model

    expected = trained(frame.drop(index=missing))
    with_missing = frame.assign(label=frame["label"].astype(loaded))
    with_missing.loc[missing, "label"] = None if loaded == "object" else pd.NA
    model = trained(with_missing)
    assert with_missing["label"].dtype.name == loaded
    assert model.training_labels.dtype == trained_as
    assert list(model.training_labels) == list(expected.training_labels)
    # the predictions for object labels are their text form
    assert [str(label) for label in model.predicted_labels] == [
        str(label) for label in expected.predicted_labels]
    assert model.ddm_features == expected.ddm_features
    assert 0 < model.base_client_accuracy == expected.base_client_accuracy < 1
    assert model.base_predicted_accuracy == expected.base_predicted_accuracy


def test_callers_frame_unchanged(fakes):
    frame = training_frame()
    frame.index = np.arange(1000, 1000 + len(frame))
    frame.loc[1003, "size"] = np.nan
    frame.loc[1010, "label"] = None
    before = frame.copy(deep=True)
    DriftDetectionModel("label", FEATURES, ["colour"]).generate(Scorer(), frame, False, None, False)
    pd.testing.assert_frame_equal(frame, before)


@pytest.mark.parametrize("spoil, error", [
    (lambda f: f.drop(columns=["count"]), KeyError),
    (lambda f: f.drop(columns=["label"]), KeyError),
    (lambda f: f.assign(label=["Yes"] + ["No"] * (len(f) - 1)), ValueError),  # one "Yes" only
])
def test_library_errors_pass(spoil, error):
    with pytest.raises(error):
        DriftDetectionModel("label", FEATURES).generate(Scorer(), spoil(training_frame()), False)


def test_scoring_checks_and_balancing_errors_pass():
    def one_column(batch):
        return np.ones((len(batch), 1)), np.array(["Yes"] * len(batch))

    with pytest.raises(Exception, match="^The shape of probabilities output"):
        DriftDetectionModel("label", FEATURES).generate(one_column, training_frame(), False, None, False)

    def always_right(batch):
        return Scorer()(batch)

    frame = training_frame()
    frame["label"] = np.where(frame["size"] > 0.5, "Yes", "No")
    with pytest.raises(DriftException, match="^There are no incorrect predictions"):
        DriftDetectionModel("label", FEATURES).generate(always_right, frame, False, None, False)


@pytest.mark.parametrize("answer, error, message", [
    ((1, 2, 3), ValueError, "too many values to unpack (expected 2)"),
    ((1,), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (None, TypeError, "cannot unpack non-iterable NoneType object"),
])
def test_results_of_the_operations_are_unpacked_strictly(answer, error, message):
    class Odd(DriftDetectionModel):
        def _split_and_score(self, *args):
            return answer

    with pytest.raises(error) as info:
        Odd("label", FEATURES).generate(Scorer(), training_frame(), False, None, False)
    assert str(info.value) == message


def test_end_to_end_with_fixed_settings_archive_and_scoring(tmp_path, capsys):
    frame = training_frame(300, seed=4)
    model = DriftDetectionModel("label", FEATURES, ["colour"])
    model.generate(Scorer(), frame, False)
    out = capsys.readouterr().out
    assert out.count("Scoring training dataframe...") >= 2
    assert isinstance(model.dd_model, GradientBoostingClassifier)
    assert model.dd_model.learning_rate == 0.05 and model.dd_model.n_estimators_ < 1500
    assert 0.6 < model.base_client_accuracy < 0.9 and 0 <= model.base_predicted_accuracy <= 1

    DriftDetectionModel.create_model_tar(model, path_prefix=tmp_path)
    with tarfile.open(tmp_path / "kestrum.tar.gz") as tar:
        restored = pickle.load(tar.extractfile("kestrum.pkl"))
    records = training_frame(40, seed=9)
    records["probability"] = list(Scorer()(records[FEATURES])[0])
    pd.testing.assert_frame_equal(restored._predict(records, "probability"),
                                  model._predict(records, "probability"))


def test_end_to_end_with_the_search(capsys):
    calls = []
    model = DriftDetectionModel("label", FEATURES, ["colour"])
    model.generate(Scorer(), training_frame(150, seed=2), callback=lambda *a, **k: calls.append(a))
    out = capsys.readouterr().out
    assert "Optimising Drift Detection Model..." in out and "40/40" in out
    assert len(calls) == 42 and calls[0] == ("SCORE_SPLIT_TRN_DATA",)
    assert calls[-1] == ("SCORE_SPLIT_TEST_DATA",)
    best = model.dd_model
    assert isinstance(best, GradientBoostingClassifier) and best.random_state == 111
    assert best.loss == "deviance" and best.learning_rate in (0.1, 0.15, 0.2)
    assert hasattr(best, "estimators_")
    assert model.ddm_features == FEATURES + PROBABILITY_COLUMNS
