#!/usr/bin/env bash
# Builds both modules in .venv with the benchmark peers (numba,
# fast-histogram) and runs the benchmark suite. Extra arguments go to
# benchmarks/run.py (for example --smoke).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh" bench
cd "$NIMBRA_ROOT"
exec python benchmarks/run.py "$@"
