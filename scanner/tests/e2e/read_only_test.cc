// The read-only test: which blocks it reads, in which runs, what it lists,
// and the pattern comparison.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sweep_fixture.h"

namespace {

// Runs the scanner in its default read-only mode over a 64-block image whose reads a fault layer
// can fail, shorten or alter, then compares the bad-block list, the logged reads and an image that
// must not change. The scan_case table covers clean 16-block runs, known-bad blocks from -i,
// whole-run failures retried block by block, short reads and an input list with repeats and
// blanks. The other tests cover a start block past every known block, comparison with one -t
// pattern, the -s progress display and a transfer that ends inside a block.
struct scan_case {
  // Label shown by SCOPED_TRACE.
  const char* what;
  std::string rules;          // faults on the 64-block image
  std::string known;          // input list, if any
  std::string expected_list;
  // Reads written as first block, count and blocks moved, with -1 for a failure.
  std::string expected_reads;
};

// For read-eio:40 the run of blocks 32 to 47 fails whole; blocks 32 to 39 then read alone, 40
// fails alone and is the only block listed, and 41 to 47 follow one at a time.
TEST(read_only, runs_retries_and_known_bad_blocks) {
  const std::vector<scan_case> cases = {
      {"clean device: runs of 16", "", "", "",
       "R0+16=16 R16+16=16 R32+16=16 R48+16=16"},
      {"known bad blocks are skipped unread and runs stop right before them", "", "5\n6\n",
       "", "R0+5=5 R7+16=16 R23+16=16 R39+16=16 R55+9=9"},
      {"a run failing whole at its first block condemns nothing until that block fails alone",
       "read-eio:32", "", "32\n",
       "R0+16=16 R16+16=16 R32+16=-1 R32+1=-1 " + one_at_a_time("R", 33, 48) + " R48+16=16"},
      {"a run failing whole is read again block by block; only the block that fails alone "
       "is listed",
       "read-eio:40", "", "40\n",
       "R0+16=16 R16+16=16 R32+16=-1 " + one_at_a_time("R", 32, 40) + " R40+1=-1 " +
           one_at_a_time("R", 41, 48) + " R48+16=16"},
      {"a short read moves past the good part and reads the next block alone",
       "read-short:42", "", "42\n",
       "R0+16=16 R16+16=16 R32+16=10 R42+1=-1 R43+1=1 R44+16=16 R60+4=4"},
      {"a list with repeats, blank lines and spaces is read whole", "", "12\n7 7\n\n30", "",
       "R0+7=7 R8+4=4 R13+16=16 R29+1=1 R31+16=16 R47+16=16 R63+1=1"},
      {"known block 0 is skipped like any other known bad block", "read-eio:0", "0\n9\n",
       "", "R1+8=8 R10+16=16 R26+16=16 R42+16=16 R58+6=6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    // Seed 11 makes the content reproducible, so the last check can build it again instead of
    // keeping a copy.
    write_file(dir / "img", make_content(64 * 1024, 11));
    fault_options faults;
    faults.watched = dir / "img";
    faults.rules = c.rules;
    faults.log = dir / "log";
    std::vector<std::string> args = {"-o", dir / "list"};
    if (!c.known.empty()) {
      write_file(dir / "known", c.known);
      args.insert(args.end(), {"-i", dir / "known"});
    }
    args.push_back(dir / "img");
    auto result = sweep(args, faults);
    // On a nonzero status, stderr is printed to show why.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(read_file(dir / "list"), c.expected_list);
    auto transfers = read_transfers(dir / "log", 1024);
    EXPECT_EQ(describe(transfers), c.expected_reads);
    EXPECT_EQ(read_file(dir / "img"), make_content(64 * 1024, 11)) << "read-only test wrote";
  }
}

TEST(read_only, start_block_beyond_every_known_block_skips_nothing) {
  temp_dir dir;
  write_file(dir / "img", make_content(64 * 1024, 11));
  write_file(dir / "known", "3\n9\n");
  fault_options faults;
  faults.watched = dir / "img";
  faults.log = dir / "log";
  // The trailing arguments are last_block 64 and start_block 20, so the reads cover 20+16+16+12 =
  // 64; known blocks 3 and 9 lie below 20 and skip nothing.
  auto result = sweep({"-i", dir / "known", dir / "img", "64", "20"}, faults);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(describe(read_transfers(dir / "log", 1024)), "R20+16=16 R36+16=16 R52+12=12");
}

TEST(read_only, one_pattern_is_compared_with_every_block_read) {
  // A 0x1234 image in which block 5 holds other bytes and block 9 reads back
  // altered: both are listed, and the announcement follows the flags.
  std::string image;
  // 16384 copies of the two bytes 0x12 0x34 fill exactly 32 blocks of 1024 bytes.
  for (int i = 0; i < 32 * 1024 / 2; i++) image += "\x12\x34";
  // One zero byte at offset 700 of block 5 is enough for that block not to match the pattern.
  image[5 * 1024 + 700] = 0;
  struct flag_case {
    std::vector<std::string> flags;
    std::string expected_err;
  };
  for (const auto& c : std::vector<flag_case>{
           {{}, "Checking for bad blocks in read-only mode\n"},
           {{"-s"},
            "Checking for bad blocks in read-only mode\n"
            "Testing with pattern 0x1234: done                        \n"},
           {{"-v"},
            "Checking blocks 0 to 32\n"
            "Checking for bad blocks in read-only mode\n"
            "Testing with pattern 0x1234: done                        \n"
            "Pass completed, 2 bad blocks found.\n"}}) {
    SCOPED_TRACE(c.flags.empty() ? "no flags" : c.flags[0]);
    temp_dir dir;
    write_file(dir / "img", image);
    fault_options faults;
    faults.watched = dir / "img";
    // Block 9 matches the pattern on disk, but every read of it comes back altered.
    faults.rules = "read-flip:9";
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"-t", "0x1234", dir / "img"});
    auto result = sweep(args, faults);
    EXPECT_EQ(result.status, 0);
    // Without -o the list goes to stdout; blocks 5 and 9 are listed, each for its own reason.
    EXPECT_EQ(result.out, "5\n9\n");
    // With a pattern there is no progress field at all.
    EXPECT_EQ(result.err, c.expected_err);
  }

