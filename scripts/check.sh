#!/usr/bin/env bash
# Installs what is missing, then builds every preset and runs every test in each.
# Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

presets=(${KVL5140_PRESETS:-release asan tsan fuzz})
jobs=$(nproc)
for preset in "${presets[@]}"; do
  echo "=== preset ${preset} ==="
  cmake --preset "${preset}"
  cmake --build --preset "${preset}" -j "${jobs}"
  ctest --preset "${preset}" -j "${jobs}"
done
echo "=== all presets passed ==="
