"""Run under LD_PRELOAD=inject.so by test_faults.py: arms one injected failure
per scenario, makes the call, then checks that the process goes on, that the
next call gives the right result, and that no worker thread survived.
Prints one JSON object with the outcome of every scenario."""

import ctypes
import json
import os
import time

import _drift
import _render
import numpy as np

lib = ctypes.CDLL(None)
lib.nimbra_fail_allocation.argtypes = [ctypes.c_size_t, ctypes.c_int]


def tasks():
    return len(os.listdir("/proc/self/task"))


def threads_left(baseline):
    """Threads beyond the baseline once the ones that are ending have gone: a
    joined thread can stay listed in /proc a moment after its join returns."""
    deadline = time.monotonic() + 5
    while tasks() > baseline and time.monotonic() < deadline:
        time.sleep(0.01)
    return tasks() - baseline


rng = np.random.default_rng(0)
n = 300_000
coords = rng.normal(0, 20, (n, 3))
times = np.arange(n) % 50_000
idx_i = rng.integers(0, n, 60_000)  # more than n / 8: the table of records is made
idx_j = rng.integers(0, n, 60_000)
mu = np.zeros((50_000, 3))
drift_args = (coords, times, idx_i, idx_j, mu, 1.0, 2.0)
# the localizations in 1,000 of 2 M segments: the call numbers those (on
# workers) before it makes its records (on workers) and runs its pairs
numbered_args = (coords, rng.integers(0, 1000, n) * 2000, idx_i, idx_j, np.zeros((2_000_000, 3)), 1.0, 2.0)

x = np.array([1000.5], np.float32)
wide = (
    x,
    np.array([1.5], np.float32),
    np.array([1e5], np.float32),
    np.array([0.0], np.float32),
    np.array([1.0], np.float32),
    np.zeros((0, 3), np.float32),
    0.0,
    0.0,
    1.0,
    300_000,
    4,
    True,
    2.7,
    10**6,
)
# enough points for four threads: a call starts no more than its work pays for
points = (
    rng.uniform(0, 64, 200_000).astype(np.float32),
    rng.uniform(0, 64, 200_000).astype(np.float32),
    np.zeros(0, np.float32),
    np.zeros(0, np.float32),
    np.ones(1, np.float32),
    np.zeros((0, 3), np.float32),
    0.0,
    0.0,
    1.0,
    64,
    64,
    False,
)

