import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STAGE = os.environ.get("STAGE_DIR", os.path.join(ROOT, "build", "stage"))


def _run_python(code, timeout=120):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "host"), STAGE]))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=timeout)


@pytest.fixture
def python_in_subprocess():
    """Runs code in a fresh interpreter that sees the built modules; returns its standard output."""

    def run(code):
        done = _run_python(code)
        assert done.returncode == 0, done.stderr
        return done.stdout

    return run


@pytest.fixture
def python_process():
    """Runs code in a fresh interpreter that sees the built modules; returns the finished process,
    whose exit status shows a signal that ended it."""
    return _run_python
