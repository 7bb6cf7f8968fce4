#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite.
#   ./test.sh             normal build in build/
#   ./test.sh --release   Release build (the packagers' optimisation) in build-release/
#   ./test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   ./test.sh --tsan      ThreadSanitizer build in build-tsan/; runs the suites that use threads (label
#                         "threads") and fails on any report, also one from a program that a test starts
# Every mode builds with warnings as errors (the product code's; tests keep theirs as warnings).
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh

build=build
flags=()
select=()
reports=
if [ "${1:-}" = "--release" ]; then
  build=build-release
  flags=(-DCMAKE_BUILD_TYPE=Release -DZORVAN_BUILD_BENCH=OFF)
elif [ "${1:-}" = "--sanitize" ]; then
  build=build-asan
  flags=(-DZORVAN_SANITIZE=ON -DZORVAN_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
elif [ "${1:-}" = "--tsan" ]; then
  build=build-tsan
  flags=(-DZORVAN_TSAN=ON -DZORVAN_BUILD_BENCH=OFF)
  select=(-L threads)
  # Every process writes its reports to a file of its own here, so that none is lost in a test's captured
  # output; the run fails when any is left.
  reports=$PWD/$build/tsan-reports
  rm -rf "$reports"
  mkdir -p "$reports"
  # The libraries that are not built with the sanitizer (Qt, FFmpeg, libcurl) are not checked inside:
  # tests/tsan.supp says why.
  tsan_options=ignore_noninstrumented_modules=1:suppressions=$PWD/tests/tsan.supp
  tsan_options+=:log_path=$reports/report:second_deadlock_stack=1:print_suppressions=0
  export TSAN_OPTIONS=${TSAN_OPTIONS:-$tsan_options}
fi
jobs=$(nproc)
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
cmake -S . -B "$build" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "${flags[@]}"
cmake --build "$build" -j "$jobs"
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" "${select[@]}" || status=$?
if [ -n "$reports" ] && [ -n "$(ls -A "$reports")" ]; then
  echo "ThreadSanitizer reports:"
  cat "$reports"/*
  status=1
fi
exit "$status"
