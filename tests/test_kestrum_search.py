"""CustomRandomSearch: the randomized search that evaluates its candidates one at a time."""
import inspect
import pickle
import time

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import ParameterSampler, RandomizedSearchCV

from service.core.entity import kestrum
from service.core.entity.kestrum import CustomRandomSearch

GRID = {"C": [0.01, 0.1, 1.0, 10.0, 100.0], "fit_intercept": [True, False]}


@pytest.fixture(scope="module")
def data():
    rng = np.random.RandomState(7)
    x = rng.rand(60, 3)
    y = (x[:, 0] + 0.2 * rng.rand(60) > 0.6).astype(int)
    return x, y


def make_search(**kwargs):
    kwargs.setdefault("n_iter", 4)
    kwargs.setdefault("cv", 3)
    kwargs.setdefault("random_state", 0)
    kwargs.setdefault("progress_bar", False)
    return CustomRandomSearch(LogisticRegression(), GRID, **kwargs)


class Recorder:
    """A progress callback that records its calls and answers from a list (None once exhausted)."""

    def __init__(self, answers=()):
        self.calls, self.answers = [], list(answers)

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs, time.time() * 1000))
        return self.answers.pop(0) if self.answers else None


def test_class_shape():
    assert CustomRandomSearch.__bases__ == (RandomizedSearchCV,)
    assert CustomRandomSearch._required_parameters == ["estimator", "param_distributions"]
    assert CustomRandomSearch.__doc__ is None and CustomRandomSearch.__init__.__doc__ is None
    assert CustomRandomSearch._run_search.__doc__ == "Search n_iter candidates from param_distributions"
    assert str(inspect.signature(CustomRandomSearch)) == (
        "(estimator, param_distributions, progress_bar=True, callback=None, n_iter=10, scoring=None, "
        "n_jobs=None, refit=True, cv='warn', verbose=0, pre_dispatch='2*n_jobs', random_state=None, "
        "error_score='raise', return_train_score=False, model_stage=None)")


def test_positional_order_and_attributes():
    estimator, callback = LogisticRegression(), Recorder()
    search = CustomRandomSearch(estimator, GRID, False, callback, 5, "f1", 2, False, 4, 1, "n_jobs",
                                3, np.nan, True, "STAGE")
    assert search.estimator is estimator and search.param_distributions is GRID
    assert search.progress_bar is False and search.callback is callback
    assert (search.n_iter, search.scoring, search.n_jobs, search.refit, search.cv) == (5, "f1", 2, False, 4)
    assert (search.verbose, search.pre_dispatch, search.random_state) == (1, "n_jobs", 3)
    assert np.isnan(search.error_score)
    assert (search.return_train_score, search.model_stage) == (True, "STAGE")


def test_base_constructor_gets_keywords_in_order(monkeypatch):
    seen = []

    def base_init(self, *args, **kwargs):
        seen.append((args, list(kwargs.items())))

    monkeypatch.setattr(RandomizedSearchCV, "__init__", base_init)
    estimator = LogisticRegression()
    search = CustomRandomSearch(estimator, GRID)
    # the six attributes this class sets itself, before the base constructor runs
    assert vars(search) == {"param_distributions": GRID, "n_iter": 10, "random_state": None,
                            "progress_bar": True, "callback": None, "model_stage": None}
    assert list(vars(search)) == ["param_distributions", "n_iter", "random_state", "progress_bar",
                                  "callback", "model_stage"]
    assert seen == [((), [("estimator", estimator), ("param_distributions", GRID), ("n_iter", 10),
                          ("random_state", None), ("scoring", None), ("n_jobs", None),
                          ("refit", True), ("cv", "warn"), ("verbose", 0),
                          ("pre_dispatch", "2*n_jobs"), ("error_score", "raise"),
                          ("return_train_score", False)])]


def test_get_params_clone_and_repr():
    callback = Recorder()
    search = make_search(callback=callback, model_stage="CREATE_OPTIMIZED_DRIFT_MODEL", scoring="f1")
    params = search.get_params(deep=False)
    assert sorted(params) == sorted(inspect.signature(CustomRandomSearch).parameters)
    assert params["callback"] is callback and params["progress_bar"] is False
    assert search.get_params()["estimator__C"] == 1.0
    twin = clone(search)
    assert type(twin) is CustomRandomSearch and twin is not search
    # the library copies every parameter deeply, the callback as well
    assert type(twin.callback) is Recorder and twin.estimator is not search.estimator
    assert twin.get_params(deep=False).keys() == params.keys()
    text = repr(search)
    assert text.startswith("CustomRandomSearch(") and "progress_bar=False" in text
    assert "model_stage='CREATE_OPTIMIZED_DRIFT_MODEL'" in text
    assert "cv=3" in text and "error_score" not in text  # unchanged defaults are left out
    assert search.set_params(n_iter=2) is search and search.n_iter == 2


def test_default_cv_is_refused_by_the_library(data):
    search = CustomRandomSearch(LogisticRegression(), GRID, False)
    assert search.cv == "warn" and search.error_score == "raise"
    with pytest.raises(ValueError):
        search.fit(*data)


