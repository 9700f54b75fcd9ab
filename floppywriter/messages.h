// What the writer says on the console: translated texts, whole lines with
// CR LF ends, prompts without them, and the numbers and places it names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#ifdef _WIN32
// The Windows program carries no message catalogue: its texts stand as
// written.
inline const char* translate(const char* message) { return message; }
#else
#include "startup.h"
#endif

// Fills the %s directives of a translated text, in order, with the given
// words; %% stands for a percent sign.
std::string fill_words(const char* text, const std::vector<std::string>& words);

template <typename... Words>
std::string format(const char* text, const Words&... words) {
  return fill_words(text, {std::string(words)...});
}

std::string decimal(std::uint64_t number);

// Writes a line and its CR LF, as a Windows console expects on every
// platform, and flushes it.
void print(const std::string& line);

// Writes a question without a line end and flushes it, so that it shows
// before the program waits for the answer.
void prompt(const std::string& text);

// One line of console input; empty at the end of the input.
std::string read_answer();

// A progress text, ended by a lone CR so that the next one overwrites it.
void show_progress(const std::string& text);

// "Error CODE on File Read" and "... on File Write", with the code of the
// system call that just failed.
void print_read_error();
void print_write_error();
