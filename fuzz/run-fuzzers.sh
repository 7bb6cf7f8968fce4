#!/usr/bin/env bash
# Builds the fuzz targets with clang into build-fuzz/ and runs each for the given number of seconds, all at
# once (one job each), from the seed corpus; new inputs go into build-fuzz/corpus/<target>, findings into
# build-fuzz/findings/<target>, each target's log into build-fuzz/logs/<target>.log.
#   fuzz/run-fuzzers.sh SECONDS [TARGET...]   targets: movie_file sound_file exporter_settings decoder
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: run-fuzzers.sh SECONDS [TARGET...]}
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(movie_file sound_file exporter_settings decoder)
ZORVAN_FUZZ=1 bash scripts/install-deps.sh

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DZORVAN_FUZZ=ON -DZORVAN_BUILD_APP=OFF -DZORVAN_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${ZORVAN_FUZZ_BUILD_JOBS:-4}" --target $(printf 'fuzz_%s ' "${targets[@]}")
[ -d "$build/seeds" ] || bash fuzz/make-seeds.sh "$build/seeds"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/logs"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/findings/$t"
  # Under 100 MB and a second per input are what any file of this size has to stay within.
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=100 \
    -max_len=65536 -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$build/findings/$t/" \
    "$build/corpus/$t" "$build/seeds/$t" >"$build/logs/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "fuzz_${targets[$i]}: finding, see $build/logs/${targets[$i]}.log"
    status=1
  fi
done
for t in "${targets[@]}"; do
  echo "== fuzz_$t"
  grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb|stat::new_units_added)' \
    "$build/logs/$t.log" || tail -n 5 "$build/logs/$t.log"
done
exit $status
