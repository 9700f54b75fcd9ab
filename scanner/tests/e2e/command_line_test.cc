// The command line: option and operand errors with their exact reports, the
// range rules, the mode conflicts, the mount refusal, the list files and
// repeated passes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sweep_fixture.h"

namespace {

// Wraps a path in single quotes so that the mke2fs command in the mounted-device test gets it as
// one shell word.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// One row of the table of command lines that must be refused: a label for failure traces, the
// arguments, and the whole expected error stream.
struct refusal {
  const char* fault;               // the mistake the row catches
  std::vector<std::string> args;   // "IMG" stands for a 64-block image
  // The complete standard-error text; any "MISSING" in it is replaced by the same path the
  // arguments get.
  std::string expected_err;
};

TEST(command_line, mistakes_are_reported_exactly_and_exit_1) {
  // Copied into a std::string so that rows can append it after a one-line diagnostic, as the
  // unknown-option and missing-argument rows do.
  const std::string usage = usage_text;
  const std::vector<refusal> cases = {
      {"block size above 1 MiB", {"-b", "1048577", "IMG"},
       "sectorsweep: bad block size - 1048577\n"},
      {"block size 0", {"-b", "0", "IMG"}, "sectorsweep: bad block size - 0\n"},
      {"block size with a suffix", {"-b", "1k", "IMG"}, "sectorsweep: bad block size - 1k\n"},
      {"block count 0", {"-c", "0", "IMG"}, "sectorsweep: bad simultaneous block count - 0\n"},
      {"block count with trailing text", {"-c", "8x", "IMG"},
       "sectorsweep: bad simultaneous block count - 8x\n"},
      {"pass count with trailing text", {"-p", "2x", "IMG"},
       "sectorsweep: bad number of clean passes - 2x\n"},
      {"pattern that is only a prefix of random", {"-t", "rand", "IMG"},
       "sectorsweep: invalid test_pattern: rand\n\n"},
      {"pattern with a bad hexadecimal digit", {"-w", "-t", "0x1g", "IMG"},
       "sectorsweep: invalid test_pattern: 0x1g\n\n"},
      {"two patterns in read-only mode", {"-t", "1", "-t", "2", "IMG"},
       "sectorsweep: Maximum of one test_pattern may be specified in read-only mode\n"},
      {"two patterns, one random, in read-only mode", {"-t", "1", "-t", "r", "IMG"},
       "sectorsweep: Maximum of one test_pattern may be specified in read-only mode\n"},
      {"random pattern in read-only mode", {"-t", "random", "IMG"},
       "sectorsweep: Random test_pattern is not allowed in read-only mode\n"},
      {"random pattern (short form) in read-only mode", {"-t", "r", "IMG"},
       "sectorsweep: Random test_pattern is not allowed in read-only mode\n"},
      {"-w then -n", {"-w", "-n", "IMG"}, usage},
      {"-n then -w", {"-n", "-w", "IMG"}, usage},
      {"-w twice", {"-w", "-w", "IMG"}, usage},
      {"no device", {"-s"}, usage},
      {"unknown option", {"-x", "IMG"}, "sectorsweep: invalid option -- 'x'\n" + usage},
      {"missing option argument", {"IMG", "-b"},
       "sectorsweep: option requires an argument -- 'b'\n" + usage},
      {"last block that is not a number", {"IMG", "10x"}, "sectorsweep: bad blocks count - 10x\n"},
      {"start block that is not a number", {"IMG", "100", "5y"},
       "sectorsweep: bad starting block - 5y\n"},
      {"empty range", {"IMG", "100", "100"}, "sectorsweep: bad blocks range: 100-100\n"},
      {"start beyond the end", {"IMG", "100", "150"}, "sectorsweep: bad blocks range: 150-100\n"},
      {"device missing, size asked", {"MISSING"},
       "sectorsweep: No such file or directory while trying to determine device size\n"},
      {"device missing, size given", {"MISSING", "10"},
       "sectorsweep: No such file or directory while trying to open MISSING\n"},
      {"input list missing", {"-i", "MISSING", "IMG"},
       "sectorsweep: No such file or directory while trying to open MISSING\n"},
      {"output list in a missing directory", {"-o", "MISSING/list", "IMG"},
       "sectorsweep: No such file or directory while trying to open MISSING/list\n"},
  };
  // A single directory and image serve every row, because no row may touch the image; the check
  // after the loop relies on this.
  temp_dir dir;
  // 64 KiB is 64 blocks at the default 1024-byte block size, which the "IMG" rows assume.
  write_file(dir / "img", make_content(64 * 1024, 7));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    std::vector<std::string> args;
    std::string expected = c.expected_err;
    // Taken by value so the placeholder can be rewritten without touching the table.
    for (auto arg : c.args) {
      if (arg == "IMG") arg = dir / "img";
      // This is a prefix test. "MISSING/list" loses its first 7 characters, so it becomes the
      // never-created "missing" entry of the directory followed by "/list", and the open fails
      // with ENOENT.
      if (arg.rfind("MISSING", 0) == 0) arg = dir / "missing" + arg.substr(7);
      args.push_back(arg);
    }
    // Replaces every occurrence. The replacement spells "missing" in lower case, so the loop
    // cannot find its own output again.
    for (size_t at; (at = expected.find("MISSING")) != std::string::npos;)
      expected.replace(at, 7, dir / "missing");
    auto result = sweep(args);
    // Every refusal must exit with 1 and leave standard output empty; only the error text differs
    // from row to row.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, expected);
  }
  // The image must be unchanged after all rows have run.
  EXPECT_EQ(read_file(dir / "img"), make_content(64 * 1024, 7));
}

