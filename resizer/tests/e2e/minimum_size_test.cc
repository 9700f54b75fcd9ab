// Filesystems as mke2fs makes them by default, resized again and again, and
// the minimum size: -P prints the estimate without writing, -M shrinks to
// it, and the estimate is compared with the smallest size regauge itself
// reaches by trying.
#include <sys/stat.h>

#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

uint64_t group_boundary(const geometry& geo, uint64_t groups) {
  return geo.first_data_block + groups * geo.blocks_per_group;
}

std::string kilo(const geometry& geo) { return std::to_string(geo.block_size / 1024) + "k"; }

// One resize to `requested` blocks (given as the operand, or chosen by
// `option` such as -M) with everything the user relies on checked
// afterwards: the exact report, the size the rules give, the reserved
// descriptor blocks, e2fsck -fn clean, the backup copies consistent and
// every file unchanged.
void resize_and_check(const std::string& image, uint64_t requested, const std::string& option,
                      const std::string& step) {
  SCOPED_TRACE(step);
  geometry before = read_layout(image);
  auto files_before = snapshot(image);
  uint32_t expected = planned_size(before, requested);
  ASSERT_NE(expected, 0u);
  program_result run =
      run_program(option.empty() ? std::vector<std::string>{regauge_path(), image, std::to_string(requested)}
                                 : std::vector<std::string>{regauge_path(), option, image},
                  as_regauge());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, banner());
  EXPECT_EQ(run.out, "Resizing the filesystem on " + image + " to " + std::to_string(requested) + " (" +
                         kilo(before) + ") blocks.\nThe filesystem on " + image + " is now " +
                         std::to_string(expected) + " blocks long.\n\n");
  expect_fsck_clean(image);
  expect_backups_consistent(image);
  geometry after = read_superblock(image);
  EXPECT_EQ(after.blocks_count, expected);
  EXPECT_EQ(after.reserved_gdt, planned_reserved_gdt(before, after.group_count()));
  EXPECT_EQ(after.features, before.features);
  expect_same_files(files_before, snapshot(image));
}

// Grow, shrink and grow again: each step starts from what the previous one
// left, so a resize inode or reserved area left stale by one step shows in
// the next.
struct chain_case {
  const char* name;
  image_recipe image;
  std::vector<uint64_t> group_counts;  // the steps, as whole groups
};

class chain : public testing::Test {
 public:
  explicit chain(chain_case c) : c(std::move(c)) {}
  void TestBody() override {
    temp_dir dir;
    std::string image = build_image(dir, "fs.img", c.image);
    ASSERT_FALSE(HasFailure());
    for (uint64_t groups : c.group_counts) {
      geometry geo = read_superblock(image);
      resize_and_check(image, group_boundary(geo, groups), "",
                       std::to_string(geo.group_count()) + " -> " + std::to_string(groups) + " groups");
      if (HasFailure()) return;
    }
  }

 private:
  chain_case c;
};

const bool chains_registered = [] {
  std::vector<chain_case> chains = {
      // Past the single reserved block, down to fewer groups than one
      // descriptor block holds (the reserve takes the freed blocks back),
      // then up again into the refilled reserve.
      {"ext2_1k_through_the_reserve_and_back",
       {"-t ext2 -b 1024 -g 512 -N 2048 -E resize=40000", 16385, 0, 1024, true, true, 200, 0, 0, 1, {}, false},
       {160, 20, 120, 24}},
      // The second grow finds the reserve empty and its longer table
      // reaching past group 0's inode table, over the block the rebuilt
      // resize inode took there.
      {"ext2_1k_past_the_reserve_twice",
       {"-t ext2 -b 1024 -g 512 -N 2048 -E resize=40000", 16385, 0, 1024, true, true, 100, 0, 0, 1, {}, false},
       {160, 800, 30, 200}},
      {"ext3_4k_many_groups",
       {"-t ext3 -b 4096 -g 1024 -N 4096", 8192, 0, 4096, true, true, 200, 0, 0, 1, {}, false},
       {300, 6, 200}},
      {"ext3_2k_shrink_first",
       {"-t ext3 -b 2048 -g 2048", 32768, 0, 2048, true, true, 300, 100, 30 << 20, 40, {}, true},
       {9, 40, 12}},
  };
  for (const chain_case& row : chains)
    testing::RegisterTest("chain", row.name, nullptr, nullptr, __FILE__, __LINE__,
                          [row]() -> testing::Test* { return new chain(row); });
  return true;
}();

