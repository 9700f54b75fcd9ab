// ext4 across 2^32 blocks of 4 KiB (16 TiB): a filesystem just below the
// line is grown past it and shrunk back, with files placed in the groups
// near the end that each resize must carry over or move.  The image is a
// sparse file in a tmpfs mounted by the test in a mount namespace of its
// own, so it costs only the blocks written (a few hundred MiB) and
// disappears with the test, whatever happens.
extern "C" {
#include <et/com_err.h>
#include <ext2fs/ext2_err.h>
}
#include <ext2fs/ext2fs.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "private_tmpfs.h"

namespace {

constexpr uint64_t block_size = 4096;
constexpr uint64_t blocks_per_group = 32768;
constexpr uint64_t two_to_32 = 1ull << 32;
// Eight groups short of 2^32 blocks, and sixteen groups past it.
constexpr uint64_t below_line = two_to_32 - 8 * blocks_per_group;
constexpr uint64_t above_line = two_to_32 + 16 * blocks_per_group;

uint64_t block_count(const std::string& image) {
  program_result dump = capture("dumpe2fs -h " + sh_quote(image) + " 2>/dev/null");
  EXPECT_EQ(dump.status, 0);
  size_t at = dump.out.find("Block count:");
  if (at == std::string::npos) return 0;
  return std::stoull(dump.out.substr(at + 12));
}

// Where a placed file's first and last blocks landed.
struct placed {
  blk64_t first = 0;
  blk64_t last = 0;
};

// Adds a regular file `name` of `length` bytes to the root directory, its
// inode in `group` and its blocks from `goal` on (debugfs and mke2fs put
// everything near the root's group, far from where it must be).
placed place_file(const std::string& image, const std::string& name, dgrp_t group, blk64_t goal,
                  uint64_t length) {
  placed where;
  ext2_filsys fs = nullptr;
  errcode_t err = ext2fs_open(image.c_str(), EXT2_FLAG_RW | EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &fs);
  EXPECT_EQ(err, 0) << error_message(err);
  if (err) return where;
  err = ext2fs_read_bitmaps(fs);
  ext2_ino_t ino = 0;
  if (!err) {
    ext2_ino_t first = group * fs->super->s_inodes_per_group + 1;
    err = ext2fs_find_first_zero_inode_bitmap2(fs->inode_map, first, first + fs->super->s_inodes_per_group - 1,
                                               &ino);
  }
  ext2_inode_large inode{};
  if (!err) {
    ext2fs_inode_alloc_stats2(fs, ino, +1, 0);
    inode.i_mode = LINUX_S_IFREG | 0644;
    inode.i_links_count = 1;
    inode.i_atime = inode.i_ctime = inode.i_mtime = static_cast<uint32_t>(fs->now ? fs->now : time(nullptr));
    inode.i_extra_isize = sizeof(ext2_inode_large) - EXT2_GOOD_OLD_INODE_SIZE;
    ext2_extent_handle_t handle = nullptr;
    err = ext2fs_extent_open2(fs, ino, reinterpret_cast<ext2_inode*>(&inode), &handle);
    if (!err) ext2fs_extent_free(handle);
  }
  if (!err) err = ext2fs_write_new_inode(fs, ino, reinterpret_cast<ext2_inode*>(&inode));
  blk64_t blocks = (length + block_size - 1) / block_size;
  if (!err)
    err = ext2fs_fallocate(fs, EXT2_FALLOCATE_FORCE_INIT, ino, reinterpret_cast<ext2_inode*>(&inode), goal, 0,
                           blocks);
  ext2_file_t file = nullptr;
  if (!err) err = ext2fs_file_open(fs, ino, EXT2_FILE_WRITE, &file);
  if (!err) {
    std::string bytes = pattern_bytes(name, length);
    unsigned int written = 0;
    err = ext2fs_file_write(file, bytes.data(), static_cast<unsigned int>(bytes.size()), &written);
    if (!err) err = ext2fs_file_set_size2(file, length);
    errcode_t closed = ext2fs_file_close(file);
    if (!err) err = closed;
  }
  if (!err) err = ext2fs_link(fs, EXT2_ROOT_INO, name.c_str(), ino, EXT2_FT_REG_FILE);
  if (!err) err = ext2fs_bmap2(fs, ino, nullptr, nullptr, 0, 0, nullptr, &where.first);
  if (!err) err = ext2fs_bmap2(fs, ino, nullptr, nullptr, 0, blocks - 1, nullptr, &where.last);
  EXPECT_EQ(err, 0) << "placing " << name << ": " << error_message(err);
  err = ext2fs_close_free(&fs);
  EXPECT_EQ(err, 0) << error_message(err);
  return where;
}

// One resize to `size` blocks, checked: the report, the size reached, e2fsck
// -fn, the backup copies and every file.
void resize_and_check(const std::string& image, uint64_t size) {
  SCOPED_TRACE("resize to " + std::to_string(size) + " blocks");
  auto files_before = snapshot(image);
  program_result run = run_regauge(image, std::to_string(size), {});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, banner());
  EXPECT_EQ(run.out, "Resizing the filesystem on " + image + " to " + std::to_string(size) +
                         " (4k) blocks.\nThe filesystem on " + image + " is now " + std::to_string(size) +
                         " blocks long.\n\n");
  EXPECT_EQ(block_count(image), size);
  expect_fsck_clean(image);
  expect_backups_consistent(image);
  expect_same_files(files_before, snapshot(image));
}

