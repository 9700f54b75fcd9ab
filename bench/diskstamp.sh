#!/bin/sh
# Throughput of the Linux diskstamp writing a 1.44 MB image onto a file
# standing for drive A:, measured in the same run against references made of
# standard tools:
#   diskstamp -n (copy only)        against  cat of the bytes, then sync
#   diskstamp (digest, copy, read-back)  against  sha256sum, cat, sync, cmp
# diskstamp's read-back drops the cached copy of the medium first and so
# reads the medium itself, where cmp reads the cache: the second ratio
# includes that.  Usage: bench/diskstamp.sh [directory of built programs]
set -e
bin=${1:-${FERRULE_BIN:-$(dirname "$0")/../build/bin}}
bin=$(cd "$bin" && pwd)
rounds=${ROUNDS:-50}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
head -c 1474560 /dev/urandom > image
head -c 1474560 /dev/zero > floppy
echo "A removable $work/floppy 80 2 18 512" > drives

now() { date +%s%N; }

# Runs a command `rounds` times and prints the nanoseconds it took.
timed() {
  start=$(now)
  i=0
  while [ $i -lt "$rounds" ]; do
    "$@"
    i=$((i + 1))
  done
  echo $(( $(now) - start ))
}

copy_reference() { cat image > floppy && sync floppy; }
checked_reference() { sha256sum image > /dev/null && copy_reference && cmp -s image floppy; }
copy_only() { DISKSTAMP_DRIVES=$work/drives "$bin/diskstamp" -n image a: > /dev/null; }
checked() { DISKSTAMP_DRIVES=$work/drives "$bin/diskstamp" image a: > /dev/null; }

copy_reference_ns=$(timed copy_reference)
copy_only_ns=$(timed copy_only)
checked_reference_ns=$(timed checked_reference)
checked_ns=$(timed checked)

cmp -s image floppy || { echo "bench: the copy differs from the image" >&2; exit 1; }
echo "rounds: $rounds of 1474560 bytes (160 tracks of 9216 bytes)"
echo "cat+sync:                $((copy_reference_ns / rounds / 1000)) us per image"
echo "diskstamp -n:            $((copy_only_ns / rounds / 1000)) us per image"
echo "sha256sum+cat+sync+cmp:  $((checked_reference_ns / rounds / 1000)) us per image"
echo "diskstamp:               $((checked_ns / rounds / 1000)) us per image"
awk -v m="$copy_only_ns" -v r="$copy_reference_ns" \
    'BEGIN { printf "ratio diskstamp -n/(cat+sync): %.2f\n", m / r }'
awk -v m="$checked_ns" -v r="$checked_reference_ns" \
    'BEGIN { printf "ratio diskstamp/(sha256sum+cat+sync+cmp): %.2f\n", m / r }'
