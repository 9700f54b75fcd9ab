// The read-only test: reads every block of the range that is not already
// known to be bad; with one test pattern, also compares each block with it.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "scanner.h"
#include "startup.h"

// Opens the cursor over the known bad blocks and moves it to the first one
// at or after start_block.  Shared with the non-destructive test.
void begin_known_bad(uint32_t start_block) {
  // Iteration over bad_block_list cannot proceed without a cursor, so a failure to open one ends
  // the whole run with exit status 1.
  errcode_t result = ext2fs_badblocks_list_iterate_begin(bad_block_list, &known_bad_cursor);
  if (result != 0) {
    report_error(result, "%s", translate("while beginning bad block list iteration"));
    exit(1);
  }
  // The do-while always advances once, so the cursor holds its first entry before the start_block
  // test. It then passes over entries below start_block. For list 3 8 20 and start 5, it stops at
  // 8. For start 21 the list runs out, and known_bad_pending ends false.
  do advance_known_bad(); while (known_bad_pending && next_known_bad < start_block);
}

// Clearing all four globals lets a later begin_known_bad start fresh. It also lets a caller test
// known_bad_cursor against nullptr to see whether a cursor is still open.
void end_known_bad() {
  ext2fs_badblocks_list_iterate_end(known_bad_cursor);
  known_bad_cursor = nullptr;
  known_bad_pending = false;
  next_known_bad = 0;
}

uint32_t test_read_only(int device_fd, uint32_t last_block, int block_size,
                        uint32_t start_block, int blocks_at_once) {
  begin_known_bad(start_block);

  bool with_pattern = !patterns.empty();
  size_t read_bytes = area_bytes(blocks_at_once, block_size);
  // The buffer holds one run of blocks_at_once blocks for the reads, plus one reference block when
  // a pattern is given. area_bytes yields 0 for sizes one transfer cannot carry, and that is
  // reported as an allocation failure.
  size_t buffer_bytes = area_bytes(static_cast<uint64_t>(blocks_at_once) + (with_pattern ? 1 : 0),
                                   block_size);
  auto* buffer = static_cast<unsigned char*>(
      read_bytes != 0 && buffer_bytes != 0 ? alloc_io_buffer(buffer_bytes) : nullptr);
  if (buffer == nullptr) {
    report_error(ENOMEM, "%s", translate("while allocating buffers"));
    exit(1);
  }
  unsigned char* reference = buffer + read_bytes;

  if (verbose)
    print_message(translate("Checking blocks %lu to %lu\n"), static_cast<unsigned long>(start_block),
                  static_cast<unsigned long>(last_block));
  if (with_pattern) {
    print_message("%s", translate("Checking for bad blocks in read-only mode\n"));
    // Only the first pattern is used, and the reference is a single block compared against every
    // block read.
    fill_pattern(reference, patterns[0], block_size);
  }
  flush_device();

  run_retry retry = retry_start(blocks_at_once);
  uint32_t block = start_block;
  current_block = block;
  status_end = last_block;
  if (!with_pattern && (show_progress || verbose)) {
    print_message("%s", translate("Checking for bad blocks (read-only test): "));
    if (verbose <= 1) status_tick(0);
  }

  uint32_t found = 0;
  while (block < last_block) {
    int run_length = retry.run_length;
    // Runs are cut short so a read never covers a known bad block. At block 10 with run 16 and
    // next_known_bad 14, the run becomes 4. The next pass meets block 14 and skips it.
    if (known_bad_pending) {
      if (next_known_bad == block) {
        // Known bad: neither read nor counted again.
        advance_known_bad();
        current_block = ++block;
        continue;
      }
      if (static_cast<uint64_t>(block) + run_length > next_known_bad)
        run_length = static_cast<int>(next_known_bad - block);
    }
    // last_block is exclusive, so the run is clipped to end at it.
    if (static_cast<uint64_t>(block) + run_length > last_block)
      run_length = static_cast<int>(last_block - block);

    // got is the number of whole blocks transferred, and only those are compared.
    int got = do_read(device_fd, buffer, run_length, block_size, block);
    if (with_pattern) {
      for (int i = 0; i < got; ++i)
        if (memcmp(buffer + static_cast<size_t>(i) * block_size, reference, block_size) != 0)
          found += report_bad_block(block + i);
    }
    // advance_past_transfer picks the next block from the asked and transferred counts and may add
    // to found. The loop's progress depends entirely on it.
    block = advance_past_transfer(&retry, block, run_length, got, &found);
    current_block = block;
  }

  stop_status();
  if (show_progress || verbose) print_message("%s", DONE_TEXT);
  fflush(stderr);
  free(buffer);
  end_known_bad();
  return found;
}
