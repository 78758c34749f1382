"""Times _drift and _render against the tools a scientist would use instead.

Every peer's result is checked against ours before it is timed. Contenders
are interleaved round by round, so slow drifts of the machine hit all alike,
and the table reports medians and our time divided by each peer's.

    python benchmarks/run.py                 # full workloads, writes results/
    python benchmarks/run.py --smoke         # tiny workloads, a harness check
    python benchmarks/run.py --scaling       # 1, 2, 4, 8, 16 and every thread
    python benchmarks/run.py --work          # CPU time and balance at 1, 8, 16, 64
"""

import argparse
import json
import os
import statistics
import sys
import time
from pathlib import Path

# NumPy's BLAS threads spin for a while after each call: their CPU time would
# count as ours in the work figures, and they take cores from the threads timed.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))

import _drift  # noqa: E402
import _render  # noqa: E402
import peers  # noqa: E402
import workloads  # noqa: E402

DRIFT_ARGS = ("coords", "times", "idx_i", "idx_j", "mu")
WORKLOAD_NOTE = (
    "D1: 15 M pairs among 1 M clustered localizations, 200 segments (cost: cost_and_gradient, overlap: "
    "overlap_per_segment; -f32: float32 and int32). R1: 10 M points into 4096 x 4096; R1c: with a colour each. "
    "R2: 1 M Gaussians of 0.5-2 px into 2048 x 2048."
)


def same_bits(a, b):
    return np.asarray(a).tobytes() == np.asarray(b).tobytes()


def close(a, b, rtol=1e-5, atol=1e-9):
    return np.allclose(np.asarray(a, np.float64), np.asarray(b, np.float64), rtol=rtol, atol=atol, equal_nan=True)


def check(label, ok):
    if not ok:
        raise AssertionError(f"{label}: result differs from ours")


def drift_contenders(d, threads, with_numpy):
    args = [d[k] for k in DRIFT_ARGS]
    out = {}
    for k in threads:
        ours = lambda k=k: _drift.cost_and_gradient(*args, 10.0, 2.0, 0.0, k)
        theirs = lambda k=k: peers.numba_cost_and_gradient(*args, 10.0, 2.0, 0.0, n_threads=k)
        a, b = ours(), theirs()
        check(f"numba cost {k}", a[0] == b[0] or close(a[0], b[0], 1e-12))
        check(f"numba gradient {k}", close(a[1], b[1], 1e-9, 1e-9))
        out[f"cost/{k}"] = {"ours": ours, "numba": theirs}
        ours = lambda k=k: _drift.overlap_per_segment(*args, 10.0, 2.0, k)
        theirs = lambda k=k: peers.numba_overlap_per_segment(*args, 10.0, 2.0, n_threads=k)
        a, b = ours(), theirs()
        check(f"numba overlap {k}", all(close(x, y, 1e-12) for x, y in zip(a, b, strict=True)))
        out[f"overlap/{k}"] = {"ours": ours, "numba": theirs}
        floor = lambda k=k: peers.pair_floor(*args[:4], n_threads=k)
        floor()  # compiled before it is timed
        out[f"cost/{k}"]["floor"] = out[f"overlap/{k}"]["floor"] = floor
    if with_numpy:
        a = _drift.cost_and_gradient(*args, 10.0, 2.0, 0.0, 1)
        b = peers.numpy_cost_and_gradient(*args, 10.0, 2.0)
        check("numpy cost", close(a[0], b[0], 1e-9) and close(a[1], b[1], 1e-6, 1e-9))
        out["cost/1"]["numpy"] = lambda: peers.numpy_cost_and_gradient(*args, 10.0, 2.0)
        a = _drift.overlap_per_segment(*args, 10.0, 2.0, 1)
        b = peers.numpy_overlap_per_segment(*args, 10.0, 2.0)
        check("numpy overlap", all(close(x, y, 1e-9) for x, y in zip(a, b, strict=True)))
        out["overlap/1"]["numpy"] = lambda: peers.numpy_overlap_per_segment(*args, 10.0, 2.0)
    return out


