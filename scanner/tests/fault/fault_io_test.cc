// The fault layer on its own: a small probe program reads and writes a file
// through it, and each row shows one kind of fault doing exactly what the
// scanner's tests rely on.
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/run_program.h"
#include "testing/temp_dir.h"

namespace {

// A sanitized probe refuses a library preloaded ahead of its runtime unless
// the link-order check is off.
std::string asan_options() {
  // The link-order option is appended to any ASAN_OPTIONS already set, joined with ":", so that
  // "detect_leaks=1" becomes "ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0".
  const char* current = getenv("ASAN_OPTIONS");
  std::string value = current ? current : "";
  if (!value.empty()) value += ":";
  return "ASAN_OPTIONS=" + value + "verify_asan_link_order=0";
}

// 32 bytes in units of 4: every byte holds the number of its unit.
void make_probe_file(const std::string& path) {
  // Byte i holds i / 4, so bytes 0 to 3 are 0 and bytes 28 to 31 are 7; this is the `untouched`
  // string the table compares against.
  std::string content;
  for (int i = 0; i < 32; i++) content += char(i / 4);
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
}

// `watched` names the file the rules apply to and `target` the file the probe opens; they differ
// only in the tests of unwatched and symlinked files. With SWEEP_FAULT_UNIT=4, rule unit n covers
// bytes 4n to 4n+3.
program_result probe(const temp_dir& dir, const std::string& watched,
                     const std::string& target, const std::string& rules,
                     const std::vector<std::string>& ops) {
  std::vector<std::string> args = {FAULT_PROBE, target};
  args.insert(args.end(), ops.begin(), ops.end());
  run_options options;
  options.env = {"LD_PRELOAD=" FAULT_LIBRARY, "SWEEP_FAULT_PATH=" + watched,
                 "SWEEP_FAULT_UNIT=4", "SWEEP_FAULT_RULES=" + rules,
                 "SWEEP_FAULT_LOG=" + dir / "log", asan_options()};
  return run_program(args, options);
}

struct fault_case {
  const char* what;
  std::string rules;
  std::vector<std::string> ops;
  std::string expected_out;
  // An empty string stands for the unchanged probe file, because no written case leaves the file
  // empty.
  std::string expected_content;  // file afterwards; empty = unchanged
};

TEST(fault_layer, each_kind_acts_on_its_range_only) {
  const std::string untouched(
      "\0\0\0\0\1\1\1\1\2\2\2\2\3\3\3\3\4\4\4\4\5\5\5\5\6\6\6\6\7\7\7\7", 32);
  // With 0xaa over unit 0 (bytes 0 to 3), this is the file after write-eio refuses the write over
  // units 2 and 3 and lets the write to unit 0 through.
  std::string written_unit_0 = untouched;
  written_unit_0.replace(0, 4, "\xaa\xaa\xaa\xaa");
  // With 0xbb over unit 2 (bytes 8 to 11), this is the file after write-short cuts the 8-byte
  // write at unit 3, whose first byte is 12.
  std::string written_unit_2 = untouched;
  written_unit_2.replace(8, 4, "\xbb\xbb\xbb\xbb");
  const std::vector<fault_case> cases = {
      {"no rule: transfers pass unchanged", "", {"r:0:8", "R:28:4"},
       "r 8 0 0000000001010101\nR 4 0 07070707\n", ""},
      {"read-eio fails every read that touches the unit, and only those",
       "read-eio:2", {"r:0:8", "r:4:8", "R:8:4", "r:12:4"},
       "r 8 0 0000000001010101\nr -1 5\nR -1 5\nr 4 0 03030303\n", ""},
      {"read-short returns the bytes before the range and moves the position",
       "read-short:2-3", {"R:0:16", "c", "r:8:4", "r:16:4"},
       "R 8 0 0000000001010101\nc 8 0\nr -1 5\nr 4 0 04040404\n", ""},
      {"read-flip inverts exactly the bytes of the range", "read-flip:1",
       {"r:2:8"},
       "r 8 0 0000fefefefe0202\n", ""},
      {"write-eio writes nothing", "write-eio:3", {"w:8:8:187", "w:0:4:170"},
       "w -1 5\nw 4 0\n", written_unit_0},
      {"write-short stores the bytes before the range", "write-short:3",
       {"W:8:8:187", "c", "w:12:4:187"}, "W 4 0\nc 12 0\nw -1 5\n", written_unit_2},
      {"seek-fail fails absolute seeks into the range", "seek-fail:5",
       {"s:20", "s:16"}, "s -1 5 at 0\ns 16 0 at 16\n", ""},
      {"seek-skew lands one unit further", "seek-skew:5", {"s:20", "s:8"},
       "s 24 0 at 24\ns 8 0 at 8\n", ""},
      {"skip and count choose which matching transfers fail", "read-eio:1:1:1",
       {"r:4:4", "r:4:4", "r:4:4"},
       "r 4 0 01010101\nr -1 5\nr 4 0 01010101\n", ""},
      {"the lowest due range decides, and every touched rule counts the transfer",
       "read-short:3,read-eio:1:1", {"r:0:16", "r:0:8"},
       "r 12 0 000000000101010102020202\nr -1 5\n", ""},
  };
  // Each case gets a fresh directory and file, so one case's writes and log lines never reach the
  // next; each probe is also a new process, so the rules' skip and count start again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    make_probe_file(dir / "disk");
    auto result = probe(dir, dir / "disk", dir / "disk", c.rules, c.ops);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.expected_out);
    EXPECT_EQ(read_file(dir / "disk"),
              c.expected_content.empty() ? untouched : c.expected_content);
  }
}

