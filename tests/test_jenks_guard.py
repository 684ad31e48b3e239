"""The Jenks replay against the real library: the same breaks, bit for bit, where the library's own
function is the module's, and the same crash verdict on every road through the guard (early
answer, full replay, one or several threads, thread start failures, every vector width), in every
floating-point environment the library may compute in."""

import contextlib
import functools
import os
import subprocess
import sys
import textwrap
import types

import jenkspy
import numpy as np
import pandas as pd
import pytest

from service.runtime.indirect_bias.utils import jorvath, pellorin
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

# The library computes in the floating-point environment of the thread that calls it, with SSE
# arithmetic: under its MXCSR. fesetround sets MXCSR and the x87 control word alike; the
# "-mxcsr" ones set MXCSR alone (fegetround, which reads the x87 word, still says to nearest).
# Name: (fesetround's mode or None, MXCSR bits set).
ENVIRONMENTS = {
    "to-nearest": (None, 0),
    "upward": (0x800, 0),
    "upward-mxcsr": (None, 0x4000),
    "downward": (0x400, 0),
    "flush-to-zero-mxcsr": (None, 0x8040),  # flush-to-zero and denormals-are-zero
}
SET_ENVIRONMENT = """
    import ctypes, struct
    libc = ctypes.CDLL(None)
    rounding, bits = %r[sys.argv[2]]
    if rounding is not None:
        assert libc.fesetround(rounding) == 0
    if bits:
        env = ctypes.create_string_buffer(32)  # glibc's fenv_t on x86-64, MXCSR at byte 28
        assert libc.fegetenv(env) == 0
        struct.pack_into("I", env, 28, struct.unpack_from("I", env, 28)[0] | bits)
        assert libc.fesetenv(env) == 0 and libc.fegetround() == 0
    env = ctypes.create_string_buffer(32)
    assert libc.fegetenv(env) == 0
    assert struct.unpack_from("I", env, 28)[0] & 0xe040 == bits | (rounding or 0) << 3
""" % (ENVIRONMENTS,)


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


def save_cases(path, cases):
    holder = np.empty(len(cases), dtype=object)
    for i, case in enumerate(cases):
        holder[i] = case
    np.save(path, holder, allow_pickle=True)
    return path, len(cases)


@pytest.fixture(scope="module")
def cases_file(tmp_path_factory):
    return save_cases(tmp_path_factory.mktemp("jenks") / "cases.npy", make_cases())


# Ranges [b(i) + 1, b(i + 1)] of breaks, each bound with its type and the bytes of its value
# (float.hex computes, and so would lose subnormals to denormals-are-zero).
SHOW = """
    import struct
    def show(ranges):
        return " ".join(f"{type(low).__name__}:{struct.pack('<d', low).hex()},"
                        f"{type(high).__name__}:{struct.pack('<d', high).hex()}" for low, high in ranges)
"""

# Each case's outcome with the real library, in the environment named by argv[2]: its ranges
# (computed from its breaks as the cutting operations compute them), its error, or "crash" where
# it takes the process down (each case runs in a child process forked for it).
LIBRARY_OUTCOMES = script("""
    import os, sys
    import jenkspy
    import numpy as np
    import pandas as pd
""", SHOW, SET_ENVIRONMENT, """
    for i, (values, count) in enumerate(np.load(sys.argv[1], allow_pickle=True)):
        values = pd.DataFrame({"x": values})["x"].dropna().to_numpy()
        read, write = os.pipe()
        child = os.fork()
        if child == 0:
            try:
                breaks = jenkspy.jenks_breaks(values, nb_class=count)
                text = show([breaks[j] + 1, breaks[j + 1]] for j in range(len(breaks) - 1))
            except (TypeError, ValueError) as e:
                text = f"error {type(e).__name__}: {e}"
            os.write(write, text.encode())
            os._exit(0)
        os.close(write)
        with os.fdopen(read, "rb") as pipe:
            text = pipe.read().decode()
        _, status = os.waitpid(child, 0)
        print(i, text if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0 else "crash")
""")


@pytest.fixture(scope="module")
def library_outcomes():
    """The outcome of each case of a cases file with the real library, by floating-point
    environment."""
    found = {}

    def outcomes(cases, environment):
        path, count = cases
        if (path, environment) not in found:
            done = run_python(LIBRARY_OUTCOMES, path, environment)
            assert done.returncode == 0, done.stderr
            lines = [line.split(" ", 1) for line in done.stdout.splitlines()]
            assert [int(i) for i, _ in lines] == list(range(count))
            found[path, environment] = [text for _, text in lines]
        return found[path, environment]
    return outcomes


