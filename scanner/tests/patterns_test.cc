// Pattern fill: the byte period, its announcement, and random bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "scanner.h"

namespace {

// Checks fill_pattern, which fills a byte count of a buffer by repeating a pattern with a period
// equal to its significant bytes, most significant first, or by taking the low byte of each
// random() call for the random pattern. The parameterized cases turn on show_progress, capture
// stderr to check the announcement, and place a guard byte after the count. hex_bytes turns the
// buffer into lowercase hex so it can be compared with each case's string.
std::string hex_bytes(const std::vector<unsigned char>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0xF];
  }
  return text;
}

// One expected outcome: bytes is the filled buffer as hex, announcement is the exact stderr text,
// and fault is printed when either check fails.
struct fill_case {
  uint32_t pattern;
  size_t length;
  const char* bytes;         // the buffer, as hex
  const char* announcement;  // with -s
  const char* fault;         // what a wrong result would mean
};

class FillPattern : public ::testing::TestWithParam<fill_case> {
 protected:
  // show_progress and verbose are globals, so they are cleared to keep later tests silent.
  void TearDown() override { show_progress = 0; verbose = 0; }
};

TEST_P(FillPattern, RepeatsSignificantBytesAndAnnouncesThem) {
  const fill_case& c = GetParam();
  // Example: length 5 gives six bytes of 0xEE, but fill_pattern gets only 5, so the sixth must
  // still be 0xEE.
  std::vector<unsigned char> buffer(c.length + 1, 0xEE);  // one guard byte
  show_progress = 1;
  ::testing::internal::CaptureStderr();
  fill_pattern(buffer.data(), c.pattern, c.length);
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(buffer.back(), 0xEE) << "wrote past the byte count";
  buffer.pop_back();
  EXPECT_EQ(hex_bytes(buffer), c.bytes) << c.fault;
  EXPECT_EQ(said, c.announcement) << c.fault;
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, FillPattern,
    ::testing::Values(
        fill_case{0xAA, 5, "aaaaaaaaaa", "Testing with pattern 0xaa: ", "single byte"},
        fill_case{0x1234, 5, "1234123412", "Testing with pattern 0x1234: ",
                  "two-byte period cut short at the end"},
        fill_case{0x123456, 8, "1234561234561234", "Testing with pattern 0x123456: ",
                  "three significant bytes must give a period of 3, not 4"},
        fill_case{0x100, 4, "01000100", "Testing with pattern 0x0100: ",
                  "inner zero byte belongs to the period"},
        fill_case{0x12345678, 6, "123456781234", "Testing with pattern 0x12345678: ",
                  "four bytes, most significant first"},
        fill_case{0, 3, "000000", "Testing with pattern 0x00: ", "zero fills zeros"},
        fill_case{1, 2, "0101", "Testing with pattern 0x01: ", "digits are zero-padded"},
        fill_case{0xFFFF, 4, "ffffffff", "Testing with pattern 0xffff: ",
                  "the stored form of 0xffffffff"}));

TEST(FillPatternQuiet, NoAnnouncementWithoutVerboseOrProgress) {
  unsigned char buffer[4];
  ::testing::internal::CaptureStderr();
  fill_pattern(buffer, 0x55, sizeof buffer);
  fill_pattern(buffer, RANDOM_PATTERN, sizeof buffer);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(FillPatternRandom, TakesLowBytesOfTheSeededGenerator) {
  std::vector<unsigned char> buffer(64);
  verbose = 1;
  // Seeding with 42 here and again below replays the same sequence, so each byte can be checked
  // against a fresh random() call.
  srandom(42);
  ::testing::internal::CaptureStderr();
  fill_pattern(buffer.data(), RANDOM_PATTERN, buffer.size());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Testing with random pattern: ");
  verbose = 0;
  srandom(42);
  for (size_t i = 0; i < buffer.size(); ++i)
    ASSERT_EQ(buffer[i], static_cast<unsigned char>(random() & 0xFF)) << "byte " << i;
}

}  // namespace
