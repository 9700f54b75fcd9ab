// A program's options described once, in one table: getopt_long reads the
// command line from it and --help lists it, so adding an option is one line
// in the program's table (and a case where the program acts on it).  Also
// the --version line and the --help layout every program shares.
#pragma once

#include <getopt.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

// Marks a text for the message template without translating it where it
// stands; it is translated where it is shown.
constexpr const char* N_(const char* message) { return message; }

// getopt_long's answers for the options that have no letter: above every
// character it can return.  A program's own such options count up from
// FIRST_PROGRAM_OPTION.
constexpr int HELP_OPTION = 256;
constexpr int VERSION_OPTION = 257;
constexpr int FIRST_PROGRAM_OPTION = 258;

constexpr const char* HELP_DESCRIPTION = N_("show this help and exit");
constexpr const char* VERSION_DESCRIPTION = N_("show the version and exit");

struct program_option {
  int key;                  // the option letter or a key from above (0: no
                            // letter, in a table another parser reads)
  const char* long_name;    // "help" for --help; nullptr when there is none
  const char* argument;     // the argument's name in --help; nullptr: none
  const char* description;  // one line for --help
};

// The option string and the long option table getopt_long takes.  The
// long table ends with the all-zero entry getopt_long looks for.
std::string short_options(std::span<const program_option> options);
std::vector<option> long_options(std::span<const program_option> options);

// One line of --help: the option (or operand) as typed, and what it does.
struct help_entry {
  std::string form;
  std::string description;
};

// --help's text: `usage`, a blank line, then one line per entry with the
// descriptions lined up in one column.  Lines end in "\n".
std::string help_text(std::string_view usage, const std::vector<help_entry>& entries);

// The same for a program's option table, each option shown as "-d name",
// "-h, --help" or "    --undo=name".  `localize` translates the argument
// names and descriptions; without it they are shown as written.
std::string help_text(std::string_view usage, std::span<const program_option> options,
                      const char* (*localize)(const char*) = nullptr);

// "program version (release date)\n", what --version prints.
std::string version_text(const char* program);

// For a program without options: HELP_OPTION or VERSION_OPTION when its
// only argument is "--help" or "--version", else 0.  Anything else keeps
// the meaning it has always had.
int sole_help_or_version(int argc, char** argv);

// printf into a string.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
