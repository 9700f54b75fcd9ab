# regauge growing a mounted ext4 filesystem with mke2fs's default features
# (1 KiB blocks, 8192 per group, 16 descriptors per block): within the last
# group, by many groups, past a descriptor block (into the reserved ones),
# and beyond what the resize inode reserved, where the kernel switches the
# filesystem to meta_bg.  Files are written before and during each grow.
. /checks/lib.sh
. /checks/online-lib.sh

setup "ext4 of 20000 blocks mounted" new_fs ext4 20000 -t ext4
setup "files written" write_files before 20
has_feature resize_inode && pass "ext4 starts with a resize inode" ||
  fail "ext4 starts with a resize inode" "not in the features"

setup "image lengthened" enlarge 300000
# 20000 blocks end inside group 2; 24000 still do.
expect_grow "ext4 within the last group" 24000
write_files after-first 5
# Group 14 is the last one the first descriptor block describes.
expect_grow "ext4 by many groups" 120000
write_files after-second 5
# 37 groups need three descriptor blocks.
expect_grow "ext4 past a descriptor block" 300000
has_feature resize_inode && pass "ext4 keeps its resize inode" ||
  fail "ext4 keeps its resize inode" "not in the features"

# Reserved descriptor blocks for 200000 blocks (two descriptor blocks) do
# not reach 400000 blocks (four).
setup "ext4 with few reserved descriptor blocks" new_fs ext4 20000 -t ext4 -E resize=200000
setup "files written" write_files before 20
setup "image lengthened" enlarge 400000
expect_grow "ext4 past its reserved descriptor blocks" 400000
has_feature meta_bg && pass "the kernel switched ext4 to meta_bg" ||
  fail "the kernel switched ext4 to meta_bg" "not in the features"
umount "$MNT"