@pytest.fixture(scope="module")
def library_crashes(cases_file, library_outcomes):
    """For a floating-point environment, the cases on which the real library takes the process
    down."""
    return lambda environment: {i for i, outcome in enumerate(library_outcomes(cases_file, environment))
                                if outcome == "crash"}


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

GUARD_VERDICTS = script(GUARD_VERDICT, SET_ENVIRONMENT, """
    import os
    if sys.argv[3] == "one-processor":
        os.sched_setaffinity(0, [min(os.sched_getaffinity(0))])
    for values, count in np.load(sys.argv[1], allow_pickle=True):
        print(verdict(pd.DataFrame({"x": values}), count))
""")


@pytest.mark.parametrize("environment", sorted(ENVIRONMENTS))
@pytest.mark.parametrize("road, env", [
    ("default", {}),
    ("default", {"OMP_NUM_THREADS": "1"}),
    ("default", {"OMP_NUM_THREADS": "3"}),
    ("one-processor", {}),
], ids=["all-processors", "omp-1", "omp-3", "affinity-1"])
def test_the_guard_refuses_exactly_what_crashes_the_library(cases_file, library_crashes, road, env, environment):
    # The guard's road, where the module's jenks_breaks is not the library's own. Outside rounding
    # to nearest without flushing, it replays every case in full, on the worker threads as well.
    path, count = cases_file
    done = run_python(GUARD_VERDICTS, path, environment, road, env=env)
    assert done.returncode == 0, done.stderr
    verdicts = done.stdout.split()
    assert len(verdicts) == count
    refused = {i for i, verdict in enumerate(verdicts) if verdict == "refused"}
    assert refused == library_crashes(environment)
    assert 0 < len(refused) < count


def differential_cases():
    """(values, class count) of every kind of column the library meets, whole numbers as int64."""
    rng = np.random.RandomState(20270101)
    top = 2 ** 53
    kinds = [
        (rng.normal(50, 10, 300), (1, 2, 3, 10, 64, 65)),                      # continuous
        (np.round(rng.normal(50, 10, 400), 1), (3, 10)),                       # rounded to 0.1
        (rng.randint(18, 90, 500), (2, 4, 10)),                                # ages
        (rng.poisson(3, 400), (3, 10)),                                        # counts
        (np.r_[np.zeros(150), rng.exponential(size=150)], (4, 10)),            # ties at the bottom
        (np.r_[rng.exponential(size=150), np.full(150, 9.5)], (4, 10)),        # ties at the top
        (rng.choice([-0.0, 0.0, 0.5, 1.0, -1.5], 200), (2, 3, 4)),             # signed zeros
        (np.array([-0.0, 0.0, 0.0, -0.0, 1.0, 2.0, 1.0, 0.0, -0.0, 3.0, -0.0]), (2, 3, 4)),
        (rng.uniform(0.5, 2, 50) * 1e154, (3,)),                               # squares overflow
        (rng.uniform(0.5, 2, 50) * 1e300, (3,)),
        (np.array([top, -top, 0, 1, top - 1, 1 - top, 5, top, -top, 3]), (3, 4)),   # int64 at 2 ** 53
        (np.array([top, -top, 0, 1, top - 1, 1 - top, 5, top, -top, 3], dtype=float), (3,)),
        (np.array([top + 1, 0, 1, 2, 3, 4]), (3,)),                            # int64 beyond it
        (4e15 + rng.randint(0, 8, 300), (3, 10)),                              # spreads below the
        (1e8 + rng.randint(0, 4, 300) * 0.07, (3, 4)),                         # double precision
        (rng.normal(size=11), (10,)),                                          # n = k + 1
        (rng.normal(size=66), (65,)),
        (rng.randint(0, 3, 4), (3,)),
        (rng.normal(size=60) * 1e-160, (3, 4)),                                # squares subnormal
        (rng.normal(size=40) * 1e-310, (3,)),                                  # values subnormal,
        (np.array([3e-310, -1e-310, 2e-310, -0.0, 5, 6, 7, 10, 11, 12, 0.0]), (3,)),  # as zeros
        (np.array([5, 3e-310, 6, 1e-310, 7, 10, 2e-310, 11, 12, 20, 21, 22]), (4,)),  # under DAZ
        (np.array([float.fromhex(h) for h in TIES_ROUNDED_UPWARD]), (3,)),
        (np.array([1.0, 2.0, np.inf, 3.0, 4.0, 5.0]), (3,)),                   # not finite
        (rng.normal(size=10000), (4,)),                                        # long: worker threads
        (rng.randint(18, 90, 4000), (10,)),
        (np.round(rng.normal(50, 10, 3000), 1), (10,)),
    ]
    return [(values, count) for values, counts in kinds for count in counts]


