"""Checks of the scoring function's output and batched scoring of DriftDetectionModel."""
import inspect
import io
import sys
import traceback

import numpy as np
import pandas as pd
import pytest

from service.core.entity import kestrum

INT_LABELS = np.array([0, 1])
TEXT_LABELS = np.array(["No", "Yes"], dtype=object)

PROB_TYPE = "The probabilities output of score function is not of type numpy.ndarray."
PROB_RANGE = "The probabilities output of score function does not lie between 0 and 1."
PRED_TYPE = "The predictions output of score function is not of type numpy.ndarray."


def model_with(labels):
    model = kestrum.DriftDetectionModel("label", ["a", "b"])
    model.training_labels = labels
    return model


def prob_shape(got, want):
    return "The shape of probabilities output of score function is {} but should be {}".format(got, want)


def pred_shape(got, want):
    return "The shape of predictions output of score function is {} but should be {}".format(got, want)


def foreign(classes, labels):
    return "The model predictions {} are different from class names {} in the training data".format(
        classes, labels)


class Matrixish(np.ndarray):
    pass


@pytest.mark.parametrize("name, params", [
    ("_validate_score_probabilities", ["self", "probabilities", "expected_rows"]),
    ("_validate_score_predictions", ["self", "predictions", "expected_rows"]),
    ("_split_and_score", ["self", "score", "input_df", "batch_size", "progress_bar"]),
])
def test_signatures(name, params):
    sig = inspect.signature(getattr(kestrum.DriftDetectionModel, name))
    assert list(sig.parameters) == params
    assert all(p.default is inspect.Parameter.empty and p.kind is p.POSITIONAL_OR_KEYWORD
               for p in sig.parameters.values())


# --- probabilities -------------------------------------------------------------------------------

@pytest.mark.parametrize("labels, probabilities, rows, exc_type, message", [
    (INT_LABELS, [[0.5, 0.5], [0.5, 0.5]], 2, Exception, PROB_TYPE),
    (INT_LABELS, pd.DataFrame([[0.5, 0.5]]), 1, Exception, PROB_TYPE),
    (INT_LABELS, np.array([0.5, 0.5, 0.5]), 3, Exception, prob_shape((3,), (3, 2))),
    (INT_LABELS, np.array([[0.5, 0.5]]), 2, Exception, prob_shape((1, 2), (2, 2))),
    (INT_LABELS, np.array([[0.2, 0.3, 0.5]]), 1, Exception, prob_shape((1, 3), (1, 2))),
    ([], np.array([[0.5, 0.5]]), 1, Exception, prob_shape((1, 2), (1, 0))),
    (INT_LABELS, np.array([[0.5, 1.5]]), 1, Exception, PROB_RANGE),
    (INT_LABELS, np.array([[-0.1, 0.5]]), 1, Exception, PROB_RANGE),
    (INT_LABELS, np.array([[np.nan, 0.5]]), 1, Exception, PROB_RANGE),
    (INT_LABELS, np.array([["0.5", "2"]]), 1, Exception, PROB_RANGE),
])
def test_probabilities_refused(labels, probabilities, rows, exc_type, message):
    with pytest.raises(exc_type) as info:
        model_with(labels)._validate_score_probabilities(probabilities, rows)
    assert type(info.value) is exc_type
    assert info.value.args == (message,)


@pytest.mark.parametrize("probabilities, expected", [
    (np.array([[0, 1], [1, 0]]), [[0.0, 1.0], [1.0, 0.0]]),
    (np.array([[True, False]]), [[1.0, 0.0]]),
    (np.array([["0.25", "0.75"]]), [[0.25, 0.75]]),
    (np.array([[0.0, 1.0]], dtype=np.float32), [[0.0, 1.0]]),
    (np.array([[0.5, 0.5]]).view(Matrixish), [[0.5, 0.5]]),
])
def test_probabilities_converted_to_float64(probabilities, expected):
    before = probabilities.copy()
    got = model_with(INT_LABELS)._validate_score_probabilities(probabilities, len(expected))
    assert got.dtype == np.float64
    assert got.tolist() == expected
    assert got is not probabilities
    assert np.array_equal(probabilities, before)


def test_probabilities_conversion_other_errors_pass_through():
    with pytest.raises(TypeError):
        model_with(INT_LABELS)._validate_score_probabilities(np.array([[{}, {}]], dtype=object), 1)


