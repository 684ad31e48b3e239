"""The process around the modules: interpreter exit with threads inside operations, green threads
switching inside callbacks, subinterpreters. Each case runs in fresh interpreters, as a service
would run it, and is held against what plain Python does."""
import os
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STAGE = os.environ.get("STAGE_DIR", os.path.join(ROOT, "build", "stage"))

MODULES = [
    "service.core.entity.kestrum",
    "service.core.constraints.calvaris",
    "service.core.constraints.brenmoor",
    "velquor_utils.drift.ostrevo",
    "service.runtime.indirect_bias.utils.pellorin",
    "service.runtime.indirect_bias.utils.tandrace",
    "service.runtime.indirect_bias.utils.harvinel",
    "service.runtime.indirect_bias.utils.jorvath",
    "velquor_utils.explainability.explainers.explainer",
    "velquor_utils.explainability.explainers.lumivane",
]


def start(code, **env):
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "host"), STAGE]), **env)
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=environment,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def run_many(code, runs, **env):
    """Runs `code` `runs` times, a few at once; gives (exit status, stdout, stderr, seconds) each."""
    def one(_):
        began = time.monotonic()
        process = start(code, **env)
        try:
            out, err = process.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
            return None, out, err, time.monotonic() - began
        return process.returncode, out, err, time.monotonic() - began

    with ThreadPoolExecutor(max(2, min(8, os.cpu_count() or 2))) as pool:
        return list(pool.map(one, range(runs)))


def assert_clean_exits(results):
    for status, out, err, _ in results:
        assert status == 0 and err == "", (status, err[-2000:])


# ---------------------------------------------------------------------------------------------
# Interpreter exit while daemon threads are inside operations

JENKS_LOOP = """
    import threading, time, numpy as np, pandas as pd
    from service.runtime.indirect_bias.utils.jorvath import MappingUtil
    df = pd.DataFrame({"v": np.random.RandomState(0).normal(size=5000)})
    def work():
        while True:
            MappingUtil.get_numerical_bins(df, ["v"], bins_count=10)
    threading.Thread(target=work, daemon=True).start()
    time.sleep(0.5)
"""

MAPPING_LOOP = """
    import threading, time, numpy as np, pandas as pd
    from service.runtime.indirect_bias.utils.jorvath import MappingUtil
    rng = np.random.RandomState(0)
    df = pd.DataFrame({"gender": rng.choice(["f", "m"], 20000), "job": rng.choice(list("abcdef"), 20000)})
    def work():
        while True:
            MappingUtil.get_indirect_majority_minority_for_categorical_attr(
                df, "gender", ["job"], ["m"], ["f"])
    threading.Thread(target=work, daemon=True).start()
    time.sleep(0.5)
"""

POOL_TIMEOUT = """
    import multiprocessing, numpy as np, pandas as pd
    from multiprocessing.pool import ThreadPool
    from service.runtime.indirect_bias.utils.jorvath import MappingUtil
    df = pd.DataFrame({"v": np.random.RandomState(0).normal(size=5000)})
    pool = ThreadPool(4)
    job = pool.map_async(lambda _: MappingUtil.get_numerical_bins(df, ["v"], bins_count=10), range(10000))
    try:
        job.get(timeout=0.5)
    except multiprocessing.TimeoutError:
        print("timed out")
"""


@pytest.mark.parametrize("program", [JENKS_LOOP, MAPPING_LOOP, POOL_TIMEOUT],
                         ids=["jenks-guard", "pandas-releases-the-lock", "thread-pool"])
@pytest.mark.parametrize("threads", [None, "1"], ids=["all-threads", "omp-1"])
def test_exit_with_a_daemon_thread_inside_an_operation_is_clean(program, threads):
    env = {"OMP_NUM_THREADS": threads} if threads else {}
    results = run_many(program, 8, **env)
    assert_clean_exits(results)
    if program is POOL_TIMEOUT:
        assert all(out == "timed out\n" for _, out, _, _ in results)


