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

blk64_t first_takeable_block(resize_context* context, blk64_t from, blk64_t end, bool avoid_old) {
  ext2fs_block_bitmap old_map = context->orig_fs->block_map;
  // The old bitmap's own end: the old block count may be raised for a
  // while, its bitmap never is.
  const blk64_t old_end = ext2fs_get_block_bitmap_end2(old_map) + 1;
  blk64_t block = from;
  while (block < end) {
    if (ext2fs_find_first_zero_block_bitmap2(context->resized_fs->block_map, block, end - 1,
                                             &block) != 0)
      return 0;
    blk64_t next;
    if (ext2fs_test_block_bitmap2(context->reserved_map, block)) {
      if (ext2fs_find_first_zero_block_bitmap2(context->reserved_map, block, end - 1, &next) != 0)
        return 0;
      block = next;
      continue;
    }
    if (avoid_old && block < old_end && ext2fs_test_block_bitmap2(old_map, block)) {
      if (ext2fs_find_first_zero_block_bitmap2(old_map, block, old_end - 1, &next) != 0)
        next = old_end;
      block = next;
      continue;
    }
    return block;
  }
  return 0;
}

// The first pass avoids every block the old filesystem still uses, so that
// nothing is overwritten before its own contents have been copied; only
// when that runs dry does a second sweep take blocks the old layout holds
// but the new one does not need.
blk64_t next_free_block(resize_context* context) {
  ext2_filsys fs = context->resized_fs;
  const blk64_t end = ext2fs_blocks_count(fs->super);
  for (;;) {
    blk64_t block = first_takeable_block(context, context->alloc_cursor, end,
                                         context->alloc_mode == avoid_orig);
    if (block) {
      context->alloc_cursor = block;
      return block;
    }
    if (context->alloc_mode == desperation) return 0;
    if (context->flags & debug_block_moves)
      printf("%s", translate("Going into desperation mode for block allocations\n"));
    context->alloc_mode = desperation;
    context->alloc_cursor = fs->super->s_first_data_block;
  }
}

