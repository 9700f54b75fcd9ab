// Builds ext4 fixture images through a loop mount: the kernel allocates the
// blocks, so files come out as on a system in use (fragmented, with extent
// index blocks, unwritten extents and hashed directories), and a filler
// steers the content into the groups a shrink removes.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <linux/falloc.h>

#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "fixture.h"

void enter_private_mount_namespace() {
  static const int error = [] {
    if (unshare(CLONE_NEWNS) != 0) return errno;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
    return 0;
  }();
  ASSERT_EQ(error, 0) << "no private mount namespace: " << strerror(error);
}

mounted::mounted(const std::string& device, std::string where, const std::string& options)
    : point(std::move(where)) {
  // noinit_itable: no background thread writes inode tables meanwhile.
  const std::string all = "noinit_itable" + (options.empty() ? "" : "," + options);
  ok = mkdir(point.c_str(), 0755) == 0 && mount(device.c_str(), point.c_str(), "ext4", 0, all.c_str()) == 0;
  EXPECT_TRUE(ok) << "mounting " << device << " at " << point << ": " << strerror(errno);
}

bool mounted::unmount() {
  if (!ok) return true;
  ok = false;
  return umount(point.c_str()) == 0;
}

mounted::~mounted() {
  if (ok) umount2(point.c_str(), MNT_DETACH);
}

void write_at(int fd, const std::string& seed, uint64_t offset, uint64_t length) {
  std::string bytes = pattern_bytes(seed + std::to_string(offset), length);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(length))
      << seed << ": " << strerror(errno);
}

void allocate(int fd, int mode, uint64_t offset, uint64_t length, const std::string& what) {
  ASSERT_EQ(fallocate(fd, mode, static_cast<off_t>(offset), static_cast<off_t>(length)), 0)
      << what << ": " << strerror(errno);
}

namespace {

// The extent-specific content, in `root`/ext4.
void stage_extent_content(const std::string& root, uint64_t bs) {
  const std::string dir = root + "/ext4";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);

  // Every other block punched out: 200 extents, more than the inode holds,
  // so the tree gets index level (leaf blocks under the inode).
  {
    std::string path = dir + "/fragmented";
    descriptor file(path);
    ASSERT_GE(file.fd, 0);
    ASSERT_NO_FATAL_FAILURE(write_at(file.fd, path, 0, 400 * bs));
    ASSERT_EQ(fsync(file.fd), 0);
    for (uint64_t block = 1; block < 400; block += 2)
      ASSERT_NO_FATAL_FAILURE(allocate(file.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, block * bs, bs, path));
  }
  // Two files grown a block at a time in turn, each block on disk before
  // the next: their extents interleave.
  {
    descriptor a(dir + "/interleaved-a"), b(dir + "/interleaved-b");
    ASSERT_GE(a.fd, 0);
    ASSERT_GE(b.fd, 0);
    for (uint64_t block = 0; block < 48; block++) {
      ASSERT_NO_FATAL_FAILURE(write_at(a.fd, dir + "/interleaved-a", block * bs, bs));
      ASSERT_EQ(fsync(a.fd), 0);
      ASSERT_NO_FATAL_FAILURE(write_at(b.fd, dir + "/interleaved-b", block * bs, bs));
      ASSERT_EQ(fsync(b.fd), 0);
    }
  }
  // Preallocations: one never written, one reaching past the end of file.
  {
    descriptor file(dir + "/preallocated");
    ASSERT_GE(file.fd, 0);
    ASSERT_NO_FATAL_FAILURE(allocate(file.fd, 0, 0, 64 * bs, "preallocated"));
  }
  {
    std::string path = dir + "/preallocated-past-the-end";
    descriptor file(path);
    ASSERT_GE(file.fd, 0);
    ASSERT_NO_FATAL_FAILURE(write_at(file.fd, path, 0, 3 * bs + 11));
    ASSERT_NO_FATAL_FAILURE(allocate(file.fd, FALLOC_FL_KEEP_SIZE, 0, 40 * bs, path));
  }
  // Zeroing a written range makes its extents unwritten over blocks that
  // still hold the old bytes: a resize that drops the unwritten flag makes
  // them readable again.  Two blocks written inside the range split it.
  {
    std::string path = dir + "/partly-written";
    descriptor file(path);
    ASSERT_GE(file.fd, 0);
    ASSERT_NO_FATAL_FAILURE(write_at(file.fd, path, 0, 48 * bs));
    ASSERT_EQ(fsync(file.fd), 0);
    ASSERT_NO_FATAL_FAILURE(allocate(file.fd, FALLOC_FL_ZERO_RANGE, 8 * bs, 32 * bs, path));
    ASSERT_EQ(fsync(file.fd), 0);
    ASSERT_NO_FATAL_FAILURE(write_at(file.fd, path + "-again", 20 * bs, 2 * bs));
    ASSERT_EQ(fsync(file.fd), 0);
  }
  // Sparse past 4 GiB, with a piece across the 4 GiB boundary.
  ASSERT_NO_FATAL_FAILURE(write_sparse(dir + "/sparse-5g", 5ull << 30,
                                       {{0, 100}, {(4ull << 30) - 3 * bs + 7, 6 * bs}, {(5ull << 30) - 100, 100}}));
  // A directory of many blocks, which the kernel indexes.
  std::string hashed = dir + "/htree";
  ASSERT_EQ(mkdir(hashed.c_str(), 0755), 0);
  for (int i = 0; i < 400; i++) {
    std::string path = hashed + "/entry-with-a-longish-name-" + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(write_file(path, pattern_bytes(path, static_cast<uint64_t>(i % 4) * 300)));
  }
  // Attributes: small in the inode's extra space, large in a block, and
  // one block shared by two files with the same attributes.
  std::string in_inode = dir + "/xattr-in-inode", in_block = dir + "/xattr-in-block";
  ASSERT_NO_FATAL_FAILURE(write_file(in_inode, pattern_bytes(in_inode, 200)));
  ASSERT_NO_FATAL_FAILURE(set_xattr(in_inode, "user.small", "teal"));
  ASSERT_NO_FATAL_FAILURE(write_file(in_block, pattern_bytes(in_block, 200)));
  ASSERT_NO_FATAL_FAILURE(set_xattr(in_block, "user.small", "ochre"));
  ASSERT_NO_FATAL_FAILURE(set_xattr(in_block, "user.large", pattern_bytes("large", 700)));
  for (const char* name : {"/xattr-shared-a", "/xattr-shared-b"}) {
    ASSERT_NO_FATAL_FAILURE(write_file(dir + name, pattern_bytes(dir + name, 50)));
    ASSERT_NO_FATAL_FAILURE(set_xattr(dir + name, "user.shared", pattern_bytes("shared", 500)));
  }
  ASSERT_NO_FATAL_FAILURE(set_xattr(hashed, "user.dir-note", pattern_bytes("dir-note", 300)));
}

