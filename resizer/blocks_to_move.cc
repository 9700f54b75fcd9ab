// Decides which blocks are in the way of the new layout: data past the new
// end of a shrinking filesystem, and whatever the new superblock and
// descriptor copies cover (data, bitmaps, inode tables), which gets new
// places here.  With flex_bg a group's bitmaps and inode table may lie in
// another group, so every check goes by location, not by group.
#include <algorithm>
#include <memory>
#include <type_traits>
#include <vector>

#include "resize_context.h"
#include "startup.h"

namespace {

bool has_meta_bg(ext2_filsys fs) {
  return (fs->super->s_feature_incompat & EXT2_FEATURE_INCOMPAT_META_BG) != 0;
}

using bitmap_guard_t = std::unique_ptr<std::remove_pointer_t<ext2fs_block_bitmap>,
                                       void (*)(ext2fs_block_bitmap)>;

bool is_data_block(ext2_filsys orig, ext2fs_block_bitmap metadata, blk64_t block) {
  return block < ext2fs_blocks_count(orig->super) &&
         ext2fs_test_block_bitmap2(orig->block_map, block) &&
         !ext2fs_test_block_bitmap2(metadata, block);
}

// Whether any block of [first, first + count) is marked in `map`.
bool any_marked(ext2fs_block_bitmap map, blk64_t first, blk64_t count) {
  blk64_t found;
  return ext2fs_find_first_set_block_bitmap2(map, first, first + count - 1, &found) == 0;
}

// The old group metadata no longer allowed where it is: under the new
// superblock and descriptor copies (`claimed`) or past the new end.  Its
// location is cleared, so that ext2fs_allocate_group_table places it anew.
std::vector<dgrp_t> displace_metadata(ext2_filsys fs, ext2fs_block_bitmap claimed, dgrp_t groups) {
  const blk64_t end = ext2fs_blocks_count(fs->super);
  auto displaced = [&](blk64_t first, blk64_t count) {
    return first + count > end || any_marked(claimed, first, count);
  };
  std::vector<dgrp_t> moved;
  for (dgrp_t group = 0; group < groups; group++) {
    bool moves = false;
    if (displaced(ext2fs_block_bitmap_loc(fs, group), 1)) {
      ext2fs_block_bitmap_loc_set(fs, group, 0);
      moves = true;
    }
    if (displaced(ext2fs_inode_bitmap_loc(fs, group), 1)) {
      ext2fs_inode_bitmap_loc_set(fs, group, 0);
      moves = true;
    }
    if (displaced(ext2fs_inode_table_loc(fs, group), fs->inode_blocks_per_group)) {
      ext2fs_inode_table_loc_set(fs, group, 0);
      moves = true;
    }
    if (moves) moved.push_back(group);
  }
  return moved;
}

// Places the displaced metadata of `groups` anywhere `reserved_map` allows
// (data in the way moves; other metadata never is in the way) and marks
// the new places in use.
errcode_t place_displaced_metadata(resize_context* context, ext2fs_block_bitmap metadata,
                                   const std::vector<dgrp_t>& groups) {
  ext2_filsys orig = context->orig_fs;
  ext2_filsys fs = context->resized_fs;
  for (dgrp_t group : groups) {
    errcode_t err = ext2fs_allocate_group_table(fs, group, context->reserved_map);
    if (err) return err;
    auto take = [&](blk64_t first, blk64_t count) {
      for (blk64_t block = first; block < first + count; block++) {
        ext2fs_mark_block_bitmap2(fs->block_map, block);
        ext2fs_mark_block_bitmap2(context->reserved_map, block);
        if (is_data_block(orig, metadata, block)) ext2fs_mark_block_bitmap2(context->move_map, block);
      }
    };
    if (ext2fs_block_bitmap_loc(fs, group) != ext2fs_block_bitmap_loc(orig, group)) {
      take(ext2fs_block_bitmap_loc(fs, group), 1);
      context->needed_blocks++;
    }
    if (ext2fs_inode_bitmap_loc(fs, group) != ext2fs_inode_bitmap_loc(orig, group)) {
      take(ext2fs_inode_bitmap_loc(fs, group), 1);
      context->needed_blocks++;
    }
    if (ext2fs_inode_table_loc(fs, group) != ext2fs_inode_table_loc(orig, group)) {
      take(ext2fs_inode_table_loc(fs, group), fs->inode_blocks_per_group);
      context->needed_blocks += fs->inode_blocks_per_group;
    }
  }
  return 0;
}

// Old bitmaps and inode tables the new layout leaves unused become free in
// it: the old places of displaced metadata, and the metadata of removed
// groups that lay inside the remaining ones (with flex_bg).  Old inode
// tables of the remaining groups stay in reserved_map: nothing may be
// written there before their inodes have been copied.  Those of removed
// groups may take moved data: their inodes are renumbered before any block
// is copied.
errcode_t release_old_metadata(resize_context* context) {
  ext2_filsys orig = context->orig_fs;
  ext2_filsys fs = context->resized_fs;
  ext2fs_block_bitmap new_metadata = nullptr;
  errcode_t err = mark_metadata_blocks(fs, &new_metadata);
  if (err) return err;
  bitmap_guard_t guard(new_metadata, ext2fs_free_block_bitmap);
  const blk64_t end = ext2fs_blocks_count(fs->super);
  auto release = [&](blk64_t first, blk64_t count) {
    for (blk64_t block = first; block < first + count && block < end; block++)
      if (!ext2fs_test_block_bitmap2(new_metadata, block))
        ext2fs_unmark_block_bitmap2(fs->block_map, block);
  };
  for (dgrp_t group = 0; group < orig->group_desc_count; group++) {
    const bool removed = group >= fs->group_desc_count;
    blk64_t old_bitmap = ext2fs_block_bitmap_loc(orig, group);
    if (removed || old_bitmap != ext2fs_block_bitmap_loc(fs, group)) release(old_bitmap, 1);
    old_bitmap = ext2fs_inode_bitmap_loc(orig, group);
    if (removed || old_bitmap != ext2fs_inode_bitmap_loc(fs, group)) release(old_bitmap, 1);
    blk64_t old_table = ext2fs_inode_table_loc(orig, group);
    if (removed || old_table != ext2fs_inode_table_loc(fs, group))
      release(old_table, fs->inode_blocks_per_group);
  }
  return 0;
}

// Marks every set bit of `map` in [first, end) in `target`.
void mark_all_of(ext2fs_block_bitmap map, blk64_t first, blk64_t end, ext2fs_block_bitmap target) {
  blk64_t block = first;
  while (block < end && ext2fs_find_first_set_block_bitmap2(map, block, end - 1, &block) == 0) {
    ext2fs_mark_block_bitmap2(target, block);
    block++;
  }
}

}  // namespace