@pytest.mark.parametrize("callback", [None, 0, ""])
def test_without_callback_every_candidate_is_evaluated(data, callback):
    search = make_search(callback=callback).fit(*data)
    assert len(search.cv_results_["params"]) == 4
    assert hasattr(search, "best_estimator_")


def test_callback_arguments_and_counts(data):
    callback = Recorder()
    started = time.time() * 1000
    search = make_search(n_iter=5, callback=callback, model_stage="CREATE_OPTIMIZED_DRIFT_MODEL")
    search.fit(*data)
    assert len(search.cv_results_["params"]) == 5
    assert [args for args, _, _ in callback.calls] == [("CREATE_OPTIMIZED_DRIFT_MODEL",)] * 5
    assert [list(kw) for _, kw, _ in callback.calls] == [
        ["progress_step", "progress_total_count", "start_time"]] * 5
    assert [kw["progress_step"] for _, kw, _ in callback.calls] == [1, 2, 3, 4, 5]
    assert {kw["progress_total_count"] for _, kw, _ in callback.calls} == {5}
    previous = started
    for _, kw, called_at in callback.calls:
        assert type(kw["start_time"]) is float
        # milliseconds: before its own report, after the run (and the previous candidate) began
        assert previous <= kw["start_time"] <= called_at
        previous = kw["start_time"]


def test_model_stage_left_at_none_is_passed_as_none(data):
    callback = Recorder()
    make_search(n_iter=2, callback=callback).fit(*data)
    assert [args for args, _, _ in callback.calls] == [(None,), (None,)]


@pytest.mark.parametrize("stop_at", [1, 3])
def test_true_answer_stops_the_search(data, stop_at):
    callback = Recorder([0] * (stop_at - 1) + ["stop"])
    search = make_search(n_iter=6, callback=callback).fit(*data)
    assert len(callback.calls) == stop_at
    evaluated = search.cv_results_["params"]
    assert evaluated == list(ParameterSampler(GRID, 6, random_state=0))[:stop_at]
    assert search.best_params_ in evaluated
    assert hasattr(search.best_estimator_, "coef_")


def test_callback_is_read_again_at_each_candidate(data):
    late = Recorder()

    def first(*args, **kwargs):
        search.callback = late

    search = make_search(n_iter=3, callback=first)
    search.fit(*data)
    assert [kw["progress_step"] for _, kw, _ in late.calls] == [2, 3]


def test_same_seed_same_candidates(data):
    first = make_search(n_iter=5, random_state=11).fit(*data).cv_results_["params"]
    second = make_search(n_iter=5, random_state=11).fit(*data).cv_results_["params"]
    assert first == second == list(ParameterSampler(GRID, 5, random_state=11))


def test_progress_bar_on_standard_output(data, capsys):
    make_search(n_iter=3, progress_bar=True).fit(*data)
    captured = capsys.readouterr()
    assert "Optimising Drift Detection Model..." in captured.out and "3/3" in captured.out
    assert "models" in captured.out and captured.err == ""
    # closed by its own iteration: the last refresh ends the line
    assert captured.out.endswith("\n")


def test_progress_bar_closed_after_early_stop(data, capsys):
    make_search(n_iter=4, progress_bar=1, callback=Recorder([True])).fit(*data)
    out = capsys.readouterr().out
    assert "Optimising Drift Detection Model..." in out and out.endswith("\n")


@pytest.mark.parametrize("progress_bar", [False, 0, None])
def test_disabled_bar_draws_nothing(data, capsys, progress_bar):
    callback = Recorder()
    make_search(n_iter=3, progress_bar=progress_bar, callback=callback).fit(*data)
    assert capsys.readouterr().out == ""
    assert len(callback.calls) == 3


def test_bar_follows_the_module_stdout(data, capsys, monkeypatch):
    import io

    stream = io.StringIO()
    monkeypatch.setattr(kestrum.sys, "stdout", stream)
    make_search(n_iter=2, progress_bar=True).fit(*data)
    assert "Optimising Drift Detection Model..." in stream.getvalue()


def test_failing_candidate_ends_the_search(data):
    callback = Recorder()
    search = CustomRandomSearch(LogisticRegression(), {"C": [-1.0]}, False, callback, 1, cv=3)
    with pytest.raises(ValueError):
        search.fit(*data)
    assert callback.calls == []


def test_callback_error_reaches_the_caller(data):
    def failing(*args, **kwargs):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        make_search(callback=failing).fit(*data)


def test_fitted_search_pickles_and_subclasses(data):
    search = make_search(n_iter=2).fit(*data)
    restored = pickle.loads(pickle.dumps(search))
    assert type(restored) is CustomRandomSearch and restored.best_params_ == search.best_params_

    class Counting(CustomRandomSearch):
        def _run_search(self, evaluate_candidates):
            self.runs = getattr(self, "runs", 0) + 1
            super()._run_search(evaluate_candidates)

    counted = Counting(LogisticRegression(), GRID, False, n_iter=2, cv=3).fit(*data)
    assert counted.runs == 1 and len(counted.cv_results_["params"]) == 2
