// First phase: fixes the new block and group counts, adjusts the counters,
// bitmaps and descriptor table of the resized filesystem, and builds the
// block groups that a growing filesystem gains.
#include <cerrno>
#include <cstring>

#include "resize_context.h"

namespace {

bool has_meta_bg(ext2_filsys fs) {
  return (fs->super->s_feature_incompat & EXT2_FEATURE_INCOMPAT_META_BG) != 0;
}

// Length of group `group` in a filesystem of `group_count` groups whose
// partial last group is `rem` blocks long (0: the last group is complete).
blk_t group_length(ext2_filsys fs, dgrp_t group, dgrp_t group_count, blk_t rem) {
  if (group + 1 < group_count || rem == 0) return fs->super->s_blocks_per_group;
  return rem;
}

blk_t partial_group_length(ext2_filsys fs) {
  return (fs->super->s_blocks_count - fs->super->s_first_data_block) %
         fs->super->s_blocks_per_group;
}

}  // namespace

blk_t descriptor_copy_count(ext2_filsys fs) {
  if (has_meta_bg(fs)) return fs->super->s_first_meta_bg;
  return fs->desc_blocks;
}

errcode_t ensure_table_buffer(resize_context* context) {
  if (context->table_buffer) return 0;
  ext2_filsys fs = context->resized_fs;
  size_t bytes = static_cast<size_t>(fs->inode_blocks_per_group) * fs->blocksize;
  context->table_buffer = static_cast<char*>(calloc(1, bytes));
  return context->table_buffer ? 0 : EXT2_ET_NO_MEMORY;
}

