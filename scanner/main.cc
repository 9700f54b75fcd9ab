// sectorsweep: command line, range, safety check, opening of the device and
// the list files, and the pass loop.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "command_line.h"
#include "scanner.h"
#include "startup.h"

namespace {

std::string usage_text() {
  return format_text(
      translate("Usage: %s [-b block_size] [-i input_file] [-o output_file] [-svwnf]\n"
                " [-c blocks_at_once] [-p num_passes] [-t test_pattern [-t test_pattern [...]]]\n"
                " device [last_block [start_block]]\n"),
      program_name);
}

[[noreturn]] void show_usage() {
  print_message("%s", usage_text().c_str());
  exit(1);
}

[[noreturn]] void answer(int request) {
  if (request == HELP_OPTION)
    fputs(help_text(usage_text(), sweep_options(), translate).c_str(), stdout);
  else
    fputs(version_text("sectorsweep").c_str(), stdout);
  exit(0);
}

void check_not_mounted(const char* device, int force) {
  int mount_flags = 0;
  errcode_t result = ext2fs_check_if_mounted(device, &mount_flags);
  if (result != 0) {
    // Not knowing is no reason to refuse: go on as if it were not mounted.
    com_err("ext2fs_check_if_mount", result, translate("while determining whether %s is mounted."),
            device);
    return;
  }
  if (!(mount_flags & EXT2_MF_MOUNTED)) return;
  print_message(translate("%s is mounted; "), device);
  if (!force) {
    print_message("%s", translate("it's not safe to run sectorsweep!\n"));
    exit(1);
  }
  print_message("%s", translate("sectorsweep forced anyway.  Hope /etc/mtab is incorrect.\n"));
}

int open_or_exit(const char* path, int flags) {
  int fd = open(path, flags);
  if (fd < 0) {
    report_error(errno, translate("while trying to open %s"), path);
    exit(1);
  }
  return fd;
}

FILE* fopen_or_exit(const char* path, const char* mode) {
  FILE* stream = fopen(path, mode);
  if (stream == nullptr) {
    report_error(errno, translate("while trying to open %s"), path);
    exit(1);
  }
  return stream;
}

bool same_file(const char* first, const char* second) {
  struct stat first_info, second_info;
  return strcmp(first, "-") != 0 && stat(first, &first_info) == 0 &&
         stat(second, &second_info) == 0 && first_info.st_dev == second_info.st_dev &&
         first_info.st_ino == second_info.st_ino;
}

// The list file that was also the input: new blocks go after the known ones,
// so that afterwards it lists every bad block.  A last entry without its
// newline gets one, or the first new number would run into it.
FILE* open_to_extend(const char* path) {
  FILE* stream = fopen_or_exit(path, "a+");
  if (fseek(stream, -1, SEEK_END) == 0) {
    int last = getc(stream);
    if (last != EOF && !isspace(last)) {
      fputc('\n', stream);
      fflush(stream);
    }
  }
  return stream;
}

// Logical sector size of a block device; 0 for anything else.
int logical_sector_size(int fd) {
  struct stat info;
  int size = 0;
  if (fstat(fd, &info) != 0 || !S_ISBLK(info.st_mode)) return 0;
  if (ioctl(fd, BLKSSZGET, &size) != 0 || size <= 0) return 0;
  return size;
}

// The number of blocks to scan when last_block is not given: the device's
// size in blocks, which 32-bit block numbers must be able to count.
uint32_t whole_device(const char* device, int block_size) {
  blk64_t device_blocks = 0;
  errcode_t result = ext2fs_get_device_size2(device, block_size, &device_blocks);
  if (result == EXT2_ET_UNIMPLEMENTED) {
    report_error(0, "%s", translate("Couldn't determine device size; you must specify\n"
                                    "the size manually\n"));
    exit(1);
  }
  if (result != 0) {
    report_error(result, "%s", translate("while trying to determine device size"));
    exit(1);
  }
  // Scanning only the part the numbers reach would pass over the rest
  // without a word.
  if (device_blocks > UINT32_MAX) {
    report_error(0,
                 translate("%s has %llu blocks of %d bytes, more than 32-bit block numbers "
                           "can count;\nuse a larger block size (-b) or give last_block"),
                 device, static_cast<unsigned long long>(device_blocks), block_size);
    exit(1);
  }
  return static_cast<uint32_t>(device_blocks);
}

// A range that runs past the end of the device would list every block
// beyond it as bad.  A device whose size cannot be read is taken at its word.
void check_within_device(const char* device, int block_size, uint32_t last_block) {
  blk64_t device_blocks = 0;
  if (ext2fs_get_device_size2(device, block_size, &device_blocks) != 0) return;
  if (last_block <= device_blocks) return;
  report_error(0,
               translate("last block %lu is beyond the end of %s, which has %llu blocks of "
                         "%d bytes"),
               static_cast<unsigned long>(last_block), device,
               static_cast<unsigned long long>(device_blocks), block_size);
  exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  setbuf(stdout, nullptr);
  setbuf(stderr, nullptr);
  fs_tool_startup();
  srandom(static_cast<unsigned>(time(nullptr)));
  long system_page_size = sysconf(_SC_PAGESIZE);
  page_size = system_page_size > 0 ? static_cast<int>(system_page_size) : 4096;
  if (argc > 0 && argv[0] != nullptr) program_name = argv[0];

  sweep_settings settings;
  command_line_error mistake;
  if (!parse_command_line(argc, argv, &settings, &mistake)) {
    if (mistake.usage) show_usage();
    report_error(mistake.code, mistake.format, mistake.argument);
    exit(1);
  }
  if (settings.answer) answer(settings.answer);
  const char* device = settings.device;
  int block_size = settings.block_size;
  uint32_t last_block = settings.last_block_given ? settings.last_block
                                                  : whole_device(device, block_size);
  uint32_t start_block = settings.start_block;
  if (start_block >= last_block) {
    report_error(0, translate("bad blocks range: %lu-%lu"), static_cast<unsigned long>(start_block),
                 static_cast<unsigned long>(last_block));
    exit(1);
  }
  if (settings.last_block_given) check_within_device(device, block_size, last_block);

  int test_mode = settings.test_mode;
  test_function test = test_mode == 1   ? test_destructive
                       : test_mode == 2 ? test_nondestructive
                                        : test_read_only;
  if (test_mode != 0) check_not_mounted(device, settings.force);

  int open_flags = test_mode != 0 ? O_RDWR : O_RDONLY;
  int device_fd = open_or_exit(device, open_flags);
  sector_size = logical_sector_size(device_fd);
  flush_fd = settings.host_device != nullptr ? open_or_exit(settings.host_device, open_flags)
                                             : device_fd;

  const char* input_file = settings.input_file;
  const char* output_file = settings.output_file;
  FILE* input = nullptr;
  if (input_file != nullptr)
    input = strcmp(input_file, "-") == 0 ? stdin : fopen_or_exit(input_file, "r");

  errcode_t result = ext2fs_badblocks_list_create(&bad_block_list, 0);
  if (result != 0) {
    report_error(result, "%s", translate("creating in-memory bad blocks list"));
    exit(1);
  }
  // The known list is read in full before the output list is opened, so
  // that naming the same file for both keeps what it held.
  if (input != nullptr) load_bad_block_list(input);

  bool to_stdout = output_file == nullptr || strcmp(output_file, "-") == 0;
  if (to_stdout) {
    output_list = stdout;
  } else if (input_file != nullptr && same_file(input_file, output_file)) {
    output_list = open_to_extend(output_file);
  } else {
    output_list = fopen_or_exit(output_file, "w");
  }

  uint32_t clean_passes = 0;
  do {
    uint32_t blocks_at_once = settings.blocks_at_once;
    uint32_t found = test(device_fd, last_block, block_size, start_block,
                          static_cast<int>(blocks_at_once > INT32_MAX ? INT32_MAX : blocks_at_once));
    clean_passes = found == 0 ? clean_passes + 1 : 0;
    if (verbose) print_message(translate("Pass completed, %u bad blocks found.\n"), found);
  } while (clean_passes < settings.num_passes);

  close(device_fd);
  if (flush_fd != device_fd) close(flush_fd);
  // Every entry was flushed as it was found; a list that could not be
  // written in full must not end in success.
  bool list_failed = ferror(output_list) != 0;
  if (!to_stdout && fclose(output_list) != 0) list_failed = true;
  if (list_failed) {
    report_error(errno, "%s", translate("while writing the bad block list"));
    exit(1);
  }
  ext2fs_badblocks_list_free(bad_block_list);
  patterns.clear();
  return 0;
}
