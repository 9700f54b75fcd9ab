// The backup superblocks and descriptor tables after a resize: the check
// that reads them notices stale copies, and a filesystem whose primary
// superblock is destroyed after a resize comes back from its first backup
// with the new size and every file.
#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

const std::string plain_ext2 = "-t ext2 -O ^resize_inode -I 128";

// Writes the low `bytes` bytes of `value` (little-endian, as on disk).
void write_field(const std::string& image, uint64_t offset, uint32_t value, size_t bytes) {
  int fd = open(image.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << image;
  EXPECT_EQ(pwrite(fd, &value, bytes, static_cast<off_t>(offset)), static_cast<ssize_t>(bytes));
  close(fd);
}

// Copies damaged behind the filesystem's back, each of a kind a resize that
// forgets the backups leaves: a stale count, a copy carrying another group's
// number, a slot without a superblock, and descriptors naming old places.
struct field_write {
  uint64_t offset;  // in the image
  uint32_t value;
  size_t bytes = 4;
};

struct planted {
  std::vector<field_write> writes;
  std::vector<std::string> expected;  // the differences they make
};

struct checker_case {
  const char* name;
  image_recipe image;
  std::function<planted(const geometry& layout, const std::string& image)> plant;
};

// Byte offsets of a field of group `group`'s superblock copy, and of a
// field of group `described`'s descriptor in the copy at block `copy`.
uint64_t superblock_field(const geometry& layout, uint32_t group, uint32_t field) {
  return (layout.first_data_block + uint64_t{group} * layout.blocks_per_group) * layout.block_size + field;
}
uint64_t descriptor_field(const geometry& layout, uint64_t copy, uint32_t described, uint32_t field) {
  return copy * layout.block_size + layout.descriptor_size * (described % descriptors_per_block(layout)) + field;
}

uint32_t read_field(const std::string& image, uint64_t offset, size_t bytes) {
  uint32_t value = 0;
  int fd = open(image.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << image;
  EXPECT_EQ(pread(fd, &value, bytes, static_cast<off_t>(offset)), static_cast<ssize_t>(bytes));
  close(fd);
  return value;
}

// Field offsets in the on-disk records.
constexpr uint32_t sb_blocks_count = 4, sb_magic = 56, sb_group_number = 90, sb_checksum = 0x3fc;
constexpr uint32_t gd_block_bitmap = 0, gd_inode_bitmap = 4, gd_inode_table = 8, gd_checksum = 0x1e;
constexpr uint32_t gd_inode_bitmap_hi = 0x24, gd_inode_table_hi = 0x28;

std::vector<checker_case> checker_cases() {
  image_recipe sparse{plain_ext2 + " -b 1024 -g 1024", 8193, 0, 1024, false, false, 10, 0, 0, 1, {}, false};
  image_recipe meta{"-t ext2 -O ^resize_inode,meta_bg -I 128 -b 1024 -g 256", 25601, 0, 1024, false, false, 10, 0,
                    0, 1, {}, false};
  // 64-byte descriptors, 16 to a 1 KiB block: 20 groups need two blocks.
  image_recipe wide{"-t ext4 -O ^metadata_csum -b 1024 -g 1024", 20481, 0, 1024, false, false, 10, 0, 0, 1, {},
                    false};
  image_recipe checksummed{"-t ext4 -b 1024 -g 1024", 20481, 0, 1024, false, false, 10, 0, 0, 1, {}, false};
  return {
      {"sparse_super_copies", sparse,
       [](const geometry& layout, const std::string&) {
         // Groups 1, 3, 5 and 7 hold copies; the descriptors follow each one.
         uint64_t group7_descriptors = layout.groups[7].first + 1;
         return planted{
             {{superblock_field(layout, 1, sb_blocks_count), 9999},
              {superblock_field(layout, 3, sb_group_number), 7, 2},
              {superblock_field(layout, 5, sb_magic), 0, 2},
              {descriptor_field(layout, group7_descriptors, 2, gd_inode_table), 4242}},
             {"descriptor block 0 copy at block " + std::to_string(group7_descriptors) +
                  ": group 2 inode table 4242, primary " + std::to_string(layout.groups[2].inode_table),
              "group 1's superblock (block " + std::to_string(layout.groups[1].first) +
                  "): blocks count 9999, primary " + std::to_string(layout.blocks_count),
              "group 3's superblock (block " + std::to_string(layout.groups[3].first) + "): group number 7",
              "group 5's superblock (block " + std::to_string(layout.groups[5].first) +
                  ") is missing (no ext2 magic)"}};
       }},
      {"meta_group_copies", meta,
       [](const geometry& layout, const std::string&) {
         // Meta-group 1 (groups 32-63) keeps its descriptor block first in
         // groups 32, 33 and 63, none of which holds a superblock copy.
         uint64_t second = layout.groups[33].first, last = layout.groups[63].first;
         return planted{
             {{descriptor_field(layout, second, 63, gd_block_bitmap), 88},
              {descriptor_field(layout, last, 40, gd_inode_bitmap), 77}},
             {"descriptor block 1 copy at block " + std::to_string(second) + ": group 63 block bitmap 88, primary " +
                  std::to_string(layout.groups[63].block_bitmap),
              "descriptor block 1 copy at block " + std::to_string(last) + ": group 40 inode bitmap 77, primary " +
                  std::to_string(layout.groups[40].inode_bitmap)}};
       }},
      {"copies_of_64_byte_descriptors", wide,
       [](const geometry& layout, const std::string&) {
         // The second descriptor block follows the first after group 9's
         // superblock copy; group 18 is its third descriptor.
         uint64_t group7 = layout.groups[7].first + 1, group9 = layout.groups[9].first + 2;
         return planted{
             {{descriptor_field(layout, group7, 2, gd_inode_table_hi), 1},
              {descriptor_field(layout, group9, 18, gd_inode_bitmap_hi), 3}},
             {"descriptor block 0 copy at block " + std::to_string(group7) + ": group 2 inode table " +
                  std::to_string(layout.groups[2].inode_table + (1ull << 32)) + ", primary " +
                  std::to_string(layout.groups[2].inode_table),
              "descriptor block 1 copy at block " + std::to_string(group9) + ": group 18 inode bitmap " +
                  std::to_string(layout.groups[18].inode_bitmap + (3ull << 32)) + ", primary " +
                  std::to_string(layout.groups[18].inode_bitmap)}};
       }},
      {"checksums_of_the_copies", checksummed,
       [](const geometry& layout, const std::string& image) {
         // Checksums stored but not recomputed: the values they should hold
         // are the ones mke2fs wrote.
         uint64_t sb3 = superblock_field(layout, 3, sb_checksum);
         uint64_t group5 = layout.groups[5].first + 2;
         uint64_t desc = descriptor_field(layout, group5, 17, gd_checksum);
         uint32_t sb_sum = read_field(image, sb3, 4), desc_sum = read_field(image, desc, 2);
         return planted{
             {{sb3, sb_sum ^ 1}, {desc, desc_sum ^ 0x100, 2}},
             {"descriptor block 1 copy at block " + std::to_string(group5) + ": group 17 checksum " +
                  std::to_string(desc_sum ^ 0x100) + ", computed " + std::to_string(desc_sum),
              "group 3's superblock (block " + std::to_string(layout.groups[3].first) + "): checksum " +
                  std::to_string(sb_sum ^ 1) + ", computed " + std::to_string(sb_sum)}};
       }},
  };
}

class backup_check : public testing::Test {
 public:
  explicit backup_check(checker_case c) : c(std::move(c)) {}
  void TestBody() override {
    temp_dir dir;
    std::string image = build_image(dir, "fs.img", c.image);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(backup_copy_differences(image), std::vector<std::string>{}) << "mke2fs left differing copies";
    planted damage = c.plant(read_layout(image), image);
    for (const field_write& w : damage.writes) ASSERT_NO_FATAL_FAILURE(write_field(image, w.offset, w.value, w.bytes));
    EXPECT_EQ(backup_copy_differences(image), damage.expected);
  }

 private:
  checker_case c;
};

const bool checker_registered = [] {
  for (const checker_case& row : checker_cases())
    testing::RegisterTest("backup_check", row.name, nullptr, nullptr, __FILE__, __LINE__,
                          [row]() -> testing::Test* { return new backup_check(row); });
  return true;
}();

// A resize, then the primary superblock zeroed, then the repair a user runs:
// e2fsck -fy from the first backup.  Stale backups bring back the old size
// or name inode tables that have moved.
struct recovery_case {
  const char* name;
  const char* shows;
  image_recipe image;
  std::string operand;
};

// e2fsck started from a backup superblock builds hashed indexes for large
// directories; the fixtures have them already, so that any change it makes
// afterwards is damage it repaired.
std::vector<recovery_case> recovery_cases() {
  return {
      {"grow_adding_groups_1k", "the added groups' counts reach the backups",
       {plain_ext2 + " -b 1024", 20480, 0, 1024, true, true, 50, 0, 0, 1, {}, true}, "30M"},
      {"grow_moving_inode_tables_1k", "the backup descriptors name the inode tables where they moved",
       {plain_ext2 + " -b 1024 -g 256 -N 2048", 8193, 0, 1024, true, true, 300, 0, 0, 1, {}, true}, "25601"},
      {"shrink_moving_data_4k", "the backups forget the removed groups",
       {plain_ext2 + " -b 4096 -g 1024", 16384, 0, 4096, true, true, 150, 0, 36 << 20, 36, {}, true}, "8192"},
      {"grow_meta_bg_without_sparse_super_2k", "every group's copy and the new meta-groups' descriptors",
       {"-t ext2 -O ^resize_inode,meta_bg,^sparse_super -I 128 -b 2048 -g 256", 16384, 0, 2048, true, true, 100,
        0, 0, 1, {}, true},
       "38400"},
      {"grow_ext4_1k", "64-byte descriptors, flex_bg placement and checksums of the copies",
       {"-t ext4 -b 1024 -g 2048 -N 2048", 16384, 0, 1024, true, true, 100, 0, 0, 1, {}, true}, "60000"},
      {"shrink_ext4_4k", "the copies of a shrunk ext4 forget the removed groups",
       {"-t ext4 -b 4096 -g 2048 -N 2048", 16384, 0, 4096, true, true, 100, 0, 28 << 20, 28, {}, true}, "8000"},
      {"grow_ext4_without_64bit_with_uninit_bg_1k", "32-byte descriptors with their uninit_bg checksums",
       {"-t ext4 -O ^64bit,^metadata_csum,uninit_bg -b 1024 -g 2048 -N 2048", 16384, 0, 1024, true, true, 100, 0, 0,
        1, {}, true},
       "60000"},
  };
}

class recovery : public testing::Test {
 public:
  explicit recovery(recovery_case c) : c(std::move(c)) {}
  void TestBody() override;

 private:
  recovery_case c;
};

void recovery::TestBody() {
  SCOPED_TRACE(c.shows);
  temp_dir dir;
  std::string image = build_image(dir, "fs.img", c.image);
  ASSERT_FALSE(HasFailure());
  geometry before = read_superblock(image);
  auto files_before = snapshot(image);

  program_result run = run_program({regauge_path(), image, c.operand}, as_regauge());
  ASSERT_EQ(run.status, 0) << run.err;
  geometry resized = read_superblock(image);
  ASSERT_NE(resized.blocks_count, before.blocks_count);
  expect_backups_consistent(image);

  ASSERT_TRUE(shell("dd if=/dev/zero of=" + sh_quote(image) + " bs=1024 seek=1 count=1 conv=notrunc 2>/dev/null"));
  const uint64_t first_backup = resized.first_data_block + resized.blocks_per_group;
  program_result repaired = capture("e2fsck -fy -b " + std::to_string(first_backup) + " -B " +
                                    std::to_string(resized.block_size) + " " + sh_quote(image) + " 2>&1");
  // 1: the primary superblock was rewritten from the backup.
  EXPECT_LE(repaired.status, 1) << repaired.out;

  expect_fsck_clean(image);
  geometry after = read_superblock(image);
  EXPECT_EQ(after.blocks_count, resized.blocks_count);
  EXPECT_EQ(after.inodes_count, resized.inodes_count);
  expect_backups_consistent(image);
  expect_same_files(files_before, snapshot(image));
}

const bool recovery_registered = [] {
  for (const recovery_case& row : recovery_cases())
    testing::RegisterTest("recovery", row.name, nullptr, nullptr, __FILE__, __LINE__,
                          [row]() -> testing::Test* { return new recovery(row); });
  return true;
}();

// Forced past the end of a loop device.  A request whose groups all start
// on the device succeeds and writes every copy there; one with a group past
// the end fails writing that group's inode table, after an earlier group's
// table was written, and must leave the filesystem as it was, its backups
// included.
struct forced_case {
  const char* name;
  uint32_t request;
  bool succeeds;
};

class forced_past_device : public testing::Test {
 public:
  explicit forced_past_device(forced_case c) : c(c) {}
  void TestBody() override;

 private:
  forced_case c;
};

void forced_past_device::TestBody() {
  const uint64_t device_blocks = 8300;
  temp_dir dir;
  image_recipe recipe{plain_ext2 + " -b 1024 -g 1024", 4097, device_blocks * 1024, 1024, true, false, 10, 0, 0, 1,
                      {}, false};
  std::string image = build_image(dir, "fs.img", recipe);
  ASSERT_FALSE(HasFailure());
  geometry before = read_superblock(image);
  auto files_before = snapshot(image);
  const std::string old_filesystem = image_bytes(image).substr(0, before.blocks_count * 1024);
  const uint32_t expected = c.succeeds ? planned_size(before, c.request) : before.blocks_count;

  program_result run;
  std::string device_path;
  {
    loop_device device(image);
    ASSERT_FALSE(device.path.empty());
    device_path = device.path;
    run = run_program({regauge_path(), "-f", device.path, std::to_string(c.request)}, as_regauge());
  }
  std::string opening = "Resizing the filesystem on " + device_path + " to " + std::to_string(c.request) + " (1k) blocks.\n";
  if (c.succeeds) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, banner());
    EXPECT_EQ(run.out, opening + "The filesystem on " + device_path + " is now " + std::to_string(expected) +
                           " blocks long.\n\n");
  } else {
    // The code is whatever the kernel answers a write past the device's end.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, opening);
    std::string tail = " while trying to resize " + device_path + "\n";
    EXPECT_EQ(run.err.substr(0, banner().size()), banner());
    ASSERT_GE(run.err.size(), tail.size());
    EXPECT_EQ(run.err.substr(run.err.size() - tail.size()), tail);
    EXPECT_TRUE(image_bytes(image).substr(0, old_filesystem.size()) == old_filesystem)
        << "the failed run changed the filesystem";
  }
  EXPECT_EQ(read_superblock(image).blocks_count, expected);
  expect_backups_consistent(image);
  // The kernel mounts no filesystem longer than its device; the listing
  // reads the image file, lengthened to the filesystem's end.
  if (expected > device_blocks) {
    ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(expected) * 1024), 0);
  }
  expect_fsck_clean(image);
  expect_same_files(files_before, snapshot(image));
}

const bool forced_registered = [] {
  const forced_case rows[] = {
      {"last_group_starts_on_the_device", 8500, true},
      {"a_group_starts_past_the_device", 10300, false},
  };
  for (const forced_case& row : rows)
    testing::RegisterTest("forced_past_device", row.name, nullptr, nullptr, __FILE__, __LINE__,
                          [row]() -> testing::Test* { return new forced_past_device(row); });
  return true;
}();

}  // namespace
