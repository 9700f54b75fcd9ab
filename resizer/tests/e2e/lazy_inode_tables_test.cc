// The inode tables of groups a grow adds: with group checksums they are
// flagged uninitialised and left for the kernel to zero after mount (not
// written at all), unless --zero-inode-tables asks for them now; without
// group checksums they are zeroed, through the device's zeroing request
// rather than by writing zeros.  Each grow starts from an image whose bytes
// past the filesystem are stale (0xa5), and the grown filesystem must check
// clean, mount, and take new files in the added groups.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

struct lazy_case {
  const char* name;
  std::string mkfs;                  // mke2fs options, -b and -g included
  uint64_t blocks;                   // size before the grow
  uint64_t grown_blocks;             // size asked for
  uint32_t block_size;
  std::vector<std::string> options;  // regauge options
  bool through_loop_device;          // resize /dev/loopN instead of the image file
  bool lazy;                         // tables left to the kernel (else zeroed now)
};

// The flags dumpe2fs lists for each group ("INODE_UNINIT", ...), by group.
std::vector<std::string> group_flags(const std::string& image) {
  program_result dump = capture("dumpe2fs " + sh_quote(image) + " 2>/dev/null");
  EXPECT_EQ(dump.status, 0);
  std::vector<std::string> flags;
  std::istringstream lines(dump.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Group ", 0) != 0 || line.find(": (Blocks ") == std::string::npos) continue;
    const size_t open = line.find('[', line.find(')')), close = line.find(']', open);
    flags.push_back(open == std::string::npos ? "" : line.substr(open + 1, close - open - 1));
  }
  return flags;
}

bool has_flag(const std::string& flags, const std::string& flag) {
  return (", " + flags + ",").find(", " + flag + ",") != std::string::npos;
}

// Bytes written by a run of regauge: the write counter of a shell that has
// waited for it, which then holds the child's counts.
uint64_t bytes_written_by(const std::vector<std::string>& args, int* status) {
  std::string command;
  for (const std::string& arg : args) command += sh_quote(arg) + " ";
  program_result run = capture(command + ">/dev/null 2>&1; echo status=$?; cat /proc/$$/io");
  const size_t at_status = run.out.find("status=");
  const size_t at_written = run.out.find("wchar: ");
  EXPECT_NE(at_status, std::string::npos) << run.out;
  EXPECT_NE(at_written, std::string::npos) << run.out;
  if (at_status == std::string::npos || at_written == std::string::npos) return UINT64_MAX;
  *status = std::stoi(run.out.substr(at_status + 7));
  return std::stoull(run.out.substr(at_written + 7));
}

// Whether files in `dir` can be zeroed without writing (the zeroing request
// the resize uses on an image file); where they cannot, zeros are written.
bool zeroing_request_works(const temp_dir& dir) {
  const std::string probe = dir / "zeroing-probe";
  return shell("head -c 65536 /dev/urandom > " + sh_quote(probe)) &&
         capture("fallocate --zero-range --offset 4096 --length 8192 " + sh_quote(probe) + " 2>/dev/null || "
                 "fallocate --punch-hole --keep-size --offset 4096 --length 8192 " + sh_quote(probe) + " 2>/dev/null")
                 .status == 0;
}

void PrintTo(const lazy_case& c, std::ostream* out) { *out << c.name; }

// Fills every block the filesystem in `image` leaves free with stale bytes
// (0xa5), as a used device has them: with flex_bg an added group's inode
// table may lie there rather than past the old end.
void stale_free_blocks(const std::string& image, const geometry& layout) {
  std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file.good()) << image;
  for (const group_layout& group : layout.groups)
    for (auto [first, last] : group.free_ranges) {
      const std::string stale((last - first + 1) * layout.block_size, '\xa5');
      file.seekp(static_cast<std::streamoff>(first * layout.block_size));
      file.write(stale.data(), static_cast<std::streamsize>(stale.size()));
    }
  ASSERT_TRUE(file.good()) << image;
}

class lazy_tables : public testing::TestWithParam<lazy_case> {};

