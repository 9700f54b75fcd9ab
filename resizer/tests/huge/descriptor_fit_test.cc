// Grows across the number of group descriptors one group can hold: up to
// that limit the descriptor table stays behind every superblock copy (and
// what lies there moves), one group past it the filesystem switches to
// meta_bg.  Then the grows users reported, from small images to whole
// disks.  Images are sparse files in a tmpfs of the test's own; each run
// is checked for its report, the size and layout it reached, e2fsck -fn,
// the backup copies and every file with its times.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "fixture.h"
#include "private_tmpfs.h"

namespace {

// The descriptor layout a grow must leave.
struct expected_layout {
  bool meta_bg = false;
  uint32_t first_meta_bg = 0;  // with meta_bg
};

std::string kilo(uint32_t block_size) { return std::to_string(block_size / 1024) + "k"; }

// Resizes `image` to `size` blocks and checks the run and its result.
void resize_and_check(const std::string& image, uint64_t size, const expected_layout& want) {
  SCOPED_TRACE("resize to " + std::to_string(size) + " blocks");
  const geometry before = read_superblock(image);
  auto files_before = snapshot(image);
  program_result run = run_regauge(image, std::to_string(size), {});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, banner());
  EXPECT_EQ(run.out, "Resizing the filesystem on " + image + " to " + std::to_string(size) + " (" +
                         kilo(before.block_size) + ") blocks.\nThe filesystem on " + image + " is now " +
                         std::to_string(size) + " blocks long.\n\n");
  const geometry after = read_superblock(image);
  EXPECT_EQ(after.blocks_count, size);
  const bool meta_bg = after.features.find(" meta_bg ") != std::string::npos;
  EXPECT_EQ(meta_bg, want.meta_bg) << after.features;
  if (want.meta_bg) {
    EXPECT_EQ(after.first_meta_bg, want.first_meta_bg);
    EXPECT_EQ(after.features.find(" resize_inode "), std::string::npos) << after.features;
    EXPECT_EQ(after.reserved_gdt, 0u);
  }
  expect_fsck_clean(image);
  expect_backups_consistent(image);
  expect_same_files(files_before, snapshot(image));
}

// Builds a fixture on the disk and copies it, sparse, into the tmpfs.
std::string fixture_in(const private_tmpfs& tmpfs, const temp_dir& dir, const image_recipe& recipe) {
  const std::string built = build_image(dir, "fs.img", recipe);
  const std::string image = tmpfs.path + "/fs.img";
  EXPECT_TRUE(shell("cp --sparse=always " + sh_quote(built) + " " + sh_quote(image)));
  return image;
}

uint32_t descriptor_blocks(const geometry& geo) {
  return (geo.group_count() + descriptors_per_block(geo) - 1) / descriptors_per_block(geo);
}

// Across the limit: grown to the most groups whose descriptors still fit
// behind a superblock copy inside one group, then by one group more, and
// (a copy of the fixture) from its own size straight past the limit and
// back, where meta_bg stays and its leading area shrinks with the table.
struct limit_row {
  const char* name;
  std::string mkfs;  // besides -b, -g and the fixture's size
  int block_size;
};

void PrintTo(const limit_row& row, std::ostream* out) { *out << row.name; }

class across_the_limit : public testing::TestWithParam<limit_row> {};

TEST_P(across_the_limit, grows_behind_the_superblocks_then_in_meta_groups) {
  const limit_row& row = GetParam();
  temp_dir dir;
  private_tmpfs tmpfs(dir / "tmpfs");
  ASSERT_TRUE(tmpfs.mounted);
  constexpr uint32_t per_group = 256;
  constexpr uint32_t fixture_groups = 64;
  image_recipe recipe;
  // A reserve for a grow to four times the size: a few blocks, so that
  // the grows below run past it and move what lies behind the table.
  recipe.mkfs = row.mkfs + " -b " + std::to_string(row.block_size) + " -g " + std::to_string(per_group) +
                " -N 1024 -E resize=" + std::to_string(4 * fixture_groups * per_group);
  recipe.block_size = row.block_size;
  recipe.blocks = fixture_groups * per_group;
  recipe.double_indirect = false;
  recipe.small_files = 200;
  const std::string image = fixture_in(tmpfs, dir, recipe);
  ASSERT_FALSE(HasFailure());
  const geometry fixture = read_layout(image);
  ASSERT_EQ(fixture.features.find(" meta_bg "), std::string::npos) << fixture.features;
  ASSERT_EQ(fixture.blocks_per_group, per_group);
  // Data in group 1, where the growing table must take its place.
  ASSERT_GT(data_blocks_in(fixture, 1, 2), 0u);

  // The area behind a superblock copy may fill its group but for the
  // superblock, and without flex_bg for the group's own bitmaps and table.
  uint32_t area = per_group - 1;
  if (fixture.features.find(" flex_bg ") == std::string::npos) area -= 2 + fixture.inode_blocks_per_group;
  const uint32_t old_area = descriptor_blocks(fixture) + fixture.reserved_gdt;
  ASSERT_LT(old_area, area) << "the fixture's reserve reaches the limit";
  const uint64_t limit_groups = uint64_t{area} * descriptors_per_block(fixture);
  auto size_of = [&](uint64_t groups) { return fixture.first_data_block + groups * per_group; };

  const std::string straight = tmpfs.path + "/straight.img";
  ASSERT_TRUE(shell("cp --sparse=always " + sh_quote(image) + " " + sh_quote(straight)));

  resize_and_check(image, size_of(limit_groups), {});
  const geometry at_limit = read_superblock(image);
  EXPECT_EQ(descriptor_blocks(at_limit), area);
  resize_and_check(image, size_of(limit_groups + 1), {true, area});
  ASSERT_FALSE(HasFailure());
  resize_and_check(straight, size_of(limit_groups + 1), {true, old_area});
  ASSERT_FALSE(HasFailure());
  resize_and_check(straight, fixture.blocks_count, {true, descriptor_blocks(fixture)});
}

