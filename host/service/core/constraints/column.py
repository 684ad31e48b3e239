"""Description of one column of a training data frame.

Stand-in for the surrounding package's module of the same name, which is not
available in this build; it carries only what the constraint classes use.
"""

import numpy as np


class DataColumn:
    """A column's name with the statistics that learning reads.

    value_counts: pandas Series of row counts by category value (missing
        values not counted), most frequent first; None for a numeric column.
    percentiles: the 25th, 50th and 75th percentiles of the non-missing
        values as a list of floats; None for a categorical column or one
        without values.
    """

    def __init__(self, name, value_counts=None, percentiles=None):
        self.name = name
        self.value_counts = value_counts
        self.percentiles = percentiles

    @classmethod
    def from_series(cls, series, categorical):
        """Describe the column `series` of a frame (its name is the column label)."""
        if categorical:
            return cls(series.name, value_counts=series.value_counts(dropna=True))
        values = series.dropna()
        percentiles = None
        if len(values):
            percentiles = [float(p) for p in np.percentile(values, [25, 50, 75])]
        return cls(series.name, percentiles=percentiles)

    def __repr__(self):
        return "DataColumn(name={!r})".format(self.name)
