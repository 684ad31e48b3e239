"""Benchmark of the Jenks roads against the same library calls made from plain Python (written
here), in one run: wall time and CPU time (user + system, every thread of the process).

It prints, side by side with their ratios (this library / plain Python):
- `MappingUtil.get_numerical_bins` of one column, 10 classes, for each kind of column: continuous,
  rounded to 0.1, and whole numbers (ages, int64);
- the majority/minority mapping (`get_indirect_majority_minority_for_categorical_attr`, 4 classes)
  of a frame with four numeric columns co-related with the protected one (ages and tenures as
  int64, incomes rounded to 0.1, continuous scores), cut in each of the two groups;
- the same mapping with `jenkspy.jenks_breaks` wrapped in Python, as a user wraps it to log or
  cache: the product then calls the wrapper after its crash test (the guard's road), plain Python
  calls the wrapper alone.

Where the module's `jenks_breaks` is the library's own, the product computes the library's breaks
itself; plain Python still runs the library's scalar O(k n^2) table, so the full run takes about
three minutes on 15 cores, nearly all of it on the plain-Python side (at 200,000 rows only the
mapping is timed: `--bins-up-to`).

    python bench/bench_jenks.py                     # 2,000, 60,000 and 200,000 rows
    python bench/bench_jenks.py --quick             # 2,000 rows, under a second
    taskset -c 0,1 python bench/bench_jenks.py --sizes 2000,60000
    OMP_NUM_THREADS=1 python bench/bench_jenks.py --sizes 2000,60000
"""
import argparse
import functools
import os
import sys
import time

import numpy as np
import pandas as pd

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.environ.get("STAGE_DIR", os.path.join(ROOT, "build", "stage")), os.path.join(ROOT, "host")]

import jenkspy  # noqa: E402
from service.runtime.indirect_bias.utils.jorvath import MappingUtil  # noqa: E402


def column(kind, n, seed=0):
    rng = np.random.RandomState(seed)
    if kind == "continuous":
        return pd.Series(rng.normal(50, 10, n))
    if kind == "rounded":
        return pd.Series(np.round(rng.normal(50, 10, n), 1))
    if kind == "whole":
        return pd.Series(rng.randint(18, 90, n), dtype="int64")
    raise ValueError(kind)


KINDS = ["continuous", "rounded", "whole"]


def mapping_frame(rows, seed=1):
    rng = np.random.RandomState(seed)
    sex = rng.choice(["M", "F"], rows, p=[0.6, 0.4])
    male = sex == "M"
    return pd.DataFrame({
        "sex": sex,
        "age": (rng.randint(18, 80, rows) + np.where(male, rng.randint(0, 8, rows), 0)).astype("int64"),
        "tenure": rng.poisson(np.where(male, 9, 7), rows).astype("int64"),
        "income": np.round(rng.lognormal(10, 0.5, rows) * np.where(male, 1.15, 1.0), 1),
        "score": rng.normal(np.where(male, 0.1, 0.0), 1.0, rows),
    })


MAPPED = ["age", "tenure", "income", "score"]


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

def timed(call):
    wall, cpu = time.perf_counter(), time.process_time()
    result = call()
    return time.perf_counter() - wall, time.process_time() - cpu, result


REPEATS = {"small": 3}


def best_of(size, *calls):
    """The least wall and CPU time of each call over a few rounds (one round above 50,000 values),
    the calls taking turns so that a slow spell of the machine hits them alike; and the first
    results."""
    rounds = REPEATS["small"] if size <= 50000 else 1
    walls, cpus, results = [float("inf")] * len(calls), [float("inf")] * len(calls), [None] * len(calls)
    for _ in range(rounds):
        for i, call in enumerate(calls):
            wall, cpu, result = timed(call)
            walls[i], cpus[i] = min(walls[i], wall), min(cpus[i], cpu)
            if results[i] is None:
                results[i] = result
    return walls, cpus, results


def header(title, width=36):
    return (f"\n{title}\n{'':<{width}}{'wall: ours':>10}{'Python':>9}{'ratio':>8}"
            f"{'CPU: ours':>20}{'Python':>9}{'ratio':>8}")


