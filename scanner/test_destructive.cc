// The destructive read-write test: writes each test pattern over the whole
// range, reads it back and compares.  Everything in the range is lost.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "scanner.h"
#include "startup.h"

static const uint32_t DEFAULT_PATTERNS[] = {0xAA, 0x55, 0xFF, 0x00};

static void end_phase() {
  stop_status();
  if (verbose || show_progress) print_message("%s", DONE_TEXT);
  flush_device();
}

static void start_phase(uint32_t start_block, uint32_t last_block) {
  status_end = last_block;
  current_block = start_block;
  if (show_progress && verbose <= 1) status_tick(0);
}

uint32_t test_destructive(int device_fd, uint32_t last_block, int block_size,
                          uint32_t start_block, int blocks_at_once) {
  // Block n of the range always receives pattern block (n - start_block)
  // modulo blocks_at_once, whatever run it is written in.  The pattern area
  // repeats its first blocks_at_once - 1 blocks after its end, so a run
  // starting at any of those positions is one contiguous source, and the
  // read-back compares each block with exactly what was written to it even
  // after a short transfer has shifted the runs.
  size_t run_bytes = area_bytes(blocks_at_once, block_size);
  uint64_t pattern_blocks = 2 * static_cast<uint64_t>(blocks_at_once) - 1;
  size_t buffer_bytes = area_bytes(blocks_at_once + pattern_blocks, block_size);
  auto* buffer = static_cast<unsigned char*>(
      run_bytes != 0 && buffer_bytes != 0 ? alloc_io_buffer(buffer_bytes) : nullptr);
  if (buffer == nullptr) {
    report_error(ENOMEM, "%s", translate("while allocating buffers"));
    exit(1);
  }
  unsigned char* read_back = buffer;
  unsigned char* pattern_area = buffer + run_bytes;
  auto pattern_for = [&](uint32_t block) {
    return pattern_area + static_cast<size_t>((block - start_block) % blocks_at_once) * block_size;
  };

  flush_device();
  if (verbose) {
    print_message("%s", translate("Checking for bad blocks in read-write mode\n"));
    print_message(translate("From block %lu to %lu\n"), static_cast<unsigned long>(start_block),
                  static_cast<unsigned long>(last_block));
  }

  std::vector<uint32_t> pattern_list = patterns;
  if (pattern_list.empty()) pattern_list.assign(std::begin(DEFAULT_PATTERNS), std::end(DEFAULT_PATTERNS));

  uint32_t found = 0;
  for (uint32_t pattern : pattern_list) {
    fill_pattern(pattern_area, pattern, run_bytes);
    memcpy(pattern_area + run_bytes, pattern_area, run_bytes - block_size);

    // Write phase.
    start_phase(start_block, last_block);
    uint32_t block = start_block;
    run_retry retry = retry_start(blocks_at_once);
    while (block < last_block) {
      int run_length = retry.run_length;
      if (static_cast<uint64_t>(block) + run_length > last_block)
        run_length = static_cast<int>(last_block - block);
      int got = do_write(device_fd, pattern_for(block), run_length, block_size, block);
      if (verbose > 1) show_status();
      block = advance_past_transfer(&retry, block, run_length, got, &found);
      current_block = block;
    }
    end_phase();

    if (show_progress || verbose) print_message("%s", translate("Reading and comparing: "));

    // Read phase, under the same retry rule as the writes.
    start_phase(start_block, last_block);
    block = start_block;
    retry = retry_start(blocks_at_once);
    while (block < last_block) {
      int run_length = retry.run_length;
      if (static_cast<uint64_t>(block) + run_length > last_block)
        run_length = static_cast<int>(last_block - block);
      int got = do_read(device_fd, read_back, run_length, block_size, block);
      const unsigned char* expected = pattern_for(block);
      for (int i = 0; i < got; ++i) {
        size_t offset = static_cast<size_t>(i) * block_size;
        if (memcmp(read_back + offset, expected + offset, block_size) != 0)
          found += report_bad_block(block + i);
      }
      block = advance_past_transfer(&retry, block, run_length, got, &found);
      current_block = block;
      if (verbose > 1) show_status();
    }
    end_phase();
  }

  free(buffer);
  return found;
}
