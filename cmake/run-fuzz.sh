#!/bin/sh
# run-fuzz.sh BINARY SEED_DIR runs=N|time=SECONDS
# Runs one libFuzzer target over its committed seeds, then for N fresh inputs
# or SECONDS of time.  Inputs it finds are kept in a scratch directory (the
# committed corpus is never written); a crash input is left in the current
# directory and named in the output.
set -e
binary=$1
seeds=$2
limit=$3
[ -x "$binary" ] && [ -d "$seeds" ] || { echo "usage: run-fuzz.sh BINARY SEED_DIR runs=N|time=S" >&2; exit 2; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
case "$limit" in
  runs=*) budget="-runs=${limit#runs=}" ;;
  time=*) budget="-max_total_time=${limit#time=}" ;;
  *) echo "run-fuzz.sh: limit must be runs=N or time=S" >&2; exit 2 ;;
esac
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
# -timeout: an input that takes longer than 10 s counts as a hang.
"$binary" $budget -timeout=10 -print_final_stats=1 "$scratch" "$seeds"
