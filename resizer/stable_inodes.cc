// stable_inodes promises that no inode ever changes number (file
// encryption may derive keys from them).  A shrink keeps every inode in
// use where it is when the groups that remain hold the highest of them.
#include "feature_structures.h"
#include "resize_context.h"

blk64_t smallest_size_keeping_inode_numbers(ext2_filsys fs) {
  const ext2_super_block* sb = fs->super;
  const ext2_ino_t per_group = sb->s_inodes_per_group;
  dgrp_t groups = fs->group_desc_count;
  while (groups > 1) {
    const ext2_ino_t first = (groups - 1) * per_group + 1;
    if (count_marked_inodes(fs->inode_map, first, first + per_group - 1)) break;
    groups--;
  }
  // A partial last group shorter than its metadata plus 50 blocks is
  // dropped; this is the shortest one that stays.
  const blk64_t desc_blocks = (groups + descriptors_per_block(fs) - 1) / descriptors_per_block(fs);
  blk64_t last_group = partial_group_overhead(fs, desc_blocks) + 50;
  if (last_group > sb->s_blocks_per_group) last_group = sb->s_blocks_per_group;
  const blk64_t size =
      sb->s_first_data_block + static_cast<blk64_t>(groups - 1) * sb->s_blocks_per_group + last_group;
  return size < ext2fs_blocks_count(fs->super) ? size : ext2fs_blocks_count(fs->super);
}
