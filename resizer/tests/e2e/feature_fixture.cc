// Builds the feature fixtures through a loop mount: the kernel writes each
// feature's structures as on a system in use, a filler steers them into the
// groups a shrink removes, and the test binary runs unchanged in the test
// VM, whose stock kernel has the features this host's may lack.
#include "feature_fixture.h"

#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/falloc.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/fsverity.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "encryption_key.h"
#include "resize_check.h"

namespace {

std::string filler_path(const std::string& root, const char* kind, uint64_t index) {
  return root + "/filler-" + kind + "-" + std::to_string(index);
}

struct filler_counts {
  uint64_t data_files = 0;
  uint64_t inode_files = 0;
};

// Punches out of `path` every block at or past `boundary`.
void punch_from(const std::string& path, uint64_t boundary, uint64_t bs) {
  descriptor file(path, O_RDWR);
  ASSERT_GE(file.fd, 0) << path;
  std::vector<char> buffer(sizeof(fiemap) + 512 * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buffer.data());
  std::vector<std::pair<uint64_t, uint64_t>> beyond;  // logical ranges in bytes
  for (uint64_t next = 0;;) {
    memset(buffer.data(), 0, buffer.size());
    map->fm_start = next;
    map->fm_length = ~0ull - next;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = 512;
    ASSERT_EQ(ioctl(file.fd, FS_IOC_FIEMAP, map), 0) << path << ": " << strerror(errno);
    if (map->fm_mapped_extents == 0) break;
    bool last = false;
    for (unsigned i = 0; i < map->fm_mapped_extents; i++) {
      const fiemap_extent& extent = map->fm_extents[i];
      const uint64_t first = extent.fe_physical / bs, count = extent.fe_length / bs;
      if (first + count > boundary) {
        const uint64_t skip = first < boundary ? boundary - first : 0;
        beyond.emplace_back(extent.fe_logical + skip * bs, (count - skip) * bs);
      }
      next = extent.fe_logical + extent.fe_length;
      last = last || (extent.fe_flags & FIEMAP_EXTENT_LAST);
    }
    if (last) break;
  }
  for (const auto& [offset, length] : beyond)
    ASSERT_NO_FATAL_FAILURE(allocate(file.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length, path));
}

// Takes exactly the free blocks and inodes of the groups before the
// content, with files in the root directory (whose inodes start in group
// 0): the inodes first, then every free block, then the blocks behind the
// front go back.
void fill_front(const std::string& root, const std::string& device_name, const geometry& fresh,
                uint32_t content_group, filler_counts* counts) {
  const uint64_t bs = fresh.block_size;
  const uint64_t inodes = free_inodes_in(fresh, 0, content_group);
  for (; counts->inode_files < inodes; counts->inode_files++) {
    descriptor file(filler_path(root, "inode", counts->inode_files));
    ASSERT_GE(file.fd, 0) << strerror(errno);
  }
  // The kernel keeps a reserve for delayed allocation that files could not
  // take; it is given up so that the filler takes every free block.
  {
    std::ofstream reserve("/sys/fs/ext4/" + device_name + "/reserved_clusters");
    reserve << "0\n";
  }
  // Allocated at once (no delayed allocation to leave slack): whole groups'
  // worth while they fit, then block by block until none is left.
  for (uint64_t step : {uint64_t{fresh.blocks_per_group}, uint64_t{1}}) {
    descriptor file(filler_path(root, "data", counts->data_files++));
    ASSERT_GE(file.fd, 0) << strerror(errno);
    for (uint64_t length = step;; length += step) {
      if (fallocate(file.fd, 0, 0, static_cast<off_t>(length * bs)) != 0) {
        ASSERT_EQ(errno, ENOSPC) << strerror(errno);
        break;
      }
    }
  }
  sync();
  const uint64_t boundary = group_boundary(fresh, content_group);
  for (uint64_t i = 0; i < counts->data_files; i++)
    ASSERT_NO_FATAL_FAILURE(punch_from(filler_path(root, "data", i), boundary, bs));
  sync();
}

// Gives the front back: the filler goes, or its data files keep every
// other block, leaving one-block holes.
void clear_front(const std::string& root, const filler_counts& counts, bool comb, uint64_t bs) {
  for (uint64_t i = 0; i < counts.inode_files; i++) unlink(filler_path(root, "inode", i).c_str());
  for (uint64_t i = 0; i < counts.data_files; i++) {
    const std::string path = filler_path(root, "data", i);
    if (!comb) {
      unlink(path.c_str());
      continue;
    }
    descriptor file(path, O_RDWR);
    ASSERT_GE(file.fd, 0) << path;
    struct stat st;
    ASSERT_EQ(fstat(file.fd, &st), 0);
    for (uint64_t block = 1; block * bs < static_cast<uint64_t>(st.st_size); block += 2)
      ASSERT_NO_FATAL_FAILURE(allocate(file.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, block * bs, bs, path));
  }
  sync();
}

// A file of extents three blocks long, a third as many as a leaf block
// holds and one more: moved into one-block holes they break into three
// times as many pieces, and the tree needs another leaf.
void stage_fragmented(const std::string& path, uint64_t bs) {
  const uint64_t extents = bs / 36 + 1;
  descriptor file(path);
  ASSERT_GE(file.fd, 0) << path;
  ASSERT_NO_FATAL_FAILURE(write_at(file.fd, path, 0, 4 * extents * bs));
  ASSERT_EQ(fsync(file.fd), 0);
  for (uint64_t block = 3; block < 4 * extents; block += 4)
    ASSERT_NO_FATAL_FAILURE(allocate(file.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, block * bs, bs, path));
}

// Mounts `image` through a loop device of its own for `work`: a loop device
// attached anew sees what tools wrote to the image in between.
template <typename Work>
void with_mounted(const std::string& image, const std::string& point, Work work) {
  loop_device device(image);
  if (device.path.empty()) return;
  mounted fs(device.path, point);
  if (!fs.ok) return;
  work(fs.point, device.path);
  EXPECT_TRUE(fs.unmount()) << "unmounting " << fs.point << ": " << strerror(errno);
  rmdir(point.c_str());
}

}  // namespace

