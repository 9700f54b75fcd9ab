// Builds, inspects and checks the fixture images of the end-to-end tests.
#include "fixture.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

extern "C" {
#include <et/com_err.h>
#include <ext2fs/ext2_err.h>
}

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "version.h"

namespace {

// The build tree's path, unless the environment names another place (the
// test VM has the programs in /bin).
std::string program_path(const char* variable, const char* built) {
  // An empty variable counts as unset, so the build tree's path is used then too.
  const char* elsewhere = getenv(variable);
  return elsewhere && *elsewhere ? elsewhere : built;
}

}  // namespace

const std::string& regauge_path() {
  // The static local reads the environment once, on the first call; a later change to REGAUGE_PATH
  // is not seen.
  static const std::string path = program_path("REGAUGE_PATH", REGAUGE_PATH);
  return path;
}

const std::string& snapshot_path() {
  static const std::string path = program_path("SNAPSHOT_PATH", SNAPSHOT_PATH);
  return path;
}

// Without MKE2FS the plain name is returned, which the shell then looks up in PATH.
const std::string& mke2fs_command() {
  static const std::string path = program_path("MKE2FS", "mke2fs");
  return path;
}

// The command runs through /bin/sh -c, so it may use pipes and redirections; any word taken from a
// path or other data must be passed through sh_quote first.
program_result capture(const std::string& command) {
  return run_program({"/bin/sh", "-c", command});
}

// Whatever path run_regauge executes, the program sees "regauge" as its argv[0].
run_options as_regauge() {
  run_options options;
  options.argv0 = "regauge";
  return options;
}

// Each embedded single quote becomes '\'' (close the quote, an escaped quote, reopen). For
// example, it's becomes 'it'\''s', and an empty word becomes ''.
std::string sh_quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string with_image(std::string text, const std::string& image) {
  // The search resumes after the inserted text, so an '@' inside the image path itself is not
  // replaced again. For example, "mount @ @" with image "/a.img" becomes "mount /a.img /a.img".
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + image.size())) {
    text.replace(at, 1, image);
  }
  return text;
}

namespace {

// Attaches `image` to a free loop device through the loop driver itself, so
// that the tests need no particular losetup (the test VM has only
// busybox's); returns the device, or an empty path after a failure.
std::string attach_loop_device(const std::string& image) {
  // Both descriptors are opened before either is checked, so that both failures are reported at
  // once.
  descriptor control("/dev/loop-control", O_RDWR);
  descriptor backing(image, O_RDWR);
  EXPECT_GE(control.fd, 0) << "/dev/loop-control: " << strerror(errno);
  EXPECT_GE(backing.fd, 0) << image << ": " << strerror(errno);
  if (control.fd < 0 || backing.fd < 0) return "";
  // Another process may take the free device first: ask again.
  for (int attempt = 0; attempt < 20; attempt++) {
    // LOOP_CTL_GET_FREE returns the number of an unbound loop device, creating one if none is
    // free.
    const int number = ioctl(control.fd, LOOP_CTL_GET_FREE);
    EXPECT_GE(number, 0) << "no free loop device: " << strerror(errno);
    if (number < 0) return "";
    const std::string device_path = "/dev/loop" + std::to_string(number);
    descriptor device(device_path, O_RDWR);
    // A device node that cannot be opened uses up one attempt, and another number is asked for.
    if (device.fd < 0) continue;
    // A zeroed loop_config means offset 0 and no size limit, so the whole image file backs the
    // device, with no flags set.
    loop_config config{};
    config.fd = static_cast<__u32>(backing.fd);
    if (ioctl(device.fd, LOOP_CONFIGURE, &config) == 0) return device_path;
    // EBUSY means another process bound the device between LOOP_CTL_GET_FREE and LOOP_CONFIGURE;
    // any other error ends the search.
    EXPECT_EQ(errno, EBUSY) << device_path << ": " << strerror(errno);
    if (errno != EBUSY) return "";
  }
  // This is reached only after 20 attempts in a row ended in EBUSY or in a device that could not
  // be opened.
  ADD_FAILURE() << "no loop device for " << image;
  return "";
}

}  // namespace

// The path is empty after a failure; callers check it before use, and the destructor then does
// nothing.
loop_device::loop_device(const std::string& image) : path(attach_loop_device(image)) {}

loop_device::~loop_device() {
  if (path.empty()) return;
  descriptor device(path, O_RDWR);
  // Detaching is best effort: an open or ioctl failure is ignored here.
  if (device.fd >= 0) ioctl(device.fd, LOOP_CLR_FD, 0);
}

// Deterministic contents, different for every file, so that a block copied
// to the wrong place or a pointer left stale changes the file's hash.
std::string pattern_bytes(const std::string& seed_text, uint64_t length) {
  // Each byte of the seed text is folded into the state with an xor and a multiply. The same seed
  // therefore always gives the same bytes, and a different path gives a different stream.
  uint64_t state = 0x9e3779b97f4a7c15ull;
  for (unsigned char c : seed_text) state = (state ^ c) * 0x100000001b3ull;
  std::string out(length, '\0');
  // Each xor-shift step of the state yields eight bytes, lowest byte first. The last step fills
  // only the bytes that remain, and a length of 0 gives an empty string.
  for (uint64_t i = 0; i < length; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    for (uint64_t k = 0; k < 8 && i + k < length; k++)
      out[i + k] = static_cast<char>(state >> (8 * k));
  }
  return out;
}

