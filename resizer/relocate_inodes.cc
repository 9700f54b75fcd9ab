// Walks every inode in use once, renumbered ones under their new numbers:
// block pointers and extent trees follow moved blocks, and directory blocks
// are listed.  Then every directory entry follows the renumbering.  With
// metadata_csum every checksum that covers a changed block, or the number
// of a renumbered inode, is written anew.  What ext4 features keep of each
// inode elsewhere is noted for update_feature_structures.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "extent_remap.h"
#include "feature_structures.h"
#include "resize_context.h"
#include "startup.h"

namespace {

bool has_metadata_csum(ext2_filsys fs) { return ext2fs_has_feature_metadata_csum(fs->super); }

struct inode_walk_state {
  resize_context* context;
  ext2_ino_t inode_number;
  errcode_t error;
  bool is_dir;
  bool changed;
};

// Attribute blocks already given their checksum for their new place
// (inodes may share one).
using block_set = std::unordered_set<blk64_t>;

int translate_block(ext2_filsys fs, blk64_t* block_number, e2_blkcnt_t block_count,
                    blk64_t /*referencing_block*/, int /*offset*/, void* private_data) {
  auto* state = static_cast<inode_walk_state*>(private_data);
  resize_context* context = state->context;
  int result = 0;
  if (context->block_remap) {
    blk64_t new_block = extent_map_lookup(context->block_remap, *block_number);
    if (new_block) {
      if (context->flags & debug_block_moves)
        printf(translate("ino=%u, blockcnt=%lld, %llu->%llu\n"), state->inode_number,
               static_cast<long long>(block_count), static_cast<unsigned long long>(*block_number),
               static_cast<unsigned long long>(new_block));
      *block_number = new_block;
      result |= BLOCK_CHANGED;
      state->changed = true;
    }
  }
  if (state->is_dir && block_count >= 0) {
    errcode_t err = ext2fs_add_dir_block2(fs->dblist, state->inode_number, *block_number,
                                          static_cast<int>(block_count));
    if (err) {
      state->error = err;
      result |= BLOCK_ABORT;
    }
  }
  return result;
}

// Lists the data blocks of a directory whose map is final.
int list_directory_block(ext2_filsys fs, blk64_t* block_number, e2_blkcnt_t block_count,
                         blk64_t, int, void* private_data) {
  auto* state = static_cast<inode_walk_state*>(private_data);
  errcode_t err = ext2fs_add_dir_block2(fs->dblist, state->inode_number, *block_number,
                                        static_cast<int>(block_count));
  if (!err) return 0;
  state->error = err;
  return BLOCK_ABORT;
}

void lookup_moved_run(void* data, blk64_t old_block, blk64_t max_run, blk64_t* new_block,
                      blk64_t* run) {
  auto* context = static_cast<resize_context*>(data);
  uint64_t length = 1;
  *new_block = extent_map_lookup_run(context->block_remap, old_block, max_run, &length);
  *run = length;
}

// Extent blocks a split needs while trees are rewritten: from the blocks
// set aside before the first write, else from the blocks free in the new
// layout, unused by the old one first.  Old metadata the new layout drops
// is dead by now: every block is copied and every inode renumbered.
errcode_t allocate_extent_block(ext2_filsys orig, blk64_t /*goal*/, blk64_t* result) {
  auto* context = static_cast<resize_context*>(orig->priv_data);
  context->extent_blocks_taken++;
  std::vector<blk64_t>* pool = context->extent_block_pool;
  if (pool && !pool->empty()) {
    *result = pool->back();
    pool->pop_back();
    return 0;
  }
  ext2_filsys fs = context->resized_fs;
  const blk64_t first = fs->super->s_first_data_block;
  const blk64_t end = ext2fs_blocks_count(fs->super);
  blk64_t block = first_takeable_block(context, first, end, true);
  if (!block) block = first_takeable_block(context, first, end, false);
  if (!block) return ENOSPC;
  ext2fs_mark_block_bitmap2(context->resized_fs->block_map, block);
  *result = block;
  return 0;
}

// An attribute block's checksum covers its own block number.
errcode_t rechecksum_attribute_block(ext2_filsys fs, block_set* done, ext2_ino_t ino,
                                     blk64_t block) {
  if (!has_metadata_csum(fs)) return 0;
  if (!done->insert(block).second) return 0;
  std::vector<char> buffer(fs->blocksize);
  errcode_t err = io_channel_read_blk64(fs->io, block, 1, buffer.data());
  if (err) return err;
  err = ext2fs_ext_attr_block_csum_set(fs, ino, block,
                                       reinterpret_cast<ext2_ext_attr_header*>(buffer.data()));
  if (err) return err;
  return io_channel_write_blk64(fs->io, block, 1, buffer.data());
}

struct kept_groups_scan {
  scan_progress progress;
  bool done;  // the last group that remains has been read
};

// Ends the scan after the last group that remains: the tables of removed
// groups may hold moved data by now, and the scan would read them next.
errcode_t scan_group_callback(ext2_filsys, ext2_inode_scan, dgrp_t group, void* private_data) {
  if (group == ~static_cast<dgrp_t>(0)) return 0;
  auto* scan = static_cast<kept_groups_scan*>(private_data);
  errcode_t err = scan_progress_advance(&scan->progress);
  if (err) return err;
  if (group + 1 < scan->progress.groups) return 0;
  scan->done = true;
  return EXT2_ET_CANCEL_REQUESTED;
}

// Rewrites the block map of one inode for the moved blocks and lists the
// blocks of a directory.
errcode_t follow_moved_blocks(resize_context* context, inode_walk_state* state, ext2_inode* inode,
                              char* block_buffer) {
  ext2_filsys orig = context->orig_fs;
  const ext2_ino_t ino = state->inode_number;
  // The bad-block inode has no file type, which the library's validity
  // test rejects, yet its indirect blocks are real and may have moved.
  const bool has_blocks = ino == EXT2_BAD_INO ? inode->i_blocks != 0
                                              : ext2fs_inode_has_valid_blocks2(orig, inode) != 0;
  if (!has_blocks || (!context->block_remap && !state->is_dir)) return 0;

  if (!(inode->i_flags & EXT4_EXTENTS_FL)) {
    errcode_t err = ext2fs_block_iterate3(orig, ino, 0, block_buffer, translate_block, state);
    return err ? err : state->error;
  }
  if (context->block_remap) {
    // The library accounts for each extent block it takes in the old
    // handle's group of that block, which may be an added one (see
    // widened_old_handle); only here does the old handle show those groups.
    const dgrp_t old_groups = orig->group_desc_count;
    if (context->resized_fs->group_desc_count > old_groups)
      orig->group_desc_count = context->resized_fs->group_desc_count;
    errcode_t err = remap_extent_tree(orig, ino, lookup_moved_run, context, &state->changed);
    orig->group_desc_count = old_groups;
    if (err) return err;
  }
  if (!state->is_dir) return 0;
  errcode_t err = ext2fs_block_iterate3(orig, ino, BLOCK_FLAG_READ_ONLY | BLOCK_FLAG_DATA_ONLY,
                                        block_buffer, list_directory_block, state);
  return err ? err : state->error;
}

// Follows moved blocks in one inode in use (`ino`, read as `inode`, which
// had the number `old_number` before the resize): its attribute block and
// its block map; a directory's blocks are listed, and what features keep of
// the inode elsewhere is noted.
errcode_t walk_inode(resize_context* context, ext2_ino_t old_number, ext2_ino_t ino,
                     ext2_inode* inode, int inode_size, char* block_buffer,
                     block_set* rechecksummed_attribute_blocks) {
  ext2_filsys orig = context->orig_fs;
  inode_walk_state state{context, ino, 0, LINUX_S_ISDIR(inode->i_mode) && ino != EXT2_BAD_INO, false};
  const blk64_t attribute_block = ext2fs_file_acl_block(orig, inode);
  if (attribute_block && context->block_remap) {
    blk64_t moved = extent_map_lookup(context->block_remap, attribute_block);
    if (moved) {
      ext2fs_file_acl_block_set(orig, inode, moved);
      errcode_t err = ext2fs_write_inode_full(orig, ino, inode, inode_size);
      if (!err) err = rechecksum_attribute_block(orig, rechecksummed_attribute_blocks, ino, moved);
      if (err) return err;
    }
  }
  const blk64_t blocks_before = ext2fs_get_stat_i_blocks(orig, inode);
  errcode_t err = follow_moved_blocks(context, &state, inode, block_buffer);
  if (err) return err;
  // The block walk rewrote pointers on disk; take the inode as it is now.
  if (state.changed) {
    err = ext2fs_read_inode_full(orig, ino, inode, inode_size);
    if (err) return err;
  }
  note_feature_inode(context, old_number, ino, inode, inode_size, blocks_before);
  return 0;
}

// Walks every inode in use of the resized filesystem: those of the groups
// that remain, where the scan finds them, and the renumbered ones in their
// new slots, which the scan would skip where the old descriptors call the
// slots unused.
errcode_t walk_inodes(resize_context* context, ext2_inode_scan scan, char* block_buffer,
                      ext2_inode* inode, int inode_size) {
  ext2_filsys orig = context->orig_fs;
  block_set rechecksummed_attribute_blocks;
  const dgrp_t kept_groups = std::min(orig->group_desc_count, context->resized_fs->group_desc_count);
  kept_groups_scan kept{{context, kept_groups, 0}, false};
  errcode_t err = scan_progress_begin(&kept.progress);
  if (err) return err;
  ext2fs_set_inode_callback(scan, scan_group_callback, &kept);

  for (;;) {
    ext2_ino_t ino = 0;
    err = ext2fs_get_next_inode_full(scan, &ino, inode, inode_size);
    if (kept.done) break;
    if (err) return err;
    if (ino == 0) break;
    // The bad-block inode has no links but owns indirect blocks that may
    // have moved; it never changes number.
    if (inode->i_links_count == 0 && ino != EXT2_BAD_INO) continue;
    // The resize inode lists metadata blocks only and is rebuilt for the
    // new layout once everything has moved.
    if (ino == EXT2_RESIZE_INO && has_reserved_descriptor_area(orig)) continue;
    // A slot a renumbered inode took is walked below, from the renumbering.
    if (took_renumbered_inode(context, ino)) continue;
    err = walk_inode(context, ino, ino, inode, inode_size, block_buffer,
                     &rechecksummed_attribute_blocks);
    if (err) return err;
  }

  if (context->inode_remap) {
    extent_map_next(context->inode_remap, nullptr, nullptr, nullptr);
    for (;;) {
      uint64_t old_start, new_start;
      int64_t length;
      extent_map_next(context->inode_remap, &old_start, &new_start, &length);
      if (length == 0) break;
      for (int64_t i = 0; i < length; i++) {
        const auto ino = static_cast<ext2_ino_t>(new_start + i);
        err = ext2fs_read_inode_full(orig, ino, inode, inode_size);
        if (!err)
          err = walk_inode(context, static_cast<ext2_ino_t>(old_start + i), ino, inode, inode_size,
                           block_buffer, &rechecksummed_attribute_blocks);
        if (err) return err;
      }
    }
  }
  io_channel_flush(orig->io);
  return scan_progress_end(&kept.progress);
}

struct directory_walk {
  resize_context* context;
  std::vector<char> block;
  errcode_t error = 0;
  uint32_t maximum = 0;
  uint32_t count = 0;
};

// Rewrites one directory block: entries follow renumbered inodes, and the
// block's checksum is written for the number its directory has now (the
// block list names directories by their current numbers).  The directory's
// times stay as they are: the names it holds did not change, and a resize
// must not look like a change to whoever compares times.
int fix_directory_block(ext2_filsys fs, ext2_db_entry2* entry, void* private_data) {
  auto* walk = static_cast<directory_walk*>(private_data);
  resize_context* context = walk->context;
  if (context->progress_cb) {
    walk->error = context->progress_cb(context, 4, ++walk->count, walk->maximum);
    if (walk->error) return DBLIST_ABORT;
  }
  const ext2_ino_t directory = entry->ino;
  char* block = walk->block.data();
  walk->error = io_channel_read_blk64(fs->io, entry->blk, 1, block);
  if (walk->error) return DBLIST_ABORT;

  bool changed = false;
  for (unsigned offset = 0; offset < fs->blocksize;) {
    auto* dirent = reinterpret_cast<ext2_dir_entry*>(block + offset);
    unsigned rec_len = 0;
    walk->error = ext2fs_get_rec_len(fs, dirent, &rec_len);
    if (!walk->error && (rec_len < 8 || rec_len % 4 || offset + rec_len > fs->blocksize))
      walk->error = EXT2_ET_DIR_CORRUPTED;
    if (walk->error) return DBLIST_ABORT;
    offset += rec_len;
    if (dirent->inode == 0) continue;
    ext2_ino_t moved = static_cast<ext2_ino_t>(extent_map_lookup(context->inode_remap, dirent->inode));
    if (!moved) continue;
    if (context->flags & debug_inode_moves)
      printf(translate("Inode translate (dir=%u, name=%.*s, %u->%u)\n"), entry->ino,
             dirent->name_len & 0xFF, dirent->name, dirent->inode, moved);
    dirent->inode = moved;
    changed = true;
  }
  if (!changed && !(has_metadata_csum(fs) && took_renumbered_inode(context, directory))) return 0;

  if (has_metadata_csum(fs)) {
    walk->error = ext2fs_dir_block_csum_set(fs, directory, reinterpret_cast<ext2_dir_entry*>(block));
    // A block made before checksums were enabled has no room for one;
    // the filesystem accepts it without, as it did before.
    if (walk->error == EXT2_ET_DIR_NO_SPACE_FOR_CSUM) walk->error = 0;
    if (walk->error) return DBLIST_ABORT;
  }
  walk->error = io_channel_write_blk64(fs->io, entry->blk, 1, block);
  return walk->error ? DBLIST_ABORT : 0;
}

// While extent trees are rewritten, an extent block may come from a group
// the grow adds, and the library records its allocation in the old
// handle: in that group's descriptor and in the block bitmap.  For the
// length of the phase the old handle gets a descriptor array and a block
// bitmap as long as the new layout's; the descriptors of the added groups
// are scratch space, never written (the old descriptor blocks keep their
// length), and the old contents are given back afterwards.
struct widened_old_handle {
  ext2_filsys orig = nullptr;
  size_t old_bytes = 0, new_bytes = 0;
  std::vector<char> old_tail;  // descriptor slots past the old groups
  blk64_t old_end = 0, old_real_end = 0;

