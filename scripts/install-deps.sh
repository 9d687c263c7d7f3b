#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when one
# is missing. Run as root (or with sudo available).
set -euo pipefail
# xvfb, openbox, xdotool and x11-utils: the wizard's tests on a real window
# system (tests/wizard/with_x_display.sh). fuse3 and python3-fusepy: a disk
# whose reads fail, for the tests of unreadable sources (tests/support/failing_fs.py).
# unar: a second reader of repaired RAR files.
packages=(g++ make cmake pkg-config libgtest-dev zlib1g-dev liblzma-dev qt6-base-dev libgl-dev
          fonts-dejavu-core unzip zip python3 libarchive-tools 7zip clang gzrt
          xvfb openbox xdotool x11-utils fuse3 python3-fusepy unar)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
