#!/usr/bin/env bash
# Times, alone, steps that bound some benchmark rows (tools/bounds.cpp): the
# erf of R2's window edges, R1c's colour reads in tile order, the least
# work of R1's binning, tile by tile or counted, D1's exponentials and
# gradient updates, and D1's pairs' records read alone on one and two
# threads. Then (benchmarks/locality.py, in .venv with the benchmark
# peers) D1's cost and overlap and R2 on their workloads as given
# and laid out so that what is used together lies together, beside numba:
# how much of their time is waiting for memory. Not part of the test
# command; under a minute once the benchmark workloads are cached.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/build/tools"
bash "$root/scripts/tools.sh" "$out" bounds
"$out/bounds"
source "$root/scripts/env.sh" bench
python "$root/benchmarks/locality.py"