def test_probabilities_without_training_labels_need_zero_columns():
    got = model_with([])._validate_score_probabilities(np.empty((3, 0)), 3)
    assert got.shape == (3, 0)


# --- predictions ---------------------------------------------------------------------------------

@pytest.mark.parametrize("labels, predictions, rows, exc_type, message", [
    (INT_LABELS, [0, 1], 2, Exception, PRED_TYPE),
    (INT_LABELS, pd.Series([0, 1]), 2, Exception, PRED_TYPE),
    (INT_LABELS, np.array([[0], [1]]), 2, Exception, pred_shape((2, 1), (2,))),
    (INT_LABELS, np.array([0, 1]), 3, Exception, pred_shape((2,), (3,))),
    (INT_LABELS, np.array([0, 1, 2]), 3, kestrum.DriftException, foreign("[0 1 2]", "[0, 1]")),
    (TEXT_LABELS, np.array(["Maybe", "No", "No"]), 3, kestrum.DriftException,
     foreign("['Maybe' 'No']", "['No', 'Yes']")),
    (np.array([1.5, 2.5]), np.array([1.5, 3.0]), 2, kestrum.DriftException, foreign("[1.5 3. ]", "[1.5, 2.5]")),
])
def test_predictions_refused(labels, predictions, rows, exc_type, message):
    with pytest.raises(exc_type) as info:
        model_with(labels)._validate_score_predictions(predictions, rows)
    assert type(info.value) is exc_type
    assert info.value.args == (message,)


@pytest.mark.parametrize("labels, predictions, expected, dtype", [
    (INT_LABELS, np.array(["1", "0"]), [1, 0], np.int64),
    (INT_LABELS, np.array([1.0, 0.0, 1.7]), [1, 0, 1], np.int64),
    (INT_LABELS, np.array([True, False]), [1, 0], np.int64),
    (TEXT_LABELS, np.array(["NO", "yes", "Yes"]), ["NO", "yes", "Yes"], np.str_),
    (np.array(["0", "1"], dtype=object), np.array([1, 0]), ["1", "0"], np.str_),
    ([], np.array([3, 7]), [3.0, 7.0], np.float64),
])
def test_predictions_converted_to_label_type(labels, predictions, expected, dtype):
    before = predictions.copy()
    got = model_with(labels)._validate_score_predictions(predictions, len(expected))
    assert got.dtype.type is dtype
    assert got.tolist() == expected
    assert np.array_equal(predictions, before)


@pytest.mark.parametrize("operation, output, rows, message", [
    ("_validate_score_probabilities", np.array([["low", "high"]]), 1,
     "The probabilities output of score function is of type `str128` which can not be cast to float."),
    ("_validate_score_predictions", np.array(["yes", "no"]), 2,
     "The predictions output of score function is of type 'str96' and can not be cast "
     "to training labels' type 'int64'."),
])
def test_text_refused_in_the_conversion_handler(operation, output, rows, message):
    with pytest.raises(Exception) as info:
        getattr(model_with(INT_LABELS), operation)(output, rows)
    err = info.value
    assert type(err) is Exception
    assert err.args == (message,)
    assert isinstance(err.__context__, ValueError)
    assert err.__cause__ is None and not err.__suppress_context__
    # Both errors passed through the operation, as through a Python method's `except` block
    # (numpy's own conversion adds no entry).
    names = lambda tb: [entry.name for entry in traceback.extract_tb(tb)]
    assert names(err.__traceback__)[-1] == names(err.__context__.__traceback__)[-1] == operation


def test_predictions_conversion_other_errors_pass_through():
    with pytest.raises(TypeError):
        model_with(INT_LABELS)._validate_score_predictions(np.array([{}], dtype=object), 1)


def test_training_labels_read_at_each_call():
    model = model_with(INT_LABELS)
    with pytest.raises(kestrum.DriftException):
        model._validate_score_predictions(np.array([2]), 1)
    model.training_labels = np.array([0, 1, 2])
    assert model._validate_score_predictions(np.array([2]), 1).tolist() == [2]
    assert model._validate_score_probabilities(np.array([[0.2, 0.3, 0.5]]), 1).shape == (1, 3)


