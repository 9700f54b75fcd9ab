// Option tables, the --help layout and the --version line.
#include "program_options.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "version.h"

namespace {

// Characters a terminal shows for `text`: UTF-8 continuation bytes do not
// count, so translated forms with umlauts line up too.
size_t shown_width(std::string_view text) {
  size_t width = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++width;
  return width;
}

const char* as_written(const char* text) { return text; }

// "-d name", "-h, --help", "-u, --undo=name", or "    --undo=name" (long
// options without a letter start in the column of the others' long names).
std::string option_form(const program_option& entry, const char* (*localize)(const char*)) {
  const bool has_letter = entry.key > 0 && entry.key < HELP_OPTION;
  std::string form;
  if (has_letter) form = std::string("-") + static_cast<char>(entry.key);
  if (entry.long_name) {
    form += has_letter ? ", --" : "    --";
    form += entry.long_name;
  }
  if (entry.argument) {
    form += entry.long_name ? "=" : " ";
    form += localize(entry.argument);
  }
  return form;
}

}  // namespace

std::string short_options(std::span<const program_option> options) {
  std::string letters;
  for (const program_option& entry : options) {
    if (entry.key <= 0 || entry.key >= HELP_OPTION) continue;
    letters += static_cast<char>(entry.key);
    if (entry.argument) letters += ':';
  }
  return letters;
}

std::vector<option> long_options(std::span<const program_option> options) {
  std::vector<option> table;
  for (const program_option& entry : options)
    if (entry.long_name)
      table.push_back({entry.long_name, entry.argument ? required_argument : no_argument,
                       nullptr, entry.key});
  table.push_back({nullptr, 0, nullptr, 0});
  return table;
}

std::string help_text(std::string_view usage, const std::vector<help_entry>& entries) {
  // The usage text may end in a blank line of its own; there is one either way.
  while (!usage.empty() && usage.back() == '\n') usage.remove_suffix(1);
  std::string text(usage);
  text += "\n\n";
  size_t column = 0;
  for (const help_entry& entry : entries) column = std::max(column, shown_width(entry.form));
  for (const help_entry& entry : entries) {
    text += "  " + entry.form;
    text.append(column - shown_width(entry.form) + 2, ' ');
    text += entry.description + "\n";
  }
  return text;
}

std::string help_text(std::string_view usage, std::span<const program_option> options,
                      const char* (*localize)(const char*)) {
  if (!localize) localize = as_written;
  std::vector<help_entry> entries;
  for (const program_option& entry : options)
    entries.push_back({option_form(entry, localize), localize(entry.description)});
  return help_text(usage, entries);
}

std::string version_text(const char* program) {
  return format_text("%s %s (%s)\n", program, FERRULE_VERSION, FERRULE_RELEASE_DATE);
}

int sole_help_or_version(int argc, char** argv) {
  if (argc != 2) return 0;
  if (strcmp(argv[1], "--help") == 0) return HELP_OPTION;
  if (strcmp(argv[1], "--version") == 0) return VERSION_OPTION;
  return 0;
}

std::string format_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<size_t>(length) + 1);
    vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(length));
  }
  va_end(again);
  return text;
}
