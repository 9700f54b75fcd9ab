// Block transfers between page-aligned buffers and block positions of the
// device, with direct I/O switched per transfer, and the device flush.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scanner.h"
#include "startup.h"

void* alloc_io_buffer(size_t size) {
  void* buffer = nullptr;
  if (posix_memalign(&buffer, page_size, size) == 0) return buffer;
  return malloc(size);
}

// The most one read or write moves on Linux (a larger request comes back
// short): INT_MAX rounded down to a page.
constexpr uint64_t MAX_TRANSFER_BYTES = 0x7FFFF000;

size_t area_bytes(uint64_t blocks, int block_size) {
  if (block_size <= 0 || blocks > INT_MAX) return 0;
  uint64_t bytes = blocks * static_cast<uint64_t>(block_size);
  if (bytes > MAX_TRANSFER_BYTES) return 0;
  return static_cast<size_t>(bytes);
}

void select_direct_io(int fd, const void* buffer, size_t byte_count) {
  // Block devices take direct transfers at their logical sector size; for
  // anything else the page size is the safe unit.
  size_t unit = sector_size > 0 ? sector_size : page_size;
  int wanted = (reinterpret_cast<uintptr_t>(buffer) % unit == 0 && byte_count % unit == 0)
                   ? O_DIRECT : 0;
  if (wanted == direct_io_state) return;
  int flags = fcntl(fd, F_GETFL);
  if (flags > 0) fcntl(fd, F_SETFL, (flags & ~O_DIRECT) | wanted);
  direct_io_state = wanted;
}

// Seeks to the block; false (after reporting) when the position reached is
// not the one asked for, in which case nothing may be transferred.
static bool seek_to_block(int fd, int block_size, uint32_t first_block) {
  ext2_loff_t offset = static_cast<ext2_loff_t>(block_size) * static_cast<uint64_t>(first_block);
  errno = 0;
  if (ext2fs_llseek(fd, offset, SEEK_SET) == offset) return true;
  int seek_errno = errno;
  report_error(seek_errno, "%s", translate("during seek"));
  return false;
}

int do_read(int fd, void* buffer, int block_count, int block_size, uint32_t first_block) {
  size_t byte_count = static_cast<size_t>(block_count) * block_size;
  select_direct_io(fd, buffer, byte_count);
  if (verbose > 1) show_status();
  if (!seek_to_block(fd, block_size, first_block)) return 0;
  ssize_t got = read(fd, buffer, byte_count);
  if (got < 0) got = 0;
  if (got % 512 != 0) print_message(translate("Weird value (%ld) in do_read\n"), static_cast<long>(got));
  return static_cast<int>(got / block_size);
}

int do_write(int fd, const void* buffer, int block_count, int block_size, uint32_t first_block) {
  size_t byte_count = static_cast<size_t>(block_count) * block_size;
  select_direct_io(fd, buffer, byte_count);
  if (verbose > 1) show_status();
  if (!seek_to_block(fd, block_size, first_block)) return 0;
  ssize_t put = write(fd, buffer, byte_count);
  if (put < 0) put = 0;
  if (put % 512 != 0) print_message("Weird value (%ld) in do_write\n", static_cast<long>(put));
  return static_cast<int>(put / block_size);
}

void write_each_block(int fd, const unsigned char* buffer, int block_count, int block_size,
                      uint32_t first_block, void (*on_failed_block)(uint32_t block)) {
  int written = do_write(fd, buffer, block_count, block_size, first_block);
  if (written == block_count) return;
  if (block_count == 1) {
    if (on_failed_block != nullptr) on_failed_block(first_block);
    return;
  }
  for (int i = written; i < block_count; ++i)
    write_each_block(fd, buffer + static_cast<size_t>(i) * block_size, 1, block_size,
                     first_block + static_cast<uint32_t>(i), on_failed_block);
}

void flush_device() {
  // The buffer-dropping request exists for block devices only: on a plain
  // file the library reports it as unsupported although the data was
  // written out, so files get their write-out plus a cache drop instead.
  struct stat info;
  bool block_device = fstat(flush_fd, &info) == 0 && S_ISBLK(info.st_mode);
  errcode_t result = ext2fs_sync_device(flush_fd, block_device ? 1 : 0);
  if (result == 0 && !block_device) posix_fadvise(flush_fd, 0, 0, POSIX_FADV_DONTNEED);
  if (result != 0) report_error(result, "%s", translate("during ext2fs_sync_device"));
}
