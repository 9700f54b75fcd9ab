// The requests the resize cases make and the checks that follow each resize.
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "resize_check.h"

// Block numbering starts at first_data_block, so with first_data_block 1 and 8192 blocks per
// group, group 2 starts at 1 + 2 * 8192 = 16385.
uint64_t group_boundary(const geometry& geo, uint64_t groups) {
  return geo.first_data_block + groups * geo.blocks_per_group;
}

// Expects at least one group. With blocks_count 20000 and the last group (group 2) starting at
// 16385, this gives 3615.
uint64_t last_group_length(const geometry& geo) {
  return geo.blocks_count - group_boundary(geo, geo.group_count() - 1);
}

// Starts from the whole span and subtracts each free range's overlap with it; free ranges are
// inclusive, hence b + 1. For example, with from 100, to 200 and free range [150, 160], first is
// 150 and end is 161, so 11 is subtracted and 89 remain. Expects from <= to and non-overlapping
// free ranges.
uint64_t used_blocks_between(const geometry& layout, uint64_t from, uint64_t to) {
  uint64_t used = to - from;
  for (const group_layout& group : layout.groups)
    for (auto [a, b] : group.free_ranges) {
      uint64_t first = std::max(a, from), end = std::min(b + 1, to);
      if (first < end) used -= end - first;
    }
  return used;
}

// The operand is the decimal block count, with no options.
request blocks_request(uint64_t blocks) { return {std::to_string(blocks), blocks, {}}; }

request shrink_request(const geometry& layout, uint64_t size) {
  // This check fails the test but does not stop it, so the request is returned either way.
  EXPECT_GT(used_blocks_between(layout, size, layout.blocks_count), 0u) << "nothing in use past " << size;
  return blocks_request(size);
}

request minimum_request(const std::string& image, const geometry& layout) {
  // The -P output must begin with the prefix; otherwise blocks stays 0 and the expectations above
  // already fail.
  program_result estimate = run_program({regauge_path(), "-P", image}, as_regauge());
  const std::string prefix = "Estimated minimum size of the filesystem: ";
  EXPECT_EQ(estimate.status, 0) << estimate.err;
  EXPECT_EQ(estimate.out.rfind(prefix, 0), 0u) << estimate.out;
  uint64_t blocks = estimate.out.rfind(prefix, 0) == 0 ? std::stoull(estimate.out.substr(prefix.size())) : 0;
  EXPECT_LT(blocks, layout.blocks_count);
  // Called only for its check that the estimate forces a move; the returned request is discarded.
  // The -M request has an empty operand.
  if (blocks) shrink_request(layout, blocks);
  return request{"", blocks, {"-M"}};
}

void resize_and_check(const std::string& image, const request& asked, bool inode_numbers,
                      const std::map<std::string, std::string>* files_before) {
  // The overhead mke2fs reports counts both the group metadata and the journal's blocks, so
  // subtracting metadata_overhead leaves a part that must not change across the resize.
  geometry before = read_layout(image);
  // mke2fs counts the group metadata and the journal's blocks; only the
  // first changes with the layout.
  ASSERT_GE(before.overhead, static_cast<int64_t>(metadata_overhead(before)));
  const uint64_t unmoved_overhead = static_cast<uint64_t>(before.overhead) - metadata_overhead(before);
  // A listing is taken only when the caller gave none. listed_here lives until the function
  // returns, so the pointer to it stays valid.
  const auto listed_here = files_before ? std::map<std::string, std::string>{} : snapshot(image, inode_numbers);
  if (!files_before) files_before = &listed_here;
  struct stat st;
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  const uint64_t length_before = static_cast<uint64_t>(st.st_size);
  // planned_size applies the resize rules, so it can differ from asked.blocks. 0 means there is no
  // valid plan.
  const uint32_t expected = planned_size(before, asked.blocks);
  ASSERT_NE(expected, 0u);
  // For -M, the estimate must be exactly what the rules allow; anything higher means the estimate
  // is too high.
  if (asked.options == std::vector<std::string>{"-M"}) {
    EXPECT_EQ(expected, asked.blocks) << "the estimate needs lowering";
  }

  program_result run = run_regauge(image, asked.operand, asked.options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, banner());
  // The first line repeats the requested count, and the second gives the size reached. With
  // 4096-byte blocks, block_size / 1024 prints "4k".
  EXPECT_EQ(run.out, "Resizing the filesystem on " + image + " to " + std::to_string(asked.blocks) + " (" +
                         std::to_string(before.block_size / 1024) + "k) blocks.\nThe filesystem on " + image +
                         " is now " + std::to_string(expected) + " blocks long.\n\n");

  expect_fsck_clean(image);
  expect_backups_consistent(image);
  expect_resized_geometry(before, read_layout(image), expected, unmoved_overhead);
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  // The image file never shrinks, but it grows to cover the new size. For example, 70000 blocks of
  // 4096 bytes need 286720000 bytes.
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), std::max(length_before, asked.blocks * before.block_size));
  expect_same_files(*files_before, snapshot(image, inode_numbers));
}
