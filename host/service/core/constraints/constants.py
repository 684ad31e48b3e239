"""Enumerations of the constraint framework.

Stand-in for the surrounding package's module of the same name, which is not
available in this build; it carries only what the constraint classes use.
"""

from enum import Enum


class ConstraintName(Enum):
    """Which constraint a constraint object is; the value goes into its JSON."""

    CALVARIS = "calvaris"
    CAT_NUM_DISTRIBUTION_CONSTRAINT = "cat_num_distribution_constraint"


class ConstraintKind(Enum):
    """How many columns a constraint spans; the value goes into its JSON."""

    SINGLE_COLUMN = "single_column"
    TWO_COLUMN = "two_column"


# Texts of the violation records, by message code; "{}" takes the column names.
VIOLATION_MESSAGES = {
    "KZBDD9002E": "Values of column {} lie outside the distribution learned from the training data.",
    "KZBDD9004E": "Values of columns {} lie outside the distribution learned per category from the training data.",
}
