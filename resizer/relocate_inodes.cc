// Walks every inode once: block pointers follow moved blocks, directory
// blocks are listed, and inodes of removed groups get new numbers in the
// remaining ones.  Then every directory entry follows the renumbering.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "resize_context.h"
#include "startup.h"

namespace {

struct inode_walk_state {
  resize_context* context;
  ext2_ino_t inode_number;
  ext2_inode* inode;
  errcode_t error;
  int is_dir;
  int changed;
};

struct dir_walk_state {
  resize_context* context;
  errcode_t error;
  uint32_t maximum;
  uint32_t count;
};

int translate_block(ext2_filsys fs, blk64_t* block_number, e2_blkcnt_t block_count,
                    blk64_t /*referencing_block*/, int /*offset*/, void* private_data) {
  auto* state = static_cast<inode_walk_state*>(private_data);
  resize_context* context = state->context;
  int result = 0;
  if (context->block_remap) {
    blk_t new_block = extent_map_lookup(context->block_remap, static_cast<uint32_t>(*block_number));
    if (new_block) {
      if (context->flags & debug_block_moves)
        printf(translate("ino=%u, blockcnt=%lld, %u->%u\n"), state->inode_number,
               static_cast<long long>(block_count), static_cast<unsigned>(*block_number), new_block);
      *block_number = new_block;
      result |= BLOCK_CHANGED;
      state->changed = 1;
    }
  }
  if (state->is_dir) {
    errcode_t err = ext2fs_add_dir_block2(fs->dblist, state->inode_number, *block_number,
                                          static_cast<int>(block_count));
    if (err) {
      state->error = err;
      result |= BLOCK_ABORT;
    }
  }
  return result;
}

errcode_t scan_group_callback(ext2_filsys fs, ext2_inode_scan /*scan*/, dgrp_t group,
                              void* private_data) {
  auto* context = static_cast<resize_context*>(private_data);
  if (group == ~static_cast<dgrp_t>(0)) return 0;
  if (!context->progress_cb) return 0;
  io_channel_flush(fs->io);
  return context->progress_cb(context, 3, group + 1, fs->group_desc_count);
}

// Scans all inodes of the old filesystem; see relocate_inodes.
errcode_t walk_inodes(resize_context* context, ext2_inode_scan scan, char* block_buffer,
                      ext2_inode* inode, int inode_size) {
  ext2_filsys orig = context->orig_fs;
  ext2_filsys fs = context->resized_fs;
  const ext2_ino_t start_to_move = fs->group_desc_count * fs->super->s_inodes_per_group;
  ext2_ino_t next = fs->super->s_rev_level ? fs->super->s_first_ino : EXT2_GOOD_OLD_FIRST_INO;

  for (;;) {
    ext2_ino_t ino = 0;
    errcode_t err = ext2fs_get_next_inode_full(scan, &ino, inode, inode_size);
    if (err) return err;
    if (ino == 0) break;
    // The bad-block inode has no links but owns indirect blocks that may
    // have moved; it never changes number.
    if (inode->i_links_count == 0 && ino != EXT2_BAD_INO) continue;
    // The resize inode lists metadata blocks only and is rebuilt for the
    // new layout once everything has moved.
    if (ino == EXT2_RESIZE_INO && has_reserved_descriptor_area(orig)) continue;

    inode_walk_state state{context, ino, inode, 0, LINUX_S_ISDIR(inode->i_mode) ? 1 : 0, 0};
    if (ino == EXT2_BAD_INO) state.is_dir = 0;

    if (inode->i_file_acl && context->block_remap) {
      blk_t new_acl = extent_map_lookup(context->block_remap, inode->i_file_acl);
      if (new_acl) {
        inode->i_file_acl = new_acl;
        err = ext2fs_write_inode_full(orig, ino, inode, inode_size);
        if (err) return err;
      }
    }

    // The bad-block inode has no file type, which the library's validity
    // test rejects, yet its indirect blocks are real and may have moved.
    bool has_blocks = ino == EXT2_BAD_INO ? inode->i_blocks != 0
                                          : ext2fs_inode_has_valid_blocks2(orig, inode) != 0;
    if (has_blocks && (context->block_remap || state.is_dir)) {
      err = ext2fs_block_iterate3(orig, ino, 0, block_buffer, translate_block, &state);
      if (err) return err;
      if (state.error) return state.error;
    }

    if (ino <= start_to_move) continue;

    // The inode lives in a group that disappears: give it the lowest free
    // number of the remaining groups.
    while (ext2fs_test_inode_bitmap2(fs->inode_map, next)) {
      next++;
      if (next > fs->super->s_inodes_count) return ENOSPC;
    }
    if (next > fs->super->s_inodes_count) return ENOSPC;
    ext2fs_mark_inode_bitmap2(fs->inode_map, next);

    // The block walk rewrote pointers on disk; take the inode as it is now.
    if (state.changed) {
      err = ext2fs_read_inode_full(orig, ino, inode, inode_size);
      if (err) return err;
    }
    inode->i_ctime = static_cast<__u32>(time(nullptr));
    err = ext2fs_write_inode_full(orig, next, inode, inode_size);
    if (err) return err;
    if (state.is_dir) {
      dgrp_t group = (next - 1) / fs->super->s_inodes_per_group;
      ext2fs_bg_used_dirs_count_set(fs, group, ext2fs_bg_used_dirs_count(fs, group) + 1);
    }
    if (context->flags & debug_inode_moves)
      printf(translate("Inode moved %u->%u\n"), ino, next);
    if (!context->inode_remap) {
      err = extent_map_create(&context->inode_remap, 0);
      if (err) return err;
    }
    err = extent_map_add(context->inode_remap, ino, next);
    if (err) return err;
  }
  io_channel_flush(orig->io);
  return 0;
}

int fix_directory_entry(ext2_ino_t directory, int /*entry*/, ext2_dir_entry* dirent, int offset,
                        int /*blocksize*/, char* /*buffer*/, void* private_data) {
  auto* state = static_cast<dir_walk_state*>(private_data);
  resize_context* context = state->context;
  ext2_filsys orig = context->orig_fs;
  if (context->progress_cb && offset == 0) {
    state->count++;
    state->error = context->progress_cb(context, 4, state->count, state->maximum);
    if (state->error) return DIRENT_ABORT;
  }
  if (dirent->inode == 0) return 0;
  ext2_ino_t new_inode = extent_map_lookup(context->inode_remap, dirent->inode);
  if (!new_inode) return 0;
  if (context->flags & debug_inode_moves)
    printf(translate("Inode translate (dir=%u, name=%.*s, %u->%u)\n"), directory,
           dirent->name_len & 0xFF, dirent->name, dirent->inode, new_inode);
  dirent->inode = new_inode;

  // The directory itself may have been renumbered; its times are kept on
  // the inode that survives.
  ext2_ino_t directory_now = extent_map_lookup(context->inode_remap, directory);
  if (!directory_now) directory_now = directory;
  ext2_inode inode;
  if (ext2fs_read_inode(orig, directory_now, &inode) == 0) {
    inode.i_mtime = inode.i_ctime = static_cast<__u32>(time(nullptr));
    ext2fs_write_inode(orig, directory_now, &inode);
  }
  return DIRENT_CHANGED;
}

}  // namespace

