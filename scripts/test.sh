#!/usr/bin/env bash
# The test command. Builds both modules in .venv (warnings are errors),
# checks formatting and lint (scripts/lint.sh) and the wheels' configuration
# (scripts/wheels.sh), runs the test suite, then the suite against an
# AddressSanitizer + UndefinedBehaviorSanitizer build with a leak check
# (scripts/sanitize.sh) and against a Clang build (scripts/clang.sh), then
# the sdist and the Linux wheel, checked and tested in a fresh venv
# (scripts/linux-wheel.sh), and the numerics once per vector candidate the
# processor supports (scripts/candidates.sh). Alongside them, on the other
# processor (scripts/lane.sh), run the suite on Python 3.13 and with the
# lowest NumPy (scripts/versions.sh), the numerics tests against a build
# without vector code (scripts/scalar.sh), then on a free-threaded Python
# 3.13 (scripts/freethreaded.sh) and the kernels built for Windows, Linux
# arm64 and macOS (scripts/platforms.sh), their output shown when they end.
# NIMBRA_QUICK=1 stops after the first suite. Extra arguments go to pytest,
# in every run. When a stage fails, the last line says which.
set -euo pipefail
stage=build
other=
# Each stage's seconds, shown at the end to keep the two lanes balanced.
times=()
began=$SECONDS
next_stage() {
    times+=("$stage $((SECONDS - began)) s")
    began=$SECONDS
    stage="$1"
}
report() {
    local status=$?
    if [ -n "$other" ]; then kill -- "-$other" 2>/dev/null || true; fi
    if [ "$status" != 0 ]; then echo "test command: FAILED at the $stage stage (exit $status)" >&2; fi
}
trap report EXIT

source "$(dirname "${BASH_SOURCE[0]}")/env.sh" test lint bench dask wheels platforms
cd "$NIMBRA_ROOT"
next_stage lint
bash scripts/lint.sh
next_stage wheels
bash scripts/wheels.sh
next_stage suite
if [ "${NIMBRA_QUICK:-0}" = 1 ]; then
    python -m pytest "$@"
    exit 0
fi

# The other lane (scripts/lane.sh), in a session of its own, so that it can
# be stopped with everything it started when this script ends early.
# (Started in the background, its processes ignore SIGINT.) It writes the
# stage it is in.
other_log="$NIMBRA_ROOT/build/other-lane.log"
other_stage="$NIMBRA_ROOT/build/other-lane.stage"
mkdir -p "$NIMBRA_ROOT/build"
setsid bash scripts/lane.sh "$other_stage" "$@" >"$other_log" 2>&1 &
other=$!

python -m pytest "$@"
next_stage sanitizers
bash scripts/sanitize.sh -q "$@"
next_stage clang
bash scripts/clang.sh -q "$@"
# these two here rather than alongside: on two cores they balance the lanes
# (each stage's seconds are printed at the end)
next_stage wheel
bash scripts/linux-wheel.sh -q "$@"
next_stage candidates
bash scripts/candidates.sh -q "$@"
next_stage "waiting for the lane alongside"

status=0
wait "$other" || status=$?
other=
next_stage "the end"
echo "== scripts/versions.sh, scalar.sh, freethreaded.sh and platforms.sh (ran alongside)" >&2
cat "$other_log" >&2
echo "== the main lane's stages: $(printf '%s, ' "${times[@]}" | sed 's/, $//')" >&2
if [ "$status" != 0 ]; then
    stage="$(cat "$other_stage")"
    exit "$status"
fi
echo "test command: every stage passed (build, lint, wheels, suite, sanitizers, clang, wheel, versions, scalar," \
    "candidates, free-threaded, platforms)" >&2
