#!/bin/sh
# Make a fresh ext2 image, drop mke2fs's own lost+found and let orphanage
# make a pre-sized one.
set -e
img="$FERRULE_DEMO/lostfound.img"
mnt="$FERRULE_DEMO/mnt"
mke2fs -q -F -t ext2 -b 4096 "$img" 16M >/dev/null
mkdir "$mnt"
mount -o loop "$img" "$mnt"
trap 'umount "$mnt" 2>/dev/null || true' EXIT
rmdir "$mnt/lost+found"
echo "\$ cd $mnt && orphanage"
(cd "$mnt" && "$FERRULE_BIN/orphanage" 2>&1)
echo "\$ ls -ld lost+found; ls -a lost+found"
(cd "$mnt" && ls -ld lost+found && ls -a lost+found)
umount "$mnt"
trap - EXIT
echo "\$ e2fsck -fn $img"
e2fsck -fn "$img" | tail -1
