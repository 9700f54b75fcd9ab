// The resize inode of the resized filesystem: its double-indirect block
// lists the reserved descriptor blocks after the primary superblock, and
// each of those lists its copies in the backup groups.  Both lists depend
// on the group count and on the descriptor table's length, so the inode is
// built anew for the final layout once every block and table has moved.
// A resize that switches to meta_bg leaves it empty: the reserve has
// become descriptor blocks.
#include <cstring>

#include "resize_context.h"

errcode_t rebuild_resize_inode(resize_context* context) {
  ext2_filsys fs = context->resized_fs;
  // With meta_bg the descriptors have no reserved area behind them to list.
  const bool keeps_reserve = has_reserved_descriptor_area(fs);
  if (!keeps_reserve && !has_reserved_descriptor_area(context->orig_fs)) return 0;

  ext2_inode inode;
  errcode_t err = ext2fs_read_inode(fs, EXT2_RESIZE_INO, &inode);
  if (err) return err;

  // The old double-indirect block goes back to the free space unless the
  // new layout has put metadata there (it was never moved: see
  // select_blocks_to_move).
  blk64_t old_dind = inode.i_block[EXT2_DIND_BLOCK];
  if (old_dind >= fs->super->s_first_data_block && old_dind < ext2fs_blocks_count(fs->super)) {
    ext2fs_block_bitmap metadata = nullptr;
    err = mark_metadata_blocks(fs, &metadata);
    if (err) return err;
    if (!ext2fs_test_block_bitmap2(metadata, old_dind))
      ext2fs_unmark_block_bitmap2(fs->block_map, old_dind);
    ext2fs_free_block_bitmap(metadata);
  }

  // An empty inode makes the library allocate a zeroed double-indirect
  // block and write every list from scratch; it refuses lists that do not
  // match the layout, which stale ones would not.
  memset(&inode, 0, sizeof(inode));
  err = ext2fs_write_inode(fs, EXT2_RESIZE_INO, &inode);
  if (err) return err;
  if (keeps_reserve) {
    err = ext2fs_create_resize_inode(fs);
    if (err) return err;
  }
  ext2fs_mark_bb_dirty(fs);
  return recount_free_space(fs);
}