def points_contenders(r, threads, tag):
    x, y, w, c, nx, ny = r["x"], r["y"], r["weight"], r["color"], r["nx"], r["ny"]
    empty = np.zeros(0, np.float32)
    out = {}
    for k in threads:
        ours = lambda k=k: _render.render(x, y, empty, empty, w, c, 0.0, 0.0, 1.0, nx, ny, False, n_threads=k)
        theirs = lambda k=k: peers.numba_points(x, y, w, c, nx, ny, n_threads=k)
        a, b = ours(), theirs()
        check(f"numba points {k}", same_bits(a[0], b[0]) and a[2] == b[2] and (a[1] is None or same_bits(a[1], b[1])))
        out[f"{tag}/{k}"] = {"ours": ours, "numba": theirs}
        shapes = [(ny, nx)] + ([(ny, nx, 3)] if c.size else [])
        out[f"{tag}/{k}"]["floor"] = lambda k=k: peers.memory_floor((x, y, w, c), shapes, n_threads=k)
        out[f"{tag}/{k}"]["floor"]()  # compiled before it is timed
    a = _render.render(x, y, empty, empty, w, c, 0.0, 0.0, 1.0, nx, ny, False, n_threads=1)
    fh = lambda: peers.fast_histogram_points(x, y, w, c, nx, ny)
    b = fh()
    check("fast-histogram", close(a[0], b[0], 1e-5, 1e-3) and (a[1] is None or close(a[1], b[1], 1e-4, 1e-3)))
    out[f"{tag}/1"]["fast-histogram"] = fh
    if not c.size:
        bc = lambda: peers.bincount_points(x, y, w, nx, ny)
        check("bincount", close(a[0], bc(), 1e-5, 1e-3))
        out[f"{tag}/1"]["bincount"] = bc
    return out


def gaussian_contenders(r, threads):
    args = (r["x"], r["y"], r["sigma_x"], r["sigma_y"], r["weight"])
    nx, ny = r["nx"], r["ny"]
    none = np.zeros((0, 3), np.float32)
    out = {}
    for k in threads:
        ours = lambda k=k: _render.render(*args, none, 0.0, 0.0, 1.0, nx, ny, True, n_threads=k)
        theirs = lambda k=k: peers.numba_gaussians(*args, nx, ny, n_threads=k)
        a, b = ours(), theirs()
        check(f"numba gaussians {k}", close(a[0], b[0], 1e-5, 1e-6) and a[2] == b[1])
        out[f"gaussians/{k}"] = {"ours": ours, "numba": theirs}
        out[f"gaussians/{k}"]["floor"] = lambda k=k: peers.memory_floor(args, [(ny, nx)], n_threads=k)
        out[f"gaussians/{k}"]["floor"]()
    return out


def memory_cases(d1, r1, r1c, r2, want):
    """One call of ours per workload, with the arrays it reads."""
    cases = {}
    empty = np.zeros(0, np.float32)
    if want("d1"):
        args = [d1[k] for k in DRIFT_ARGS]
        cases["D1 cost"] = (lambda: _drift.cost_and_gradient(*args, 10.0, 2.0, 0.0, 2), args)
        cases["D1 overlap"] = (lambda: _drift.overlap_per_segment(*args, 10.0, 2.0, 2), args)
    if want("d1f32"):
        f = workloads.drift_f32(d1)
        args32 = [f[k] for k in DRIFT_ARGS]
        cases["D1-f32 cost"] = (lambda: _drift.cost_and_gradient(*args32, 10.0, 2.0, 0.0, 2), args32)
    for tag, r in (("R1", r1), ("R1c", r1c)):
        if want(tag.lower()):
            arrays = [r["x"], r["y"], r["weight"], r["color"]]
            cases[tag] = (
                lambda r=r: _render.render(
                    r["x"],
                    r["y"],
                    empty,
                    empty,
                    r["weight"],
                    r["color"],
                    0.0,
                    0.0,
                    1.0,
                    r["nx"],
                    r["ny"],
                    False,
                    n_threads=2,
                ),
                arrays,
            )
    if want("r2"):
        arrays = [r2[k] for k in ("x", "y", "sigma_x", "sigma_y", "weight")]
        cases["R2"] = (
            lambda: _render.render(
                *arrays, np.zeros((0, 3), np.float32), 0.0, 0.0, 1.0, r2["nx"], r2["ny"], True, n_threads=2
            ),
            arrays,
        )
    return cases


