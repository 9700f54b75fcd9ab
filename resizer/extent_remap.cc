// Extent trees that follow moved blocks, and extent blocks re-signed for a
// renumbered owner.  Both work through the library's extent handle, which
// writes every node it changes back with a fresh checksum.
#include "extent_remap.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace {

struct extent_handle_closer {
  void operator()(ext2_extent_handle_t handle) const { ext2fs_extent_free(handle); }
};
using extent_handle = std::unique_ptr<ext2_extent_handle, extent_handle_closer>;

struct block_fate {
  blk64_t new_block;  // 0 when the blocks stayed
  blk64_t run;        // blocks from the asked one on that share the fate
};

// Asks the caller's table, holding the answer to the bounds every loop
// below relies on to make progress and stay inside the extent.
block_fate look_up(block_remap_lookup lookup, void* data, blk64_t old_block, blk64_t max_run) {
  block_fate fate{0, 0};
  lookup(data, old_block, max_run, &fate.new_block, &fate.run);
  fate.run = std::clamp<blk64_t>(fate.run, 1, max_run);
  return fate;
}

bool is_leaf(const ext2fs_extent& extent) { return extent.e_flags & EXT2_EXTENT_FLAGS_LEAF; }

// Points every index entry whose child block moved at the child's new place.
// This pass runs before any leaf changes, so each node written later (its
// location is taken from the parent's entry) lands in its new place.  Leaves
// are skipped node by node: the cost follows the number of tree blocks.
errcode_t remap_index_entries(ext2_extent_handle_t handle, block_remap_lookup lookup, void* data,
                              bool* changed) {
  ext2fs_extent extent;
  errcode_t err = ext2fs_extent_get(handle, EXT2_EXTENT_ROOT, &extent);
  while (!err) {
    if (is_leaf(extent)) {
      err = ext2fs_extent_get(handle, EXT2_EXTENT_LAST_SIB, &extent);
      if (err) return err;
    } else if (!(extent.e_flags & EXT2_EXTENT_FLAGS_SECOND_VISIT)) {
      block_fate fate = look_up(lookup, data, extent.e_pblk, 1);
      if (fate.new_block) {
        extent.e_pblk = fate.new_block;
        err = ext2fs_extent_replace(handle, 0, &extent);
        if (err) return err;
        *changed = true;
      }
    }
    err = ext2fs_extent_get(handle, EXT2_EXTENT_NEXT, &extent);
  }
  return err == EXT2_ET_EXTENT_NO_NEXT ? 0 : err;
}

// Cuts `extent` where the fate of its blocks changes; each piece maps its
// blocks where they are now.  Neighbouring runs that ended up contiguous
// again stay one piece.
void split_by_fate(const ext2fs_extent& extent, block_remap_lookup lookup, void* data,
                   std::vector<ext2fs_extent>* pieces) {
  pieces->clear();
  for (blk64_t done = 0; done < extent.e_len;) {
    block_fate fate = look_up(lookup, data, extent.e_pblk + done, extent.e_len - done);
    blk64_t physical = fate.new_block ? fate.new_block : extent.e_pblk + done;
    if (!pieces->empty() && pieces->back().e_pblk + pieces->back().e_len == physical) {
      pieces->back().e_len += static_cast<__u32>(fate.run);
    } else {
      pieces->push_back(ext2fs_extent{.e_pblk = physical,
                                      .e_lblk = extent.e_lblk + done,
                                      .e_len = static_cast<__u32>(fate.run),
                                      .e_flags = extent.e_flags & EXT2_EXTENT_FLAGS_UNINIT});
    }
    done += fate.run;
  }
}

// Leaves the handle on the leaf extent that starts at `logical`.  An insert
// into a full node splits it (a full root deepens the tree) and the library
// moves the handle around while doing so; when it is not left on the new
// extent, it is sent there.
errcode_t stand_on(ext2_extent_handle_t handle, blk64_t logical) {
  ext2fs_extent current;
  errcode_t err = ext2fs_extent_get(handle, EXT2_EXTENT_CURRENT, &current);
  if (!err && is_leaf(current) && current.e_lblk == logical) return 0;
  return ext2fs_extent_goto(handle, logical);
}