void write_file(const std::string& path, const std::string& bytes) {
  // The file is created or truncated. The ASSERT returns only from this helper, so callers wrap it
  // in ASSERT_NO_FATAL_FAILURE to stop too.
  std::ofstream file(path, std::ios::binary);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(file.good()) << path;
}

// A file of `length` bytes with data only in the listed (offset, size) pieces.
void write_sparse(const std::string& path, uint64_t length,
                  const std::vector<std::pair<uint64_t, uint64_t>>& pieces) {
  // Only the listed pieces are written; the gaps between them stay holes. The ftruncate sets the
  // length, so a hole at the end counts too. Each piece is seeded with path plus offset. With no
  // pieces, the file is one hole of `length` bytes.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  for (const auto& [offset, size] : pieces) {
    std::string bytes = pattern_bytes(path + std::to_string(offset), size);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
  }
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(length)), 0);
  close(fd);
}

void set_xattr(const std::string& path, const std::string& name, const std::string& value) {
  // lsetxattr sets the attribute on a symbolic link itself rather than on its target. Flags 0
  // either create the attribute or replace it.
  ASSERT_EQ(lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
      << path << " " << name << ": " << strerror(errno);
}

void set_past_times(const std::string& root) {
  // touch -h sets the times of symbolic links themselves. find also includes root, so every staged
  // entry gets the same fixed time, whenever staging ran.
  ASSERT_TRUE(shell("find " + sh_quote(root) + " -exec touch -h -d '2001-02-03 04:05:06.123456789' {} +"));
}

// The mix of file kinds every resize must carry over unchanged.
void stage_rich_content(const std::string& root, const image_recipe& recipe) {
  const uint64_t bs = static_cast<uint64_t>(recipe.block_size);
  // Block pointers are 4 bytes wide. For example, with 1 KiB blocks per_block is 256,
  // indirect_start is 12288 (after 12 direct blocks) and double_start is (12+256)*1024 = 274432.
  const uint64_t per_block = bs / 4;  // block pointers per indirect block
  const uint64_t indirect_start = 12 * bs;
  const uint64_t double_start = (12 + per_block) * bs;
  std::string data = root + "/data";
  ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((data + "/sizes").c_str(), 0755), 0);
  // The sizes sit on each side of the boundaries where a file first needs a second block, an
  // indirect block and (below) a double-indirect block.
  std::vector<uint64_t> sizes = {0, 1, 100, bs - 1, bs, bs + 1, indirect_start,
                                 indirect_start + 1, indirect_start + 5 * bs + 7};
  if (recipe.double_indirect) {
    sizes.push_back(double_start);
    sizes.push_back(double_start + 1);
    // With 1 KiB blocks this size is 274432+262144+3 bytes, one past what the first indirect block
    // under the double-indirect block maps.
    sizes.push_back(double_start + per_block * bs + 3);  // a second indirect block under the double one
  }
  for (uint64_t size : sizes) {
    std::string path = data + "/sizes/file-" + std::to_string(size);
    ASSERT_NO_FATAL_FAILURE(write_file(path, pattern_bytes(path, size)));
  }

  // Holes in the direct, indirect and double-indirect ranges.
  uint64_t sparse_end = recipe.double_indirect ? double_start + 3 * per_block * bs : indirect_start + 40 * bs;
  std::vector<std::pair<uint64_t, uint64_t>> pieces = {{0, 10}, {5 * bs + 3, bs}, {indirect_start + 9 * bs, 2 * bs}};
  if (recipe.double_indirect) pieces.push_back({double_start + per_block * bs + 17, 3 * bs});
  // This piece ends exactly at sparse_end, so the file's final block holds data rather than a
  // hole.
  pieces.push_back({sparse_end - 100, 100});
  ASSERT_NO_FATAL_FAILURE(write_sparse(data + "/sparse", sparse_end, pieces));
  ASSERT_NO_FATAL_FAILURE(write_sparse(data + "/hole-only", 20 * bs, {}));

  // Symbolic links kept in the inode and in a block of their own.
  ASSERT_EQ(symlink("sizes/file-100", (data + "/fast-link").c_str()), 0);
  // The target is over 150 bytes, longer than the 60 bytes of block pointers in the inode, so ext4
  // has to store it in a data block.
  std::string long_target = "sizes/" + std::string(150, 'n') + "/../file-1";
  ASSERT_EQ(symlink(long_target.c_str(), (data + "/slow-link").c_str()), 0);

  // One file under three names in three directories.
  ASSERT_EQ(mkdir((data + "/links").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((data + "/links/deeper").c_str(), 0750), 0);
  std::string original = data + "/links/original";
  // At 3*bs+5 bytes, the file ends 5 bytes into its fourth block.
  ASSERT_NO_FATAL_FAILURE(write_file(original, pattern_bytes(original, 3 * bs + 5)));
  ASSERT_EQ(link(original.c_str(), (data + "/links/deeper/second").c_str()), 0);
  ASSERT_EQ(link(original.c_str(), (data + "/third-name").c_str()), 0);

  // Extended attributes: these images use 128-byte inodes, so every
  // attribute lives in a block of its own that a resize may have to move.
  std::string tagged = data + "/tagged";
  ASSERT_NO_FATAL_FAILURE(write_file(tagged, pattern_bytes(tagged, 2 * bs)));
  ASSERT_NO_FATAL_FAILURE(set_xattr(tagged, "user.colour", "teal"));
  ASSERT_NO_FATAL_FAILURE(set_xattr(tagged, "user.blob", pattern_bytes("blob", bs / 3)));
  ASSERT_NO_FATAL_FAILURE(set_xattr(data + "/links", "user.dir-note", "a directory with attributes"));
  ASSERT_NO_FATAL_FAILURE(set_xattr(original, "trusted.origin", "hard-linked"));

  // Owners, permission bits and special files.
  std::string owned = data + "/owned";
  ASSERT_NO_FATAL_FAILURE(write_file(owned, pattern_bytes(owned, 700)));
  // Giving files other owners and making device nodes both need root, so staging must run as root.
  ASSERT_EQ(chown(owned.c_str(), 1234, 5678), 0);
  ASSERT_EQ(chmod(owned.c_str(), 04751), 0);
  ASSERT_EQ(mkdir((data + "/sticky").c_str(), 01777), 0);
  // chmod is repeated after mkdir, and at mknod below, because those calls apply the umask, which
  // would clear some of the requested mode bits.
  ASSERT_EQ(chmod((data + "/sticky").c_str(), 01777), 0);
  ASSERT_EQ(chown((data + "/sticky").c_str(), 42, 43), 0);
  ASSERT_EQ(mkfifo((data + "/pipe").c_str(), 0620), 0);
  ASSERT_EQ(mknod((data + "/null-device").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(chmod((data + "/null-device").c_str(), 0666), 0);
  ASSERT_EQ(mkdir((data + "/empty-dir").c_str(), 0700), 0);
}

namespace {

void stage_image_content(const std::string& root, const image_recipe& recipe) {
  // The mkdir must succeed, so the staging root must not exist yet.
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  // "0filler" sorts first, so mke2fs places it at the front of the image.
  if (recipe.filler_bytes) {
    std::string filler = root + "/0filler";
    ASSERT_EQ(mkdir(filler.c_str(), 0755), 0);
    // Integer division drops any remainder; for example, 1000 filler bytes over 3 files give 333
    // bytes each. filler_files must be nonzero whenever filler_bytes is.
    uint64_t each = recipe.filler_bytes / static_cast<uint64_t>(recipe.filler_files);
    for (int i = 0; i < recipe.filler_files; i++)
      ASSERT_NO_FATAL_FAILURE(write_file(filler + "/f" + std::to_string(i), std::string(each, 'F')));
  }
  if (recipe.rich_content) {
    ASSERT_NO_FATAL_FAILURE(stage_rich_content(root, recipe));
  }
  if (recipe.small_files) {
    std::string many = root + "/many";
    ASSERT_EQ(mkdir(many.c_str(), 0755), 0);
    for (int i = 0; i < recipe.small_files; i++) {
      std::string path = many + "/s" + std::to_string(i);
      // The size cycles by i%5 through 37, bs/2+37, bs+37, 3bs/2+37 and 2bs+37 bytes; with 1 KiB
      // blocks that is 37, 549, 1061, 1573 and 2085.
      uint64_t size = static_cast<uint64_t>(i % 5) * static_cast<uint64_t>(recipe.block_size) / 2 + 37;
      ASSERT_NO_FATAL_FAILURE(write_file(path, pattern_bytes(path, size)));
    }
  }
  if (recipe.large_dir_entries) {
    std::string big = root + "/large-directory";
    ASSERT_EQ(mkdir(big.c_str(), 0755), 0);
    for (int i = 0; i < recipe.large_dir_entries; i++) {
      std::string path = big + "/entry-with-a-longish-name-" + std::to_string(i);
      // Every third entry is a symbolic link to its own number; each other entry is a file of
      // (i%7)*61 bytes, from 0 to 366.
      if (i % 3 == 0)
        ASSERT_EQ(symlink(std::to_string(i).c_str(), path.c_str()), 0);
      else
        ASSERT_NO_FATAL_FAILURE(write_file(path, pattern_bytes(path, static_cast<uint64_t>(i % 7) * 61)));
    }
  }
  // Times are set last, once every entry exists, so no later step changes them.
  ASSERT_NO_FATAL_FAILURE(set_past_times(root));
}

uint64_t number_after(const std::string& text, const std::string& label) {
  // The label is matched only at the start of a line, which is why callers put a "\n" in front of
  // the dump. UINT64_MAX stands for a label that is absent.
  size_t at = text.find("\n" + label);
  if (at == std::string::npos) return UINT64_MAX;
  at += label.size() + 1;
  while (at < text.size() && text[at] == ' ') at++;
  return std::stoull(text.substr(at));
}

void parse_superblock(const std::string& text, geometry& geo) {
  // A missing field is a test failure and gives 0. Values are narrowed to 32 bits.
  auto field = [&](const std::string& label) -> uint32_t {
    uint64_t value = number_after(text, label);
    EXPECT_NE(value, UINT64_MAX) << "dumpe2fs shows no " << label;
    return value == UINT64_MAX ? 0 : static_cast<uint32_t>(value);
  };
  geo.block_size = field("Block size:");
  geo.blocks_count = field("Block count:");
  geo.first_data_block = field("First block:");
  geo.blocks_per_group = field("Blocks per group:");
  geo.inodes_per_group = field("Inodes per group:");
  geo.inode_blocks_per_group = field("Inode blocks per group:");
  geo.inodes_count = field("Inode count:");
  geo.free_inodes = field("Free inodes:");
  geo.free_blocks = field("Free blocks:");
  geo.r_blocks_count = field("Reserved block count:");
  // These fields are printed only for some filesystems; when one is absent, the geometry keeps its
  // default.
  uint64_t reserved_gdt = number_after(text, "Reserved GDT blocks:");
  if (reserved_gdt != UINT64_MAX) geo.reserved_gdt = static_cast<uint32_t>(reserved_gdt);
  uint64_t descriptor_size = number_after(text, "Group descriptor size:");
  if (descriptor_size != UINT64_MAX) geo.descriptor_size = static_cast<uint32_t>(descriptor_size);
  uint64_t first_meta_bg = number_after(text, "First meta block group:");
  if (first_meta_bg != UINT64_MAX) geo.first_meta_bg = static_cast<uint32_t>(first_meta_bg);
  uint64_t first_inode = number_after(text, "First inode:");
  if (first_inode != UINT64_MAX) geo.first_inode = static_cast<uint32_t>(first_inode);
  uint64_t overhead = number_after(text, "Overhead clusters:");
  // An overhead of -1 means dumpe2fs showed none; expect_resized_geometry skips the comparison for
  // any value of 0 or less.
  geo.overhead = overhead == UINT64_MAX ? -1 : static_cast<int64_t>(overhead);
  size_t at = text.find("Filesystem features:");
  if (at != std::string::npos) {
    size_t end = text.find('\n', at);
    // 20 is the length of "Filesystem features:". The list gets a space on each side, so a search
    // for " name " matches whole feature names only, for example " has_journal ext_attr ".
    geo.features = " " + text.substr(at + 20, end - at - 20) + " ";
  }
}

// Reads "A" or "A-B" at `at`; false when no number stands there.
bool read_range(const std::string& text, size_t& at, uint64_t& first, uint64_t& last) {
  // On success, `at` ends just past the last digit read. "A-" with no digit after the dash reads
  // as A alone, leaving `at` on the dash. For example, "12-40," gives 12 and 40, with `at` on the
  // comma.
  size_t begin = at;
  while (at < text.size() && isdigit(static_cast<unsigned char>(text[at]))) at++;
  if (at == begin) return false;
  first = last = std::stoull(text.substr(begin, at - begin));
  if (at + 1 < text.size() && text[at] == '-' && isdigit(static_cast<unsigned char>(text[at + 1]))) {
    size_t second = ++at;
    while (at < text.size() && isdigit(static_cast<unsigned char>(text[at]))) at++;
    last = std::stoull(text.substr(second, at - second));
  }
  return true;
}

// Counts the blocks of "<what> at A-B" (or "at A") in one dumpe2fs line.
uint64_t blocks_named(const std::string& line, const std::string& what, uint64_t* first = nullptr) {
  // For example, "Block bitmap at 260 (+259)" counts 1 and sets *first to 260, while "Group
  // descriptors at 2-3" counts 2.
  size_t at = line.find(what + " at ");
  if (at == std::string::npos) return 0;
  at += what.size() + 4;
  uint64_t a, b;
  if (!read_range(line, at, a, b)) return 0;
  if (first) *first = a;
  return b - a + 1;
}

}  // namespace

// The steps run in this order: stage the content in name.content, let mke2fs -d copy it into the
// image, extend the file, delete the filler with debugfs so the front becomes free, index
// directories, then require e2fsck to find the image clean. The image path is returned even after
// a failure, so callers check HasFailure.
std::string build_image(const temp_dir& dir, const std::string& name, const image_recipe& recipe) {
  std::string image = dir / name;
  std::string stage = dir / (name + ".content");
  stage_image_content(stage, recipe);
  // HasFatalFailure also catches ASSERTs that failed inside the staging helpers.
  if (testing::Test::HasFatalFailure()) return image;

  std::string bad_list;
  if (!recipe.bad_blocks.empty()) {
    bad_list = dir / (name + ".bad");
    std::string text;
    // mke2fs -l reads the bad block list as one block number per line.
    for (uint64_t b : recipe.bad_blocks) text += std::to_string(b) + "\n";
    write_file(bad_list, text);
  }
  std::string command = "mke2fs -q -F " + recipe.mkfs + " -d " + sh_quote(stage);
  if (!bad_list.empty()) command += " -l " + sh_quote(bad_list);
  command += " " + sh_quote(image) + " " + std::to_string(recipe.blocks) + " 2>&1";
  program_result made = capture(command);
  // mke2fs warns about 128-byte inodes; anything else on a success is fine too.
  EXPECT_EQ(made.status, 0) << command << "\n" << made.out;
  if (made.status != 0) {
    ADD_FAILURE() << "fixture " << name << " could not be made";
    return image;
  }
  if (recipe.file_bytes && recipe.stale_tail) {
    // Old contents where the filesystem will grow: whatever the resize does
    // not write itself (new inode tables, bitmaps) must not be taken from it.
    uint64_t tail = recipe.file_bytes - recipe.blocks * static_cast<uint64_t>(recipe.block_size);
    EXPECT_TRUE(shell("head -c " + std::to_string(tail) + " /dev/zero | tr '\\000' '\\245' >> " + sh_quote(image)));
  } else if (recipe.file_bytes) {
    // truncate extends the file with zeros, which it leaves as a hole.
    EXPECT_TRUE(shell("truncate -s " + std::to_string(recipe.file_bytes) + " " + sh_quote(image)));
  }

  // mke2fs placed "0filler" first, so deleting it frees the groups at the front and leaves the
  // rest of the content behind them.
  if (recipe.filler_bytes) {
    std::string script;
    for (int i = 0; i < recipe.filler_files; i++) script += "rm /0filler/f" + std::to_string(i) + "\n";
    script += "rmdir /0filler\n";
    std::string script_path = dir / (name + ".debugfs");
    write_file(script_path, script);
    program_result removed = capture("debugfs -w -f " + sh_quote(script_path) + " " + sh_quote(image) + " 2>&1");
    EXPECT_EQ(removed.status, 0) << removed.out;
  }
  if (recipe.index_directories) {
    // -D rebuilds every directory, indexing the large ones. Status 1 only reports that directories
    // were changed.
    program_result indexed = capture("e2fsck -fyD " + sh_quote(image) + " 2>&1");
    EXPECT_LE(indexed.status, 1) << indexed.out;  // 1: directories were optimised
  }
  // -n opens the image read-only, and any status other than 0 marks the fixture as bad.
  program_result checked = capture("e2fsck -fn " + sh_quote(image) + " 2>&1");
  EXPECT_EQ(checked.status, 0) << "fixture " << name << " is not clean:\n" << checked.out;
  if (checked.status != 0) ADD_FAILURE() << "bad fixture";
  // The staging tree is removed whether the check passed or not.
  shell("rm -rf " + sh_quote(stage));
  return image;
}

uint32_t geometry::group_count() const {
  // A blocks_per_group of 0 means the superblock could not be parsed. Otherwise this is a ceiling
  // division; for example, with 16885 blocks, first block 1 and 1024 per group, (16884+1023)/1024
  // gives 17 groups.
  if (blocks_per_group == 0) return 0;
  return (blocks_count - first_data_block + blocks_per_group - 1) / blocks_per_group;
}

geometry read_superblock(const std::string& image) {
  geometry geo;
  program_result dump = capture("dumpe2fs -h " + sh_quote(image) + " 2>/dev/null");
  EXPECT_EQ(dump.status, 0) << "dumpe2fs -h " << image;
  // dumpe2fs -h prints only the superblock, so the groups stay empty here. The leading "\n" lets
  // number_after match the first line.
  parse_superblock("\n" + dump.out, geo);
  return geo;
}

geometry read_layout(const std::string& image) {
  geometry geo;
  program_result dump = capture("dumpe2fs " + sh_quote(image) + " 2>/dev/null");
  EXPECT_EQ(dump.status, 0) << "dumpe2fs " << image;
  parse_superblock("\n" + dump.out, geo);
  // Bitmaps and inode tables may lie in another group than the one they
  // serve (flex_bg packs them), and a packed table may cross into the
  // next group: they are counted where they lie once every group is known.
  std::vector<std::pair<uint64_t, uint64_t>> placed;  // first block, count
  std::istringstream lines(dump.out);
  std::string line;
  while (std::getline(lines, line)) {
    // A "Group N: (Blocks A-B)" line starts a new group, and the lines after it describe that
    // group until the next such line.
    if (line.rfind("Group ", 0) == 0 && line.find(": (Blocks ") != std::string::npos) {
      group_layout group;
      size_t at = line.find(": (Blocks ") + 10;
      read_range(line, at, group.first, group.last);
      geo.groups.push_back(group);
      continue;
    }
    if (geo.groups.empty()) continue;
    group_layout& group = geo.groups.back();
    // This is the indented "N free blocks, M free inodes, ..." line; stoull reads its leading
    // count.
    if (line.find(" free blocks, ") != std::string::npos && line.rfind("  ", 0) == 0) {
      group.free_blocks = std::stoull(line.substr(2));
      continue;
    }
    // Separators such as ", " are skipped one character at a time, and every range found is
    // appended in order.
    for (auto [label, ranges] : {std::pair{"  Free inodes:", &group.free_inodes},
                                 std::pair{"  Free blocks:", &group.free_ranges}}) {
      if (line.rfind(label, 0) != 0) continue;
      size_t at = strlen(label);
      while (at < line.size()) {
        uint64_t a, b;
        if (read_range(line, at, a, b))
          ranges->push_back({a, b});
        else
          at++;
      }
    }
    // Superblock copies, descriptors and reserved GDT blocks are counted in the group whose line
    // names them. " at " follows the label, so "Group descriptor at" never matches the plural
    // form, and each line is counted once.
    group.metadata_blocks += blocks_named(line, "superblock");
    group.metadata_blocks += blocks_named(line, "Group descriptors");
    group.metadata_blocks += blocks_named(line, "Group descriptor");
    group.metadata_blocks += blocks_named(line, "Reserved GDT blocks");
    for (auto [what, first] : {std::pair{"Block bitmap", &group.block_bitmap},
                               std::pair{"Inode bitmap", &group.inode_bitmap},
                               std::pair{"Inode table", &group.inode_table}}) {
      // blocks_named also stores the first block in the group's field; the range is kept to be
      // shared out after the loop.
      uint64_t count = blocks_named(line, what, first);
      if (count) placed.push_back({*first, count});
    }
  }
  // The number of groups listed must match the count derived from the superblock.
  EXPECT_EQ(geo.groups.size(), geo.group_count()) << "group listing of " << image;
  for (auto [block, count] : placed) {
    // A range is split at group ends: here = min(end, last+1) - block. For example, a table at
    // 1020 of 10 blocks (1024 per group, first block 1) gives 4 blocks to group 0 and 6 to group
    // 1. Parts below the first data block or past the last group are dropped.
    for (uint64_t end = block + count; block < end && block >= geo.first_data_block;) {
      uint64_t index = (block - geo.first_data_block) / geo.blocks_per_group;
      if (index >= geo.groups.size()) break;
      uint64_t here = std::min(end, geo.groups[index].last + 1) - block;
      geo.groups[index].metadata_blocks += here;
      block += here;
    }
  }
  return geo;
}

uint64_t metadata_overhead(const geometry& layout) {
  // Blocks before the first data block (block 0 with 1 KiB blocks) belong to no group but count as
  // overhead.
  uint64_t total = layout.first_data_block;
  for (const auto& group : layout.groups) total += group.metadata_blocks;
  return total;
}

// Groups run from first_group up to, but not including, end_group, clipped to the groups listed.
// In each group, used data blocks are the group's size less its free and metadata blocks.
uint64_t data_blocks_in(const geometry& layout, size_t first_group, size_t end_group) {
  uint64_t total = 0;
  for (size_t i = first_group; i < end_group && i < layout.groups.size(); i++) {
    const auto& g = layout.groups[i];
    total += (g.last - g.first + 1) - g.free_blocks - g.metadata_blocks;
  }
  return total;
}

uint64_t free_blocks_in(const geometry& layout, size_t first_group, size_t end_group) {
  uint64_t total = 0;
  for (size_t i = first_group; i < end_group && i < layout.groups.size(); i++)
    total += layout.groups[i].free_blocks;
  return total;
}

uint64_t free_inodes_in(const geometry& layout, size_t first_group, size_t end_group) {
  uint64_t total = 0;
  for (size_t i = first_group; i < end_group && i < layout.groups.size(); i++)
    for (const auto& [a, b] : layout.groups[i].free_inodes) total += b - a + 1;
  return total;
}

// Inode number of `path` in the image, 0 when debugfs does not find it.
uint64_t inode_number(const std::string& image, const std::string& path) {
  program_result stat = capture("debugfs -R " + sh_quote("stat " + path) + " " + sh_quote(image) + " 2>/dev/null");
  size_t at = stat.out.find("Inode: ");
  // debugfs stat prints "Inode: N"; when the path is not found that text is absent, and the result
  // is 0.
  return at == std::string::npos ? 0 : std::stoull(stat.out.substr(at + 7));
}

// For example, 1024-byte blocks with 32-byte descriptors hold 32 descriptors per block, and
// 4096-byte blocks with 64-byte descriptors hold 64.
uint32_t descriptors_per_block(const geometry& geo) { return geo.block_size / geo.descriptor_size; }

namespace {

// As a set, two feature lists compare equal whatever their order and spacing.
std::set<std::string> feature_set(const std::string& features) {
  std::istringstream words(features);
  std::set<std::string> set;
  for (std::string word; words >> word;) set.insert(word);
  return set;
}

}  // namespace

bool has_super_copy(const geometry& geo, uint64_t group) {
  // Without sparse_super every group holds a copy. With it, only groups 0 and 1 and powers of 3, 5
  // and 7 do; for example, 9 and 25 do, while 15 and every even group above 1 do not.
  if (group <= 1 || geo.features.find(" sparse_super ") == std::string::npos) return true;
  if (group % 2 == 0) return false;
  for (uint64_t base : {3, 5, 7}) {
    // The power is multiplied up until it reaches or passes the group, so a match means the group
    // is an exact power.
    uint64_t power = base;
    while (power < group) power *= base;
    if (power == group) return true;
  }
  return false;
}

// With meta_bg, only first_meta_bg changes, capped at the new number of descriptor blocks.
descriptor_plan planned_descriptors(const geometry& geo, uint64_t groups) {
  const int64_t per_desc_block = descriptors_per_block(geo);
  const int64_t old_desc = (static_cast<int64_t>(geo.group_count()) + per_desc_block - 1) / per_desc_block;
  const int64_t new_desc = (static_cast<int64_t>(groups) + per_desc_block - 1) / per_desc_block;
  descriptor_plan plan;
  plan.desc_blocks = static_cast<uint64_t>(new_desc);
  if (geo.features.find(" meta_bg ") != std::string::npos) {
    plan.meta_bg = true;
    plan.first_meta_bg = std::min<uint64_t>(geo.first_meta_bg, plan.desc_blocks);
    return plan;
  }
  const bool resize_inode = geo.features.find(" resize_inode ") != std::string::npos;
  if (resize_inode) {
    // Reserved GDT blocks shrink by as many blocks as the descriptor table grows, and grow by as
    // many as it shrinks, kept within 0 to block_size/4. For example, 256 reserved blocks with 1
    // old and 3 new descriptor blocks become 254.
    int64_t reserved = static_cast<int64_t>(geo.reserved_gdt) + old_desc - new_desc;
    plan.reserved_gdt =
        static_cast<uint32_t>(std::max<int64_t>(0, std::min<int64_t>(reserved, geo.block_size / 4)));
  }
  // This is what one group must hold: a superblock, the descriptors, the reserved GDT blocks and,
  // without flex_bg, two bitmaps and an inode table. When that does not fit, the plan switches to
  // meta_bg with no reserved GDT blocks, starting meta groups after the old table and its
  // reservation.
  uint64_t needed = 1 + plan.desc_blocks + plan.reserved_gdt;
  if (geo.features.find(" flex_bg ") == std::string::npos) needed += 2 + geo.inode_blocks_per_group;
  if (needed <= geo.blocks_per_group) return plan;
  plan.reserved_gdt = 0;
  plan.meta_bg = plan.switched = true;
  plan.first_meta_bg = std::min<uint64_t>(old_desc + (resize_inode ? geo.reserved_gdt : 0), plan.desc_blocks);
  return plan;
}

// The loop drops a partial last group too short for its own metadata plus 50 blocks, cutting the
// size to the group boundary, and then plans again. For example, with 1024 blocks per group and 64
// inode-table blocks, a last group without a superblock copy needs 66 blocks, so a remainder of
// 100 blocks (under 116) is dropped.
uint32_t planned_size(const geometry& geo, uint64_t requested) {
  const uint64_t per_desc_block = descriptors_per_block(geo);
  uint64_t size = requested;
  for (;;) {
    if (size <= geo.first_data_block) return 0;
    uint64_t span = size - geo.first_data_block;
    uint64_t groups = (span + geo.blocks_per_group - 1) / geo.blocks_per_group;
    descriptor_plan plan = planned_descriptors(geo, groups);
    // What the last group holds itself.
    const uint64_t last = groups - 1;
    const bool super_copy = has_super_copy(geo, last);
    uint64_t overhead = (super_copy ? 1 : 0) + 2 + geo.inode_blocks_per_group;
    // Outside the meta_bg range, a group with a superblock copy also holds the descriptors, or the
    // blocks before the first meta group. Inside that range, only the first, second and last group
    // of each meta group hold one descriptor block.
    if (!plan.meta_bg || last / per_desc_block < plan.first_meta_bg) {
      if (super_copy) overhead += plan.meta_bg ? plan.first_meta_bg : plan.desc_blocks + plan.reserved_gdt;
    } else {
      const uint64_t position = last % per_desc_block;
      if (position == 0 || position == 1 || position == per_desc_block - 1) overhead += 1;
    }
    uint64_t rem = span % geo.blocks_per_group;
    // When even a single group cannot hold its own metadata, no size is possible, and the result
    // is 0.
    if (groups == 1 && rem > 0 && rem < overhead) return 0;
    if (rem > 0 && rem < overhead + 50) {
      size -= rem;
      continue;
    }
    return static_cast<uint32_t>(size);
  }
}

uint32_t planned_reserved_gdt(const geometry& geo, uint64_t groups) {
  return planned_descriptors(geo, groups).reserved_gdt;
}

std::string planned_features(const geometry& geo, uint64_t groups) {
  // When the plan switches, resize_inode is replaced by meta_bg. The set yields the names sorted,
  // in the same space-padded form that parse_superblock makes.
  if (!planned_descriptors(geo, groups).switched) return geo.features;
  std::set<std::string> features = feature_set(geo.features);
  features.erase("resize_inode");
  features.insert("meta_bg");
  std::string out = " ";
  for (const auto& feature : features) out += feature + " ";
  return out;
}

uint32_t planned_reserved(const geometry& geo, uint32_t new_size) {
  // The percentage is truncated to a whole number first. For example, 844 reserved of 16885 blocks
  // gives 4%, so a new size of 10000 keeps 400 reserved blocks.
  uint64_t percent = static_cast<uint64_t>(geo.r_blocks_count) * 100 / geo.blocks_count;
  return static_cast<uint32_t>(static_cast<uint64_t>(new_size) * percent / 100);
}

program_result run_regauge(const std::string& image, const std::string& operand,
                           const std::vector<std::string>& options) {
  // Options come before the image and the operand comes last; an empty operand is left out, as
  // with -M or -P alone.
  std::vector<std::string> args = {regauge_path()};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(image);
  if (!operand.empty()) args.push_back(operand);
  return run_program(args, as_regauge());
}

void expect_resized_geometry(const geometry& before, const geometry& after, uint32_t expected,
                             uint64_t unmoved_overhead) {
  EXPECT_EQ(after.blocks_count, expected);
  // Inodes per group never change, so the inode count follows the new number of groups.
  EXPECT_EQ(after.inodes_count, after.group_count() * before.inodes_per_group);
  EXPECT_EQ(after.r_blocks_count, planned_reserved(before, expected));
  // An overhead of 0 or less means none is recorded, so it is not compared. unmoved_overhead adds
  // metadata outside the groups' own blocks that the caller knows of.
  EXPECT_TRUE(after.overhead <= 0 ||
              static_cast<uint64_t>(after.overhead) == metadata_overhead(after) + unmoved_overhead)
      << "stale overhead " << after.overhead << ", the new layout has "
      << metadata_overhead(after) + unmoved_overhead;
  EXPECT_EQ(feature_set(after.features), feature_set(planned_features(before, after.group_count())));
  EXPECT_EQ(after.reserved_gdt, planned_reserved_gdt(before, after.group_count()));
}

std::vector<uint64_t> bad_block_list(const std::string& image) {
  // dumpe2fs -b prints only the bad block list, one number per line.
  program_result dump = capture("dumpe2fs -b " + sh_quote(image) + " 2>/dev/null");
  EXPECT_EQ(dump.status, 0);
  std::vector<uint64_t> blocks;
  std::istringstream lines(dump.out);
  uint64_t b;
  while (lines >> b) blocks.push_back(b);
  return blocks;
}

std::map<std::string, std::string> snapshot(const std::string& image, bool inode_numbers) {
  std::vector<std::string> args = {snapshot_path(), image};
  // -i asks the snapshot program to list inode numbers as well, so a renumbered inode changes that
  // file's line.
  if (inode_numbers) args.insert(args.begin() + 1, "-i");
  program_result listing = run_program(args);
  EXPECT_EQ(listing.status, 0) << "listing " << image << ": " << listing.err;
  std::map<std::string, std::string> files;
  std::istringstream lines(listing.out);
  std::string line;
  while (std::getline(lines, line)) files[line.substr(0, line.find(' '))] = line;
  EXPECT_FALSE(files.empty()) << "no files listed in " << image;
  return files;
}

void expect_same_files(const std::map<std::string, std::string>& before,
                       const std::map<std::string, std::string>& after) {
  // Both directions are checked: a path lost after the resize, and a path that was not there
  // before.
  for (const auto& [path, line] : before) {
    auto found = after.find(path);
    if (found == after.end())
      ADD_FAILURE() << "lost " << path << " (was: " << line << ")";
    else
      EXPECT_EQ(found->second, line) << "changed " << path;
  }
  for (const auto& [path, line] : after)
    if (!before.count(path)) ADD_FAILURE() << "appeared " << line;
}

void expect_fsck_clean(const std::string& image) {
  program_result checked = capture("e2fsck -fn " + sh_quote(image) + " 2>&1");
  EXPECT_EQ(checked.status, 0) << "e2fsck -fn " << image << ":\n" << checked.out;
}

std::string image_bytes(const std::string& path) {
  // The whole image is read into memory for a byte-for-byte comparison.
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

std::string banner() {
  return std::string("regauge ") + FERRULE_VERSION + " (" + FERRULE_RELEASE_DATE + ")\n";
}

std::string report(long code, const std::string& text) {
  // The static initialiser registers the ext2 error table once, on the first call, before
  // error_message is used.
  static bool registered = [] {
    initialize_ext2_error_table();
    return true;
  }();
  (void)registered;
  std::string out = "regauge: ";
  // A code of 0 adds no library message, giving just "regauge: text" and a newline.
  if (code) out += std::string(error_message(code)) + " ";
  return out + text + "\n";
}