void set_inode_flags(const std::string& path, int flags) {
  descriptor file(path, O_RDONLY);
  ASSERT_GE(file.fd, 0) << path << ": " << strerror(errno);
  int current = 0;
  ASSERT_EQ(ioctl(file.fd, FS_IOC_GETFLAGS, &current), 0) << path << ": " << strerror(errno);
  current |= flags;
  ASSERT_EQ(ioctl(file.fd, FS_IOC_SETFLAGS, &current), 0) << path << ": " << strerror(errno);
}

void set_project(const std::string& path, uint32_t project, bool inherit) {
  descriptor file(path, O_RDONLY);
  ASSERT_GE(file.fd, 0) << path << ": " << strerror(errno);
  struct fsxattr attributes = {};
  ASSERT_EQ(ioctl(file.fd, FS_IOC_FSGETXATTR, &attributes), 0) << path << ": " << strerror(errno);
  attributes.fsx_projid = project;
  if (inherit) attributes.fsx_xflags |= FS_XFLAG_PROJINHERIT;
  ASSERT_EQ(ioctl(file.fd, FS_IOC_FSSETXATTR, &attributes), 0) << path << ": " << strerror(errno);
}

void encrypt_directory(const std::string& root, const std::string& path, int flags) {
  unsigned char identifier[FSCRYPT_KEY_IDENTIFIER_SIZE];
  {
    descriptor mount_root(root, O_RDONLY | O_DIRECTORY);
    ASSERT_GE(mount_root.fd, 0) << root;
    ASSERT_TRUE(add_test_master_key(mount_root.fd, identifier)) << "adding the key: " << strerror(errno);
  }
  descriptor directory(path, O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory.fd, 0) << path << ": " << strerror(errno);
  fscrypt_policy_v2 policy = {};
  policy.version = FSCRYPT_POLICY_V2;
  policy.contents_encryption_mode = FSCRYPT_MODE_AES_256_XTS;
  policy.filenames_encryption_mode = FSCRYPT_MODE_AES_256_CTS;
  policy.flags = static_cast<__u8>(flags);
  memcpy(policy.master_key_identifier, identifier, FSCRYPT_KEY_IDENTIFIER_SIZE);
  ASSERT_EQ(ioctl(directory.fd, FS_IOC_SET_ENCRYPTION_POLICY, &policy), 0) << path << ": " << strerror(errno);
}

void enable_verity(const std::string& path, uint64_t block_size) {
  descriptor file(path, O_RDONLY);
  ASSERT_GE(file.fd, 0) << path << ": " << strerror(errno);
  fsverity_enable_arg arg = {};
  arg.version = 1;
  arg.hash_algorithm = FS_VERITY_HASH_ALG_SHA256;
  arg.block_size = static_cast<__u32>(block_size);
  ASSERT_EQ(ioctl(file.fd, FS_IOC_ENABLE_VERITY, &arg), 0) << path << ": " << strerror(errno);
}

