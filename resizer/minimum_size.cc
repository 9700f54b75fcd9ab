// The smallest size a shrink can reach, worked out from the filesystem's
// own counts: enough groups for the inodes in use, and enough blocks for
// the data in use plus the metadata of every group that remains.
#include <algorithm>
#include <cstdint>

#include "resize_context.h"

namespace {

struct layout_counts {
  uint64_t data_blocks = 0;  // blocks in use that the layout does not own
  uint64_t used_inodes = 0;
};

errcode_t count_in_use(ext2_filsys fs, layout_counts* counts) {
  ext2fs_block_bitmap metadata = nullptr;
  errcode_t err = mark_metadata_blocks(fs, &metadata);
  if (err) return err;
  for (blk64_t block = fs->super->s_first_data_block; block < fs->super->s_blocks_count; block++)
    if (ext2fs_fast_test_block_bitmap2(fs->block_map, block) &&
        !ext2fs_fast_test_block_bitmap2(metadata, block))
      counts->data_blocks++;
  ext2fs_free_block_bitmap(metadata);
  for (ext2_ino_t ino = 1; ino <= fs->super->s_inodes_count; ino++)
    if (ext2fs_fast_test_inode_bitmap2(fs->inode_map, ino)) counts->used_inodes++;
  return 0;
}

// Metadata blocks of the first `groups` groups of the filesystem cut down
// to `group_count` groups (the descriptor area depends on the count).
struct group_metadata {
  ext2_filsys fs;
  uint64_t fixed = 0;         // superblocks, bitmaps, tables, meta_bg descriptors
  uint64_t copy_holders = 0;  // groups carrying the descriptor area after a superblock
  dgrp_t groups = 0;

  void add_group() {
    const dgrp_t group = groups++;
    const dgrp_t per_meta_group = fs->blocksize / 32;
    const bool has_super = ext2fs_bg_has_super(fs, group);
    fixed += (has_super ? 1 : 0) + 2 + fs->inode_blocks_per_group;
    if (ext2fs_has_feature_meta_bg(fs->super) && group / per_meta_group >= fs->super->s_first_meta_bg) {
      dgrp_t position = group % per_meta_group;
      if (position == 0 || position == 1 || position == per_meta_group - 1) fixed++;
    } else if (has_super) {
      copy_holders++;
    }
  }
  uint64_t total(blk_t copies) const { return fixed + copy_holders * copies; }
};

blk_t descriptor_blocks_for(ext2_filsys fs, dgrp_t group_count) {
  const dgrp_t per_block = fs->blocksize / 32;
  return (group_count + per_block - 1) / per_block;
}

// Descriptor area after each superblock copy of a filesystem of
// `group_count` groups, as plan_geometry lays it out.
blk_t copies_for(ext2_filsys fs, dgrp_t group_count) {
  if (ext2fs_has_feature_meta_bg(fs->super)) return fs->super->s_first_meta_bg;
  blk_t desc_blocks = descriptor_blocks_for(fs, group_count);
  return desc_blocks + planned_reserved_descriptor_blocks(fs, desc_blocks);
}

}  // namespace

errcode_t estimate_minimum_size(ext2_filsys fs, blk_t* blocks) {
  const ext2_super_block* sb = fs->super;
  layout_counts counts;
  errcode_t err = count_in_use(fs, &counts);
  if (err) return err;

  const uint64_t per_group = sb->s_blocks_per_group;
  const dgrp_t inode_groups = static_cast<dgrp_t>(
      std::max<uint64_t>(1, (counts.used_inodes + sb->s_inodes_per_group - 1) / sb->s_inodes_per_group));

  // The fewest groups that hold the inodes in use and, all of them full
  // length, the data blocks beside their own metadata.
  group_metadata all{fs};
  group_metadata all_but_last{fs};
  all.add_group();
  for (;;) {
    const dgrp_t groups = all.groups;
    if (groups >= inode_groups &&
        groups * per_group >= counts.data_blocks + all.total(copies_for(fs, groups)))
      break;
    all.add_group();
    all_but_last.add_group();
  }

  // The last group needs only its metadata and the data the others cannot
  // take, but no less than a partial last group must have to stand.
  const dgrp_t groups = all.groups;
  const blk_t copies = copies_for(fs, groups);
  const uint64_t others_free = (groups - 1) * per_group - all_but_last.total(copies);
  const uint64_t last_metadata = all.total(copies) - all_but_last.total(copies);
  uint64_t last_length =
      last_metadata + (counts.data_blocks > others_free ? counts.data_blocks - others_free : 0);
  const uint64_t shortest_partial = partial_group_overhead(fs, descriptor_blocks_for(fs, groups)) + 50;
  last_length = std::max(last_length, shortest_partial);
  last_length = std::min(last_length, per_group);

  uint64_t estimate = sb->s_first_data_block + (groups - 1) * per_group + last_length;
  *blocks = static_cast<blk_t>(std::min<uint64_t>(estimate, sb->s_blocks_count));
  return 0;
}