  // -t 0 on a zero-filled image: only blocks with other bytes are bad.
  temp_dir dir;
  // Block 17 differs in its first byte and block 31 in its last, so both edges of a block are
  // compared.
  std::string zeros(32 * 1024, '\0');
  zeros[17 * 1024] = 1;
  zeros[31 * 1024 + 1023] = char(0x80);
  write_file(dir / "img", zeros);
  // No fault options are given, so the scanner runs without the fault layer.
  auto result = sweep({"-t", "0", dir / "img"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "17\n31\n");
}

TEST(read_only, progress_shows_the_read_only_banner_and_done_text) {
  temp_dir dir;
  write_file(dir / "img", make_content(64 * 1024, 11));
  auto result = sweep({"-s", dir / "img"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(without_status_fields(result.err),
            "Checking for bad blocks (read-only test): done                        \n");
  // The display starts with one field showing where the scan stands.
  EXPECT_NE(result.err.find("        0/       64\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b"),
            std::string::npos)
      << result.err;
}

}  // namespace

namespace {

TEST(read_only, a_transfer_that_ends_inside_a_block_warns_and_counts_no_block) {
  // Reads touching bytes 1000-1999 stop at byte 1000: the first run gets
  // 1000 bytes, which is not a whole block and not a multiple of 512.
  temp_dir dir;
  write_file(dir / "img", make_content(32 * 1024, 11));
  fault_options faults;
  faults.watched = dir / "img";
  // With a fault unit of 1000 bytes, unit 1 of the rule means bytes 1000 to 1999.
  faults.unit = 1000;
  faults.rules = "read-short:1";
  faults.log = dir / "log";
  auto result = sweep({dir / "img"}, faults);
  EXPECT_EQ(result.status, 0);
  // One warning for the 16-block run and one for the single-block read of block 0, since both stop
  // after 1000 bytes.
  EXPECT_EQ(result.err, "Weird value (1000) in do_read\nWeird value (1000) in do_read\n");
  EXPECT_EQ(result.out, "0\n1\n");
  // read_transfers divides by 1024, so 1000 bytes moved show as 0 blocks in R0+16=0 and R0+1=0.
  EXPECT_EQ(describe(read_transfers(dir / "log", 1024)),
            "R0+16=0 R0+1=0 R1+1=-1 " + one_at_a_time("R", 2, 16) + " R16+16=16");
}

}  // namespace
