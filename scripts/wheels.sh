#!/usr/bin/env bash
# Checks, offline, that the cibuildwheel configuration in pyproject.toml
# parses and selects exactly the wheels of scripts/wheel-identifiers.txt on
# each platform (building them needs each platform's own machine).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh" wheels
cd "$NIMBRA_ROOT"
for platform in linux macos windows; do
    cibuildwheel --print-build-identifiers --platform "$platform" . | sed "s/^/$platform /"
done >build/wheel-identifiers.txt
if ! diff -u scripts/wheel-identifiers.txt build/wheel-identifiers.txt; then
    echo "wheels: the configuration selects other wheels than scripts/wheel-identifiers.txt" >&2
    exit 1
fi
echo "wheels: the configuration selects the $(wc -l <scripts/wheel-identifiers.txt) expected wheels"
