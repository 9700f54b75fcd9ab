// The size operand: what is refused while the command line is read, and
// the block counts the accepted ones convert to.
#include "size_operand.h"

#include <gtest/gtest.h>

namespace {

struct operand_case {
  const char* text;
  bool valid;
  uint32_t block_size;
  uint64_t blocks;     // when valid and convertible
  bool convertible;    // fits the block count
  uint64_t max_blocks = max_blocks_32bit;
};

TEST(size_operand, table) {
  const operand_case cases[] = {
      {"0", true, 1024, 0, true},              // 0 means the whole device
      {"100000", true, 4096, 100000, true},    // plain blocks, any block size
      {"0x200", true, 1024, 512, true},
      {"010", true, 1024, 8, true},
      {"10M", true, 4096, 2560, true},
      {"2048s", true, 1024, 1024, true},
      {"3s", true, 1024, 1, true},             // the division truncates
      {"1G", true, 1024, 1048576, true},
      {"1K", true, 4096, 0, true},             // less than a block
      {"5K", true, 1024, 5, true},
      {"+7", true, 1024, 7, true},             // strtoul's own sign
      {"4294967295", true, 1024, 4294967295u, true},
      {"4294967296", true, 1024, 0, false},
      {"4194304M", true, 1024, 0, false},
      {"4096G", true, 1024, 0, false},
      {"18446744073709551615G", true, 1024, 0, false},  // the product overflows
      {"-1", true, 1024, 0, false},            // wraps to the largest number
      // With 64-bit block numbers.
      {"4294967296", true, 1024, 4294967296u, true, max_blocks_64bit},
      {"18000G", true, 4096, 4718592000u, true, max_blocks_64bit},
      {"281474976710655", true, 4096, 281474976710655u, true, max_blocks_64bit},
      {"281474976710656", true, 4096, 0, false, max_blocks_64bit},
      // A unit letter alone, or nothing: a typo, not the whole device.
      {"M", false, 0, 0, false},
      {"K", false, 0, 0, false},
      {"s", false, 0, 0, false},
      {"G", false, 0, 0, false},
      {"", false, 0, 0, false},
      {"+", false, 0, 0, false},
      {"-M", false, 0, 0, false},
      {" ", false, 0, 0, false},
      {"0xM", false, 0, 0, false},             // "0" then "xM"
      {"100k", false, 0, 0, false},
      {"100KB", false, 0, 0, false},
      {"1S", false, 0, 0, false},
      {"12 ", false, 0, 0, false},
      {"99999999999999999999", false, 0, 0, false},  // beyond strtoul's range
  };
  for (const operand_case& c : cases) {
    SCOPED_TRACE(std::string("operand \"") + c.text + "\"");
    size_operand size;
    ASSERT_EQ(parse_size_operand(c.text, &size), c.valid);
    if (!c.valid) continue;
    uint64_t blocks = 12345;
    EXPECT_EQ(size_in_blocks(size, c.block_size, c.max_blocks, &blocks), c.convertible);
    if (c.convertible) {
      EXPECT_EQ(blocks, c.blocks);
    }
  }
}

}  // namespace
