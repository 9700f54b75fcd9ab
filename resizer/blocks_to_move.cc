// Decides which blocks are in the way of the new layout: data past the new
// end of a shrinking filesystem, and whatever a grown descriptor area covers
// (data, bitmaps, inode tables), which gets new places here.
#include "resize_context.h"
#include "startup.h"

namespace {

bool has_meta_bg(ext2_filsys fs) {
  return (fs->super->s_feature_incompat & EXT2_FEATURE_INCOMPAT_META_BG) != 0;
}

bool is_data_block(ext2_filsys orig, ext2fs_block_bitmap metadata, blk64_t block) {
  return ext2fs_test_block_bitmap2(orig->block_map, block) &&
         !ext2fs_test_block_bitmap2(metadata, block);
}

// Takes block `block` for the grown descriptor area of `group`: whatever
// sits there either gets a new place (group metadata) or must move (data).
void claim_metadata_block(resize_context* context, ext2fs_block_bitmap metadata, dgrp_t group,
                          blk_t block) {
  ext2_filsys fs = context->resized_fs;
  ext2fs_mark_block_bitmap2(context->reserved_map, block);
  ext2fs_mark_block_bitmap2(fs->block_map, block);
  if (ext2fs_block_bitmap_loc(fs, group) == block) {
    ext2fs_block_bitmap_loc_set(fs, group, 0);
    context->needed_blocks++;
    return;
  }
  if (ext2fs_inode_bitmap_loc(fs, group) == block) {
    ext2fs_inode_bitmap_loc_set(fs, group, 0);
    context->needed_blocks++;
    return;
  }
  blk64_t table = ext2fs_inode_table_loc(fs, group);
  if (table && block >= table && block < table + fs->inode_blocks_per_group) {
    ext2fs_inode_table_loc_set(fs, group, 0);
    context->needed_blocks++;
    return;
  }
  if (is_data_block(context->orig_fs, metadata, block)) {
    ext2fs_mark_block_bitmap2(context->move_map, block);
    context->needed_blocks++;
  }
}

// A table that moved leaves its old blocks to the new filesystem as free
// space, except where the grown descriptor area or other new metadata now
// lives.  They stay in reserved_map, so nothing is allocated there before
// the table has been copied out.
errcode_t release_old_inode_tables(resize_context* context) {
  ext2_filsys orig = context->orig_fs;
  ext2_filsys fs = context->resized_fs;
  ext2fs_block_bitmap new_metadata = nullptr;
  errcode_t err = mark_metadata_blocks(fs, &new_metadata);
  if (err) return err;
  dgrp_t groups = orig->group_desc_count < fs->group_desc_count ? orig->group_desc_count
                                                                : fs->group_desc_count;
  for (dgrp_t group = 0; group < groups; group++) {
    blk64_t old_table = ext2fs_inode_table_loc(orig, group);
    if (old_table == ext2fs_inode_table_loc(fs, group)) continue;
    for (blk64_t block = old_table; block < old_table + fs->inode_blocks_per_group; block++)
      if (!ext2fs_test_block_bitmap2(new_metadata, block))
        ext2fs_unmark_block_bitmap2(fs->block_map, block);
  }
  ext2fs_free_block_bitmap(new_metadata);
  return 0;
}

}  // namespace

errcode_t mark_metadata_blocks(ext2_filsys fs, ext2fs_block_bitmap* metadata) {
  errcode_t err = ext2fs_allocate_block_bitmap(fs, translate("meta-data blocks"), metadata);
  if (err) return err;
  const blk_t per_meta_group = fs->blocksize / 32;
  const blk_t copies = descriptor_copy_count(fs);
  blk64_t group_start = fs->super->s_first_data_block;
  for (dgrp_t group = 0; group < fs->group_desc_count;
       group++, group_start += fs->super->s_blocks_per_group) {
    int has_super = ext2fs_bg_has_super(fs, group);
    if (has_super) ext2fs_mark_block_bitmap2(*metadata, group_start);
    if (has_meta_bg(fs) && group / per_meta_group >= fs->super->s_first_meta_bg) {
      dgrp_t position = group % per_meta_group;
      if (position == 0 || position == 1 || position == per_meta_group - 1)
        ext2fs_mark_block_bitmap2(*metadata, group_start + (has_super ? 1 : 0));
    } else if (has_super) {
      for (blk_t i = 1; i <= copies; i++) ext2fs_mark_block_bitmap2(*metadata, group_start + i);
    }
    ext2fs_mark_block_bitmap_range2(*metadata, ext2fs_inode_table_loc(fs, group),
                                    fs->inode_blocks_per_group);
    ext2fs_mark_block_bitmap2(*metadata, ext2fs_block_bitmap_loc(fs, group));
    ext2fs_mark_block_bitmap2(*metadata, ext2fs_inode_bitmap_loc(fs, group));
  }
  return 0;
}

