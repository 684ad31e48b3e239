"""Benchmark of the roads through the Jenks crash guard, each against the plain-Python form of the
same library calls written here.

It prints, side by side with their ratio:
- `MappingUtil.get_bins_mapping` against the same steps in Python and against `jenkspy.jenks_breaks`
  alone, on continuous, rounded (to 0.1) and tied (whole-number ages) columns;
- the majority/minority mapping (`get_indirect_majority_minority_for_categorical_attr`) of frames with
  two numeric columns co-related with the protected one, against the same steps in Python;
- the bare guarded call (`MappingUtil.get_numerical_bins` of one column: the guard, then the library)
  against the library call alone, for 4 and 10 classes, with the guard's own time (the library
  replaced by a stub) beside it. The guarded call is that guard followed by the very same library
  call, so (library + guard) / library is its cost without the noise of two long runs of the
  library;
- how often the guard's exact early answer cannot decide, so that its full replay runs, on tied and
  rounded columns of several shapes. That count comes from a numpy copy of the early answer's test
  (the library's running sums, in its order), independent of the guard's own code.

The library's time grows with the square of the values: the full run takes about half an hour on
15 cores, most of it in the library at 200,000 values.

    python bench/bench_jenks.py                 # 40k and 200k values, frames of 60k and 200k rows
    python bench/bench_jenks.py --quick         # a small run, a few seconds
    python bench/bench_jenks.py --sizes 40000 --frames 60000 --draws 10
    taskset -c 0,1 python bench/bench_jenks.py --frames 60000 --draws 0 --guard-only-above 50000
"""
import argparse
import os
import sys
import time
import types

import numpy as np
import pandas as pd

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.environ.get("STAGE_DIR", os.path.join(ROOT, "build", "stage")), os.path.join(ROOT, "host")]

import jenkspy  # noqa: E402
from service.runtime.indirect_bias.utils import jorvath  # noqa: E402
from service.runtime.indirect_bias.utils.jorvath import MappingUtil  # noqa: E402

EPS = np.finfo(float).eps


def column(kind, n, seed=0):
    rng = np.random.RandomState(seed)
    if kind == "continuous":
        return pd.Series(rng.normal(50, 10, n))
    if kind == "rounded":
        return pd.Series(np.round(rng.normal(50, 10, n), 1))
    if kind == "tied":
        return pd.Series(rng.randint(18, 90, n), dtype="int64")
    raise ValueError(kind)


KINDS = ["continuous", "rounded", "tied"]


# ---------------------------------------------------------------------------------------------
# The plain-Python forms of the roads: the same library calls, made from Python.

def py_bins_mapping(dataset, attribute, bins_count=4):
    result = []
    if len(dataset) < bins_count:
        return result
    col = dataset[attribute]
    values = col.dropna().to_numpy()
    if len(values) <= bins_count:
        return result
    breaks = jenkspy.jenks_breaks(values, nb_class=bins_count)
    whole = col.dtype == np.int64
    for i in range(len(breaks) - 1):
        low, high = breaks[i] + 1, breaks[i + 1]
        share = round(int(((col >= low) & (col <= high)).sum()) / len(dataset), 4)
        if share > 0:
            bounds = [int(low), int(high)] if whole else [round(float(low), 2), round(float(high), 2)]
            result.append({"feature_value": bounds, "relative_weight": share})
    return result


def py_mapping(dataset, names):
    out = []
    for name in names:
        values = []
        if len(dataset) > 0:
            dtype = dataset[name].dtype
            if dtype == np.int64 or dtype == np.float64:
                values = py_bins_mapping(dataset, name)
            else:
                shares = (dataset[name].value_counts() / len(dataset)).to_dict()
                ordered = dict(sorted(shares.items(), key=lambda item: item[1], reverse=True))
                cut = {key: round(float(share), 4) for key, share in list(ordered.items())[:10]}
                values = [{"feature_value": key, "relative_weight": share} for key, share in cut.items() if share > 0]
        out.append({"feature": name, "values": values})
    return out


def py_majority_minority(dataset, protected, names, majority, minority):
    sub = dataset[[protected] + names]

    def records(groups):
        return [{"feature_value": group, "correlations": py_mapping(sub.loc[sub[protected] == group], names)}
                for group in groups]

    return records(majority), records(minority)


def py_numerical_bins(dataset, name, bins_count):
    breaks = jenkspy.jenks_breaks(dataset[name].dropna().to_numpy(), nb_class=bins_count)
    return {name: [[breaks[i] + 1, breaks[i + 1]] for i in range(len(breaks) - 1)]}


# ---------------------------------------------------------------------------------------------
# The early answer's test, in numpy: whether every entry the back-tracking can reach shows its
# short candidates DBL_EPSILON above its last full one.