def measure(groups, rounds):
    """Seconds per round for each (row, contender), interleaving all contenders.

    Each timed call follows an untimed call of the same contender. This
    machine is a virtual one that hands freed memory back to its host after
    about two seconds, and a call that touches such memory again waits for
    the host to fault it in: a render that takes 75 ms in a loop takes
    100-120 ms after a pause of three seconds. Which contender meets that
    memory depends on what ran before it; the call before evens it out, and
    what is timed is what a loop of calls sees."""
    times = {row: {name: [] for name in group} for row, group in groups.items()}
    for _ in range(rounds):
        for row, group in groups.items():
            for name, fn in group.items():
                fn()
                start = time.perf_counter()
                fn()
                times[row][name].append(time.perf_counter() - start)
    return times


def measure_work(groups, rounds):
    """As measure, and the CPU time of each timed call summed over all its
    threads (user and system, so that waiting that spins counts as work)."""
    wall = {row: {name: [] for name in group} for row, group in groups.items()}
    work = {row: {name: [] for name in group} for row, group in groups.items()}
    for _ in range(rounds):
        for row, group in groups.items():
            for name, fn in group.items():
                fn()
                cpu, start = time.process_time(), time.perf_counter()
                fn()
                wall[row][name].append(time.perf_counter() - start)
                work[row][name].append(time.process_time() - cpu)
    return wall, work


