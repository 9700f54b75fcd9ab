// Gives every block marked to move a new home inside the resized filesystem,
// records the renumbering in block_remap and copies the contents.  All
// destinations are chosen before the first block is copied.
#include <cerrno>
#include <cstdio>

#include "resize_context.h"
#include "startup.h"

void start_block_allocation(resize_context* context) {
  context->alloc_mode = avoid_orig;
  context->alloc_cursor = context->resized_fs->super->s_first_data_block;
}

// The first pass avoids every block the old filesystem still uses, so that
// nothing is overwritten before its own contents have been copied; only
// when that runs dry does a second sweep take blocks the old layout holds
// but the new one does not need.
blk_t next_free_block(resize_context* context) {
  ext2_filsys orig = context->orig_fs;
  ext2_filsys fs = context->resized_fs;
  const blk_t end = fs->super->s_blocks_count;
  for (;;) {
    if (context->alloc_cursor >= end) {
      if (context->alloc_mode == desperation) return 0;
      if (context->flags & debug_block_moves)
        printf("%s", translate("Going into desperation mode for block allocations\n"));
      context->alloc_mode = desperation;
      context->alloc_cursor = fs->super->s_first_data_block;
      continue;
    }
    blk_t block = context->alloc_cursor;
    bool skip = ext2fs_test_block_bitmap2(fs->block_map, block) ||
                ext2fs_test_block_bitmap2(context->reserved_map, block);
    if (!skip && context->alloc_mode == avoid_orig && block < orig->super->s_blocks_count)
      skip = ext2fs_test_block_bitmap2(orig->block_map, block);
    if (!skip) return block;
    context->alloc_cursor++;
  }
}

namespace {

errcode_t plan_block_moves(resize_context* context, ext2_badblocks_list bad_blocks,
                           blk_t* to_move) {
  ext2_filsys orig = context->orig_fs;
  ext2_filsys fs = context->resized_fs;
  for (blk_t block = orig->super->s_first_data_block; block < orig->super->s_blocks_count;
       block++) {
    if (!ext2fs_test_block_bitmap2(orig->block_map, block) ||
        !ext2fs_test_block_bitmap2(context->move_map, block))
      continue;
    if (bad_blocks && ext2fs_badblocks_list_test(bad_blocks, block)) {
      // A bad block has no contents worth keeping; it just leaves the list.
      ext2fs_badblocks_list_del(bad_blocks, block);
      context->bad_blocks_dropped++;
      continue;
    }
    blk_t destination = next_free_block(context);
    if (!destination) return ENOSPC;
    ext2fs_mark_block_bitmap2(fs->block_map, destination);
    errcode_t err = extent_map_add(context->block_remap, block, destination);
    if (err) return err;
    (*to_move)++;
  }
  return 0;
}

errcode_t copy_moved_blocks(resize_context* context, blk_t to_move) {
  ext2_filsys fs = context->resized_fs;
  errcode_t err = 0;
  extent_map_next(context->block_remap, nullptr, nullptr, nullptr);
  if (context->progress_cb) {
    err = context->progress_cb(context, 2, 0, to_move);
    if (err) return err;
  }
  blk_t moved = 0;
  for (;;) {
    uint32_t old_start, new_start;
    int32_t length;
    extent_map_next(context->block_remap, &old_start, &new_start, &length);
    if (length == 0) break;
    if (context->flags & debug_block_moves)
      printf(translate("Moving %d blocks %u->%u\n"), length, old_start, new_start);
    blk64_t old_block = old_start;
    blk64_t new_block = new_start;
    while (length > 0) {
      int chunk = length < static_cast<int32_t>(fs->inode_blocks_per_group)
                      ? length
                      : static_cast<int>(fs->inode_blocks_per_group);
      err = io_channel_read_blk64(fs->io, old_block, chunk, context->table_buffer);
      if (err) return err;
      err = io_channel_write_blk64(fs->io, new_block, chunk, context->table_buffer);
      if (err) return err;
      length -= chunk;
      old_block += chunk;
      new_block += chunk;
      moved += chunk;
      if (context->progress_cb) {
        err = context->progress_cb(context, 2, moved, to_move);
        if (err) return err;
      }
    }
  }
  // Nothing refers to the copies yet, so a crash during copying leaves the
  // old filesystem whole; what matters is that every copy is on the device
  // before the first pointer is rewritten to it.  One flush (a sync of the
  // device) here gives that; a sync per run or chunk would cost several
  // times the copying itself.
  return io_channel_flush(fs->io);
}

}  // namespace

errcode_t relocate_blocks(resize_context* context) {
  ext2_filsys orig = context->orig_fs;
  ext2_badblocks_list bad_blocks = nullptr;
  errcode_t err = ext2fs_read_bb_inode(orig, &bad_blocks);
  if (err) return err;

  err = ensure_table_buffer(context);
  if (!err) err = extent_map_create(&context->block_remap, 0);
  blk_t to_move = 0;
  if (!err) {
    start_block_allocation(context);
    err = plan_block_moves(context, bad_blocks, &to_move);
  }
  // Up to here everything was planned in memory, and a failure leaves the
  // device as it was; the first writes follow.
  if (!err) err = write_added_inode_tables(context);
  if (!err && to_move == 0) {
    extent_map_free(context->block_remap);
    context->block_remap = nullptr;
  }
  if (!err && to_move) err = copy_moved_blocks(context, to_move);

  // The bad-block inode is rebuilt from the remaining entries once the
  // resized filesystem's tables are final; until then the list is kept.
  if (!err && context->bad_blocks_dropped) {
    context->kept_bad_blocks = bad_blocks;
    bad_blocks = nullptr;
  }
  if (bad_blocks) ext2fs_badblocks_list_free(bad_blocks);
  return err;
}