# --- batched scoring -----------------------------------------------------------------------------

class BarRecorder:
    """Stands in for tqdm: records how the bar is made and driven."""
    made = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.updates = []
        self.closed = False
        BarRecorder.made.append(self)

    def update(self, n=1):
        self.updates.append(n)

    def close(self):
        self.closed = True


@pytest.fixture
def bars(monkeypatch):
    BarRecorder.made = []
    monkeypatch.setattr(kestrum, "tqdm", BarRecorder)
    return BarRecorder.made


class Scorer:
    """A scoring function whose outputs follow column "a" of the batch, recording each batch."""

    def __init__(self, short_at=None):
        self.batches = []
        self.short_at = short_at

    def __call__(self, batch):
        self.batches.append(batch)
        a = batch["a"].to_numpy()
        p = (a % 2).astype(float)
        probabilities = np.column_stack([1 - p, p])
        predictions = (a % 2).astype(np.int64)
        if len(self.batches) == self.short_at:
            return probabilities[:-1], predictions[:-1]
        return probabilities, predictions


def frame(n, index=None):
    return pd.DataFrame({"a": np.arange(n), "b": np.arange(n) * 10.0}, index=index)


@pytest.mark.parametrize("rows, batch_size, sizes", [
    (3, 5, [3]),
    (5, 5, [5]),
    (6, 5, [5, 1]),
    (1, 1, [1]),
    (4, 1, [1, 1, 1, 1]),
    (12345, 5000, [5000, 5000, 2345]),
])
def test_batches_cover_the_rows_in_order(bars, rows, batch_size, sizes):
    score = Scorer()
    probabilities, predictions = model_with(INT_LABELS)._split_and_score(score, frame(rows), batch_size, True)
    assert [len(b) for b in score.batches] == sizes
    assert [list(b.columns) for b in score.batches] == [["a", "b"]] * len(sizes)
    assert probabilities.shape == (rows, 2) and probabilities.dtype == np.float64
    assert predictions.tolist() == (np.arange(rows) % 2).tolist()
    assert probabilities[:, 1].tolist() == (np.arange(rows) % 2).astype(float).tolist()
    (bar,) = bars
    assert bar.updates == sizes and sum(bar.updates) == bar.kwargs["total"] == rows
    assert bar.closed


def test_batches_keep_their_index_labels(bars):
    score = Scorer()
    model_with(INT_LABELS)._split_and_score(score, frame(5, index=range(100, 105)), 2, False)
    assert [list(b.index) for b in score.batches] == [[100, 101], [102, 103], [104]]


def test_validators_are_called_through_the_object_with_batch_rows(bars):
    calls = []

    class Recording(kestrum.DriftDetectionModel):
        def _validate_score_probabilities(self, probabilities, expected_rows):
            calls.append(("probabilities", expected_rows))
            return super()._validate_score_probabilities(probabilities, expected_rows) * 2

        def _validate_score_predictions(self, predictions, expected_rows):
            calls.append(("predictions", expected_rows))
            return super()._validate_score_predictions(predictions, expected_rows) + 10

    model = Recording("label", ["a", "b"])
    model.training_labels = INT_LABELS
    probabilities, predictions = model._split_and_score(Scorer(), frame(5), 3, False)
    assert calls == [("probabilities", 3), ("predictions", 3), ("probabilities", 2), ("predictions", 2)]
    # the validated values, not the scorer's own, are what is gathered
    assert predictions.tolist() == [10, 11, 10, 11, 10]
    assert probabilities[:, 1].tolist() == [0.0, 2.0, 0.0, 2.0, 0.0]


def test_empty_frame_scores_nothing(bars):
    score = Scorer()
    assert model_with(INT_LABELS)._split_and_score(score, frame(0), 5000, True) == (None, None)
    assert score.batches == []
    (bar,) = bars
    assert bar.kwargs["total"] == 0 and bar.updates == [] and bar.closed


