#!/bin/sh
# Throughput of the Linux diskstamp writing a 1.44 MB image onto a file
# standing for drive A:, against a cat of the same bytes followed by a sync
# of the file (diskstamp pushes the medium's new contents out at the end too),
# measured in the same run.  Usage: bench/diskstamp.sh [directory of built programs]
set -e
bin=${1:-${FERRULE_BIN:-$(dirname "$0")/../build/bin}}
rounds=${ROUNDS:-50}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
head -c 1474560 /dev/urandom > image
head -c 1474560 /dev/zero > floppy
echo "A removable $work/floppy 80 2 18 512" > drives

now() { date +%s%N; }

start=$(now)
i=0
while [ $i -lt "$rounds" ]; do
  cat image > floppy
  sync floppy
  i=$((i + 1))
done
reference=$(( $(now) - start ))

start=$(now)
i=0
while [ $i -lt "$rounds" ]; do
  DISKSTAMP_DRIVES=$work/drives "$bin/diskstamp" image a: > /dev/null
  i=$((i + 1))
done
measured=$(( $(now) - start ))

cmp -s image floppy || { echo "bench: the copy differs from the image" >&2; exit 1; }
echo "rounds: $rounds of 1474560 bytes (160 tracks of 9216 bytes)"
echo "cat+sync:  $((reference / rounds / 1000)) us per image"
echo "diskstamp: $((measured / rounds / 1000)) us per image"
awk -v m="$measured" -v r="$reference" 'BEGIN { printf "ratio diskstamp/(cat+sync): %.2f\n", m / r }'
