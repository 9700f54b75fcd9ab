// Filesystems as mke2fs makes them by default, resized again and again, and
// the minimum size: -P prints the estimate without writing, -M shrinks to
// it, and the estimate is held against the minimum counted from dumpe2fs.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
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

// Metadata of a filesystem of `groups` groups: each group's bitmaps and
// inode table, and the superblock and descriptor copies with their
// reserved descriptor blocks.
uint64_t metadata_of(const geometry& geo, uint64_t groups) {
  const descriptor_plan descriptors = planned_descriptors(geo, groups);
  const uint64_t copy = 1 + descriptors.desc_blocks + descriptors.reserved_gdt;
  uint64_t total = 0;
  for (uint64_t group = 0; group < groups; group++)
    total += 2 + geo.inode_blocks_per_group + (has_super_copy(geo, group) ? copy : 0);
  return total;
}

// The counted minimum, from dumpe2fs alone: the blocks in use outside the
// layout (files with their indirect and extent blocks, the journal) plus the
// metadata of the fewest groups that hold them and the inodes in use, the
// last group no shorter than a layout lets it be.
uint64_t counted_minimum(const geometry& layout) {
  EXPECT_EQ(layout.features.find(" meta_bg "), std::string::npos) << "the count knows no meta_bg";
  const uint64_t data = data_blocks_in(layout, 0, layout.groups.size());
  const uint64_t inodes_in_use = layout.inodes_count - layout.free_inodes;
  const uint64_t per_group = layout.blocks_per_group;
  uint64_t groups = std::max<uint64_t>(1, (inodes_in_use + layout.inodes_per_group - 1) / layout.inodes_per_group);
  while (data + metadata_of(layout, groups) > groups * per_group) groups++;
  // All of the last group's blocks count from its first on, and no shorter
  // a last group than planned_size keeps.
  uint64_t count = std::max(layout.first_data_block + data + metadata_of(layout, groups),
                            group_boundary(layout, groups - 1) + 1);
  while (planned_size(layout, count) != count) count++;
  return count;
}

// How an image of the table below is made; returns its path.
using image_builder = std::function<std::string(const temp_dir& dir)>;

struct minimum_case {
  const char* name;
  image_builder build;
  // Moved blocks split extents: the extent blocks the trees take must come
  // out of what the plan set aside for them.
  bool splits_extents = false;
};

class minimum : public testing::Test {
 public:
  explicit minimum(minimum_case c) : c(std::move(c)) {}
  void TestBody() override;

 private:
  minimum_case c;
};

// A resize of a copy of `pristine` to `size` blocks: it succeeds with a
// clean result holding every file, or it is refused for lack of room
// without writing anything.
void shrink_copy(const temp_dir& dir, const std::string& pristine, const std::map<std::string, std::string>& files,
                 uint64_t size, bool must_succeed) {
  SCOPED_TRACE("shrink to " + std::to_string(size));
  const std::string trial = dir / "trial.img";
  ASSERT_TRUE(shell("cp --sparse=always " + sh_quote(pristine) + " " + sh_quote(trial)));
  program_result run = run_program({regauge_path(), trial, std::to_string(size)}, as_regauge());
  if (run.status == 0 || must_succeed) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_superblock(trial).blocks_count, planned_size(read_superblock(pristine), size));
    expect_fsck_clean(trial);
    expect_backups_consistent(trial);
    expect_same_files(files, snapshot(trial));
  } else {
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, banner() + report(ENOSPC, "while trying to resize " + trial));
    EXPECT_EQ(capture("cmp " + sh_quote(trial) + " " + sh_quote(pristine)).status, 0)
        << "a refused shrink changed the image";
  }
}

// -M traced (-d 2) on a copy of `pristine`: the extent blocks the rewritten
// trees took, at most as many as the plan set aside before the first write.
void expect_extent_blocks_set_aside(const temp_dir& dir, const std::string& pristine) {
  const std::string trial = dir / "trial.img";
  ASSERT_TRUE(shell("cp --sparse=always " + sh_quote(pristine) + " " + sh_quote(trial)));
  program_result run = run_program({regauge_path(), "-d", "2", "-M", trial}, as_regauge());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string label = "\nExtent blocks taken: ";
  const size_t at = run.out.find(label);
  ASSERT_NE(at, std::string::npos) << "no extent block count in the trace";
  unsigned long long taken = 0, set_aside = 0;
  ASSERT_EQ(sscanf(run.out.c_str() + at + label.size(), "%llu of %llu set aside", &taken, &set_aside), 2);
  EXPECT_GT(taken, 0u) << "no extent was split";
  EXPECT_LE(taken, set_aside) << "the trees took more extent blocks than the plan set aside";
  expect_fsck_clean(trial);
}

