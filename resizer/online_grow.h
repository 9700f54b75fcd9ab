// Growing a mounted filesystem: the kernel does the work, asked through a
// directory the filesystem is mounted on.
#pragma once

#include <string>

#include <ext2fs/ext2fs.h>

// Where the kernel has a filesystem mounted: a directory it is mounted on
// and the block device the kernel reads it from (the loop device when the
// operand is an image file that a loop device holds).
struct mount_place {
  std::string mount_point;
  std::string block_device;
};

// Flags for opening a mounted filesystem: read-only, and tolerant of
// checksums caught in the middle of a kernel update.
constexpr int MOUNTED_OPEN_FLAGS =
    EXT2_FLAG_64BITS | EXT2_FLAG_SKIP_MMP | EXT2_FLAG_SUPER_ONLY | EXT2_FLAG_IGNORE_CSUM_ERRORS;

// Finds the place of the filesystem mounted from `device` in this process's
// mount table.  Reports a failure under `reporter` and exits 1.
mount_place find_mount_place(const char* reporter, const char* device);

// Grows the filesystem of `fs` (a handle opened on place.block_device with
// MOUNTED_OPEN_FLAGS) to `new_size` blocks while it stays mounted: refuses a
// shrink and, unless forced, a filesystem marked as having errors; then asks
// the kernel and reports the size it settled on.  Returns the exit status.
int grow_mounted(const char* reporter, ext2_filsys fs, const char* device, const mount_place& place,
                 blk64_t new_size, bool force);
