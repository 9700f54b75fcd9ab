// regauge: command line, safety checks and the exit status around one
// resize of an ext2 filesystem (offline, or a mounted one grown by the kernel).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" {
#include <et/com_err.h>
}
#include <ext2fs/ext2fs.h>

#include "online_grow.h"
#include "preflight_check.h"
#include "progress_meter.h"
#include "resize_context.h"
#include "size_operand.h"
#include "startup.h"
#include "version.h"

namespace {

const char* program_name = "regauge";

// Feature bits the resize algorithm knows how to carry over.  Anything
// else (extents, flex_bg, 64bit, checksums, a journal needing recovery, ...)
// would be corrupted by it.
constexpr uint32_t SUPPORTED_COMPAT = EXT2_FEATURE_COMPAT_DIR_PREALLOC |
                                      EXT2_FEATURE_COMPAT_IMAGIC_INODES |
                                      EXT3_FEATURE_COMPAT_HAS_JOURNAL |
                                      EXT2_FEATURE_COMPAT_EXT_ATTR | EXT2_FEATURE_COMPAT_DIR_INDEX;
constexpr uint32_t SUPPORTED_INCOMPAT =
    EXT2_FEATURE_INCOMPAT_FILETYPE | EXT2_FEATURE_INCOMPAT_META_BG;
constexpr uint32_t SUPPORTED_RO_COMPAT =
    EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER | EXT2_FEATURE_RO_COMPAT_LARGE_FILE;

[[noreturn]] void print_usage(const char* name) {
  fprintf(stderr, translate("usage: %s [-d debug_flags] [-f] [-F] [-p] device [new-size]\n\n"),
          name);
  exit(1);
}

[[noreturn]] void bad_size(const char* operand) {
  com_err(program_name, 0, translate("bad filesystem size - %s"), operand);
  exit(1);
}

// An image file lengthened for the new size, and its length before; a run
// that ends without having written to the filesystem gives it back.
const char* extended_image = nullptr;
off_t image_length_before = 0;

// Lengthens the image file `path` to `blocks` blocks by writing its last
// block (through a descriptor of its own, so that the filesystem handle
// has written nothing); false when the file cannot grow that far.
bool extend_image(const char* path, blk64_t blocks, unsigned block_size) {
  int fd = open(path, O_WRONLY);
  if (fd < 0) return false;
  struct stat image_stat;
  bool extended = false;
  if (fstat(fd, &image_stat) == 0) {
    char* zero_block = static_cast<char*>(calloc(1, block_size));
    const off_t last = static_cast<off_t>((blocks - 1) * block_size);
    extended = zero_block &&
               pwrite(fd, zero_block, block_size, last) == static_cast<ssize_t>(block_size) &&
               fsync(fd) == 0;
    // A short write may have lengthened the file all the same.
    if (!extended && ftruncate(fd, image_stat.st_size) != 0) perror(path);
    free(zero_block);
  }
  close(fd);
  if (extended) {
    extended_image = path;
    image_length_before = image_stat.st_size;
  }
  return extended;
}

// Ends a run that wrote nothing to the filesystem: the handle is released
// without writing and a lengthened image file gets its old length back.
[[noreturn]] void exit_unchanged(ext2_filsys fs, int status) {
  if (fs) ext2fs_free(fs);
  if (extended_image && truncate(extended_image, image_length_before) != 0) perror(extended_image);
  exit(status);
}

// Whether anything has been written through the handle's I/O channel.  A
// channel that keeps no statistics is taken to have written.
bool device_written(ext2_filsys fs) {
  io_stats stats = nullptr;
  if (!fs->io->manager->get_stats || fs->io->manager->get_stats(fs->io, &stats) || !stats)
    return true;
  return stats->bytes_written != 0;
}

// A failing query is reported and the device taken as unmounted.
bool is_mounted(const char* device) {
  int mount_flags = 0;
  errcode_t err = ext2fs_check_if_mounted(device, &mount_flags);
  if (err) {
    com_err("ext2fs_check_if_mount", err, translate("while determining whether %s is mounted."),
            device);
    return false;
  }
  return mount_flags & EXT2_MF_MOUNTED;
}

void flush_device(const char* device, const char* reporter) {
  int fd = open(device, O_RDONLY, 0);
  if (fd < 0) {
    com_err("open", errno, translate("while opening %s for flushing"), device);
    exit(1);
  }
  // An image file has no device buffers to drop; syncing it is all a
  // flush can mean there, and the buffer-dropping request would fail.
  struct stat device_stat;
  bool regular_file = fstat(fd, &device_stat) == 0 && S_ISREG(device_stat.st_mode);
  errcode_t err = ext2fs_sync_device(fd, regular_file ? 0 : 1);
  if (err) {
    com_err(reporter, err, translate("while trying to flush %s"), device);
    exit(1);
  }
  close(fd);
}

// Refuses any feature outside what the resizer carries over; the library
// would open them, but resizing them would corrupt the filesystem.
bool refuse_unsupported_features(ext2_filsys fs) {
  const ext2_super_block* sb = fs->super;
  if (sb->s_feature_compat & ~SUPPORTED_COMPAT) {
    com_err(program_name, EXT2_ET_UNSUPP_FEATURE, "(%s)", fs->device_name);
    return true;
  }
  if (sb->s_feature_incompat & ~SUPPORTED_INCOMPAT) {
    com_err(program_name, EXT2_ET_UNSUPP_FEATURE, "(%s)", fs->device_name);
    return true;
  }
  if (sb->s_feature_ro_compat & ~SUPPORTED_RO_COMPAT) {
    com_err(program_name, EXT2_ET_RO_UNSUPP_FEATURE, "(%s)", fs->device_name);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  fs_tool_startup();
  initialize_ext2_error_table();
  fprintf(stderr, translate("regauge %s (%s)\n"), FERRULE_VERSION, FERRULE_RELEASE_DATE);

  if (argc && argv[0]) program_name = argv[0];

  resize_flags flags = 0;
  bool force = false;
  bool flush = false;
  int option;
  while ((option = getopt(argc, argv, "d:fFhp")) != EOF) {
    switch (option) {
      case 'd': flags |= static_cast<resize_flags>(atoi(optarg)); break;
      case 'f': force = true; break;
      case 'F': flush = true; break;
      case 'p': flags |= progress_requested; break;
      default: print_usage(program_name);
    }
  }
  if (optind == argc) print_usage(program_name);
  const char* device = argv[optind++];

  // The size operand: a number (decimal, 0x hex or 0 octal) and at most one
  // unit letter.  Without a unit it counts filesystem blocks.
  size_operand size;
  const char* size_text = nullptr;
  if (optind < argc) {
    size_text = argv[optind++];
    if (!parse_size_operand(size_text, &size)) bad_size(size_text);
  }
  if (optind < argc) print_usage(program_name);

  const bool mounted = is_mounted(device);
  if (flush) flush_device(device, argv[0] ? argv[0] : program_name);
  // A mounted filesystem is only read here, from the device the kernel
  // has it on; the kernel grows it.
  mount_place place;
  if (mounted) place = find_mount_place(program_name, device);

  io_manager manager = unix_io_manager;
  if (flags & debug_io) {
    test_io_backing_manager = unix_io_manager;
    manager = test_io_manager;
  }

  // Multi-mount protection would write to the device on open; the feature
  // is refused below, before anything may be written.
  ext2_filsys fs = nullptr;
  errcode_t err =
      mounted ? ext2fs_open(place.block_device.c_str(), MOUNTED_OPEN_FLAGS, 0, 0, manager, &fs)
              : ext2fs_open(device, EXT2_FLAG_RW | EXT2_FLAG_64BITS | EXT2_FLAG_SKIP_MMP, 0, 0,
                            manager, &fs);
  if (err) {
    com_err(program_name, err, translate("while trying to open %s"), device);
    printf("%s", translate("Couldn't find valid filesystem superblock.\n"));
    exit(1);
  }
  if (!mounted && refuse_unsupported_features(fs)) exit_unchanged(fs, 1);

  long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) page_size = 4096;

  blk64_t device_size = 0;
  err = ext2fs_get_device_size2(device, fs->blocksize, &device_size);
  if (err) {
    com_err(program_name, err, "%s", translate("while trying to determine filesystem size"));
    exit_unchanged(fs, 1);
  }
  const blk64_t device_blocks = device_size;

  // Convert the operand to blocks; a count that does not fit the 32-bit
  // block count field is refused rather than truncated.
  uint64_t requested = 0;
  if (size_text && !size_in_blocks(size, fs->blocksize, &requested)) {
    ext2fs_free(fs);
    bad_size(size_text);
  }

  blk64_t new_size = requested;
  if (new_size == 0) {
    new_size = device_size;
    long blocks_per_page = page_size / static_cast<long>(fs->blocksize);
    if (blocks_per_page > 1) new_size -= new_size % blocks_per_page;
    if (new_size > UINT32_MAX) {
      ext2fs_free(fs);
      bad_size(size_text ? size_text : device);
    }
  }

  // An image file too short for the new size is extended by writing its
  // last block (never one under a mounted filesystem).
  struct stat device_stat;
  if (!mounted && new_size > device_size && stat(device, &device_stat) == 0 &&
      S_ISREG(device_stat.st_mode) && extend_image(device, new_size, fs->blocksize))
    device_size = new_size;

  if (!force && new_size > device_size) {
    fprintf(stderr,
            translate("The containing partition (or device) is only %d (%dk) blocks.\nYou "
                      "requested a new size of %d blocks.\n\n"),
            static_cast<int>(device_size), static_cast<int>(fs->blocksize / 1024),
            static_cast<int>(new_size));
    exit_unchanged(fs, 1);
  }
  if (new_size == fs->super->s_blocks_count) {
    fprintf(stderr, translate("The filesystem is already %d blocks long.  Nothing to do!\n\n"),
            static_cast<int>(new_size));
    exit_unchanged(fs, 0);
  }
  if (mounted) {
    int status = grow_mounted(program_name, fs, device, place, new_size, force);
    ext2fs_free(fs);
    exit(status);
  }
  const ext2_super_block* sb = fs->super;
  if (!force && (sb->s_lastcheck < sb->s_mtime || (sb->s_state & EXT2_ERROR_FS) ||
                 !(sb->s_state & EXT2_VALID_FS))) {
    fprintf(stderr, translate("Please run 'scrutor -f %s' first.\n\n"), device);
    exit_unchanged(fs, 1);
  }

  // A resize trusts the metadata it reads; damage is refused, even with -f,
  // before anything is written.
  std::string problem;
  err = preflight_check(fs, device_blocks, &problem);
  if (err) {
    com_err(program_name, err, translate("while checking %s"), device);
    exit_unchanged(fs, 1);
  }
  if (!problem.empty()) {
    fprintf(stderr,
            translate("The filesystem on %s is damaged: %s.\nPlease run 'e2fsck -f %s' first.\n\n"),
            device, problem.c_str(), device);
    exit_unchanged(fs, 1);
  }

  printf("Resizing the filesystem on %s to %d (%dk) blocks.\n", device,
         static_cast<int>(new_size), static_cast<int>(fs->blocksize / 1024));
  blk_t final_size = static_cast<blk_t>(new_size);
  err = resize_filesystem(fs, &final_size, flags, (flags & progress_requested) ? report_progress
                                                                                : nullptr);
  if (err) {
    com_err(program_name, err, translate("while trying to resize %s"), device);
    // Refused before its first write, the resize leaves the device as it was;
    // once it has written, the old handle records what it changed.
    if (!device_written(fs)) exit_unchanged(fs, 1);
    ext2fs_close(fs);
    exit(1);
  }
  printf(translate("The filesystem on %s is now %d blocks long.\n\n"), device,
         static_cast<int>(final_size));
  return 0;
}
