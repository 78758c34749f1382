#!/usr/bin/env bash
# Runs the bit-exact numerics tests once for each vector candidate this
# processor supports (NIMBRA_VECTOR=scalar, sse41, avx2, avx512: the best
# candidate the block functions may use), so that every candidate the machine
# can run is tested, not only the best; says which it could not run here.
# Extra arguments go to pytest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh" test
cd "$NIMBRA_ROOT"

ran=() missing=()
for candidate in scalar sse41 avx2 avx512; do
    if ! NIMBRA_VECTOR="$candidate" python -c 'import _drift, _render' 2>/dev/null; then
        missing+=("$candidate")
        continue
    fi
    echo "== NIMBRA_VECTOR=$candidate" >&2
    NIMBRA_VECTOR="$candidate" python -m pytest -p no:cacheprovider tests/test_vector_candidates.py \
        tests/test_drift_numerics.py tests/test_render_numerics.py tests/test_render_large.py tests/test_hardening.py "$@"
    ran+=("$candidate")
done
echo "vector candidates tested: ${ran[*]}; not supported by this processor or build: ${missing[*]:-none}" >&2
