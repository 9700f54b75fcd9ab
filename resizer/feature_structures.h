// The structures of ext4 features that name inodes or blocks outside the
// block maps and directory blocks, and that a resize must keep right: the
// superblock's inode fields, inline directories, attribute values kept in
// inodes of their own, the orphan file and the quota files.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include <ext2fs/ext2fs.h>

struct resize_context;

// The kinds of quota, in the order the quota files are named.
enum quota_kind : size_t { user_quota, group_quota, project_quota };

// What the inode walk leaves for update_feature_structures, collected while
// each inode is at hand.
struct feature_updates {
  // Bytes each owner's files gained (extent trees that split while they
  // followed moved blocks take blocks), by quota type and id.
  std::array<std::map<uint32_t, int64_t>, 3> quota_space;
  // Inline directories, and inodes whose attributes may name a value
  // inode, under their numbers after the walk.
  std::vector<ext2_ino_t> inline_directories;
  std::vector<ext2_ino_t> attribute_holders;
};

// Records what update_feature_structures needs of one inode in use, seen
// by the walk as `old_number` and kept as `new_number` (the same when it
// was not renumbered); `inode` is its record now and `blocks_before` its
// i_blocks (in 512-byte units) before its block map followed moved blocks.
void note_feature_inode(resize_context* context, ext2_ino_t old_number, ext2_ino_t new_number,
                        const ext2_inode* inode, int inode_size, blk64_t blocks_before);

// Whether inodes wait to be released, on the superblock's orphan list or
// in the orphan file: their numbers would not follow a renumbering, and
// releasing them is the checker's job.
errcode_t orphans_pending(ext2_filsys fs, bool* pending);

// Writes the checksum of every block of the orphan file `ino` for the
// place the block has and the number the inode has now.
errcode_t rechecksum_orphan_file(ext2_filsys fs, ext2_ino_t ino);

// Adds the space changes collected in `updates` to the usage the quota
// files of `fs` record for each owner.
errcode_t update_quota_usage(ext2_filsys fs, const feature_updates& updates,
                             const std::array<ext2_ino_t, 3>& quota_inodes);

// The smallest block count to which `fs` (its bitmaps loaded) shrinks
// without renumbering an inode in use: enough groups for the highest one,
// the last of them as short as a partial last group may be.
blk64_t smallest_size_keeping_inode_numbers(ext2_filsys fs);
