"""Benchmark of drift training (generate, with fixed settings and with the search) and of scoring
new records (_predict).

For each size it prints the wall time of `generate` split into its stages -- scoring of the
training part, balancing, training of the classifier (search or fixed settings) and the held-out
pass -- and the time spent in the library's own layer outside the calls it makes into pandas, numpy,
scikit-learn, tqdm and the caller's scoring function.

The own-layer figure comes from a second, profiled run: every operation of the model that is called
through the object gets a thin Python shim, so the profiler sees a frame around each native
operation, and the time attributed to those frames themselves (not to the library frames they
call) is the own layer's. Library functions implemented in C that the native code calls directly
open no frame, so their time is counted as own time as well: the figure is an upper bound.

    python bench/bench_generate.py                      # 5k, 50k and 200k rows; search on 5k and 50k
    python bench/bench_generate.py --quick              # a small run, a few seconds
    python bench/bench_generate.py --sizes 20000 --search-sizes 0 --predict-rows 100000
"""
import argparse
import cProfile
import os
import pstats
import sys
import time

import numpy as np
import pandas as pd

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.environ.get("STAGE_DIR", os.path.join(ROOT, "build", "stage")), os.path.join(ROOT, "host")]

from service.core.entity import kestrum  # noqa: E402
from service.core.entity.kestrum import DriftDetectionModel  # noqa: E402

NUMERIC = ["x%d" % i for i in range(8)]
CATEGORICAL = ["region", "segment"]
FEATURES = NUMERIC + CATEGORICAL
OPERATIONS = ["_validate_score_probabilities", "_validate_score_predictions",
              "_get_probability_dataframe", "_get_predicted_labels", "_balance_data",
              "_split_and_score"]


def training_data(rows, seed=0):
    """Ten feature columns (eight numbers, two categories) and a text label."""
    rng = np.random.RandomState(seed)
    frame = pd.DataFrame(rng.normal(size=(rows, len(NUMERIC))), columns=NUMERIC)
    frame["region"] = rng.choice(["north", "south", "east", "west", "centre"], rows)
    frame["segment"] = rng.choice(["s%02d" % i for i in range(20)], rows)
    signal = frame[NUMERIC].to_numpy() @ np.linspace(1.0, -1.0, len(NUMERIC))
    signal += (frame["region"] == "north") * 1.5 + rng.normal(scale=1.0, size=rows)
    frame["label"] = np.where(signal > 0, "Yes", "No")
    return frame


WEIGHTS = np.linspace(1.2, -0.6, len(NUMERIC))


def score(batch):
    """The monitored model: a fixed logistic formula that ignores the categories, so it is wrong on
    a good share of the rows."""
    p = 1.0 / (1.0 + np.exp(-(batch[NUMERIC].to_numpy() @ WEIGHTS)))
    return np.column_stack([1.0 - p, p]), np.where(p > 0.5, "Yes", "No")


def shim(name):
    base = getattr(DriftDetectionModel, name)

    def own_operation(self, *args):
        return base(self, *args)

    return own_operation


BaseSearch = kestrum.CustomRandomSearch


def search_shim(self, evaluate_candidates):
    return BaseSearch._run_search(self, evaluate_candidates)


# Shims around the native operations; all share one code object, so the profile sums them.
Shimmed = type("Shimmed", (DriftDetectionModel,), {name: shim(name) for name in OPERATIONS})
ShimmedSearch = type("ShimmedSearch", (BaseSearch,), {"_run_search": search_shim})


class Timed(Shimmed):
    """Notes the time at the edges of the stages."""

    def _split_and_score(self, *args):
        start = time.perf_counter()
        result = super()._split_and_score(*args)
        self.marks.append(("scoring", start, time.perf_counter()))
        return result

    def _balance_data(self, *args):
        start = time.perf_counter()
        result = super()._balance_data(*args)
        self.marks.append(("balancing", start, time.perf_counter()))
        return result


def run_generate(model, frame, optimise):
    model.generate(score, frame, optimise, model.callback, False)


def stage_times(frame, optimise):
    model = Timed("label", FEATURES, CATEGORICAL)
    model.marks = []
    events = []
    model.callback = lambda stage, **_: events.append((stage, time.perf_counter()))
    start = time.perf_counter()
    run_generate(model, frame, optimise)
    end = time.perf_counter()
    (_, s1, e1), (_, b1, b2), (_, s2, e2) = model.marks
    training_end = next(t for stage, t in events if stage == "SCORE_SPLIT_TEST_DATA")
    return {"total": end - start, "scoring": e1 - s1, "balancing": b2 - b1,
            "training": training_end - b2, "held-out": end - training_end,
            "other": (s1 - start) + (b1 - e1)}, model


