// regauge: command line, safety checks and the exit status around one
// resize of an ext2 filesystem (offline, or a mounted one grown by the kernel).
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <string>
#include <vector>

extern "C" {
#include <e2p/e2p.h>
#include <et/com_err.h>
}
#include <ext2fs/ext2fs.h>

#include "feature_structures.h"
#include "online_grow.h"
#include "preflight_check.h"
#include "program_options.h"
#include "progress_meter.h"
#include "resize_context.h"
#include "size_operand.h"
#include "startup.h"
#include "version.h"

namespace {

const char* program_name = "regauge";

// Feature bits the resize algorithm knows how to carry over.  Anything
// else (clusters, multiple-mount protection, sparse_super2's two backups,
// a journal needing recovery, orphans still to be released, ...) would be
// corrupted by it, or is new to it.
constexpr uint32_t SUPPORTED_COMPAT =
    EXT2_FEATURE_COMPAT_DIR_PREALLOC | EXT2_FEATURE_COMPAT_IMAGIC_INODES |
    EXT3_FEATURE_COMPAT_HAS_JOURNAL | EXT2_FEATURE_COMPAT_EXT_ATTR |
    EXT2_FEATURE_COMPAT_RESIZE_INODE | EXT2_FEATURE_COMPAT_DIR_INDEX |
    EXT4_FEATURE_COMPAT_FAST_COMMIT | EXT4_FEATURE_COMPAT_STABLE_INODES |
    EXT4_FEATURE_COMPAT_ORPHAN_FILE;
constexpr uint32_t SUPPORTED_INCOMPAT =
    EXT2_FEATURE_INCOMPAT_FILETYPE | EXT2_FEATURE_INCOMPAT_META_BG |
    EXT3_FEATURE_INCOMPAT_EXTENTS | EXT4_FEATURE_INCOMPAT_64BIT | EXT4_FEATURE_INCOMPAT_FLEX_BG |
    EXT4_FEATURE_INCOMPAT_EA_INODE | EXT4_FEATURE_INCOMPAT_CSUM_SEED |
    EXT4_FEATURE_INCOMPAT_LARGEDIR | EXT4_FEATURE_INCOMPAT_INLINE_DATA |
    EXT4_FEATURE_INCOMPAT_ENCRYPT | EXT4_FEATURE_INCOMPAT_CASEFOLD;
constexpr uint32_t SUPPORTED_RO_COMPAT =
    EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER | EXT2_FEATURE_RO_COMPAT_LARGE_FILE |
    EXT4_FEATURE_RO_COMPAT_HUGE_FILE | EXT4_FEATURE_RO_COMPAT_GDT_CSUM |
    EXT4_FEATURE_RO_COMPAT_DIR_NLINK | EXT4_FEATURE_RO_COMPAT_EXTRA_ISIZE |
    EXT4_FEATURE_RO_COMPAT_QUOTA | EXT4_FEATURE_RO_COMPAT_METADATA_CSUM |
    EXT4_FEATURE_RO_COMPAT_PROJECT | EXT4_FEATURE_RO_COMPAT_VERITY;

constexpr int ZERO_INODE_TABLES_OPTION = FIRST_PROGRAM_OPTION;

// The command line's options, in the order --help lists them.
constexpr program_option OPTIONS[] = {
    {'d', nullptr, N_("debug_flags"), N_("trace: 1 test I/O, 2 blocks, 4 inodes, 8 inode tables")},
    {'f', nullptr, nullptr, N_("force: skip the device-size and clean-state checks")},
    {'F', nullptr, nullptr, N_("flush the device's buffers before opening it")},
    {'M', nullptr, nullptr, N_("shrink to the estimated minimum size")},
    {'P', nullptr, nullptr, N_("print the estimated minimum size and exit")},
    {'p', nullptr, nullptr, N_("show a progress bar for each pass")},
    {ZERO_INODE_TABLES_OPTION, "zero-inode-tables", nullptr,
     N_("on a grow, zero the added groups' inode tables now")},
    {'h', "help", nullptr, HELP_DESCRIPTION},
    {VERSION_OPTION, "version", nullptr, VERSION_DESCRIPTION},
};

std::string usage_text(const char* name) {
  return format_text(
      translate("usage: %s [-d debug_flags] [-f] [-F] [-M] [-P] [-p] [--zero-inode-tables] device "
                "[new-size]\n\n"),
      name);
}

[[noreturn]] void print_usage(const char* name) {
  fputs(usage_text(name).c_str(), stderr);
  exit(1);
}

// --help and --version answer on standard output alone, so they are looked
// for before the banner: the options are read once without a word, the way
// the real reading takes them (an option's argument is no option), and
// getopt is then set to start afresh.
void answer_help_or_version(int argc, char** argv, const char* letters, const option* names) {
  opterr = 0;
  int found;
  while ((found = getopt_long(argc, argv, letters, names, nullptr)) != -1) {
    if (found == 'h') {
      fputs(help_text(usage_text(program_name), OPTIONS, translate).c_str(), stdout);
      exit(0);
    }
    if (found == VERSION_OPTION) {
      fputs(version_text("regauge").c_str(), stdout);
      exit(0);
    }
  }
  opterr = 1;
  optind = 0;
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

// The names of the feature bits in `unsupported` ({compat, incompat,
// ro_compat}), spelled and ordered as dumpe2fs lists them.
std::string feature_names(const uint32_t unsupported[3]) {
  std::string names;
  for (int type = E2P_FEATURE_COMPAT; type <= E2P_FEATURE_RO_INCOMPAT; type++)
    for (int bit = 0; bit < 32; bit++) {
      uint32_t mask = 1u << bit;
      if (!(unsupported[type] & mask)) continue;
      if (!names.empty()) names += ' ';
      names += e2p_feature2string(type, mask);
    }
  return names;
}

// What the features of a filesystem are checked for: none (the kernel
// resizes it), an offline resize, or reading a mounted one, whose journal
// is in use and so flagged for recovery.
enum class feature_check { none, offline, mounted };

// Refuses any feature outside what the resizer carries over; the library
// would open them, but resizing them would corrupt the filesystem.  The
// report names each feature in the way.  Refuses as well a filesystem
// whose journal or orphan list still holds work for the checker.
bool refuse_unsupported_features(ext2_filsys fs, feature_check check) {
  if (check == feature_check::none) return false;
  const ext2_super_block* sb = fs->super;
  uint32_t incompat = SUPPORTED_INCOMPAT;
  uint32_t ro_compat = SUPPORTED_RO_COMPAT;
  if (check == feature_check::mounted) {
    incompat |= EXT3_FEATURE_INCOMPAT_RECOVER;
    ro_compat |= EXT4_FEATURE_RO_COMPAT_ORPHAN_PRESENT;
  }
  const uint32_t unsupported[3] = {sb->s_feature_compat & ~SUPPORTED_COMPAT,
                                   sb->s_feature_incompat & ~incompat,
                                   sb->s_feature_ro_compat & ~ro_compat};
  const bool refused = unsupported[0] || unsupported[1] || unsupported[2];
  if (refused) {
    errcode_t code = (unsupported[0] || unsupported[1]) ? EXT2_ET_UNSUPP_FEATURE
                                                        : EXT2_ET_RO_UNSUPP_FEATURE;
    com_err(program_name, code, "(%s): %s", fs->device_name, feature_names(unsupported).c_str());
  }
  // A journal left unrecovered holds updates the filesystem does not show
  // yet; replaying it is e2fsck's job, after which the resize can go ahead.
  if (unsupported[1] & EXT3_FEATURE_INCOMPAT_RECOVER)
    fprintf(stderr, translate("The journal of %s must be recovered first: run 'e2fsck %s'.\n\n"),
            fs->device_name, fs->device_name);
  // Inodes on an orphan list are named by number, which a resize may
  // change; releasing them is e2fsck's job too.
  bool orphans = unsupported[2] & EXT4_FEATURE_RO_COMPAT_ORPHAN_PRESENT;
  // (A handle of the superblock alone has no inodes to read.)
  if (!refused && check == feature_check::offline && !(fs->flags & EXT2_FLAG_SUPER_ONLY)) {
    errcode_t err = orphans_pending(fs, &orphans);
    if (err) {
      com_err(program_name, err, translate("while reading the orphan list of %s"), fs->device_name);
      return true;
    }
  }
  if (orphans)
    fprintf(stderr, translate("The orphan inodes of %s must be released first: run 'e2fsck -f %s'.\n\n"),
            fs->device_name, fs->device_name);
  return refused || orphans;
}

// A resize keeps several block bitmaps at once; beyond 2^27 blocks (16 MiB
// a bitmap as plain bits) they are kept as runs, which cost what the
// layout's fragmentation costs instead of a bit per block.  Bitmaps made
// (or read) after this call follow it.
void keep_bitmaps_as_runs(ext2_filsys fs, blk64_t blocks) {
  if (blocks > (blk64_t{1} << 27)) fs->default_bitmap_type = EXT2FS_BMAP64_RBTREE;
}

// Opens the filesystem on `path` (the device as named, or the block device
// under its mount point), or reports why not and exits.  Multi-mount
// protection would write to the device on open; the feature is refused
// here, before anything may be written.
ext2_filsys open_filesystem(const char* device, const char* path, int open_flags,
                            io_manager manager, feature_check check) {
  ext2_filsys fs = nullptr;
  // An external journal device opens too, so that its refusal names it.
  const int flags = open_flags | EXT2_FLAG_64BITS | EXT2_FLAG_SKIP_MMP | EXT2_FLAG_JOURNAL_DEV_OK;
  errcode_t err = ext2fs_open(path, flags, 0, 0, manager, &fs);
  // Features the library does not know keep it from opening the
  // filesystem; its superblock alone, read without writing, names them.
  if ((err == EXT2_ET_UNSUPP_FEATURE || err == EXT2_ET_RO_UNSUPP_FEATURE) &&
      check != feature_check::none &&
      ext2fs_open(path, (flags & ~EXT2_FLAG_RW) | EXT2_FLAG_FORCE | EXT2_FLAG_SUPER_ONLY, 0, 0,
                  manager, &fs) == 0) {
    const bool named = refuse_unsupported_features(fs, check);
    ext2fs_free(fs);
    fs = nullptr;
    if (named) exit(1);
  }
  if (err) {
    com_err(program_name, err, translate("while trying to open %s"), device);
    printf("%s", translate("Couldn't find valid filesystem superblock.\n"));
    exit(1);
  }
  if (refuse_unsupported_features(fs, check)) {
    ext2fs_free(fs);
    exit(1);
  }
  keep_bitmaps_as_runs(fs, ext2fs_blocks_count(fs->super));
  return fs;
}

// The estimated minimum size of the filesystem on `path`, read through a
// read-only handle of its own (the filesystem may be mounted); reports a
// failure and exits.
blk64_t estimated_minimum(const char* device, const char* path, feature_check check) {
  ext2_filsys fs = open_filesystem(device, path, 0, unix_io_manager, check);
  blk64_t minimum = 0;
  errcode_t err = ext2fs_read_bitmaps(fs);
  if (!err) err = estimate_minimum_size(fs, &minimum);
  ext2fs_free(fs);
  if (err) {
    com_err(program_name, err, translate("while estimating the minimum size of %s"), device);
    exit(1);
  }
  return minimum;
}

}  // namespace

int main(int argc, char** argv) {
  fs_tool_startup();
  initialize_ext2_error_table();
  if (argc && argv[0]) program_name = argv[0];
  const std::string letters = short_options(OPTIONS);
  const std::vector<option> names = long_options(OPTIONS);
  answer_help_or_version(argc, argv, letters.c_str(), names.data());
  fprintf(stderr, translate("regauge %s (%s)\n"), FERRULE_VERSION, FERRULE_RELEASE_DATE);

  resize_flags flags = 0;
  bool force = false;
  bool flush = false;
  bool print_minimum = false;
  bool shrink_to_minimum = false;
  int option;
  // -h, --help and --version have been answered before the banner.
  while ((option = getopt_long(argc, argv, letters.c_str(), names.data(), nullptr)) != -1) {
    switch (option) {
      case ZERO_INODE_TABLES_OPTION: flags |= zero_inode_tables; break;
      case 'd': flags |= static_cast<resize_flags>(atoi(optarg)); break;
      case 'f': force = true; break;
      case 'F': flush = true; break;
      case 'p': flags |= progress_requested; break;
      case 'M': shrink_to_minimum = true; break;
      case 'P': print_minimum = true; break;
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
  // -M and -P choose the size themselves.
  if ((shrink_to_minimum || print_minimum) && size_text) print_usage(program_name);
  if (shrink_to_minimum && print_minimum) print_usage(program_name);
  if (print_minimum) {
    printf(translate("Estimated minimum size of the filesystem: %llu\n"),
           estimated_minimum(device, device,
                             is_mounted(device) ? feature_check::mounted : feature_check::offline));
    return 0;
  }

  const bool mounted = is_mounted(device);
  // Only the kernel resizes a mounted filesystem, and only to grow it;
  // -M would shrink it, whatever the estimate says.
  if (shrink_to_minimum && mounted) {
    fprintf(stderr, translate("%s is mounted; can't resize a mounted filesystem!\n\n"), device);
    exit(1);
  }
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

  // A mounted filesystem is read through the device the kernel has it on;
  // its features are the kernel's business.
  ext2_filsys fs = mounted ? open_filesystem(device, place.block_device.c_str(), MOUNTED_OPEN_FLAGS,
                                             manager, feature_check::none)
                           : open_filesystem(device, device, EXT2_FLAG_RW, manager,
                                             feature_check::offline);
  errcode_t err = 0;

  long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) page_size = 4096;

  blk64_t device_size = 0;
  err = ext2fs_get_device_size2(device, fs->blocksize, &device_size);
  if (err) {
    com_err(program_name, err, "%s", translate("while trying to determine filesystem size"));
    exit_unchanged(fs, 1);
  }
  const blk64_t device_blocks = device_size;

  // Convert the operand to blocks; a count the block count field cannot
  // hold (32 bits without the 64bit feature) is refused, not truncated.
  const uint64_t max_blocks =
      ext2fs_has_feature_64bit(fs->super) ? max_blocks_64bit : max_blocks_32bit;
  uint64_t requested = 0;
  if (size_text && !size_in_blocks(size, fs->blocksize, max_blocks, &requested)) {
    ext2fs_free(fs);
    bad_size(size_text);
  }

  blk64_t new_size = requested;
  if (shrink_to_minimum) new_size = estimated_minimum(device, device, feature_check::offline);
  if (new_size == 0) {
    new_size = device_size;
    long blocks_per_page = page_size / static_cast<long>(fs->blocksize);
    if (blocks_per_page > 1) new_size -= new_size % blocks_per_page;
    if (new_size > max_blocks) {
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
            translate("The containing partition (or device) is only %llu (%dk) blocks.\nYou "
                      "requested a new size of %llu blocks.\n\n"),
            static_cast<unsigned long long>(device_size), static_cast<int>(fs->blocksize / 1024),
            static_cast<unsigned long long>(new_size));
    exit_unchanged(fs, 1);
  }
  if (new_size == ext2fs_blocks_count(fs->super)) {
    fprintf(stderr, translate("The filesystem is already %llu blocks long.  Nothing to do!\n\n"),
            static_cast<unsigned long long>(new_size));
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
    fprintf(stderr, translate("Please run 'e2fsck -f %s' first.\n\n"), device);
    exit_unchanged(fs, 1);
  }

  // A grow of a small filesystem to a huge one: its bitmaps, read next, are
  // stretched to the new size.
  keep_bitmaps_as_runs(fs, new_size);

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

  // With stable_inodes no inode may change its number: a shrink that would
  // renumber one is refused, naming the smallest size that keeps them all.
  if (ext2fs_has_feature_stable_inodes(fs->super) && new_size < ext2fs_blocks_count(fs->super) &&
      new_size < smallest_size_keeping_inode_numbers(fs)) {
    blk64_t smallest = 0;
    err = estimate_minimum_size(fs, &smallest);
    if (err) {
      com_err(program_name, err, translate("while estimating the minimum size of %s"), device);
      exit_unchanged(fs, 1);
    }
    fprintf(stderr,
            translate("Shrinking %s to %llu blocks would renumber inodes, which its stable_inodes "
                      "feature forbids.\nThe smallest size that keeps every inode number is %llu "
                      "blocks.\n\n"),
            device, static_cast<unsigned long long>(new_size),
            static_cast<unsigned long long>(smallest));
    exit_unchanged(fs, 1);
  }

  printf("Resizing the filesystem on %s to %llu (%dk) blocks.\n", device,
         static_cast<unsigned long long>(new_size), static_cast<int>(fs->blocksize / 1024));
  blk64_t final_size = new_size;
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
  printf(translate("The filesystem on %s is now %llu blocks long.\n\n"), device,
         static_cast<unsigned long long>(final_size));
  return 0;
}