// -P against the counted minimum: never below it (nothing can be smaller),
// at most 2% (or 64 blocks) above it; -M reaches exactly -P's value with a
// clean, complete result; a shrink halfway between the count and -P either
// works or is refused before writing; one just above -P works.
void minimum::TestBody() {
  temp_dir dir;
  std::string image = c.build(dir);
  ASSERT_FALSE(HasFailure());
  geometry before = read_layout(image);
  const std::string pristine = dir / "pristine.img";
  ASSERT_TRUE(shell("cp --sparse=always " + sh_quote(image) + " " + sh_quote(pristine)));

  const uint64_t count = counted_minimum(before);
  ASSERT_EQ(planned_size(before, count), count);
  ASSERT_LT(count, before.blocks_count) << "fixture is already as small as it gets";
  const uint32_t estimate = printed_estimate(image, pristine);
  printf("%-40s counted %8llu  estimate %8u  (+%.2f%%)\n", c.name, static_cast<unsigned long long>(count),
         estimate, 100.0 * (static_cast<double>(estimate) - count) / count);
  EXPECT_GE(estimate, count) << "the estimate is below what the files and the metadata need";
  EXPECT_LE(estimate, count + std::max<uint64_t>(count / 50, 64)) << "the estimate is far above the count";
  // The estimate needs no lowering: -M ends exactly there.
  EXPECT_EQ(planned_size(before, estimate), estimate);

  resize_and_check(image, estimate, "-M", "-M");
  if (c.splits_extents) expect_extent_blocks_set_aside(dir, pristine);
  const auto files = snapshot(pristine);
  if (estimate > count) shrink_copy(dir, pristine, files, count + (estimate - count) / 2, false);
  uint64_t above = estimate + 1;
  while (planned_size(before, above) != above) above++;
  if (above < before.blocks_count) shrink_copy(dir, pristine, files, above, true);
}

// A kernel-made image: mke2fs `mkfs` of `blocks` blocks, filled through a
// mount by `fill` (shell commands run in its root), then checked.
std::string mounted_fill(const temp_dir& dir, const std::string& mkfs, uint64_t blocks, const std::string& fill) {
  const std::string image = dir / "fs.img";
  program_result made = capture("mke2fs -q -F " + mkfs + " " + sh_quote(image) + " " + std::to_string(blocks) + " 2>&1");
  EXPECT_EQ(made.status, 0) << made.out;
  if (made.status != 0) return image;
  with_mounted_image(dir, image, [&](const std::string& root) {
    program_result filled = capture("cd " + sh_quote(root) + " && " + fill + " 2>&1");
    EXPECT_EQ(filled.status, 0) << filled.out;
  });
  program_result checked = capture("e2fsck -fy " + sh_quote(image) + " 2>&1");
  EXPECT_EQ(checked.status, 0) << "the filled image is not clean:\n" << checked.out;
  return image;
}

// Up to `limit` bytes of files from /usr as this system has them (headers,
// message catalogues, time zones, libraries), then every third file
// deleted, leaving holes everywhere.
std::string system_tree(uint64_t limit) {
  return "find /usr/include /usr/share/locale /usr/share/zoneinfo /usr/lib/x86_64-linux-gnu -xdev "
         "\\( -type f -o -type l \\) -printf '%s %p\\n' 2>/dev/null | awk -v limit=" +
         std::to_string(limit) +
         " '{ total += $1; if (total > limit) exit; print substr($0, index($0, \" \") + 1) }' | "
         "tar -cf - --no-recursion -T - 2>/dev/null | tar -xf - && "
         "find usr -type f | awk 'NR % 3 == 0' | tr '\\n' '\\0' | xargs -0 rm -f";
}

// Free space cut into one-block holes between small files, and a large
// file behind them: a shrink scatters its blocks into the holes, cutting
// its extents into thousands.
std::string one_block_holes(uint64_t block_size, int files, uint64_t large_bytes) {
  return "mkdir small && i=0 && while [ $i -lt " + std::to_string(files) + " ]; do printf '%" +
         std::to_string(block_size) + "s' '' > small/f$i; i=$((i + 1)); done && sync && "
         "head -c " + std::to_string(large_bytes) + " /dev/urandom > large && sync && "
         "find small -name 'f*[02468]' -delete";
}