def test_a_daemon_thread_blocked_for_ever_does_not_hold_up_the_exit():
    # The time from the end of the program to the end of the process, measured by the parent from
    # the moment the program says it is done.
    code = """
        import sys, threading, numpy as np, pandas as pd
        from service.core.entity.kestrum import DriftDetectionModel
        model = DriftDetectionModel('y', ['a'])
        started = threading.Event()
        def score(batch):
            started.set()
            threading.Event().wait()
        threading.Thread(target=lambda: model._split_and_score(score, pd.DataFrame({'a': [1, 2]}), 1, False)
                         if {library} else score(None), daemon=True).start()
        started.wait()
        print("done", flush=True)
    """
    exits = {}
    for library in (True, False):
        process = start(code.replace("{library}", str(library)))
        assert process.stdout.readline() == "done\n"
        began = time.monotonic()
        out, err = process.communicate(timeout=60)
        exits[library] = time.monotonic() - began
        assert process.returncode == 0 and err == "", err[-2000:]
    assert exits[True] < exits[False] + 1.0, exits


def test_a_non_daemon_thread_inside_an_operation_is_joined():
    results = run_many("""
        import threading, time
        from service.runtime.indirect_bias.utils.pellorin import IndirectBiasUtil

        class Slow(IndirectBiasUtil):
            @classmethod
            def is_protected_attribute(cls, configuration, attribute):
                time.sleep(0.3)
                return False

        def work():
            Slow.skip_perturbation({}, "a")
            print("finished", flush=True)
        threading.Thread(target=work).start()
    """, 2)
    assert_clean_exits(results)
    assert all(out == "finished\n" for _, out, _, _ in results)


def test_a_daemon_thread_that_wakes_during_exit_inside_an_operation_is_clean():
    # The callback sleeps past the end of the program, so the thread asks for the lock back while
    # the interpreter is finalising, with the operation's frames below it.
    results = run_many("""
        import threading, time, pandas as pd
        from service.core.entity.kestrum import DriftDetectionModel
        model = DriftDetectionModel('y', ['a'])
        started = threading.Event()
        def score(batch):
            started.set()
            while True:
                time.sleep(0.01)
        threading.Thread(target=lambda: model._split_and_score(score, pd.DataFrame({'a': [1, 2]}), 1, False),
                         daemon=True).start()
        started.wait()
    """, 8)
    assert_clean_exits(results)


def test_a_finaliser_run_by_the_exiting_thread_runs_its_operation_to_the_end():
    # Freed by the collection that finalisation runs, on the thread that finalises: only other
    # threads may be parked at exit, this one takes the lock back.
    results = run_many("""
        import numpy as np, pandas as pd
        from service.runtime.indirect_bias.utils.jorvath import MappingUtil
        df = pd.DataFrame({"v": np.random.RandomState(0).normal(size=5000)})
        MappingUtil.get_numerical_bins(df, ["v"], bins_count=10)
        class Holder:
            def __del__(self):
                print("del ran", type(MappingUtil.get_numerical_bins(df, ["v"], bins_count=10)).__name__)
        h = Holder(); h.me = h; del h
        print("end of main")
    """, 2)
    for status, out, err, _ in results:
        assert status == 0, (status, err[-2000:])
        assert out.startswith("end of main\n"), out
        assert "del ran dict" in out, (out, err[-2000:])


def test_a_callback_that_ends_its_thread_with_pthread_exit_leaves_the_process_running():
    # The lock is given back around the foreign call, so plain Python carries on without the
    # thread; the operation's C++ cleanups must not run without the lock.
    results = run_many("""
        import ctypes, gc, threading, time
        from service.runtime.indirect_bias.utils.pellorin import IndirectBiasUtil
        class Sub(IndirectBiasUtil):
            @classmethod
            def is_protected_attribute(cls, configuration, attribute):
                ctypes.CDLL(None).pthread_exit(None)
        threading.Thread(target=Sub.skip_perturbation, args=({}, "a"), daemon=True).start()
        time.sleep(0.3)
        gc.collect()
        print(IndirectBiasUtil.get_numeric_value("2.5"))
    """, 4)
    assert_clean_exits(results)
    assert all(out == "2.5\n" for _, out, _, _ in results)


# ---------------------------------------------------------------------------------------------
# Subinterpreters

def test_every_module_refuses_a_subinterpreter_at_once_and_the_main_one_keeps_working():
    results = run_many(f"""
        import _xxsubinterpreters as interpreters
        import numpy as np, pandas as pd
        from service.runtime.indirect_bias.utils.jorvath import MappingUtil
        for name in {MODULES!r}:
            sub = interpreters.create()
            try:
                interpreters.run_string(sub, "import " + name)
            except interpreters.RunFailedError as e:
                print(e)
            interpreters.destroy(sub)
        df = pd.DataFrame({{"x": np.arange(40, dtype=np.int64)}})
        print(len(MappingUtil.get_bins_mapping(df, "x")))
    """, 1)
    assert_clean_exits(results)
    lines = results[0][1].splitlines()
    assert lines == [f"<class 'ImportError'>: {name} cannot be imported in a subinterpreter"
                     for name in MODULES] + ["4"]


