// Growing a mounted filesystem.  The kernel moves nothing and adds the new
// groups itself; this asks it through the mount point and reports what it
// did, with the same messages and exit statuses as an offline resize.
#include "online_grow.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <mntent.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

extern "C" {
#include <et/com_err.h>
}

#include "startup.h"

namespace {

// The block device holding the filesystem mounted on `mount_point`: the
// operand itself when it is that device, else the mount table's entry for
// the mount point whose device node has the mounted device number.
std::string mounted_block_device(const char* device, const char* mount_point, errcode_t* err) {
  struct stat point;
  if (stat(mount_point, &point) != 0) {
    *err = errno;
    return "";
  }
  auto is_mounted_device = [&point](const char* path) {
    struct stat node;
    return stat(path, &node) == 0 && S_ISBLK(node.st_mode) && node.st_rdev == point.st_dev;
  };
  if (is_mounted_device(device)) return device;

  std::unique_ptr<FILE, int (*)(FILE*)> table(setmntent("/proc/self/mounts", "r"), endmntent);
  if (!table) {
    *err = errno;
    return "";
  }
  while (const mntent* entry = getmntent(table.get())) {
    if (std::string(entry->mnt_dir) == mount_point && is_mounted_device(entry->mnt_fsname))
      return entry->mnt_fsname;
  }
  *err = ENODEV;
  return "";
}

// The block count the kernel now holds in the superblock.  The kernel
// updates its superblock buffer in place, and that buffer is what a read of
// the block device returns, journal or not.
errcode_t read_block_count(const std::string& block_device, blk64_t* blocks) {
  ext2_filsys fs = nullptr;
  errcode_t err =
      ext2fs_open(block_device.c_str(), MOUNTED_OPEN_FLAGS, 0, 0, unix_io_manager, &fs);
  if (err) return err;
  *blocks = ext2fs_blocks_count(fs->super);
  ext2fs_free(fs);
  return 0;
}

}  // namespace

mount_place find_mount_place(const char* reporter, const char* device) {
  char mount_point[PATH_MAX] = "";
  int mount_flags = 0;
  errcode_t err = ext2fs_check_mount_point(device, &mount_flags, mount_point, sizeof mount_point);
  mount_place place;
  if (!err && !mount_point[0]) err = ENOENT;
  if (!err) place.block_device = mounted_block_device(device, mount_point, &err);
  if (err) {
    com_err(reporter, err, translate("while looking for where %s is mounted"), device);
    exit(1);
  }
  place.mount_point = mount_point;
  return place;
}

int grow_mounted(const char* reporter, ext2_filsys fs, const char* device, const mount_place& place,
                 blk64_t new_size, bool force) {
  const ext2_super_block* sb = fs->super;
  // The kernel can only add blocks to a mounted filesystem.
  if (new_size < ext2fs_blocks_count(fs->super)) {
    fprintf(stderr, translate("%s is mounted; can't resize a mounted filesystem!\n\n"), device);
    return 1;
  }
  // A mounted filesystem is never checked since its last mount, and one
  // without a journal is not marked valid while mounted; only the error mark
  // says something about it here.
  if (!force && (sb->s_state & EXT2_ERROR_FS)) {
    fprintf(stderr, translate("Please run 'e2fsck -f %s' first.\n\n"), device);
    return 1;
  }

  printf(translate("The filesystem on %s is mounted on %s; growing it online to %d (%dk) blocks.\n"),
         device, place.mount_point.c_str(), static_cast<int>(new_size),
         static_cast<int>(fs->blocksize / 1024));
  fflush(stdout);

  int directory = open(place.mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) {
    com_err(reporter, errno, translate("while opening %s"), place.mount_point.c_str());
    return 1;
  }
  uint64_t block_count = new_size;
  errcode_t err = ioctl(directory, EXT4_IOC_RESIZE_FS, &block_count) == 0 ? 0 : errno;
  if (err == ENOTTY || err == EOPNOTSUPP) {
    // A kernel without the resize request (ENOTTY), or without it for this
    // filesystem (EOPNOTSUPP), may still extend the last group.
    blk64_t last_group_end = sb->s_first_data_block +
                             static_cast<blk64_t>(fs->group_desc_count) * sb->s_blocks_per_group;
    if (new_size <= last_group_end) {
      unsigned long extended_count = new_size;
      err = ioctl(directory, EXT2_IOC_GROUP_EXTEND, &extended_count) == 0 ? 0 : errno;
    } else if (err == ENOTTY) {
      fprintf(stderr,
              translate("This kernel can grow the mounted filesystem on %s only within its last "
                        "group, to at most %llu blocks.\n\n"),
              device, static_cast<unsigned long long>(last_group_end));
      close(directory);
      return 1;
    }
  }
  close(directory);
  if (err) {
    com_err(reporter, err, translate("while trying to resize %s"), device);
    return 1;
  }

  // The kernel leaves out a last group too short for its own metadata, so
  // the size it settled on is read back rather than assumed.
  blk64_t final_size = 0;
  err = read_block_count(place.block_device, &final_size);
  if (err) {
    com_err(reporter, err, translate("while reading the new size of %s"), device);
    return 1;
  }
  printf(translate("The filesystem on %s is now %d blocks long.\n\n"), device,
         static_cast<int>(final_size));
  return 0;
}
