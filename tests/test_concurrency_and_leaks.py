"""Calls from many Python threads at once, the interpreter lock really
released, and resident memory flat over many calls, failing ones included."""

import os
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import _drift
import _render
import numpy as np
import pytest
from conftest import make_drift_case

ARGS = ("coords", "times", "idx_i", "idx_j", "mu")


def rss_kib():
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    pytest.skip("no /proc/self/status")


@pytest.fixture(scope="module")
def shared():
    case = make_drift_case(n=3000, n_segments=20, n_pairs=50_000, spread=40.0)
    rng = np.random.default_rng(9)
    x, y = rng.uniform(-2, 66, (2, 20_000)).astype(np.float32)
    sigma = rng.uniform(0.2, 2.0, 20_000).astype(np.float32)
    color = rng.uniform(0, 1, (20_000, 3)).astype(np.float32)
    render_args = (x, y, sigma, sigma, 1.0, color, 0.0, 0.0, 1.0, 64, 48)
    return case, render_args


def run_all(case, render_args, n_threads):
    drift = [case[k] for k in ARGS]
    return (
        _drift.cost_and_gradient(*drift, 1.0, 2.0, 3.0, n_threads),
        _drift.overlap_per_segment(*drift, 1.0, 2.0, n_threads),
        _render.render(*render_args, True, n_threads=n_threads),
        _render.render(*render_args, False, n_threads=n_threads),
    )


def flat(result):
    out = []
    for r in result:
        out.extend(flat(r) if isinstance(r, tuple) else [np.asarray(r).tobytes()])
    return out


def test_eight_threads_at_once_give_the_serial_results(shared):
    case, render_args = shared
    serial = {k: flat(run_all(case, render_args, k)) for k in (1, 2, 3)}
    before = [np.asarray(case[k]).tobytes() for k in ARGS]
    with ThreadPoolExecutor(max_workers=8) as pool:
        jobs = [(k, pool.submit(run_all, case, render_args, k)) for _ in range(8) for k in (1, 2, 3)]
        for k, job in jobs:
            assert flat(job.result()) == serial[k]
    assert [np.asarray(case[k]).tobytes() for k in ARGS] == before


def test_the_interpreter_runs_other_threads_during_a_call():
    case = make_drift_case(n=20_000, n_segments=50, n_pairs=3_000_000, spread=40.0)
    args = [case[k] for k in ARGS]
    ticks = [0]
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            ticks[0] += 1

    thread = threading.Thread(target=counter)
    thread.start()
    try:
        seen = []
        for function in (
            lambda: _drift.cost_and_gradient(*args, 1.0, 2.0, 0.0, 1),
            lambda: _drift.overlap_per_segment(*args, 1.0, 2.0, 1),
            lambda: _render.render(
                np.zeros(3_000_000, np.float32),
                np.zeros(3_000_000, np.float32),
                1.0,
                1.0,
                1.0,
                [],
                0.0,
                0.0,
                1.0,
                8,
                8,
                True,
                n_threads=1,
            ),
        ):
            start = ticks[0]
            function()
            seen.append(ticks[0] - start)
    finally:
        stop.set()
        thread.join()
    # With the lock held for the whole call the counter could not move at all.
    assert all(s > 100 for s in seen), seen


@pytest.mark.skipif(bool(os.environ.get("NIMBRA_SANITIZED")), reason="the sanitizer keeps freed memory in quarantine")
def test_memory_stays_flat_over_many_calls():
    case = make_drift_case(n=200, n_segments=6, n_pairs=500)
    drift = [case[k] for k in ARGS]
    bad = dict(case, idx_i=case["idx_i"] + 1000)
    bad_drift = [bad[k] for k in ARGS]
    rng = np.random.default_rng(2)
    x, y = rng.uniform(0, 16, (2, 300)).astype(np.float32)
    render_ok = (x, y, 0.7, 0.7, 1.0, rng.uniform(0, 1, (300, 3)), 0.0, 0.0, 1.0, 16, 16, True)
    render_bad = (x, y[:10], 0.7, 0.7, 1.0, [], 0.0, 0.0, 1.0, 16, 16, True)

    def round_of_calls():
        _drift.cost_and_gradient(*drift, 1.0, 2.0, 0.0, 2)
        _drift.overlap_per_segment(*drift, 1.0, 2.0, 2)
        _render.render(*render_ok, n_threads=2)
        for call in (
            lambda: _drift.cost_and_gradient(*bad_drift, 1.0, 2.0, 0.0, 2),
            lambda: _drift.overlap_per_segment(*bad_drift, 1.0, 2.0, 2),
            lambda: _render.render(*render_bad),
            lambda: _drift.cost_and_gradient([0.0], "x"),
        ):
            try:
                call()
            except (ValueError, TypeError):
                pass

    for _ in range(1000):
        round_of_calls()
    before = rss_kib()
    for _ in range(10_000):
        round_of_calls()
    growth = rss_kib() - before
    assert growth < 2048, f"resident memory grew by {growth} KiB over 10,000 rounds"