# ---------------------------------------------------------------------------------------------
# Green threads: every operation reads the namespace of the module object that made it

def test_gevent_switch_inside_a_callback_keeps_each_operations_namespace(python_in_subprocess):
    out = python_in_subprocess("""
        import gevent, types, numpy as np, pandas as pd
        import service.runtime.indirect_bias.utils.jorvath as J
        real = J.jenkspy.jenks_breaks
        def breaks(values, nb_class):
            gevent.sleep(0.01 if gevent.getcurrent().name == "first" else 0.05)
            return real(values, nb_class=nb_class)
        df = pd.DataFrame({"x": np.arange(40, dtype=np.int64)})
        expected = J.MappingUtil.get_bins_mapping(df, "x")
        J.jenkspy = types.SimpleNamespace(jenks_breaks=breaks)
        jobs = [gevent.spawn(J.MappingUtil.get_bins_mapping, df, "x") for _ in range(2)]
        jobs[0].name, jobs[1].name = "first", "second"
        gevent.joinall(jobs)
        print([job.exception for job in jobs], [job.value == expected for job in jobs])
    """)
    assert out.strip() == "[None, None] [True, True]"


def test_two_trainings_in_greenlets_waiting_on_their_scorers(python_in_subprocess):
    out = python_in_subprocess("""
        import gevent, numpy as np, pandas as pd
        from service.core.entity.kestrum import DriftDetectionModel

        rng = np.random.RandomState(4)
        size = rng.uniform(0.01, 0.99, 300)
        frame = pd.DataFrame({"size": size, "count": rng.randint(0, 50, 300)})
        frame["label"] = np.where((size > 0.5) ^ (np.arange(300) % 4 == 0), "Yes", "No")

        def scorer(wait):
            def score(batch):
                gevent.sleep(wait)
                p = batch["size"].to_numpy(dtype=float)
                return np.column_stack([1 - p, p]), np.where(p > 0.5, "Yes", "No")
            return score

        def train(wait):
            np.random.seed(0)
            model = DriftDetectionModel("label", ["size", "count"])
            model.generate(scorer(wait), frame, False, progress_bar=False, batch_size=100)
            return model.base_client_accuracy, model.dd_model.n_estimators_

        alone = train(0)
        jobs = [gevent.spawn(train, wait) for wait in (0.001, 0.5)]
        gevent.joinall(jobs)
        print([job.exception for job in jobs], [job.value[0] == alone[0] for job in jobs])
    """)
    assert out.strip().splitlines()[-1] == "[None, None] [True, True]"


def test_greenlets_switching_between_two_module_objects_read_their_own_globals(python_in_subprocess):
    # Two module objects of one shared object, each with its own Jenks library; the callbacks
    # switch to the other greenlet in the middle of each operation, and an operation of a third
    # module runs nested inside them.
    out = python_in_subprocess("""
        import sys, types, greenlet, numpy as np, pandas as pd
        import service.runtime.indirect_bias.utils.jorvath as first
        del sys.modules["service.runtime.indirect_bias.utils.jorvath"]
        import service.runtime.indirect_bias.utils.jorvath as second
        from service.runtime.indirect_bias.utils.pellorin import IndirectBiasUtil

        peer = {}
        def library(top):
            def breaks(values, nb_class):
                other = peer[greenlet.getcurrent()]
                if not other.dead:
                    other.switch()
                assert IndirectBiasUtil.get_numeric_value("2.0") == 2
                return [0, 10, 20, top]
            return types.SimpleNamespace(jenks_breaks=breaks)
        first.jenkspy, second.jenkspy = library(39), library(38)

        df = pd.DataFrame({"x": np.arange(40, dtype=np.int64)})
        results = {}
        def run(module, name):
            results[name] = module.MappingUtil.get_bins_mapping(df, "x")[-1]["feature_value"]
        a = greenlet.greenlet(lambda: run(first, "first"))
        b = greenlet.greenlet(lambda: run(second, "second"))
        peer[a], peer[b] = b, a
        a.switch()
        while not (a.dead and b.dead):
            (a if not a.dead else b).switch()
        print(results)
    """)
    assert out.strip() == "{'first': [21, 39], 'second': [21, 38]}" or \
        out.strip() == "{'second': [21, 38], 'first': [21, 39]}"
