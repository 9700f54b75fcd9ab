// The resize: runs the phases in their fixed order on a per-run context and
// writes the resized filesystem out by closing its handle.
#include <cstdio>
#include <cstdlib>

#include "feature_structures.h"
#include "progress_meter.h"
#include "resize_context.h"
#include "startup.h"

namespace {

// Releases what the run allocated; the caller's handle is not touched.
void release_context(resize_context* context) {
  if (context->reserved_map) ext2fs_free_block_bitmap(context->reserved_map);
  if (context->move_map) ext2fs_free_block_bitmap(context->move_map);
  extent_map_free(context->block_remap);
  extent_map_free(context->inode_remap);
  if (context->kept_bad_blocks) ext2fs_badblocks_list_free(context->kept_bad_blocks);
  // A pass that stopped on an error leaves its bar unfinished on screen.
  if (context->progress_meter) {
    free(context->progress_meter->label);
    free(context->progress_meter);
  }
  free(context->table_buffer);
  delete context->extent_block_pool;
  delete context->feature_updates;
  free(context);
}

errcode_t run_phases(resize_context* context, blk64_t* new_size) {
  errcode_t err = plan_geometry(context, *new_size);
  if (err) return err;
  *new_size = ext2fs_blocks_count(context->resized_fs->super);

  err = select_blocks_to_move(context);
  if (err) return err;
  if (context->flags & debug_block_moves) {
    err = recount_free_space(context->resized_fs);
    if (err) return err;
    printf(translate("Number of free blocks: %llu/%llu, Needed: %lld\n"),
           static_cast<unsigned long long>(ext2fs_free_blocks_count(context->orig_fs->super)),
           static_cast<unsigned long long>(ext2fs_free_blocks_count(context->resized_fs->super)),
           static_cast<long long>(context->needed_blocks));
  }
  err = plan_relocation(context);
  if (!err) err = plan_inode_renumbering(context);
  if (err) return err;
  // The layout is fixed from here on; a wrong descriptor stops the run
  // before its first write.
  err = check_descriptors(context->resized_fs, false);
  if (err) return err;

  // Planned in memory up to here; the first writes follow.  Renumbering
  // comes first: the removed groups' inode tables are free for moved data
  // only once every inode has left them.
  err = renumber_inodes(context);
  if (err) return err;
  err = relocate_blocks(context);
  if (err) return err;
  err = relocate_inodes(context);
  if (err) return err;
  err = update_feature_structures(context);
  if (err) return err;
  err = update_directory_references(context);
  if (err) return err;
  err = recount_free_space(context->resized_fs);
  if (err) return err;
  err = move_inode_tables(context);
  if (err) return err;
  err = rebuild_bad_block_inode(context);
  if (err) return err;
  err = rebuild_resize_inode(context);
  if (err) return err;
  fix_superblock_summaries(context);
  err = settle_group_flags(context);
  if (err) return err;
  // Nothing of the new layout has been written yet: a descriptor that is
  // wrong now keeps it off the device.
  return check_descriptors(context->resized_fs, true);
}

}  // namespace

errcode_t plan_resize(ext2_filsys fs, blk64_t* size) {
  auto* context = static_cast<resize_context*>(calloc(1, sizeof(resize_context)));
  if (!context) return EXT2_ET_NO_MEMORY;
  context->orig_fs = fs;
  errcode_t err = ext2fs_dup_handle(fs, &context->resized_fs);
  if (!err) err = plan_geometry(context, *size);
  if (!err) *size = ext2fs_blocks_count(context->resized_fs->super);
  if (!err) err = select_blocks_to_move(context);
  if (!err) err = plan_relocation(context);
  if (!err) err = plan_inode_renumbering(context);
  if (context->resized_fs) ext2fs_free(context->resized_fs);
  release_context(context);
  return err;
}

errcode_t resize_filesystem(ext2_filsys fs, blk64_t* new_size, resize_flags flags,
                            progress_callback progress_cb) {
  errcode_t err = ext2fs_read_bitmaps(fs);
  if (err) return err;

  auto* context = static_cast<resize_context*>(calloc(1, sizeof(resize_context)));
  if (!context) return EXT2_ET_NO_MEMORY;
  context->orig_fs = fs;
  context->flags = flags;
  context->progress_cb = progress_cb;

  err = ext2fs_dup_handle(fs, &context->resized_fs);
  if (!err) err = run_phases(context, new_size);
  if (err) {
    if (context->resized_fs) ext2fs_free(context->resized_fs);
    release_context(context);
    return err;
  }

  // A read-write open already carries EXT2_FLAG_MASTER_SB_ONLY, and the
  // duplicate inherited it: with it, a flush skips the backup superblocks
  // and the descriptor tables that follow them.  The closing write of the
  // new layout must reach every copy: the backups are the only spare record
  // of the layout, and added groups have none until now.  Earlier flushes,
  // and the caller's handle after a failure, keep writing the primary only.
  context->resized_fs->flags &= ~EXT2_FLAG_MASTER_SB_ONLY;
  err = ext2fs_close(context->resized_fs);
  if (err) {
    // The new layout could not be written out completely; the caller still
    // holds the old handle and reports the failure.
    ext2fs_free(context->resized_fs);
    release_context(context);
    return err;
  }
  context->resized_fs = nullptr;
  ext2fs_free(fs);
  release_context(context);
  return 0;
}
