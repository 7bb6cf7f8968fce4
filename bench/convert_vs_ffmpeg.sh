#!/usr/bin/env bash
# zorvan-convert against `ffmpeg -target ntsc-dv` on the same noisy 20-second 720x480 MPEG-2 program stream, in one
# run: wall time and CPU time as ratios (zorvan / ffmpeg; below 1.0 is faster), and the peak memory of each.
# The peak memory is measured on a 10-second and a 20-second input too, to show whether it grows with length.
#
#   bench/convert_vs_ffmpeg.sh [BUILD_DIR]     (default: build; needs BUILD_DIR/cli/zorvan-convert)
#   RUNS=n  best of n runs of each program (default 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
convert=$build/cli/zorvan-convert
runs=${RUNS:-3}
[ -x "$convert" ] || { echo "no $convert: build first (cmake --build $build)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

data=$build/bench-data
mkdir -p "$data"
# The same noisy NTSC input as bench/convert_vs_peers.sh (one recipe, one file name for both scripts).
# shellcheck source=bench/inputs.sh
source "$root/bench/inputs.sh"

# measure LABEL COMMAND...: prints "wall cpu maxrss_kb" of the best (lowest wall time) of $runs runs
measure() {
  local best="" line wall cpu rss
  for _ in $(seq "$runs"); do
    /usr/bin/time -f '%e %U %S %M' -o "$data/time.txt" "$@" >/dev/null 2>"$data/stderr.txt" ||
      { echo "failed: $*" >&2; cat "$data/stderr.txt" >&2; exit 1; }
    read -r wall user sys rss < "$data/time.txt"
    cpu=$(echo "$user + $sys" | bc)
    line="$wall $cpu $rss"
    if [ -z "$best" ] || [ "$(echo "$wall < ${best%% *}" | bc)" = 1 ]; then best=$line; fi
  done
  echo "$best"
}

in20=$(make_input ntsc 20)
in10=$(make_input ntsc 10)
out=$data/out.dv
read -r zw zc zm <<< "$(measure "$convert" "$in20" "$out")"
frames=$(( $(stat -c %s "$out") / 120000 ))
read -r fw fc fm <<< "$(measure ffmpeg -nostdin -hide_banner -loglevel error -y -i "$in20" -target ntsc-dv "$data/ffmpeg.dv")"
read -r _ _ zm10 <<< "$(RUNS=1 measure "$convert" "$in10" "$out")"
rm -f "$out" "$data/ffmpeg.dv"

printf '20 s 720x480 MPEG-2 program stream, %d DV frames, best of %d runs\n' "$frames" "$runs"
printf '%-16s %10s %10s %14s\n' "" "wall s" "cpu s" "peak RSS MiB"
printf '%-16s %10.2f %10.2f %14.1f\n' zorvan-convert "$zw" "$zc" "$(echo "$zm / 1024" | bc -l)"
printf '%-16s %10.2f %10.2f %14.1f\n' "ffmpeg -target" "$fw" "$fc" "$(echo "$fm / 1024" | bc -l)"
printf 'ratio wall %.2f  cpu %.2f  (zorvan / ffmpeg; goal: wall <= 1.0)\n' \
  "$(echo "$zw / $fw" | bc -l)" "$(echo "$zc / $fc" | bc -l)"
printf 'zorvan-convert peak RSS: 10 s input %.1f MiB, 20 s input %.1f MiB\n' \
  "$(echo "$zm10 / 1024" | bc -l)" "$(echo "$zm / 1024" | bc -l)"
