"""Explain configuration.

Stand-in for the surrounding package's module of the same name, which is not
available in this build. The explainers only pass the configuration on and read
nothing of it, so the stand-in is a bare type.
"""


class ExplainConfig:
    """The configuration of an explanation request."""
