import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STAGE = os.environ.get("STAGE_DIR", os.path.join(ROOT, "build", "stage"))


def _env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "host"), STAGE]))


def _run_python(code, timeout=120):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=_env(),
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


@pytest.fixture
def started_python():
    """Starts code in a fresh interpreter that sees the built modules and returns the running
    process, its output on text pipes; every process it started is killed when the test ends."""
    started = []

    def start(code):
        process = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=_env(),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        started.append(process)
        return process

    yield start
    for process in started:
        process.kill()
        process.communicate()
