// The last word on a planned layout before it reaches the device: every
// group descriptor of the resized filesystem is checked against the layout
// it describes, so that no run ends with descriptors a checker (or the
// kernel) would reject.
#include <memory>
#include <type_traits>

#include "resize_context.h"
#include "startup.h"

namespace {

using bitmap_guard = std::unique_ptr<std::remove_pointer_t<ext2fs_block_bitmap>,
                                     void (*)(ext2fs_block_bitmap)>;

// Blocks claimed so far by some group's metadata; a claim fails when the
// range leaves [first, last], overlaps an earlier claim or is not marked in
// use in the filesystem's block bitmap.
struct claims {
  ext2_filsys fs;
  ext2fs_block_bitmap taken;

  bool claim(blk64_t start, blk64_t count, blk64_t first, blk64_t last) {
    if (count == 0) return true;
    if (start < first || start > last || count - 1 > last - start) return false;
    if (!ext2fs_test_block_bitmap_range2(taken, start, static_cast<unsigned>(count))) return false;
    blk64_t unused;
    if (ext2fs_find_first_zero_block_bitmap2(fs->block_map, start, start + count - 1, &unused) == 0)
      return false;
    ext2fs_mark_block_bitmap_range2(taken, start, static_cast<unsigned>(count));
    return true;
  }
};

// The counters of group `group` within what the group can hold.
bool counts_possible(ext2_filsys fs, dgrp_t group) {
  const blk64_t length = ext2fs_group_last_block2(fs, group) - ext2fs_group_first_block2(fs, group) + 1;
  const uint32_t inodes = fs->super->s_inodes_per_group;
  if (ext2fs_bg_free_blocks_count(fs, group) > length) return false;
  if (ext2fs_bg_free_inodes_count(fs, group) > inodes) return false;
  if (ext2fs_bg_used_dirs_count(fs, group) > inodes) return false;
  if (!ext2fs_has_group_desc_csum(fs)) return true;
  return ext2fs_bg_itable_unused(fs, group) <= inodes && ext2fs_group_desc_csum_verify(fs, group);
}

}  // namespace

errcode_t check_descriptors(ext2_filsys fs, bool counts) {
  ext2fs_block_bitmap taken = nullptr;
  errcode_t err = ext2fs_allocate_block_bitmap(fs, translate("layout check"), &taken);
  if (err) return err;
  bitmap_guard guard(taken, ext2fs_free_block_bitmap);
  claims layout{fs, taken};

  const blk64_t fs_first = fs->super->s_first_data_block;
  const blk64_t fs_last = ext2fs_blocks_count(fs->super) - 1;
  const bool flex_bg = ext2fs_has_feature_flex_bg(fs->super);
  const blk64_t area = descriptor_copy_count(fs);

  // Superblock and descriptor copies first: each must lie inside its own
  // group, where the library writes them.
  for (dgrp_t group = 0; group < fs->group_desc_count; group++) {
    const blk64_t first = ext2fs_group_first_block2(fs, group);
    const blk64_t last = ext2fs_group_last_block2(fs, group);
    blk64_t super_block = 0, old_descriptors = 0, new_descriptor = 0;
    ext2fs_super_and_bgd_loc2(fs, group, &super_block, &old_descriptors, &new_descriptor, nullptr);
    if (ext2fs_bg_has_super(fs, group) && !layout.claim(first, 1, first, last))
      return EXT2_ET_GDESC_WRITE;
    if (old_descriptors && !layout.claim(old_descriptors, area, first, last))
      return EXT2_ET_GDESC_WRITE;
    if (new_descriptor && !layout.claim(new_descriptor, 1, first, last)) return EXT2_ET_GDESC_WRITE;
  }

  // Bitmaps and inode tables: inside the filesystem (inside their group
  // without flex_bg), each on blocks of its own.
  for (dgrp_t group = 0; group < fs->group_desc_count; group++) {
    const blk64_t first = flex_bg ? fs_first : ext2fs_group_first_block2(fs, group);
    const blk64_t last = flex_bg ? fs_last : ext2fs_group_last_block2(fs, group);
    if (!layout.claim(ext2fs_block_bitmap_loc(fs, group), 1, first, last))
      return EXT2_ET_GDESC_BAD_BLOCK_MAP;
    if (!layout.claim(ext2fs_inode_bitmap_loc(fs, group), 1, first, last))
      return EXT2_ET_GDESC_BAD_INODE_MAP;
    if (!layout.claim(ext2fs_inode_table_loc(fs, group), fs->inode_blocks_per_group, first, last))
      return EXT2_ET_GDESC_BAD_INODE_TABLE;
    if (counts && !counts_possible(fs, group)) return EXT2_ET_GDESC_WRITE;
  }
  return 0;
}
