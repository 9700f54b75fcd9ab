// The destructive read-write test: its patterns and phases, counting each
// bad block once, and what the device holds afterwards.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sweep_fixture.h"

namespace {

const std::string done_text = "done                        \n";

std::string phases(const std::string& announcement) {
  return announcement + done_text + "Reading and comparing: " + done_text;
}

TEST(destructive, four_default_patterns_in_eight_phases) {
  temp_dir dir;
  write_file(dir / "img", make_content(64 * 1024, 5));
  fault_options faults;
  faults.watched = dir / "img";
  faults.log = dir / "log";
  auto result = sweep({"-w", "-s", dir / "img"}, faults);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(without_status_fields(result.err),
            phases("Testing with pattern 0xaa: ") + phases("Testing with pattern 0x55: ") +
                phases("Testing with pattern 0xff: ") + phases("Testing with pattern 0x00: "));
  std::string one_pattern =
      "W0+16=16 W16+16=16 W32+16=16 W48+16=16 R0+16=16 R16+16=16 R32+16=16 R48+16=16";
  EXPECT_EQ(describe(read_transfers(dir / "log", 1024)),
            one_pattern + " " + one_pattern + " " + one_pattern + " " + one_pattern);
  // The last default pattern is all zero bytes.
  EXPECT_EQ(read_file(dir / "img"), std::string(64 * 1024, '\0'));
}

TEST(destructive, a_block_bad_under_several_patterns_counts_once) {
  // Writes touching block 20 fail; block 7 reads back altered under every
  // pattern.
  temp_dir dir;
  const std::string original = make_content(64 * 1024, 5);
  write_file(dir / "img", original);
  fault_options faults;
  faults.watched = dir / "img";
  faults.rules = "write-eio:20,read-flip:7";
  auto result = sweep({"-w", "-v", "-t", "0xaa", "-t", "0x55", dir / "img"}, faults);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "20\n7\n");
  EXPECT_EQ(without_status_fields(result.err),
            "Checking for bad blocks in read-write mode\nFrom block 0 to 64\n" +
                phases("Testing with pattern 0xaa: ") + phases("Testing with pattern 0x55: ") +
                "Pass completed, 2 bad blocks found.\n");
  // The device holds the last pattern wherever writing succeeded.
  std::string expected(64 * 1024, char(0x55));
  expected.replace(20 * 1024, 1024, original, 20 * 1024, 1024);
  EXPECT_EQ(read_file(dir / "img"), expected);
}

TEST(destructive, pattern_lists_random_included_leave_the_last_pattern) {
  temp_dir dir;
  write_file(dir / "img", make_content(40 * 1024, 5));
  auto result =
      sweep({"-w", "-s", "-t", "0x1234", "-t", "random", "-t", "0x123456", dir / "img"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "") << "a clean device read back as bad";
  EXPECT_EQ(without_status_fields(result.err),
            phases("Testing with pattern 0x1234: ") + phases("Testing with random pattern: ") +
                phases("Testing with pattern 0x123456: "));
  // Runs of 16 blocks are written from one buffer filled with 12 34 56 ...,
  // so block b starts (b mod 16) * 1024 bytes into the repeating period.
  std::string expected;
  const char period[] = "\x12\x34\x56";
  for (int block = 0; block < 40; block++)
    for (int byte = 0; byte < 1024; byte++) expected += period[((block % 16) * 1024 + byte) % 3];
  EXPECT_EQ(read_file(dir / "img"), expected);
}

TEST(destructive, blocks_are_compared_with_what_was_written_to_them) {
  // A failed write run shifts the following runs against the read phase;
  // blocks whose contents differ from one another (random bytes, a period
  // that does not divide the block size) must still compare equal wherever
  // writing succeeded.  Block 5 cannot be written; the blocks around it are
  // written one at a time.
  for (const char* pattern : {"random", "0x123456"}) {
    SCOPED_TRACE(pattern);
    temp_dir dir;
    write_file(dir / "img", make_content(64 * 1024, 5));
    fault_options faults;
    faults.watched = dir / "img";
    faults.rules = "write-eio:5";
    auto result = sweep({"-w", "-t", pattern, dir / "img"}, faults);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "5\n");
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace

namespace {

TEST(destructive, a_write_that_ends_inside_a_block_warns_and_counts_no_block) {
  // Writes touching bytes 1000-1999 store only what lies before byte 1000.
  temp_dir dir;
  write_file(dir / "img", make_content(32 * 1024, 5));
  fault_options faults;
  faults.watched = dir / "img";
  faults.unit = 1000;
  faults.rules = "write-short:1";
  auto result = sweep({"-w", "-t", "0xaa", dir / "img"}, faults);
  EXPECT_EQ(result.status, 0);
  // The run stops after 1000 bytes and block 0, written alone, again.
  EXPECT_EQ(result.err, "Weird value (1000) in do_write\nWeird value (1000) in do_write\n");
  EXPECT_EQ(result.out, "0\n1\n");
}

}  // namespace