// -P's answer; the image must stay identical to its copy `pristine`.
uint32_t printed_estimate(const std::string& image, const std::string& pristine) {
  program_result run = run_program({regauge_path(), "-P", image}, as_regauge());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, banner());
  const std::string prefix = "Estimated minimum size of the filesystem: ";
  EXPECT_EQ(run.out.rfind(prefix, 0), 0u) << run.out;
  EXPECT_EQ(run.out.back(), '\n');
  EXPECT_EQ(capture("cmp " + sh_quote(image) + " " + sh_quote(pristine)).status, 0) << "-P changed the image";
  if (run.out.rfind(prefix, 0) != 0) return 0;
  return static_cast<uint32_t>(std::stoul(run.out.substr(prefix.size())));
}

bool resize_succeeds(const temp_dir& dir, const std::string& image, uint64_t size) {
  std::string trial = dir / "trial.img";
  EXPECT_TRUE(shell("cp --sparse=always " + sh_quote(image) + " " + sh_quote(trial)));
  return run_program({regauge_path(), trial, std::to_string(size)}, as_regauge()).status == 0;
}

// The smallest request regauge carries out below one known to work: steps
// of 1, 2, 4, ... blocks down until a request fails, then bisection.
uint64_t smallest_working_size(const temp_dir& dir, const std::string& image, uint64_t works) {
  uint64_t fails = 0;
  for (uint64_t step = 1; step < works; step *= 2) {
    if (!resize_succeeds(dir, image, works - step)) {
      fails = works - step;
      break;
    }
    works -= step;
  }
  while (works - fails > 1) {
    uint64_t middle = fails + (works - fails) / 2;
    if (resize_succeeds(dir, image, middle))
      works = middle;
    else
      fails = middle;
  }
  return works;
}

struct minimum_case {
  const char* name;
  image_recipe image;
};

class minimum : public testing::Test {
 public:
  explicit minimum(minimum_case c) : c(std::move(c)) {}
  void TestBody() override;

 private:
  minimum_case c;
};

// -P estimates, -M reaches exactly the estimate with a clean, complete
// result, and the estimate is at most 5% above the true minimum.
void minimum::TestBody() {
  temp_dir dir;
  std::string image = build_image(dir, "fs.img", c.image);
  ASSERT_FALSE(HasFailure());
  geometry before = read_layout(image);
  const std::string pristine = dir / "pristine.img";
  ASSERT_TRUE(shell("cp --sparse=always " + sh_quote(image) + " " + sh_quote(pristine)));

  uint32_t estimate = printed_estimate(image, pristine);
  ASSERT_GT(estimate, 0u);
  ASSERT_LT(estimate, before.blocks_count) << "fixture is already as small as it gets";

  // The estimate needs no lowering: -M ends exactly there.
  EXPECT_EQ(planned_size(before, estimate), estimate);
  resize_and_check(image, estimate, "-M", "-M");
  ASSERT_FALSE(HasFailure());

  uint64_t smallest = smallest_working_size(dir, pristine, estimate);
  // The smallest request may be lowered to a group boundary; the size it
  // reaches is what a user gets.
  uint64_t reached = planned_size(before, smallest);
  ASSERT_TRUE(resize_succeeds(dir, pristine, smallest));
  expect_fsck_clean(dir / "trial.img");
  printf("%-40s estimate %8u  true minimum %8llu  (+%.2f%%)\n", c.name, estimate,
         static_cast<unsigned long long>(reached), 100.0 * (estimate - reached) / reached);
  EXPECT_LE(estimate, reached * 1.05) << "estimate far above the true minimum " << reached;
  EXPECT_GE(estimate, reached);
}

