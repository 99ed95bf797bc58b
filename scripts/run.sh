#!/usr/bin/env bash
# Builds the loader and starts its window against the built-in simulated collector.
# Pass -log to write log_file.txt; set KVL5140_DRIVER to reach a real collector.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target kvl5140_loader
export KVL5140_DRIVER="${KVL5140_DRIVER:-sim}"
exec build/release/app/kvl5140_loader "$@"
