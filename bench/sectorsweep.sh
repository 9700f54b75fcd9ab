#!/bin/sh
# Benchmark of sectorsweep against the raw I/O it has to do, measured in the
# same run on the same loop device:
#   1. read-only scan, -b 4096 -c 64, against dd iflag=direct bs=256K;
#   2. non-destructive test, -b 4096 -c 64, against two direct reads and two
#      direct writes of the whole device with dd bs=256K.
# Prints each time (best of $ROUNDS, run alternately) and the ratio
# program/reference.
#
#   bench/sectorsweep.sh [path to sectorsweep]     (root; needs ~1 GiB free)
# Environment: SIZE_MB (default 1024), ROUNDS (default 5).
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
prog=${1:-${FERRULE_BIN:-$here/build/bin}/sectorsweep}
[ -x "$prog" ] || { echo "sectorsweep not found at $prog (give its path)" >&2; exit 1; }
size_mb=${SIZE_MB:-1024}
rounds=${ROUNDS:-5}

work=$(mktemp -d /var/tmp/sectorsweep-bench.XXXXXX)
loop=""
cleanup() {
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

echo "preparing a ${size_mb} MiB file on a loop device..."
dd if=/dev/urandom of="$work/disk" bs=1M count="$size_mb" status=none
loop=$(losetup -f --show "$work/disk")

# Seconds taken by a command.  The loop device's backing file stays in the
# page cache for both sides (it was read once beforehand), so the figures
# compare the block-device path the programs drive, not a shared disk's
# varying speed.
timed() {
  start=$(date +%s.%N)
  "$@" > /dev/null 2>&1
  end=$(date +%s.%N)
  echo "$start $end" | awk '{ printf "%.3f", $2 - $1 }'
}

smaller() { echo "$1 $2" | awk '{ print ($1 < $2) ? $1 : $2 }'; }

# Runs program and reference alternately $rounds times; prints the best time
# of each.
compare() {
  program_best=999999
  reference_best=999999
  i=0
  while [ "$i" -lt "$rounds" ]; do
    program_best=$(smaller "$(timed $1)" "$program_best")
    reference_best=$(smaller "$(timed $2)" "$reference_best")
    i=$((i + 1))
  done
  echo "$program_best $reference_best"
}

dd_read() { dd if="$loop" of=/dev/null bs=256K iflag=direct; }
dd_two_reads_two_writes() {
  dd if="$loop" of=/dev/null bs=256K iflag=direct
  dd if=/dev/zero of="$loop" bs=256K count=$((size_mb * 4)) oflag=direct
  dd if="$loop" of=/dev/null bs=256K iflag=direct
  dd if=/dev/zero of="$loop" bs=256K count=$((size_mb * 4)) oflag=direct
}
ratio() { echo "$1 $2" | awk '{ printf "%.3f", $1 / $2 }'; }

scan() { "$prog" -b 4096 -c 64 "$loop"; }
nondestructive() { "$prog" -n -b 4096 -c 64 "$loop"; }

cat "$work/disk" > /dev/null
set -- $(compare scan dd_read)
echo "read-only scan:       sectorsweep $1 s   dd iflag=direct bs=256K $2 s   ratio $(ratio "$1" "$2")"
set -- $(compare nondestructive dd_two_reads_two_writes)
echo "non-destructive test: sectorsweep $1 s   2 reads + 2 writes with dd $2 s   ratio $(ratio "$1" "$2")"