  errcode_t widen(ext2_filsys old_fs, ext2_filsys new_fs) {
    if (new_fs->group_desc_count <= old_fs->group_desc_count) return 0;
    const size_t descriptor_size = EXT2_DESC_SIZE(old_fs->super);
    const size_t used = static_cast<size_t>(old_fs->group_desc_count) * descriptor_size;
    old_bytes = static_cast<size_t>(old_fs->desc_blocks) * old_fs->blocksize;
    new_bytes = static_cast<size_t>(new_fs->desc_blocks) * old_fs->blocksize;
    auto* descriptors = reinterpret_cast<char*>(old_fs->group_desc);
    old_tail.assign(descriptors + used, descriptors + old_bytes);
    if (ext2fs_resize_mem(old_bytes, new_bytes, &old_fs->group_desc)) return EXT2_ET_NO_MEMORY;
    orig = old_fs;
    descriptors = reinterpret_cast<char*>(old_fs->group_desc);
    memset(descriptors + old_bytes, 0, new_bytes - old_bytes);
    old_end = ext2fs_get_block_bitmap_end2(old_fs->block_map);
    old_real_end = groups_end(old_fs);
    return ext2fs_resize_block_bitmap2(ext2fs_get_block_bitmap_end2(new_fs->block_map),
                                       groups_end(new_fs), old_fs->block_map);
  }

