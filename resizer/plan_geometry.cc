// First phase: fixes the new block and group counts, adjusts the counters,
// bitmaps and descriptor table of the resized filesystem, and builds the
// block groups that a growing filesystem gains.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "resize_context.h"

namespace {

bool has_meta_bg(ext2_filsys fs) {
  return (fs->super->s_feature_incompat & EXT2_FEATURE_INCOMPAT_META_BG) != 0;
}

// Length of group `group` in a filesystem of `group_count` groups whose
// partial last group is `rem` blocks long (0: the last group is complete).
blk64_t group_length(ext2_filsys fs, dgrp_t group, dgrp_t group_count, blk64_t rem) {
  if (group + 1 < group_count || rem == 0) return fs->super->s_blocks_per_group;
  return rem;
}

blk64_t partial_group_length(ext2_filsys fs) {
  return (ext2fs_blocks_count(fs->super) - fs->super->s_first_data_block) %
         fs->super->s_blocks_per_group;
}

}  // namespace

blk64_t descriptors_per_block(ext2_filsys fs) { return EXT2_DESC_PER_BLOCK(fs->super); }

blk64_t descriptor_copy_count(ext2_filsys fs) {
  if (has_meta_bg(fs)) return fs->super->s_first_meta_bg;
  return fs->desc_blocks + reserved_descriptor_blocks(fs);
}

bool has_reserved_descriptor_area(ext2_filsys fs) {
  return ext2fs_has_feature_resize_inode(fs->super) && !has_meta_bg(fs);
}

blk64_t reserved_descriptor_blocks(ext2_filsys fs) {
  return has_reserved_descriptor_area(fs) ? fs->super->s_reserved_gdt_blocks : 0;
}

blk64_t planned_reserved_descriptor_blocks(ext2_filsys orig, blk64_t new_desc_blocks) {
  if (!has_reserved_descriptor_area(orig)) return 0;
  int64_t reserved = static_cast<int64_t>(orig->super->s_reserved_gdt_blocks) +
                     static_cast<int64_t>(orig->desc_blocks) - static_cast<int64_t>(new_desc_blocks);
  const int64_t most = EXT2_ADDR_PER_BLOCK(orig->super);
  if (reserved < 0) reserved = 0;
  if (reserved > most) reserved = most;
  return static_cast<blk64_t>(reserved);
}

blk64_t partial_group_overhead(ext2_filsys orig, blk64_t new_desc_blocks) {
  return 3 + new_desc_blocks + planned_reserved_descriptor_blocks(orig, new_desc_blocks) +
         orig->inode_blocks_per_group;
}

namespace {

// Whether a descriptor area of `area_blocks` blocks (descriptors and
// reserve) fits behind a superblock copy inside one group: a group holding
// a superblock copy keeps the whole area behind it, and without flex_bg its
// own bitmaps and inode table must fit beside them.
bool descriptor_area_fits(ext2_filsys fs, blk64_t area_blocks) {
  blk64_t needed = 1 + area_blocks;
  if (!ext2fs_has_feature_flex_bg(fs->super)) needed += 2 + fs->inode_blocks_per_group;
  return needed <= fs->super->s_blocks_per_group;
}

// Lays out the descriptor table of fs->group_desc_count groups, starting
// from the old filesystem's layout each time the count changes.  Reserved
// descriptor blocks follow the descriptors: a grown table takes its new
// blocks from them, a shrunk one gives its freed blocks back, so the area
// behind each superblock copy keeps its length where it can; past the
// reserve it grows, and what lies behind it moves.  When that area would
// no longer fit inside one group, the filesystem switches to meta_bg: the
// descriptor blocks it has (the reserve included) stay where they are, and
// every later block of descriptors lives in its own meta group, so nothing
// has to move for them.
void plan_descriptor_layout(ext2_filsys orig, ext2_filsys fs) {
  ext2_super_block* sb = fs->super;
  const blk64_t per_desc_block = descriptors_per_block(fs);
  fs->desc_blocks = (fs->group_desc_count + per_desc_block - 1) / per_desc_block;
  sb->s_feature_compat = orig->super->s_feature_compat;
  sb->s_feature_incompat = orig->super->s_feature_incompat;
  sb->s_first_meta_bg = orig->super->s_first_meta_bg;
  sb->s_reserved_gdt_blocks = orig->super->s_reserved_gdt_blocks;

  if (has_meta_bg(orig)) {
    // Fewer descriptor blocks than the leading area holds: the area shrinks
    // with the table, so that it never reaches past the table's end.
    if (sb->s_first_meta_bg > fs->desc_blocks) sb->s_first_meta_bg = static_cast<__u32>(fs->desc_blocks);
    return;
  }
  const blk64_t reserved = planned_reserved_descriptor_blocks(orig, fs->desc_blocks);
  if (descriptor_area_fits(fs, fs->desc_blocks + reserved)) {
    if (has_reserved_descriptor_area(orig)) sb->s_reserved_gdt_blocks = static_cast<__u16>(reserved);
    return;
  }
  const blk64_t kept_area = descriptor_copy_count(orig);
  ext2fs_set_feature_meta_bg(sb);
  sb->s_first_meta_bg =
      static_cast<__u32>(kept_area < fs->desc_blocks ? kept_area : fs->desc_blocks);
  // The reserve has become part of the leading descriptor area; nothing is
  // left for a resize inode to describe.
  ext2fs_clear_feature_resize_inode(sb);
  sb->s_reserved_gdt_blocks = 0;
}

// Blocks group `group` of the planned layout holds for itself besides data:
// its superblock and descriptor copies, if it carries any, its bitmaps and
// its inode table.
blk64_t own_metadata_blocks(ext2_filsys fs, dgrp_t group) {
  blk64_t super_block = 0, old_descriptors = 0, new_descriptors = 0;
  blk_t copies = 0;
  ext2fs_super_and_bgd_loc2(fs, group, &super_block, &old_descriptors, &new_descriptors, &copies);
  return copies + 2 + fs->inode_blocks_per_group;
}

}  // namespace