// Replaces the extent under the handle by `pieces`, in logical order.  The
// first piece takes the old extent's slot before any other is inserted, so
// the leaf never holds overlapping extents.
errcode_t rewrite_extent(ext2_extent_handle_t handle, const std::vector<ext2fs_extent>& pieces) {
  ext2fs_extent piece = pieces.front();
  errcode_t err = ext2fs_extent_replace(handle, 0, &piece);
  for (size_t i = 1; !err && i < pieces.size(); i++) {
    piece = pieces[i];
    err = ext2fs_extent_insert(handle, EXT2_EXTENT_INSERT_AFTER, &piece);
    if (!err) err = stand_on(handle, pieces[i].e_lblk);
  }
  return err;
}

// Rewrites every leaf extent with moved blocks.  Splits reshape the tree
// under the walk, and after a repositioning the walk may pass through the
// current leaf again: extents that start before the end of the last one
// handled were handled already.
errcode_t remap_leaf_extents(ext2_extent_handle_t handle, block_remap_lookup lookup, void* data,
                             bool* changed) {
  std::vector<ext2fs_extent> pieces;
  blk64_t handled_end = 0;
  ext2fs_extent extent;
  errcode_t err = ext2fs_extent_get(handle, EXT2_EXTENT_ROOT, &extent);
  if (!err && !is_leaf(extent)) err = ext2fs_extent_get(handle, EXT2_EXTENT_NEXT_LEAF, &extent);
  while (!err) {
    if (extent.e_lblk >= handled_end) {
      split_by_fate(extent, lookup, data, &pieces);
      if (pieces.size() > 1 || pieces.front().e_pblk != extent.e_pblk) {
        err = rewrite_extent(handle, pieces);
        if (err) return err;
        *changed = true;
      }
      handled_end = extent.e_lblk + extent.e_len;
    }
    err = ext2fs_extent_get(handle, EXT2_EXTENT_NEXT_LEAF, &extent);
  }
  return err == EXT2_ET_EXTENT_NO_NEXT ? 0 : err;
}

}  // namespace

errcode_t remap_extent_tree(ext2_filsys fs, ext2_ino_t ino, block_remap_lookup lookup,
                            void* data, bool* changed) {
  *changed = false;
  // The handle keeps working on this copy of the inode, so it outlives it.
  ext2_inode inode;
  errcode_t err = ext2fs_read_inode(fs, ino, &inode);
  if (err) return err;
  if (!(inode.i_flags & EXT4_EXTENTS_FL)) return EXT2_ET_INODE_NOT_EXTENT;

  ext2_extent_handle_t raw_handle = nullptr;
  err = ext2fs_extent_open2(fs, ino, &inode, &raw_handle);
  if (err) return err;
  extent_handle handle(raw_handle);

  err = remap_index_entries(handle.get(), lookup, data, changed);
  if (err) return err;
  return remap_leaf_extents(handle.get(), lookup, data, changed);
}

errcode_t rechecksum_extent_tree(ext2_filsys fs, ext2_ino_t ino) {
  if (!ext2fs_has_feature_metadata_csum(fs->super)) return 0;
  ext2_inode inode;
  errcode_t err = ext2fs_read_inode(fs, ino, &inode);
  if (err) return err;
  if (!(inode.i_flags & EXT4_EXTENTS_FL)) return 0;
  const auto* root = reinterpret_cast<const ext3_extent_header*>(inode.i_block);
  if (ext2fs_le16_to_cpu(root->eh_depth) == 0) return 0;
  // The library's repair walk takes each block whose checksum fails to
  // verify for the owner's current number and writes it back re-signed.
  return ext2fs_fix_extents_checksums(fs, ino, &inode);
}
