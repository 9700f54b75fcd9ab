// Numbers and test patterns as the command line reads them.
#include <gtest/gtest.h>

#include "command_line.h"
#include "scanner.h"

namespace {

// One case shape serves both tables: the text, whether it is accepted, the value expected when it
// is, and the message shown on failure.
struct number_case {
  const char* text;
  bool valid;
  uint32_t value;
  const char* fault;
};

// A number is accepted only when the whole text is read as a C-style decimal, hex or octal number
// that fits 32 bits. A leading minus wraps modulo 2^32. Empty text gives 0, but white space alone
// is rejected.
TEST(ParseNumber, AcceptsWhatStrtoulReadsWholly) {
  const number_case cases[] = {
      {"100", true, 100, "plain decimal"},
      {"0x1F", true, 31, "hexadecimal after 0x"},
      {"010", true, 8, "leading 0 means octal"},
      {"  7", true, 7, "leading white space allowed"},
      {"+9", true, 9, "plus sign allowed"},
      {"", true, 0, "empty text reads as 0"},
      {"4294967295", true, 4294967295u, "largest 32-bit value"},
      {"-1", true, 4294967295u, "minus wraps modulo 2^32"},
      {"1k", false, 0, "trailing characters"},
      {"8x", false, 0, "trailing characters"},
      {"0x1g", false, 0, "bad hex digit"},
      {"09", false, 0, "9 is not an octal digit"},
      {"7 ", false, 0, "trailing white space is left over"},
      {" ", false, 0, "white space only converts nothing"},
      {"4294967296", false, 0, "does not fit 32 bits"},
      {"-4294967296", false, 0, "magnitude does not fit 32 bits"},
      {"99999999999999999999999", false, 0, "out of range"},
  };
  for (const number_case& c : cases) {
    // The value starts as 12345 and is compared only for accepted text.
    uint32_t value = 12345;
    EXPECT_EQ(parse_number(c.text, &value), c.valid) << '"' << c.text << "\": " << c.fault;
    if (c.valid) {
      EXPECT_EQ(value, c.value) << '"' << c.text << "\": " << c.fault;
    }
  }
}

// Only the exact, case-sensitive names "r" and "random" give RANDOM_PATTERN. All ones, whether
// written in hex or reached by wrapping from -1, must come back as 0xFFFF rather than as the
// random value.
TEST(ParsePattern, RandomNamesAndTheAllOnesValue) {
  const number_case cases[] = {
      {"r", true, RANDOM_PATTERN, "short name of random"},
      {"random", true, RANDOM_PATTERN, "long name of random"},
      {"0xffffffff", true, 0xFFFF, "all ones is kept apart from random"},
      {"-1", true, 0xFFFF, "all ones by wrapping, too"},
      {"0xaa", true, 0xAA, "ordinary number"},
      {"0", true, 0, "zero pattern"},
      {"rand", false, 0, "only the exact names"},
      {"R", false, 0, "names are case-sensitive"},
      {"0x1g", false, 0, "not a number"},
  };
  for (const number_case& c : cases) {
    // The same check as for parse_number applies: 12345 is left in place and compared only when
    // the text is accepted.
    uint32_t value = 12345;
    EXPECT_EQ(parse_pattern(c.text, &value), c.valid) << '"' << c.text << "\": " << c.fault;
    if (c.valid) {
      EXPECT_EQ(value, c.value) << '"' << c.text << "\": " << c.fault;
    }
  }
}

}  // namespace
