// Console text through the C library's standard streams, shared by the
// Windows and POSIX builds.
#include <cstdio>

#include "platform.h"

void console_write(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void console_flush() { std::fflush(stdout); }

bool console_read_line(std::string& line) {
  line.clear();
  bool got_any = false;
  int c;
  while ((c = std::getchar()) != EOF) {
    got_any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return got_any;
}
