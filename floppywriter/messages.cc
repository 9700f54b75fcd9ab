// Console texts of the writer.
#include "messages.h"

#include "platform.h"

// Each %s takes the next word and %% becomes %; nothing else in the text is
// a directive, so a translation cannot make the program read what is not
// there.
std::string fill_words(const char* text, const std::vector<std::string>& words) {
  std::string result;
  std::size_t next_word = 0;
  for (const char* c = text; *c; c++) {
    if (c[0] == '%' && c[1] == '%') {
      result += '%';
      c++;
    } else if (c[0] == '%' && c[1] == 's' && next_word < words.size()) {
      result += words[next_word++];
      c++;
    } else {
      result += *c;
    }
  }
  return result;
}

std::string decimal(std::uint64_t number) { return std::to_string(number); }

void print(const std::string& line) {
  console_write(line + "\r\n");
  console_flush();
}

void prompt(const std::string& text) {
  console_write(text);
  console_flush();
}

std::string read_answer() {
  std::string line;
  console_read_line(line);
  return line;
}

void show_progress(const std::string& text) {
  console_write(text + "\r");
  console_flush();
}

void print_read_error() {
  print(format(translate("Error %s on File Read"), decimal(platform_last_error())));
}

void print_write_error() {
  print(format(translate("Error %s on File Write"), decimal(platform_last_error())));
}