namespace {

// The next stretch, at or after `from`, of blocks a moved block may take in
// the allocator's first pass: free in both layouts and not reserved.
bool next_free_stretch(resize_context* context, blk64_t from, blk64_t* start, blk64_t* length) {
  const blk64_t end = ext2fs_blocks_count(context->resized_fs->super);
  const blk64_t block = first_takeable_block(context, from, end, true);
  if (!block) return false;
  blk64_t stretch_end = end, next;
  if (ext2fs_find_first_set_block_bitmap2(context->resized_fs->block_map, block, end - 1, &next) == 0)
    stretch_end = next;
  if (ext2fs_find_first_set_block_bitmap2(context->reserved_map, block, stretch_end - 1, &next) == 0)
    stretch_end = next;
  ext2fs_block_bitmap old_map = context->orig_fs->block_map;
  const blk64_t old_end = ext2fs_get_block_bitmap_end2(old_map) + 1;
  if (block < old_end) {
    const blk64_t last = (stretch_end < old_end ? stretch_end : old_end) - 1;
    if (ext2fs_find_first_set_block_bitmap2(old_map, block, last, &next) == 0) stretch_end = next;
  }
  *start = block;
  *length = stretch_end - block;
  return true;
}

// First fit among the next few stretches from the allocation cursor: a run
// of moved blocks that lands in one stretch keeps its extent whole.  Later
// stretches are not searched without end; the run then goes block by block.
bool find_stretch_for(resize_context* context, blk64_t wanted, blk64_t* start) {
  constexpr int stretches_looked_at = 64;
  blk64_t from = context->alloc_cursor;
  for (int i = 0; i < stretches_looked_at; i++) {
    blk64_t length = 0;
    if (!next_free_stretch(context, from, start, &length)) return false;
    if (length >= wanted) return true;
    from = *start + length;
  }
  return false;
}

// The run of blocks to move that starts at `first`: marked to move, in use,
// and with no bad block in it (a bad block is dropped, not moved).
blk64_t source_run_length(resize_context* context, ext2_badblocks_list bad_blocks, blk64_t first) {
  const blk64_t old_end = ext2fs_blocks_count(context->orig_fs->super);
  blk64_t end = old_end, next;
  if (ext2fs_find_first_zero_block_bitmap2(context->move_map, first, old_end - 1, &next) == 0)
    end = next;
  if (ext2fs_find_first_zero_block_bitmap2(context->orig_fs->block_map, first, end - 1, &next) == 0)
    end = next;
  if (bad_blocks && ext2fs_u32_list_count(bad_blocks) > 0)
    for (blk64_t block = first; block < end; block++)
      if (block <= UINT32_MAX && ext2fs_badblocks_list_test(bad_blocks, static_cast<blk_t>(block)))
        return block - first;
  return end - first;
}

errcode_t plan_block_moves(resize_context* context, ext2_badblocks_list bad_blocks,
                           blk64_t* to_move) {
  ext2_filsys orig = context->orig_fs;
  ext2_filsys fs = context->resized_fs;
  const blk64_t old_end = ext2fs_blocks_count(orig->super);
  blk64_t block = orig->super->s_first_data_block;
  while (block < old_end &&
         ext2fs_find_first_set_block_bitmap2(context->move_map, block, old_end - 1, &block) == 0) {
    const blk64_t run = source_run_length(context, bad_blocks, block);
    blk64_t stretch = 0;
    if (run > 1 && context->alloc_mode == avoid_orig && find_stretch_for(context, run, &stretch)) {
      ext2fs_mark_block_bitmap_range2(fs->block_map, stretch, run);
      for (blk64_t i = 0; i < run; i++) {
        errcode_t err = extent_map_add(context->block_remap, block + i, stretch + i);
        if (err) return err;
      }
      *to_move += run;
      block += run;
      continue;
    }
    // No stretch takes the run whole: its blocks go one by one, the first
    // (a bad block, or a block not in use) on its own.
    const blk64_t run_end = block + (run > 1 ? run : 1);
    for (; block < run_end; block++) {
      if (!ext2fs_test_block_bitmap2(orig->block_map, block)) continue;
      if (bad_blocks && block <= UINT32_MAX &&
          ext2fs_badblocks_list_test(bad_blocks, static_cast<blk_t>(block))) {
        // A bad block has no contents worth keeping; it just leaves the list.
        ext2fs_badblocks_list_del(bad_blocks, static_cast<blk_t>(block));
        context->bad_blocks_dropped++;
        continue;
      }
      blk64_t destination = next_free_block(context);
      if (!destination) return ENOSPC;
      ext2fs_mark_block_bitmap2(fs->block_map, destination);
      errcode_t err = extent_map_add(context->block_remap, block, destination);
      if (err) return err;
      (*to_move)++;
    }
  }
  return 0;
}

// Progress counts are 32 bits; a count beyond is reported in proportion.
uint32_t progress_units(blk64_t value, blk64_t maximum) {
  if (maximum <= UINT32_MAX) return static_cast<uint32_t>(value);
  return static_cast<uint32_t>(static_cast<unsigned __int128>(value) * UINT32_MAX / maximum);
}

errcode_t copy_moved_blocks(resize_context* context, blk64_t to_move) {
  ext2_filsys fs = context->resized_fs;
  errcode_t err = 0;
  extent_map_next(context->block_remap, nullptr, nullptr, nullptr);
  if (context->progress_cb) {
    err = context->progress_cb(context, 2, 0, progress_units(to_move, to_move));
    if (err) return err;
  }
  blk64_t moved = 0;
  for (;;) {
    uint64_t old_start, new_start;
    int64_t length;
    extent_map_next(context->block_remap, &old_start, &new_start, &length);
    if (length == 0) break;
    if (context->flags & debug_block_moves)
      printf(translate("Moving %lld blocks %llu->%llu\n"), static_cast<long long>(length),
             static_cast<unsigned long long>(old_start), static_cast<unsigned long long>(new_start));
    blk64_t old_block = old_start;
    blk64_t new_block = new_start;
    while (length > 0) {
      int chunk = length < static_cast<int64_t>(fs->inode_blocks_per_group)
                      ? static_cast<int>(length)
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
        err = context->progress_cb(context, 2, progress_units(moved, to_move),
                                   progress_units(to_move, to_move));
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

errcode_t plan_relocation(resize_context* context) {
  ext2_filsys orig = context->orig_fs;
  ext2_badblocks_list bad_blocks = nullptr;
  errcode_t err = ext2fs_read_bb_inode(orig, &bad_blocks);
  if (err) return err;

  err = extent_map_create(&context->block_remap, 0);
  if (!err) {
    start_block_allocation(context);
    err = plan_block_moves(context, bad_blocks, &context->blocks_to_copy);
  }
  if (!err && context->blocks_to_copy) err = reserve_extent_blocks(context);
  if (!err && context->blocks_to_copy == 0) {
    extent_map_free(context->block_remap);
    context->block_remap = nullptr;
  }
  // The bad-block inode is rebuilt from the remaining entries once the
  // resized filesystem's tables are final; until then the list is kept.
  if (!err && context->bad_blocks_dropped) {
    context->kept_bad_blocks = bad_blocks;
    bad_blocks = nullptr;
  }
  if (bad_blocks) ext2fs_badblocks_list_free(bad_blocks);
  return err;
}

errcode_t relocate_blocks(resize_context* context) {
  errcode_t err = ensure_table_buffer(context);
  if (!err) err = write_added_inode_tables(context);
  if (!err && context->blocks_to_copy) err = copy_moved_blocks(context, context->blocks_to_copy);
  return err;
}
