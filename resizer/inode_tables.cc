// Final phases: free counts recomputed from the bitmaps, displaced inode
// tables copied to their new places, and the superblock fields that
// summarise the layout brought up to date.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "resize_context.h"
#include "startup.h"

uint64_t count_marked_blocks(ext2fs_block_bitmap map, blk64_t first, blk64_t last) {
  uint64_t count = 0;
  blk64_t block = first;
  while (block <= last && ext2fs_find_first_set_block_bitmap2(map, block, last, &block) == 0) {
    blk64_t run_end = last + 1;
    blk64_t zero;
    if (ext2fs_find_first_zero_block_bitmap2(map, block, last, &zero) == 0) run_end = zero;
    count += run_end - block;
    block = run_end;
  }
  return count;
}

uint64_t count_marked_inodes(ext2fs_inode_bitmap map, ext2_ino_t first, ext2_ino_t last) {
  uint64_t count = 0;
  ext2_ino_t ino = first;
  while (ino <= last && ext2fs_find_first_set_inode_bitmap2(map, ino, last, &ino) == 0) {
    uint64_t run_end = static_cast<uint64_t>(last) + 1;
    ext2_ino_t zero;
    if (ext2fs_find_first_zero_inode_bitmap2(map, ino, last, &zero) == 0) run_end = zero;
    count += run_end - ino;
    if (run_end > last) break;
    ino = static_cast<ext2_ino_t>(run_end);
  }
  return count;
}

errcode_t recount_free_space(ext2_filsys fs) {
  ext2_super_block* sb = fs->super;
  const blk64_t end = ext2fs_blocks_count(sb);
  blk64_t total_free = 0;
  for (dgrp_t group = 0; group < fs->group_desc_count; group++) {
    const blk64_t first = ext2fs_group_first_block2(fs, group);
    blk64_t last = ext2fs_group_last_block2(fs, group);
    if (last >= end) last = end - 1;
    const blk64_t group_free = last - first + 1 - count_marked_blocks(fs->block_map, first, last);
    ext2fs_bg_free_blocks_count_set(fs, group, static_cast<__u32>(group_free));
    total_free += group_free;
  }
  ext2fs_free_blocks_count_set(sb, total_free);

  uint64_t inodes_free = 0;
  const ext2_ino_t per_group = sb->s_inodes_per_group;
  for (dgrp_t group = 0; group < fs->group_desc_count; group++) {
    const ext2_ino_t first = group * per_group + 1;
    const uint64_t group_free = per_group - count_marked_inodes(fs->inode_map, first, first + per_group - 1);
    ext2fs_bg_free_inodes_count_set(fs, group, static_cast<__u32>(group_free));
    inodes_free += group_free;
  }
  sb->s_free_inodes_count = static_cast<__u32>(inodes_free);
  ext2fs_mark_super_dirty(fs);
  return 0;
}

errcode_t move_inode_tables(resize_context* context) {
  ext2_filsys orig = context->orig_fs;
  ext2_filsys fs = context->resized_fs;
  dgrp_t groups = orig->group_desc_count < fs->group_desc_count ? orig->group_desc_count
                                                                : fs->group_desc_count;
  errcode_t err = ensure_table_buffer(context);
  if (err) return err;

  uint32_t to_move = 0;
  for (dgrp_t group = 0; group < groups; group++)
    if (ext2fs_inode_table_loc(orig, group) != ext2fs_inode_table_loc(fs, group)) to_move++;
  if (to_move == 0) return 0;

  if (context->progress_cb) {
    err = context->progress_cb(context, 5, 0, to_move);
    if (err) return err;
  }
  // From here on the device's backup superblocks and descriptors keep
  // describing the old layout; only the primary copy follows the moves.
  orig->flags |= EXT2_FLAG_MASTER_SB_ONLY;

  const blk64_t table_blocks = fs->inode_blocks_per_group;
  const size_t table_bytes = static_cast<size_t>(table_blocks) * fs->blocksize;
  uint32_t moved = 0;
  for (dgrp_t group = 0; group < groups; group++) {
    const blk64_t old_table = ext2fs_inode_table_loc(orig, group);
    const blk64_t new_table = ext2fs_inode_table_loc(fs, group);
    const int64_t diff = static_cast<int64_t>(new_table - old_table);
    if (context->flags & debug_itable_moves)
      printf(translate("Itable move group %d block %llu->%llu (diff %lld)\n"), group,
             static_cast<unsigned long long>(old_table), static_cast<unsigned long long>(new_table),
             static_cast<long long>(diff));
    if (diff == 0) continue;

    // The whole old table is in memory before anything is written, so a
    // new place that overlaps the old one is copied correctly.
    err = io_channel_read_blk64(fs->io, old_table, table_blocks, context->table_buffer);
    if (err) return err;

    size_t zero_bytes = 0;
    while (zero_bytes < table_bytes && context->table_buffer[table_bytes - 1 - zero_bytes] == 0)
      zero_bytes++;
    const int64_t zero_blocks = static_cast<int64_t>(zero_bytes >> (fs->super->s_log_block_size + 10));
    if (context->flags & debug_itable_moves)
      printf(translate("%d blocks of zeros...\n"), static_cast<int>(zero_blocks));

    // Moving forward by less than the zero tail: the part of the new table
    // that lies in the old tail already holds zeros.
    bool short_forward_move = diff > 0 && diff < zero_blocks;
    const blk64_t count = short_forward_move ? table_blocks - zero_blocks : table_blocks;
    err = io_channel_write_blk64(fs->io, new_table, count, context->table_buffer);
    if (err) {
      io_channel_write_blk64(fs->io, old_table, count, context->table_buffer);
      return err;
    }
    if (short_forward_move) {
      err = io_channel_write_blk64(
          fs->io, old_table + table_blocks, diff,
          context->table_buffer + static_cast<size_t>(table_blocks - diff) * fs->blocksize);
      if (err) return err;
    }

    // Only now does the device name the new table.
    ext2fs_inode_table_loc_set(orig, group, new_table);
    ext2fs_mark_super_dirty(orig);
    moved++;
    if (context->progress_cb) {
      ext2fs_flush(orig);
      err = context->progress_cb(context, 5, moved, to_move);
      if (err) return err;
    }
  }
  ext2fs_flush(fs);
  if (context->flags & debug_itable_moves) printf("%s", translate("Inode table move finished.\n"));
  return 0;
}

