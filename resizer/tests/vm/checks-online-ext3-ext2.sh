# regauge growing mounted ext3 and ext2 filesystems (1 KiB blocks, 32
# descriptors per block).  This kernel has no ext2 or ext3 driver of its
# own: its ext4 driver mounts both and grows them; regauge must say exactly
# what happened.  An ext2 without a resize inode (the kind regauge resizes
# offline) is switched to meta_bg by the kernel on its first online grow and
# stays resizable offline.
. /checks/lib.sh
. /checks/online-lib.sh

setup "ext3 of 20000 blocks mounted" new_fs ext3 20000 -t ext3
setup "files written" write_files before 20
setup "image lengthened" enlarge 400000
expect_grow "ext3 within the last group" 24000
# 49 groups need two descriptor blocks.
expect_grow "ext3 by many groups, past a descriptor block" 400000
has_feature has_journal && pass "ext3 keeps its journal" ||
  fail "ext3 keeps its journal" "not in the features"

setup "ext2 of 20000 blocks mounted" new_fs ext2 20000 -t ext2
setup "files written" write_files before 20
setup "image lengthened" enlarge 400000
expect_grow "ext2 by many groups, past a descriptor block" 400000

setup "ext2 without resize inode mounted" new_fs ext2 20000 -t ext2 -O ^resize_inode -I 128
setup "files written" write_files before 20
setup "image lengthened" enlarge 100000
expect_grow "ext2 without resize inode within the last group" 24000
has_feature meta_bg && pass "the kernel switched ext2 to meta_bg" ||
  fail "the kernel switched ext2 to meta_bg" "not in the features"
expect_grow "ext2 without resize inode by many groups" 100000
umount "$MNT"
setup "checked, so regauge takes it" /bin/e2fsck -fp "$LOOP"
expect "regauge shrinks it offline afterwards" 0 \
  "Resizing the filesystem on $LOOP to 30000 (1k) blocks.\nThe filesystem on $LOOP is now 30000 blocks long.\n\n" \
  "$banner\n" regauge "$LOOP" 30000
check "offline shrink: e2fsck -fn finds nothing" /bin/e2fsck -fn "$LOOP"
mount -t ext2 "$LOOP" "$MNT"
check "offline shrink: every file intact" md5sum -c "$SUMS"
umount "$MNT"
