// Inodes of the groups a shrink removes get new numbers in the groups that
// remain, before any block is copied: once their records stand in their new
// slots, the removed groups' inode tables hold nothing the resize still
// reads, and moved data may take their blocks (with flex_bg those tables
// lie inside the groups that remain).  Block pointers are rewritten later,
// under the new numbers; directory entries last.
#include <cerrno>
#include <cstdio>
#include <memory>

#include "extent_remap.h"
#include "resize_context.h"
#include "startup.h"

namespace {

// The first number a renumbered inode may take: the reserved inodes come
// before it.
ext2_ino_t first_usable_inode(ext2_filsys fs) {
  return fs->super->s_rev_level ? fs->super->s_first_ino : EXT2_GOOD_OLD_FIRST_INO;
}

// Inode numbers past the last group that remains.
ext2_ino_t last_kept_inode(resize_context* context) {
  return context->resized_fs->group_desc_count * context->resized_fs->super->s_inodes_per_group;
}

errcode_t count_scanned_group(ext2_filsys, ext2_inode_scan, dgrp_t group, void* private_data) {
  if (group == ~static_cast<dgrp_t>(0)) return 0;
  return scan_progress_advance(static_cast<scan_progress*>(private_data));
}

// Writes the inode `ino` (read as `inode`) into the free slot `slot`.
errcode_t move_inode(resize_context* context, ext2_ino_t ino, ext2_inode* inode, int inode_size,
                     ext2_ino_t slot) {
  ext2_filsys orig = context->orig_fs;
  ext2_filsys fs = context->resized_fs;
  // Written under its new number, the inode's own checksum covers it; its
  // extent blocks are re-signed where they lie now, and carry the new
  // checksums with them if they move.  Its times stay as they were: to the
  // files a resize is invisible.
  errcode_t err = ext2fs_write_inode_full(orig, slot, inode, inode_size);
  if (!err && (inode->i_flags & EXT4_EXTENTS_FL)) err = rechecksum_extent_tree(orig, slot);
  if (err) return err;
  if (LINUX_S_ISDIR(inode->i_mode)) {
    const dgrp_t group = (slot - 1) / fs->super->s_inodes_per_group;
    ext2fs_bg_used_dirs_count_set(fs, group, ext2fs_bg_used_dirs_count(fs, group) + 1);
  }
  if (context->flags & debug_inode_moves) printf(translate("Inode moved %u->%u\n"), ino, slot);
  if (!context->inode_remap) {
    err = extent_map_create(&context->inode_remap, 0);
    if (err) return err;
  }
  return extent_map_add(context->inode_remap, ino, slot);
}

}  // namespace

bool took_renumbered_inode(resize_context* context, ext2_ino_t ino) {
  return !ext2fs_test_inode_bitmap2(context->orig_fs->inode_map, ino) &&
         ext2fs_test_inode_bitmap2(context->resized_fs->inode_map, ino);
}

errcode_t plan_inode_renumbering(resize_context* context) {
  ext2_filsys orig = context->orig_fs;
  ext2_filsys fs = context->resized_fs;
  if (orig->group_desc_count <= fs->group_desc_count) return 0;
  const ext2_ino_t kept_end = last_kept_inode(context);
  const uint64_t to_move =
      count_marked_inodes(orig->inode_map, kept_end + 1, orig->super->s_inodes_count);
  const ext2_ino_t first = first_usable_inode(fs);
  if (kept_end < first) return to_move ? ENOSPC : 0;
  const uint64_t slots = kept_end - first + 1 - count_marked_inodes(fs->inode_map, first, kept_end);
  return to_move > slots ? ENOSPC : 0;
}

errcode_t renumber_inodes(resize_context* context) {
  ext2_filsys orig = context->orig_fs;
  ext2_filsys fs = context->resized_fs;
  if (orig->group_desc_count <= fs->group_desc_count) return 0;

  ext2_inode_scan scan = nullptr;
  errcode_t err = ext2fs_open_inode_scan(orig, 0, &scan);
  if (err) return err;
  std::unique_ptr<ext2_struct_inode_scan, void (*)(ext2_inode_scan)> scan_guard(
      scan, ext2fs_close_inode_scan);
  err = ext2fs_inode_scan_goto_blockgroup(scan, fs->group_desc_count);
  if (err) return err;
  const int inode_size = EXT2_INODE_SIZE(orig->super);
  std::unique_ptr<char[]> buffer(new char[inode_size]());
  auto* inode = reinterpret_cast<ext2_inode*>(buffer.get());

  // The scan reads the removed groups only; the walk of the groups that
  // remain reports its own scan later.
  scan_progress progress{context, orig->group_desc_count - fs->group_desc_count, 0};
  err = scan_progress_begin(&progress);
  if (err) return err;
  ext2fs_set_inode_callback(scan, count_scanned_group, &progress);

  // The lowest free numbers first: used inodes all lie before a group's
  // unused tail, so the new numbers fill that tail from its start and no
  // never-initialised slot is left between used ones.
  ext2_ino_t next = first_usable_inode(fs);
  const ext2_ino_t kept_end = last_kept_inode(context);
  for (;;) {
    ext2_ino_t ino = 0;
    err = ext2fs_get_next_inode_full(scan, &ino, inode, inode_size);
    if (err) return err;
    if (ino == 0) break;
    if (inode->i_links_count == 0) continue;
    while (next <= kept_end && ext2fs_test_inode_bitmap2(fs->inode_map, next)) next++;
    if (next > kept_end) return ENOSPC;
    ext2fs_mark_inode_bitmap2(fs->inode_map, next);
    err = move_inode(context, ino, inode, inode_size, next);
    if (err) return err;
  }
  err = scan_progress_end(&progress);
  if (err) return err;
  // The records must stand in their new slots before moved data may
  // overwrite the tables they came from.
  return io_channel_flush(orig->io);
}