errcode_t relocate_inodes(resize_context* context) {
  ext2_filsys orig = context->orig_fs;
  ext2_filsys fs = context->resized_fs;
  if (orig->group_desc_count <= fs->group_desc_count && !context->block_remap) return 0;

  // Block numbers of the resized filesystem must pass the old handle's
  // range checks while pointers are rewritten.
  const blk_t saved_blocks_count = orig->super->s_blocks_count;
  if (fs->super->s_blocks_count > orig->super->s_blocks_count)
    orig->super->s_blocks_count = fs->super->s_blocks_count;

  ext2_inode_scan scan = nullptr;
  char* block_buffer = nullptr;
  ext2_inode* inode = nullptr;
  const int inode_size = EXT2_INODE_SIZE(orig->super);
  errcode_t err = ext2fs_open_inode_scan(orig, 0, &scan);
  if (!err) err = ext2fs_init_dblist(orig, nullptr);
  if (!err) {
    block_buffer = static_cast<char*>(malloc(static_cast<size_t>(orig->blocksize) * 3));
    inode = static_cast<ext2_inode*>(calloc(1, inode_size));
    if (!block_buffer || !inode) err = EXT2_ET_NO_MEMORY;
  }
  if (!err && context->progress_cb) err = context->progress_cb(context, 3, 0, orig->group_desc_count);
  if (!err) {
    ext2fs_set_inode_callback(scan, scan_group_callback, context);
    err = walk_inodes(context, scan, block_buffer, inode, inode_size);
  }

  orig->super->s_blocks_count = saved_blocks_count;
  extent_map_free(context->block_remap);
  context->block_remap = nullptr;
  if (scan) ext2fs_close_inode_scan(scan);
  free(block_buffer);
  free(inode);
  return err;
}

errcode_t update_directory_references(resize_context* context) {
  if (!context->inode_remap) return 0;
  ext2_filsys orig = context->orig_fs;
  dir_walk_state state{context, 0, static_cast<uint32_t>(ext2fs_dblist_count2(orig->dblist)), 0};
  errcode_t err = 0;
  if (context->progress_cb) err = context->progress_cb(context, 4, 0, state.maximum);
  if (!err) {
    err = ext2fs_dblist_dir_iterate(orig->dblist, DIRENT_FLAG_INCLUDE_EMPTY, nullptr,
                                    fix_directory_entry, &state);
    if (!err) err = state.error;
    // One sync for the whole pass: a sync per directory block, as a
    // progress display might want, costs far more than the rewrite itself.
    errcode_t flush_err = io_channel_flush(orig->io);
    if (!err) err = flush_err;
  }
  extent_map_free(context->inode_remap);
  context->inode_remap = nullptr;
  return err;
}