def corner(x, k):
    """The library's tables for rows 0 .. k - 2 (they read only the first k - 1 values)."""
    rows = k - 1
    v = [[0.0] * rows for _ in range(rows)]
    for r in range(1, rows):
        v[r] = [0.0] + [sys.float_info.max] * (rows - 1)
        s = ss = w = 0.0
        for q in range(r, -1, -1):
            w += 1.0
            s += x[q]
            ss += x[q] * x[q]
            variance = ss - (s * s) / w
            if q == 0:
                continue
            for c in range(1, rows):
                candidate = variance + v[q - 1][c - 1]
                if abs(v[r][c] - candidate) < EPS or v[r][c] > candidate:
                    v[r][c] = candidate
        v[r][0] = variance
    return v


def early_answer_decides(values, classes):
    """For each class count, whether the early answer's test decides on these values."""
    x = np.sort(np.asarray(values, dtype=np.float64))
    n = len(x)
    top = max(classes)
    squares_of = x * x
    s, ss = np.zeros(n), np.zeros(n)
    tail_s, tail_ss = np.zeros((top, n)), np.zeros((top, n))  # sums of row r down to value q < top
    for t in range(n):  # step t adds value r - t to every row r >= t, as the library's row loop
        s[t:] += x[:n - t]
        ss[t:] += squares_of[:n - t]
        rows = np.arange(t + 1, min(t + top, n))
        tail_s[rows - t, rows] = s[rows]
        tail_ss[rows - t, rows] = ss[rows]
    return {k: decides(x, k, tail_s, tail_ss) for k in classes}


def decides(x, k, tail_s, tail_ss):
    n = len(x)
    v = corner(x, k)
    for j in range(2, k + 1):
        rows = np.arange(j - 1, n) if j < k else np.array([n - 1])
        w_full = rows - (j - 1) + 1.0
        full = (tail_ss[j - 1, rows] - (tail_s[j - 1, rows] * tail_s[j - 1, rows]) / w_full) + v[j - 2][j - 2]
        for b in range(2, j):
            w = rows - (b - 1) + 1.0
            short = (tail_ss[b - 1, rows] - (tail_s[b - 1, rows] * tail_s[b - 1, rows]) / w) + v[b - 2][j - 2]
            if not np.all(short - full >= EPS):
                return False
    return True


# ---------------------------------------------------------------------------------------------

def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


REPEATS = {"small": 3}


def best_of(size, *calls):
    """The least time of each call over a few rounds (one round above 50,000 values), the calls
    taking turns so that a slow spell of the machine hits them alike; and the first results."""
    rounds = REPEATS["small"] if size <= 50000 else 1
    times, results = [float("inf")] * len(calls), [None] * len(calls)
    for _ in range(rounds):
        for i, call in enumerate(calls):
            elapsed, result = timed(call)
            times[i] = min(times[i], elapsed)
            if results[i] is None:
                results[i] = result
    return times, results


def row(label, ours, theirs, width=44):
    return f"{label:<{width}}{ours:>10.3f}{theirs:>10.3f}{ours / theirs:>8.3f}"


def stubbed_library():
    return types.SimpleNamespace(jenks_breaks=lambda values, nb_class: list(range(nb_class + 1)))


def bench_bins_mapping(n):
    print(f"\nget_bins_mapping, {n} values, 4 classes      this lib   Python    ratio   jenks_breaks alone  ratio")
    for kind in KINDS:
        frame = pd.DataFrame({"x": column(kind, n)})
        (ours, theirs, alone), (got, expected, _) = best_of(
            n, lambda: MappingUtil.get_bins_mapping(frame, "x"), lambda: py_bins_mapping(frame, "x"),
            lambda: jenkspy.jenks_breaks(frame["x"].to_numpy(), nb_class=4))
        assert got == expected, (got, expected)
        print(row(f"  {kind}", ours, theirs) + f"{alone:>12.3f}{ours / alone:>14.3f}", flush=True)


def mapping_frame(rows, seed=1):
    rng = np.random.RandomState(seed)
    sex = rng.choice(["M", "F"], rows, p=[0.6, 0.4])
    male = sex == "M"
    age = rng.randint(18, 80, rows) + np.where(male, rng.randint(0, 8, rows), 0)
    income = np.round(rng.lognormal(10, 0.5, rows) * np.where(male, 1.15, 1.0), 2)
    return pd.DataFrame({"sex": sex, "age": age.astype("int64"), "income": income})


def bench_mapping(row_counts):
    print("\nmajority/minority mapping, two numeric co-related columns    this lib   Python    ratio")
    for rows in row_counts:
        frame = mapping_frame(rows)
        args = (frame, "sex", ["age", "income"], ["M"], ["F"])
        (ours, theirs), (got, expected) = best_of(
            rows, lambda: MappingUtil.get_indirect_majority_minority_for_categorical_attr(*args),
            lambda: py_majority_minority(*args))
        assert got == expected, (got, expected)
        print(row(f"  {rows} rows", ours, theirs, width=58), flush=True)


