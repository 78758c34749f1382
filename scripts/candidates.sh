#!/usr/bin/env bash
# Runs the bit-exact numerics tests once for each vector candidate this
# processor supports (NIMBRA_VECTOR set to each instruction set that the
# modules' tables hold: the best candidate the block functions may use), so
# that every candidate the machine can run is tested, not only the best;
# says which it could not run here. The sets come from the modules'
# __vector_candidates__, which the registry of instruction sets makes.
# Extra arguments go to pytest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh" test
cd "$NIMBRA_ROOT"

# "name yes" for each set some table holds and this processor runs, "name
# no" for the others; scalar first.
mapfile -t sets < <(python - <<'PY'
import _drift, _render
tables = {**_drift.__vector_candidates__, **_render.__vector_candidates__}
runs = {}
for table in tables.values():
    for name, standing in reversed(table.items()):
        runs[name] = runs.get(name, False) or standing != "not supported"
for name, ok in runs.items():
    print(name, "yes" if ok else "no")
PY
)
ran=() missing=()
for line in "${sets[@]}"; do
    read -r candidate runs <<<"$line"
    if [ "$runs" != yes ] || ! NIMBRA_VECTOR="$candidate" python -c 'import _drift, _render' 2>/dev/null; then
        missing+=("$candidate")
        continue
    fi
    echo "== NIMBRA_VECTOR=$candidate" >&2
    NIMBRA_VECTOR="$candidate" python -m pytest -p no:cacheprovider tests/test_vector_candidates.py \
        tests/test_drift_numerics.py tests/test_render_numerics.py tests/test_render_large.py tests/test_hardening.py "$@"
    ran+=("$candidate")
done
echo "vector candidates tested: ${ran[*]}; not supported by this processor or build: ${missing[*]:-none}" >&2
