"""Constraint manager: learns the data constraints of a training data frame.

Stand-in for the surrounding package's module of the same name, which is not
available in this build; it carries only what the drift trainer uses.
"""

import sys

import numpy as np
from tqdm import tqdm

from service.core.constraints.column import DataColumn


class DataConstraintSet:
    """The constraints learned from one training frame, in learning order."""

    def __init__(self, constraints=None):
        self.constraints = list(constraints or [])

    def __len__(self):
        return len(self.constraints)

    def __iter__(self):
        return iter(self.constraints)

    def to_json(self):
        return {"constraints": [constraint.to_json() for constraint in self.constraints]}


def _is_numeric(series):
    # Booleans are numbers to numpy but carry no distribution worth learning.
    dtype = series.dtype
    return np.issubdtype(dtype, np.number) and not np.issubdtype(dtype, np.bool_)


class DataConstraintMgr:
    """Learns distribution constraints for the feature columns of a frame."""

    def learn_constraints(
        self,
        training_data_frame,
        feature_columns,
        categorical_columns,
        progress_bar=True,
        enable_two_col_learner=True,
        categorical_unique_threshold=0.8,
        debug=False,
    ):
        """Learn the constraints of the feature columns and return the constraint set.

        Every numeric feature column that is not categorical gets a numeric
        distribution constraint. With enable_two_col_learner, every pair of a
        categorical column and such a numeric column gets a categorical-numeric
        distribution constraint, except for categorical columns whose share of
        unique values among their non-missing rows exceeds
        categorical_unique_threshold. Only constraints that learned something
        are kept. debug prints one line per constraint and hides the progress bar.
        """
        # Imported here so that the manager loads without the constraint modules.
        from service.core.constraints.brenmoor import CategoricalNumericDistributionConstraint
        from service.core.constraints.calvaris import NumericDistributionConstraint

        declared = set(categorical_columns or [])
        categorical = [c for c in feature_columns if c in declared]
        numeric = [
            c for c in feature_columns
            if c not in declared and _is_numeric(training_data_frame[c])
        ]
        sources = []
        if enable_two_col_learner:
            for name in categorical:
                values = training_data_frame[name].dropna()
                if len(values) and values.nunique() / len(values) <= categorical_unique_threshold:
                    sources.append(name)

        columns = {
            name: DataColumn.from_series(training_data_frame[name], name in categorical)
            for name in numeric + sources
        }
        tasks = [(name,) for name in numeric]
        tasks += [(source, target) for source in sources for target in numeric]

        learned = []
        for task in tqdm(tasks, file=sys.stdout, dynamic_ncols=True,
                         disable=not progress_bar or debug, desc="Learning constraints"):
            if len(task) == 1:
                constraint = NumericDistributionConstraint()
                constraint.learn_constraints(columns[task[0]], training_data_frame)
            else:
                constraint = CategoricalNumericDistributionConstraint()
                constraint.learn_constraints(columns[task[0]], columns[task[1]], training_data_frame)
            if debug:
                print("{} {}: learned={}".format(
                    constraint.name.value, list(task), constraint.constraint_learned))
            if constraint.constraint_learned:
                learned.append(constraint)
        return DataConstraintSet(learned)