TEST(command_line, a_badly_formed_input_list_stops_the_run) {
  temp_dir dir;
  write_file(dir / "img", make_content(64 * 1024, 7));
  // The first line is a valid block number and the second is not, so the refusal comes from
  // reading the list, not from opening it.
  write_file(dir / "list", "12\nseven\n");
  auto result = sweep({"-i", dir / "list", dir / "img"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "sectorsweep: input file - bad format\n");
}

struct operand_case {
  const char* what;
  std::vector<std::string> args;   // "IMG" stands for a 64-block image
  int expected_status;
  std::string expected_err;        // "IMG" stands for its path
  // The transfers the log records, as describe renders them; an empty string means nothing was
  // read.
  std::string expected_reads;
};

TEST(command_line, operand_counts_and_values) {
  // Worked example for the hexadecimal/octal row: last block 0x20 is 32 and start 010 is 8, so
  // blocks 8 to 31 are read as one full run of 16 and a remainder of 8. Likewise "20" alone gives
  // 16 blocks plus 4.
  const std::vector<operand_case> cases = {
      {"no operand", {}, 1, usage_text, ""},
      {"device alone: the whole device in runs of 16", {"IMG"}, 0, "",
       "R0+16=16 R16+16=16 R32+16=16 R48+16=16"},
      {"last block is the first block not read", {"IMG", "20"}, 0, "", "R0+16=16 R16+4=4"},
      {"last block at the very end of the device", {"IMG", "64", "60"}, 0, "", "R60+4=4"},
      {"start and last block", {"IMG", "50", "49"}, 0, "", "R49+1=1"},
      {"hexadecimal and octal operands", {"IMG", "0x20", "010"}, 0, "", "R8+16=16 R24+8=8"},
      {"a range shorter than a run is read in one transfer", {"IMG", "5", "2"}, 0, "",
       "R2+3=3"},
      {"a fourth operand is a mistake, not ignored", {"IMG", "64", "0", "100"}, 1, usage_text,
       ""},
      {"five operands", {"IMG", "1", "0", "2", "3"}, 1, usage_text, ""},
      {"a last block beyond the end would list the blocks past it as bad", {"IMG", "65", "60"},
       1, "sectorsweep: last block 65 is beyond the end of IMG, which has 64 blocks of 1024 bytes\n",
       ""},
      {"the largest last block", {"IMG", "4294967295"}, 1,
       "sectorsweep: last block 4294967295 is beyond the end of IMG, which has 64 blocks of "
       "1024 bytes\n",
       ""},
      {"the device is measured in the block size asked for", {"-b", "4096", "IMG", "17"}, 1,
       "sectorsweep: last block 17 is beyond the end of IMG, which has 16 blocks of 4096 bytes\n",
       ""},
      {"an empty range is refused before the device is measured", {"IMG", "100", "100"}, 1,
       "sectorsweep: bad blocks range: 100-100\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory for each row keeps one row's transfer log from mixing with the next.
    temp_dir dir;
    write_file(dir / "img", make_content(64 * 1024, 3));
    fault_options faults;
    faults.watched = dir / "img";
    faults.log = dir / "log";
    std::vector<std::string> args;
    // Only an argument that is exactly "IMG" is replaced; numeric operands pass through verbatim.
    for (const auto& arg : c.args) args.push_back(arg == "IMG" ? dir / "img" : arg);
    std::string expected_err = c.expected_err;
    // Only the first "IMG" is replaced, which is enough because each expected message names the
    // device once.
    if (size_t at = expected_err.find("IMG"); at != std::string::npos)
      expected_err.replace(at, 3, dir / "img");
    auto result = sweep(args, faults);
    EXPECT_EQ(result.status, c.expected_status);
    EXPECT_EQ(result.err, expected_err);
    EXPECT_EQ(result.out, "");
    // A unit of 1024 makes describe count in 1 KiB blocks, matching the default block size of the
    // operands. The -b 4096 row reads nothing, so the unit does not matter there.
    EXPECT_EQ(describe(read_transfers(dir / "log", 1024)), c.expected_reads);
  }
}

TEST(command_line, verbose_announces_the_range_and_each_pass) {
  temp_dir dir;
  write_file(dir / "img", make_content(100 * 1024, 3));
  // The operand 100 makes the announced range "0 to 100", the first block not read.
  auto result = sweep({"-v", dir / "img", "100"});
  EXPECT_EQ(result.status, 0);
  // The progress fields are stripped, so only the fixed announcements are compared.
  EXPECT_EQ(without_status_fields(result.err),
            "Checking blocks 0 to 100\n"
            "Checking for bad blocks (read-only test): done                        \n"
            "Pass completed, 0 bad blocks found.\n");
}

TEST(command_line, block_sizes_from_1_byte_to_1_mib) {
  struct size_case {
    const char* block_size;
    const char* last_block;  // empty: the whole device
  };
  temp_dir dir;
  // 3 MiB holds whole 1 MiB blocks, so even the largest block size covers the device exactly.
  const std::string original = make_content(3 * 1048576, 3);
  write_file(dir / "img", original);
  // Byte ranges covered: "-b 1" with last block 1024 is 1024 bytes, "-b 512" with 20 is 10240
  // bytes, and the other three rows cover all 3145728 bytes.
  for (const auto& c : std::vector<size_case>{
           {"1", "1024"}, {"512", "20"}, {"4096", ""}, {"65536", ""}, {"1048576", ""},
       }) {
    SCOPED_TRACE(std::string("-b ") + c.block_size);
    fault_options faults;
    faults.watched = dir / "img";
    faults.log = dir / "log";
    // Removing the log first leaves the transfers summed below belonging only to this row.
    std::remove((dir / "log").c_str());
    std::vector<std::string> args = {"-n", "-b", c.block_size, dir / "img"};
    // An empty last_block adds no operand, so the whole device is scanned.
    if (*c.last_block) args.push_back(c.last_block);
    auto result = sweep(args, faults);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    // Each block is read, written, read back and written back.
    auto transfers = read_transfers(dir / "log", 1);
    uint64_t bytes_read = 0;
    for (const auto& t : transfers)
      if (t.kind == 'R') bytes_read += t.count;
    // For example, "-b 512" with last block 20 gives 20 × 512 = 10240, so 20480 bytes must be
    // read.
    uint64_t range = *c.last_block ? std::stoull(c.last_block) * std::stoull(c.block_size)
                                   : original.size();
    EXPECT_EQ(bytes_read, 2 * range);
    // EXPECT_TRUE on == reports only that the contents differ, not a diff of megabytes.
    EXPECT_TRUE(read_file(dir / "img") == original);
  }
}

TEST(command_line, buffers_too_large_for_one_transfer_are_refused) {
  // One run must fit a single read or write (at most 0x7FFFF000 bytes), and
  // the writing tests keep two or three runs' worth.
  temp_dir dir;
  const std::string original = make_content(4 * 1048576, 3);
  write_file(dir / "img", original);
  // Sizes per row: 1 MiB × 2048 is 2^31 bytes, already over 0x7FFFF000 for one run; 1 byte ×
  // 4294967295 is just under 4 GiB. In the writing modes a single run may fit, but 2 × 1 GiB for
  // -w or 3 × 683 MiB = 2049 MiB for -n does not.
  for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
           {"-b", "1048576", "-c", "2048"},
           {"-b", "1048576", "-c", "4294967295"},
           {"-b", "1", "-c", "4294967295"},
           {"-w", "-b", "1048576", "-c", "1024"},
           {"-n", "-b", "1048576", "-c", "683"},
           {"-n", "-b", "65536", "-c", "4294967295"},
       }) {
    std::string joined;
    for (const auto& o : options) joined += o + " ";
    SCOPED_TRACE(joined);
    std::vector<std::string> args = options;
    // Only blocks 0 to 3 are asked for, so the refusal must come from the buffer size and not from
    // the range.
    args.insert(args.end(), {dir / "img", "4"});
    auto result = sweep(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "sectorsweep: Cannot allocate memory while allocating buffers\n");
  }
  EXPECT_TRUE(read_file(dir / "img") == original);
}

