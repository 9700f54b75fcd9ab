// Keeping extent-mapped inodes right while their blocks or their numbers
// change: extent trees follow moved blocks, and extent blocks of a
// renumbered inode get checksums for its new number.
#pragma once

#include <ext2fs/ext2fs.h>

// Where the blocks starting at `old_block` went: sets *new_block to the new
// number of old_block (0 when it did not move) and *run to how many blocks
// from old_block on (at most max_run, at least 1) share that fate
// contiguously (all unmoved, or all moved to consecutive new numbers).
using block_remap_lookup = void (*)(void* data, blk64_t old_block, blk64_t max_run,
                                    blk64_t* new_block, blk64_t* run);

// Rewrites the extent tree of the extent-mapped inode `ino` of `fs` so that
// every moved block is mapped at its new place: an index entry whose child
// block moved points to the new place (the child's contents must have been
// copied before the call); a leaf extent whose blocks moved is replaced, and
// split into as many extents as the runs require, keeping logical order and
// the unwritten flag.  Extent blocks a split needs come from
// ext2fs_alloc_block* on `fs`, so from the allocation callback when one is
// installed.  The cost follows the number of extents and runs, not blocks.
//
// The tree is read with checksum verification: call it before the inode is
// renumbered (or after rechecksum_extent_tree).  The inode itself may be
// rewritten (new root entries, i_blocks after a split): a caller holding a
// copy of it must read it again when *changed is set.  Old blocks are only
// read, never freed or overwritten.  Returns EXT2_ET_INODE_NOT_EXTENT for an
// inode without an extent tree.
errcode_t remap_extent_tree(ext2_filsys fs, ext2_ino_t ino, block_remap_lookup lookup,
                            void* data, bool* changed);

// After the inode was written under a new number `ino` (same generation),
// recomputes the checksum of each of its extent tree blocks, which covers
// the owner's number and generation.  A no-op without metadata_csum or for
// trees held entirely in the inode.  The stale checksums it fixes are not
// verified on the way.
errcode_t rechecksum_extent_tree(ext2_filsys fs, ext2_ino_t ino);
