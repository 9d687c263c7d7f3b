#!/usr/bin/env bash
# Builds the benchmarks and runs them on inputs generated in a temporary
# folder. Pass arguments through to the bench program (e.g. --size-mib 512).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DARCHIVE_REPAIR_TESTS=OFF -DARCHIVE_REPAIR_BENCH=ON >/dev/null
cmake --build build-bench -j "$(nproc)" --target bench
exec build-bench/bench/bench "$@"
