// Fixture images for the ext4 features beyond mke2fs's defaults, populated
// through a loop mount with what each feature is for, in the groups a
// shrink removes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "fixture.h"

struct feature_recipe {
  std::string mkfs;            // mke2fs options after "-t ext4", the features included
  uint64_t blocks = 0;         // filesystem size in blocks
  uint32_t content_group = 0;  // first group of the content
  // Leave the front of the image as a comb of one-block holes, so that
  // moved extents break into pieces and extent trees grow.
  bool comb = false;
  // Writes the feature's own content under the mounted filesystem's root.
  std::function<void(const std::string& root, uint64_t block_size)> stage;
  // Runs on the unmounted image while the filler still holds the front
  // (to place something in the content groups that only tools create).
  std::function<void(const std::string& image)> with_filler;
  // Paths whose inodes must lie in the content groups.
  std::vector<std::string> content_paths;
};

// Builds the image `dir/name`: a filler takes the groups before
// content_group, the mixed content of every image (a fragmented file
// among it) and the feature's own go behind it, and the filler goes again
// (or becomes the comb).  Checks that e2fsck -fy finds nothing to fix and
// that the content lies in the content groups.
std::string build_feature_image(const temp_dir& dir, const std::string& name, const feature_recipe& recipe);

// Why this kernel cannot make or read an image with `feature` ("casefold",
// "verity", "quota", "encrypt"), tried on a small image; empty when it can.
std::string kernel_lacks(const std::string& feature);

// Inode flags the feature stages set (linux/fs.h values).
void set_inode_flags(const std::string& path, int flags);
// Gives a file or directory a project id, inherited below a directory.
void set_project(const std::string& path, uint32_t project, bool inherit);
// Sets a version 2 encryption policy with the test master key on the empty
// directory `path` (`root` is the mount point); `flags` are the policy's.
void encrypt_directory(const std::string& root, const std::string& path, int flags);
// Turns on fs-verity for the file (SHA-256, Merkle tree blocks of
// `block_size` bytes).
void enable_verity(const std::string& path, uint64_t block_size);

// The content of each feature's fixture, written under the mounted root of
// a filesystem of `block_size`-byte blocks.
// An encrypted directory /secret (policy `policy_flags`): files of several
// sizes, a link, a second name and a hashed directory of long names.
void stage_encrypted(const std::string& root, uint64_t block_size, int policy_flags);
// A casefolded directory /Folded with mixed-case and non-ASCII names and a
// hashed subdirectory of many.
void stage_casefolded(const std::string& root, uint64_t block_size);
// Verity files in /verity, empty to several Merkle tree blocks.
void stage_verity(const std::string& root, uint64_t block_size);
// A directory /big with three levels of index blocks (1 KiB blocks).
void stage_large_directory(const std::string& root, uint64_t block_size);
// Inline files and directories in /inline.
void stage_inline(const std::string& root, uint64_t block_size);
// Files in /attrs with attribute values in inodes of their own, one shared.
void stage_attribute_inodes(const std::string& root, uint64_t block_size);
// Files of several users and two projects; /data/fragmented gets an owner
// and a project too.
void stage_quota(const std::string& root, uint64_t block_size);