TEST(fault_layer, other_files_are_not_touched) {
  temp_dir dir;
  make_probe_file(dir / "disk");
  make_probe_file(dir / "other");
  // Rules over the whole watched file must still leave the other file alone. The log is created by
  // the layer even when nothing is written to it, so reading it yields "".
  auto result = probe(dir, dir / "disk", dir / "other", "read-eio:0-7,write-eio:0-7",
                      {"r:0:4", "w:4:4:170"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "r 4 0 00000000\nw 4 0\n");
  EXPECT_EQ(read_file(dir / "log"), "");
}

TEST(fault_layer, a_symlink_to_the_watched_file_is_watched) {
  temp_dir dir;
  make_probe_file(dir / "disk");
  // The layer compares device and inode after the open, so a path that resolves to the watched
  // file is watched too.
  ASSERT_TRUE(shell("ln -s disk '" + dir / "link" + "'"));
  auto result = probe(dir, dir / "disk", dir / "link", "read-eio:1", {"r:4:4"});
  EXPECT_EQ(result.out, "r -1 5\n");
}

TEST(fault_layer, the_log_lists_every_transfer_and_seek) {
  temp_dir dir;
  make_probe_file(dir / "disk");
  auto result = probe(dir, dir / "disk", dir / "disk", "read-short:2",
                      {"R:0:16", "w:16:4:1"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(dir / "log"), "S 0 0\nR 0 16 8\nW 16 4 4\n");
}

TEST(fault_layer, signal_rules_end_the_probe_right_after_the_transfer) {
  temp_dir dir;
  make_probe_file(dir / "disk");
  // The probe has no handler, so SIGINT ends it: the first write is done and
  // logged, the second transfer never happens.
  auto result = probe(dir, dir / "disk", dir / "disk", "write-signal:2",
                      {"w:0:4:170", "w:8:4:187", "r:0:4"});
  // The exit status expected here is 128 plus SIGINT's number, 2. The write to unit 2 lands before
  // the signal, but its output line never prints.
  EXPECT_EQ(result.status, 128 + 2);
  EXPECT_EQ(result.out, "w 4 0\n");
  EXPECT_EQ(read_file(dir / "log"), "W 0 4 4\nW 8 4 4\n");
  EXPECT_EQ(read_file(dir / "disk").substr(8, 4), "\xbb\xbb\xbb\xbb");
}

TEST(fault_layer, a_bad_rule_stops_the_program_with_a_message) {
  temp_dir dir;
  make_probe_file(dir / "disk");
  // die() prints the unknown kind name after the prefix and exits with 99 before any transfer.
  auto result = probe(dir, dir / "disk", dir / "disk", "read-sometimes:1", {"r:0:4"});
  EXPECT_EQ(result.status, 99);
  EXPECT_EQ(result.err, "fault layer: bad configuration: read-sometimes\n");
}

}  // namespace
