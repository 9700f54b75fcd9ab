// The consistency check regauge runs before it writes anything: a resize
// trusts the superblock, the group descriptors and the bitmaps, and damage
// in them would be carried into the new layout or, worse, let moved blocks
// land on data still in use.
#pragma once

#include <string>

#include <ext2fs/ext2fs.h>

// Checks `fs` (open, bitmaps not yet read) on a device of `device_blocks`
// blocks: a possible superblock geometry, sound group descriptors, and every
// block of every inode in use inside the filesystem, marked in use and owned
// once (the filesystem's own metadata counts as an owner), every inode in
// use marked in the inode bitmap.  Reads the bitmaps into `fs`.  Returns 0
// with `problem` empty when the filesystem may be resized, 0 with the first
// problem found described in `problem` when it may not, or an error code
// when the check itself could not run.  Writes nothing.
errcode_t preflight_check(ext2_filsys fs, blk64_t device_blocks, std::string* problem);