bad_i = idx_i.copy()
bad_i[45_000] = n
gaussians = (
    rng.uniform(0, 64, 5000).astype(np.float32),
    rng.uniform(0, 64, 5000).astype(np.float32),
    np.float32(1.2),
    np.float32(0.7),
    np.ones(1, np.float32),
    rng.uniform(0, 1, (5000, 3)).astype(np.float32),
    0.0,
    0.0,
    1.0,
    64,
    64,
    True,
)
calls = {
    "cost": lambda k: _drift.cost_and_gradient(*drift_args, 0.0, k),
    "overlap": lambda k: _drift.overlap_per_segment(*drift_args, k),
    "numbered": lambda k: _drift.cost_and_gradient(*numbered_args, 0.0, k),
    "points": lambda k: _render.render(*points, n_threads=k),
    "wide": lambda k: _render.render(*wide, n_threads=k),
    # tile by tile, in phases on one set of threads
    "tiled": lambda k: _render.render(points[0] * 16, points[1] * 16, *points[2:9], 1024, 1024, False, n_threads=k),
    "gaussians": lambda k: _render.render(*gaussians, n_threads=k),
    "bad index": lambda k: _drift.cost_and_gradient(coords, times, bad_i, idx_j, mu, 1.0, 2.0, 0.0, k),
}
MB = 1 << 20
scenarios = [
    # name, call, n_threads, arm
    ("cost/first worker", "cost", 4, lambda: lib.nimbra_fail_thread_start(1)),
    ("cost/third worker", "cost", 4, lambda: lib.nimbra_fail_thread_start(3)),
    ("cost/second join", "cost", 4, lambda: lib.nimbra_fail_thread_join(2)),
    ("cost/slots", "cost", 4, lambda: lib.nimbra_fail_allocation(4 * MB, 1)),
    ("cost/records", "cost", 4, lambda: lib.nimbra_fail_allocation(9 * MB, 1)),
    ("cost/result array", "cost", 4, lambda: lib.nimbra_fail_allocation(MB, 1)),  # made first
    ("numbered/second worker", "numbered", 4, lambda: lib.nimbra_fail_thread_start(2)),
    ("numbered/third worker", "numbered", 4, lambda: lib.nimbra_fail_thread_start(3)),
    ("numbered/fifth worker", "numbered", 4, lambda: lib.nimbra_fail_thread_start(5)),
    # the numbering's bits, 250,000 bytes, after the result array
    ("numbered/row numbers", "numbered", 4, lambda: lib.nimbra_fail_allocation(200_000, 2)),
    ("overlap/first worker", "overlap", 2, lambda: lib.nimbra_fail_thread_start(1)),
    ("overlap/second worker", "overlap", 2, lambda: lib.nimbra_fail_thread_start(2)),
    ("overlap/slots", "overlap", 2, lambda: lib.nimbra_fail_allocation(MB, 1)),
    ("points/first worker", "points", 4, lambda: lib.nimbra_fail_thread_start(1)),
    ("points/fourth worker", "points", 4, lambda: lib.nimbra_fail_thread_start(4)),
    ("points/first join", "points", 4, lambda: lib.nimbra_fail_thread_join(1)),
    ("wide/image", "wide", 2, lambda: lib.nimbra_fail_allocation(4 * MB, 1)),
    ("wide/scratch in a worker", "wide", 2, lambda: lib.nimbra_fail_allocation(MB, 2)),
    ("wide/scratch on the caller", "wide", 1, lambda: lib.nimbra_fail_allocation(MB, 2)),
    ("gaussians/second worker", "gaussians", 4, lambda: lib.nimbra_fail_thread_start(2)),
    ("tiled/third worker", "tiled", 4, lambda: lib.nimbra_fail_thread_start(3)),
    ("tiled/first join", "tiled", 4, lambda: lib.nimbra_fail_thread_join(1)),
]

# Modes that refuse every allocation of a kind: by a worker, or by the calling
# thread between two thread starts. Nothing may be refused, and the calls
# give their usual outcome.
modes = [
    ("cost/workers allocate", "cost", 4, lambda: lib.nimbra_fail_worker_allocations(1)),
    ("overlap/workers allocate", "overlap", 3, lambda: lib.nimbra_fail_worker_allocations(1)),
    ("gaussians/workers allocate", "gaussians", 4, lambda: lib.nimbra_fail_worker_allocations(1)),
    ("bad index/workers allocate", "bad index", 2, lambda: lib.nimbra_fail_worker_allocations(1)),
    ("cost/allocation between starts", "cost", 30, lambda: lib.nimbra_fail_allocations_between_starts(1)),
    ("gaussians/allocation between starts", "gaussians", 30, lambda: lib.nimbra_fail_allocations_between_starts(1)),
]


def outcome_of(function):
    try:
        return function()
    except Exception as exc:  # the type and message are what is checked
        return f"{type(exc).__name__}: {exc}"


def same(a, b):
    if isinstance(a, str) or isinstance(b, str):
        return a == b
    return all(
        (x is None and y is None) or np.array_equal(np.asarray(x), np.asarray(y)) for x, y in zip(a, b, strict=True)
    )


expected = {(call, k): outcome_of(lambda: calls[call](k)) for _, call, k, _ in scenarios + modes}
expected.update(
    {(call, k): outcome_of(lambda: calls[call](k)) for call, k in [("overlap", 3), ("gaussians", 4), ("points", 2)]}
)
baseline = tasks()
report = {}
for name, call, k, arm in modes:
    refused = lib.nimbra_refused_allocations()
    arm()
    got = outcome_of(lambda: calls[call](k))
    lib.nimbra_fail_worker_allocations(0), lib.nimbra_fail_allocations_between_starts(0)
    report[name] = dict(
        refused=lib.nimbra_refused_allocations() - refused,
        same=same(got, expected[call, k]),
        outcome=got if isinstance(got, str) else "result",
    )

