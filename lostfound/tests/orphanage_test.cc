// orphanage run for real on loop-mounted ext2 filesystems.
#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <set>
#include <sstream>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "testing/run_program.h"
#include "testing/temp_dir.h"
#include "version.h"

namespace {

const std::string kBanner =
    std::string("orphanage ") + FERRULE_VERSION + " (" + FERRULE_RELEASE_DATE + ")\n";

std::string entry_name(int index) {
  char digits[16];
  snprintf(digits, sizeof digits, "%02d", index);
  return std::string(252, 'x') + digits;
}

// Moves this test process into a mount namespace of its own.  A mount made
// in the shared namespace is copied into every namespace another test creates
// meanwhile, and such a copy keeps the filesystem alive past our unmount, so
// the image would be checked before the kernel has written it back.
bool enter_private_mount_namespace() {
  static const bool entered =
      unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return entered;
}

// An ext2 image made by mke2fs, loop-mounted under the scratch directory and
// unmounted again however the test ends.
struct mounted_ext2 {
  temp_dir dir;
  std::string image = dir / "fs.img";
  std::string root = dir / "mnt";
  bool mounted = false;

  mounted_ext2(int block_size, const std::string& mke2fs_options = "") {
    if (!enter_private_mount_namespace()) {
      ADD_FAILURE() << "cannot make a private mount namespace";
      return;
    }
    if (!shell("mke2fs -q -F -t ext2 -b " + std::to_string(block_size) + " " +
               mke2fs_options + " " + image + " 8M >/dev/null")) return;
    if (!shell("mkdir " + root + " && mount -o loop " + image + " " + root)) return;
    mounted = true;
    // mke2fs makes a lost+found of its own; the program must make ours.
    shell("rmdir " + root + "/lost+found");
  }
  void unmount() {
    if (mounted) shell("umount " + root);
    mounted = false;
  }
  ~mounted_ext2() { unmount(); }
};

std::set<std::string> list_directory(const std::string& path) {
  std::set<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

program_result run_orphanage(const std::string& cwd, std::vector<std::string> args = {}) {
  args.insert(args.begin(), ORPHANAGE_PATH);
  run_options options;
  options.cwd = cwd;
  options.env = {"LANGUAGE=C", "LC_ALL=C"};
  return run_program(args, options);
}

struct layout {
  int block_size;
  std::string mke2fs_options;
  bool linear_directories;  // no hashed index: entries fill blocks in order
};

class OrphanageOnExt2 : public testing::TestWithParam<layout> {};

struct logged_call {
  std::string call, path;
  long long dir_size_before;
};

std::vector<logged_call> read_call_log(const std::string& path) {
  std::vector<logged_call> calls;
  std::istringstream lines(read_file(path));
  logged_call entry;
  while (lines >> entry.call >> entry.path >> entry.dir_size_before) calls.push_back(entry);
  return calls;
}

// The directory ends empty and just past eleven blocks: the calls show the
// files made (254- then 255-character names), the size before each creation
// (so filling stopped at the first creation past the limit, not before or
// after) and that every file made was removed, in order.
TEST_P(OrphanageOnExt2, LeavesAnEmptyDirectoryJustPastElevenBlocks) {
  const int block_size = GetParam().block_size;
  mounted_ext2 fs(block_size, GetParam().mke2fs_options);
  ASSERT_TRUE(fs.mounted);

  std::string log = fs.dir / "calls";
  run_options options;
  options.cwd = fs.root;
  options.env = {"LC_ALL=C", std::string("LD_PRELOAD=") + CALL_LOG_PATH,
                 "ORPHANAGE_CALL_LOG=" + log};
  auto result = run_program({ORPHANAGE_PATH}, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, kBanner);

  struct stat st;
  ASSERT_EQ(stat((fs.root + "/lost+found").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_blksize, block_size);
  const long long limit = 11LL * st.st_blksize;
  EXPECT_GT(st.st_size, limit);
  EXPECT_EQ(list_directory(fs.root + "/lost+found"), (std::set<std::string>{".", ".."}));

  auto calls = read_call_log(log);
  ASSERT_EQ(calls.size() % 2, 0u);
  const size_t files = calls.size() / 2;
  ASSERT_GE(files, 1u);
  for (size_t i = 0; i < files; i++) {
    EXPECT_EQ(calls[i].call, "creat");
    EXPECT_EQ(calls[i].path, "lost+found/" + entry_name(i));
    EXPECT_LE(calls[i].dir_size_before, limit) << "file " << i << " made after the limit";
    EXPECT_EQ(calls[files + i].call, "unlink");
    EXPECT_EQ(calls[files + i].path, "lost+found/" + entry_name(i));
  }
  if (block_size == 4096 && GetParam().linear_directories) {
    // Fifteen entries a block: more than 100 files, so three-digit indexes
    // and 255-character names were made.
    EXPECT_GT(files, 100u);
    EXPECT_EQ(entry_name(100).size(), 255u);
  }
  fs.unmount();
  auto check = run_program({"/sbin/e2fsck", "-fn", fs.image});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

INSTANTIATE_TEST_SUITE_P(Layouts, OrphanageOnExt2,
                         testing::Values(layout{1024, "-O ^dir_index", true},
                                         layout{4096, "-O ^dir_index", true},
                                         layout{1024, "-O dir_index", false},
                                         layout{4096, "-O dir_index", false}));

TEST(Orphanage, AnyArgumentPrintsUsageAndCreatesNothing) {
  temp_dir dir;
  for (const char* argument : {"x", "-h", "--helpx", ""}) {
    auto result = run_orphanage(dir.path, {argument});
    EXPECT_EQ(result.status, 1) << argument;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kBanner + "Usage: orphanage\n") << argument;
    EXPECT_EQ(list_directory(dir.path), (std::set<std::string>{".", ".."}));
  }
}

TEST(Orphanage, ExistingDirectoryIsLeftUntouched) {
  temp_dir dir;
  ASSERT_TRUE(shell("mkdir -m 0755 " + dir / "lost+found" + " && echo keep > " +
                    dir / "lost+found/mine"));
  auto result = run_orphanage(dir.path);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, kBanner + "mkdir: File exists\n");
  EXPECT_EQ(list_directory(dir / "lost+found"), (std::set<std::string>{".", "..", "mine"}));
  EXPECT_EQ(read_file(dir / "lost+found/mine"), "keep\n");
  struct stat st;
  ASSERT_EQ(stat((dir / "lost+found").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// With every inode but one in use, mkdir takes the last and the first
// create fails; the files made so far (none) and the directory stay.
TEST(Orphanage, FailingCreateIsReported) {
  mounted_ext2 fs(1024, "-N 16");
  ASSERT_TRUE(fs.mounted);
  ASSERT_TRUE(shell("cd " + fs.root + " && i=0; while touch f$i 2>/dev/null; do i=$((i+1)); done; rm f$((i-1))"));

  auto result = run_orphanage(fs.root);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, kBanner + "creat: No space left on device\n");
  EXPECT_EQ(list_directory(fs.root + "/lost+found"), (std::set<std::string>{".", ".."}));
}

TEST(Orphanage, ReadOnlyFilesystemRefusesTheDirectory) {
  mounted_ext2 fs(1024);
  ASSERT_TRUE(fs.mounted);
  ASSERT_TRUE(shell("mount -o remount,ro " + fs.root));
  auto result = run_orphanage(fs.root);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, kBanner + "mkdir: Read-only file system\n");
}

}  // namespace
