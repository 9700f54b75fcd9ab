// Damaged filesystems whose clean flag is set, as latent corruption looks to
// a resize: each is refused before anything is written, with the damage
// named, and the image stays byte for byte what it was; the same image
// undamaged resizes cleanly with the same request.  Then the refusals and
// failures that come after an image file was lengthened for a grow.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

extern "C" {
#include <et/com_err.h>
#include <ext2fs/ext2_err.h>
}

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

std::string debugfs(const std::string& image, const std::string& request) {
  return capture("debugfs -R " + sh_quote(request) + " " + sh_quote(image) + " 2>/dev/null").out;
}

void debugfs_write(const std::string& image, const std::string& request) {
  program_result run = capture("debugfs -w -R " + sh_quote(request) + " " + sh_quote(image) + " 2>&1");
  EXPECT_EQ(run.status, 0) << request << ": " << run.out;
}

// The number that follows `label` in `text`.
uint64_t number_after(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  if (at == std::string::npos || text.find_first_of("0123456789", at + label.size()) != at + label.size()) {
    ADD_FAILURE() << "no number after \"" << label << "\" in:\n" << text;
    return 0;
  }
  return std::stoull(text.substr(at + label.size()));
}

uint32_t inode_of(const std::string& image, const std::string& path) {
  return static_cast<uint32_t>(number_after(debugfs(image, "stat " + path), "Inode: "));
}

uint64_t block_of(const std::string& image, const std::string& path, int logical) {
  return number_after(debugfs(image, "bmap " + path + " " + std::to_string(logical)), "");
}

uint64_t indirect_block_of(const std::string& image, const std::string& path) {
  return number_after(debugfs(image, "stat " + path), "(IND):");
}

