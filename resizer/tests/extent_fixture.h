// Fixture ext4 images for the extent tree tests: made by mke2fs, populated
// by the kernel through a loop mount (fragmented, preallocated and sparse
// files), read back through the kernel and through libext2fs.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <ext2fs/ext2fs.h>

#include "testing/run_program.h"
#include "testing/temp_dir.h"

struct ext4_recipe {
  std::string mkfs;  // extra mke2fs options, e.g. "-O ^metadata_csum"
  int block_size;
};

// Builds `dir/name` with mke2fs -t ext4 and the kernel's help; its files:
//   frag      1200 written blocks, every other one punched out: 600 extents
//             (a depth-2 tree with 1k blocks, depth 1 with 4k)
//   long      1500 written blocks in as few extents as the allocator gives
//   four      16 blocks with 3 punched: four extents, all in the inode
//   prealloc  600 preallocated (unwritten) blocks
//   partial   300 preallocated blocks, the middle 50 (from block 100) written
//   sparse    40 runs of 3 blocks every 10 blocks, size 500 blocks
//   big       a preallocation of 100,000 blocks (1k) or 30,000 (4k)
//   link      a symbolic link kept in the inode
// Returns the image path; fails the calling test when any step fails.
std::string build_ext4_image(const temp_dir& dir, const std::string& name,
                             const ext4_recipe& recipe);

// The files build_ext4_image makes that have extent trees.
const std::vector<std::string>& extent_files();

// One line per file as the kernel reads it through a read-only mount:
// name, size and a hash of the bytes (holes and unwritten blocks read as
// zeros), or the target of a link.
std::string kernel_listing(const std::string& image);

// Runs e2fsck -fn; status 0 means it found nothing.
program_result fsck(const std::string& image);

struct filesystem_closer {
  void operator()(ext2_filsys fs) const;
};
using filesystem = std::unique_ptr<struct_ext2_filsys, filesystem_closer>;

// Opens the image read-write with its bitmaps loaded; null on failure (and
// the calling test fails).
filesystem open_filesystem(const std::string& image);

// Closes the filesystem, writing back what changed; fails the test on error.
void close_filesystem(filesystem fs);

ext2_ino_t inode_of(ext2_filsys fs, const std::string& name);

// An extent tree as libext2fs reads it: the leaf extents in logical order
// (e_flags reduced to the unwritten bit) and the blocks of the tree itself.
struct tree_shape {
  std::vector<ext2fs_extent> leaves;
  std::vector<blk64_t> tree_blocks;
  int depth = 0;
};
tree_shape read_tree(ext2_filsys fs, ext2_ino_t ino);

// Leaves with every run of logically and physically contiguous extents of
// the same kind joined: equal for equal mappings, however they are cut.
std::vector<ext2fs_extent> joined(const std::vector<ext2fs_extent>& leaves);

std::string describe(const std::vector<ext2fs_extent>& leaves);
