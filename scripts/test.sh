#!/usr/bin/env bash
# The test command. Builds both modules in .venv (warnings are errors),
# checks formatting and lint (scripts/lint.sh), runs the test suite, then the
# suite against an AddressSanitizer + UndefinedBehaviorSanitizer build with a
# leak check (scripts/sanitize.sh). Alongside them, on the other processor,
# run the suite on Python 3.13 and with the lowest NumPy (scripts/versions.sh)
# and the numerics tests against a build without vector code
# (scripts/scalar.sh), their output shown when they end. NIMBRA_QUICK=1 stops
# after the first suite. Extra arguments go to pytest, in every run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh" test lint bench dask
cd "$NIMBRA_ROOT"
bash scripts/lint.sh
if [ "${NIMBRA_QUICK:-0}" = 1 ]; then exec python -m pytest "$@"; fi

# The other lane, in a session of its own, so that it can be stopped with
# everything it started when this script ends early. (Started in the
# background, its processes ignore SIGINT.)
other_log="$NIMBRA_ROOT/build/other-lane.log"
mkdir -p "$NIMBRA_ROOT/build"
# shellcheck disable=SC2016  # expanded by the inner shell
setsid bash -c 'bash scripts/versions.sh -q "$@" && bash scripts/scalar.sh -q "$@"' other-lane "$@" \
    >"$other_log" 2>&1 &
other=$!
trap 'kill -- "-$other" 2>/dev/null || true' EXIT

python -m pytest "$@"
bash scripts/sanitize.sh -q "$@"

trap - EXIT
status=0
wait "$other" || status=$?
echo "== scripts/versions.sh and scripts/scalar.sh (ran alongside)" >&2
cat "$other_log" >&2
if [ "$status" != 0 ]; then
    echo "scripts/versions.sh or scripts/scalar.sh failed (exit $status)" >&2
    exit "$status"
fi
