// The pre-flight consistency check: the superblock's geometry first (the
// library's bitmap reader trusts it), then the descriptors, then one scan of
// the inode tables that accounts for every block an inode in use maps.
#include "preflight_check.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <type_traits>

extern "C" {
#include <et/com_err.h>
}

#include "startup.h"

namespace {

std::string format(const char* text, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* text, ...) {
  char line[512];
  va_list args;
  va_start(args, text);
  vsnprintf(line, sizeof line, text, args);
  va_end(args);
  return line;
}

using bitmap_ptr =
    std::unique_ptr<std::remove_pointer_t<ext2fs_block_bitmap>, void (*)(ext2fs_block_bitmap)>;

// Superblock fields whose impossible values would make the library read or
// write outside its buffers (a bitmap block holds one group's bits).
std::string geometry_problem(ext2_filsys fs, blk64_t device_blocks) {
  const ext2_super_block* sb = fs->super;
  const uint32_t block_size = fs->blocksize;
  const uint32_t bits_per_block = 8 * block_size;
  // The superblock lives at byte 1024: in block 1 with 1 KiB blocks, else in block 0.
  const uint32_t first_data_block = block_size == 1024 ? 1 : 0;
  if (sb->s_log_block_size > EXT2_MAX_BLOCK_LOG_SIZE - EXT2_MIN_BLOCK_LOG_SIZE)
    return format(translate("the block size field reads %u"), sb->s_log_block_size);
  if (sb->s_first_data_block != first_data_block)
    return format(translate("the first data block is %u; with %u-byte blocks it must be %u"),
                  sb->s_first_data_block, block_size, first_data_block);
  if (sb->s_blocks_per_group < 8 || sb->s_blocks_per_group > bits_per_block ||
      sb->s_blocks_per_group % 8)
    return format(translate("%u blocks per group (a multiple of 8 up to %u is possible)"),
                  sb->s_blocks_per_group, bits_per_block);
  if (sb->s_inodes_per_group == 0 || sb->s_inodes_per_group > bits_per_block)
    return format(translate("%u inodes per group (1 to %u is possible)"), sb->s_inodes_per_group,
                  bits_per_block);
  const blk64_t blocks = ext2fs_blocks_count(fs->super);
  if (blocks <= sb->s_first_data_block)
    return format(translate("the filesystem is %llu blocks long"),
                  static_cast<unsigned long long>(blocks));
  const uint64_t groups =
      (blocks - sb->s_first_data_block + sb->s_blocks_per_group - 1) / sb->s_blocks_per_group;
  if (groups != fs->group_desc_count ||
      groups * sb->s_inodes_per_group != static_cast<uint64_t>(sb->s_inodes_count))
    return format(translate("%u inodes do not make %llu groups of %u"), sb->s_inodes_count,
                  static_cast<unsigned long long>(groups), sb->s_inodes_per_group);
  if (blocks > device_blocks)
    return format(translate("the filesystem is %llu blocks long, its device only %llu"),
                  static_cast<unsigned long long>(blocks),
                  static_cast<unsigned long long>(device_blocks));
  if ((sb->s_feature_incompat & EXT2_FEATURE_INCOMPAT_META_BG) &&
      sb->s_first_meta_bg > fs->desc_blocks)
    return format(translate("the first meta block group (%u) lies past the %u descriptor blocks"),
                  sb->s_first_meta_bg, static_cast<unsigned>(fs->desc_blocks));
  return "";
}

// Blocks the layout itself occupies: superblock and descriptor copies with
// their reserved blocks, bitmaps and inode tables.
void mark_layout(ext2_filsys fs, ext2fs_block_bitmap layout) {
  for (dgrp_t group = 0; group < fs->group_desc_count; group++) {
    ext2fs_reserve_super_and_bgd(fs, group, layout);
    ext2fs_mark_block_bitmap2(layout, ext2fs_block_bitmap_loc(fs, group));
    ext2fs_mark_block_bitmap2(layout, ext2fs_inode_bitmap_loc(fs, group));
    ext2fs_mark_block_bitmap_range2(layout, ext2fs_inode_table_loc(fs, group),
                                    fs->inode_blocks_per_group);
  }
}

struct block_accounting {
  ext2fs_block_bitmap layout;  // the filesystem's own metadata
  ext2fs_block_bitmap owned;   // blocks an inode maps
  ext2fs_block_bitmap shared;  // extended attribute blocks, which inodes may share
  ext2_ino_t inode;            // the inode being accounted
  // A block with two owners or outside the filesystem is the more telling
  // report: a disagreement with the bitmaps often follows from it (a bitmap
  // read from a file's block).  The first of each kind is kept.
  std::string owner_problem;
  std::string bitmap_problem;
};

// Accounts for one block of state->inode; false once a problem ends the scan.
bool account_block(ext2_filsys fs, block_accounting* state, blk64_t block, bool attribute) {
  const ext2_ino_t inode = state->inode;
  if (block < fs->super->s_first_data_block || block >= ext2fs_blocks_count(fs->super)) {
    state->owner_problem =
        format(translate("block %llu of inode %u lies outside the filesystem"),
               static_cast<unsigned long long>(block), inode);
    return false;
  }
  // The bad-block list may name blocks of backup metadata, and the resize
  // inode maps the reserved descriptor blocks; both are theirs by design.
  if (ext2fs_test_block_bitmap2(state->layout, block)) {
    if (inode != EXT2_BAD_INO && inode != EXT2_RESIZE_INO) {
      state->owner_problem =
          format(translate("block %llu of inode %u holds the filesystem's own metadata"),
                 static_cast<unsigned long long>(block), inode);
      return false;
    }
  } else if (ext2fs_test_block_bitmap2(state->owned, block)) {
    if (!attribute || !ext2fs_test_block_bitmap2(state->shared, block)) {
      state->owner_problem =
          format(translate("block %llu of inode %u is also used by another inode"),
                 static_cast<unsigned long long>(block), inode);
      return false;
    }
  } else {
    ext2fs_mark_block_bitmap2(state->owned, block);
    if (attribute) ext2fs_mark_block_bitmap2(state->shared, block);
  }
  if (state->bitmap_problem.empty() && !ext2fs_test_block_bitmap2(fs->block_map, block))
    state->bitmap_problem =
        format(translate("block %llu of inode %u is marked free in the block bitmap"),
               static_cast<unsigned long long>(block), inode);
  return true;
}

int account_mapped_block(ext2_filsys fs, blk64_t* block, e2_blkcnt_t /*block_count*/,
                         blk64_t /*referencing_block*/, int /*offset*/, void* private_data) {
  auto* state = static_cast<block_accounting*>(private_data);
  return account_block(fs, state, *block, false) ? 0 : BLOCK_ABORT;
}

// One pass over the inode tables; stops at the first owner problem.
errcode_t account_inodes(ext2_filsys fs, block_accounting* state) {
  ext2_inode_scan scan = nullptr;
  errcode_t err = ext2fs_open_inode_scan(fs, 0, &scan);
  if (err) return err;
  std::unique_ptr<ext2_struct_inode_scan, void (*)(ext2_inode_scan)> scan_guard(
      scan, ext2fs_close_inode_scan);
  const int inode_size = EXT2_INODE_SIZE(fs->super);
  std::unique_ptr<char[]> inode_buffer(new char[inode_size]());
  std::unique_ptr<char[]> block_buffer(new char[3 * fs->blocksize]);
  auto* inode = reinterpret_cast<ext2_inode*>(inode_buffer.get());

  for (;;) {
    ext2_ino_t ino = 0;
    err = ext2fs_get_next_inode_full(scan, &ino, inode, inode_size);
    if (err) {
      state->owner_problem = format(translate("the inode table cannot be read past inode %u (%s)"),
                                    state->inode, error_message(err));
      return 0;
    }
    if (ino == 0) return 0;
    state->inode = ino;
    // The bad-block inode has no links but owns the listed blocks.
    const bool bad_block_inode = ino == EXT2_BAD_INO;
    if (inode->i_links_count == 0 && !bad_block_inode) continue;
    if (!bad_block_inode && state->bitmap_problem.empty() &&
        !ext2fs_test_inode_bitmap2(fs->inode_map, ino))
      state->bitmap_problem =
          format(translate("inode %u is in use but marked free in the inode bitmap"), ino);

    blk64_t attribute_block = ext2fs_file_acl_block(fs, inode);
    if (attribute_block && !account_block(fs, state, attribute_block, true)) return 0;

    const bool has_blocks = bad_block_inode ? inode->i_blocks != 0
                                            : ext2fs_inode_has_valid_blocks2(fs, inode) != 0;
    if (!has_blocks) continue;
    // Indirect and extent tree blocks are reported like data blocks.
    err = ext2fs_block_iterate3(fs, ino, BLOCK_FLAG_READ_ONLY, block_buffer.get(),
                                account_mapped_block, state);
    if (!state->owner_problem.empty()) return 0;
    if (err) {
      state->owner_problem = format(translate("the block map of inode %u cannot be read (%s)"),
                                    ino, error_message(err));
      return 0;
    }
  }
}

// Layout blocks marked free could be handed out as destinations of moved
// blocks and overwritten.
std::string unmarked_layout_block(ext2_filsys fs, ext2fs_block_bitmap layout) {
  blk64_t block = fs->super->s_first_data_block;
  const blk64_t last = ext2fs_blocks_count(fs->super) - 1;
  while (block <= last && ext2fs_find_first_set_block_bitmap2(layout, block, last, &block) == 0) {
    if (!ext2fs_test_block_bitmap2(fs->block_map, block))
      return format(translate("metadata block %llu is marked free in the block bitmap"),
                    static_cast<unsigned long long>(block));
    block++;
  }
  return "";
}

}  // namespace