// Writes a little-endian 32-bit value at byte `offset` of the image.
void poke32(const std::string& image, uint64_t offset, uint32_t value) {
  unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                            static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  int fd = open(image.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << image;
  EXPECT_EQ(pwrite(fd, bytes, 4, static_cast<off_t>(offset)), 4);
  close(fd);
}

// 1 KiB blocks: the superblock sits in block 1, the primary descriptors
// (plain layout and the first meta group alike) in block 2.
constexpr uint64_t superblock_offset = 1024;
constexpr uint64_t descriptor_offset = 2048;
constexpr uint64_t descriptor_size = 32;
constexpr uint64_t first_data_block_field = 20;

const std::string shrunk_file = "/data/sizes/file-1025";
const std::string indirect_file = "/data/sizes/file-17415";  // 12 + 5 blocks and a bit
const std::string owned_file = "/data/owned";

std::string damaged(const std::string& problem) {
  return "The filesystem on @ is damaged: " + problem + ".\nPlease run 'e2fsck -f @' first.\n\n";
}

std::string block_text(uint64_t block) { return "block " + std::to_string(block); }
std::string inode_text(uint32_t inode) { return "inode " + std::to_string(inode); }

struct damage {
  std::string name;
  std::string mkfs;
  std::string request;
  // Damages the image; returns the problem regauge must name.
  std::function<std::string(const std::string& image)> apply;
};

std::vector<damage> damages() {
  const std::string plain = "-t ext2 -O ^resize_inode -I 128 -b 1024 -g 1024";
  const std::string meta_bg = "-t ext2 -O ^resize_inode,meta_bg -I 128 -b 1024 -g 1024";
  std::vector<damage> list;
  // A freed block is what the allocator hands out as the destination of a
  // moved block: the file's data would be overwritten.
  list.push_back({"data_block_marked_free", plain, "3000", [](const std::string& image) {
                    uint64_t block = block_of(image, shrunk_file, 0);
                    debugfs_write(image, "freeb " + std::to_string(block));
                    return block_text(block) + " of " + inode_text(inode_of(image, shrunk_file)) +
                           " is marked free in the block bitmap";
                  }});
  list.push_back({"block_mapped_twice", plain, "3000", [](const std::string& image) {
                    uint64_t block = block_of(image, owned_file, 0);
                    debugfs_write(image, "sif " + shrunk_file + " block[0] " + std::to_string(block));
                    uint32_t later = std::max(inode_of(image, shrunk_file), inode_of(image, owned_file));
                    return block_text(block) + " of " + inode_text(later) + " is also used by another inode";
                  }});
  list.push_back({"indirect_block_entry_outside", plain, "3000", [](const std::string& image) {
                    poke32(image, indirect_block_of(image, indirect_file) * 1024 + 8, 0xFFFFFF);
                    return block_text(0xFFFFFF) + " of " + inode_text(inode_of(image, indirect_file)) +
                           " lies outside the filesystem";
                  }});
  list.push_back({"indirect_block_pointer_outside", plain, "3000", [](const std::string& image) {
                    debugfs_write(image, "sif " + indirect_file + " block[IND] 5000000");
                    return block_text(5000000) + " of " + inode_text(inode_of(image, indirect_file)) +
                           " lies outside the filesystem";
                  }});
  list.push_back({"inode_marked_free", plain, "3000", [](const std::string& image) {
                    debugfs_write(image, "freei " + owned_file);
                    return inode_text(inode_of(image, owned_file)) +
                           " is in use but marked free in the inode bitmap";
                  }});
  list.push_back({"inode_table_block_marked_free", plain, "3000", [](const std::string& image) {
                    uint64_t table = read_layout(image).groups.at(1).inode_table;
                    debugfs_write(image, "freeb " + std::to_string(table + 3));
                    return "metadata " + block_text(table + 3) + " is marked free in the block bitmap";
                  }});
  // Only the primary descriptor block is damaged; e2fsck would read a backup.
  for (const auto& [name, mkfs] : {std::pair{"plain", plain}, std::pair{"meta_bg", meta_bg}}) {
    list.push_back({std::string("primary_descriptor_damaged_") + name, mkfs, "6000",
                    [](const std::string& image) {
                      poke32(image, descriptor_offset + descriptor_size, 5);  // group 1's block bitmap
                      return std::string("the group descriptors are damaged (") +
                             error_message(EXT2_ET_GDESC_BAD_BLOCK_MAP) + ")";
                    }});
  }
  // A grow that moves nothing still writes every group's bitmaps where the
  // descriptors say they are: here over a file's block.
  list.push_back({"block_bitmap_in_a_file", plain, "8193", [](const std::string& image) {
                    uint64_t block = block_of(image, shrunk_file, 0);
                    poke32(image, descriptor_offset, static_cast<uint32_t>(block));  // group 0's block bitmap
                    return block_text(block) + " of " + inode_text(inode_of(image, shrunk_file)) +
                           " holds the filesystem's own metadata";
                  }});
  // The library's bitmap reader overran its buffer on this one.
  list.push_back({"first_data_block_impossible", plain, "3000", [](const std::string& image) {
                    poke32(image, superblock_offset + first_data_block_field, 25);
                    return std::string("the first data block is 25; with 1024-byte blocks it must be 1");
                  }});
  return list;
}

class damaged_image : public testing::Test {
 public:
  explicit damaged_image(damage d) : d(std::move(d)) {}
  void TestBody() override;

 private:
  damage d;
};

void damaged_image::TestBody() {
  temp_dir dir;
  image_recipe recipe;
  recipe.mkfs = d.mkfs;
  recipe.blocks = 4097;
  recipe.double_indirect = false;
  recipe.small_files = 10;
  std::string image = build_image(dir, "fs.img", recipe);
  ASSERT_FALSE(HasFailure());
  std::string pristine = dir / "pristine.img";
  ASSERT_TRUE(shell("cp " + sh_quote(image) + " " + sh_quote(pristine)));

  std::string problem = d.apply(image);
  ASSERT_FALSE(HasFailure());
  std::string bytes = image_bytes(image);
  program_result run = run_program({regauge_path(), image, d.request}, as_regauge());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, banner() + with_image(damaged(problem), image));
  EXPECT_TRUE(image_bytes(image) == bytes) << "the damaged image changed";

  // -f skips the clean-state and size checks, not this one.
  run = run_program({regauge_path(), "-f", image, d.request}, as_regauge());
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(image_bytes(image) == bytes) << "the damaged image changed under -f";

  auto files = snapshot(pristine);
  geometry before = read_superblock(pristine);
  run = run_program({regauge_path(), pristine, d.request}, as_regauge());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, banner());
  expect_fsck_clean(pristine);
  expect_backups_consistent(pristine);
  EXPECT_EQ(read_superblock(pristine).blocks_count, planned_size(before, std::stoull(d.request)));
  expect_same_files(files, snapshot(pristine));
}

