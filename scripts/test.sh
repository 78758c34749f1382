#!/usr/bin/env bash
# The test command. Builds both modules in .venv (warnings are errors),
# checks formatting and lint (scripts/lint.sh) and the wheels' configuration
# (scripts/wheels.sh), runs the test suite, then the
# suite against an AddressSanitizer + UndefinedBehaviorSanitizer build with a
# leak check (scripts/sanitize.sh) and against a Clang build
# (scripts/clang.sh), then the Linux wheel, checked by auditwheel and tested
# in a fresh venv (scripts/linux-wheel.sh). Alongside them, on the other
# processor, run the suite on Python 3.13 and with the lowest NumPy
# (scripts/versions.sh), the numerics tests against a build without vector
# code (scripts/scalar.sh) and once per vector candidate the processor
# supports (scripts/candidates.sh), then on a free-threaded Python 3.13
# (scripts/freethreaded.sh) and the kernels built for Windows, Linux arm64 and
# macOS (scripts/platforms.sh), their output shown when they end. NIMBRA_QUICK=1 stops
# after the first suite. Extra arguments go to pytest, in every run. When a
# stage fails, the last line says which.
set -euo pipefail
stage=build
other=
report() {
    local status=$?
    if [ -n "$other" ]; then kill -- "-$other" 2>/dev/null || true; fi
    if [ "$status" != 0 ]; then echo "test command: FAILED at the $stage stage (exit $status)" >&2; fi
}
trap report EXIT

source "$(dirname "${BASH_SOURCE[0]}")/env.sh" test lint bench dask wheels platforms
cd "$NIMBRA_ROOT"
stage=lint
bash scripts/lint.sh
stage=wheels
bash scripts/wheels.sh
stage=suite
if [ "${NIMBRA_QUICK:-0}" = 1 ]; then
    python -m pytest "$@"
    exit 0
fi

# The other lane, in a session of its own, so that it can be stopped with
# everything it started when this script ends early. (Started in the
# background, its processes ignore SIGINT.) It writes the stage it is in.
other_log="$NIMBRA_ROOT/build/other-lane.log"
other_stage="$NIMBRA_ROOT/build/other-lane.stage"
mkdir -p "$NIMBRA_ROOT/build"
# shellcheck disable=SC2016  # expanded by the inner shell
setsid bash -c 'echo versions >"$0" && bash scripts/versions.sh -q "$@" && echo scalar >"$0" &&
    bash scripts/scalar.sh -q "$@" && echo candidates >"$0" && bash scripts/candidates.sh -q "$@" &&
    echo free-threaded >"$0" && bash scripts/freethreaded.sh -q "$@" && echo platforms >"$0" &&
    bash scripts/platforms.sh' \
    "$other_stage" "$@" >"$other_log" 2>&1 &
other=$!

python -m pytest "$@"
stage=sanitizers
bash scripts/sanitize.sh -q "$@"
stage=clang
bash scripts/clang.sh -q "$@"
# here rather than alongside: the lane alongside is the longer one
stage=wheel
bash scripts/linux-wheel.sh -q "$@"

status=0
wait "$other" || status=$?
other=
echo "== scripts/versions.sh, scalar.sh, candidates.sh, freethreaded.sh and platforms.sh (ran alongside)" >&2
cat "$other_log" >&2
if [ "$status" != 0 ]; then
    stage="$(cat "$other_stage")"
    exit "$status"
fi
echo "test command: every stage passed (build, lint, wheels, suite, sanitizers, clang, wheel, versions, scalar," \
    "candidates, free-threaded, platforms)" >&2