std::string kernel_lacks(const std::string& feature) {
  static std::map<std::string, std::string> answers;
  auto known = answers.find(feature);
  if (known != answers.end()) return known->second;
  std::string& answer = answers[feature];
  enter_private_mount_namespace();
  temp_dir dir;
  const std::string image = dir / "probe.img";
  // Verity needs the Merkle tree blocks to be the page size on older kernels.
  const std::string block_size = feature == "verity" ? "4096" : "1024";
  program_result made = capture(mke2fs_command() + " -q -F -t ext4 -b " + block_size + " -O " + feature + " " + sh_quote(image) +
                                " 4096 2>&1");
  if (made.status != 0) return answer = "mke2fs -O " + feature + " fails: " + made.out;
  loop_device device(image);
  if (device.path.empty()) return answer = "no loop device";
  const std::string point = dir / "mnt";
  if (mkdir(point.c_str(), 0755) != 0 || mount(device.path.c_str(), point.c_str(), "ext4", 0, nullptr) != 0)
    return answer = "the kernel does not mount ext4 with " + feature + ": " + strerror(errno);
  const std::string probe = point + "/probe";
  int failed_with = 0;
  if (feature == "casefold") {
    if (mkdir(probe.c_str(), 0755) != 0) failed_with = errno;
    descriptor directory(probe, O_RDONLY);
    int flags = FS_CASEFOLD_FL;
    if (!failed_with && ioctl(directory.fd, FS_IOC_SETFLAGS, &flags) != 0) failed_with = errno;
  } else if (feature == "verity") {
    write_file(probe, "probe");
    descriptor file(probe, O_RDONLY);
    fsverity_enable_arg arg = {};
    arg.version = 1;
    arg.hash_algorithm = FS_VERITY_HASH_ALG_SHA256;
    arg.block_size = 4096;
    if (ioctl(file.fd, FS_IOC_ENABLE_VERITY, &arg) != 0) failed_with = errno;
  } else if (feature == "encrypt") {
    descriptor mount_root(point, O_RDONLY | O_DIRECTORY);
    unsigned char identifier[FSCRYPT_KEY_IDENTIFIER_SIZE];
    if (!add_test_master_key(mount_root.fd, identifier)) failed_with = errno;
  }
  umount2(point.c_str(), MNT_DETACH);
  if (failed_with) answer = "the kernel cannot use " + feature + ": " + strerror(failed_with);
  return answer;
}

std::string build_feature_image(const temp_dir& dir, const std::string& name, const feature_recipe& recipe) {
  std::string image = dir / name;
  // A fixed hash seed and UUID place the directories the same way each time.
  std::string command = mke2fs_command() + " -q -F -t ext4 " + recipe.mkfs +
                        " -U 5f0c7e52-3a1d-4b2e-9c4f-0d6a8b1e2f30 -E hash_seed=8d1f1c2a-6b7e-4f10-a3c5-9e2d4b6f8a01 " +
                        sh_quote(image) + " " + std::to_string(recipe.blocks) + " 2>&1";
  program_result made = capture(command);
  EXPECT_EQ(made.status, 0) << command << "\n" << made.out;
  if (made.status != 0) return image;
  const geometry fresh = read_layout(image);
  EXPECT_LT(recipe.content_group, fresh.groups.size());
  enter_private_mount_namespace();
  if (testing::Test::HasFailure()) return image;

  const std::string point = dir / (name + ".mnt");
  const uint64_t bs = fresh.block_size;
  filler_counts filler;
  with_mounted(image, point, [&](const std::string& root, const std::string& device) {
    ASSERT_NO_FATAL_FAILURE(fill_front(root, device.substr(device.rfind('/') + 1), fresh, recipe.content_group, &filler));
    image_recipe rich;
    rich.block_size = static_cast<int>(bs);
    rich.double_indirect = false;
    ASSERT_NO_FATAL_FAILURE(stage_rich_content(root, rich));
    ASSERT_NO_FATAL_FAILURE(stage_fragmented(root + "/data/fragmented", bs));
    if (recipe.stage) {
      ASSERT_NO_FATAL_FAILURE(recipe.stage(root, bs));
    }
    sync();
  });
  if (testing::Test::HasFailure()) return image;
  if (recipe.with_filler) recipe.with_filler(image);
  with_mounted(image, point, [&](const std::string& root, const std::string&) {
    ASSERT_NO_FATAL_FAILURE(clear_front(root, filler, recipe.comb, bs));
  });
  if (testing::Test::HasFailure()) return image;

  // The check a user runs after mounting and before resizing: it finds
  // nothing to fix and records the time of the check.
  program_result checked = capture("e2fsck -fy " + sh_quote(image) + " 2>&1");
  EXPECT_EQ(checked.status, 0) << "fixture " << name << " is not clean:\n" << checked.out;
  expect_backups_consistent(image);

  geometry layout = read_layout(image);
  EXPECT_GT(data_blocks_in(layout, recipe.content_group, layout.groups.size()), 0u) << "no data in the content groups";
  const uint64_t first_content_inode = uint64_t{recipe.content_group} * layout.inodes_per_group + 1;
  // The fragmented file's blocks lie there too, where a shrink moves them.
  std::istringstream fragmented(
      capture("debugfs -R 'blocks /data/fragmented' " + sh_quote(image) + " 2>/dev/null").out);
  const uint64_t boundary = group_boundary(layout, recipe.content_group);
  uint64_t block = 0, blocks = 0;
  while (fragmented >> block) {
    blocks++;
    EXPECT_GE(block, boundary) << "/data/fragmented has a block before the content groups";
    if (block < boundary) break;
  }
  EXPECT_GT(blocks, 0u);
  for (const std::string& path : recipe.content_paths) {
    EXPECT_GE(inode_number(image, path), first_content_inode) << path << " lies before the content groups";
  }
  return image;
}
