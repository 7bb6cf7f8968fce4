#!/usr/bin/env bash
# The main job: builds the programs and converts a file to DV.
#   ./run.sh [input.mpg output.dv]   convert (a sample is made with the ffmpeg tool when none is given)
#   ./run.sh app [files...]          start the desktop application
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh >&2
cmake -S . -B build -DZORVAN_BUILD_BENCH=OFF >&2
cmake --build build -j "$(nproc)" >&2

if [ "${1:-}" = "app" ]; then
  shift
  exec build/app/Zorvan "$@"
fi

if [ $# -eq 0 ]; then
  mkdir -p build/sample
  in=build/sample/sample.mpg
  out=build/sample/sample.dv
  if [ ! -s "$in" ]; then
    ffmpeg -nostdin -hide_banner -loglevel error -y \
      -f lavfi -i testsrc=size=720x480:rate=30000/1001:duration=5 \
      -f lavfi -i sine=frequency=440:sample_rate=48000:duration=5 \
      -c:v mpeg2video -q:v 3 -c:a mp2 -b:a 192k -f vob "$in"
  fi
  set -- "$in" "$out"
fi
build/cli/zorvan-convert "$@"