void mark_descriptor_areas(ext2_filsys fs, ext2fs_block_bitmap map) {
  const blk64_t per_meta_group = descriptors_per_block(fs);
  const blk64_t copies = descriptor_copy_count(fs);
  blk64_t group_start = fs->super->s_first_data_block;
  for (dgrp_t group = 0; group < fs->group_desc_count;
       group++, group_start += fs->super->s_blocks_per_group) {
    int has_super = ext2fs_bg_has_super(fs, group);
    if (has_super) ext2fs_mark_block_bitmap2(map, group_start);
    if (has_meta_bg(fs) && group / per_meta_group >= fs->super->s_first_meta_bg) {
      dgrp_t position = group % per_meta_group;
      if (position == 0 || position == 1 || position == per_meta_group - 1)
        ext2fs_mark_block_bitmap2(map, group_start + (has_super ? 1 : 0));
    } else if (has_super && copies) {
      ext2fs_mark_block_bitmap_range2(map, group_start + 1, copies);
    }
  }
}

errcode_t mark_metadata_blocks(ext2_filsys fs, ext2fs_block_bitmap* metadata) {
  errcode_t err = ext2fs_allocate_block_bitmap(fs, translate("meta-data blocks"), metadata);
  if (err) return err;
  mark_descriptor_areas(fs, *metadata);
  for (dgrp_t group = 0; group < fs->group_desc_count; group++) {
    if (blk64_t table = ext2fs_inode_table_loc(fs, group))
      ext2fs_mark_block_bitmap_range2(*metadata, table, fs->inode_blocks_per_group);
    if (blk64_t bitmap = ext2fs_block_bitmap_loc(fs, group))
      ext2fs_mark_block_bitmap2(*metadata, bitmap);
    if (blk64_t bitmap = ext2fs_inode_bitmap_loc(fs, group))
      ext2fs_mark_block_bitmap2(*metadata, bitmap);
  }
  return 0;
}