// `files` empty files in the root (their inodes in the first group), then
// `directories` top-level directories, which the kernel spreads over the
// groups, each holding a long-named link to every one of the files.
std::string directories_of_links(int directories, int files) {
  const std::string count = std::to_string(files);
  return "i=0 && while [ $i -lt " + count + " ]; do : > f$i; i=$((i + 1)); done && "
         "d=0 && while [ $d -lt " + std::to_string(directories) + " ]; do mkdir d$d && "
         "i=0 && while [ $i -lt " + count + " ]; do "
         "ln f$i d$d/a-rather-long-name-for-a-link-to-a-file-that-stays-where-it-is-$i || exit 1; "
         "i=$((i + 1)); done; d=$((d + 1)); done";
}

image_builder from_recipe(image_recipe recipe) {
  return [recipe](const temp_dir& dir) { return build_image(dir, "fs.img", recipe); };
}

image_builder from_ext4_recipe(ext4_recipe recipe) {
  return [recipe](const temp_dir& dir) { return build_ext4_image(dir, "fs.img", recipe); };
}

image_builder filled_through_mount(std::string mkfs, uint64_t blocks, std::string fill) {
  return [=](const temp_dir& dir) { return mounted_fill(dir, mkfs, blocks, fill); };
}

const bool minimums_registered = [] {
  std::vector<minimum_case> rows = {
      {"ext2_1k_eight_groups", from_recipe({"-t ext2 -b 1024", 65536, 0, 1024, true, true, 300, 200, 24 << 20, 30, {}, false})},
      {"ext2_2k_with_many_groups", from_recipe({"-t ext2 -b 2048 -g 1024", 40960, 0, 2048, true, true, 400, 0, 30 << 20, 40, {}, false})},
      {"ext2_4k_single_group", from_recipe({"-t ext2 -b 4096", 30000, 0, 4096, true, true, 100, 0, 40 << 20, 40, {}, false})},
      {"ext3_1k_with_journal", from_recipe({"-t ext3 -b 1024", 65536, 0, 1024, true, true, 200, 100, 20 << 20, 20, {}, false})},
      {"ext3_4k_many_groups", from_recipe({"-t ext3 -b 4096 -g 2048", 32768, 0, 4096, true, true, 300, 0, 60 << 20, 60, {}, false})},
      // Few blocks in use but many inodes: the inodes decide the group count.
      {"ext2_1k_inodes_decide", from_recipe({"-t ext2 -b 1024 -g 1024 -N 1024", 32768, 0, 1024, false, false, 600, 0, 0, 1, {}, false})},
      // A small filesystem, half full, with a short last group.
      {"ext2_1k_small_half_full", from_recipe({"-t ext2 -b 1024 -g 2048", 2600, 0, 1024, true, true, 100, 0, 0, 1, {}, false})},
      // ext4 as mke2fs makes it by default: extents, flex groups of 16 with
      // their bitmaps and inode tables packed in the first group, 64-bit
      // descriptors, checksums and a journal.
      {"ext4_1k_default", from_recipe({"-t ext4 -b 1024", 65536, 0, 1024, true, true, 300, 200, 24 << 20, 30, {}, false})},
      {"ext4_4k_default", from_recipe({"-t ext4 -b 4096 -g 2048", 49152, 0, 4096, true, true, 300, 0, 60 << 20, 60, {}, false})},
      // One flex group of 64 groups holds all the metadata: the minimum
      // must keep room for it in group 0 however few groups remain.
      {"ext4_1k_large_flex_group",
       from_recipe({"-t ext4 -b 1024 -g 1024 -G 64", 49152, 0, 1024, true, true, 400, 100, 12 << 20, 20, {}, false})},
      // Files the kernel laid out (fragmented, with extent index blocks),
      // lying in the groups a shrink removes, whose packed inode tables lie
      // in the groups that remain: the space those tables leave must take
      // data.  Flex groups of 16 and 64, and 32-bit descriptors with
      // uninit_bg.
      {"ext4_1k_kernel_made", from_ext4_recipe({"-t ext4 -b 1024 -g 2048 -N 2048", 1 + 12 * 2048 + 1000, 7, ""})},
      {"ext4_4k_kernel_made_flex_64", from_ext4_recipe({"-t ext4 -G 64 -b 4096 -g 1024 -N 5120", 40 * 1024 + 500, 26, ""})},
      {"ext4_1k_kernel_made_without_64bit",
       from_ext4_recipe({"-t ext4 -O ^64bit,^metadata_csum,uninit_bg -b 1024 -g 2048 -N 2048", 1 + 12 * 2048 + 1000, 7, ""})},
      // Inode tables take most of the filesystem: 11 groups of 1320 inodes
      // with a handful of files, which two groups hold.
      {"ext4_1k_inode_tables_dominate",
       filled_through_mount("-t ext4 -b 1024 -g 1240 -N 14520", 13588,
                            "mkdir -p docs && cp -a /usr/share/common-licenses docs/ && head -c 300K /dev/urandom > blob")},
      // Moved blocks scattered over one-block holes: extents split by the
      // thousand, and the extent blocks they need come out of the estimate.
      {"ext4_1k_one_block_holes", filled_through_mount("-t ext4 -b 1024 -N 16384", 32768, one_block_holes(1024, 8000, 4 << 20)),
       true},
      {"ext4_4k_one_block_holes", filled_through_mount("-t ext4 -b 4096", 16384, one_block_holes(4096, 5000, 16 << 20)),
       true},
      // Directories in every flex group, each of many blocks holding only
      // links to files of group 0: a shrink renumbers the directories, and
      // their blocks, with no entry to change, must be signed anew.
      {"ext4_1k_directories_of_links", filled_through_mount("-t ext4 -b 1024 -g 1024", 65536, directories_of_links(16, 100))},
      // A real system tree, aged.
      {"ext4_1k_system_tree", filled_through_mount("-t ext4 -b 1024", 409600, system_tree(160 << 20))},
  };
  for (const minimum_case& row : rows)
    testing::RegisterTest("minimum", row.name, nullptr, nullptr, __FILE__, __LINE__,
                          [row]() -> testing::Test* { return new minimum(row); });
  return true;
}();

