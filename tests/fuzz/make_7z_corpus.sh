#!/usr/bin/env bash
# Makes the small seed archives of the 7z fuzz targets with 7zz (Debian
# package 7zip): one per folder shape the decoder accepts, plus PPMd and a
# packed header.   tests/fuzz/make_7z_corpus.sh
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/d/e" "$work/src/emptydir"
for i in $(seq 1 40); do echo "line $i of a small text"; done > "$work/src/a.txt"
printf 'nested\n' > "$work/src/d/e/f.txt"
: > "$work/src/empty.txt"
# A little x86 code, so the branch filters have calls and jumps to convert.
head -c 1500 /usr/bin/7zz | tail -c 700 > "$work/src/code.bin"
cases=(
  "lzma:-m0=LZMA -mhc=off"
  "lzma_eos:-m0=LZMA:eos:d64k -mhc=off"
  "lzma2:-m0=LZMA2:d64k"
  "copy:-m0=Copy -mhc=off"
  "nonsolid:-m0=LZMA2:d64k -ms=off -mhc=off"
  "bcj:-m0=BCJ -m1=LZMA:d64k -mhc=off"
  "arm:-m0=ARM -m1=LZMA2:d64k -mhc=off"
  "bcj_copy:-m0=BCJ -m1=Copy -mhc=off"
  "bcj2:-m0=BCJ2 -m1=LZMA:d64k -m2=LZMA:d64k -m3=LZMA:d64k -mb0s0:1 -mb0s1:2 -mb0s2:3 -mhc=off"
  "ppmd:-m0=PPMd -mhc=off"
)
for target in fuzz_7z_open fuzz_7z_extract; do
  mkdir -p "corpus/$target"
  for c in "${cases[@]}"; do
    name=${c%%:*}
    switches=${c#*:}
    rm -f "$work/$name.7z"
    (cd "$work/src" && 7zz a -bd -y $switches "../$name.7z" a.txt code.bin empty.txt d emptydir >/dev/null)
    cp "$work/$name.7z" "corpus/$target/$name.7z"
  done
done
