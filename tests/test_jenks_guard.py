"""The Jenks crash guard against the real library: the same verdict on every input, on every road
through the guard (early answer, full replay, one or several threads, thread start failures)."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STAGE = os.environ.get("STAGE_DIR", os.path.join(ROOT, "build", "stage"))


def run_python(code, *args, env=None):
    """Runs code in a fresh interpreter that sees the built modules; returns the finished process."""
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "host"), STAGE]))
    environment.pop("OMP_NUM_THREADS", None)
    environment.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          env=environment, capture_output=True, text=True)


def make_cases():
    """(values, class count) pairs of every kind of tie the library meets, and some without."""
    rng = np.random.RandomState(20240611)
    cases = []
    for _ in range(60):
        n = int(rng.choice([5, 8, 12, 20, 40, 75, 130]))
        kind = rng.randint(6)
        if kind == 0:    # few distinct whole numbers
            values = rng.randint(0, rng.randint(1, 6), n).astype(float)
        elif kind == 1:  # rounded to a step
            values = np.round(rng.normal(size=n), rng.randint(0, 3))
        elif kind == 2:  # steps below the double precision of a large offset
            values = 1e8 + rng.randint(0, 4, n) * 0.07
        elif kind == 3:  # spreads from tiny to large
            values = rng.normal(size=n) * 10 ** rng.uniform(-9, 3)
        elif kind == 4:  # many ties at the bottom, then whole numbers
            values = np.concatenate([np.full(rng.randint(1, n), rng.randint(5)), rng.randint(0, 50, n)])[:n]
        else:
            values = rng.exponential(size=n)
        cases.append((values.astype(float), int(rng.randint(2, min(n, 12)))))
    # Long columns: many vector blocks, worker threads, and the full replay behind the early answer.
    cases += [
        (rng.randint(18, 90, 3100).astype(float), 4),            # ages: ties at the bottom
        (rng.randint(0, 3, 3300).astype(float), 5),              # three values, five classes
        (np.round(rng.normal(50, 10, 3500), 1), 10),             # rounded to 0.1
        (1e8 + rng.randint(0, 6, 3200) * 0.07, 4),               # below the precision of 1e8
        (rng.normal(size=4100), 10),                             # continuous
        (np.concatenate([np.zeros(2000), rng.exponential(size=1500)]), 6),
        (rng.normal(size=10000), 4),                             # the running sums on threads too
        (rng.randint(0, 40, 10000).astype(float), 4),
    ]
    return cases


@pytest.fixture(scope="module")
def cases_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("jenks") / "cases.npy"
    cases = make_cases()
    holder = np.empty(len(cases), dtype=object)
    for i, (values, count) in enumerate(cases):
        holder[i] = (values, count)
    np.save(path, holder, allow_pickle=True)
    return path, len(cases)


@pytest.fixture(scope="module")
def library_crashes(cases_file):
    """The cases on which the real library takes the process down: each run goes on from the case
    after the one it died on."""
    path, count = cases_file
    runner = """
        import sys
        import jenkspy
        import numpy as np
        cases = np.load(sys.argv[1], allow_pickle=True)
        for i in range(int(sys.argv[2]), len(cases)):
            values, count = cases[i]
            jenkspy.jenks_breaks(values, nb_class=count)
            print(i, flush=True)
    """
    crashed, start = set(), 0
    while start < count:
        done = run_python(runner, path, start)
        assert done.returncode == 0 or done.returncode < 0, done.stderr  # finished, or killed by a signal
        if done.returncode == 0:
            break
        finished = [int(line) for line in done.stdout.split()]
        dead = finished[-1] + 1 if finished else start
        crashed.add(dead)
        start = dead + 1
    return crashed


GUARD_VERDICTS = """
    import os, sys, types
    import numpy as np
    import pandas as pd
    from service.runtime.indirect_bias.utils import jorvath
    from service.runtime.indirect_bias.utils.jorvath import MappingUtil
    if sys.argv[2] == "one-processor":
        os.sched_setaffinity(0, [min(os.sched_getaffinity(0))])
    # The library itself is not called: a cut that gets past the guard gives these breaks.
    jorvath.jenkspy = types.SimpleNamespace(jenks_breaks=lambda values, nb_class: list(range(nb_class + 1)))
    for values, count in np.load(sys.argv[1], allow_pickle=True):
        try:
            MappingUtil.get_numerical_bins(pd.DataFrame({"x": values}), ["x"], bins_count=count)
            print("cut")
        except ValueError as e:
            assert "cannot be cut" in str(e), e
            print("refused")