# Each kind of sub-interpreter tries each module; then a call from another
# thread of the main interpreter must still run to its end (a legacy
# sub-interpreter that loaded a module ran its exit hook when it ended, and
# such a call then parked for ever).
SUBINTERPRETERS = r"""
import sys, threading, numpy as np
if sys.version_info >= (3, 13):
    import _interpreters as si
    def attempt(kind, code):
        interp = si.create(si.new_config(kind))
        failure = si.exec(interp, code)
        si.destroy(interp)
        return None if failure is None else f"{failure.type.__name__}: {failure.msg}"
else:
    import _xxsubinterpreters as si
    def attempt(kind, code):
        interp = si.create(isolated=kind == "isolated")
        try:
            si.run_string(interp, code)
            return None
        except si.RunFailedError as error:
            # "<class 'ImportError'>: message"
            kind, _, message = str(error).partition(">: ")
            return kind.removeprefix("<class '").removesuffix("'") + ": " + message
        finally:
            si.destroy(interp)
for module in ("_drift", "_render"):
    for kind in ("legacy", "isolated"):
        print(module, kind, attempt(kind, f"import {module}"))
import _drift
coords = np.zeros((4, 3)); times = np.array([0, 0, 1, 1]); pairs = np.array([0, 1]), np.array([2, 3])
done = []
call = lambda: done.append(_drift.cost_and_gradient(coords, times, *pairs, np.zeros((2, 3)), 1.0, 1.0))
worker = threading.Thread(target=call, daemon=True)
worker.start(); worker.join(10)
print("call from another thread:", "returned" if done else "stuck")
"""