const bool minimums_registered = [] {
  std::vector<minimum_case> rows = {
      {"ext2_1k_eight_groups", {"-t ext2 -b 1024", 65536, 0, 1024, true, true, 300, 200, 24 << 20, 30, {}, false}},
      {"ext2_2k_with_many_groups", {"-t ext2 -b 2048 -g 1024", 40960, 0, 2048, true, true, 400, 0, 30 << 20, 40, {}, false}},
      {"ext2_4k_single_group", {"-t ext2 -b 4096", 30000, 0, 4096, true, true, 100, 0, 40 << 20, 40, {}, false}},
      {"ext3_1k_with_journal", {"-t ext3 -b 1024", 65536, 0, 1024, true, true, 200, 100, 20 << 20, 20, {}, false}},
      {"ext3_4k_many_groups", {"-t ext3 -b 4096 -g 2048", 32768, 0, 4096, true, true, 300, 0, 60 << 20, 60, {}, false}},
      // Few blocks in use but many inodes: the inodes decide the group count.
      {"ext2_1k_inodes_decide", {"-t ext2 -b 1024 -g 1024 -N 1024", 32768, 0, 1024, false, false, 600, 0, 0, 1, {}, false}},
      // A small filesystem, half full, with a short last group.
      {"ext2_1k_small_half_full", {"-t ext2 -b 1024 -g 2048", 2600, 0, 1024, true, true, 100, 0, 0, 1, {}, false}},
      // ext4 as mke2fs makes it by default: extents, flex groups of 16 with
      // their bitmaps and inode tables packed in the first group, 64-bit
      // descriptors, checksums and a journal.
      {"ext4_1k_default", {"-t ext4 -b 1024", 65536, 0, 1024, true, true, 300, 200, 24 << 20, 30, {}, false}},
      {"ext4_4k_default", {"-t ext4 -b 4096 -g 2048", 49152, 0, 4096, true, true, 300, 0, 60 << 20, 60, {}, false}},
      // One flex group of 64 groups holds all the metadata: the minimum
      // must keep room for it in group 0 however few groups remain.
      {"ext4_1k_large_flex_group",
       {"-t ext4 -b 1024 -g 1024 -G 64", 49152, 0, 1024, true, true, 400, 100, 12 << 20, 20, {}, false}},
  };
  for (const minimum_case& row : rows)
    testing::RegisterTest("minimum", row.name, nullptr, nullptr, __FILE__, __LINE__,
                          [row]() -> testing::Test* { return new minimum(row); });
  return true;
}();

// -P opens the device read-only and answers for a mounted filesystem too,
// though its journal, in use, is flagged for recovery; -M cannot shrink it.
TEST(minimum_estimate, mounted_filesystem) {
  temp_dir dir;
  image_recipe recipe{"-t ext3 -b 1024", 16384, 0, 1024, true, false, 50, 0, 0, 1, {}, false};
  std::string image = build_image(dir, "fs.img", recipe);
  ASSERT_FALSE(HasFailure());
  const std::string pristine = dir / "pristine.img";
  ASSERT_TRUE(shell("cp --sparse=always " + sh_quote(image) + " " + sh_quote(pristine)));
  uint32_t unmounted = printed_estimate(image, pristine);
  std::string mount_point = dir / "mnt";
  ASSERT_TRUE(shell("mkdir " + sh_quote(mount_point)));
  program_result run = run_program(
      {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
       "mount -o loop \"$1\" \"$2\" || exit 99; dumpe2fs -h \"$1\" 2>/dev/null | grep -q needs_recovery || "
       "echo 'journal not in use'; \"$3\" -P \"$1\"; echo \"P=$?\"; \"$3\" -M \"$1\"; echo \"M=$?\"; "
       "umount \"$2\"",
       "sh", image, mount_point, regauge_path()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Estimated minimum size of the filesystem: " + std::to_string(unmounted) + "\nP=0\nM=1\n");
  EXPECT_EQ(run.err, banner() + banner() + image + " is mounted; can't resize a mounted filesystem!\n\n");
  expect_fsck_clean(image);
}

}  // namespace
