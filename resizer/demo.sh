#!/bin/sh
# regauge at work: an ext2 image made with mke2fs's defaults is grown, shrunk
# with the progress display, then shrunk to its estimated minimum; e2fsck
# finds it clean and every file is unchanged.
set -e
regauge="$FERRULE_BIN/regauge"
cd "$FERRULE_DEMO"

echo "-- making files: many small ones, a few large ones, a symlink, a deep tree"
mkdir -p content/docs content/deep/a/b/c
i=1
while [ $i -le 200 ]; do
  head -c $((i * 97)) /dev/urandom > content/docs/note$i
  i=$((i + 1))
done
head -c 3000000 /dev/urandom > content/archive.bin
head -c 700000 /dev/urandom > content/deep/a/b/c/photo.raw
ln -s deep/a/b/c/photo.raw content/latest

echo "-- mke2fs -t ext2: a 16 MiB image holding them, with the default features"
mke2fs -q -F -t ext2 -d content disk.img 16M
dumpe2fs -h disk.img 2>/dev/null | grep -E '^(Filesystem features|Reserved GDT blocks):'

echo
echo "-- regauge disk.img 64M   (grow by 48 MiB)"
"$regauge" disk.img 64M 2>&1
e2fsck -fn disk.img > fsck.log 2>&1 && echo "e2fsck -fn: clean" || { cat fsck.log; exit 1; }

echo
echo "-- mounting it to add more files; the kernel spreads new directories over the groups"
mkdir mnt
mount -o loop disk.img mnt
trap 'umount "$FERRULE_DEMO/mnt" 2>/dev/null || true' EXIT
for d in 1 2 3 4 5 6; do
  mkdir mnt/more$d
  cp content/docs/note1? mnt/more$d/
  head -c 200000 /dev/urandom > mnt/more$d/blob
done
umount mnt
trap - EXIT
echo "-- e2fsck -fp (a mounted filesystem must be checked before a resize), checksums of every file"
e2fsck -fp disk.img > /dev/null
(mkdir -p scratch && debugfs -R "rdump / scratch" disk.img 2>/dev/null &&
 cd scratch && find . -type f | sort | xargs sha256sum) > before.sums

echo
echo "-- regauge -p disk.img 10000   (shrink well below the first size: data and inodes move)"
"$regauge" -p disk.img 10000 2>&1
e2fsck -fn disk.img > fsck.log 2>&1 && echo "e2fsck -fn: clean" || { cat fsck.log; exit 1; }
dumpe2fs -h disk.img 2>/dev/null | grep -E '^(Block count|Free blocks|Inode count):'

echo
echo "-- regauge -P disk.img   (the estimate; nothing is written)"
"$regauge" -P disk.img 2>&1
echo "-- regauge -M disk.img   (shrink to it)"
"$regauge" -M disk.img 2>&1
e2fsck -fn disk.img > fsck.log 2>&1 && echo "e2fsck -fn: clean" || { cat fsck.log; exit 1; }
dumpe2fs -h disk.img 2>/dev/null | grep -E '^(Block count|Free blocks|Reserved GDT blocks):'

echo
echo "-- every file read back out of the image and compared with its checksum"
mkdir restored
debugfs -R "rdump / restored" disk.img 2>/dev/null
(cd restored && find . -type f | sort | xargs sha256sum) > after.sums
if cmp -s before.sums after.sums; then
  echo "$(wc -l < before.sums) files intact; symlink latest -> $(readlink restored/latest)"
else
  diff before.sums after.sums
  exit 1
fi