TEST_P(lazy_tables, grow) {
  const lazy_case& c = GetParam();
  temp_dir dir;
  image_recipe recipe{c.mkfs, c.blocks, c.grown_blocks * c.block_size, static_cast<int>(c.block_size),
                      true, false, 20, 0, 0, 1, {}, false, true};
  const std::string image = build_image(dir, "fs.img", recipe);
  ASSERT_FALSE(HasFailure());
  const geometry before = read_layout(image);
  ASSERT_NO_FATAL_FAILURE(stale_free_blocks(image, before));
  expect_fsck_clean(image);
  const auto files_before = snapshot(image);
  const bool zeroing_works = zeroing_request_works(dir);

  int status = -1;
  uint64_t written = 0;
  {
    std::unique_ptr<loop_device> device;
    std::string target = image;
    if (c.through_loop_device) {
      device = std::make_unique<loop_device>(image);
      ASSERT_FALSE(device->path.empty());
      target = device->path;
    }
    std::vector<std::string> args = {regauge_path()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(target);
    args.push_back(std::to_string(c.grown_blocks));
    written = bytes_written_by(args, &status);
  }
  ASSERT_EQ(status, 0);
  expect_fsck_clean(image);
  expect_backups_consistent(image);
  const geometry after = read_layout(image);
  ASSERT_EQ(after.blocks_count, c.grown_blocks);
  ASSERT_GT(after.groups.size(), before.groups.size());
  expect_same_files(files_before, snapshot(image));

  // Flags of the added groups: uninitialised inodes wherever there are
  // group checksums, and a zeroed table only when it was zeroed.
  const bool checksums = before.features.find(" metadata_csum ") != std::string::npos ||
                         before.features.find(" uninit_bg ") != std::string::npos;
  const std::vector<std::string> flags = group_flags(image);
  ASSERT_EQ(flags.size(), after.groups.size());
  for (size_t group = before.groups.size(); group < after.groups.size(); group++) {
    SCOPED_TRACE("added group " + std::to_string(group) + " [" + flags[group] + "]");
    EXPECT_EQ(has_flag(flags[group], "INODE_UNINIT"), checksums);
    EXPECT_EQ(has_flag(flags[group], "ITABLE_ZEROED"), checksums && !c.lazy);
  }

  // Every added table lay over stale bytes: a lazy grow leaves them there,
  // anything else zeroes them.
  const std::string bytes = image_bytes(image);
  const uint64_t table_bytes = uint64_t{after.inode_blocks_per_group} * after.block_size;
  for (size_t group = before.groups.size(); group < after.groups.size(); group++) {
    const uint64_t offset = after.groups[group].inode_table * after.block_size;
    ASSERT_LE(offset + table_bytes, bytes.size());
    const std::string table = bytes.substr(offset, table_bytes);
    const char expected = c.lazy ? '\xa5' : '\0';
    EXPECT_EQ(table.find_first_not_of(expected), std::string::npos)
        << "inode table of added group " << group << (c.lazy ? " was written" : " was not zeroed");
  }

  // Neither way writes the tables: what is written is the metadata, a small
  // part of the tables' size.
  const uint64_t added_table_bytes = (after.groups.size() - before.groups.size()) * table_bytes;
  if (c.lazy || zeroing_works) {
    EXPECT_LT(written, added_table_bytes / 4) << "the inode tables were written, not zeroed";
  }

  // The kernel takes the grown filesystem: new files fill the old groups'
  // inodes, then the added groups' ones; the first of those gets content.
  const uint64_t first_added_inode = uint64_t{before.inodes_count} + 1;
  const std::string content = pattern_bytes(c.name, 3 * c.block_size + 5);
  std::string placed;
  with_mounted_image(dir, image, [&](const std::string& root) {
    ASSERT_EQ(mkdir((root + "/new").c_str(), 0755), 0);
    for (uint64_t i = 0; i < before.inodes_count + 64 && placed.empty(); i++) {
      const std::string name = "/new/file-" + std::to_string(i);
      const int fd = open((root + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      ASSERT_GE(fd, 0) << name << ": " << strerror(errno);
      struct stat st;
      ASSERT_EQ(fstat(fd, &st), 0);
      close(fd);
      if (st.st_ino >= first_added_inode) placed = name;
    }
    if (!placed.empty()) {
      ASSERT_NO_FATAL_FAILURE(write_file(root + placed, content));
    }
  });
  ASSERT_FALSE(placed.empty()) << "no new file landed in an added group";
  expect_fsck_clean(image);
  program_result read_back =
      capture("debugfs -R " + sh_quote("cat " + placed) + " " + sh_quote(image) + " 2>/dev/null");
  EXPECT_EQ(read_back.out, content);
}

INSTANTIATE_TEST_SUITE_P(
    grown, lazy_tables,
    testing::Values(
        lazy_case{"ext4_1k_metadata_csum", "-t ext4 -b 1024", 16384, 65536, 1024, {}, false, true},
        lazy_case{"ext4_4k_uninit_bg_without_64bit", "-t ext4 -O ^64bit,^metadata_csum,uninit_bg -b 4096 -g 4096",
                  8192, 40960, 4096, {}, false, true},
        lazy_case{"ext4_1k_zeroed_now", "-t ext4 -b 1024", 16384, 65536, 1024, {"--zero-inode-tables"}, false,
                  false},
        lazy_case{"ext2_1k", "-t ext2 -b 1024", 16384, 65536, 1024, {}, false, false},
        lazy_case{"ext3_4k_block_device", "-t ext3 -b 4096 -g 4096", 8192, 40960, 4096, {}, true, false}),
    [](const testing::TestParamInfo<lazy_case>& info) { return std::string(info.param.name); });

}  // namespace
