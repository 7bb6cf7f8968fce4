#!/usr/bin/env bash
# Installs the peers that bench/convert_vs_peers.sh runs beside zorvan-convert: the ffmpeg tool comes with the
# build's own packages; GStreamer needs its tools, the libav elements (avdec_*, avenc_dvvideo, avmux_dv) and the
# MPEG program-stream demuxer of plugins-bad. Not part of the test suite; quick when everything is there.
set -euo pipefail

packages=(
  ffmpeg time bc
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-libav
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-bench-deps: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
