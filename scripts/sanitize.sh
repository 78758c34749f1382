#!/usr/bin/env bash
# Builds both modules with AddressSanitizer and UndefinedBehaviorSanitizer
# (any finding aborts), runs the test suite against that build, then makes a
# short run under the leak checker and fails on any leak in the modules' code.
# Extra arguments go to pytest, for example --fuzz-long.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh" test
cd "$NIMBRA_ROOT"

build="$NIMBRA_ROOT/build/sanitize"
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
# -O1 and line tables only: the instrumented _drift took 2-3 minutes to
# compile at -O2 -g, about one at -O1 -g1, and the suite runs no slower;
# the reports keep their file and line.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DPython_EXECUTABLE="$(command -v python)" -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" -DNIMBRA_WERROR=ON \
    -DNIMBRA_EXTRA_FLAGS="$flags" >/dev/null
cmake --build "$build"
cmake --install "$build" --prefix "$build/site" >/dev/null

# The interpreter is not instrumented, so the runtime is preloaded into it.
# libstdc++ too, so that the runtime finds the real __cxa_throw at start-up.
LD_PRELOAD="$(c++ -print-file-name=libasan.so) $(c++ -print-file-name=libstdc++.so.6)"
export LD_PRELOAD
export PYTHONPATH="$build/site${PYTHONPATH:+:$PYTHONPATH}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export NIMBRA_SANITIZED=1
python -c 'import _drift, _render, sys; assert all(m.__file__.startswith(sys.argv[1]) for m in (_drift, _render))' "$build/site"

# The interpreter keeps memory to the end on purpose: leaks are looked for
# in the separate run below, only in the modules' own code. A finding aborts
# the test process, whose captured output is then lost: the reports go to
# files as well, shown when the run fails.
findings="$build/findings.log"
rm -f "$findings".*
# A request no memory can meet returns NULL, as the system's allocator does,
# so that the calls' MemoryError paths are tested here too.
if ! ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:log_path=$findings" \
    UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$findings" python -m pytest -p no:cacheprovider \
    -m "not accuracy and not estimator" "$@"; then
    cat "$findings".* 2>/dev/null >&2 || true
    exit 1
fi

log="$build/leaks.log"
ASAN_OPTIONS="detect_leaks=1:exitcode=0:log_path=$log" python tests/leak_run.py
if cat "$log".* 2>/dev/null | grep -E "(_drift|_render)\.cpython"; then
    echo "leak checker: leaks in the modules' code (see $log.*)" >&2
    exit 1
fi
# A leak checker that could not finish would find nothing: that is a failure too.
if cat "$log".* 2>/dev/null | grep -F "LeakSanitizer has encountered a fatal error"; then
    echo "leak checker: it could not finish (see $log.*)" >&2
    exit 1
fi
rm -f "$log".*
echo "leak checker: nothing from the modules' code"
