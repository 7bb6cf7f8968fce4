#!/usr/bin/env bash
# Installs the peers that bench/convert_vs_peers.sh runs beside zorvan-convert, through the build's own
# install script (which brings the ffmpeg tool): GStreamer's tools, the libav elements (avdec_*,
# avenc_dvvideo, avmux_dv) and the MPEG program-stream demuxer of plugins-bad. Not part of the test suite;
# quick when everything is there.
set -euo pipefail

bash "$(dirname "$0")/../scripts/install-deps.sh" \
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad \
  gstreamer1.0-libav
