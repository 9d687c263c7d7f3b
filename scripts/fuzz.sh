#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each on its seed corpus.
#   scripts/fuzz.sh [seconds per target]   (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DARCHIVE_REPAIR_FUZZ=ON -DARCHIVE_REPAIR_GUI=OFF \
  -DARCHIVE_REPAIR_TESTS=OFF -DARCHIVE_REPAIR_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)"
shopt -s nullglob
for target in build-fuzz/tests/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  seeds=tests/fuzz/corpus/$name
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  echo "== $name: ${seconds}s"
  (cd "$work" && "$OLDPWD/$target" -max_total_time="$seconds" -max_len=200000 -rss_limit_mb=2048 \
     -timeout=20 -print_final_stats=1 . 2>&1 | tail -n 5)
  rm -rf "$work"
done
