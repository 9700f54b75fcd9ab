// regauge: command line, safety checks and the exit status around one
// resize of an ext2 filesystem (offline, or a mounted one grown by the kernel).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <et/com_err.h>
}
#include <ext2fs/ext2fs.h>

#include "online_grow.h"
#include "progress_meter.h"
#include "resize_context.h"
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

// Bytes per unit of a size suffix, 0 when the suffix is not one.
int parse_size_unit(const char* suffix) {
  if (strcmp(suffix, "s") == 0) return 512;
  if (strcmp(suffix, "K") == 0) return 1024;
  if (strcmp(suffix, "M") == 0) return 1048576;
  if (strcmp(suffix, "G") == 0) return 1073741824;
  return 0;
}

[[noreturn]] void bad_size(const char* operand) {
  com_err(program_name, 0, translate("bad filesystem size - %s"), operand);
  exit(1);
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
  uint64_t size_number = 0;
  int unit = 0;
  const char* size_operand = nullptr;
  if (optind < argc) {
    size_operand = argv[optind++];
    char* rest = nullptr;
    errno = 0;
    unsigned long parsed = strtoul(size_operand, &rest, 0);
    // An out-of-range number (a negative one wraps) is refused with the
    // sizes that do not fit the block count, once the block size is known.
    if (errno == ERANGE) bad_size(size_operand);
    size_number = parsed;
    if (*rest) {
      unit = parse_size_unit(rest);
      if (!unit) bad_size(size_operand);
    }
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
  if (!mounted && refuse_unsupported_features(fs)) {
    ext2fs_free(fs);
    exit(1);
  }

  long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) page_size = 4096;

  blk64_t device_size = 0;
  err = ext2fs_get_device_size2(device, fs->blocksize, &device_size);
  if (err) {
    com_err(program_name, err, "%s", translate("while trying to determine filesystem size"));
    ext2fs_free(fs);
    exit(1);
  }

  // Convert the operand to blocks; a count that does not fit the 32-bit
  // block count field is refused rather than truncated.
  uint64_t requested = size_number;
  if (unit && unit < static_cast<int>(fs->blocksize))
    requested = size_number * static_cast<uint64_t>(unit) / fs->blocksize;
  else if (unit > static_cast<int>(fs->blocksize))
    requested = size_number * static_cast<uint64_t>(unit / fs->blocksize);
  if (size_operand && (requested > UINT32_MAX ||
                       (unit && size_number > UINT64_MAX / static_cast<uint64_t>(unit)))) {
    ext2fs_free(fs);
    bad_size(size_operand);
  }

  blk64_t new_size = requested;
  if (new_size == 0) {
    new_size = device_size;
    long blocks_per_page = page_size / static_cast<long>(fs->blocksize);
    if (blocks_per_page > 1) new_size -= new_size % blocks_per_page;
    if (new_size > UINT32_MAX) {
      ext2fs_free(fs);
      bad_size(size_operand ? size_operand : device);
    }
  }

  // An image file too short for the new size is extended by writing its
  // last block (never one under a mounted filesystem).
  struct stat device_stat;
  off_t length_before_extension = -1;
  if (!mounted && new_size > device_size && stat(device, &device_stat) == 0 &&
      S_ISREG(device_stat.st_mode)) {
    char* zero_block = static_cast<char*>(calloc(1, fs->blocksize));
    if (zero_block) {
      if (io_channel_write_blk64(fs->io, new_size - 1, 1, zero_block) == 0 &&
          io_channel_flush(fs->io) == 0) {
        device_size = new_size;
        length_before_extension = device_stat.st_size;
      }
      free(zero_block);
    }
  }

  if (!force && new_size > device_size) {
    fprintf(stderr,
            translate("The containing partition (or device) is only %d (%dk) blocks.\nYou "
                      "requested a new size of %d blocks.\n\n"),
            static_cast<int>(device_size), static_cast<int>(fs->blocksize / 1024),
            static_cast<int>(new_size));
    ext2fs_free(fs);
    exit(1);
  }
  if (new_size == fs->super->s_blocks_count) {
    fprintf(stderr, translate("The filesystem is already %d blocks long.  Nothing to do!\n\n"),
            static_cast<int>(new_size));
    ext2fs_free(fs);
    exit(0);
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
    ext2fs_free(fs);
    // A refused run leaves the image as it found it, extension included.
    if (length_before_extension >= 0 && truncate(device, length_before_extension) != 0)
      perror(device);
    exit(1);
  }

  printf("Resizing the filesystem on %s to %d (%dk) blocks.\n", device,
         static_cast<int>(new_size), static_cast<int>(fs->blocksize / 1024));
  blk_t final_size = static_cast<blk_t>(new_size);
  err = resize_filesystem(fs, &final_size, flags, (flags & progress_requested) ? report_progress
                                                                                : nullptr);
  if (err) {
    com_err(program_name, err, translate("while trying to resize %s"), device);
    ext2fs_close(fs);
    exit(1);
  }
  printf(translate("The filesystem on %s is now %d blocks long.\n\n"), device,
         static_cast<int>(final_size));
  return 0;
}
