// The non-destructive read-write test: saves a batch of blocks, overwrites
// them with test data, reads the data back, compares it and puts the saved
// contents back.  A terminating signal at any moment restores every block
// that may hold test data before the process ends.
#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "scanner.h"
#include "startup.h"

namespace {

struct saved_range {
  uint32_t first_block;
  int32_t block_count;
};

// Reachable from the interruption path.  A run is entered in the table after
// its previous contents are in the save area and before any test data is
// written over it, and it leaves only when its whole batch is verified.
saved_range* saved_ranges = nullptr;
std::atomic<int> saved_count{0};
unsigned char* save_area = nullptr;
int restore_fd = -1;
int restore_block_size = 0;
sigjmp_buf recovery_point;

[[noreturn]] void restore_after_interrupt() {
  signal(SIGALRM, SIG_IGN);
  print_message("%s", translate("\nInterrupt caught, cleaning up\n"));
  const unsigned char* contents = save_area;
  int count = saved_count.load();
  for (int i = 0; i < count; ++i) {
    write_each_block(restore_fd, contents, saved_ranges[i].block_count, restore_block_size,
                     saved_ranges[i].first_block, nullptr);
    contents += static_cast<size_t>(saved_ranges[i].block_count) * restore_block_size;
  }
  flush_device();
  fflush(output_list);
  exit(1);
}

// A block the test data could not be written to keeps its own contents, so
// the read-back lists it (unless those happen to equal the test data).
void report_unwritten_block(uint32_t block) {
  report_error(errno, translate("during test data write, block %lu"),
               static_cast<unsigned long>(block));
}

}  // namespace

uint32_t test_nondestructive(int device_fd, uint32_t last_block, int block_size,
                             uint32_t start_block, int blocks_at_once) {
  begin_known_bad(start_block);

  size_t area = area_bytes(blocks_at_once, block_size);
  size_t buffer_bytes = area_bytes(3 * static_cast<uint64_t>(blocks_at_once), block_size);
  auto* buffer = static_cast<unsigned char*>(
      area != 0 && buffer_bytes != 0 ? alloc_io_buffer(buffer_bytes) : nullptr);
  saved_ranges = static_cast<saved_range*>(
      buffer != nullptr ? calloc(blocks_at_once, sizeof(saved_range)) : nullptr);
  if (buffer == nullptr || saved_ranges == nullptr) {
    report_error(ENOMEM, "%s", translate("while allocating buffers"));
    exit(1);
  }
  save_area = buffer;
  unsigned char* pattern_area = buffer + area;
  unsigned char* read_back_area = buffer + 2 * area;
  restore_fd = device_fd;
  restore_block_size = block_size;

  saved_count = 0;
  flush_device();
  if (verbose) {
    print_message("%s", translate("Checking for bad blocks in non-destructive read-write mode\n"));
    print_message(translate("From block %lu to %lu\n"), static_cast<unsigned long>(start_block),
                  static_cast<unsigned long>(last_block));
  }
  if (show_progress || verbose > 1)
    print_message("%s", translate("Checking for bad blocks (non-destructive read-write test)\n"));

  // The signal mask is not saved: the signal that brings us back here stays
  // blocked, together with the other terminating signals, until the end.
  if (sigsetjmp(recovery_point, 0) != 0) restore_after_interrupt();
  catch_terminate_signals(&recovery_point);

  std::vector<uint32_t> pattern_list = patterns;
  if (pattern_list.empty()) pattern_list.push_back(RANDOM_PATTERN);

  uint32_t found = 0;
  for (uint32_t pattern : pattern_list) {
    fill_pattern(pattern_area, pattern, area);

    status_end = last_block;
    uint32_t block = start_block;
    current_block = block;
    int fill_level = 0;
    run_retry fill_retry = retry_start(blocks_at_once);
    if (show_progress && verbose <= 1) status_tick(0);

    while (block < last_block) {
      // Fill: save and overwrite up to blocks_at_once blocks.
      int run_length = std::min(fill_retry.run_length, blocks_at_once - fill_level);
      bool skip = false;
      if (known_bad_pending) {
        if (next_known_bad == block) {
          advance_known_bad();
          current_block = ++block;
          skip = true;
        } else if (static_cast<uint64_t>(block) + run_length > next_known_bad) {
          run_length = static_cast<int>(next_known_bad - block);
        }
      }
      if (!skip) {
        if (static_cast<uint64_t>(block) + run_length > last_block)
          run_length = static_cast<int>(last_block - block);
        size_t offset = static_cast<size_t>(fill_level) * block_size;
        int got = do_read(device_fd, save_area + offset, run_length, block_size, block);
        if (got > 0) {
          // A run that continues the previous entry joins it (the save
          // area holds them back to back), so the block-by-block retries
          // after a failure do not split the read-back into single blocks.
          int index = saved_count.load();
          saved_range* last = index > 0 ? &saved_ranges[index - 1] : nullptr;
          if (last != nullptr &&
              static_cast<uint64_t>(last->first_block) + last->block_count == block) {
            last->block_count += got;
            // The larger count is in place before any test data is written.
            std::atomic_signal_fence(std::memory_order_seq_cst);
          } else {
            saved_ranges[index] = {block, got};
            saved_count.store(index + 1);
          }
          write_each_block(device_fd, pattern_area + offset, got, block_size, block,
                           report_unwritten_block);
          fill_level += got;
        }
        block = advance_past_transfer(&fill_retry, block, run_length, got, &found);
        current_block = block;
      }
      if (fill_level < blocks_at_once && block < last_block) continue;

      // Verify the batch: read back, compare, put the saved contents back.
      // Entries stay in the table until the whole batch is done, so an
      // interruption during the block-by-block retries still restores them.
      flush_device();
      uint32_t resume_point = block;
      size_t position = 0;
      int entries = saved_count.load();
      for (int i = 0; i < entries; ++i) {
        uint32_t verify_block = saved_ranges[i].first_block;
        int remaining = saved_ranges[i].block_count;
        run_retry verify_retry = retry_start(blocks_at_once);
        while (remaining > 0) {
          current_block = verify_block;
          int asked = std::min(verify_retry.run_length, remaining);
          int got = do_read(device_fd, read_back_area + position, asked, block_size,
                            verify_block);
          for (int j = 0; j < got; ++j) {
            size_t offset = position + static_cast<size_t>(j) * block_size;
            if (memcmp(read_back_area + offset, pattern_area + offset, block_size) != 0)
              found += report_bad_block(verify_block + j);
          }
          int done = got;
          if (retry_after_transfer(&verify_retry, verify_block, asked, got)) {
            found += report_bad_block(verify_block + got);
            ++done;
          }
          // The blocks of a run that failed as a whole are written back once
          // each has been read alone.
          if (done > 0)
            write_each_block(device_fd, save_area + position, done, block_size, verify_block,
                             nullptr);
          verify_block += done;
          position += static_cast<size_t>(done) * block_size;
          remaining -= done;
        }
      }
      saved_count = 0;
      fill_level = 0;
      block = resume_point;
      current_block = block;
    }

    stop_status();
    if (show_progress || verbose > 1) print_message("%s", DONE_TEXT);
    flush_device();
  }

  release_terminate_signals();
  fflush(stderr);
  free(buffer);
  free(saved_ranges);
  saved_ranges = nullptr;
  save_area = nullptr;
  end_known_bad();
  return found;
}
