#!/usr/bin/env bash
# The test command. Builds both modules in .venv (warnings are errors),
# checks formatting and lint (scripts/lint.sh), runs the test suite, then the
# numerics tests against a build without vector code (scripts/scalar.sh),
# the suite on Python 3.13 and with the lowest NumPy (scripts/versions.sh),
# and the suite against an AddressSanitizer + UndefinedBehaviorSanitizer
# build with a leak check (scripts/sanitize.sh). NIMBRA_QUICK=1 stops after
# the first suite. Extra arguments go to pytest, in every run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh" test lint bench dask
cd "$NIMBRA_ROOT"
bash scripts/lint.sh
python -m pytest "$@"
if [ "${NIMBRA_QUICK:-0}" = 1 ]; then exit 0; fi
bash scripts/scalar.sh -q "$@"
bash scripts/versions.sh -q "$@"
bash scripts/sanitize.sh -q "$@"