TEST(command_line, pattern_list_limits_are_accepted) {
  temp_dir dir;
  // 64 KiB, which is 64 blocks of the default 1 KiB; the operand 4 below limits the test to blocks
  // 0 to 3.
  write_file(dir / "img", make_content(16 * 4096, 3));

  // All-ones is stored as 0xFFFF: the same bytes, announced as ffff.  More
  // than 32 patterns are all kept, in order.
  std::vector<std::string> args = {"-w", "-s", "-t", "0xffffffff"};
  std::string expected;
  expected += "Testing with pattern 0xffff: done                        \n"
              "Reading and comparing: done                        \n";
  // Patterns 1 to 34 follow the first, making 35 in all, each announced in command-line order.
  for (int p = 1; p <= 34; p++) {
    args.push_back("-t");
    args.push_back(std::to_string(p));
    char hex[8];
    // Two-digit lower-case hex, so 10 is announced as 0a and 34 as 22.
    snprintf(hex, sizeof hex, "%02x", p);
    expected += std::string("Testing with pattern 0x") + hex +
                ": done                        \nReading and comparing: done                        \n";
  }
  args.push_back(dir / "img");
  args.push_back("4");
  auto many = sweep(args);
  EXPECT_EQ(many.status, 0);
  EXPECT_EQ(without_status_fields(many.err), expected);
  // The last pattern, 34, must fill the four tested blocks; bytes past 4 KiB are not checked.
  EXPECT_EQ(read_file(dir / "img").substr(0, 4 * 1024), std::string(4 * 1024, char(34)));
}