def test_no_sub_interpreter_loads_a_module_and_calls_still_return():
    run = subprocess.run([sys.executable, "-c", SUBINTERPRETERS], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.strip().splitlines()
    for module in ("_drift", "_render"):
        legacy = next(line for line in lines if line.startswith(f"{module} legacy"))
        isolated = next(line for line in lines if line.startswith(f"{module} isolated"))
        # Free-threaded builds refuse legacy ones themselves, with the
        # message of the isolated ones.
        ours = f"ImportError: {module} can only be imported in the main interpreter"
        theirs = f"ImportError: module {module} does not support loading in subinterpreters"
        assert legacy.endswith((ours, theirs)), legacy
        assert "ImportError" in isolated, isolated
    assert lines[-1] == "call from another thread: returned"


# atexit's handlers run by hand, then by the exit, or the exit's handlers
# calling in from another thread: those calls return, and a call still
# inside at the real exit is guarded as before (the process exits with the
# main thread's status). The exit hook once parked every call from another
# thread after any run of the handlers.
HANDLERS_RUN = r"""
import atexit, sys, threading, time
import numpy as np
mode = sys.argv[1]
coords = np.zeros((4, 3)); times = np.array([0, 0, 1, 1]); pairs = np.array([0, 1]), np.array([2, 3])
def call(module):
    if module == "_drift":
        return sys.modules[module].cost_and_gradient(coords, times, *pairs, np.zeros((2, 3)), 1.0, 1.0)
    return sys.modules[module].render([0.5], [0.5], 1.0, 1.0, 1.0, [], 0.0, 0.0, 1.0, 8, 8, True)
class Caller:
    # A daemon thread started now that makes one call of each module when asked.
    def __init__(self):
        self.ask, self.done = threading.Event(), []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
    def run(self):
        self.ask.wait()
        self.done.extend(call(m) is not None for m in ("_drift", "_render"))
    def __call__(self):
        self.ask.set(); self.thread.join(5)
        return "returned" if self.done == [True, True] else "stuck"
if mode == "exit":
    # Registered before the import: runs after the modules' own exit hooks.
    caller = Caller()
    atexit.register(lambda: print("at exit:", caller(), flush=True))
import _drift, _render
if mode == "by hand":
    caller = Caller()
    atexit._run_exitfuncs()
    print("after a run by hand:", caller(), flush=True)
    idx_i, idx_j = np.random.default_rng(0).integers(0, 4, (2, 2_000_000))
    def loop():
        while True:
            _drift.cost_and_gradient(coords, times, idx_i, idx_j, np.zeros((2, 3)), 1.0, 1.0, 0.0, 2)
    threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.2)
    sys.exit(3)
"""


@pytest.mark.parametrize(
    "mode, status, line", [("by hand", 3, "after a run by hand: returned"), ("exit", 0, "at exit: returned")]
)
def test_calls_from_other_threads_return_after_atexit_handlers_ran(mode, status, line):
    run = subprocess.run([sys.executable, "-c", HANDLERS_RUN, mode], capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout.strip()) == (status, line), run.stderr


# Another thread assigns an argument's shape back and forth during calls (a
# free-threaded interpreter runs it alongside them): each call returns the
# serial result or refuses with one of the fixed messages. A call once read
# a shape after checking it, and then read and wrote past arrays or
# returned a gradient of the wrong size.
SHAPE_FLIPS = r"""
import sys, threading, time
import numpy as np
import _drift, _render
which, seconds = sys.argv[1], float(sys.argv[2])
rng = np.random.default_rng(1)
n, s = 2000, 20
coords = rng.normal(0, 20, (n, 3)); times = np.repeat(np.arange(s), n // s)
idx_i, idx_j = rng.integers(0, n, (2, 20_000)); mu = rng.normal(0, 1, (s, 3))
x, y = rng.uniform(0, 64, (2, 5000)).astype(np.float32); sigma = np.full(5000, 1.0, np.float32)
arrays = {"coords": coords, "times": times, "mu": mu, "idx_i": idx_i, "x": x, "sigma": sigma}
flips = {"coords": [(3 * n, 1), (n, 3)], "times": [(n, 1), (n,)], "mu": [(3 * s, 1), (s, 3)],
         "idx_i": [(2, 10_000), (20_000,)], "x": [(2500, 2), (5000,)], "sigma": [(2500, 2), (5000,)]}
if which in ("x", "sigma"):
    call = lambda: _render.render(x, y, sigma, sigma, 1.0, [], 0.0, 0.0, 1.0, 64, 64, True, n_threads=2)[::2]
else:
    call = lambda: _drift.cost_and_gradient(coords, times, idx_i, idx_j, mu, 5.0, 2.0, 0.0, 2)
expect = call()
refusals = {"an array argument changed while the call read it", "coords must be (n, 3)",
            "mu must be (n_segments, 3)", "times must be (n,), one per localization",
            "idx_i and idx_j must be matching 1-D arrays", "x and y must be matching 1-D arrays",
            "sigma must have one value per localization, or one in total"}
stop = False
def flip():
    while not stop:
        for shape in flips[which]:
            arrays[which].shape = shape
flipper = threading.Thread(target=flip)
flipper.start()
end = time.monotonic() + seconds
try:
    while time.monotonic() < end:
        try:
            got = call()
        except ValueError as error:
            assert str(error) in refusals, str(error)
        else:
            assert got[0] == expect[0] if np.isscalar(got[0]) else np.array_equal(got[0], expect[0])
            assert np.array_equal(got[1], expect[1])
finally:
    stop = True
    flipper.join()
print("held")
"""


@pytest.mark.skipif(
    getattr(sys, "_is_gil_enabled", lambda: True)(),
    reason="with the interpreter lock a call checks and reads its arguments before another thread runs",
)
@pytest.mark.parametrize("which", ["coords", "times", "mu", "idx_i", "x", "sigma"])
def test_a_shape_assigned_during_calls_is_read_once(which):
    run = subprocess.run([sys.executable, "-c", SHAPE_FLIPS, which, "1"], capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout.strip()) == (0, "held"), run.stderr[-2000:]
