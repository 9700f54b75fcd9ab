// Numbers and test patterns as the command line accepts them.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "scanner.h"

bool parse_number(const char* text, uint32_t* value) {
  errno = 0;
  char* end = nullptr;
  unsigned long long number = strtoull(text, &end, 0);
  if (*end != '\0' || errno == ERANGE) return false;
  const char* first = text;
  while (isspace(static_cast<unsigned char>(*first))) ++first;
  // strtoull negates in 64 bits; the magnitude must fit 32 bits either way,
  // and a negative number then wraps as it would in 32-bit arithmetic.
  unsigned long long magnitude = *first == '-' ? 0 - number : number;
  if (magnitude > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

bool parse_pattern(const char* text, uint32_t* value) {
  if (strcmp(text, "r") == 0 || strcmp(text, "random") == 0) {
    *value = RANDOM_PATTERN;
    return true;
  }
  if (!parse_number(text, value)) return false;
  if (*value == RANDOM_PATTERN) *value = 0xFFFF;
  return true;
}