def bench_bare(sizes, classes, guard_only_above):
    print("\nguard + call (get_numerical_bins) vs the call      guarded  library   ratio   guard alone"
          "  (library + guard) / library")
    original = jorvath.jenkspy
    for n in sizes:
        for kind in KINDS:
            frame = pd.DataFrame({"x": column(kind, n)})
            for k in classes:
                jorvath.jenkspy = stubbed_library()
                try:
                    (guard,), _ = best_of(0, lambda: MappingUtil.get_numerical_bins(frame, ["x"], bins_count=k))
                finally:
                    jorvath.jenkspy = original
                label = f"  {n} {kind}, {k} classes"
                if n > guard_only_above:
                    print(f"{label:<48}{'':>28}{guard:>12.3f}", flush=True)
                    continue
                (ours, theirs), (got, expected) = best_of(
                    n, lambda: MappingUtil.get_numerical_bins(frame, ["x"], bins_count=k),
                    lambda: py_numerical_bins(frame, "x", k))
                assert got == expected
                print(row(label, ours, theirs, width=48) + f"{guard:>12.3f}{(theirs + guard) / theirs:>13.3f}",
                      flush=True)


DRAW_KINDS = {
    "ages (whole numbers 18-89)": lambda rng, n: rng.randint(18, 90, n),
    "counts (Poisson, mean 3)": lambda rng, n: rng.poisson(3, n),
    "normal rounded to 0.1": lambda rng, n: np.round(rng.normal(50, 10, n), 1),
    "incomes rounded to 10": lambda rng, n: np.round(rng.lognormal(10, 0.5, n), -1),
}


def bench_undecided(sizes, classes, draws, draw_size):
    print("\nearly answer cannot decide (full replay runs)")
    for n in sizes:
        for kind in KINDS[1:]:
            decided = early_answer_decides(column(kind, n).to_numpy(), classes)
            verdicts = ", ".join(f"{k} classes: {'no' if decided[k] else 'yes'}" for k in classes)
            print(f"  the {kind} column of {n} values: {verdicts}", flush=True)
    for label, make in DRAW_KINDS.items():
        undecided = dict.fromkeys(classes, 0)
        for seed in range(draws):
            for k, decided in early_answer_decides(make(np.random.RandomState(seed), draw_size), classes).items():
                undecided[k] += not decided
        counts = ", ".join(f"{k} classes: {undecided[k]} of {draws}" for k in classes)
        print(f"  {label}, {draw_size} values: {counts}", flush=True)


def sizes(text):
    return [int(x) for x in text.split(",") if x.strip() and int(x) > 0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=sizes, default=sizes("40000,200000"),
                        help="values of the bare guarded calls")
    parser.add_argument("--classes", type=sizes, default=sizes("4,10"), help="class counts of the bare calls")
    parser.add_argument("--bins-values", type=int, default=40000, help="values of get_bins_mapping (0: none)")
    parser.add_argument("--frames", type=sizes, default=sizes("60000,200000"),
                        help="rows of the majority/minority frames (0: none)")
    parser.add_argument("--draws", type=int, default=20,
                        help="columns per shape counted for the early answer (0: no count at all)")
    parser.add_argument("--draw-values", type=int, default=40000, help="values of those columns")
    parser.add_argument("--guard-only-above", type=int, default=10 ** 9,
                        help="bare calls of more values time the guard alone (the library call does not "
                             "depend on the guard's threads)")
    parser.add_argument("--repeat", type=int, default=3,
                        help="rounds for each figure up to 50,000 values or rows, the least time kept")
    parser.add_argument("--quick", action="store_true", help="2k values, frames of 3k rows, 5 draws of 2k")
    args = parser.parse_args()
    REPEATS["small"] = max(args.repeat, 1)
    if args.quick:
        args.sizes, args.bins_values, args.frames, args.draws, args.draw_values = [2000], 2000, [3000], 5, 2000

    omp = os.environ.get("OMP_NUM_THREADS")
    print(f"python {sys.version.split()[0]}, {os.cpu_count()} processors, {len(os.sched_getaffinity(0))} in "
          f"the affinity, OMP_NUM_THREADS {omp if omp is not None else 'unset'}; jenkspy {jenkspy.__version__}, "
          f"pandas {pd.__version__}, numpy {np.__version__}")
    print("times in seconds, the least of --repeat rounds up to 50,000 values or rows, else of one; "
          "ratio = this library / the same calls from Python (target: at most 1.05)")
    jenkspy.jenks_breaks(np.arange(3000.0), nb_class=4)  # the processor up to speed
    if args.bins_values > 0:
        bench_bins_mapping(args.bins_values)
    if args.frames:
        bench_mapping(args.frames)
    if args.sizes:
        bench_bare(args.sizes, args.classes, args.guard_only_above)
    if args.draws > 0:
        bench_undecided(args.sizes, args.classes, args.draws, args.draw_values)


if __name__ == "__main__":
    main()
