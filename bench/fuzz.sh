#!/bin/sh
# bench/fuzz.sh [SECONDS] [NAME...]
# Builds the libFuzzer targets (clang, build-fuzz/) and runs each one, or the
# named ones, for SECONDS (default 60) over its committed seeds.  Prints one
# line per target with the inputs tried and the coverage reached; a crash
# stops the run with the fuzzer's report and leaves the input in the current
# directory (turn it into a regression test and a seed).
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift
build="$top/build-fuzz"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DFERRULE_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
while read -r name binary corpus; do
  if [ $# -gt 0 ]; then
    case " $* " in *" $name "*) ;; *) continue ;; esac
  fi
  log=$(mktemp)
  if ! "$top/cmake/run-fuzz.sh" "$binary" "$corpus" "time=$seconds" >"$log" 2>&1; then
    cat "$log"
    rm -f "$log"
    echo "fuzz: $name FAILED" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
  printf '%-28s %6ss  %10s inputs  %s\n' "$name" "$seconds" "$runs" "$cov"
  rm -f "$log"
done < "$build/fuzz-targets.txt"
