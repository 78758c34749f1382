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
    python -m pytest -p no:cacheprovider "$@"
)

echo "== the lowest versions: NumPy 1.26.0, pytest 8.0.0, hypothesis 6.100.0" >&2
floor="$root/.venv-floor"
lowest=(numpy==1.26.0 pytest==8.0.0 hypothesis==6.100.0)
if ! cmp -s <(printf '%s\n' "${lowest[@]}") "$floor/.installed" 2>/dev/null; then
    rm -rf "$floor"
    "$(realpath "$root/.venv/bin/python")" -m venv "$floor"
    "$floor/bin/python" -m pip install -q --disable-pip-version-check "${lowest[@]}"
    printf '%s\n' "${lowest[@]}" >"$floor/.installed"
fi
# The modules do not compile against NumPy: the 3.12 build is used as it is.
site="$root/build/floor-site"
rm -rf "$site"
mkdir -p "$site"
cp -r "$root"/.venv/lib/python3.12/site-packages/_{drift,render}{.cpython-312-*.so,-stubs} "$site/"
PYTHONPATH="$site" "$floor/bin/python" -c 'import numpy, _drift; print("NumPy", numpy.__version__)' >&2
PYTHONPATH="$site" "$floor/bin/python" -m pytest -p no:cacheprovider "$@"
