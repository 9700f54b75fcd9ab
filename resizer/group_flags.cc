// The last phase on filesystems with group descriptor checksums: which
// groups may keep, or get, an uninitialised block bitmap, and the inode
// flags, unused-inode counts and checksums of every descriptor.
#include "resize_context.h"

namespace {

// Whether group `group`'s bitmap holds exactly what an uninitialised one
// stands for: its superblock and descriptor copies, and those of its own
// bitmaps and inode table that lie inside it.  The kernel and the checkers
// rebuild such a bitmap from these alone.
bool bitmap_may_stay_uninitialised(ext2_filsys fs, dgrp_t group) {
  if (group + 1 == fs->group_desc_count) return false;
  blk64_t super_block, old_descriptor, new_descriptor;
  blk_t expected = 0;
  if (ext2fs_super_and_bgd_loc2(fs, group, &super_block, &old_descriptor, &new_descriptor,
                                &expected))
    return false;
  const blk64_t first = ext2fs_group_first_block2(fs, group);
  const blk64_t last = ext2fs_group_last_block2(fs, group);
  auto own = [&](blk64_t start, blk64_t count) {
    for (blk64_t block = start; block < start + count; block++) {
      if (block < first || block > last) continue;
      if (!ext2fs_test_block_bitmap2(fs->block_map, block)) return false;
      expected++;
    }
    return true;
  };
  if (!own(ext2fs_block_bitmap_loc(fs, group), 1) || !own(ext2fs_inode_bitmap_loc(fs, group), 1) ||
      !own(ext2fs_inode_table_loc(fs, group), fs->inode_blocks_per_group))
    return false;
  return count_marked_blocks(fs->block_map, first, last) == expected;
}

}  // namespace

errcode_t settle_group_flags(resize_context* context) {
  ext2_filsys fs = context->resized_fs;
  if (!ext2fs_has_group_desc_csum(fs)) return 0;
  // Groups that had an uninitialised bitmap may have received moved data
  // or other groups' metadata; added groups get one where it is true.
  for (dgrp_t group = 0; group < fs->group_desc_count; group++) {
    const bool candidate = group >= context->orig_fs->group_desc_count ||
                           ext2fs_bg_flags_test(fs, group, EXT2_BG_BLOCK_UNINIT);
    if (!candidate) continue;
    if (bitmap_may_stay_uninitialised(fs, group))
      ext2fs_bg_flags_set(fs, group, EXT2_BG_BLOCK_UNINIT);
    else
      ext2fs_bg_flags_clear(fs, group, EXT2_BG_BLOCK_UNINIT);
  }
  // Inode flags and unused-inode counts from the inode bitmap, then every
  // descriptor's checksum.
  errcode_t err = ext2fs_set_gdt_csum(fs);
  if (err) return err;
  ext2fs_mark_super_dirty(fs);
  return 0;
}
