#!/usr/bin/env bash
# The test command. Builds both modules in .venv (warnings are errors),
# checks formatting and lint (scripts/lint.sh), runs the test suite, then the
# numerics tests against a build without vector code (scripts/scalar.sh) and
# the suite against an AddressSanitizer + UndefinedBehaviorSanitizer build
# with a leak check (scripts/sanitize.sh). The suite on Python 3.13 and with
# the lowest NumPy (scripts/versions.sh) runs alongside them, on the other
# processor, its output shown when it ends. NIMBRA_QUICK=1 stops after the
# first suite. Extra arguments go to pytest, in every run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh" test lint bench dask
cd "$NIMBRA_ROOT"
bash scripts/lint.sh
if [ "${NIMBRA_QUICK:-0}" = 1 ]; then exec python -m pytest "$@"; fi

# In a session of its own, so that it can be stopped with everything it
# started when this script ends early.
versions_log="$NIMBRA_ROOT/build/versions.log"
mkdir -p "$NIMBRA_ROOT/build"
setsid bash scripts/versions.sh -q "$@" >"$versions_log" 2>&1 &
versions=$!
trap 'kill -- "-$versions" 2>/dev/null || true' EXIT

python -m pytest "$@"
bash scripts/scalar.sh -q "$@"
bash scripts/sanitize.sh -q "$@"

trap - EXIT
status=0
wait "$versions" || status=$?
echo "== scripts/versions.sh (ran alongside)" >&2
cat "$versions_log" >&2
if [ "$status" != 0 ]; then
    echo "scripts/versions.sh failed (exit $status)" >&2
    exit "$status"
fi