@pytest.fixture(scope="module")
def differential_file(tmp_path_factory):
    return save_cases(tmp_path_factory.mktemp("jenks") / "differential.npy", differential_cases())


# The product's ranges (get_numerical_bins) of each case, first on one thread, then on all.
PRODUCT_OUTCOMES = script("""
    import os, sys
    import numpy as np
    import pandas as pd
    from service.runtime.indirect_bias.utils.jorvath import MappingUtil
""", SHOW, SET_ENVIRONMENT, """
    cases = np.load(sys.argv[1], allow_pickle=True)
    for threads in ("1", None):
        if threads:
            os.environ["OMP_NUM_THREADS"] = threads
        else:
            del os.environ["OMP_NUM_THREADS"]
        for i, (values, count) in enumerate(cases):
            try:
                text = show(MappingUtil.get_numerical_bins(pd.DataFrame({"x": values}), ["x"], bins_count=count)["x"])
            except (TypeError, ValueError) as e:
                text = "crash" if "cannot be cut" in str(e) else f"error {type(e).__name__}: {e}"
            print(threads, i, text)
""")


def processor_flags():
    with open("/proc/cpuinfo") as info:
        return next(line for line in info if line.startswith("flags")).split()


# Vector widths, narrowed through the C library's own processor tunables.
WIDTHS = {"widest": "", "avx2": "glibc.cpu.hwcaps=-AVX512F", "sse2": "glibc.cpu.hwcaps=-AVX512F,-AVX2"}


@pytest.mark.parametrize("width", [w for w, needs in [("widest", None), ("avx2", "avx512f"), ("sse2", "avx2")]
                                   if needs is None or needs in processor_flags()])
@pytest.mark.parametrize("environment", sorted(ENVIRONMENTS))
def test_the_breaks_are_the_librarys_bit_for_bit(differential_file, library_outcomes, environment, width):
    # The library's own function: the product computes its breaks. Same ranges, every bound a
    # Python float with the same bits (the sign of zero too), the same errors, and a refusal
    # exactly where the library crashes.
    path, count = differential_file
    expected = library_outcomes(differential_file, environment)
    done = run_python(PRODUCT_OUTCOMES, path, environment, env={"GLIBC_TUNABLES": WIDTHS[width]})
    assert done.returncode == 0, done.stderr
    lines = [line.split(" ", 2) for line in done.stdout.splitlines()]
    assert [(threads, int(i)) for threads, i, _ in lines] == [(t, i) for t in ("1", "None") for i in range(count)]
    for threads in ("1", "None"):
        got = [text for t, _, text in lines if t == threads]
        assert {i: (got[i], expected[i]) for i in range(count) if got[i] != expected[i]} == {}
    outcomes = {text.split(" ")[0] if text[:5] in ("crash", "error") else "ranges" for text in expected}
    assert outcomes == {"crash", "error", "ranges"}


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


def cut_everywhere(frame, count):
    """Every operation that cuts column x into Jenks ranges, on one frame."""
    return [
        MappingUtil.get_numerical_bins(frame, ["x"], bins_count=count),
        MappingUtil.get_bins_mapping(frame, "x", bins_count=count),
        IndirectBiasUtil.get_distinct_attribute_values(frame, "x"),
        MappingUtil.get_indirect_majority_minority_for_categorical_attr(frame, "g", ["x"], ["a"], ["b"]),
    ]


@contextlib.contextmanager
def library_code_runs():
    """The names of the library's Python functions that run inside the block."""
    called = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename == jenkspy.core.__file__:
            called.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        yield called
    finally:
        sys.setprofile(None)


@pytest.fixture
def stand_in(monkeypatch):
    """Puts in the modules' place of jenkspy one whose jenks_breaks calls the library."""
    def install():
        library = types.SimpleNamespace(jenks_breaks=lambda values, nb_class: jenkspy.jenks_breaks(values, nb_class))
        monkeypatch.setattr(jorvath, "jenkspy", library)
        monkeypatch.setattr(pellorin, "jenkspy", library)
    return install


