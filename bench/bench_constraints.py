"""Benchmark of the per-value roads: the two distribution constraint checks and an operation
called from `Series.apply`.

Each road is timed side by side with the plain-Python form of the same library calls, written
here: the check's own steps as a Python method would make them (`Series.apply` of a lambda around
`is_distribution_outlier`, then the sum, the positional selection, `isin` and the marking). The
ratio is this library's time over the plain-Python time; the best of several repeats is taken.

    python bench/bench_constraints.py              # 1,000,000 payload rows
    python bench/bench_constraints.py --quick      # 100,000 rows, a few seconds
    python bench/bench_constraints.py --rows 300000 --repeat 5
"""
import argparse
import os
import sys
import time

import numpy as np
import pandas as pd

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.environ.get("STAGE_DIR", os.path.join(ROOT, "build", "stage")), os.path.join(ROOT, "host")]

from service.core.constraints.brenmoor import CategoricalNumericDistributionConstraint  # noqa: E402
from service.core.constraints.calvaris import NumericDistributionConstraint  # noqa: E402
from service.core.constraints.column import DataColumn  # noqa: E402
from service.core.constraints.util import is_distribution_outlier  # noqa: E402
from service.runtime.indirect_bias.utils.pellorin import IndirectBiasUtil  # noqa: E402

CATEGORIES = ["north", "south", "east", "west"]


def frames(rows, seed=0):
    rng = np.random.RandomState(seed)
    training = pd.DataFrame({"region": rng.choice(CATEGORIES, 20000),
                             "amount": rng.normal(100.0, 15.0, 20000)})
    payload = pd.DataFrame({"region": rng.choice(CATEGORIES, rows),
                            "amount": rng.normal(100.0, 25.0, rows),
                            "scoring_id": np.arange(rows)})
    return training, payload


def result_frame(payload, constraint_id):
    return pd.DataFrame({"scoring_id": payload["scoring_id"].to_numpy(), constraint_id: 0})


# The plain-Python forms of the two checks.
def numeric_check_in_python(self, payload, result_df):
    results = payload[self.columns[0]].apply(
        lambda value: is_distribution_outlier(value, self.content.get("distribution")))
    if sum(results) == 0:
        return {}
    violating = payload.iloc[results.to_numpy()]
    result_df.loc[result_df["scoring_id"].isin(violating["scoring_id"]), self.id] = 1
    return self.get_violation_info("KZBDD9002E", self.columns)


def categorical_check_in_python(self, payload, result_df):
    distribution = self.content.get("distribution", {})
    violated = False
    for key in distribution:
        rows = payload[payload[self.source_column] == key]
        if len(rows) == 0:
            continue
        fitted = distribution[key]
        results = rows[self.target_column].apply(lambda x: is_distribution_outlier(x, fitted))
        if not sum(results):
            continue
        violating = rows.iloc[results.to_numpy()]
        result_df.loc[result_df["scoring_id"].isin(violating["scoring_id"]), self.id] = 1
        violated = True
    if not violated:
        return {}
    return self.get_violation_info("KZBDD9004E", self.columns)


def best_of(repeat, run):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def row(name, ours, plain):
    print("%-58s %9.3f s %9.3f s %7.2fx" % (name, ours, plain, ours / plain), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="100,000 rows, a few seconds")
    parser.add_argument("--rows", type=int, default=None)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    rows = args.rows or (100_000 if args.quick else 1_000_000)

    training, payload = frames(rows)
    numeric = NumericDistributionConstraint()
    numeric.learn_constraints(DataColumn.from_series(training["amount"], False), training)
    categorical = CategoricalNumericDistributionConstraint()
    categorical.learn_constraints(DataColumn.from_series(training["region"], True),
                                  DataColumn.from_series(training["amount"], False), training)

    print("per-value roads, %d payload rows, %d processors" % (rows, os.cpu_count()))
    print("%-58s %11s %11s %8s" % ("road", "library", "plain", "ratio"))
    for name, constraint, in_python in [
            ("NumericDistributionConstraint._check_violations", numeric, numeric_check_in_python),
            ("CategoricalNumericDistributionConstraint._check_violations", categorical,
             categorical_check_in_python)]:
        ours_result, plain_result = result_frame(payload, constraint.id), result_frame(payload, constraint.id)
        assert constraint._check_violations(payload, ours_result) == in_python(constraint, payload, plain_result)
        assert ours_result.equals(plain_result)
        ours = best_of(args.repeat, lambda: constraint._check_violations(payload, result_frame(payload, constraint.id)))
        plain = best_of(args.repeat, lambda: in_python(constraint, payload, result_frame(payload, constraint.id)))
        row(name, ours, plain)

    # One operation per value, against a lambda doing the same thing.
    texts = pd.Series(np.round(np.random.RandomState(1).normal(size=rows), 3).astype(str))
    convert = IndirectBiasUtil.get_numeric_value

    def in_python(value):
        number = float(value)
        return int(number) if number.is_integer() else number

    assert texts.apply(convert).equals(texts.apply(in_python))
    ours = best_of(args.repeat, lambda: texts.apply(convert))
    plain = best_of(args.repeat, lambda: texts.apply(in_python))
    row("Series.apply(IndirectBiasUtil.get_numeric_value)", ours, plain)


if __name__ == "__main__":
    main()
