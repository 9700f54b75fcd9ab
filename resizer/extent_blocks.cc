// How many blocks extent trees may need while they follow moved blocks,
// worked out before anything is written from the moves the plan makes: a
// leaf extent whose blocks went to several places becomes several extents,
// and a full node splits.
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "resize_context.h"
#include "startup.h"

namespace {

// Nodes a full node of `capacity` entries splits into, besides itself, once
// it holds `entries`.  A split moves half of a full node's entries to a new
// node (only the last one when the tree grows at its end), and entries are
// never removed: every node then holds at least half a node's worth but one,
// which holds at least one.
uint64_t added_nodes(uint64_t entries, uint64_t capacity) {
  if (entries <= capacity) return 0;
  return (entries - 1) / (capacity / 2);
}

// Blocks a tree's root needs once it holds `entries`: when the inode's few
// slots overflow, they move to a new block below it, which may split in
// turn, and the root then holds one entry per node of the new level.
uint64_t root_blocks(uint64_t entries, uint64_t root_capacity, uint64_t node_capacity) {
  uint64_t blocks = 0;
  while (entries > root_capacity) {
    const uint64_t level_nodes = 1 + added_nodes(entries, node_capacity);
    blocks += level_nodes;
    entries = level_nodes;
  }
  return blocks;
}

// One node on the walk's path: its entries, its capacity and the entries
// it gains (extents cut in pieces, or children that split).
struct node_tally {
  uint64_t entries = 0;
  uint64_t capacity = 0;
  uint64_t gained = 0;
};

// The blocks inode `ino`'s extent tree needs, at most, once every leaf
// extent is cut where its blocks went to different places.
errcode_t tree_blocks_needed(resize_context* context, ext2_ino_t ino, ext2_inode* inode,
                             uint64_t* blocks) {
  ext2_filsys orig = context->orig_fs;
  ext2_extent_handle_t handle = nullptr;
  errcode_t err = ext2fs_extent_open2(orig, ino, inode, &handle);
  if (err) return err;
  std::unique_ptr<ext2_extent_handle, void (*)(ext2_extent_handle_t)> guard(handle,
                                                                            ext2fs_extent_free);
  ext2_extent_info info;
  err = ext2fs_extent_get_info(handle, &info);
  if (err) return err;
  std::vector<node_tally> path(static_cast<size_t>(info.max_depth) + 2);
  const uint64_t node_capacity = (orig->blocksize - sizeof(ext3_extent_header)) / sizeof(ext3_extent);

  *blocks = 0;
  int op = EXT2_EXTENT_ROOT;
  for (;;) {
    ext2fs_extent extent;
    err = ext2fs_extent_get(handle, op, &extent);
    if (err == EXT2_ET_EXTENT_NO_NEXT || err == EXT2_ET_NO_CURRENT_NODE) break;
    if (err) return err;
    op = EXT2_EXTENT_NEXT;
    err = ext2fs_extent_get_info(handle, &info);
    if (err) return err;
    const size_t level = static_cast<size_t>(info.curr_level);
    if (level + 1 >= path.size()) return EXT2_ET_EXTENT_HEADER_BAD;
    node_tally& node = path[level];
    node.entries = info.num_entries;
    node.capacity = info.max_entries;
    if (!(extent.e_flags & EXT2_EXTENT_FLAGS_LEAF)) {
      node_tally& child = path[level + 1];
      if (!(extent.e_flags & EXT2_EXTENT_FLAGS_SECOND_VISIT)) {
        child = node_tally{};
      } else if (child.capacity) {
        // The child node is done: what it splits into lands in this node.
        const uint64_t split = added_nodes(child.entries + child.gained, child.capacity);
        *blocks += split;
        node.gained += split;
      }
      continue;
    }
    // The pieces this extent breaks into: runs of moved and unmoved blocks.
    for (blk64_t done = 0; done < extent.e_len; node.gained++) {
      uint64_t run = 1;
      extent_map_lookup_run(context->block_remap, extent.e_pblk + done, extent.e_len - done, &run);
      done += run;
    }
    if (extent.e_len) node.gained--;
  }
  *blocks += root_blocks(path[0].entries + path[0].gained, path[0].capacity, node_capacity);
  return 0;
}

// Blocks free in the new layout and outside the reserved areas, anywhere in
// it (while the trees are rewritten the old handle can account for blocks of
// added groups too): first those the old filesystem does not use, then the
// old metadata the new layout drops, which nothing reads once the copies
// and the renumbering are done.
errcode_t take_pool_blocks(resize_context* context, uint64_t count) {
  const blk64_t end = ext2fs_blocks_count(context->resized_fs->super);
  for (bool avoid_old : {true, false}) {
    blk64_t block = context->resized_fs->super->s_first_data_block;
    for (; count > 0; count--, block++) {
      block = first_takeable_block(context, block, end, avoid_old);
      if (!block) break;
      ext2fs_mark_block_bitmap2(context->resized_fs->block_map, block);
      context->extent_block_pool->push_back(block);
    }
  }
  return count ? ENOSPC : 0;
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

  uint64_t needed = 0;
  for (;;) {
    ext2_ino_t ino = 0;
    err = ext2fs_get_next_inode_full(scan, &ino, inode, inode_size);
    if (err) return err;
    if (ino == 0) break;
    if (inode->i_links_count == 0 || !(inode->i_flags & EXT4_EXTENTS_FL)) continue;
    if (!ext2fs_inode_has_valid_blocks2(orig, inode)) continue;
    uint64_t blocks = 0;
    err = tree_blocks_needed(context, ino, inode, &blocks);
    if (err) return err;
    needed += blocks;
  }
  if (context->flags & debug_block_moves)
    printf(translate("Blocks set aside for extent trees: %llu\n"),
           static_cast<unsigned long long>(needed));
  context->extent_blocks_set_aside = needed;
  return take_pool_blocks(context, needed);
}