@pytest.fixture
def tied_frame():
    rng = np.random.RandomState(5)
    return pd.DataFrame({"x": rng.randint(18, 90, 600), "g": rng.choice(["a", "b"], 600)})


def test_the_librarys_own_function_is_not_called_and_its_results_stay(stand_in, tied_frame):
    # Through a stand-in that calls the library, every operation gives what it gives when the
    # library's own function is the module's, whose code then does not run at all.
    with library_code_runs() as called:
        replayed = cut_everywhere(tied_frame, 4)
    assert called == []
    stand_in()
    assert cut_everywhere(tied_frame, 4) == replayed


@pytest.mark.parametrize("dtype, count", [
    ("int32", 4), ("uint8", 4), ("uint64", 4), ("float32", 4), ("float16", 4), ("bool", 1),
])
def test_columns_of_other_numeric_types_are_replayed_alike(stand_in, dtype, count):
    # The mapping cuts a column of any type: numpy's doubles of these are the library's.
    rng = np.random.RandomState(3)
    values = rng.randint(0, 2, 250) if dtype == "bool" else rng.permutation(250)
    frame = pd.DataFrame({"x": values.astype(dtype)})
    with library_code_runs() as called:
        replayed = MappingUtil.get_bins_mapping(frame, "x", bins_count=count)
    assert called == [] and len(replayed) == count
    stand_in()
    assert MappingUtil.get_bins_mapping(frame, "x", bins_count=count) == replayed


@pytest.mark.parametrize("also_in_core", [False, True], ids=["package", "package-and-core"])
def test_a_wrapped_jenks_breaks_is_called_with_the_librarys_arguments(monkeypatch, tied_frame, also_in_core):
    # A wrapper (functools.wraps copies the library function's names) is called, as the module
    # names it, with the values and class count the library would get.
    replayed = cut_everywhere(tied_frame, 4)
    calls = []
    original = jenkspy.jenks_breaks

    @functools.wraps(original)
    def logged(values, nb_class):
        calls.append((values, nb_class))
        return original(values, nb_class=nb_class)

    monkeypatch.setattr(jenkspy, "jenks_breaks", logged)
    if also_in_core:
        monkeypatch.setattr(jenkspy.core, "jenks_breaks", logged)
    assert cut_everywhere(tied_frame, 4) == replayed
    groups = [tied_frame["x"]] * 3 + [tied_frame["x"][tied_frame["g"] == g] for g in ("a", "b")]
    assert len(calls) == len(groups)
    for (values, count), column in zip(calls, groups):
        assert type(values) is np.ndarray and values.dtype == np.int64 and list(values) == list(column)
        assert count == 4 and type(count) is int


ERRORS = [
    ("not finite", [1.0, 2.0, np.inf, 3.0, 4.0, 5.0], 4, sorted(CUTS)),
    ("2**53+1", [2 ** 53 + 1, 0, 1, 2, 3, 4], 4, sorted(CUTS)),
    ("count >= values", [1.0, 2.0, 3.0, 4.0, 5.0], 5, ["get_numerical_bins"]),
    ("float count", [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], 4.5, ["get_numerical_bins", "get_bins_mapping"]),
    ("texts", ["a", "b", "c", "d", "e", "f"], 4, ["get_bins_mapping"]),
]


@pytest.mark.parametrize("values, count, operations", [case[1:] for case in ERRORS], ids=[case[0] for case in ERRORS])
def test_the_librarys_errors_reach_the_caller_unchanged(values, count, operations):
    frame = pd.DataFrame({"x": values})
    with pytest.raises(Exception) as expected:
        jenkspy.jenks_breaks(frame["x"].to_numpy(), nb_class=count)
    cuts = {
        "get_numerical_bins": lambda: MappingUtil.get_numerical_bins(frame, ["x"], bins_count=count),
        "get_bins_mapping": lambda: MappingUtil.get_bins_mapping(frame, "x", bins_count=count),
        "get_distinct_attribute_values": lambda: IndirectBiasUtil.get_distinct_attribute_values(frame, "x"),
    }
    for operation in operations:
        with pytest.raises(type(expected.value)) as raised:
            cuts[operation]()
        assert str(raised.value) == str(expected.value), operation