def cores():
    """The cores this process may use."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def scaling_threads():
    """1, 2, 4, 8, 16 and every core, capped by the cores this process may use."""
    return tuple(sorted({k for k in (1, 2, 4, 8, 16) if k <= cores()} | {cores()}))


def scaling_report(wall, work, threads):
    """Per workload and contender: wall ms, parallel efficiency T1 / (k T_k),
    the work figure (CPU time over one thread's) and busy (CPU time over
    threads x wall) at each thread count, and ours / numba at each. The floor (the workload's memory traffic alone)
    shows what the memory system allows on as many threads."""
    med = medians_of(wall)
    cpu = medians_of(work)
    bases = dict.fromkeys(row.rsplit("/", 1)[0] for row in med)
    lines = [f"{'workload':<16}{'contender':<10}{'':<12}" + "".join(f"{k:>9}" for k in threads)]
    for base in bases:
        # the contenders run at every thread count (the single-threaded peers are left out)
        for name in med[f"{base}/1"]:
            if not all(name in med[f"{base}/{k}"] for k in threads):
                continue
            one, one_cpu = med[f"{base}/1"][name], cpu[f"{base}/1"][name]
            at = [(k, med[f"{base}/{k}"].get(name), cpu[f"{base}/{k}"].get(name)) for k in threads]
            lines.append(f"{base:<16}{name:<10}{'ms':<12}" + "".join(f"{t * 1e3:9.1f}" for _, t, _ in at))
            lines.append(f"{'':<26}{'efficiency':<12}" + "".join(f"{one / (k * t):9.2f}" for k, t, _ in at))
            lines.append(f"{'':<26}{'work':<12}" + "".join(f"{c / one_cpu:9.2f}" for _, _, c in at))
            # the CPU time over threads x wall: 1.0 when every thread ran for the whole call
            lines.append(f"{'':<26}{'busy':<12}" + "".join(f"{c / (min(k, cores()) * t):9.2f}" for k, t, c in at))
        if "numba" in med[f"{base}/1"]:
            ratios = "".join(f"{med[f'{base}/{k}']['ours'] / med[f'{base}/{k}']['numba']:9.2f}" for k in threads)
            lines.append(f"{base:<16}{'ours / numba':<22}" + ratios)
    return "\n".join(lines)


WORK_THREADS = (1, 8, 16, 64)


def work_cases(want, smoke, only=None):
    """Ours alone, per workload: a function of the thread count. Besides the
    benchmark's rows, clustered layouts (D1's) and wide Gaussian windows.
    With `only`, the workloads of that case alone are made."""
    empty = np.zeros(0, np.float32)
    none = np.zeros((0, 3), np.float32)
    small = dict(n=20000, size=64) if smoke else {}
    tiny = dict(n=2000, size=64) if smoke else {}
    made = {}

    def drift():
        if "d1" not in made:
            d1 = workloads.drift_workload(n=3000, n_sites=40, n_segments=10, n_pairs=20000) if smoke else None
            made["d1"] = [(d1 or workloads.drift_workload())[k] for k in DRIFT_ARGS]
        return made["d1"]

    def points(r):
        return lambda k: _render.render(
            r["x"], r["y"], empty, empty, r["weight"], r["color"], 0.0, 0.0, 1.0, r["nx"], r["ny"], False, n_threads=k
        )

    def gaussians(r):
        args = [r[k] for k in ("x", "y", "sigma_x", "sigma_y", "weight")]
        return lambda k: _render.render(*args, none, 0.0, 0.0, 1.0, r["nx"], r["ny"], True, n_threads=k)

    makers = {
        "D1 cost": ("d1", lambda: lambda k, a=drift(): _drift.cost_and_gradient(*a, 10.0, 2.0, 0.0, k)),
        "D1 overlap": ("d1", lambda: lambda k, a=drift(): _drift.overlap_per_segment(*a, 10.0, 2.0, k)),
        "R1": ("r1", lambda: points(workloads.points_workload(**small))),
        "R1 clustered": ("r1", lambda: points(workloads.clustered_points_workload(**small))),
        "R1c": ("r1c", lambda: points(workloads.points_workload(color=True, **small))),
        "R1c clustered": ("r1c", lambda: points(workloads.clustered_points_workload(color=True, **small))),
        "R2": ("r2", lambda: gaussians(workloads.gaussian_workload(**tiny))),
        "R2 clustered": ("r2", lambda: gaussians(workloads.clustered_gaussian_workload(**tiny))),
        "R2 wide": (
            "r2",
            lambda: gaussians(workloads.wide_gaussian_workload(**(dict(n=200, size=256) if smoke else {}))),
        ),
    }
    return {name: make() for name, (tag, make) in makers.items() if want(tag) and only in (None, name)}


def thread_cpu_library():
    """benchmarks/thread_cpu.c built into a temporary folder, or None where
    there is no C compiler or no Linux."""
    import shutil
    import subprocess
    import tempfile

    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None or not sys.platform.startswith("linux"):
        return None
    lib = Path(tempfile.mkdtemp(prefix="nimbra-thread-cpu-")) / "thread_cpu.so"
    source = Path(__file__).resolve().parent / "thread_cpu.c"
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(lib), str(source), "-ldl"], check=True)
    return lib


# Set in the environment of a process re-run with the recorder preloaded: its path.
RECORDER = "NIMBRA_THREAD_CPU"


def preload_recorder():
    """The thread CPU recorder's path: re-runs the running script with it
    preloaded first, unless it already is; None where it cannot be built."""
    if RECORDER not in os.environ:
        lib = thread_cpu_library()
        if lib is None:
            return None
        env = dict(os.environ, LD_PRELOAD=f"{lib} {os.environ.get('LD_PRELOAD', '')}".strip(), **{RECORDER: str(lib)})
        os.execve(sys.executable, [sys.executable, *sys.argv], env)
    return os.environ[RECORDER]


def recorder_take(lib):
    """The recorder's thread_cpu_take and a buffer for 4096 records."""
    import ctypes

    take = ctypes.CDLL(str(lib)).thread_cpu_take
    take.argtypes, take.restype = [ctypes.POINTER(ctypes.c_double), ctypes.c_int], ctypes.c_int
    return take, (ctypes.c_double * (3 * 4096))()