TEST(command_line, list_files_with_dash_and_the_same_file_for_both) {
  temp_dir dir;
  write_file(dir / "img", make_content(64 * 1024, 3));
  fault_options faults;
  faults.watched = dir / "img";
  // Reads of blocks 5 and 40 fail. Only block 5 lies inside the range 4 to 15 used next, so only
  // "5" is listed.
  faults.rules = "read-eio:5,read-eio:40";
  faults.log = dir / "log";

  // "-o -" and no -o both list on standard output.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"-o", "-"}}) {
    std::vector<std::string> args = extra;
    args.push_back(dir / "img");
    args.push_back("16");
    args.push_back("4");
    auto result = sweep(args, faults);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "5\n");
  }

  // "-i -" reads the known list from standard input; its blocks are neither
  // read nor listed again.
  auto from_stdin = sweep({"-i", "-", "-c", "1", dir / "img", "16", "4"}, faults, "5\n");
  EXPECT_EQ(from_stdin.status, 0);
  EXPECT_EQ(from_stdin.out, "");

  // The same file as input and output: the known list is loaded before the
  // output is opened, so block 5 is still skipped unread, and the file keeps
  // the known blocks followed by the new ones (a missing final newline is
  // supplied).
  for (const char* known : {"5\n", "5"}) {
    write_file(dir / "list", known);
    // Clearing the log lets touched() judge this run alone.
    std::remove((dir / "log").c_str());
    // No range operands, so block 40 is reached as well and appended after the known 5.
    auto same = sweep({"-i", dir / "list", "-o", dir / "list", dir / "img"}, faults);
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "");
    EXPECT_FALSE(touched(read_transfers(dir / "log", 1024), 5));
    EXPECT_EQ(read_file(dir / "list"), "5\n40\n");
  }
}

