// How many blocks extent trees may need while they follow moved blocks,
// worked out before anything is written: a leaf extent whose blocks went
// to several places becomes several extents, and a full node splits.
#include <cerrno>
#include <cstdio>
#include <memory>

#include "resize_context.h"
#include "startup.h"

namespace {

// Extents one inode's leaves gain, and its tree's depth.
struct tree_growth {
  uint64_t added_extents = 0;
  int depth = 0;
};

errcode_t measure_tree(resize_context* context, ext2_ino_t ino, ext2_inode* inode,
                       tree_growth* growth) {
  ext2_extent_handle_t handle = nullptr;
  errcode_t err = ext2fs_extent_open2(context->orig_fs, ino, inode, &handle);
  if (err) return err;
  std::unique_ptr<ext2_extent_handle, void (*)(ext2_extent_handle_t)> guard(handle,
                                                                            ext2fs_extent_free);
  ext2_extent_info info;
  err = ext2fs_extent_get_info(handle, &info);
  if (err) return err;
  growth->depth = info.max_depth;
  int op = EXT2_EXTENT_ROOT;
  for (;;) {
    ext2fs_extent extent;
    err = ext2fs_extent_get(handle, op, &extent);
    if (err == EXT2_ET_EXTENT_NO_NEXT || err == EXT2_ET_NO_CURRENT_NODE) return 0;
    if (err) return err;
    op = EXT2_EXTENT_NEXT;
    if (!(extent.e_flags & EXT2_EXTENT_FLAGS_LEAF) || extent.e_len == 0) continue;
    // The pieces this extent breaks into: runs of moved and unmoved blocks.
    uint64_t pieces = 0;
    for (blk64_t done = 0; done < extent.e_len;) {
      uint64_t run = 1;
      extent_map_lookup_run(context->block_remap, extent.e_pblk + done, extent.e_len - done, &run);
      done += run;
      pieces++;
    }
    growth->added_extents += pieces - 1;
  }
}

// Blocks free in both layouts and outside the reserved areas, anywhere in
// the new layout: while the trees are rewritten the old handle can account
// for blocks of added groups too.
errcode_t take_pool_blocks(resize_context* context, uint64_t count) {
  const blk64_t end = ext2fs_blocks_count(context->resized_fs->super);
  blk64_t block = context->resized_fs->super->s_first_data_block;
  for (; count > 0; count--, block++) {
    block = first_takeable_block(context, block, end, true);
    if (!block) return ENOSPC;
    ext2fs_mark_block_bitmap2(context->resized_fs->block_map, block);
    context->extent_block_pool->push_back(block);
  }
  return 0;
}

}  // namespace

errcode_t reserve_extent_blocks(resize_context* context) {
  ext2_filsys orig = context->orig_fs;
  if (!ext2fs_has_feature_extents(orig->super)) return 0;
  context->extent_block_pool = new std::vector<blk64_t>();

  ext2_inode_scan scan = nullptr;
  errcode_t err = ext2fs_open_inode_scan(orig, 0, &scan);
  if (err) return err;
  std::unique_ptr<ext2_struct_inode_scan, void (*)(ext2_inode_scan)> scan_guard(
      scan, ext2fs_close_inode_scan);
  const int inode_size = EXT2_INODE_SIZE(orig->super);
  std::unique_ptr<char[]> buffer(new char[inode_size]());
  auto* inode = reinterpret_cast<ext2_inode*>(buffer.get());

  // Each extent a leaf gains may split the leaf and, in turn, every index
  // node above it, and the root may grow the tree by a level on the way:
  // a bound, not a guess.
  uint64_t needed = 0;
  for (;;) {
    ext2_ino_t ino = 0;
    err = ext2fs_get_next_inode_full(scan, &ino, inode, inode_size);
    if (err) return err;
    if (ino == 0) break;
    if (inode->i_links_count == 0 || !(inode->i_flags & EXT4_EXTENTS_FL)) continue;
    if (!ext2fs_inode_has_valid_blocks2(orig, inode)) continue;
    tree_growth growth;
    err = measure_tree(context, ino, inode, &growth);
    if (err) return err;
    if (growth.added_extents)
      needed += growth.added_extents * (static_cast<uint64_t>(growth.depth) + 2) + 1;
  }
  if (context->flags & debug_block_moves)
    printf(translate("Blocks set aside for extent trees: %llu\n"),
           static_cast<unsigned long long>(needed));
  return take_pool_blocks(context, needed);
}