// -P opens the device read-only and answers for a mounted filesystem too,
// though its journal, in use, is flagged for recovery; -M cannot shrink it,
// and refuses it whatever the estimate, even when that is the size it has.
struct mounted_case {
  const char* name;
  std::string while_mounted;  // shell commands run in its root before regauge
  bool full;                  // nothing left to shrink: -P's answer is the size
};

class mounted_minimum : public testing::TestWithParam<mounted_case> {};

TEST_P(mounted_minimum, refused) {
  const mounted_case& c = GetParam();
  temp_dir dir;
  image_recipe recipe{"-t ext3 -b 1024 -m 0", 16384, 0, 1024, true, false, 50, 0, 0, 1, {}, false};
  std::string image = build_image(dir, "fs.img", recipe);
  ASSERT_FALSE(HasFailure());
  const std::string pristine = dir / "pristine.img";
  ASSERT_TRUE(shell("cp --sparse=always " + sh_quote(image) + " " + sh_quote(pristine)));
  const uint64_t estimate = c.full ? read_superblock(image).blocks_count : printed_estimate(image, pristine);
  std::string mount_point = dir / "mnt";
  ASSERT_TRUE(shell("mkdir " + sh_quote(mount_point)));
  program_result run = run_program(
      {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
       "mount -o loop \"$1\" \"$2\" || exit 99; (cd \"$2\" && " + c.while_mounted + ") >/dev/null 2>&1; sync; "
       "dumpe2fs -h \"$1\" 2>/dev/null | grep -q needs_recovery || echo 'journal not in use'; "
       "\"$3\" -P \"$1\"; echo \"P=$?\"; \"$3\" -M \"$1\"; echo \"M=$?\"; umount \"$2\"",
       "sh", image, mount_point, regauge_path()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Estimated minimum size of the filesystem: " + std::to_string(estimate) + "\nP=0\nM=1\n");
  EXPECT_EQ(run.err, banner() + banner() + image + " is mounted; can't resize a mounted filesystem!\n\n");
  expect_fsck_clean(image);
  EXPECT_EQ(read_superblock(image).blocks_count, read_superblock(pristine).blocks_count);
}

void PrintTo(const mounted_case& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(
    minimum_estimate, mounted_minimum,
    testing::Values(mounted_case{"with_room_to_shrink", "true", false},
                    // The estimate is the size it has: "nothing to do" would
                    // hide that -M never applies to a mounted filesystem.
                    mounted_case{"full", "dd if=/dev/zero of=fill bs=1k", true}),
    [](const testing::TestParamInfo<mounted_case>& info) { return std::string(info.param.name); });

}  // namespace
