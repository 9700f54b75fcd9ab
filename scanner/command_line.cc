// The command line: options, operands, and the numbers and test patterns
// they hold.
#include "command_line.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "scanner.h"
#include "startup.h"

// strtoull leaves errno untouched on success, so errno is cleared first; otherwise an ERANGE left
// by an earlier call would reject a good number.
bool parse_number(const char* text, uint32_t* value) {
  errno = 0;
  char* end = nullptr;
  unsigned long long number = strtoull(text, &end, 0);
  // Any character left after the number rejects it, so "12k" fails at 'k'. ERANGE covers text
  // beyond 64 bits.
  if (*end != '\0' || errno == ERANGE) return false;
  const char* first = text;
  while (isspace(static_cast<unsigned char>(*first))) ++first;
  // strtoull negates in 64 bits; the magnitude must fit 32 bits either way,
  // and a negative number then wraps as it would in 32-bit arithmetic.
  unsigned long long magnitude = *first == '-' ? 0 - number : number;
  // "4294967296" fails here, and so does "-4294967296" (magnitude 2^32). "-1" has magnitude 1 and
  // stores 2^64-1 truncated to 0xFFFFFFFF.
  if (magnitude > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

bool parse_pattern(const char* text, uint32_t* value) {
  // The words are tested before any number, since neither of them parses as one.
  if (strcmp(text, "r") == 0 || strcmp(text, "random") == 0) {
    *value = RANDOM_PATTERN;
    return true;
  }
  if (!parse_number(text, value)) return false;
  // Numbers such as "0xffffffff" or "-1" land on RANDOM_PATTERN and would otherwise ask for random
  // bytes.
  if (*value == RANDOM_PATTERN) *value = 0xFFFF;
  return true;
}

namespace {

// Always false, so a caller can return its result directly.
bool refuse(command_line_error* error, long code, const char* format, const char* argument) {
  *error = {false, code, format, argument};
  return false;
}

bool usage(command_line_error* error) {
  *error = {};
  error->usage = true;
  return false;
}

// Chooses a writing test; a second choice (the same one included) is a
// usage mistake.
bool choose_mode(sweep_settings* settings, int mode, command_line_error* error) {
  if (settings->test_mode != 0) return usage(error);
  settings->test_mode = mode;
  return true;
}

bool add_pattern(const char* text, command_line_error* error) {
  uint32_t pattern;
  if (!parse_pattern(text, &pattern))
    return refuse(error, 0, translate("invalid test_pattern: %s\n"), text);
  try {
    // Room grows 32 entries at a time. A bad_alloc from either reserve or push_back becomes an
    // ENOMEM report naming the argument.
    if (patterns.size() == patterns.capacity()) patterns.reserve(patterns.size() + 32);
    // Appends to the scanner-wide patterns vector in command-line order.
    patterns.push_back(pattern);
  } catch (const std::bad_alloc&) {
    return refuse(error, ENOMEM, translate("can't allocate memory for test_pattern - %s"), text);
  }
  return true;
}

// The options, in the order --help lists them.
constexpr program_option OPTIONS[] = {
    {'b', nullptr, N_("block_size"), N_("block size in bytes, 1 to 1048576 (default 1024)")},
    {'c', nullptr, N_("blocks_at_once"), N_("blocks moved per transfer (default 16)")},
    {'f', nullptr, nullptr, N_("run a writing test even on a mounted device")},
    {'h', nullptr, N_("host_device"), N_("flush this device's buffers instead of the scanned one's")},
    {'i', nullptr, N_("input_file"), N_("blocks already known to be bad (\"-\": standard input)")},
    {'n', nullptr, nullptr, N_("non-destructive read-write test")},
    {'o', nullptr, N_("output_file"), N_("list the bad blocks there (\"-\": standard output)")},
    {'p', nullptr, N_("num_passes"), N_("repeat until this many passes in a row find nothing new")},
    {'s', nullptr, nullptr, N_("show progress")},
    {'t', nullptr, N_("test_pattern"), N_("a test pattern: a number, or \"random\"; may be repeated")},
    {'v', nullptr, nullptr, N_("verbose; twice: the progress before every transfer")},
    {'w', nullptr, nullptr, N_("destructive read-write test: the data is lost")},
    {HELP_OPTION, "help", nullptr, HELP_DESCRIPTION},
    {VERSION_OPTION, "version", nullptr, VERSION_DESCRIPTION},
};

bool parse_options(int argc, char** argv, sweep_settings* settings, command_line_error* error) {
  // Built once, on the first call, from the same OPTIONS table that --help lists.
  static const std::string letters = short_options(OPTIONS);
  static const std::vector<option> names = long_options(OPTIONS);
  optind = 0;  // full re-initialisation, so the reading can be repeated
  int option;
  while ((option = getopt_long(argc, argv, letters.c_str(), names.data(), nullptr)) != -1) {
    uint32_t number;
    switch (option) {
      case HELP_OPTION:
      // Returns at once, so options after --help or --version are never read or checked.
      case VERSION_OPTION: settings->answer = option; return true;
      case 'b':
        // The 1 to MAX_BLOCK_SIZE range keeps the cast to int below exact.
        if (!parse_number(optarg, &number) || number < 1 || number > MAX_BLOCK_SIZE)
          return refuse(error, 0, translate("bad block size - %s"), optarg);
        settings->block_size = static_cast<int>(number);
        break;
      case 'c':
        if (!parse_number(optarg, &number) || number == 0)
          return refuse(error, 0, "bad simultaneous block count - %s", optarg);
        settings->blocks_at_once = number;
        break;
      case 'p':
        // 0 is accepted: main's do-while loop still runs one pass.
        if (!parse_number(optarg, &number))
          return refuse(error, 0, "bad number of clean passes - %s", optarg);
        settings->num_passes = number;
        break;
      case 't':
        if (!add_pattern(optarg, error)) return false;
        break;
      case 'w':
        if (!choose_mode(settings, 1, error)) return false;
        break;
      case 'n':
        if (!choose_mode(settings, 2, error)) return false;
        break;
      // Counted rather than set, so a repeated -f still counts as forcing.
      case 'f': ++settings->force; break;
      case 's': show_progress = 1; break;
      case 'v': ++verbose; break;
      case 'h': settings->host_device = optarg; break;
      case 'i': settings->input_file = optarg; break;
      case 'o': settings->output_file = optarg; break;
      // Takes getopt's '?' for an unknown option or a missing argument; getopt has already printed
      // its own diagnostic.
      default: return usage(error);
    }
  }
  return true;
}

}  // namespace

std::span<const program_option> sweep_options() { return OPTIONS; }

bool parse_command_line(int argc, char** argv, sweep_settings* settings,
                        command_line_error* error) {
  if (!parse_options(argc, argv, settings, error)) return false;
  // An answer skips the pattern and operand checks, so "--help" needs no device.
  if (settings->answer) return true;

  // Without -w or -n only one pattern may be given, and it may not be random.
  if (settings->test_mode == 0 && patterns.size() > 1)
    return refuse(error, 0, "%s",
                  translate("Maximum of one test_pattern may be specified in read-only mode"));
  if (settings->test_mode == 0 && !patterns.empty() && patterns[0] == RANDOM_PATTERN)
    return refuse(error, 0, "%s", translate("Random test_pattern is not allowed in read-only mode"));

  // device [last_block [start_block]], and nothing more: a fourth word is
  // more likely a mistake than something to ignore.
  int operands = argc - optind;
  // getopt_long leaves optind at the first operand; zero operands, or more than three, gets the
  // usage text.
  if (operands < 1 || operands > 3) return usage(error);
  char** operand = argv + optind;
  // settings keeps pointers into argv, so argv must outlive it.
  settings->device = operand[0];
  if (operands >= 2) {
    // Only the number's form is checked here; main compares it with start_block and the device
    // size.
    if (!parse_number(operand[1], &settings->last_block))
      return refuse(error, 0, translate("bad blocks count - %s"), operand[1]);
    settings->last_block_given = true;
  }
  // Without a third operand, start_block keeps its default of 0.
  if (operands == 3 && !parse_number(operand[2], &settings->start_block))
    return refuse(error, 0, translate("bad starting block - %s"), operand[2]);
  return true;
}
