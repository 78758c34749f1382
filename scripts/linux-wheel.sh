#!/usr/bin/env bash
# The sdist and the Linux wheel as a user gets them: the sdist built from the
# tree and the wheel from the sdist, in isolation (build requirements at the
# pins of constraints.txt), both passing `twine check --strict`, the wheel
# checked and retagged by auditwheel for the manylinux policy its libraries
# allow, then installed into a fresh venv and tested there, away from the
# tree's own builds.
# Extra arguments go to pytest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh" test wheels
cd "$NIMBRA_ROOT"
work="$NIMBRA_ROOT/build/linux-wheel"
rm -rf "$work"
mkdir -p "$work"
export PIP_CONSTRAINT="$NIMBRA_ROOT/constraints.txt"
python -m build -q --sdist --outdir "$work/sdist" . >/dev/null
sdist="$(ls "$work"/sdist/*.tar.gz)"
python -m pip wheel -q --no-deps -w "$work/built" "$sdist"
unset PIP_CONSTRAINT
wheel="$(ls "$work"/built/*.whl)"
auditwheel show "$wheel" >"$work/show.txt" 2>&1
tr -s ' \n' ' ' <"$work/show.txt" | grep -o 'consistent with the following platform tag: "[^"]*"' | sed 's/^/auditwheel: /' >&2
auditwheel repair -w "$work/repaired" "$wheel" >"$work/repair.txt" 2>&1 || { cat "$work/repair.txt" >&2; exit 1; }
repaired="$(ls "$work"/repaired/*.whl)"
python -m twine check --strict "$sdist" "$repaired" >&2
echo "wheel: $(basename "$repaired"), from $(basename "$sdist")" >&2
python -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check -c constraints.txt "$repaired" pytest hypothesis pandas
cd "$work"
"$work/venv/bin/python" -c 'import _drift, _render, sys; assert "/build/linux-wheel/venv/" in _drift.__file__'
"$work/venv/bin/python" -m pytest -p no:cacheprovider --rootdir "$NIMBRA_ROOT" -c "$NIMBRA_ROOT/pyproject.toml" \
    -m "not accuracy and not estimator" \
    "$NIMBRA_ROOT/tests" "$@"