def row(label, walls, cpus, width=36):
    (ours, theirs), (our_cpu, their_cpu) = walls, cpus
    return (f"{label:<{width}}{ours:>10.3f}{theirs:>9.3f}{ours / theirs:>8.3f}"
            f"{our_cpu:>20.3f}{their_cpu:>9.3f}{our_cpu / their_cpu:>8.3f}")


def bench_numerical_bins(sizes, classes):
    print(header(f"get_numerical_bins, {classes} classes"))
    for n in sizes:
        for kind in KINDS:
            frame = pd.DataFrame({"x": column(kind, n)})
            walls, cpus, (got, expected) = best_of(
                n, lambda: MappingUtil.get_numerical_bins(frame, ["x"], bins_count=classes),
                lambda: py_numerical_bins(frame, "x", classes))
            assert got == expected, (got, expected)
            print(row(f"  {n} {kind}", walls, cpus), flush=True)


def logged(function):
    """A wrapper as a user writes one: it counts the calls, then calls the library."""
    @functools.wraps(function)
    def wrapper(values, nb_class):
        wrapper.calls += 1
        return function(values, nb_class=nb_class)
    wrapper.calls = 0
    return wrapper


def bench_mapping(sizes, wrapped_up_to):
    print(header(f"majority/minority mapping, {len(MAPPED)} numeric columns, 4 classes"))
    original = jenkspy.jenks_breaks
    for rows in sizes:
        frame = mapping_frame(rows)
        args = (frame, "sex", MAPPED, ["M"], ["F"])
        walls, cpus, (got, expected) = best_of(
            rows, lambda: MappingUtil.get_indirect_majority_minority_for_categorical_attr(*args),
            lambda: py_majority_minority(*args))
        assert got == expected, (got, expected)
        print(row(f"  {rows} rows", walls, cpus), flush=True)
        if rows > wrapped_up_to:
            continue
        jenkspy.jenks_breaks = logged(original)
        try:
            walls, cpus, (got, expected) = best_of(
                rows, lambda: MappingUtil.get_indirect_majority_minority_for_categorical_attr(*args),
                lambda: py_majority_minority(*args))
        finally:
            jenkspy.jenks_breaks = original
        assert got == expected, (got, expected)
        print(row(f"  {rows} rows, jenks_breaks wrapped", walls, cpus), flush=True)


def sizes(text):
    return [int(x) for x in text.split(",") if x.strip() and int(x) > 0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=sizes, default=sizes("2000,60000,200000"),
                        help="values of get_numerical_bins and rows of the mapping frames")
    parser.add_argument("--classes", type=int, default=10, help="class count of get_numerical_bins")
    parser.add_argument("--bins-up-to", type=int, default=60000,
                        help="the largest size get_numerical_bins is timed at (beyond: the mapping only)")
    parser.add_argument("--wrapped-up-to", type=int, default=60000,
                        help="the largest frame the wrapped mapping is timed at")
    parser.add_argument("--repeat", type=int, default=3,
                        help="rounds for each figure up to 50,000 values or rows, the least time kept")
    parser.add_argument("--quick", action="store_true", help="2,000 values and rows only")
    args = parser.parse_args()
    REPEATS["small"] = max(args.repeat, 1)
    if args.quick:
        args.sizes = [2000]

    omp = os.environ.get("OMP_NUM_THREADS")
    print(f"python {sys.version.split()[0]}, {os.cpu_count()} processors, {len(os.sched_getaffinity(0))} in "
          f"the affinity, OMP_NUM_THREADS {omp if omp is not None else 'unset'}; jenkspy {jenkspy.__version__}, "
          f"pandas {pd.__version__}, numpy {np.__version__}")
    print("times in seconds, the least of --repeat rounds up to 50,000 values or rows, else of one; "
          "ratio = this library / the same calls from Python")
    jenkspy.jenks_breaks(np.arange(3000.0), nb_class=4)  # the processor up to speed
    bins_sizes = [n for n in args.sizes if n <= args.bins_up_to]
    if bins_sizes:
        bench_numerical_bins(bins_sizes, args.classes)
    bench_mapping(args.sizes, args.wrapped_up_to)


if __name__ == "__main__":
    main()
