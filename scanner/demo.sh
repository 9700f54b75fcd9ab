#!/bin/sh
# Scans a throwaway ext2 image without destroying it, then read-only.
set -e
image="$FERRULE_DEMO/disk.img"
list="$FERRULE_DEMO/bad-blocks"

echo "Making a 16 MiB ext2 image with mke2fs and a file on it"
truncate -s 16M "$image"
mke2fs -q -t ext2 -O ^resize_inode "$image"
echo "hello from the demo" > "$FERRULE_DEMO/note"
debugfs -w -R "write $FERRULE_DEMO/note note" "$image" >/dev/null 2>&1
before=$(md5sum < "$image")

echo
echo "\$ sectorsweep -n -s -o bad-blocks disk.img"
"$FERRULE_BIN/sectorsweep" -n -s -o "$list" "$image"
echo "exit status $?; bad blocks listed: $(wc -l < "$list")"
after=$(md5sum < "$image")
if [ "$before" = "$after" ]; then
  echo "the image is byte-identical to what it was before the scan"
else
  echo "the image changed!" >&2
  exit 1
fi
e2fsck -fn "$image" | tail -1
debugfs -R "cat note" "$image" 2>/dev/null

echo
echo "\$ sectorsweep -v -b 4096 disk.img"
"$FERRULE_BIN/sectorsweep" -v -b 4096 "$image"
echo "exit status $?"
