"""One call's threads, as a timeline: when each worker started and ended,
relative to the call's start, and how much of that it ran (its CPU time),
for the benchmark's workloads at the thread counts asked. The calling
thread's own stretches are what lies before the first start, between the
phases and after the last end. With the thread CPU recorder preloaded (as
run.py --work does); the fastest of `--rounds` calls is shown.

    python benchmarks/timeline.py                     # D1 cost, R1, R2 at 8 and every core
    python benchmarks/timeline.py --only "D1 cost" --threads 4,15
"""

import argparse
import os
import sys
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
sys.path.insert(0, str(Path(__file__).resolve().parent))

import run  # noqa: E402


def one_call(fn, k, take, buffer, rounds):
    """(wall s, process CPU s, [(start ms, end ms, cpu ms)]) of the fastest call."""
    fn(k)
    take(buffer, 4096)
    best = None
    for _ in range(rounds):
        cpu, start = time.process_time(), time.clock_gettime(time.CLOCK_MONOTONIC)
        fn(k)
        end, cpu = time.clock_gettime(time.CLOCK_MONOTONIC), time.process_time() - cpu
        n = take(buffer, 4096)
        threads = [
            (1e3 * (buffer[3 * j + 1] - start), 1e3 * (buffer[3 * j + 2] - start), 1e3 * buffer[3 * j])
            for j in range(n)
        ]
        if best is None or end - start < best[0]:
            best = (end - start, cpu, sorted(threads))
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default="", help="comma-separated workload names (D1 cost, R1, R2, ...)")
    parser.add_argument("--threads", default="", help="comma-separated thread counts (default 8 and every core)")
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    lib = run.preload_recorder()
    if lib is None:
        sys.exit("timeline: needs a C compiler and Linux for the thread CPU recorder")
    take, buffer = run.recorder_take(lib)
    names = [n.strip() for n in args.only.split(",") if n.strip()] or ["D1 cost", "R1", "R2"]
    threads = [int(k) for k in args.threads.split(",")] if args.threads else sorted({8, run.cores()})
    for name in names:
        cases = run.work_cases(lambda tag: True, False, only=name)
        if name not in cases:
            sys.exit(f"timeline: no workload {name!r}")
        for k in threads:
            wall, cpu, recs = one_call(cases[name], k, take, buffer, args.rounds)
            print(f"{name} at {k} threads: {wall * 1e3:.2f} ms, busy {cpu / (min(k, run.cores()) * wall):.2f}")
            for start, end, ran in recs:
                bar = " " * int(40 * start / (wall * 1e3)) + "#" * max(1, int(40 * (end - start) / (wall * 1e3)))
                print(f"  {start:7.2f} - {end:7.2f} ms, ran {ran:6.2f} ms  |{bar:<41}|")


if __name__ == "__main__":
    main()
