// Test data: a fixed byte pattern repeated over the buffer, or random bytes.
#include <cstdlib>
#include <cstring>

#include "scanner.h"
#include "startup.h"

void fill_pattern(unsigned char* buffer, uint32_t pattern, size_t byte_count) {
  bool announce = verbose != 0 || show_progress != 0;
  if (pattern == RANDOM_PATTERN) {
    for (size_t i = 0; i < byte_count; ++i) buffer[i] = static_cast<unsigned char>(random() & 0xFF);
    if (announce) print_message("%s", translate("Testing with random pattern: "));
    return;
  }

  // The period is the pattern's significant bytes, most significant first:
  // 0x123456 repeats three bytes, 0x100 two, and 0 a single zero byte.
  unsigned char period[4];
  int period_length = 0;
  for (uint32_t rest = pattern; rest != 0 && period_length < 4; rest >>= 8) ++period_length;
  if (period_length == 0) period_length = 1;
  for (int i = 0; i < period_length; ++i)
    period[i] = static_cast<unsigned char>(pattern >> (8 * (period_length - 1 - i)));

  for (size_t i = 0; i < byte_count; ++i) buffer[i] = period[i % period_length];

  if (announce) {
    char digits[9];
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < period_length; ++i) {
      digits[2 * i] = hex[period[i] >> 4];
      digits[2 * i + 1] = hex[period[i] & 0xF];
    }
    digits[2 * period_length] = '\0';
    print_message("%s%s: ", translate("Testing with pattern 0x"), digits);
  }
}
