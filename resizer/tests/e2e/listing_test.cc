// The file listing is what every resize case compares; these checks make
// sure it notices the damage a faulty resize would do.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

TEST(listing, notices_changed_contents_owners_links_and_attributes) {
  temp_dir dir;
  image_recipe recipe;
  recipe.mkfs = "-t ext2 -O ^resize_inode -I 128 -b 1024";
  recipe.blocks = 4096;
  recipe.double_indirect = false;
  std::string image = build_image(dir, "fs.img", recipe);
  ASSERT_FALSE(HasFailure());
  auto before = snapshot(image);
  ASSERT_TRUE(before.count("/data/sizes/file-17415"));
  ASSERT_TRUE(before.count("/data/tagged"));

  // One byte in the indirect range of a file, an owner, a link count and an
  // attribute value, each changed behind the filesystem's back.
  program_result block = capture("debugfs -R 'bmap /data/sizes/file-17415 13' " + sh_quote(image) + " 2>/dev/null");
  ASSERT_EQ(block.status, 0);
  uint64_t physical = std::stoull(block.out);
  ASSERT_GT(physical, 0u);
  // The byte is inverted, so it differs whatever the file held there.
  {
    int fd = open(image.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const off_t offset = static_cast<off_t>(physical * 1024 + 5);
    unsigned char byte = 0;
    ASSERT_EQ(pread(fd, &byte, 1, offset), 1);
    byte = static_cast<unsigned char>(~byte);
    ASSERT_EQ(pwrite(fd, &byte, 1, offset), 1);
    close(fd);
  }
  ASSERT_TRUE(shell("debugfs -w -R 'sif /data/owned uid 99' " + sh_quote(image) + " >/dev/null 2>&1"));
  ASSERT_TRUE(shell("debugfs -w -R 'sif /data/links/original links_count 2' " + sh_quote(image) + " >/dev/null 2>&1"));
  ASSERT_TRUE(shell("debugfs -w -R 'ea_set /data/tagged user.colour red' " + sh_quote(image) + " >/dev/null 2>&1"));
  auto after = snapshot(image);

  std::vector<std::string> changed;
  for (const auto& [path, line] : before)
    if (!after.count(path) || after.at(path) != line) changed.push_back(path);
  EXPECT_EQ(changed, (std::vector<std::string>{"/data/links/deeper/second", "/data/links/original",
                                               "/data/owned", "/data/sizes/file-17415", "/data/tagged",
                                               "/data/third-name"}));
}

// A resize that loses an extent's unwritten flag makes whatever the blocks
// hold readable; on a fresh image they hold zeros, so only the count of
// unwritten bytes tells.
TEST(listing, notices_an_unwritten_extent_made_written) {
  temp_dir dir;
  std::string image = dir / "fs.img";
  std::string mount_point = dir / "mnt";
  ASSERT_TRUE(shell("mke2fs -q -F -t ext4 -O ^metadata_csum -b 1024 " + sh_quote(image) +
                    " 8192 >/dev/null 2>&1 && mkdir " + sh_quote(mount_point)));
  program_result made = run_program({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                     "mount -o loop \"$1\" \"$2\" && fallocate -l 64KiB \"$2/preallocated\" && "
                                     "umount \"$2\"",
                                     "sh", image, mount_point});
  ASSERT_EQ(made.status, 0) << made.err;
  auto before = snapshot(image);
  ASSERT_TRUE(before.count("/preallocated"));
  EXPECT_NE(before["/preallocated"].find(" data=65536 unwritten=65536 "), std::string::npos)
      << before["/preallocated"];

  // The inode's one extent: its length word carries the unwritten bit.
  program_result word = capture("debugfs -R 'stat /preallocated' " + sh_quote(image) + " 2>/dev/null");
  ASSERT_NE(word.out.find("[u]"), std::string::npos) << word.out;
  ASSERT_TRUE(shell("debugfs -w -R 'sif /preallocated block[4] 64' " + sh_quote(image) + " >/dev/null 2>&1"));
  auto after = snapshot(image);
  ASSERT_TRUE(after.count("/preallocated"));
  EXPECT_NE(after["/preallocated"].find(" data=65536 unwritten=0 "), std::string::npos) << after["/preallocated"];
  EXPECT_NE(after["/preallocated"], before["/preallocated"]);
}

}  // namespace
