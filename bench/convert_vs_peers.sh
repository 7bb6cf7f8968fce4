#!/usr/bin/env bash
# zorvan-convert against the tools a user would pick instead, on the same inputs in one run:
#   ffmpeg -target ntsc-dv / pal-dv
#   gst-launch-1.0 ... decodebin ! ... avenc_dvvideo threads=0 ! avmux_dv, with the sound resampled to 48 kHz
# Inputs (detailed pictures with a 1 kHz tone, made here by the ffmpeg tool):
#   ntsc  720x480 29.97 MPEG-2 program stream, MP2 sound, progressive, noisy (LENGTH s)
#   pal   720x576 25 MPEG-2 program stream, MP2 sound, progressive, noisy (LENGTH s)
#   vcd   352x240 29.97 MPEG-1 system stream, MP2 sound, noisy (LENGTH s)
#   film  720x480 23.976 MPEG-2 program stream, MP2 sound (NTSC DV out, pictures repeated), noisy (LENGTH s)
#   dvd   720x576 25 MPEG-2 DVD-like program stream (DVD_LENGTH s, default 60): interlaced, top field first,
#         interlaced coding (field-based DCT and motion), GOP 15 with 2 B-pictures, about 6 Mbit/s, moving
#         detail made from 50 pictures a second woven into fields
# The programs run in round robin (each run takes every CPU count, every input and every program once, the
# programs' order turning from run to run), so that a change in the machine's load falls on all of them alike.
# Each CPU count N runs every program under `taskset -c 0-(N-1)` ("all": no taskset). Printed per CPU count,
# input and program: medians of wall time, CPU time (user + system) and peak resident memory, frames per second
# of wall time, the CPUs kept busy (CPU time / (wall time x CPUs)), and the median of the per-run ratios to
# ffmpeg (below 1.0 is faster or smaller). The peak memory of zorvan-convert is also taken on a 10 s and a 40 s
# NTSC input, to show that it does not grow with the input's length.
#
#   bench/convert_vs_peers.sh [BUILD_DIR]   (default: build; needs BUILD_DIR/cli/zorvan-convert)
#   RUNS=n        runs of each program on each input (default 7)
#   CPUS="1 2 4 all"  the CPU counts to run at (default: all); with RUNS=5 and the five inputs, all four counts
#                 take about 20 minutes on an 8-CPU machine
#   LENGTH=s      length of the four short inputs in seconds (default 20)
#   DVD_LENGTH=s  length of the DVD-like input in seconds (default 60)
#   ONLY="ntsc pal"  a subset of the inputs (default: ntsc pal vcd film dvd)
#   ZORVAN_ENV="NAME=value ..."  environment for zorvan-convert alone (to compare settings)
# bench/install-bench-deps.sh installs GStreamer's packages; this script runs it first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
convert=$build/cli/zorvan-convert
runs=${RUNS:-7}
length=${LENGTH:-20}
dvd_length=${DVD_LENGTH:-60}
only=${ONLY:-ntsc pal vcd film dvd}
cpu_counts=${CPUS:-all}
machine_cpus=$(nproc)
# cpus_of COUNT: the number of CPUs a count stands for ("all": every CPU this script may use).
cpus_of() { [ "$1" = all ] && echo "$machine_cpus" || echo "$1"; }
for n in $cpu_counts; do
  n=$(cpus_of "$n")
  [[ $n =~ ^[0-9]+$ ]] && [ "$n" -ge 1 ] && [ "$n" -le "$machine_cpus" ] ||
    { echo "CPUS: each count is a number from 1 to $machine_cpus or all" >&2; exit 1; }
done
[ -x "$convert" ] || { echo "no $convert: build first (cmake --build $build)" >&2; exit 1; }
bash "$root/bench/install-bench-deps.sh"

data=$build/bench-data
mkdir -p "$data"

# shellcheck source=bench/inputs.sh
source "$root/bench/inputs.sh"

standard() { case $1 in pal | dvd) echo pal ;; *) echo ntsc ;; esac; }

# command_for TOOL NAME INPUT OUTPUT: sets cmd to the program's command line.
# GStreamer: the video encoder stamps its pictures 1000 hours on (its segment takes that back), while avmux_dv
# picks the earliest raw time stamp, so it takes all the sound before the first picture: with the usual
# bounded queues the demuxer then blocks on the video branch and the pipeline hangs. The unbounded queue after
# the encoder holds the encoded pictures (120/144 kB each) until the sound has gone by; this costs GStreamer
# memory in proportion to the input's length, which its RSS figure shows.
command_for() {
  local tool=$1 name=$2 in=$3 out=$4 std w h r f par
  std=$(standard "$name")
  # DV's own sampling and pixel shape, or the encoder picks 4:2:2 (50 Mbit/s DV) and the muxer refuses the caps.
  if [ "$std" = pal ]; then w=720 h=576 r=25/1 f=I420 par=16/15; else w=720 h=480 r=30000/1001 f=Y41B par=8/9; fi
  case $tool in
    zorvan) cmd=(env ${ZORVAN_ENV:-} "$convert" "$in" "$out") ;;
    ffmpeg) cmd=(ffmpeg -nostdin -hide_banner -loglevel error -y -i "$in" -target "$std-dv" "$out") ;;
    gstreamer)
      cmd=(gst-launch-1.0 -q filesrc location="$in" ! decodebin name=d
        avmux_dv name=m ! filesink location="$out"
        d. ! queue ! videoconvert ! videoscale ! videorate
        ! "video/x-raw,format=$f,width=$w,height=$h,framerate=$r,pixel-aspect-ratio=$par"
        ! avenc_dvvideo threads=0 ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=0 ! m.
        d. ! queue ! audioconvert ! audioresample ! "audio/x-raw,format=S16LE,rate=48000,channels=2" ! m.) ;;
  esac
}

