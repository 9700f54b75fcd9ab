// Helpers of the scanner's end-to-end tests.
#include "sweep_fixture.h"

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

// Provides the helpers the end-to-end tests share. sweep builds the scanner's argv and, when a
// watched path is set, an environment that preloads the fault library and sets it up through
// SWEEP_FAULT_* variables, then hands both to run_program. read_transfers parses the fault log
// into transfers counted in blocks, describe prints them in the "R0+16=16" form the tests compare,
// and one_at_a_time builds the expected text for single-block retries. without_status_fields
// strips progress fields from stderr, while loop_device and mounted attach and mount images
// through shell commands and undo this in their destructors.
const char* const usage_text =
    "Usage: sectorsweep [-b block_size] [-i input_file] [-o output_file] [-svwnf]\n"
    " [-c blocks_at_once] [-p num_passes] [-t test_pattern [-t test_pattern [...]]]\n"
    " device [last_block [start_block]]\n";

std::vector<std::string> fault_environment(const fault_options& faults) {
  // A sanitized program refuses a library preloaded ahead of its runtime
  // unless the link-order check is off.
  const char* current = getenv("ASAN_OPTIONS");
  // Existing sanitizer options are kept, with a colon separating them from the added one.
  std::string asan = current ? current : "";
  if (!asan.empty()) asan += ":";
  std::vector<std::string> env = {
      "LD_PRELOAD=" FAULT_LIBRARY,
      "ASAN_OPTIONS=" + asan + "verify_asan_link_order=0",
      "SWEEP_FAULT_PATH=" + faults.watched,
      "SWEEP_FAULT_RULES=" + faults.rules,
      "SWEEP_FAULT_UNIT=" + std::to_string(faults.unit),
      "SWEEP_FAULT_DELAY_US=" + std::to_string(faults.delay_us),
  };
  // The log variable is set only when a log path is given.
  if (!faults.log.empty()) env.push_back("SWEEP_FAULT_LOG=" + faults.log);
  return env;
}

program_result sweep(const std::vector<std::string>& args, const fault_options& faults,
                     const std::string& input) {
  std::vector<std::string> argv = {SECTORSWEEP};
  argv.insert(argv.end(), args.begin(), args.end());
  run_options options;
  options.argv0 = "sectorsweep";
  options.input = input;
  // With no watched path, none of these variables is set, so no faults apply.
  if (!faults.watched.empty()) options.env = fault_environment(faults);
  return run_program(argv, options);
}

// With seed 0 every byte is fill; a nonzero seed replaces every byte with the low byte of a seeded
// mt19937, ignoring fill, and the same seed always gives the same content.
std::string make_content(size_t bytes, unsigned seed, unsigned char fill) {
  std::string content(bytes, char(fill));
  if (seed) {
    std::mt19937 generator(seed);
    for (auto& c : content) c = char(generator() & 0xff);
  }
  return content;
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), std::streamsize(content.size()));
  // A failed ASSERT here only returns from this helper; the calling test keeps running with the
  // failure recorded.
  ASSERT_TRUE(out.good()) << path;
}

std::vector<transfer> read_transfers(const std::string& log_path, long block_size) {
  std::vector<transfer> transfers;
  std::istringstream in(read_file(log_path));
  std::string line;
  while (std::getline(in, line)) {
    char kind = 0;
    long long offset = 0, length = 0, result = 0;
    // Lines without four fields, or whose kind is neither R nor W, are skipped.
    if (sscanf(line.c_str(), "%c %lld %lld %lld", &kind, &offset, &length, &result) != 4 ||
        (kind != 'R' && kind != 'W'))
      continue;
    // Division truncates, so 1000 bytes moved at block size 1024 counts as 0 blocks, and any
    // negative result becomes -1.
    transfers.push_back({kind, uint64_t(offset / block_size), uint64_t(length / block_size),
                         result < 0 ? -1 : result / block_size});
  }
  return transfers;
}

std::string describe(const std::vector<transfer>& transfers) {
  std::string text;
  for (const auto& t : transfers) {
    if (!text.empty()) text += " ";
    text += t.kind + std::to_string(t.block) + "+" + std::to_string(t.count) + "=" +
            std::to_string(t.moved);
  }
  return text;
}

// The range is half-open and each block gets every kind in turn: ("RW", 16, 18) gives "R16+1=1
// W16+1=1 R17+1=1 W17+1=1".
std::string one_at_a_time(const std::string& kinds, uint64_t first, uint64_t end) {
  std::string text;
  for (uint64_t block = first; block < end; block++)
    for (char kind : kinds) {
      if (!text.empty()) text += " ";
      text += kind + std::to_string(block) + "+1=1";
    }
  return text;
}

// True when any transfer's range [block, block+count) contains the block.
bool touched(const std::vector<transfer>& transfers, uint64_t block) {
  for (const auto& t : transfers)
    if (block >= t.block && block < t.block + t.count) return true;
  return false;
}

namespace {

bool is_field_digit(char c) { return c == ' ' || (c >= '0' && c <= '9'); }

// True when a whole status field starts at `at`.
bool field_at(const std::string& text, size_t at) {
  // Nine digits or spaces, a slash at index 9, nine more, then nineteen backspaces: 38 characters
  // in all.
  if (at + 38 > text.size()) return false;
  for (size_t i = 0; i < 19; i++) {
    char c = text[at + i];
    if (i == 9 ? c != '/' : !is_field_digit(c)) return false;
  }
  for (size_t i = 19; i < 38; i++)
    if (text[at + i] != '\b') return false;
  return true;
}

}  // namespace

std::string without_status_fields(const std::string& text) {
  std::string rest;
  for (size_t at = 0; at < text.size();) {
    if (field_at(text, at)) {
      // A whole field is dropped at once; any other character is copied on its own.
      at += 38;
    } else {
      rest += text[at++];
    }
  }
  return rest;
}

namespace {

std::string command_output(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  // If popen fails the result is empty, and callers treat that as failure.
  if (!pipe) return output;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  pclose(pipe);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

}  // namespace

loop_device::loop_device(const std::string& file) {
  path = command_output("losetup -f --show '" + file + "'");
  // Only output beginning with /dev/loop counts as success; otherwise the path is cleared, so the
  // destructor detaches nothing.
  if (path.rfind("/dev/loop", 0) != 0) {
    ADD_FAILURE() << "losetup failed for " << file;
    path.clear();
  }
}

loop_device::~loop_device() {
  if (!path.empty()) shell("losetup -d " + path);
}

mounted::mounted(const std::string& device, const std::string& dir) : directory(dir) {
  // On failure the directory is cleared, so the destructor does not unmount.
  if (!shell("mkdir -p '" + dir + "' && mount -o ro '" + device + "' '" + dir + "'"))
    directory.clear();
}

mounted::~mounted() {
  if (!directory.empty()) shell("umount '" + directory + "'");
}
