#!/usr/bin/env bash
# Runs the suite beyond the main Python and NumPy: built for Python 3.13 in
# .venv-3.13, and with the lowest versions pyproject.toml allows (NumPy 1.26
# and the lowest test tools) against the modules built for Python 3.12.
# Extra arguments go to pytest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

echo "== Python 3.13" >&2
(
    unset NIMBRA_READY
    export NIMBRA_PY=3.13
    source scripts/env.sh test
    # The estimator is pure Python over the modules: the main suite, the
    # lowest versions below and the free-threaded lane run it. The type
    # checkers read the stubs, the same on every Python: the main suite.
    python -m pytest -p no:cacheprovider -m "not accuracy and not estimator and not typing" "$@"
)

floor="$root/.venv-floor"
source scripts/python.sh
echo "== the lowest versions: ${nimbra_lowest[*]}" >&2
lowest=("${nimbra_lowest[@]}")
# What these need besides is pinned by constraints.txt, as everywhere.
mkdir -p "$root/build"
nimbra_floor_constraints "$root/constraints.txt" >"$root/build/floor-constraints.txt"
if ! cmp -s <(printf '%s\n' "${lowest[@]}"; cat "$root/build/floor-constraints.txt") "$floor/.installed" 2>/dev/null; then
    rm -rf "$floor"
    "$(realpath "$root/.venv/bin/python")" -m venv "$floor"
    "$floor/bin/python" -m pip install -q --disable-pip-version-check -c "$root/build/floor-constraints.txt" "${lowest[@]}"
    { printf '%s\n' "${lowest[@]}"; cat "$root/build/floor-constraints.txt"; } >"$floor/.installed"
fi
# The modules do not compile against NumPy: the 3.12 build is used as it is.
site="$root/build/floor-site"
rm -rf "$site"
mkdir -p "$site"
cp -R "$root"/.venv/lib/python3.12/site-packages/_{drift,render}{.cpython-312-*.so,-stubs} "$site/"
cp -R "$root"/nimbra "$root"/nimbra_dask "$site/"
PYTHONPATH="$site" "$floor/bin/python" -c 'import numpy, _drift; print("NumPy", numpy.__version__)' >&2
PYTHONPATH="$site" "$floor/bin/python" -m pytest -p no:cacheprovider -m "not accuracy" "$@"