def phase_balance(records):
    """Busiest thread over the mean, for the threads of one call: threads
    whose lifetimes overlap ran one phase (a call may run several, one after
    the other), and the figure is the phases' busiest CPU times summed over
    their means summed, so a long unbalanced phase weighs as it costs."""
    if len(records) < 2:
        return 1.0
    busiest = mean = 0.0
    phase, end = [], -1.0
    for cpu, start, stop in sorted(records, key=lambda r: r[1]) + [(0.0, float("inf"), 0.0)]:
        if start > end and phase:
            busiest += max(phase)
            mean += sum(phase) / len(phase)
            phase = []
        phase.append(cpu)
        end = max(end, stop)
    return busiest / mean if mean > 0 else 1.0


def measure_threads(cases, threads, rounds, lib):
    """Per case and thread count: lists of (wall s, user s, system s, balance)."""
    import resource

    take, buffer = recorder_take(lib) if lib is not None else (None, None)
    out = {name: {k: [] for k in threads} for name in cases}
    for _ in range(rounds):
        for name, fn in cases.items():
            for k in threads:
                fn(k)
                if take is not None:
                    take(buffer, 4096)
                r0, start = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
                fn(k)
                wall = time.perf_counter() - start
                r1 = resource.getrusage(resource.RUSAGE_SELF)
                balance = float("nan")
                if take is not None:
                    n = take(buffer, 4096)
                    balance = phase_balance([tuple(buffer[3 * j : 3 * j + 3]) for j in range(n)])
                out[name][k].append((wall, r1.ru_utime - r0.ru_utime, r1.ru_stime - r0.ru_stime, balance))
    return out


def work_report(times, threads):
    """Per case: wall ms, work (user + system CPU over one thread's), the
    system time's share of it, and the busiest thread over the mean."""
    head = f"{'workload':<16}{'':<10}" + "".join(f"{k:>9}" for k in threads)
    lines = [head]
    for name, per in times.items():
        med = {k: [statistics.median(v[j] for v in per[k]) for j in range(4)] for k in threads}
        one = med[threads[0]][1] + med[threads[0]][2]
        lines.append(f"{name:<16}{'ms':<10}" + "".join(f"{med[k][0] * 1e3:9.1f}" for k in threads))
        lines.append(f"{'':<16}{'work':<10}" + "".join(f"{(med[k][1] + med[k][2]) / one:9.2f}" for k in threads))
        lines.append(
            f"{'':<16}{'system':<10}"
            + "".join(f"{med[k][2] / max(med[k][1] + med[k][2], 1e-12):9.2f}" for k in threads)
        )
        lines.append(f"{'':<16}{'balance':<10}" + "".join(f"{med[k][3]:9.2f}" for k in threads))
        # as many threads run as the call starts, at most one a core
        lines.append(
            f"{'':<16}{'busy':<10}"
            + "".join(f"{(med[k][1] + med[k][2]) / (min(k, cores()) * med[k][0]):9.2f}" for k in threads)
        )
    return "\n".join(lines)


def work_mode(args, want):
    """Re-runs itself with the thread CPU recorder preloaded, then reports."""
    as_script = Path(sys.argv[0]).resolve() == Path(__file__).resolve()
    # called from Python, it runs without the recorder
    lib = preload_recorder() if as_script else os.environ.get(RECORDER)
    threads = tuple(int(k) for k in args.threads.split(",")) if args.threads else WORK_THREADS
    cases = work_cases(want, args.smoke)
    times = measure_threads(cases, threads, 1 if args.smoke else args.rounds, lib)
    print(
        f"{os.cpu_count()} cores ({machine().get('model name', 'processor')}), medians of {args.rounds} rounds;"
        " work: CPU time (user + system, all threads) over one thread's; system: its share of the work;"
        " balance: busiest thread's CPU time over the mean, phase by phase; busy: work over threads x wall"
    )
    print(work_report(times, threads))
    summary = {
        name: {k: [statistics.median(v[j] for v in per[k]) for j in range(4)] for k in threads}
        for name, per in times.items()
    }
    save(args.out, "work.json", args.rounds, args.smoke, threads=threads, wall_user_system_balance=summary)
    return summary


def medians_of(times):
    return {row: {name: statistics.median(v) for name, v in group.items()} for row, group in times.items()}