errcode_t ensure_table_buffer(resize_context* context) {
  if (context->table_buffer) return 0;
  ext2_filsys fs = context->resized_fs;
  size_t bytes = static_cast<size_t>(fs->inode_blocks_per_group) * fs->blocksize;
  context->table_buffer = static_cast<char*>(calloc(1, bytes));
  return context->table_buffer ? 0 : EXT2_ET_NO_MEMORY;
}

errcode_t plan_geometry(resize_context* context, blk64_t requested_size) {
  ext2_filsys fs = context->resized_fs;
  ext2_filsys orig = context->orig_fs;
  ext2_super_block* sb = fs->super;
  const blk64_t old_blocks = ext2fs_blocks_count(orig->super);

  // Without 64-bit descriptors the block count is a 32-bit field.
  if (!ext2fs_has_feature_64bit(sb) && requested_size > UINT32_MAX) return EFBIG;
  ext2fs_blocks_count_set(sb, requested_size);
  fs->flags |= EXT2_FLAG_CHANGED | EXT2_FLAG_DIRTY | EXT2_FLAG_IB_DIRTY | EXT2_FLAG_BB_DIRTY;

  // Fix the group count: a partial last group too short to hold its own
  // metadata and some data is dropped.
  blk64_t rem;
  for (;;) {
    const blk64_t blocks = ext2fs_blocks_count(sb);
    if (blocks <= sb->s_first_data_block) return EXT2_ET_TOOSMALL;
    blk64_t data_blocks = blocks - sb->s_first_data_block;
    const uint64_t groups = (data_blocks + sb->s_blocks_per_group - 1) / sb->s_blocks_per_group;
    if (groups == 0) return EXT2_ET_TOOSMALL;
    // Every group holds s_inodes_per_group inodes; their count is 32 bits.
    if (groups * sb->s_inodes_per_group > UINT32_MAX) return EXT2_ET_TOO_MANY_INODES;
    fs->group_desc_count = static_cast<dgrp_t>(groups);
    plan_descriptor_layout(orig, fs);
    // Only what the last group holds itself counts against its length.
    const blk64_t overhead = own_metadata_blocks(fs, fs->group_desc_count - 1);
    rem = data_blocks % sb->s_blocks_per_group;
    if (fs->group_desc_count == 1 && rem && rem < overhead) return EXT2_ET_TOOSMALL;
    if (rem && rem < overhead + 50) {
      ext2fs_blocks_count_set(sb, blocks - rem);
      continue;
    }
    break;
  }
  const blk64_t new_blocks = ext2fs_blocks_count(sb);

  sb->s_inodes_count = fs->group_desc_count * sb->s_inodes_per_group;
  ext2fs_free_blocks_count_set(sb, ext2fs_free_blocks_count(sb) + new_blocks - old_blocks);

  // Reserved blocks keep their whole percentage.
  const unsigned __int128 percent =
      static_cast<unsigned __int128>(ext2fs_r_blocks_count(orig->super)) * 100 / old_blocks;
  ext2fs_r_blocks_count_set(sb, static_cast<blk64_t>(new_blocks * percent / 100));

  errcode_t err = ext2fs_resize_inode_bitmap2(sb->s_inodes_count, sb->s_inodes_count, fs->inode_map);
  if (err) return err;
  err = ext2fs_resize_block_bitmap2(
      new_blocks - 1,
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
  blk64_t new_length = group_length(fs, old_last, fs->group_desc_count, rem);
  blk64_t old_length = group_length(orig, old_last, orig->group_desc_count, partial_group_length(orig));
  ext2fs_bg_free_blocks_count_set(
      fs, old_last, ext2fs_bg_free_blocks_count(fs, old_last) + new_length - old_length);
  // It may have been the one group allowed an uninitialised bitmap of
  // the wrong length; its bitmap is written in full from now on.
  if (ext2fs_has_group_desc_csum(fs)) ext2fs_bg_flags_clear(fs, old_last, EXT2_BG_BLOCK_UNINIT);

  if (fs->group_desc_count <= orig->group_desc_count) return 0;

  // The superblock and descriptor copies of the new layout come first:
  // with flex_bg an added group's tables may land in an old group, and
  // must not take a block a grown descriptor table needs there.
  mark_descriptor_areas(fs, fs->block_map);

  // Build the added groups, in memory only: their inode tables are zeroed
  // (where they must be) by write_added_inode_tables once the whole resize
  // has been planned.
  for (dgrp_t group = orig->group_desc_count; group < fs->group_desc_count; group++) {
    memset(ext2fs_group_desc(fs, fs->group_desc, group), 0, EXT2_DESC_SIZE(sb));
    blk64_t length = group_length(fs, group, fs->group_desc_count, rem);
    sb->s_free_inodes_count += sb->s_inodes_per_group;
    ext2fs_bg_free_blocks_count_set(fs, group, length);
    ext2fs_bg_free_inodes_count_set(fs, group, sb->s_inodes_per_group);
    ext2fs_bg_used_dirs_count_set(fs, group, 0);
    if (ext2fs_has_group_desc_csum(fs)) {
      // No inode is in use yet, and the table is left as the device has it
      // until it is zeroed (see write_added_inode_tables); whether the block
      // bitmap may stay uninitialised is settled at the end.
      ext2fs_bg_flags_set(fs, group, EXT2_BG_INODE_UNINIT);
      ext2fs_bg_itable_unused_set(fs, group, sb->s_inodes_per_group);
    }
    err = ext2fs_allocate_group_table(fs, group, nullptr);
    if (err) return err;
  }
  // The free counts are recounted from the bitmap once the layout is final.
  return 0;
}

namespace {

// Zeroes `count` blocks from `first` with the device's zeroing request (an
// unwritten range in an image file, a zeroing command on a block device),
// or by writing zeros where the device has none.
errcode_t zero_blocks(resize_context* context, blk64_t first, blk64_t count) {
  ext2_filsys fs = context->resized_fs;
  if (io_channel_zeroout(fs->io, first, count) == 0) return 0;
  // table_buffer holds zeros and one inode table's worth of blocks.
  const blk64_t chunk = fs->inode_blocks_per_group;
  for (blk64_t done = 0; done < count; done += chunk) {
    const blk64_t blocks = count - done < chunk ? count - done : chunk;
    errcode_t err =
        io_channel_write_blk64(fs->io, first + done, static_cast<int>(blocks), context->table_buffer);
    if (err) return err;
  }
  return 0;
}

}  // namespace

errcode_t write_added_inode_tables(resize_context* context) {
  ext2_filsys fs = context->resized_fs;
  ext2_filsys orig = context->orig_fs;
  if (fs->group_desc_count <= orig->group_desc_count) return 0;
  // With group checksums the added groups are flagged as holding no
  // initialised inode (INODE_UNINIT) and their tables as not zeroed: the
  // kernel zeroes them after mount, and nothing reads them before.  Unless
  // asked to zero them now, nothing is written.
  const bool checksums = ext2fs_has_group_desc_csum(fs);
  if (checksums && !(context->flags & zero_inode_tables)) return 0;
  errcode_t err = ensure_table_buffer(context);
  if (err) return err;
  memset(context->table_buffer, 0,
         static_cast<size_t>(fs->inode_blocks_per_group) * fs->blocksize);
  // The zeroing request bypasses the channel's cache: what it holds is
  // written first.
  err = io_channel_flush(fs->io);
  if (err) return err;

  dgrp_t added = fs->group_desc_count - orig->group_desc_count;
  if (context->progress_cb) {
    err = context->progress_cb(context, 1, 0, added);
    if (err) return err;
  }
  for (dgrp_t group = orig->group_desc_count; group < fs->group_desc_count; group++) {
    // An added group's table lies in blocks the old filesystem does not
    // use (past its end, or free in it where flex_bg packs the table with
    // the old groups' ones): nothing of the old filesystem is overwritten,
    // so nothing needs keeping before the zeroing.
    err = zero_blocks(context, ext2fs_inode_table_loc(fs, group), fs->inode_blocks_per_group);
    if (err) return err;
    if (checksums) ext2fs_bg_flags_set(fs, group, EXT2_BG_INODE_ZEROED);
    io_channel_flush(fs->io);
    if (context->progress_cb) {
      err = context->progress_cb(context, 1, group - orig->group_desc_count + 1, added);
      if (err) return err;
    }
  }
  return io_channel_flush(fs->io);
}