def own_time(call):
    """Seconds spent in the own layer during `call()`, from a profile."""
    profiler = cProfile.Profile()
    profiler.runcall(call)
    stats = pstats.Stats(profiler).stats
    own_code = {("own_operation", shim("_balance_data").__code__.co_firstlineno),
                ("search_shim", search_shim.__code__.co_firstlineno),
                ("run_generate", run_generate.__code__.co_firstlineno),
                ("run_predict", run_predict.__code__.co_firstlineno)}
    total = 0.0
    for (filename, line, name), (_, _, tottime, _, _) in stats.items():
        if filename == __file__ and (name, line) in own_code:
            total += tottime
    return total


def bench_generate(rows, optimise, original_search):
    frame = training_data(rows)
    kestrum.CustomRandomSearch = original_search
    times, model = stage_times(frame, optimise)
    kestrum.CustomRandomSearch = ShimmedSearch
    try:
        profiled = Shimmed("label", FEATURES, CATEGORICAL)
        profiled.callback = None
        own = own_time(lambda: run_generate(profiled, frame, optimise))
    finally:
        kestrum.CustomRandomSearch = original_search
    return times, own, model


def run_predict(model, frame):
    return model._predict(frame, "probability")


def bench_predict(model, rows):
    frame = training_data(rows, seed=1)
    frame["probability"] = list(score(frame)[0])
    start = time.perf_counter()
    out = run_predict(model, frame)
    total = time.perf_counter() - start
    shimmed = Shimmed.__new__(Shimmed)
    shimmed.__dict__.update(vars(model))
    shimmed.__dict__.pop("marks", None)
    own = own_time(lambda: run_predict(shimmed, frame))
    return total, own, len(out)


def sizes(text):
    return [int(x) for x in text.split(",") if x.strip() and int(x) > 0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=sizes, default=sizes("5000,50000,200000"),
                        help="rows of the training frames trained with fixed settings")
    parser.add_argument("--search-sizes", type=sizes, default=sizes("5000,50000"),
                        help="rows of the training frames trained with the search (0: none)")
    parser.add_argument("--predict-rows", type=int, default=100000, help="records scored by _predict")
    parser.add_argument("--quick", action="store_true", help="2k rows, search on 2k, 10k records")
    args = parser.parse_args()
    if args.quick:
        args.sizes, args.search_sizes, args.predict_rows = [2000], [2000], 10000

    print(f"python {sys.version.split()[0]}, {os.cpu_count()} processors, "
          f"scikit-learn {kestrum.sklearn.__version__}, pandas {pd.__version__}, numpy {np.__version__}")
    header = (f"{'mode':<7}{'rows':>8}{'total s':>10}{'scoring':>9}{'balance':>9}{'training':>10}"
              f"{'held-out':>10}{'other':>8}{'own ms':>9}{'own %':>8}")
    print(header)
    print("-" * len(header))
    original_search = kestrum.CustomRandomSearch
    trained = None
    for optimise, label, row_list in ((False, "fixed", args.sizes), (True, "search", args.search_sizes)):
        for rows in row_list:
            times, own, model = bench_generate(rows, optimise, original_search)
            trained = trained or model
            print(f"{label:<7}{rows:>8}{times['total']:>10.2f}{times['scoring']:>9.3f}"
                  f"{times['balancing']:>9.3f}{times['training']:>10.2f}{times['held-out']:>10.3f}"
                  f"{times['other']:>8.3f}{own * 1000:>9.2f}{100 * own / times['total']:>7.3f}%",
                  flush=True)
    if args.predict_rows > 0:
        if trained is None:
            trained = bench_generate(2000, False, original_search)[2]
        total, own, n = bench_predict(trained, args.predict_rows)
        print(f"\n_predict on {n} records: {total:.3f} s, own layer {own * 1000:.2f} ms "
              f"({100 * own / total:.3f}%)")
    print("\nstages in seconds; 'other' is generate's own steps between them (dropping, splitting, "
          "encoding, joining, the target), nearly all library calls; 'own' is the time outside "
          "every library call, measured in a profiled run (an upper bound).")


if __name__ == "__main__":
    main()
