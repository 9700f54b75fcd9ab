// The command line read into settings, without touching the device: every
// mistake comes back as a report for the caller to print, so the reading can
// also run inside a test or a fuzz target.
#pragma once

#include <cstdint>
#include <span>

#include "program_options.h"

// Upper end of -b.  Block numbers are 32 bits wide, so the block size sets
// how much of a device a scan can reach: 1 MiB blocks reach 4 PiB.
constexpr uint32_t MAX_BLOCK_SIZE = 1048576;

// What the command line asks for.  The settings the tests read themselves
// (verbose, show_progress, patterns) go straight to the scanner state.
struct sweep_settings {
  int block_size = 1024;
  uint32_t blocks_at_once = 16;
  uint32_t num_passes = 0;
  int force = 0;
  int test_mode = 0;  // 0 read-only, 1 destructive (-w), 2 non-destructive (-n)
  const char* host_device = nullptr;
  const char* input_file = nullptr;
  const char* output_file = nullptr;
  const char* device = nullptr;
  bool last_block_given = false;
  uint32_t last_block = 0;  // valid when last_block_given
  uint32_t start_block = 0;
  // HELP_OPTION or VERSION_OPTION when the command line asks for one of
  // them: reading stops there, and the rest does not count.
  int answer = 0;
};

// A mistake on the command line: either the usage text, or a report through
// report_error with `code`, `format` and `argument` (format has one %s).
struct command_line_error {
  bool usage = false;
  long code = 0;
  const char* format = nullptr;
  const char* argument = nullptr;
};

// Reads options and operands with getopt (which may reorder argv and prints
// its own diagnostic for an unknown option).  False on a mistake, described
// in `error`.  Nothing here needs the device: its size, and with it the
// range, are checked by the caller.
bool parse_command_line(int argc, char** argv, sweep_settings* settings,
                        command_line_error* error);

// The options, in the order --help lists them.
std::span<const program_option> sweep_options();

// Reads a number the way the command line takes them: strtoul with base 0
// (0x hex, leading-0 octal, leading blanks and a sign allowed, empty text is
// 0), the whole text consumed, and the value within 32 bits (a minus sign
// wraps modulo 2^32).  False when the text is not such a number.
bool parse_number(const char* text, uint32_t* value);

// A -t argument: "r" or "random" give RANDOM_PATTERN, a number equal to
// 0xFFFFFFFF is kept as 0xFFFF (the same bytes, announced as ffff).
bool parse_pattern(const char* text, uint32_t* value);
