#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the programs need.
# Quick when everything is already there: it only asks apt when a package is missing.
#   scripts/install-deps.sh [PACKAGE...]   further packages to install with them (the benchmarks' peers)
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  ffmpeg libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libdv4-dev libdv-bin liba52-0.7.4-dev
  mediainfo
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libcurl4-openssl-dev libplist-dev libssl-dev
  python3 xvfb xauth openbox xdotool libx11-dev
  time bc
)
# The fuzz targets (fuzz/run-fuzzers.sh) need clang and its libFuzzer and sanitizer runtimes; CI does not fuzz.
if [ "${ZORVAN_FUZZ:-0}" = 1 ]; then
  packages+=(clang libclang-rt-14-dev)
fi

# Further packages named on the command line (the benchmarks' peers) are installed the same way.
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
