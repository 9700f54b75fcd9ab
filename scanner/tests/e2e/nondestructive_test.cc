// The non-destructive read-write test: batches of saved runs, its retry
// rules while filling and verifying, and the device left as it was found.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sweep_fixture.h"

namespace {

// Runs the scanner in -n mode on a file image whose reads and writes pass through a fault layer,
// then checks the bad-block list, stderr, the logged sequence of transfers and that every byte of
// the image ends as it began. Each batch_case pairs a fault rule string, and optionally a
// known-bad list, with the expected list and transfer trace; the trace shows each batch as read
// original, write test data, read back, write original. The second test runs one pass with two -t
// patterns and checks the messages that -v and -s print.
struct batch_case {
  // Label shown by SCOPED_TRACE when a check in this case fails.
  const char* what;
  // Image size in 1024-byte blocks, the same unit read_transfers uses to turn logged offsets into
  // block numbers.
  int blocks;
  // Extra arguments appended after -n and -o, such as a smaller run length.
  std::vector<std::string> options;
  // Fault rule string handed to the fault layer; empty means every transfer succeeds.
  std::string rules;
  // Contents of the -i file; when empty, no -i is passed at all.
  std::string known;
  std::string expected_list;
  // Transfers written as kind, first block, block count and blocks moved, with -1 for a failed
  // transfer, as describe prints them.
  std::string expected_transfers;
  std::string expected_err_part;   // must appear in stderr; empty = stderr empty
};

TEST(nondestructive, every_good_block_keeps_its_contents) {
  // In the known-bad case, block 5 splits the first 16-block batch into R0+5 and R6+11, so that
  // batch covers blocks 0 to 16 and the next starts at 17 with 15 blocks left.
  const std::vector<batch_case> cases = {
      {"clean device: read, write, read back, restore per batch", 32, {}, "", "", "",
       "R0+16=16 W0+16=16 R0+16=16 W0+16=16 R16+16=16 W16+16=16 R16+16=16 W16+16=16", ""},
      {"a fill read that stops short: the block where it stopped is read alone, listed when "
       "that fails, and the runs after it are verified as one",
       64, {}, "read-short:10", "", "10\n",
       "R0+16=10 W0+10=10 R10+1=-1 R11+1=1 W11+1=1 R12+5=5 W12+5=5 "
       "R0+10=10 W0+10=10 R11+6=6 W11+6=6 "
       "R17+16=16 W17+16=16 R17+16=16 W17+16=16 R33+16=16 W33+16=16 R33+16=16 W33+16=16 "
       "R49+15=15 W49+15=15 R49+15=15 W49+15=15",
       ""},
      {"a verify read that stops short: compare what came, read the block where it stopped "
       "alone, list it and restore it, then the rest",
       10, {"-c", "5"}, "read-short:3:1", "", "3\n",
       "R0+5=5 W0+5=5 R0+5=3 W0+3=3 R3+1=-1 W3+1=1 R4+1=1 W4+1=1 R5+5=5 W5+5=5 R5+5=5 W5+5=5",
       ""},
      {"a block that reads back altered is listed and restored", 32, {}, "read-flip:7:1:1",
       "", "7\n",
       "R0+16=16 W0+16=16 R0+16=16 W0+16=16 R16+16=16 W16+16=16 R16+16=16 W16+16=16", ""},
      {"a known bad block splits the batch into two runs and is never touched", 32, {}, "",
       "5\n", "",
       "R0+5=5 W0+5=5 R6+11=11 W6+11=11 R0+5=5 W0+5=5 R6+11=11 W6+11=11 "
       "R17+15=15 W17+15=15 R17+15=15 W17+15=15",
       ""},
      {"a fill read that fails whole condemns nothing: its blocks are saved and tested one "
       "at a time, and the read-back takes the saved runs whole",
       32, {}, "read-eio:20", "", "20\n",
       "R0+16=16 W0+16=16 R0+16=16 W0+16=16 R16+16=-1 " + one_at_a_time("RW", 16, 20) +
           " R20+1=-1 " + one_at_a_time("RW", 21, 32) + " R16+4=4 W16+4=4 R21+11=11 W21+11=11",
       ""},
      {"a test-data write that stops short once: the rest is written block by block and "
       "nothing is listed",
       32, {}, "write-short:12:0:1", "", "",
       "R0+16=16 W0+16=12 " + one_at_a_time("W", 12, 16) +
           " R0+16=16 W0+16=16 R16+16=16 W16+16=16 R16+16=16 W16+16=16",
       ""},
      {"a block that cannot be written is reported, the read-back lists it, and its "
       "neighbours are written and restored one at a time",
       32, {}, "write-eio:12", "", "12\n",
       "R0+16=16 W0+16=-1 " + one_at_a_time("W", 0, 12) + " W12+1=-1 " +
           one_at_a_time("W", 13, 16) + " R0+16=16 W0+16=-1 " + one_at_a_time("W", 0, 12) +
           " W12+1=-1 " + one_at_a_time("W", 13, 16) +
           " R16+16=16 W16+16=16 R16+16=16 W16+16=16",
       "during test data write, block 12\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    // Seeded random bytes make every block distinct, so a block restored with the wrong data or at
    // the wrong place changes the image.
    const std::string original = make_content(size_t(c.blocks) * 1024, 21);
    write_file(dir / "img", original);
    fault_options faults;
    faults.watched = dir / "img";
    faults.rules = c.rules;
    faults.log = dir / "log";
    // Sending the list to a file with -o is why stdout is expected to be empty.
    std::vector<std::string> args = {"-n", "-o", dir / "list"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    if (!c.known.empty()) {
      write_file(dir / "known", c.known);
      args.insert(args.end(), {"-i", dir / "known"});
    }
    args.push_back(dir / "img");
    auto result = sweep(args, faults);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    // An empty expected part means stderr must be exactly empty; otherwise it only has to contain
    // that text.
    if (c.expected_err_part.empty())
      EXPECT_EQ(result.err, "");
    else
      EXPECT_NE(result.err.find(c.expected_err_part), std::string::npos) << result.err;
    EXPECT_EQ(read_file(dir / "list"), c.expected_list);
    EXPECT_EQ(describe(read_transfers(dir / "log", 1024)), c.expected_transfers);
    // The last check holds for every case, faulty blocks included, because each batch ends by
    // writing the saved original back.
    EXPECT_EQ(read_file(dir / "img"), original) << "device contents changed";
  }
}

TEST(nondestructive, several_patterns_and_their_messages) {
  struct flag_case {
    std::vector<std::string> flags;
    std::string expected_err;
  };
  // The done text is padded with spaces, as the expected messages require.
  const std::string done_text = "done                        \n";
  for (const auto& c : std::vector<flag_case>{
           // With -v alone the announcement stays open: no done text.
           {{"-v"},
            "Checking for bad blocks in non-destructive read-write mode\nFrom block 0 to 32\n"
            "Testing with pattern 0xaa: Testing with pattern 0x55: "
            "Pass completed, 1 bad blocks found.\n"},
           {{"-s"},
            "Checking for bad blocks (non-destructive read-write test)\n"
            "Testing with pattern 0xaa: " + done_text + "Testing with pattern 0x55: " + done_text},
       }) {
    SCOPED_TRACE(c.flags[0]);
    temp_dir dir;
    const std::string original = make_content(32 * 1024, 21);
    write_file(dir / "img", original);
    fault_options faults;
    faults.watched = dir / "img";
    faults.rules = "read-flip:7";  // every read of block 7, under both patterns
    faults.log = dir / "log";
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"-n", "-t", "0xaa", "-t", "0x55", dir / "img"});
    auto result = sweep(args, faults);
    EXPECT_EQ(result.status, 0);
    // Without -o the list goes to stdout, and block 7 appears only once although both patterns
    // find it.
    EXPECT_EQ(result.out, "7\n");
    // Progress fields are removed first so that only the fixed messages are compared.
    EXPECT_EQ(without_status_fields(result.err), c.expected_err);
    std::string one_pattern =
        "R0+16=16 W0+16=16 R0+16=16 W0+16=16 R16+16=16 W16+16=16 R16+16=16 W16+16=16";
    // Both patterns produce the same trace, because a flipped read-back leads to no retries.
    EXPECT_EQ(describe(read_transfers(dir / "log", 1024)), one_pattern + " " + one_pattern);
    EXPECT_EQ(read_file(dir / "img"), original);
  }
}

}  // namespace