INSTANTIATE_TEST_SUITE_P(
    descriptor_fit, across_the_limit,
    testing::Values(limit_row{"ext4_1k", "-t ext4", 1024},
                    limit_row{"ext4_1k_without_resize_inode", "-t ext4 -O ^resize_inode", 1024},
                    limit_row{"ext4_1k_without_64bit", "-t ext4 -O ^64bit", 1024},
                    limit_row{"ext4_1k_without_64bit_and_resize_inode", "-t ext4 -O ^64bit,^resize_inode", 1024},
                    limit_row{"ext4_2k", "-t ext4", 2048},
                    limit_row{"ext4_2k_without_resize_inode", "-t ext4 -O ^resize_inode", 2048},
                    limit_row{"ext4_2k_without_64bit", "-t ext4 -O ^64bit", 2048},
                    limit_row{"ext4_2k_without_64bit_and_resize_inode", "-t ext4 -O ^64bit,^resize_inode", 2048},
                    limit_row{"ext4_4k", "-t ext4", 4096},
                    limit_row{"ext4_4k_without_resize_inode", "-t ext4 -O ^resize_inode", 4096},
                    limit_row{"ext4_4k_without_64bit", "-t ext4 -O ^64bit", 4096},
                    limit_row{"ext4_4k_without_64bit_and_resize_inode", "-t ext4 -O ^64bit,^resize_inode", 4096},
                    // Without flex_bg a group's own bitmaps and inode table
                    // must fit beside the descriptors.
                    limit_row{"ext4_1k_without_flex_bg", "-t ext4 -O ^flex_bg", 1024},
                    limit_row{"ext3_1k_without_resize_inode", "-t ext3 -O ^resize_inode", 1024}),
    [](const testing::TestParamInfo<limit_row>& info) { return std::string(info.param.name); });

// The grows users reported against other resizers, from the images they
// started with to whole disks.
struct reported_grow {
  const char* name;
  const char* shows;
  image_recipe image;
  uint64_t filled_blocks;  // preallocated in one file (unwritten extents)
  uint64_t size;
  bool switches_to_meta_bg;
  bool free_space_at_end = false;  // the fixture's free blocks are one run, at its end
};

void PrintTo(const reported_grow& row, std::ostream* out) { *out << row.name; }

class reported : public testing::TestWithParam<reported_grow> {};

TEST_P(reported, grow_ends_sound_at_the_size_asked) {
  const reported_grow& row = GetParam();
  SCOPED_TRACE(row.shows);
  temp_dir dir;
  private_tmpfs tmpfs(dir / "tmpfs");
  ASSERT_TRUE(tmpfs.mounted);
  const std::string image = fixture_in(tmpfs, dir, row.image);
  ASSERT_FALSE(HasFailure());
  if (row.filled_blocks) {
    const std::string script = dir / "fill.debugfs";
    write_file(script, "write /dev/null bulk\nfallocate bulk 0 " + std::to_string(row.filled_blocks - 1) +
                           "\nsif bulk size " + std::to_string(row.filled_blocks * row.image.block_size) + "\n");
    ASSERT_TRUE(shell("debugfs -w -f " + sh_quote(script) + " " + sh_quote(image) + " >/dev/null 2>&1"));
    expect_fsck_clean(image);
  }
  if (row.free_space_at_end) {
    const geometry layout = read_layout(image);
    ASSERT_EQ(layout.groups.size(), 1u);
    ASSERT_EQ(layout.groups[0].free_ranges.size(), 1u);
    EXPECT_EQ(layout.groups[0].free_ranges[0].second, layout.blocks_count - 1u);
  }
  const geometry before = read_superblock(image);
  ASSERT_FALSE(HasFailure());
  resize_and_check(image, row.size,
                 {row.switches_to_meta_bg, descriptor_blocks(before) + before.reserved_gdt});
}

image_recipe recipe(const std::string& mkfs, uint64_t blocks, int block_size, int small_files, bool rich) {
  image_recipe r;
  r.mkfs = mkfs;
  r.blocks = blocks;
  r.block_size = block_size;
  r.rich_content = rich;
  r.small_files = small_files;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    descriptor_fit, reported,
    testing::Values(
        reported_grow{"empty_1k_ext4_to_2_tb",
                      "64-byte descriptors past one group: meta_bg, and the last group of 1111 blocks kept",
                      recipe("-t ext4 -b 1024 -N 256", 204800, 1024, 0, true), 0, 1953514584, true},
        reported_grow{"filled_1k_ext4_to_1_5_tib",
                      "60% in use; the last group of 8191 blocks holds a meta group's descriptor copy and stays",
                      recipe("-t ext4 -b 1024 -N 1024", 1048576, 1024, 0, true), 629146, 1610612736, true},
        reported_grow{"ext2_1k_past_131055_groups",
                      "a last group of 2047 blocks past 4096 descriptor blocks holds only bitmaps and table",
                      recipe("-t ext2 -b 1024 -I 128 -N 16", 8192, 1024, 3, false), 0,
                      1 + 131056ull * 8192 + 2047, false},
        reported_grow{"fresh_32_mib_4k_ext4_to_29913088_blocks",
                      "eleven more descriptor blocks than reserved, all free space one run at the end",
                      recipe("-t ext4 -b 4096", 8192, 4096, 0, false), 0, 29913088, false, true}),
    [](const testing::TestParamInfo<reported_grow>& info) { return std::string(info.param.name); });

}  // namespace