errcode_t plan_geometry(resize_context* context, blk_t requested_size) {
  ext2_filsys fs = context->resized_fs;
  ext2_filsys orig = context->orig_fs;
  ext2_super_block* sb = fs->super;
  const blk_t descriptors_per_block = fs->blocksize / 32;

  sb->s_blocks_count = requested_size;
  fs->flags |= EXT2_FLAG_CHANGED | EXT2_FLAG_DIRTY | EXT2_FLAG_IB_DIRTY | EXT2_FLAG_BB_DIRTY;

  // Fix the group count: a partial last group too short to hold its own
  // metadata and some data is dropped.
  blk_t rem;
  for (;;) {
    if (sb->s_blocks_count <= sb->s_first_data_block) return EXT2_ET_TOOSMALL;
    blk_t data_blocks = sb->s_blocks_count - sb->s_first_data_block;
    fs->group_desc_count =
        (data_blocks + sb->s_blocks_per_group - 1) / sb->s_blocks_per_group;
    if (fs->group_desc_count == 0) return EXT2_ET_TOOSMALL;
    fs->desc_blocks = (fs->group_desc_count + descriptors_per_block - 1) / descriptors_per_block;
    blk_t overhead = 3 + fs->desc_blocks + fs->inode_blocks_per_group;
    rem = data_blocks % sb->s_blocks_per_group;
    if (fs->group_desc_count == 1 && rem && rem < overhead) return EXT2_ET_TOOSMALL;
    if (rem && rem < overhead + 50) {
      sb->s_blocks_count -= rem;
      continue;
    }
    break;
  }

  sb->s_inodes_count = fs->group_desc_count * sb->s_inodes_per_group;
  sb->s_free_blocks_count += sb->s_blocks_count - orig->super->s_blocks_count;

  // Reserved blocks keep their whole percentage.
  uint64_t percent = static_cast<uint64_t>(orig->super->s_r_blocks_count) * 100 /
                     orig->super->s_blocks_count;
  sb->s_r_blocks_count = static_cast<blk_t>(sb->s_blocks_count * percent / 100);

  errcode_t err = ext2fs_resize_inode_bitmap2(sb->s_inodes_count, sb->s_inodes_count, fs->inode_map);
  if (err) return err;
  err = ext2fs_resize_block_bitmap2(
      sb->s_blocks_count - 1,
      sb->s_first_data_block + static_cast<blk64_t>(fs->group_desc_count) * sb->s_blocks_per_group - 1,
      fs->block_map);
  if (err) return err;

  if (fs->desc_blocks != orig->desc_blocks) {
    unsigned long old_bytes = static_cast<unsigned long>(orig->desc_blocks) * fs->blocksize;
    unsigned long new_bytes = static_cast<unsigned long>(fs->desc_blocks) * fs->blocksize;
    err = ext2fs_resize_mem(old_bytes, new_bytes, &fs->group_desc);
    if (err) return EXT2_ET_NO_MEMORY;
    // Descriptor slots past the last group are written out as they stand.
    if (new_bytes > old_bytes)
      memset(reinterpret_cast<char*>(fs->group_desc) + old_bytes, 0, new_bytes - old_bytes);
  }

  if (orig->super->s_inodes_count - orig->super->s_free_inodes_count > sb->s_inodes_count)
    return ENOSPC;

  if (orig->group_desc_count > fs->group_desc_count) return 0;

  // The old last group changes length.
  dgrp_t old_last = orig->group_desc_count - 1;
  blk_t new_length = group_length(fs, old_last, fs->group_desc_count, rem);
  blk_t old_length = group_length(orig, old_last, orig->group_desc_count, partial_group_length(orig));
  ext2fs_bg_free_blocks_count_set(
      fs, old_last, ext2fs_bg_free_blocks_count(fs, old_last) + new_length - old_length);

  if (fs->group_desc_count <= orig->group_desc_count) return 0;

  // Build the added groups, in memory only: their inode tables are written
  // by write_added_inode_tables once the whole resize has been planned.
  blk_t group_start = sb->s_first_data_block + orig->group_desc_count * sb->s_blocks_per_group;
  blk_t copies = descriptor_copy_count(fs);
  for (dgrp_t group = orig->group_desc_count; group < fs->group_desc_count; group++) {
    memset(ext2fs_group_desc(fs, fs->group_desc, group), 0, EXT2_DESC_SIZE(sb));
    blk_t length = group_length(fs, group, fs->group_desc_count, rem);
    blk_t charged = 0;
    int has_super = ext2fs_bg_has_super(fs, group);
    if (has_super) {
      ext2fs_mark_block_bitmap2(fs->block_map, group_start);
      charged = 1;
    }
    if (has_meta_bg(fs) && group / descriptors_per_block >= sb->s_first_meta_bg) {
      dgrp_t position = group % descriptors_per_block;
      if (position == 0 || position == 1 || position == descriptors_per_block - 1)
        ext2fs_mark_block_bitmap2(fs->block_map, group_start + (has_super ? 1 : 0));
    } else if (has_super) {
      for (blk_t i = 1; i <= copies; i++) ext2fs_mark_block_bitmap2(fs->block_map, group_start + i);
      charged += copies;
    }
    charged += 2 + fs->inode_blocks_per_group;
    sb->s_free_blocks_count -= charged;
    sb->s_free_inodes_count += sb->s_inodes_per_group;
    ext2fs_bg_free_blocks_count_set(fs, group, length - charged);
    ext2fs_bg_free_inodes_count_set(fs, group, sb->s_inodes_per_group);
    ext2fs_bg_used_dirs_count_set(fs, group, 0);

    err = ext2fs_allocate_group_table(fs, group, nullptr);
    if (err) return err;
    group_start += sb->s_blocks_per_group;
  }
  return 0;
}

errcode_t write_added_inode_tables(resize_context* context) {
  ext2_filsys fs = context->resized_fs;
  ext2_filsys orig = context->orig_fs;
  if (fs->group_desc_count <= orig->group_desc_count) return 0;
  errcode_t err = ensure_table_buffer(context);
  if (err) return err;
  memset(context->table_buffer, 0,
         static_cast<size_t>(fs->inode_blocks_per_group) * fs->blocksize);

  dgrp_t added = fs->group_desc_count - orig->group_desc_count;
  if (context->progress_cb) {
    err = context->progress_cb(context, 1, 0, added);
    if (err) return err;
  }
  for (dgrp_t group = orig->group_desc_count; group < fs->group_desc_count; group++) {
    err = io_channel_write_blk64(fs->io, ext2fs_inode_table_loc(fs, group),
                                 fs->inode_blocks_per_group, context->table_buffer);
    if (err) return err;
    io_channel_flush(fs->io);
    if (context->progress_cb) {
      err = context->progress_cb(context, 1, group - orig->group_desc_count + 1, added);
      if (err) return err;
    }
  }
  return io_channel_flush(fs->io);
}
