// Shared set-up of the scanner's end-to-end tests: running the built program
// (optionally behind the fault layer), making image files and loop devices,
// and reading the fault layer's transfer log back in block units.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "testing/run_program.h"
#include "testing/temp_dir.h"

// Faults and logging for one run; see scanner/tests/fault/fault_io.c.
struct fault_options {
  std::string watched;        // file or device the rules apply to
  std::string rules;          // SWEEP_FAULT_RULES
  long unit = 1024;           // bytes per unit in the rules
  long delay_us = 0;          // pause before every transfer
  std::string log;            // transfer log file
};

// Runs sectorsweep with `args` (argv[0] is "sectorsweep").  With a watched
// path the fault layer is preloaded.
program_result sweep(const std::vector<std::string>& args,
                     const fault_options& faults = {}, const std::string& input = {});

// The environment entries that load the fault layer as configured.
std::vector<std::string> fault_environment(const fault_options& faults);

// Writes `blocks` blocks of `block_size` bytes: pseudo-random bytes from
// `seed`, or every byte equal to `fill` when seed is 0.
std::string make_content(size_t bytes, unsigned seed, unsigned char fill = 0);
void write_file(const std::string& path, const std::string& content);

// One transfer of the log, in blocks: kind 'R' or 'W', the first block, the
// block count asked for and the whole blocks moved (-1 for a failure).
struct transfer {
  char kind;
  uint64_t block;
  uint64_t count;
  long long moved;
};
std::vector<transfer> read_transfers(const std::string& log_path, long block_size);
// "R0+16=16 W0+16=16 R16+4=-1 ..." for comparing whole sequences.
std::string describe(const std::vector<transfer>& transfers);
// The transfers of block-by-block retries over [first, end), in the form of
// describe(): with kinds "R", "R16+1=1 R17+1=1 ..."; with "RW" each block is
// read and then written.
std::string one_at_a_time(const std::string& kinds, uint64_t first, uint64_t end);
// True when a logged read or write touched `block`.
bool touched(const std::vector<transfer>& transfers, uint64_t block);

// The stderr text with every status field ("%9lu/%9lu" and 19 backspaces)
// removed, since how many fields the timer writes depends on timing.
std::string without_status_fields(const std::string& text);

// A loop device over a file, detached when the test ends.
struct loop_device {
  std::string path;
  explicit loop_device(const std::string& file);
  ~loop_device();
  loop_device(const loop_device&) = delete;
  loop_device& operator=(const loop_device&) = delete;
};

// A mount of a device on a directory, unmounted when the test ends.
struct mounted {
  std::string directory;
  mounted(const std::string& device, const std::string& directory);
  ~mounted();
  mounted(const mounted&) = delete;
  mounted& operator=(const mounted&) = delete;
};

// The usage text the program prints for a command-line mistake.
extern const char* const usage_text;
