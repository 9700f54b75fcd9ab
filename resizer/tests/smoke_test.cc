// A quick end-to-end run of the built program: an image whose files sit in
// the groups a shrink removes is grown, then shrunk below them; the checker
// must find it clean and every file must read back unchanged.
#include <gtest/gtest.h>

#include <string>

#include "testing/run_program.h"
#include "testing/temp_dir.h"

namespace {

// 32 groups of 1024 blocks and 16 inodes.  A 20 MB filler and 200 empty
// files are written first and removed last, so the files under /real end
// up in high blocks and in inodes of high groups.
bool make_fixture(const temp_dir& dir) {
  std::string d = dir.path;
  return shell("set -e; cd " + d +
               "; mkdir src; head -c 13000 /dev/urandom > src/indirect;"
               " head -c 300000 /dev/urandom > src/double_indirect; : > src/empty;"
               " head -c 900 /dev/urandom > src/small; ln -s small src/link;"
               " head -c 20000000 /dev/urandom > filler;"
               " mke2fs -q -F -t ext2 -O ^resize_inode -b 1024 -g 1024 -N 512 fs.img 32M;"
               " { echo 'write filler filler'; echo 'mkdir spare';"
               "   for i in $(seq 1 200); do echo \"write /dev/null spare/f$i\"; done;"
               "   echo 'mkdir real';"
               "   for f in indirect double_indirect empty small; do echo \"write src/$f real/$f\"; done;"
               "   echo 'symlink real/link small'; echo 'rm filler';"
               "   for i in $(seq 1 200); do echo \"rm spare/f$i\"; done; echo 'rmdir spare';"
               " } > script; debugfs -w -f script fs.img >/dev/null 2>&1;"
               " e2fsck -fy fs.img >/dev/null 2>&1 || true; e2fsck -fn fs.img >/dev/null 2>&1");
}

program_result regauge(const std::vector<std::string>& args) {
  std::vector<std::string> command{REGAUGE_PATH};
  command.insert(command.end(), args.begin(), args.end());
  return run_program(command, run_options{"", "", {"LC_ALL=C"}, ""});
}

TEST(smoke, grow_then_shrink_keeps_the_filesystem_clean_and_the_files_intact) {
  temp_dir dir;
  ASSERT_TRUE(make_fixture(dir));
  const std::string image = dir / "fs.img";

  auto grow = regauge({"-p", image, "48M"});
  ASSERT_EQ(grow.status, 0) << grow.err;
  EXPECT_NE(grow.out.find("Begin pass 1 (max = 16)\n"), std::string::npos) << grow.out;
  EXPECT_NE(grow.out.find("is now 49152 blocks long"), std::string::npos) << grow.out;
  EXPECT_TRUE(shell("e2fsck -fn " + image + " >/dev/null 2>&1"));

  auto shrink = regauge({"-d", "6", image, "12000"});
  ASSERT_EQ(shrink.status, 0) << shrink.err;
  EXPECT_NE(shrink.out.find("Moving "), std::string::npos) << "no block moved:\n" << shrink.out;
  EXPECT_NE(shrink.out.find("Inode moved "), std::string::npos) << "no inode moved:\n" << shrink.out;
  EXPECT_NE(shrink.out.find("Inode translate (dir="), std::string::npos) << shrink.out;
  EXPECT_TRUE(shell("e2fsck -fn " + image + " >/dev/null 2>&1"));
  EXPECT_TRUE(shell("cd " + dir.path +
                    " && mkdir out && debugfs -R 'rdump /real out' fs.img >/dev/null 2>&1"
                    " && diff -r src out/real && test \"$(readlink out/real/link)\" = small"));
}

}  // namespace
