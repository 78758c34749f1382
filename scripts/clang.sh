#!/usr/bin/env bash
# Builds both modules with Clang (warnings are errors) and runs the whole
# suite against that build: Apple's clang and clang-cl share its front end,
# its warnings and its handling of floating-point flags. Installs Debian's
# clang-19 when no Clang is found and this runs as root (once: the package
# stays installed). Extra arguments go to pytest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh" test
cd "$NIMBRA_ROOT"

find_clang() {
    local candidate
    for candidate in "${NIMBRA_CLANG:-}" clang++-19 clang++-18 clang++-17 clang++-16 clang++-15 clang++-14 clang++; do
        if [ -n "$candidate" ] && command -v "$candidate" >/dev/null; then
            command -v "$candidate"
            return 0
        fi
    done
    return 1
}
if ! clang="$(find_clang)"; then
    if [ "$(id -u)" != 0 ]; then
        echo "no Clang found: install clang (or set NIMBRA_CLANG to a clang++)" >&2
        exit 1
    fi
    echo "Installing clang-19 from Debian's archive ..." >&2
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-19 >/dev/null
    clang="$(find_clang)"
fi
echo "== Clang: $("$clang" --version | head -1)" >&2

build="$NIMBRA_ROOT/build/clang"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$clang" \
    -DPython_EXECUTABLE="$(command -v python)" -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" -DNIMBRA_WERROR=ON >/dev/null
cmake --build "$build"
cmake --install "$build" --prefix "$build/site" >/dev/null

export PYTHONPATH="$build/site${PYTHONPATH:+:$PYTHONPATH}"
python -c 'import _drift, _render, sys; assert all(m.__file__.startswith(sys.argv[1]) for m in (_drift, _render))' "$build/site"
# The Python layer's estimator and the type checkers run in the main suite:
# neither reads what the compiler made.
python -m pytest -p no:cacheprovider -m "not accuracy and not estimator and not typing" "$@"
