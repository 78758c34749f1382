"""Instructions of one call of ours per workload and thread count, counted by
valgrind's callgrind: a figure that does not move with the machine's noise.
Each count is that of a process making the call once, less that of the same
process making it no time (imports and workloads alike). Callgrind runs a
process's threads one at a time, so a thread that spins while it waits counts
its spinning too.

    python benchmarks/instructions.py                 # 1, 8, 16 and 64 threads
    python benchmarks/instructions.py --only r2 --threads 1,4
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def child(case, k, calls):
    import run

    fn = run.work_cases(lambda tag: True, smoke=False, only=case)[case]
    for _ in range(calls):
        fn(k)


def collected(case, k, calls):
    """Instructions callgrind counted for a child making `calls` calls."""
    out = subprocess.run(
        [
            "valgrind",
            "--tool=callgrind",
            "--callgrind-out-file=/dev/null",
            sys.executable,
            __file__,
            "--child",
            case,
            str(k),
            str(calls),
        ],
        capture_output=True,
        text=True,
        check=True,
    ).stderr
    return int(re.search(r"Collected : (\d+)", out).group(1))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default="d1,r1,r1c,r2", help="comma-separated: d1,r1,r1c,r2")
    parser.add_argument("--threads", default="1,8,16,64")
    parser.add_argument("--child", nargs=3, metavar=("CASE", "THREADS", "CALLS"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        return child(args.child[0], int(args.child[1]), int(args.child[2]))
    if shutil.which("valgrind") is None:
        sys.exit("needs valgrind")
    import run

    wanted = set(args.only.split(","))
    threads = [int(k) for k in args.threads.split(",")]
    names = list(run.work_cases(lambda tag: tag in wanted, smoke=True))
    print(f"{'workload':<16}" + "".join(f"{k:>10}" for k in threads) + "   (instructions at 1 thread, then ratios)")
    for case in names:
        base = collected(case, threads[0], 0)
        counts = [collected(case, k, 1) - base for k in threads]
        print(f"{case:<16}{counts[0]:>10.3g}" + "".join(f"{c / counts[0]:>10.3f}" for c in counts[1:]), flush=True)


if __name__ == "__main__":
    main()
