// The smallest size a shrink can reach, worked out from the filesystem's
// own counts: enough groups for the inodes in use, and enough blocks for
// the data in use plus the metadata of every group that remains.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "feature_structures.h"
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
  const blk64_t first = fs->super->s_first_data_block;
  const blk64_t last = ext2fs_blocks_count(fs->super) - 1;
  // Metadata is always in use, so the data is what remains.
  counts->data_blocks =
      count_marked_blocks(fs->block_map, first, last) - count_marked_blocks(metadata, first, last);
  ext2fs_free_block_bitmap(metadata);
  counts->used_inodes = count_marked_inodes(fs->inode_map, 1, fs->super->s_inodes_count);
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
    const dgrp_t per_meta_group = static_cast<dgrp_t>(descriptors_per_block(fs));
    const bool has_super = ext2fs_bg_has_super(fs, group);
    fixed += (has_super ? 1 : 0) + 2 + fs->inode_blocks_per_group;
    if (ext2fs_has_feature_meta_bg(fs->super) && group / per_meta_group >= fs->super->s_first_meta_bg) {
      dgrp_t position = group % per_meta_group;
      if (position == 0 || position == 1 || position == per_meta_group - 1) fixed++;
    } else if (has_super) {
      copy_holders++;
    }
  }
  uint64_t total(blk64_t copies) const { return fixed + copy_holders * copies; }
};

blk64_t descriptor_blocks_for(ext2_filsys fs, dgrp_t group_count) {
  const blk64_t per_block = descriptors_per_block(fs);
  return (group_count + per_block - 1) / per_block;
}

// Descriptor area after each superblock copy of a filesystem of
// `group_count` groups, as plan_geometry lays it out.
blk64_t copies_for(ext2_filsys fs, dgrp_t group_count) {
  if (ext2fs_has_feature_meta_bg(fs->super)) return fs->super->s_first_meta_bg;
  blk64_t desc_blocks = descriptor_blocks_for(fs, group_count);
  return desc_blocks + planned_reserved_descriptor_blocks(fs, desc_blocks);
}

}  // namespace

namespace {

// The estimate from the counts alone.
errcode_t counted_minimum(ext2_filsys fs, blk64_t* blocks) {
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
  const blk64_t copies = copies_for(fs, groups);
  const uint64_t others_free = (groups - 1) * per_group - all_but_last.total(copies);
  const uint64_t last_metadata = all.total(copies) - all_but_last.total(copies);
  const uint64_t data = counts.data_blocks;
  uint64_t last_length = last_metadata + (data > others_free ? data - others_free : 0);
  // A partial last group keeps its own metadata and 50 blocks more.
  const uint64_t shortest_partial = last_metadata + 50;
  last_length = std::max(last_length, shortest_partial);
  last_length = std::min(last_length, per_group);

  uint64_t estimate = sb->s_first_data_block + (groups - 1) * per_group + last_length;
  *blocks = std::min<uint64_t>(estimate, ext2fs_blocks_count(fs->super));
  return 0;
}

// A planned shrink that finds no place for something.
bool out_of_room(errcode_t err) {
  return err == ENOSPC || err == EXT2_ET_BLOCK_ALLOC_FAIL || err == EXT2_ET_TOOSMALL;
}

}  // namespace

errcode_t estimate_minimum_size(ext2_filsys fs, blk64_t* blocks) {
  blk64_t counted = 0;
  errcode_t err = counted_minimum(fs, &counted);
  if (err) return err;
  // With stable_inodes no inode may be renumbered: the groups that remain
  // must hold the highest one in use.
  if (ext2fs_has_feature_stable_inodes(fs->super))
    counted = std::max(counted, smallest_size_keeping_inode_numbers(fs));
  // The counts cannot see how the free space is cut up: moved data split
  // across several free stretches needs extent blocks, and metadata may
  // have to share a group with what it displaces.  Planning the shrink (in
  // memory) shows whether a size works: from the count up in steps that
  // double until one does, then halving the gap to the last that did not.
  // The estimate is the size the working plan reaches (a partial last group
  // too short to keep is dropped).
  const blk64_t current = ext2fs_blocks_count(fs->super);
  blk64_t works = current, fails = 0, reached = current;
  blk64_t step = std::max<blk64_t>(8, counted / 1024);
  for (blk64_t size = counted; size < current; size = std::min(current, size + step), step *= 2) {
    blk64_t planned = size;
    err = plan_resize(fs, &planned);
    if (!err) {
      works = size;
      reached = planned;
      break;
    }
    if (!out_of_room(err)) return err;
    fails = size;
  }
  // Sizes closer than this to the last failure are not tried.
  const blk64_t resolution = std::max<blk64_t>(1, counted / 4096);
  while (fails && works - fails > resolution) {
    const blk64_t size = fails + (works - fails) / 2;
    blk64_t planned = size;
    err = plan_resize(fs, &planned);
    if (err && !out_of_room(err)) return err;
    if (err) {
      fails = size;
    } else {
      works = size;
      reached = planned;
    }
  }
  *blocks = reached;
  return 0;
}