TEST(command_line, writing_tests_refuse_a_mounted_device) {
  temp_dir dir;
  // Builds a 512-block ext2 image with 1 KiB blocks inside the temporary directory, to be attached
  // and mounted below.
  ASSERT_TRUE(shell("mke2fs -q -t ext2 -O ^resize_inode -b 1024 " + quoted(dir / "fs") + " 512"));
  loop_device loop(dir / "fs");
  // An empty path means the loop device could not be set up.
  ASSERT_FALSE(loop.path.empty());
  mounted mount(loop.path, dir / "mnt");
  ASSERT_FALSE(mount.directory.empty());
  // This snapshot is compared at the end, after the refused, forced and read-only runs.
  const std::string before = read_file(loop.path);

  for (const char* mode : {"-n", "-w"}) {
    SCOPED_TRACE(mode);
    auto result = sweep({mode, "-o", dir / "list", loop.path});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, loop.path + " is mounted; it's not safe to run sectorsweep!\n");
    // access() failing shows the mount check runs before the -o file is created.
    EXPECT_NE(access((dir / "list").c_str(), F_OK), 0) << "output list created before refusing";
  }

  // Forced, the test runs (over a few blocks here: a kernel that refuses
  // writes to a mounted device turns them into listed blocks).
  auto forced = sweep({"-n", "-f", loop.path, "4"});
  EXPECT_EQ(forced.status, 0);
  const std::string forced_text =
      loop.path + " is mounted; sectorsweep forced anyway.  Hope /etc/mtab is incorrect.\n";
  // Only the start of the error stream is fixed; what follows depends on how the kernel treats the
  // writes.
  EXPECT_EQ(forced.err.substr(0, forced_text.size()), forced_text);

  // The read-only test needs no -f on a mounted device and prints nothing.
  auto read_only = sweep({loop.path});
  EXPECT_EQ(read_only.status, 0);
  EXPECT_EQ(read_only.err, "");
  // Even the forced -n run must leave the device contents as they were.
  EXPECT_EQ(read_file(loop.path), before);
}

TEST(command_line, passes_repeat_until_enough_clean_passes_in_a_row) {
  // Block 20 always stops a read short; block 40 lets its first read through
  // and fails the next two, so it is first found in the second pass.
  const std::string rules = "read-short:20,read-short:40:1:2";
  struct pass_case {
    const char* passes;
    std::vector<int> found_per_pass;
    std::string list;
  };
  // Expected found counts per pass. With -p 0 one pass ends the run. With -p 1 the run stops after
  // the first pass reporting 0. With -p 2 it stops after two such passes in a row. Block 40 shows
  // up only from the second pass on.
  for (const auto& c : std::vector<pass_case>{{"0", {1}, "20\n"},
                                              {"1", {1, 1, 0}, "20\n40\n"},
                                              {"2", {1, 1, 0, 0}, "20\n40\n"}}) {
    SCOPED_TRACE(std::string("-p ") + c.passes);
    temp_dir dir;
    write_file(dir / "img", make_content(64 * 1024, 3));
    fault_options faults;
    faults.watched = dir / "img";
    faults.rules = rules;
    auto result = sweep({"-v", "-p", c.passes, dir / "img"}, faults);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.list);
    std::string expected;
    // Each pass repeats the same three announcements, differing only in its found count.
    for (int found : c.found_per_pass)
      expected += "Checking blocks 0 to 64\n"
                  "Checking for bad blocks (read-only test): done                        \n"
                  "Pass completed, " + std::to_string(found) + " bad blocks found.\n";
    EXPECT_EQ(without_status_fields(result.err), expected);
  }
}

}  // namespace
