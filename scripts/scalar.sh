#!/usr/bin/env bash
# Builds both modules with every vector path compiled out (NIMBRA_SCALAR_ONLY)
# and runs the bit-exact numerics tests against that build: the portable code
# must give the same bits as the vector code the normal build runs.
# Extra arguments go to pytest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh" test
cd "$NIMBRA_ROOT"

build="$NIMBRA_ROOT/build/scalar"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBRA_SCALAR_ONLY=ON \
    -DPython_EXECUTABLE="$(command -v python)" -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" -DNIMBRA_WERROR=ON >/dev/null
cmake --build "$build"
cmake --install "$build" --prefix "$build/site" >/dev/null

export PYTHONPATH="$build/site${PYTHONPATH:+:$PYTHONPATH}"
python -c 'import _drift, _render, sys; assert all(m.__file__.startswith(sys.argv[1]) for m in (_drift, _render))' "$build/site"
python -m pytest -p no:cacheprovider tests/test_drift_numerics.py tests/test_render_numerics.py tests/test_render_large.py \
    tests/test_hardening.py "$@"
