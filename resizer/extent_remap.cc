// Interim extent tree rewriting through the library's block iterator.
#include "extent_remap.h"

namespace {

struct remap_state {
  block_remap_lookup lookup;
  void* data;
  bool* changed;
};

int remap_block(ext2_filsys, blk64_t* block, e2_blkcnt_t, blk64_t, int, void* private_data) {
  auto* state = static_cast<remap_state*>(private_data);
  blk64_t moved = 0, run = 0;
  state->lookup(state->data, *block, 1, &moved, &run);
  if (!moved) return 0;
  *block = moved;
  *state->changed = true;
  return BLOCK_CHANGED;
}

}  // namespace

errcode_t remap_extent_tree(ext2_filsys fs, ext2_ino_t ino, block_remap_lookup lookup,
                            void* data, bool* changed) {
  remap_state state{lookup, data, changed};
  return ext2fs_block_iterate3(fs, ino, 0, nullptr, remap_block, &state);
}

errcode_t rechecksum_extent_tree(ext2_filsys fs, ext2_ino_t ino) {
  if (!ext2fs_has_feature_metadata_csum(fs->super)) return 0;
  ext2_extent_handle_t handle = nullptr;
  const int saved_flags = fs->flags;
  fs->flags |= EXT2_FLAG_IGNORE_CSUM_ERRORS;
  errcode_t err = ext2fs_extent_open(fs, ino, &handle);
  char* block = nullptr;
  if (!err) err = ext2fs_get_mem(fs->blocksize, &block);
  int op = EXT2_EXTENT_ROOT;
  while (!err) {
    ext2fs_extent extent;
    err = ext2fs_extent_get(handle, op, &extent);
    op = EXT2_EXTENT_NEXT;
    if (err) {
      if (err == EXT2_ET_EXTENT_NO_NEXT) err = 0;
      break;
    }
    if (extent.e_flags & (EXT2_EXTENT_FLAGS_LEAF | EXT2_EXTENT_FLAGS_SECOND_VISIT)) continue;
    err = io_channel_read_blk64(fs->io, extent.e_pblk, 1, block);
    if (!err)
      err = ext2fs_extent_block_csum_set(fs, ino, reinterpret_cast<ext3_extent_header*>(block));
    if (!err) err = io_channel_write_blk64(fs->io, extent.e_pblk, 1, block);
  }
  if (handle) ext2fs_extent_free(handle);
  ext2fs_free_mem(&block);
  fs->flags = (fs->flags & ~EXT2_FLAG_IGNORE_CSUM_ERRORS) | (saved_flags & EXT2_FLAG_IGNORE_CSUM_ERRORS);
  return err;
}