  // The last block of the last group, whole: a block bitmap's real end.
  static blk64_t groups_end(ext2_filsys fs) {
    return fs->super->s_first_data_block +
           static_cast<blk64_t>(fs->group_desc_count) * fs->super->s_blocks_per_group - 1;
  }

  ~widened_old_handle() {
    if (!orig) return;
    ext2fs_resize_block_bitmap2(old_end, old_real_end, orig->block_map);
    ext2fs_resize_mem(new_bytes, old_bytes, &orig->group_desc);
    auto* descriptors = reinterpret_cast<char*>(orig->group_desc);
    std::copy(old_tail.begin(), old_tail.end(), descriptors + old_bytes - old_tail.size());
  }
};

}  // namespace

errcode_t relocate_inodes(resize_context* context) {
  ext2_filsys orig = context->orig_fs;
  ext2_filsys fs = context->resized_fs;
  if (!context->block_remap && !context->inode_remap) return 0;

  // Block numbers of the resized filesystem must pass the old handle's
  // range checks while pointers are rewritten.
  context->saved_blocks_count = ext2fs_blocks_count(orig->super);
  if (ext2fs_blocks_count(fs->super) > context->saved_blocks_count)
    ext2fs_blocks_count_set(orig->super, ext2fs_blocks_count(fs->super));
  // Extent trees may need blocks while they are rewritten.
  void* saved_private = orig->priv_data;
  orig->priv_data = context;
  errcode_t (*saved_allocator)(ext2_filsys, blk64_t, blk64_t*) = nullptr;
  ext2fs_set_alloc_block_callback(orig, allocate_extent_block, &saved_allocator);

  ext2_inode_scan scan = nullptr;
  char* block_buffer = nullptr;
  ext2_inode* inode = nullptr;
  const int inode_size = EXT2_INODE_SIZE(orig->super);
  widened_old_handle widened;
  errcode_t err = 0;
  if (context->block_remap) err = widened.widen(orig, fs);
  if (!err) err = ext2fs_open_inode_scan(orig, 0, &scan);
  if (!err) err = ext2fs_init_dblist(orig, nullptr);
  if (!err) {
    block_buffer = static_cast<char*>(malloc(static_cast<size_t>(orig->blocksize) * 3));
    inode = static_cast<ext2_inode*>(calloc(1, inode_size));
    if (!block_buffer || !inode) err = EXT2_ET_NO_MEMORY;
  }
  if (!err) err = walk_inodes(context, scan, block_buffer, inode, inode_size);

  ext2fs_set_alloc_block_callback(orig, saved_allocator, nullptr);
  if (context->extent_block_pool && (context->flags & debug_block_moves))
    printf(translate("Extent blocks taken: %llu of %llu set aside\n"),
           static_cast<unsigned long long>(context->extent_blocks_taken),
           static_cast<unsigned long long>(context->extent_blocks_set_aside));
  // The blocks set aside and not needed are free in the new layout.
  if (context->extent_block_pool) {
    for (blk64_t block : *context->extent_block_pool)
      ext2fs_unmark_block_bitmap2(fs->block_map, block);
    context->extent_block_pool->clear();
  }
  orig->priv_data = saved_private;
  ext2fs_blocks_count_set(orig->super, context->saved_blocks_count);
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
  directory_walk walk;
  walk.context = context;
  walk.block.resize(orig->blocksize);
  walk.maximum = static_cast<uint32_t>(ext2fs_dblist_count2(orig->dblist));
  errcode_t err = 0;
  if (context->progress_cb) err = context->progress_cb(context, 4, 0, walk.maximum);
  if (!err) {
    err = ext2fs_dblist_iterate2(orig->dblist, fix_directory_block, &walk);
    if (!err) err = walk.error;
  }
  // One sync for the whole pass: a sync per directory block, as a
  // progress display might want, costs far more than the rewrite itself.
  errcode_t flush_err = io_channel_flush(orig->io);
  if (!err) err = flush_err;
  extent_map_free(context->inode_remap);
  context->inode_remap = nullptr;
  return err;
}
