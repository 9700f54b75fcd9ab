// Fuzz target: the command line.  The input is split at NUL bytes into
// arguments after the program name.  Every command line must end in settings
// that the tests can run with, or in a mistake that can be reported: the
// usage text, or a format with one %s and its argument.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "command_line.h"
#include "scanner.h"

namespace {

// True when `text` is one of the arguments or the tail of one (an option's
// value written together with its letter, as in -ilist).
bool is_within(const char* text, const std::vector<std::string>& words) {
  for (const auto& word : words)
    if (text >= word.c_str() && text <= word.c_str() + word.size()) return true;
  return false;
}

void check_settings(const sweep_settings& settings, const std::vector<std::string>& words) {
  // --help and --version end the reading wherever they stand.
  if (settings.answer == HELP_OPTION || settings.answer == VERSION_OPTION) return;
  if (settings.answer != 0) abort();
  if (settings.block_size < 1 || static_cast<uint32_t>(settings.block_size) > MAX_BLOCK_SIZE)
    abort();
  if (settings.blocks_at_once == 0) abort();
  if (settings.test_mode < 0 || settings.test_mode > 2) abort();
  if (settings.device == nullptr || !is_within(settings.device, words)) abort();
  for (const char* path : {settings.host_device, settings.input_file, settings.output_file})
    if (path != nullptr && !is_within(path, words)) abort();
  if (settings.test_mode == 0 &&
      (patterns.size() > 1 || (!patterns.empty() && patterns[0] == RANDOM_PATTERN)))
    abort();
  if (!settings.last_block_given && settings.start_block != 0) abort();
}

void check_mistake(const command_line_error& mistake) {
  if (mistake.usage) return;
  if (mistake.format == nullptr || mistake.argument == nullptr) abort();
  // The report must format with its one argument.
  char text[512];
  if (snprintf(text, sizeof text, mistake.format, mistake.argument) < 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  opterr = 0;  // getopt's own diagnostics would only slow the fuzzer down
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words;
  const char* text = reinterpret_cast<const char*>(data);
  for (size_t at = 0; at < size && words.size() < 64;) {
    const char* end = static_cast<const char*>(memchr(text + at, 0, size - at));
    size_t length = end ? static_cast<size_t>(end - (text + at)) : size - at;
    words.emplace_back(text + at, length);
    at += length + 1;
  }
  std::string program = "sectorsweep";
  std::vector<char*> argv = {program.data()};
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  verbose = 0;
  show_progress = 0;
  patterns.clear();
  sweep_settings settings;
  command_line_error mistake;
  if (parse_command_line(static_cast<int>(argv.size() - 1), argv.data(), &settings, &mistake))
    check_settings(settings, words);
  else
    check_mistake(mistake);
  return 0;
}
