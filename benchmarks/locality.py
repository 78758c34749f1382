"""How much of D1's and R2's time is waiting for memory.

Each is timed on one thread on its benchmark workload as given, and on the
same work laid out so that what one call reads or writes close together in
time also lies close together in memory:

- D1, the cost and the overlap: the localizations renumbered in strips of
  space (200 nm of x, then by y), the pairs kept in their order with their
  indices mapped, so that a pair's two records lie close and the pairs that
  follow one another read nearby records;
- R2: the localizations put in order of 64-row bands of the image (in index
  order within a band), so that the windows that follow one another add
  into rows held in cache.

Either rearrangement changes the order of the sums, and so the bits: it is a
measurement of the hardware, not a mode of the modules. Numba's time on the
workload as given is timed in the same rounds, with the time that the
target ratio asks of ours beside it.

    python benchmarks/locality.py [--rounds 7]
"""

import argparse
import statistics
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import _drift  # noqa: E402
import _render  # noqa: E402
import peers  # noqa: E402
import workloads  # noqa: E402
from run import measure  # noqa: E402

SIGMA, SIGMA_FACTOR = 10.0, 2.0  # as in run.py


def drift_cases(d):
    """The cost's cases and the overlap's."""
    coords, times, idx_i, idx_j, mu = (d[k] for k in ("coords", "times", "idx_i", "idx_j", "mu"))
    order = np.lexsort((coords[:, 1], np.floor(coords[:, 0] / 200.0)))
    rank = np.empty_like(order)
    rank[order] = np.arange(len(order))
    near = (np.ascontiguousarray(coords[order]), np.ascontiguousarray(times[order]), rank[idx_i], rank[idx_j], mu)
    given = (coords, times, idx_i, idx_j, mu)

    def cases(ours, numba):
        return {
            "as given": lambda: ours(*given, SIGMA, SIGMA_FACTOR, n_threads=1),
            "records close": lambda: ours(*near, SIGMA, SIGMA_FACTOR, n_threads=1),
            "numba": lambda: numba(*given, SIGMA, SIGMA_FACTOR, n_threads=1),
        }

    return (
        cases(_drift.cost_and_gradient, peers.numba_cost_and_gradient),
        cases(_drift.overlap_per_segment, peers.numba_overlap_per_segment),
    )


def gaussian_cases(r):
    names = ("x", "y", "sigma_x", "sigma_y", "weight")
    nx, ny = r["nx"], r["ny"]
    order = np.argsort(np.floor(r["y"] / 64.0), kind="stable")
    given = tuple(r[k] for k in names)
    banded = tuple(np.ascontiguousarray(r[k][order]) for k in names)
    none = np.zeros((0, 3), np.float32)
    return {
        "as given": lambda: _render.render(*given, none, 0.0, 0.0, 1.0, nx, ny, True, n_threads=1),
        "rows close": lambda: _render.render(*banded, none, 0.0, 0.0, 1.0, nx, ny, True, n_threads=1),
        "numba": lambda: peers.numba_gaussians(*given, nx, ny, n_threads=1),
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args(argv)
    cost, overlap = drift_cases(workloads.drift_workload())
    groups = {"D1 cost": cost, "D1 overlap": overlap, "R2": gaussian_cases(workloads.gaussian_workload())}
    targets = {"D1 cost": 0.30, "D1 overlap": 0.30, "R2": 0.15}
    for group in groups.values():
        group["numba"]()  # compiled before it is timed
    times = measure(groups, args.rounds)
    print(f"Medians of {args.rounds} rounds, one thread, ms:")
    for row, group in times.items():
        ms = {name: 1e3 * statistics.median(v) for name, v in group.items()}
        laid_out = [name for name in ms if name not in ("as given", "numba")][0]
        # round by round: the two calls of a round met the same machine
        paired = statistics.median(a / b for a, b in zip(group[laid_out], group["as given"], strict=True))
        print(
            f"{row:<10} as given {ms['as given']:7.1f}   {laid_out} {ms[laid_out]:7.1f} "
            f"({paired:.2f} of it, round by round)   numba {ms['numba']:7.1f}   "
            f"target ({targets[row]:.2f} of numba) {targets[row] * ms['numba']:6.1f}"
        )


if __name__ == "__main__":
    main()
