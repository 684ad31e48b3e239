import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STAGE = os.environ.get("STAGE_DIR", os.path.join(ROOT, "build", "stage"))


@pytest.fixture
def python_in_subprocess():
    """Runs code in a fresh interpreter that sees the built modules; returns its standard output."""

    def run(code):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "host"), STAGE]))
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                              capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        return done.stdout

    return run