"""


@pytest.mark.parametrize("road, env", [
    ("default", {}),
    ("default", {"OMP_NUM_THREADS": "1"}),
    ("default", {"OMP_NUM_THREADS": "3"}),
    ("one-processor", {}),
], ids=["all-processors", "omp-1", "omp-3", "affinity-1"])
def test_the_guard_refuses_exactly_what_crashes_the_library(cases_file, library_crashes, road, env):
    path, count = cases_file
    done = run_python(GUARD_VERDICTS, path, road, env=env)
    assert done.returncode == 0, done.stderr
    verdicts = done.stdout.split()
    assert len(verdicts) == count
    refused = {i for i, verdict in enumerate(verdicts) if verdict == "refused"}
    assert refused == library_crashes
    assert 0 < len(refused) < count


def test_the_work_goes_on_when_threads_cannot_start(cases_file, library_crashes):
    # With the address space capped just above what the process holds, thread stacks cannot be
    # mapped: the caller's thread does their share, and the verdicts stay the same.
    path, count = cases_file
    done = run_python("""
        import resource, sys, threading, types
        import numpy as np
        import pandas as pd
        from service.runtime.indirect_bias.utils import jorvath
        from service.runtime.indirect_bias.utils.jorvath import MappingUtil
        jorvath.jenkspy = types.SimpleNamespace(jenks_breaks=lambda values, nb_class: list(range(nb_class + 1)))
        cases = np.load(sys.argv[1], allow_pickle=True)
        frames = [(pd.DataFrame({"x": values}), count) for values, count in cases]
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + (4 << 20), resource.RLIM_INFINITY))
        try:
            threading.Thread(target=lambda: None).start()
            print("a thread started")
        except RuntimeError:
            print("no thread starts")
        for frame, count in frames:
            try:
                MappingUtil.get_numerical_bins(frame, ["x"], bins_count=count)
                print("cut")
            except ValueError:
                print("refused")
    """, path)
    assert done.returncode == 0, done.stderr
    first, *verdicts = done.stdout.split("\n")[:-1]
    assert first == "no thread starts"
    assert {i for i, verdict in enumerate(verdicts) if verdict == "refused"} == library_crashes


def test_other_threads_run_while_the_guard_computes_and_its_threads_are_gone_after():
    # Only while the guard holds the interpreter lock released can the counting thread run: the
    # switch interval is far longer than the few steps between the start signal and the call.
    done = run_python("""
        import os, sys, threading
        import numpy as np
        import pandas as pd
        from service.runtime.indirect_bias.utils.jorvath import MappingUtil
        frame = pd.DataFrame({"age": np.random.RandomState(0).randint(18, 90, 30000)})
        sys.setswitchinterval(0.05)
        go, stop, counted = threading.Event(), threading.Event(), [0]
        def count():
            go.wait()
            while not stop.is_set():
                counted[0] += 1
        counter = threading.Thread(target=count)
        counter.start()
        tasks = len(os.listdir("/proc/self/task"))
        go.set()
        bins = MappingUtil.get_numerical_bins(frame, ["age"], bins_count=10)
        seen = counted[0]
        print(len(os.listdir("/proc/self/task")) == tasks)
        stop.set()
        counter.join()
        print(seen > 0, len(bins["age"]))
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "True", "10"]


def test_the_guard_reads_the_values_as_doubles_it_asked_numpy_for():
    # The values reach the guard as numpy's own float64 array, whatever the module namespace's
    # numpy helpers have become; int64 and float64 columns of the same values get one verdict.
    done = run_python("""
        import numpy as np
        import pandas as pd
        from service.runtime.indirect_bias.utils.jorvath import MappingUtil
        np.ascontiguousarray = lambda *args, **kwargs: np.zeros(2, dtype=np.int8)
        for values in ([7] * 10, [0, 1, 2, 2, 2, 2, 2, 2, 2], list(range(12))):
            for dtype in ("int64", "float64"):
                frame = pd.DataFrame({"x": np.array(values, dtype=dtype)})
                try:
                    print(len(MappingUtil.get_numerical_bins(frame, ["x"], bins_count=4)["x"]), end=" ")
                except ValueError:
                    print("refused", end=" ")
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["refused", "refused", "refused", "refused", "4", "4"]