const bool damages_registered = [] {
  for (const damage& row : damages())
    testing::RegisterTest("damaged_image", row.name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          [row]() -> testing::Test* { return new damaged_image(row); });
  return true;
}();

// Runs that stop after the old code had lengthened the image file for a
// grow (and, for a failure inside the resize, written the new groups'
// inode tables): the file keeps its length and every byte.
struct late_stop {
  std::string name;
  std::string setup;  // shell commands run in $DIR; they leave $DIR/fs.img
  std::string request;
  int status;
  std::string out;  // "@" stands for the image path
  std::string err;  // after the banner
};

std::vector<late_stop> late_stops() {
  const std::string small_image =
      "mkdir c && head -c 20000 /dev/urandom > c/f && "
      "mke2fs -q -F -t ext2 -O ^resize_inode -I 128 -b 1024 -g 1024 -d c fs.img 4097 2>/dev/null";
  const std::string resizing = "Resizing the filesystem on @ to 16641 (1k) blocks.\n";
  return {
      // Every group but the added one is full (55 files of 49 blocks, 494
      // of one), and a third descriptor block displaces 64 block bitmaps
      // whose new places hold data: the added group's 50 free blocks cannot
      // take it all.
      {"allocator_runs_dry_during_a_grow",
       "mkdir -p c/small && head -c 2759680 /dev/zero | tr '\\000' x | split -b 50176 - c/f && "
       "head -c 505856 /dev/zero | tr '\\000' y | split -a 3 -b 1024 - c/small/s && "
       "mke2fs -q -F -t ext2 -O ^resize_inode,^sparse_super -I 128 -b 1024 -g 256 -N 102400 -d c "
       "fs.img 16385 2>/dev/null",
       "16641", 1, resizing, report(ENOSPC, "while trying to resize @")},
      // The superblock counts more free inodes than there are.
      {"inode_count_refused_during_a_grow",
       small_image + " && debugfs -w -R 'ssv free_inodes_count 99999' fs.img",
       "8000", 1, "Resizing the filesystem on @ to 8000 (1k) blocks.\n",
       report(ENOSPC, "while trying to resize @")},
      {"damaged_descriptor_refused_for_a_grow",
       small_image + " && printf '\\005\\000\\000\\000' | dd of=fs.img bs=1 seek=2080 conv=notrunc",
       "8000", 1, "",
       damaged(std::string("the group descriptors are damaged (") +
               error_message(EXT2_ET_GDESC_BAD_BLOCK_MAP) + ")")},
      // An image cut short: it already has the size asked for.
      {"already_that_size_on_a_short_image", small_image + " && truncate -s 3000K fs.img", "4097", 0, "",
       "The filesystem is already 4097 blocks long.  Nothing to do!\n\n"},
  };
}

class stopped_after_extension : public testing::Test {
 public:
  explicit stopped_after_extension(late_stop s) : s(std::move(s)) {}
  void TestBody() override;

 private:
  late_stop s;
};

void stopped_after_extension::TestBody() {
  temp_dir dir;
  program_result made = capture("cd " + sh_quote(dir.path) + " && " + s.setup + " >/dev/null 2>&1");
  ASSERT_EQ(made.status, 0) << made.err;
  std::string image = dir / "fs.img";
  std::string bytes = image_bytes(image);
  program_result run = run_program({regauge_path(), image, s.request}, as_regauge());
  EXPECT_EQ(run.status, s.status);
  EXPECT_EQ(run.out, with_image(s.out, image));
  EXPECT_EQ(run.err, banner() + with_image(s.err, image));
  std::string after = image_bytes(image);
  EXPECT_EQ(after.size(), bytes.size()) << "the image file changed length";
  EXPECT_TRUE(after == bytes) << "the image changed";
}

const bool late_stops_registered = [] {
  for (const late_stop& row : late_stops())
    testing::RegisterTest("stopped_after_extension", row.name.c_str(), nullptr, nullptr, __FILE__,
                          __LINE__, [row]() -> testing::Test* { return new stopped_after_extension(row); });
  return true;
}();

}  // namespace
