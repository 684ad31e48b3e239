"""The Jenks crash guard against the real library: the same verdict on every input, on every road
through the guard (early answer, full replay, one or several threads, thread start failures), in
the rounding modes the library may compute in."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

from service.runtime.indirect_bias.utils.jorvath import MappingUtil
from service.runtime.indirect_bias.utils.pellorin import IndirectBiasUtil

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STAGE = os.environ.get("STAGE_DIR", os.path.join(ROOT, "build", "stage"))


def run_python(code, *args, env=None):
    """Runs code in a fresh interpreter that sees the built modules; returns the finished process."""
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "host"), STAGE]))
    environment.pop("OMP_NUM_THREADS", None)
    environment.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          env=environment, capture_output=True, text=True)


def script(*parts):
    """One program from parts, each indented in its own way."""
    return "".join(textwrap.dedent(part) for part in parts)


BEYOND_DOUBLES = [[2 ** 53 + 1] * 10, [-(2 ** 53 + 1)] * 10, [2 ** 53 + 1] * 2 + [0] * 8]
TIES_ROUNDED_UPWARD = ["-0x1.3988e13ecd9a1p-26", "-0x1.3988e13ecd9a1p-26", "0x0p+0", "0x1.c478c0f0e93fdp-57"]

# fesetround's modes on x86-64: the library computes in the mode of the thread that calls it.
ROUNDING = {"to-nearest": 0x000, "upward": 0x800}
SET_ROUNDING = """
    import ctypes
    libc = ctypes.CDLL(None)
    assert libc.fesetround(int(sys.argv[2])) == 0 and libc.fegetround() == int(sys.argv[2])
"""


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
    # Integers beyond doubles, which the library refuses with its own error, though as doubles
    # these are 2 ** 53 and would crash it.
    big = 2 ** 53 + 1
    cases += [(np.array(values, dtype="int64"), 4) for values in BEYOND_DOUBLES]
    cases += [
        (np.array([big] * 10, dtype="uint64"), 4),  # compared through its double: refused upward only
        (np.array([big + 1] * 10, dtype="uint64"), 4),
        (np.array([7] * 10, dtype="int32"), 4),
        (np.array([big] * 10, dtype=np.longdouble), 4),
        (np.array([7] * 10, dtype=np.longdouble), 4),
        (np.array([7] * 10, dtype=object), 4),  # numpy cannot test objects for finiteness
    ]
    # Ties at the bottom that the early answer, sound under rounding to nearest only, lets pass
    # when rounding upward.
    cases.append((np.array([float.fromhex(h) for h in TIES_ROUNDED_UPWARD]), 3))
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
    """For a rounding mode, the cases on which the real library takes the process down: each run
    goes on from the case after the one it died on. A case it refuses with an error is done."""
    path, count = cases_file
    runner = script("""
        import sys
        import jenkspy
        import numpy as np
    """, SET_ROUNDING, """
        cases = np.load(sys.argv[1], allow_pickle=True)
        for i in range(int(sys.argv[3]), len(cases)):
            values, count = cases[i]
            try:
                jenkspy.jenks_breaks(values, nb_class=count)
            except (TypeError, ValueError):
                pass
            print(i, flush=True)
    """)
    found = {}

    def crashes(rounding):
        if rounding not in found:
            crashed, start = set(), 0
            while start < count:
                done = run_python(runner, path, ROUNDING[rounding], start)
                # finished, or killed by a signal
                assert done.returncode == 0 or done.returncode < 0, done.stderr
                if done.returncode == 0:
                    break
                finished = [int(line) for line in done.stdout.split()]
                dead = finished[-1] + 1 if finished else start
                crashed.add(dead)
                start = dead + 1
            found[rounding] = crashed
        return found[rounding]
    return crashes


GUARD_VERDICT = """
    import sys, types
    import numpy as np
    import pandas as pd
    from service.runtime.indirect_bias.utils import jorvath
    from service.runtime.indirect_bias.utils.jorvath import MappingUtil
    # The library itself is not called: a cut that gets past the guard gives these breaks.
    cuts = []
    def jenks_breaks(values, nb_class):
        cuts.append(nb_class)
        return list(range(nb_class + 1))
    jorvath.jenkspy = types.SimpleNamespace(jenks_breaks=jenks_breaks)

    def verdict(frame, count):
        if frame["x"].dtype in (np.int64, np.float64):
            try:
                MappingUtil.get_numerical_bins(frame, ["x"], bins_count=count)
                return "cut"
            except ValueError as e:
                assert "cannot be cut" in str(e), e
                return "refused"
        # Only the mapping cuts a column of another type; it gives no ranges for a refused one.
        del cuts[:]
        MappingUtil.get_bins_mapping(frame, "x", bins_count=count)
        return "cut" if cuts else "refused"
"""

GUARD_VERDICTS = script(GUARD_VERDICT, SET_ROUNDING, """
    import os
    if sys.argv[3] == "one-processor":
        os.sched_setaffinity(0, [min(os.sched_getaffinity(0))])
    for values, count in np.load(sys.argv[1], allow_pickle=True):
        print(verdict(pd.DataFrame({"x": values}), count))
""")


@pytest.mark.parametrize("rounding", sorted(ROUNDING))
@pytest.mark.parametrize("road, env", [
    ("default", {}),
    ("default", {"OMP_NUM_THREADS": "1"}),
    ("default", {"OMP_NUM_THREADS": "3"}),
    ("one-processor", {}),
], ids=["all-processors", "omp-1", "omp-3", "affinity-1"])
def test_the_guard_refuses_exactly_what_crashes_the_library(cases_file, library_crashes, road, env, rounding):
    # Upward, the guard replays every case in full, on the worker threads as well.
    path, count = cases_file
    done = run_python(GUARD_VERDICTS, path, ROUNDING[rounding], road, env=env)
    assert done.returncode == 0, done.stderr
    verdicts = done.stdout.split()
    assert len(verdicts) == count
    refused = {i for i, verdict in enumerate(verdicts) if verdict == "refused"}
    assert refused == library_crashes(rounding)
    assert 0 < len(refused) < count


def test_the_work_goes_on_when_threads_cannot_start(cases_file, library_crashes):
    # With the address space capped just above what the process holds, thread stacks cannot be
    # mapped: the caller's thread does their share, and the verdicts stay the same.
    path, count = cases_file
    done = run_python(script(GUARD_VERDICT, """
        import resource, threading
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
            print(verdict(frame, count))
    """), path)
    assert done.returncode == 0, done.stderr
    first, *verdicts = done.stdout.split("\n")[:-1]
    assert first == "no thread starts"
    assert {i for i, verdict in enumerate(verdicts) if verdict == "refused"} == library_crashes("to-nearest")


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


CUTS = {
    "get_numerical_bins": lambda frame: MappingUtil.get_numerical_bins(frame, ["x"], bins_count=4),
    "get_bins_mapping": lambda frame: MappingUtil.get_bins_mapping(frame, "x"),
    "get_distinct_attribute_values": lambda frame: IndirectBiasUtil.get_distinct_attribute_values(frame, "x"),
}


@pytest.mark.parametrize("operation", sorted(CUTS))
@pytest.mark.parametrize("values", BEYOND_DOUBLES, ids=["2**53+1", "-(2**53+1)", "two-of-2**53+1"])
def test_integers_beyond_doubles_get_the_librarys_own_error(operation, values):
    # The guard leaves them to the library, which refuses them before its computation starts.
    with pytest.raises(ValueError, match="integers that will overflow"):
        CUTS[operation](pd.DataFrame({"x": np.array(values, dtype="int64")}))