// Rebuilds the bad-block inode from the entries that survived the resize,
// through the resized filesystem: its old blocks are given back to the new
// block bitmap and any indirect blocks it needs are allocated there.
errcode_t rebuild_bad_block_inode(resize_context* context) {
  if (!context->kept_bad_blocks) return 0;
  ext2_filsys fs = context->resized_fs;

  struct release_state {
    ext2_filsys fs;
    ext2fs_block_bitmap reserved;
  } release{fs, context->reserved_map};
  auto release_block = [](ext2_filsys walk_fs, blk64_t* block_number, e2_blkcnt_t, blk64_t, int,
                          void* private_data) -> int {
    auto* state = static_cast<release_state*>(private_data);
    // Blocks taken by the new layout (reserved) keep their mark.
    if (*block_number >= walk_fs->super->s_first_data_block &&
        *block_number < ext2fs_blocks_count(walk_fs->super) &&
        !ext2fs_test_block_bitmap2(state->reserved, *block_number))
      ext2fs_unmark_block_bitmap2(walk_fs->block_map, *block_number);
    return 0;
  };
  errcode_t err = ext2fs_block_iterate3(fs, EXT2_BAD_INO, BLOCK_FLAG_READ_ONLY, nullptr,
                                        release_block, &release);
  if (err) return err;

  ext2_inode inode;
  err = ext2fs_read_inode(fs, EXT2_BAD_INO, &inode);
  if (err) return err;
  memset(inode.i_block, 0, sizeof(inode.i_block));
  inode.i_blocks = 0;
  inode.i_size = 0;
  inode.i_size_high = 0;
  err = ext2fs_write_inode(fs, EXT2_BAD_INO, &inode);
  if (err) return err;
  err = ext2fs_update_bb_inode(fs, context->kept_bad_blocks);
  if (err) return err;
  ext2fs_mark_bb_dirty(fs);
  return recount_free_space(fs);
}

namespace {

// Blocks a filesystem's layout occupies: group metadata and whatever lies
// before the first group.
errcode_t count_metadata_blocks(ext2_filsys fs, blk64_t* count) {
  ext2fs_block_bitmap metadata = nullptr;
  errcode_t err = mark_metadata_blocks(fs, &metadata);
  if (err) return err;
  *count = fs->super->s_first_data_block +
           count_marked_blocks(metadata, fs->super->s_first_data_block,
                               ext2fs_blocks_count(fs->super) - 1);
  ext2fs_free_block_bitmap(metadata);
  return 0;
}

}  // namespace

// Superblock fields that describe the layout as a whole: the journal
// inode's block map backup and the recorded metadata overhead.
void fix_superblock_summaries(resize_context* context) {
  ext2_filsys fs = context->resized_fs;
  ext2_super_block* sb = fs->super;

  if ((sb->s_feature_compat & EXT3_FEATURE_COMPAT_HAS_JOURNAL) && sb->s_journal_inum &&
      sb->s_jnl_backup_type == EXT3_JNL_BACKUP_BLOCKS) {
    ext2_inode journal;
    if (ext2fs_read_inode(fs, sb->s_journal_inum, &journal) == 0) {
      memcpy(sb->s_jnl_blocks, journal.i_block, EXT2_N_BLOCKS * 4);
      sb->s_jnl_blocks[15] = journal.i_size_high;
      sb->s_jnl_blocks[16] = journal.i_size;
    }
  }

  // A recorded overhead counts the blocks the layout itself occupies plus
  // what the filesystem keeps outside the groups' metadata (the journal).
  // Only the group metadata changes with the layout, so the recorded value
  // moves by exactly that change.
  if (sb->s_overhead_clusters) {
    blk64_t old_layout = 0, new_layout = 0;
    if (count_metadata_blocks(context->orig_fs, &old_layout) == 0 &&
        count_metadata_blocks(fs, &new_layout) == 0 &&
        sb->s_overhead_clusters + new_layout >= old_layout)
      sb->s_overhead_clusters = static_cast<__u32>(sb->s_overhead_clusters + new_layout - old_layout);
    else
      sb->s_overhead_clusters = 0;
  }
  ext2fs_mark_super_dirty(fs);
}
