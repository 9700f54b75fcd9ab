// The requests the ext4 resize cases make, and the checks that follow each
// resize of them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fixture.h"

// What a resize case asks of the program.
struct request {
  std::string operand;  // the size operand as typed; empty for none
  uint64_t blocks = 0;  // the size the run announces, in blocks
  std::vector<std::string> options;
};

// The first block of group `groups` (the block count of that many groups).
uint64_t group_boundary(const geometry& geo, uint64_t groups);
uint64_t last_group_length(const geometry& geo);
// Blocks in use in [from, to), from the free ranges dumpe2fs lists.
uint64_t used_blocks_between(const geometry& layout, uint64_t from, uint64_t to);

request blocks_request(uint64_t blocks);
// A shrink to `size` blocks, which must move what lies past it.
request shrink_request(const geometry& layout, uint64_t size);
// -M, which must reach the size -P estimates, below the current one.
request minimum_request(const std::string& image, const geometry& layout);

// One resize with everything checked that a user relies on: the exact
// report, the size the rules give, e2fsck -fn clean, the backup copies
// consistent, the superblock's geometry, the image length and every file
// identical (with its inode number too when `inode_numbers` is set) to
// `files_before`, the image's listing taken here when none is given.
void resize_and_check(const std::string& image, const request& asked, bool inode_numbers = false,
                      const std::map<std::string, std::string>* files_before = nullptr);