def _rss_kib(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def peak_memory(fn, inputs):
    """(extra peak resident MB above inputs and outputs, budget MB) of one call:
    the budget is 5 % of inputs and outputs plus 16 MB."""
    fn()  # warm: lazy imports, first-use checks
    import ctypes
    import gc

    gc.collect()
    ctypes.CDLL(None).malloc_trim(0)  # hand freed heap memory back, so that it is not counted as ours
    Path("/proc/self/clear_refs").write_text("5")  # resets the peak to the current size
    before = _rss_kib("VmRSS")
    result = fn()
    peak = _rss_kib("VmHWM")
    outputs = sum(np.asarray(r).nbytes for r in result if isinstance(r, np.ndarray))
    in_bytes = sum(np.asarray(a).nbytes for a in inputs)
    extra = (peak - before) * 1024 - outputs
    return extra / 2**20, (0.05 * (in_bytes + outputs) + 16 * 2**20) / 2**20


def report(medians):
    lines = [f"{'workload':<20}{'contender':<16}{'median ms':>11}{'ours / it':>11}"]
    for row, group in medians.items():
        ours = group["ours"]
        for name, t in group.items():
            ratio = "" if name == "ours" else f"{ours / t:10.2f}"
            lines.append(f"{row:<20}{name:<16}{t * 1e3:11.1f} {ratio}")
    for base in sorted({row.split("/")[0] for row in medians}):
        if f"{base}/1" in medians and f"{base}/2" in medians:
            speedup = medians[f"{base}/1"]["ours"] / medians[f"{base}/2"]["ours"]
            lines.append(f"{base:<20}{'2-thread speed-up':<27}{speedup:10.2f}")
    return "\n".join(lines)


CONTENDER_COLORS = {
    "ours": "#1b6ca8",
    "floor": "#7f7f7f",
    "numba": "#e07b39",
    "fast-histogram": "#5aa469",
    "bincount": "#b5a642",
    "numpy": "#c44e52",
}


def chart(times, path):
    """One horizontal group of bars per workload, a bar per contender at its
    median, whiskers from the fastest to the slowest round."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = list(times)
    names = sorted({n for g in times.values() for n in g}, key=lambda n: list(CONTENDER_COLORS).index(n))
    height = 0.8 / len(names)
    fig, ax = plt.subplots(figsize=(9, 1.2 + 0.6 * len(rows)))
    every = []
    for k, name in enumerate(names):
        at, med, lo, hi = [], [], [], []
        for r, row in enumerate(rows):
            if name in times[row]:
                v = np.array(times[row][name]) * 1e3
                at.append(r + k * height)
                med.append(np.median(v))
                lo.append(np.median(v) - v.min())
                hi.append(v.max() - np.median(v))
                every += [v.min(), v.max()]
        ax.barh(at, med, height, xerr=[lo, hi], label=name, color=CONTENDER_COLORS[name], capsize=2)
    labels = [
        f"{row.rsplit('/', 1)[0]}, {row.rsplit('/', 1)[1]} thread{'s' if row.endswith('/2') else ''}" for row in rows
    ]
    ax.set_yticks(np.arange(len(rows)) + 0.4 - height / 2, labels)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.set_xlim(min(every) / 2, max(every) * 2)  # no bar or whisker cut off
    ax.set_xlabel("time per call (ms, log scale): median, whiskers from fastest to slowest round")
    ax.grid(axis="x", which="both", alpha=0.25)
    ax.legend(loc="lower right", fontsize=8)
    ax.set_title("NIMBRA native core against peers and the memory-traffic floor")
    # The workloads named on the bars, so that the chart reads on its own.
    fig.text(0.01, 0.005, WORKLOAD_NOTE, fontsize=7, va="bottom", wrap=True)
    fig.tight_layout(rect=(0, 0.06, 1, 1))
    fig.savefig(path, dpi=110)
    plt.close(fig)


def machine():
    """The processor as the system reports it (a virtual machine's may change
    between days): its name, family and model, and its data caches."""
    try:
        lines = Path("/proc/cpuinfo").read_text().splitlines()
    except OSError:
        lines = []
    info = {}
    for line in lines:
        key, _, value = line.partition(":")
        key = key.strip()
        if key in ("model name", "cpu family", "model") and key not in info:
            info[key] = value.strip()
    caches = {}
    for index in sorted(Path("/sys/devices/system/cpu/cpu0/cache").glob("index*")):
        try:
            level, kind, size = ((index / f).read_text().strip() for f in ("level", "type", "size"))
        except OSError:
            continue
        if kind != "Instruction":
            caches[f"L{level}"] = size
    info["caches"] = caches
    return info


def save(folder, name, rounds, smoke, **figures):
    """Writes a run's figures as JSON with what every run records; returns the folder."""
    out = Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    record = {"rounds": rounds, "smoke": smoke, "cpu_count": os.cpu_count(), "machine": machine(), **figures}
    (out / name).write_text(json.dumps(record, indent=2))
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="tiny workloads, one round: checks the harness")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--only", default="", help="comma-separated: d1,d1f32,r1,r1c,r2")
    parser.add_argument("--out", default=str(Path(__file__).resolve().parent / "results"))
    parser.add_argument(
        "--scaling", action="store_true", help="threads 1, 2, 4, 8, 16 and every core: efficiency and work per row"
    )
    parser.add_argument(
        "--work", action="store_true", help="ours alone at 1, 8, 16 and 64 threads: CPU time and balance per row"
    )
    parser.add_argument("--threads", default="", help="with --work: comma-separated thread counts")
    args = parser.parse_args(argv)
    threads = scaling_threads() if args.scaling else (1, 2)
    only = set(filter(None, args.only.split(",")))
    want = lambda name: not only or name in only
    if args.work:
        return work_mode(args, want)

    if args.smoke:
        d1 = workloads.drift_workload(n=3000, n_sites=40, n_segments=10, n_pairs=20000)
        r1 = workloads.points_workload(n=20000, size=64)
        r1c = workloads.points_workload(n=20000, size=64, color=True)
        r2 = workloads.gaussian_workload(n=2000, size=64)
        rounds = 1
    else:
        d1 = workloads.drift_workload() if want("d1") or want("d1f32") else None
        r1 = workloads.points_workload() if want("r1") else None
        r1c = workloads.points_workload(color=True) if want("r1c") else None
        r2 = workloads.gaussian_workload() if want("r2") else None
        rounds = args.rounds

    groups = {}
    if want("d1"):
        groups.update({f"D1 {k}": v for k, v in drift_contenders(d1, threads, True).items()})
    if want("d1f32"):
        groups.update({f"D1-f32 {k}": v for k, v in drift_contenders(workloads.drift_f32(d1), threads, False).items()})
    if want("r1"):
        groups.update(points_contenders(r1, threads, "R1"))
    if want("r1c"):
        groups.update(points_contenders(r1c, threads, "R1c"))
    if want("r2"):
        groups.update({f"R2 {k}": v for k, v in gaussian_contenders(r2, threads).items()})

    if args.scaling:
        wall, work = measure_work(groups, rounds)
        text = scaling_report(wall, work, threads)
        print(f"{os.cpu_count()} cores ({machine().get('model name', 'processor')}), medians of {rounds} rounds")
        print(text)
        save(
            args.out,
            "scaling.json",
            rounds,
            args.smoke,
            threads=threads,
            median_seconds=medians_of(wall),
            median_cpu_seconds=medians_of(work),
        )
        return medians_of(wall)

    times = measure(groups, rounds)
    medians = medians_of(times)
    text = report(medians)
    memory = {name: peak_memory(fn, inputs) for name, (fn, inputs) in memory_cases(d1, r1, r1c, r2, want).items()}
    text += "\n\n" + f"{'call':<20}{'extra peak MB':>14}{'budget MB':>11}"
    for name, (extra, budget) in memory.items():
        text += f"\n{name:<20}{extra:14.1f}{budget:11.1f}" + ("" if extra <= budget else "  over")
    print(text)
    out = save(
        args.out,
        "benchmarks.json",
        rounds,
        args.smoke,
        median_seconds=medians,
        spread_seconds={row: {n: [min(v), max(v)] for n, v in g.items()} for row, g in times.items()},
        memory_mb=memory,
    )
    chart(times, out / "benchmarks.png")
    return medians


if __name__ == "__main__":
    main()