# Every allocation of a call in turn: the n-th fails. Each outcome is a
# MemoryError or the right result, and the process goes on.
for call, k in [("cost", 4), ("overlap", 3), ("gaussians", 4), ("points", 2)]:
    outcomes = set()
    for nth in range(1, 41):
        lib.nimbra_fail_allocation(0, nth)
        got = outcome_of(lambda: calls[call](k))
        lib.nimbra_fail_allocation(0, 0)
        outcomes.add(
            "result" if same(got, expected[call, k]) else got.split(":")[0] if isinstance(got, str) else "wrong"
        )
    report[f"{call}/every allocation"] = dict(outcomes=sorted(outcomes), threads_left=threads_left(baseline))

# Drift: one thread per chunk up to the hardware threads; beyond, one per
# hardware thread, taking chunks as they come.
hardware = os.cpu_count() or 1
limit = hardware
# Chunks of the cost shorter than 4096 pairs all run on one thread: each
# hands the turn to the next. (chunks: the cost has 60,000 pairs; the cost's
# table of n records is made first, in parts of at least 2^17 records on at
# most as many threads as its pairs then use, one part on the calling thread)
for name, call, k, chunks, records in [
    ("cost", "cost", 20_000, 20_000, n),
    ("cost", "cost", 4, 4, n),
]:
    before = lib.nimbra_thread_starts()
    calls[call](k)
    threads = chunks if chunks <= limit else hardware
    if -(-len(idx_i) // chunks) < 4096:
        threads = 1
    parts = min(max(records >> 17, 1), threads)
    report[f"{name}/{k} threads asked"] = dict(
        started=lib.nimbra_thread_starts() - before,
        most=(threads if threads > 1 else 0) + (parts if parts > 1 else 0),  # one thread: the caller's
    )
# A small call starts no thread, whatever is asked: its work would not pay
# for one.
before = lib.nimbra_thread_starts()
_render.render(points[0][:5000], points[1][:5000], *points[2:], n_threads=64)
report["small points/64 threads asked"] = dict(started=lib.nimbra_thread_starts() - before, most=0)
# Render: at most the hardware threads, started once for all its phases (the
# Gaussians' bands, and before them the two passes that copy each band's
# localizations), whatever is asked.
for k in (64, 10_000):
    before = lib.nimbra_thread_starts()
    calls["gaussians"](k)
    report[f"gaussians/{k} threads asked"] = dict(started=lib.nimbra_thread_starts() - before, most=hardware)

# A refused allocation sets errno to ENOMEM, as the real one does (glibc's
# own callers read it).
libc = ctypes.CDLL(None, use_errno=True)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
lib.nimbra_fail_allocation(1 << 20, 1)
ctypes.set_errno(0)
refused_pointer = libc.malloc(1 << 21)
report["refused malloc errno"] = dict(null=refused_pointer is None, errno=ctypes.get_errno())
lib.nimbra_fail_allocation(0, 0)

for name, call, k, arm in scenarios:
    before = lib.nimbra_injected_failures()
    arm()
    try:
        calls[call](k)
        outcome = "no error"
    except Exception as exc:  # the type and message are what is checked
        outcome = f"{type(exc).__name__}: {exc}"
    injected = lib.nimbra_injected_failures() - before
    lib.nimbra_fail_thread_start(0), lib.nimbra_fail_thread_join(0), lib.nimbra_fail_allocation(0, 0)
    threads_left(baseline)  # a worker whose join was refused ends on its own
    again = calls[call](k)
    report[name] = dict(
        outcome=outcome,
        injected=injected,
        threads_left=threads_left(baseline),
        next_call_right=same(again, expected[call, k]),
    )
print(json.dumps(report))