def test_failing_second_batch_stops_and_leaves_the_bar_open(bars):
    calls = []

    class Recording(kestrum.DriftDetectionModel):
        def _validate_score_predictions(self, predictions, expected_rows):
            calls.append(expected_rows)
            return super()._validate_score_predictions(predictions, expected_rows)

    model = Recording("label", ["a", "b"])
    model.training_labels = INT_LABELS
    score = Scorer(short_at=2)
    with pytest.raises(Exception) as info:
        model._split_and_score(score, frame(10), 4, True)
    assert type(info.value) is Exception
    assert info.value.args == (prob_shape((3, 2), (4, 2)),)
    assert len(score.batches) == 2
    assert calls == [4]
    (bar,) = bars
    assert bar.updates == [4] and not bar.closed


def test_scorer_errors_reach_the_caller_unchanged(bars):
    boom = RuntimeError("scorer failed")

    def score(batch):
        raise boom

    with pytest.raises(RuntimeError) as info:
        model_with(INT_LABELS)._split_and_score(score, frame(3), 2, False)
    assert info.value is boom


@pytest.mark.parametrize("result, exc_type, message", [
    ((np.ones((2, 2)) / 2, np.zeros(2), None), ValueError, "too many values to unpack (expected 2)"),
    ((np.ones((2, 2)) / 2,), ValueError, "not enough values to unpack (expected 2, got 1)"),
    ((), ValueError, "not enough values to unpack (expected 2, got 0)"),
    (None, TypeError, "cannot unpack non-iterable NoneType object"),
    (([[0.5, 0.5], [0.5, 0.5]], [0, 1]), Exception, PROB_TYPE),
])
def test_scorer_results_that_do_not_unpack(bars, result, exc_type, message):
    with pytest.raises(exc_type) as info:
        model_with(INT_LABELS)._split_and_score(lambda batch: result, frame(2), 5, False)
    assert type(info.value) is exc_type
    assert str(info.value) == message


def test_scorer_result_may_be_any_iterable_of_two(bars):
    def score(batch):
        return iter([np.full((len(batch), 2), 0.5), np.zeros(len(batch), dtype=int)])

    _, predictions = model_with(INT_LABELS)._split_and_score(score, frame(3), 2, False)
    assert predictions.tolist() == [0, 0, 0]


@pytest.mark.parametrize("progress_bar, disable", [(True, False), (False, True), (None, True), ("", True),
                                                   (1, False)])
def test_bar_settings(bars, progress_bar, disable):
    model_with(INT_LABELS)._split_and_score(Scorer(), frame(3), 2, progress_bar)
    (bar,) = bars
    assert bar.kwargs == {"total": 3, "desc": "Scoring training dataframe...", "file": sys.stdout,
                          "unit": "rows", "dynamic_ncols": True, "disable": disable}
    assert bar.kwargs["file"] is sys.stdout


def test_bar_writes_to_the_current_stdout(monkeypatch):
    shown = io.StringIO()
    monkeypatch.setattr(sys, "stdout", shown)
    model_with(INT_LABELS)._split_and_score(Scorer(), frame(3), 2, True)
    assert "Scoring training dataframe..." in shown.getvalue() and "3/3" in shown.getvalue()


def test_disabled_bar_shows_nothing(capsys):
    result = model_with(INT_LABELS)._split_and_score(Scorer(), frame(3), 2, False)
    assert result[1].tolist() == [0, 1, 0]
    captured = capsys.readouterr()
    assert captured.out == "" and captured.err == ""


@pytest.mark.parametrize("batch_size", [0, -1, -5000, True, False, np.bool_(True), 2.0, 5000.0, "5", None,
                                        np.float64(3)])
def test_refused_batch_sizes(bars, batch_size):
    score = Scorer()
    with pytest.raises(Exception) as info:
        model_with(INT_LABELS)._split_and_score(score, frame(3), batch_size, True)
    assert type(info.value) is Exception
    assert info.value.args == (
        "The batch size {!r} is not valid: it must be an integer of at least 1.".format(batch_size),)
    assert score.batches == [] and bars == []


@pytest.mark.parametrize("batch_size", [np.int64(2), np.int32(2), 2])
def test_integer_batch_sizes_of_numpy_types(bars, batch_size):
    score = Scorer()
    model_with(INT_LABELS)._split_and_score(score, frame(5), batch_size, False)
    assert [len(b) for b in score.batches] == [2, 2, 1]


def test_refused_batch_size_also_for_an_empty_frame(bars):
    with pytest.raises(Exception):
        model_with(INT_LABELS)._split_and_score(Scorer(), frame(0), 0, True)
    assert bars == []