frame_bytes() { [ "$(standard "$1")" = pal ] && echo 144000 || echo 120000; }

# measure CPUS TOOL NAME INPUT RUN: appends "cpus name tool run wall cpu rss_kb frames" to the results.
results=$data/results.txt
: > "$results"
measure() {
  local cpus=$1 tool=$2 name=$3 in=$4 run=$5 out=$data/out-$5-$2.dv wall user sys rss cmd pin=()
  rm -f "$out"
  command_for "$tool" "$name" "$in" "$out"
  [ "$cpus" = all ] || pin=(taskset -c "0-$(( cpus - 1 ))")
  /usr/bin/time -f '%e %U %S %M' -o "$data/time.txt" "${pin[@]}" "${cmd[@]}" >/dev/null 2>"$data/stderr.txt" ||
    { echo "failed: ${pin[*]} ${cmd[*]}" >&2; cat "$data/stderr.txt" >&2; exit 1; }
  read -r wall user sys rss < <(tail -n 1 "$data/time.txt")
  echo "$(cpus_of "$cpus") $name $tool $run $wall $(echo "$user + $sys" | bc) $rss $(( $(stat -c %s "$out") / $(frame_bytes "$name") ))" >> "$results"
  rm -f "$out"
}

declare -A inputs
for name in $only; do
  secs=$length
  [ "$name" = dvd ] && secs=$dvd_length
  inputs[$name]=$(make_input "$name" "$secs")
done
tools=(zorvan ffmpeg gstreamer)
for run in $(seq "$runs"); do
  for cpus in $cpu_counts; do
    for name in $only; do
      for k in 0 1 2; do
        measure "$cpus" "${tools[$(( (k + run) % 3 ))]}" "$name" "${inputs[$name]}" "$run"
      done
    done
  done
done

# Peak memory against the input's length (one run each).
rss_of() {
  local in out=$data/out-len.dv
  in=$(make_input ntsc "$1")
  /usr/bin/time -f '%M' -o "$data/time.txt" "$convert" "$in" "$out" >/dev/null 2>&1
  rm -f "$out"
  tail -n 1 "$data/time.txt"
}
rss10=$(rss_of 10)
rss40=$(rss_of 40)

python3 - "$results" "$runs" "$length" "$dvd_length" "$rss10" "$rss40" <<'EOF'
import collections, statistics, sys
path, runs, length, dvd_length = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
rss10, rss40 = int(sys.argv[5]), int(sys.argv[6])
rows = collections.defaultdict(dict)  # (cpus, name, tool) -> run -> (wall, cpu, rss, frames)
counts, order = [], []
for line in open(path):
    cpus, name, tool, run, wall, cpu, rss, frames = line.split()
    cpus = int(cpus)
    if cpus not in counts:
        counts.append(cpus)
    if name not in order:
        order.append(name)
    rows[(cpus, name, tool)][int(run)] = (float(wall), float(cpu), int(rss), int(frames))
med = statistics.median
print(f"{length} s inputs ({dvd_length} s for dvd), medians of {runs} runs in round robin; ratios are medians"
      " of the per-run ratios to ffmpeg; busy = CPU time / (wall time x CPUs)")
print(f"{'CPUs':>4} {'input':6} {'program':10} {'frames':>6} {'wall s':>7} {'fps':>6} {'cpu s':>7} {'busy':>5}"
      f" {'RSS MiB':>8} {'wall/ff':>8} {'cpu/ff':>7} {'RSS/ff':>7}")
for cpus in counts:
    for name in order:
        ff = rows[(cpus, name, 'ffmpeg')]
        for tool in ('zorvan', 'ffmpeg', 'gstreamer'):
            r = rows[(cpus, name, tool)]
            wall = med(v[0] for v in r.values())
            cpu = med(v[1] for v in r.values())
            rss = med(v[2] for v in r.values()) / 1024
            frames = max(v[3] for v in r.values())
            busy = med(v[1] / (v[0] * cpus) for v in r.values() if v[0] > 0)
            ratio = lambda i: med(r[k][i] / ff[k][i] for k in r if ff[k][i] > 0)
            print(f"{cpus:4d} {name:6} {tool:10} {frames:6d} {wall:7.2f} {frames / wall:6.0f} {cpu:7.2f} {busy:5.2f}"
                  f" {rss:8.1f} {ratio(0):8.2f} {ratio(1):7.2f} {ratio(2):7.2f}")
print(f"zorvan-convert peak RSS on NTSC: 10 s {rss10 / 1024:.1f} MiB, 40 s {rss40 / 1024:.1f} MiB")
EOF