errcode_t select_blocks_to_move(resize_context* context) {
  ext2_filsys orig = context->orig_fs;
  ext2_filsys fs = context->resized_fs;
  const blk64_t old_end = ext2fs_blocks_count(orig->super);
  const blk64_t new_end = ext2fs_blocks_count(fs->super);
  ext2_filsys wider = old_end > new_end ? orig : fs;

  errcode_t err =
      ext2fs_allocate_block_bitmap(wider, translate("reserved blocks"), &context->reserved_map);
  if (err) return err;
  err = ext2fs_allocate_block_bitmap(wider, translate("blocks to be moved"), &context->move_map);
  if (err) return err;

  ext2fs_block_bitmap metadata = nullptr;
  err = mark_metadata_blocks(orig, &metadata);
  if (err) return err;
  bitmap_guard_t metadata_guard(metadata, ext2fs_free_block_bitmap);
  // The resize inode is rebuilt for the new layout at the end; its
  // double-indirect block is never carried over, so it never moves.
  if (has_reserved_descriptor_area(orig)) {
    ext2_inode resize_inode;
    err = ext2fs_read_inode(orig, EXT2_RESIZE_INO, &resize_inode);
    if (err) return err;
    blk64_t dind = resize_inode.i_block[EXT2_DIND_BLOCK];
    if (dind >= orig->super->s_first_data_block && dind < old_end)
      ext2fs_mark_block_bitmap2(metadata, dind);
  }

  // Everything past the new end loses its home; only data is carried over.
  if (old_end > new_end) {
    ext2fs_mark_block_bitmap_range2(context->reserved_map, new_end, old_end - new_end);
    blk64_t block = new_end;
    while (block < old_end &&
           ext2fs_find_first_set_block_bitmap2(orig->block_map, block, old_end - 1, &block) == 0) {
      if (!ext2fs_test_block_bitmap2(metadata, block)) {
        ext2fs_mark_block_bitmap2(context->move_map, block);
        context->needed_blocks++;
      }
      block++;
    }
  }

  // The superblock and descriptor copies of both layouts, within the
  // blocks the two share.  Copies the new layout drops are freed (the
  // allocator's last resort may use them); blocks it newly takes are
  // claimed: data there moves, metadata is displaced.
  ext2fs_block_bitmap old_areas = nullptr, new_areas = nullptr;
  err = ext2fs_allocate_block_bitmap(wider, translate("descriptor areas"), &old_areas);
  bitmap_guard_t old_areas_guard(old_areas, ext2fs_free_block_bitmap);
  if (!err) err = ext2fs_allocate_block_bitmap(wider, translate("descriptor areas"), &new_areas);
  bitmap_guard_t new_areas_guard(new_areas, ext2fs_free_block_bitmap);
  if (err) return err;
  mark_descriptor_areas(orig, old_areas);
  mark_descriptor_areas(fs, new_areas);
  const blk64_t first = fs->super->s_first_data_block;
  const blk64_t shared_end = old_end < new_end ? old_end : new_end;
  for (blk64_t block = first;
       block < shared_end &&
       ext2fs_find_first_set_block_bitmap2(old_areas, block, shared_end - 1, &block) == 0;
       block++) {
    if (ext2fs_test_block_bitmap2(new_areas, block)) continue;
    ext2fs_unmark_block_bitmap2(fs->block_map, block);
    context->needed_blocks--;
  }
  for (blk64_t block = first;
       block < shared_end &&
       ext2fs_find_first_set_block_bitmap2(new_areas, block, shared_end - 1, &block) == 0;
       block++) {
    if (ext2fs_test_block_bitmap2(old_areas, block)) continue;
    ext2fs_mark_block_bitmap2(fs->block_map, block);
    if (is_data_block(orig, metadata, block)) {
      ext2fs_mark_block_bitmap2(context->move_map, block);
      context->needed_blocks++;
    }
  }

  // Displace the old metadata in the way; then the places nothing else may
  // take: the new copies, the remaining groups' old inode tables (read
  // later), and the new layout's metadata already placed.
  const dgrp_t kept = orig->group_desc_count < fs->group_desc_count ? orig->group_desc_count
                                                                   : fs->group_desc_count;
  std::vector<dgrp_t> displaced = displace_metadata(fs, new_areas, kept);
  mark_all_of(new_areas, first, new_end, context->reserved_map);
  // The old handle still writes its primary superblock and descriptors
  // where they were (after a failure, or when the progress display flushes
  // it), so the primary descriptor blocks the new layout drops take nothing.
  mark_all_of(old_areas, first, std::min(shared_end, ext2fs_group_last_block2(orig, 0) + 1),
              context->reserved_map);
  for (dgrp_t group = 0; group < kept; group++)
    ext2fs_mark_block_bitmap_range2(context->reserved_map, ext2fs_inode_table_loc(orig, group),
                                    orig->inode_blocks_per_group);
  ext2fs_block_bitmap placed = nullptr;
  err = mark_metadata_blocks(fs, &placed);
  if (err) return err;
  bitmap_guard_t placed_guard(placed, ext2fs_free_block_bitmap);
  mark_all_of(placed, first, new_end, context->reserved_map);

  err = place_displaced_metadata(context, metadata, displaced);
  if (err) return err;
  return release_old_metadata(context);
}