TEST(beyond_16_tib, grow_past_2_32_blocks_and_shrink_back) {
  temp_dir dir;
  private_tmpfs tmpfs(dir / "tmpfs");
  ASSERT_TRUE(tmpfs.mounted);
  const std::string image = tmpfs.path + "/fs.img";
  // Few inodes, and neither inode tables nor the journal zeroed: mke2fs
  // writes little more than the descriptors and their backups.
  ASSERT_TRUE(shell("mke2fs -q -F -t ext4 -b 4096 -N 1 -E lazy_itable_init=1,lazy_journal_init=1,nodiscard " +
                    sh_quote(image) + " " + std::to_string(below_line) + " >/dev/null 2>&1"));
  ASSERT_EQ(block_count(image), below_line);
  const dgrp_t last_group = static_cast<dgrp_t>(below_line / blocks_per_group) - 1;

  // Files at the front, in the last flex group and in the very last group.
  ASSERT_NO_FATAL_FAILURE(place_file(image, "front", 0, 0, 3 * block_size + 5));
  placed tail = place_file(image, "tail", last_group, below_line - 64, 40 * block_size + 1);
  EXPECT_GE(tail.first, below_line - 64);
  placed flex_tail = place_file(image, "flex-tail", last_group - 3, (last_group - 3) * blocks_per_group, 300000);
  EXPECT_GE(flex_tail.first, (last_group - 7) * blocks_per_group);
  expect_fsck_clean(image);
  ASSERT_FALSE(HasFailure());

  resize_and_check(image, above_line);
  ASSERT_FALSE(HasFailure());

  // Files whose blocks lie past 2^32 and in the last group below it: the
  // shrink must move them under the new end, block numbers cut to 32 bits
  // would land on other files.
  const dgrp_t top_group = static_cast<dgrp_t>(above_line / blocks_per_group) - 1;
  placed high = place_file(image, "past-the-line", top_group, above_line - 4096, 2 * 1024 * 1024 + 17);
  EXPECT_GT(high.first, two_to_32);
  // Its blocks straddle the line, on both sides of the new flex group's
  // metadata.
  placed on_line = place_file(image, "on-the-line", top_group - 2, two_to_32 - 100, 400 * block_size);
  EXPECT_LT(on_line.first, two_to_32);
  EXPECT_GT(on_line.last, two_to_32);
  placed first_above = place_file(image, "first-above", top_group - 15, two_to_32, 5 * block_size);
  EXPECT_GE(first_above.first, two_to_32);
  expect_fsck_clean(image);
  ASSERT_FALSE(HasFailure());

  resize_and_check(image, below_line);
}

// Without 64bit the block count is a 32-bit field: a size that does not fit
// is refused, naming it, whichever way it is written or when it is the
// device's, and nothing changes.
class refused_without_64bit : public testing::TestWithParam<const char*> {};

TEST_P(refused_without_64bit, size_past_32_bits) {
  temp_dir dir;
  const std::string image = dir / "fs.img";
  ASSERT_TRUE(
      shell(std::string("mke2fs -q -F ") + GetParam() + " -b 4096 " + sh_quote(image) + " 8192 >/dev/null 2>&1"));
  const std::string bytes = image_bytes(image);
  for (const char* size : {"4294967296", "16384G", "17179869184K", "34359738368s"}) {
    SCOPED_TRACE(size);
    program_result run = run_program({regauge_path(), image, size}, as_regauge());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, banner() + report(0, std::string("bad filesystem size - ") + size));
    EXPECT_TRUE(image_bytes(image) == bytes) << "the image changed";
  }

  // Without a size the device's is meant: an image file longer than 2^32
  // blocks (sparse, in a tmpfs) is refused, naming it.
  private_tmpfs tmpfs(dir / "tmpfs");
  ASSERT_TRUE(tmpfs.mounted);
  const std::string long_image = tmpfs.path + "/long.img";
  ASSERT_TRUE(shell("cp " + sh_quote(image) + " " + sh_quote(long_image) + " && truncate -s " +
                    std::to_string((two_to_32 + blocks_per_group) * block_size) + " " + sh_quote(long_image)));
  program_result run = run_program({regauge_path(), long_image}, as_regauge());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, banner() + report(0, "bad filesystem size - " + long_image));
  const std::string compare = "cmp -n " + std::to_string(bytes.size()) + " " + sh_quote(image) + " " + sh_quote(long_image);
  EXPECT_EQ(capture(compare).status, 0) << "the image changed";
}

INSTANTIATE_TEST_SUITE_P(beyond_16_tib, refused_without_64bit,
                         testing::Values("-t ext3", "-t ext4 -O ^64bit"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.index == 0 ? "ext3" : "ext4");
                         });

}  // namespace
