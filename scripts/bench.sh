#!/usr/bin/env bash
# Builds the benchmarks and runs each on inputs it generates in a temporary
# folder.   scripts/bench.sh [name-filter]   e.g. scripts/bench.sh zip
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DARCHIVE_REPAIR_TESTS=OFF -DARCHIVE_REPAIR_BENCH=ON >/dev/null
cmake --build build-bench -j "$(nproc)"
shopt -s nullglob
for b in build-bench/bench/bench_*; do
  [ -x "$b" ] || continue
  case "$(basename "$b")" in *"${1:-}"*) ;; *) continue ;; esac
  echo "== $(basename "$b")"
  QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} "$b"
done
