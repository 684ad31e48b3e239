"""Distribution helpers of the constraint framework.

Stand-in for the surrounding package's module of the same name, which is not
available in this build; it carries only what the constraint classes use.

A distribution description is a plain dictionary that json encodes:
    {"name": scipy.stats distribution name,
     "parameters": {"loc": float, "scale": float},
     "ks_statistic": float (Kolmogorov-Smirnov distance of the fit),
     "bounds": [low, high]}
A value outside "bounds" is an outlier.
"""

import math

import numpy as np
from scipy import stats

# Tried in this order; on equal fit quality the earlier one wins.
CANDIDATE_DISTRIBUTIONS = ("norm", "uniform", "expon")

# Probability left outside the bounds in each tail of the fitted distribution.
OUTLIER_TAIL = 0.001

# Multiple of the interquartile range beyond the quartiles that counts as outlying.
IQR_FACTOR = 1.5


def remove_outliers(values, percentiles):
    """Return the values that lie within IQR_FACTOR interquartile ranges of the quartiles.

    values: series or array of non-missing numbers.
    percentiles: the 25th, 50th and 75th percentiles of the values, in this
        order (only the first and the last are read); None to compute them.
    A series comes back as a series with its index, anything else as an array.
    """
    if not hasattr(values, "dtype"):
        values = np.asarray(values)
    numbers = np.asarray(values, dtype=float)
    if percentiles is None:
        if numbers.size == 0:
            return values
        percentiles = np.percentile(numbers, [25, 50, 75])
    q1, q3 = float(percentiles[0]), float(percentiles[-1])
    spread = IQR_FACTOR * (q3 - q1)
    keep = (numbers >= q1 - spread) & (numbers <= q3 + spread)
    return values[keep]


def _fit(name, numbers):
    distribution = getattr(stats, name)
    with np.errstate(all="ignore"):
        loc, scale = (float(p) for p in distribution.fit(numbers))
        if not (math.isfinite(loc) and math.isfinite(scale) and scale > 0):
            return None
        frozen = distribution(loc=loc, scale=scale)
        statistic = float(stats.kstest(numbers, frozen.cdf).statistic)
        # Values seen in the cleaned training data are never outliers.
        low = min(float(frozen.ppf(OUTLIER_TAIL)), float(numbers.min()))
        high = max(float(frozen.ppf(1 - OUTLIER_TAIL)), float(numbers.max()))
    if not all(math.isfinite(x) for x in (statistic, low, high)):
        return None
    return {
        "name": name,
        "parameters": {"loc": loc, "scale": scale},
        "ks_statistic": statistic,
        "bounds": [low, high],
    }


def get_best_distribution(values):
    """Return the description of the best-fitting candidate, or None.

    The best fit is the one with the smallest Kolmogorov-Smirnov distance.
    None when the values hold fewer than two distinct finite numbers, or no
    candidate gives a usable fit.
    """
    numbers = np.asarray(values, dtype=float)
    numbers = numbers[np.isfinite(numbers)]
    if np.unique(numbers).size < 2:
        return None
    best = None
    for name in CANDIDATE_DISTRIBUTIONS:
        fit = _fit(name, numbers)
        if fit is not None and (best is None or fit["ks_statistic"] < best["ks_statistic"]):
            best = fit
    return best


def is_distribution_outlier(value, distribution):
    """Return True when value lies outside the bounds of the description.

    A missing value, a value that is not a number, no description (None) or
    a description without bounds gives False: the distribution says nothing
    about them.
    """
    if not distribution or "bounds" not in distribution:
        return False
    try:
        number = float(value)
    except (TypeError, ValueError):
        return False
    if math.isnan(number):
        return False
    low, high = distribution["bounds"]
    return bool(number < low or number > high)