errcode_t preflight_check(ext2_filsys fs, blk64_t device_blocks, std::string* problem) {
  *problem = geometry_problem(fs, device_blocks);
  if (!problem->empty()) return 0;

  errcode_t err = ext2fs_check_desc(fs);
  if (err) {
    *problem = format(translate("the group descriptors are damaged (%s)"), error_message(err));
    return 0;
  }
  err = ext2fs_read_bitmaps(fs);
  if (err) {
    *problem = format(translate("the bitmaps cannot be read (%s)"), error_message(err));
    return 0;
  }

  ext2fs_block_bitmap layout = nullptr, owned = nullptr, shared = nullptr;
  err = ext2fs_allocate_block_bitmap(fs, translate("metadata blocks"), &layout);
  bitmap_ptr layout_guard(layout, ext2fs_free_block_bitmap);
  if (!err) err = ext2fs_allocate_block_bitmap(fs, translate("blocks in use"), &owned);
  bitmap_ptr owned_guard(owned, ext2fs_free_block_bitmap);
  if (!err) err = ext2fs_allocate_block_bitmap(fs, translate("attribute blocks"), &shared);
  bitmap_ptr shared_guard(shared, ext2fs_free_block_bitmap);
  if (err) return err;
  mark_layout(fs, layout);

  block_accounting state{layout, owned, shared, 0, "", ""};
  err = account_inodes(fs, &state);
  if (err) return err;
  if (!state.owner_problem.empty()) {
    *problem = state.owner_problem;
  } else if (!state.bitmap_problem.empty()) {
    *problem = state.bitmap_problem;
  } else {
    *problem = unmarked_layout_block(fs, layout);
  }
  return 0;
}
