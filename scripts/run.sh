#!/usr/bin/env bash
# Installs what is missing, builds and starts the wizard.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DARCHIVE_REPAIR_TESTS=OFF -DARCHIVE_REPAIR_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)"
exec build/wizard/archive-repair
