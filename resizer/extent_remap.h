// Extent trees after blocks moved or their inode was renumbered.
#pragma once

#include <ext2fs/ext2fs.h>

// Where the blocks starting at `old_block` went: sets *new_block to the new
// number of old_block (0 when it did not move) and *run to how many blocks
// from old_block on (at most max_run, at least 1) share that fate
// contiguously (all unmoved, or all moved to consecutive new numbers).
using block_remap_lookup = void (*)(void* data, blk64_t old_block, blk64_t max_run,
                                    blk64_t* new_block, blk64_t* run);

// Rewrites the extent tree of the extent-mapped inode `ino` of `fs` so that
// every moved block is mapped at its new place.  Sets *changed when it
// wrote anything.
errcode_t remap_extent_tree(ext2_filsys fs, ext2_ino_t ino, block_remap_lookup lookup,
                            void* data, bool* changed);

// Recomputes the checksum of each extent tree block of inode `ino` after
// it was written under this new number.
errcode_t rechecksum_extent_tree(ext2_filsys fs, ext2_ino_t ino);