// Fills the mounted filesystem at `root` (on loop device `device_name`):
// filler, content and bulk file, then removes the filler.
void populate(const std::string& root, const std::string& device_name, const geometry& fresh,
              uint32_t content_group) {
  const uint64_t bs = fresh.block_size;
  // The filler: files in the root directory (its inodes start in group
  // 0, unlike a new top-level directory's) taking the free blocks and
  // inodes of the groups before the content.
  const uint64_t filler_blocks = free_blocks_in(fresh, 0, content_group);
  const uint64_t filler_chunk = fresh.blocks_per_group;
  int filler_files = 0;
  for (uint64_t left = filler_blocks; left > 0; filler_files++) {
    uint64_t n = std::min(left, filler_chunk);
    std::string path = root + "/filler-" + std::to_string(filler_files);
    descriptor file(path);
    ASSERT_GE(file.fd, 0) << path;
    std::string bytes(n * bs, 'F');
    EXPECT_EQ(write(file.fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << strerror(errno);
    left -= n;
  }
  sync();
  const uint64_t filler_inodes = free_inodes_in(fresh, 0, content_group);
  for (uint64_t i = filler_files; i < filler_inodes; i++) {
    descriptor file(root + "/filler-" + std::to_string(i));
    ASSERT_GE(file.fd, 0) << strerror(errno);
  }
  sync();

  image_recipe rich;
  rich.block_size = static_cast<int>(bs);
  ASSERT_NO_FATAL_FAILURE(stage_rich_content(root, rich));
  ASSERT_NO_FATAL_FAILURE(stage_extent_content(root, bs));
  sync();

  // The bulk file takes what stays free, the kernel's own reserve for
  // delayed allocation included, so that the last group holds data.
  {
    std::ofstream reserve("/sys/fs/ext4/" + device_name + "/reserved_clusters");
    reserve << "0\n";
  }
  struct statvfs space;
  ASSERT_EQ(statvfs(root.c_str(), &space), 0);
  const uint64_t margin = 16 + space.f_blocks / 512;  // the bulk file's own extent blocks
  if (space.f_bfree > margin) {
    std::string path = root + "/bulk";
    descriptor file(path);
    ASSERT_GE(file.fd, 0);
    ASSERT_NO_FATAL_FAILURE(write_at(file.fd, path, 0, (space.f_bfree - margin) * bs));
  }
  sync();
  for (uint64_t i = 0; i < filler_inodes; i++) unlink((root + "/filler-" + std::to_string(i)).c_str());
  ASSERT_NO_FATAL_FAILURE(set_past_times(root));
  sync();
}

}  // namespace

const std::vector<std::string>& ext4_content_paths() {
  static const std::vector<std::string> paths = {
      "/ext4/fragmented", "/ext4/partly-written", "/ext4/htree", "/ext4/xattr-in-block", "/data/links/original"};
  return paths;
}

std::string build_ext4_image(const temp_dir& dir, const std::string& name, const ext4_recipe& recipe) {
  std::string image = dir / name;
  // A fixed hash seed and UUID place the directories the same way each time.
  std::string extended = "hash_seed=8d1f1c2a-6b7e-4f10-a3c5-9e2d4b6f8a01";
  if (!recipe.extended.empty()) extended += "," + recipe.extended;
  std::string command = "mke2fs -q -F " + recipe.mkfs + " -U 5f0c7e52-3a1d-4b2e-9c4f-0d6a8b1e2f30 -E " + extended +
                        " " + sh_quote(image) + " " + std::to_string(recipe.blocks) + " 2>&1";
  program_result made = capture(command);
  EXPECT_EQ(made.status, 0) << command << "\n" << made.out;
  if (made.status != 0) return image;
  geometry fresh = read_layout(image);
  EXPECT_LT(recipe.content_group, fresh.groups.size());
  if (testing::Test::HasFailure()) return image;

  enter_private_mount_namespace();
  if (testing::Test::HasFatalFailure()) return image;
  {
    loop_device device(image);
    if (device.path.empty()) return image;
    mounted fs(device.path, dir / (name + ".mnt"));
    if (!fs.ok) return image;
    populate(fs.point, device.path.substr(device.path.rfind('/') + 1), fresh, recipe.content_group);
    EXPECT_TRUE(fs.unmount()) << "unmounting " << fs.point << ": " << strerror(errno);
    rmdir(fs.point.c_str());
  }

  // The check a user runs after mounting and before resizing: it finds
  // nothing to fix and records the time of the check.
  program_result checked = capture("e2fsck -fy " + sh_quote(image) + " 2>&1");
  EXPECT_EQ(checked.status, 0) << "fixture " << name << " is not clean:\n" << checked.out;
  expect_backups_consistent(image);

  // The content lies where a shrink to content_group groups removes it.
  geometry layout = read_layout(image);
  const size_t end = layout.groups.size();
  EXPECT_GT(data_blocks_in(layout, recipe.content_group, end), 0u) << "no data in the content groups";
  EXPECT_LT(free_inodes_in(layout, recipe.content_group, end),
            uint64_t{layout.inodes_per_group} * (end - recipe.content_group))
      << "no inode in use in the content groups";
  const uint64_t first_content_inode = uint64_t{recipe.content_group} * layout.inodes_per_group + 1;
  for (const std::string& path : ext4_content_paths())
    EXPECT_GE(inode_number(image, path), first_content_inode) << path << " lies before the content groups";
  std::string img = sh_quote(image);
  program_result fragmented = capture("debugfs -R 'stat /ext4/fragmented' " + img + " 2>/dev/null");
  EXPECT_NE(fragmented.out.find("(ETB0)"), std::string::npos) << "no extent index level:\n" << fragmented.out;
  program_result unwritten = capture("debugfs -R 'ex /ext4/partly-written' " + img + " 2>/dev/null");
  EXPECT_NE(unwritten.out.find("Uninit"), std::string::npos) << "no unwritten extent:\n" << unwritten.out;
  program_result hashed = capture("debugfs -R 'htree /ext4/htree' " + img + " 2>&1");
  EXPECT_NE(hashed.out.find("Root node dump"), std::string::npos) << "the directory has no index:\n" << hashed.out;
  return image;
}

bool with_mounted_image(const temp_dir& dir, const std::string& image,
                        const std::function<void(const std::string& root)>& work) {
  enter_private_mount_namespace();
  if (testing::Test::HasFatalFailure()) return false;
  loop_device device(image);
  if (device.path.empty()) return false;
  const std::string point = dir / (image.substr(image.rfind('/') + 1) + ".mnt");
  mounted fs(device.path, point);
  if (!fs.ok) return false;
  work(fs.point);
  const bool unmounted = fs.unmount();
  EXPECT_TRUE(unmounted) << "unmounting " << fs.point << ": " << strerror(errno);
  rmdir(point.c_str());
  return unmounted;
}
