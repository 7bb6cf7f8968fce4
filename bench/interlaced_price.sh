#!/usr/bin/env bash
# What the two extra tasks of a top-field-first interlaced source cost in the DV encoder, and what they give,
# measured with public tools on the DVD-like input of bench/convert_vs_peers.sh (interlaced, top field first,
# field-coded): the pictures are decoded once, then encoded with libavcodec's DV encoder (the one
# zorvan-convert calls) on one CPU and one thread, four ways:
#   as decoded (the field order wrong for DV, as `ffmpeg -target pal-dv` leaves it) or moved down one line
#   (DV's bottom-field-first order, as zorvan-convert makes it), each with frame DCT only or with the
#   encoder's interlaced-DCT decisions (`-flags +ildct`, as zorvan-convert asks for interlaced pictures).
# The encodings run in round robin. Printed for each way: the median user CPU time of its encoding (reading
# the decoded pictures is the system's), its ratio to the first way's, and the luma PSNR of the DV file against
# the pictures it was made from, decoded by FFmpeg and by libdv (GStreamer's dvdec). The moved pictures lose
# their first line to the move: the PSNR leaves it out.
#
#   bench/interlaced_price.sh [BUILD_DIR]   (default: build; the input is kept in BUILD_DIR/bench-data)
#   RUNS=n        encodings of each way, for the CPU time (default 5)
#   DVD_LENGTH=s  length of the input in seconds (default 20: the decoded pictures take 31 MB a second)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${RUNS:-5}
dvd_length=${DVD_LENGTH:-20}
cpu=$(( $(nproc) - 1 ))  # one CPU, the same for every encoding
bash "$root/bench/install-bench-deps.sh"
# shellcheck source=bench/inputs.sh
source "$root/bench/inputs.sh"

data=$build/bench-data
mkdir -p "$data"
in=$(make_input dvd "$dvd_length")
work=$(mktemp -d "$data/price.XXXXXX")
trap 'rm -rf "$work"' EXIT
ff=(ffmpeg -nostdin -hide_banner -loglevel error -y)
raw=(-f rawvideo -pix_fmt yuv420p -s 720x576 -r 25)

"${ff[@]}" -i "$in" -an -pix_fmt yuv420p -f rawvideo "$work/decoded.yuv"
# Moved in 4:2:2, where every line has its chroma (in 4:2:0 pad and crop round a move to whole chroma lines,
# and a move of one line is none), then back to 4:2:0. pad's new first line is black; the PSNR leaves it out.
"${ff[@]}" "${raw[@]}" -i "$work/decoded.yuv" \
  -vf 'format=yuv422p,crop=720:575:0:0:exact=1,pad=720:576:0:1,format=yuv420p' "${raw[@]}" "$work/moved.yuv"

# luma_psnr DECODED_INPUT_ARGS... : the average luma PSNR against the pictures encoded ($source, $skip).
luma_psnr() {
  "${ff[@]}" -loglevel info "$@" "${raw[@]}" -i "$source" \
    -lavfi "[0:v]format=yuv420p,crop=720:$((576 - skip)):0:$skip:exact=1[a];[1:v]crop=720:$((576 - skip)):0:$skip:exact=1[b];[a][b]psnr" \
    -f null - 2>&1 | sed -n 's/.* y:\([0-9.]*\) .*/\1/p' | tail -n 1
}

ways=(decoded:frame decoded:interlaced moved:frame moved:interlaced)
# encode WAY: the DV file of that way in $work/WAY.dv; appends "WAY user_seconds" to $work/times.txt.
encode() {
  local layout=${1%:*} dct=${1#*:} flags=()
  [ "$dct" = interlaced ] && flags=(-flags +ildct)
  /usr/bin/time -f '%U' -o "$work/time.txt" taskset -c "$cpu" "${ff[@]}" "${raw[@]}" -i "$work/$layout.yuv" \
    -threads 1 "${flags[@]}" -c:v dvvideo -f dv "$work/$1.dv"
  echo "$1 $(tail -n 1 "$work/time.txt")" >> "$work/times.txt"
}
# Round robin, so that a change in the machine's speed falls on every way alike.
: > "$work/times.txt"
for _ in $(seq "$runs"); do
  for way in "${ways[@]}"; do encode "$way"; done
done

printf '%-9s %-10s %8s %9s %12s %12s\n' pictures DCT 'user s' 'to first' 'PSNR FFmpeg' 'PSNR libdv'
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
first=$(awk -v w="${ways[0]}" '$1 == w {print $2}' "$work/times.txt" | median)
for way in "${ways[@]}"; do
  layout=${way%:*}
  source=$work/$layout.yuv
  skip=0
  [ "$layout" = moved ] && skip=1
  user=$(awk -v w="$way" '$1 == w {print $2}' "$work/times.txt" | median)
  by_ffmpeg=$(luma_psnr -i "$work/$way.dv")
  gst-launch-1.0 -q filesrc location="$work/$way.dv" ! dvdemux ! dvdec ! videoconvert ! video/x-raw,format=I420 \
    ! filesink location="$work/libdv.yuv" >/dev/null 2>&1
  by_libdv=$(luma_psnr "${raw[@]}" -i "$work/libdv.yuv")
  rm -f "$work/libdv.yuv" "$work/$way.dv"
  printf '%-9s %-10s %8.2f %9.2f %12s %12s\n' "$layout" "${way#*:}" "$user" "$(echo "$user / $first" | bc -l)" \
    "$by_ffmpeg" "$by_libdv"
done