errcode_t select_blocks_to_move(resize_context* context) {
  ext2_filsys orig = context->orig_fs;
  ext2_filsys fs = context->resized_fs;
  ext2_filsys wider = orig->super->s_blocks_count > fs->super->s_blocks_count ? orig : fs;

  errcode_t err =
      ext2fs_allocate_block_bitmap(wider, translate("reserved blocks"), &context->reserved_map);
  if (err) return err;
  err = ext2fs_allocate_block_bitmap(wider, translate("blocks to be moved"), &context->move_map);
  if (err) return err;

  ext2fs_block_bitmap metadata = nullptr;
  err = mark_metadata_blocks(orig, &metadata);
  if (err) return err;
  // The resize inode is rebuilt for the new layout at the end; its
  // double-indirect block is never carried over, so it never moves.
  if (has_reserved_descriptor_area(orig)) {
    ext2_inode resize_inode;
    err = ext2fs_read_inode(orig, EXT2_RESIZE_INO, &resize_inode);
    if (err) {
      ext2fs_free_block_bitmap(metadata);
      return err;
    }
    blk64_t dind = resize_inode.i_block[EXT2_DIND_BLOCK];
    if (dind >= orig->super->s_first_data_block && dind < orig->super->s_blocks_count)
      ext2fs_mark_block_bitmap2(metadata, dind);
  }

  // Everything past the new end loses its home; only data is carried over.
  for (blk64_t block = fs->super->s_blocks_count; block < orig->super->s_blocks_count; block++) {
    if (is_data_block(orig, metadata, block)) {
      ext2fs_mark_block_bitmap2(context->move_map, block);
      context->needed_blocks++;
    }
    ext2fs_mark_block_bitmap2(context->reserved_map, block);
  }

  const blk_t old_copies = descriptor_copy_count(orig);
  const blk_t new_copies = descriptor_copy_count(fs);
  const blk_t per_meta_group = fs->blocksize / 32;
  if (old_copies != new_copies) {
    dgrp_t visited = orig->group_desc_count < fs->group_desc_count ? orig->group_desc_count
                                                                   : fs->group_desc_count;
    blk64_t group_start = orig->super->s_first_data_block;
    for (dgrp_t group = 0; group < visited;
         group++, group_start += fs->super->s_blocks_per_group) {
      int has_super = ext2fs_bg_has_super(fs, group);
      if (old_copies > new_copies) {
        if (!has_super) continue;
        for (blk64_t block = group_start + 1 + new_copies; block <= group_start + old_copies;
             block++) {
          ext2fs_unmark_block_bitmap2(fs->block_map, block);
          context->needed_blocks--;
        }
        continue;
      }

      if (has_super) claim_metadata_block(context, metadata, group, group_start);
      if (has_meta_bg(fs) && group / per_meta_group >= fs->super->s_first_meta_bg) {
        dgrp_t position = group % per_meta_group;
        if (position == 0 || position == 1 || position == per_meta_group - 1)
          claim_metadata_block(context, metadata, group, group_start + (has_super ? 1 : 0));
      } else if (has_super) {
        for (blk_t i = 1; i <= new_copies; i++)
          claim_metadata_block(context, metadata, group, group_start + i);
      }

      blk64_t block_bitmap = ext2fs_block_bitmap_loc(fs, group);
      blk64_t inode_bitmap = ext2fs_inode_bitmap_loc(fs, group);
      blk64_t inode_table = ext2fs_inode_table_loc(fs, group);
      if (block_bitmap && inode_bitmap && inode_table) continue;

      // Keep the group's surviving metadata out of the way of the new
      // placements, then place what was displaced.
      if (block_bitmap) ext2fs_mark_block_bitmap2(context->reserved_map, block_bitmap);
      if (inode_bitmap) ext2fs_mark_block_bitmap2(context->reserved_map, inode_bitmap);
      if (inode_table)
        ext2fs_mark_block_bitmap_range2(context->reserved_map, inode_table,
                                        fs->inode_blocks_per_group);
      err = ext2fs_allocate_group_table(fs, group, context->reserved_map);
      if (err) break;

      blk64_t new_block_bitmap = ext2fs_block_bitmap_loc(fs, group);
      if (new_block_bitmap != ext2fs_block_bitmap_loc(orig, group)) {
        ext2fs_mark_block_bitmap2(fs->block_map, new_block_bitmap);
        if (is_data_block(orig, metadata, new_block_bitmap))
          ext2fs_mark_block_bitmap2(context->move_map, new_block_bitmap);
      }
      blk64_t new_inode_bitmap = ext2fs_inode_bitmap_loc(fs, group);
      if (new_inode_bitmap != ext2fs_inode_bitmap_loc(orig, group)) {
        ext2fs_mark_block_bitmap2(fs->block_map, new_inode_bitmap);
        if (is_data_block(orig, metadata, new_inode_bitmap))
          ext2fs_mark_block_bitmap2(context->move_map, new_inode_bitmap);
      }
      blk64_t new_table = ext2fs_inode_table_loc(fs, group);
      blk64_t old_table = ext2fs_inode_table_loc(orig, group);
      if (new_table != old_table) {
        context->needed_blocks += fs->inode_blocks_per_group;
        for (blk64_t block = new_table; block < new_table + fs->inode_blocks_per_group; block++) {
          ext2fs_mark_block_bitmap2(fs->block_map, block);
          if (is_data_block(orig, metadata, block))
            ext2fs_mark_block_bitmap2(context->move_map, block);
        }
        // Nothing may be allocated over the old table before it is copied.
        ext2fs_mark_block_bitmap_range2(context->reserved_map, old_table,
                                        fs->inode_blocks_per_group);
      }
    }
  }
  ext2fs_free_block_bitmap(metadata);
  if (!err && new_copies > old_copies) err = release_old_inode_tables(context);
  return err;
}
