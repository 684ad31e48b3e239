"""Base class of the data constraints.

Stand-in for the surrounding package's module of the same name, which is not
available in this build; it carries only what the constraint classes use.
"""

import uuid
from abc import ABC, abstractmethod

from service.core.constraints.constants import (
    VIOLATION_MESSAGES,
    ConstraintKind,
    ConstraintName,
)


class DataConstraint(ABC):
    """A constraint learned from training data and checked on scored records.

    A subclass must define the abstract operations in its class body: the set
    of abstract operations is fixed when the class is created, so operations
    attached afterwards still leave the class impossible to instantiate.
    """

    def __init__(self, name, kind):
        # Catches a swapped or mistyped pair early rather than in the JSON.
        if not isinstance(name, ConstraintName):
            raise TypeError("name must be a ConstraintName member, not {!r}".format(name))
        if not isinstance(kind, ConstraintKind):
            raise TypeError("kind must be a ConstraintKind member, not {!r}".format(kind))
        self.name = name
        self.kind = kind
        # Labels the constraint's column in a result frame, so it must be
        # unique across constraints, also of the same name.
        self.id = str(uuid.uuid4())
        self.columns = []
        self.content = {}
        self.constraint_learned = False

    @abstractmethod
    def learn_constraints(self, *args, **kwargs):
        """Learn the constraint from training data."""

    @abstractmethod
    def _check_violations(self, payload, result_df):
        """Mark violating records in result_df; return a violation record or {}."""

    @abstractmethod
    def to_json(self):
        """Return the constraint's JSON dictionary."""

    def from_json(self, json_obj):
        """Restore id, columns and content from a constraint JSON dictionary.

        Name and kind are fixed by the subclass and are not read. The list and
        the dictionary are copied so that two constraints restored from one
        JSON object do not share state.
        """
        self.id = json_obj["id"]
        self.columns = list(json_obj["columns"])
        self.content = dict(json_obj["content"])

    def get_violation_info(self, code, columns):
        """Return the violation record for a message code and the violated columns."""
        try:
            template = VIOLATION_MESSAGES[code]
        except KeyError:
            raise ValueError("Unknown violation message code: {}".format(code)) from None
        columns = list(columns)
        return {
            "code": code,
            "message": template.format(", ".join("'{}'".format(c) for c in columns)),
            "constraint_id": self.id,
            "constraint_name": self.name.value,
            "columns": columns,
        }
