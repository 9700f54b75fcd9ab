// The configuration reader against a table of files: what it accepts, what
// it refuses with which message and line report, and the records it builds.
#include <stdlib.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "md_array.h"

namespace {

// Result of one parse: the return value of parse_config_file, then everything it wrote to standard
// output and to standard error while it ran.
struct parse_outcome {
  int result;
  std::string out;
  std::string err;
};

// Frees the records of any earlier parse, so each call starts from an empty list. It then reads
// the text through a memory stream and returns the parser's result with both captured streams. The
// text buffer is only borrowed by fmemopen, so it must stay alive until the stream is closed.
parse_outcome parse_text(const std::string& text) {
  free_config_list();
  FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  // An empty buffer cannot be read through fmemopen, so /dev/null stands in and the parser sees
  // end of file at once.
  if (text.empty()) file = fopen("/dev/null", "r");
  // Both streams are captured: the refusal message goes to standard error, and the "detected error
  // on line" report goes to standard output.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int result = parse_config_file(file);
  // Flushing pushes any buffered stdio output into the captured descriptors before the capture is
  // read back. Without it, a report still sitting in the buffer would be missing from the outcome.
  fflush(stdout);
  fflush(stderr);
  parse_outcome outcome{result, testing::internal::GetCapturedStdout(),
                        testing::internal::GetCapturedStderr()};
  // The stream is closed only after capture ends. The records the parser built stay in cfg_list
  // for the caller to inspect.
  fclose(file);
  return outcome;
}

// The fixture frees the record list after each test, so sections from a test's last parse do not
// leak or carry over into the next test.
class ConfigReader : public testing::Test {
 protected:
  void TearDown() override { free_config_list(); }
};

// Counts the sections by walking cfg_list through the next links. It gives 0 for an empty list.
int entry_count() {
  int count = 0;
  for (md_cfg_entry* entry = cfg_list; entry; entry = entry->next) count++;
  return count;
}

std::string error_report(int line, const std::string& text) {
  return "detected error on line " + std::to_string(line) + ":\n\t" + text;
}

// One file that must parse with result 0 and no output. The check runs on the section cfg_current
// points to after the parse, which is the last section of the file.
struct accepted_case {
  const char* what;
  std::string text;
  std::function<void(const md_cfg_entry&)> check;  // on the last section
};

// Files that must be read whole, with the fields the lines set.
TEST_F(ConfigReader, AcceptedFilesBuildTheirRecords) {
  const accepted_case cases[] = {
      {"level words other than the three names give linear",
       "raiddev /dev/md0\nraid-level linear\n",
       [](const md_cfg_entry& e) {
         // Linear is level -1, and these cases show it also sets not_persistent to 1.
         EXPECT_EQ(e.array.level, -1);
         EXPECT_EQ(e.array.not_persistent, 1);
       }},
      {"any unknown word is linear", "raiddev /dev/md0\nraid-level foo\n",
       [](const md_cfg_entry& e) { EXPECT_EQ(e.array.level, -1); }},
      {"a missing level value is linear", "raiddev /dev/md0\nraid-level\n",
       [](const md_cfg_entry& e) { EXPECT_EQ(e.array.level, -1); }},
      {"translucent", "raiddev /dev/md0\nraid-level translucent\n",
       [](const md_cfg_entry& e) {
         // The named levels map to negative numbers: translucent is -2, hsm -3 and multipath -4,
         // and translucent leaves not_persistent at 0.
         EXPECT_EQ(e.array.level, -2);
         EXPECT_EQ(e.array.not_persistent, 0);
       }},
      {"hsm", "raiddev /dev/md0\nraid-level hsm\n",
       [](const md_cfg_entry& e) { EXPECT_EQ(e.array.level, -3); }},
      {"multipath", "raiddev /dev/md0\nraid-level multipath\n",
       [](const md_cfg_entry& e) { EXPECT_EQ(e.array.level, -4); }},
      {"digits after the number are ignored", "raiddev /dev/md0\nraid-level 5x\n",
       [](const md_cfg_entry& e) {
         // Only the leading digits are read, so "5x" is level 5.
         EXPECT_EQ(e.array.level, 5);
         EXPECT_EQ(e.array.not_persistent, 0);
       }},
      {"raid0 has no superblock unless told", "raiddev /dev/md0\nraid-level 0\n",
       [](const md_cfg_entry& e) { EXPECT_EQ(e.array.not_persistent, 1); }},
      {"persistent-superblock after raid-level takes effect",
       "raiddev /dev/md0\nraid-level 0\npersistent-superblock 1\n",
       [](const md_cfg_entry& e) { EXPECT_EQ(e.array.not_persistent, 0); }},
      {"raid-level resets an earlier persistent-superblock",
       "raiddev /dev/md0\npersistent-superblock 1\nraid-level 0\n",
       [](const md_cfg_entry& e) { EXPECT_EQ(e.array.not_persistent, 1); }},
      {"persistent-superblock 0 on raid1",
       "raiddev /dev/md0\nraid-level 1\npersistent-superblock 0\n",
       [](const md_cfg_entry& e) { EXPECT_EQ(e.array.not_persistent, 1); }},
      {"disk counts", "raiddev /dev/md0\nraid-level 1\nnr-raid-disks 3\nnr-spare-disks 2\n",
       [](const md_cfg_entry& e) {
         // The disk counts are stored as given; nr-raid-disks 3 and nr-spare-disks 2 give 3 and 2.
         EXPECT_EQ(e.array.raid_disks, 3);
         EXPECT_EQ(e.array.spare_disks, 2);
       }},
      {"zero spares are fine before any level", "raiddev /dev/md0\nnr-spare-disks 0\n",
       [](const md_cfg_entry& e) { EXPECT_EQ(e.array.spare_disks, 0); }},
      {"multipath may have spares", "raiddev /dev/md0\nraid-level multipath\nnr-spare-disks 1\n",
       [](const md_cfg_entry& e) { EXPECT_EQ(e.array.spare_disks, 1); }},
      {"parity algorithm by name",
       "raiddev /dev/md0\nraid-level 5\nparity-algorithm left-symmetric\n",
       [](const md_cfg_entry& e) { EXPECT_EQ(e.array.layout, 2); }},
      {"the last parity algorithm name",
       "raiddev /dev/md0\nraid-level 5\nparity-algorithm right-symmetric\n",
       [](const md_cfg_entry& e) { EXPECT_EQ(e.array.layout, 3); }},
      {"parity algorithm by number, unchecked",
       "raiddev /dev/md0\nraid-level 5\nparity-algorithm 7\n",
       [](const md_cfg_entry& e) { EXPECT_EQ(e.array.layout, 7); }},
      {"smallest chunk", "raiddev /dev/md0\nchunk-size 4\n",
       [](const md_cfg_entry& e) { EXPECT_EQ(e.array.chunk_size, 4096); }},
      {"chunk with a unit suffix", "raiddev /dev/md0\nchunk-size 64k\n",
       [](const md_cfg_entry& e) { EXPECT_EQ(e.array.chunk_size, 65536); }},
      {"largest chunk that fits", "raiddev /dev/md0\nchunk-size 1048576\n",
       [](const md_cfg_entry& e) { EXPECT_EQ(e.array.chunk_size, 1073741824); }},
      {"devices take their index as role",
       "raiddev /dev/md0\ndevice /dev/sda1\ndevice /dev/sdb1\n",
       [](const md_cfg_entry& e) {
         // Two device lines give nr_disks 2. The name after the last device stays null. Each
         // device's raid_disk is its index, while number and major stay 0 because the reader does
         // not fill them.
         EXPECT_EQ(e.array.nr_disks, 2);
         EXPECT_STREQ(e.disk_name[0], "/dev/sda1");
         EXPECT_STREQ(e.disk_name[1], "/dev/sdb1");
         EXPECT_EQ(e.disk_name[2], nullptr);
         EXPECT_EQ(e.disks[1].raid_disk, 1);
         EXPECT_EQ(e.disks[1].number, 0);
         EXPECT_EQ(e.disks[1].major, 0);
       }},
      {"raid-disk sets the role of the last device",
       "raiddev /dev/md0\nnr-raid-disks 2\ndevice /dev/sda1\nraid-disk 1\ndevice /dev/sdb1\n"
       "raid-disk 0\n",
       [](const md_cfg_entry& e) {
         // A raid-disk line applies to the device declared just before it, so here the first
         // device gets role 1 and the second role 0.
         EXPECT_EQ(e.disks[0].raid_disk, 1);
         EXPECT_EQ(e.disks[1].raid_disk, 0);
       }},
      {"a raid-disk word gives role -1",
       "raiddev /dev/md0\ndevice /dev/sda1\nraid-disk x\n",
       [](const md_cfg_entry& e) { EXPECT_EQ(e.disks[0].raid_disk, -1); }},
      {"spare-disk gives the member its own index",
       "raiddev /dev/md0\nraid-level 1\nnr-raid-disks 1\ndevice /dev/sda1\ndevice /dev/sdb1\n"
       "raid-disk 0\nspare-disk 0\n",
       [](const md_cfg_entry& e) { EXPECT_EQ(e.disks[1].raid_disk, 1); }},
      {"parity-disk takes the last role",
       "raiddev /dev/md0\nraid-level 4\nnr-raid-disks 3\ndevice /dev/sda1\nparity-disk\n",
       [](const md_cfg_entry& e) { EXPECT_EQ(e.disks[0].raid_disk, 2); }},
      {"failed-disk marks the member faulty and counts it",
       "raiddev /dev/md0\nraid-level 5\nnr-raid-disks 3\ndevice /dev/sda1\ndevice /dev/sdb1\n"
       "failed-disk 2\n",
       [](const md_cfg_entry& e) {
         // "failed-disk 2" applies to the second device only. It sets that device's role to 2,
         // marks it MD_DISK_FAULTY and counts it in failed_disks, while the first device's state
         // stays 0.
         EXPECT_EQ(e.disks[0].state, 0);
         EXPECT_EQ(e.disks[1].raid_disk, 2);
         EXPECT_EQ(e.disks[1].state, MD_DISK_FAULTY);
         EXPECT_EQ(e.array.failed_disks, 1);
       }},
      {"the last role line wins",
       "raiddev /dev/md0\nraid-level 1\nnr-raid-disks 2\ndevice /dev/sda1\nfailed-disk 1\n"
       "raid-disk 0\n",
       [](const md_cfg_entry& e) {
         // A later raid-disk line replaces the role, but the faulty state set by failed-disk
         // remains.
         EXPECT_EQ(e.disks[0].raid_disk, 0);
         EXPECT_EQ(e.disks[0].state, MD_DISK_FAULTY);
       }},
      {"27 devices are the limit, not more",
       [] {
         std::string text = "raiddev /dev/md0\n";
         // Exactly 27 device lines are accepted; a 28th is refused in the next test.
         for (int i = 0; i < 27; i++) text += "device /dev/d" + std::to_string(i) + "\n";
         return text;
       }(),
       [](const md_cfg_entry& e) {
         EXPECT_EQ(e.array.nr_disks, 27);
         EXPECT_STREQ(e.disk_name[26], "/dev/d26");
       }},
      {"comments, blank lines, remarks after the value",
       "\n# arrays\n   \t\nraiddev /dev/md0  remark here\n#raid-level 2\n\tchunk-size 8 kB\n",
       [](const md_cfg_entry& e) {
         // The text after the value is ignored, as in "8 kB", which gives 8 × 1024 = 8192. The
         // commented-out raid-level line is not read, so the level keeps its default of 0.
         EXPECT_STREQ(e.md_name, "/dev/md0");
         EXPECT_EQ(e.array.chunk_size, 8192);
         EXPECT_EQ(e.array.level, 0);
       }},
      {"an empty array name", "raiddev\n",
       [](const md_cfg_entry& e) { EXPECT_STREQ(e.md_name, ""); }},
  };
  // SCOPED_TRACE labels any failure with the case name. An ASSERT failing here returns from the
  // whole test body, so the remaining cases are skipped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    parse_outcome outcome = parse_text(c.text);
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, "");
    // A successful parse that holds a raiddev line must leave cfg_current set.
    ASSERT_NE(cfg_current, nullptr);
    c.check(*cfg_current);
    // The fields the reader never sets stay zero.
    EXPECT_EQ(cfg_current->array.major_version, 0);
    EXPECT_EQ(cfg_current->array.size, 0);
    EXPECT_EQ(cfg_current->array.md_minor, 0);
    EXPECT_EQ(cfg_current->array.state, 0);
  }
}

// One file that must be refused with result 1. The message is compared exactly against standard
// error, and the line number and quoted text are checked through error_report against standard
// output.
struct refused_case {
  const char* what;
  std::string text;
  std::string message;  // on standard error
  int line;             // reported line
  std::string quoted;   // the line as quoted in the report
};

TEST_F(ConfigReader, RefusedLinesAreReportedWithTheirMessage) {
  const std::string md0 = "raiddev /dev/md0\n";
  // Cases with an empty message are refused without any text on standard error, but still get the
  // line report. Worked numbers: a level of 99999999999 is reported as 2147483647, the largest
  // int. A chunk of 1048576 kB is 1073741824 bytes and is accepted, while 2097152 kB would be 2^31
  // bytes, which no longer fits in an int, so it is refused. A word such as "abc" is reported as
  // -1kB.
  const refused_case cases[] = {
      {"a keyword before the first section", "raid-level 1\n", "", 1, "raid-level 1\n"},
      {"level 2 does not exist", md0 + "raid-level 2\n", "raid level 2 not supported\n", 2,
       "raid-level 2\n"},
      {"a huge level is capped, not wrapped", md0 + "raid-level 99999999999\n",
       "raid level 2147483647 not supported\n", 2, "raid-level 99999999999\n"},
      {"nr-raid-disks needs a number", md0 + "nr-raid-disks many\n", "", 2,
       "nr-raid-disks many\n"},
      {"a sign is not a number", md0 + "nr-raid-disks -5\n", "", 2, "nr-raid-disks -5\n"},
      {"persistent-superblock is 0 or 1", md0 + "persistent-superblock 2\n", "", 2,
       "persistent-superblock 2\n"},
      {"spares before the level", md0 + "nr-spare-disks 1\n",
       "nr-spare-disks must be zero for raid level 0\n", 2, "nr-spare-disks 1\n"},
      {"spares on linear", md0 + "raid-level linear\nnr-spare-disks 1\n",
       "nr-spare-disks must be zero for raid level -1\n", 3, "nr-spare-disks 1\n"},
      {"nr-spare-disks needs a number", md0 + "raid-level 1\nnr-spare-disks x\n", "", 3,
       "nr-spare-disks x\n"},
      {"parity algorithm on raid4", md0 + "raid-level 4\nparity-algorithm left-symmetric\n",
       "parity-algorithm undefined for raid level 4\n", 3, "parity-algorithm left-symmetric\n"},
      {"unknown parity algorithm", md0 + "raid-level 5\nparity-algorithm Left-Symmetric\n", "",
       3, "parity-algorithm Left-Symmetric\n"},
      {"chunk 0", md0 + "chunk-size 0\n", "invalid chunk-size (0kB)\n", 2, "chunk-size 0\n"},
      {"chunk 2 is too small", md0 + "chunk-size 2\n", "invalid chunk-size (2kB)\n", 2,
       "chunk-size 2\n"},
      {"chunk 12 is no power of two", md0 + "chunk-size 12\n", "invalid chunk-size (12kB)\n", 2,
       "chunk-size 12\n"},
      {"chunk word", md0 + "chunk-size abc\n", "invalid chunk-size (-1kB)\n", 2,
       "chunk-size abc\n"},
      {"chunk that overflows the byte count", md0 + "chunk-size 2097152\n",
       "invalid chunk-size (2097152kB)\n", 2, "chunk-size 2097152\n"},
      {"chunk capped at the largest number", md0 + "chunk-size 99999999999\n",
       "invalid chunk-size (2147483647kB)\n", 2, "chunk-size 99999999999\n"},
      {"the 28th device",
       [] {
         std::string text = "raiddev /dev/md0\n";
         for (int i = 0; i < 28; i++) text += "device /dev/d" + std::to_string(i) + "\n";
         return text;
       }(),
       "a maximum of 27 devices in a set is supported\n", 29, "device /dev/d27\n"},
      {"raid-disk before any device", md0 + "nr-raid-disks 2\nraid-disk 0\n",
       "\"device\" line expected\n", 3, "raid-disk 0\n"},
      {"raid-disk without nr-raid-disks", md0 + "device /dev/sda1\nraid-disk 0\n",
       "raid-disk should be smaller than raid_disks\n", 3, "raid-disk 0\n"},
      {"spare-disk on raid0", md0 + "raid-level 0\ndevice /dev/sda1\nspare-disk\n",
       "spare-disk not supported for raid level 0\n", 4, "spare-disk\n"},
      {"spare-disk before any device", md0 + "raid-level 1\nspare-disk\n",
       "\"device\" line expected\n", 3, "spare-disk\n"},
      {"parity-disk before any device is checked first", md0 + "raid-level 1\nparity-disk\n",
       "\"device\" line expected\n", 3, "parity-disk\n"},
      {"parity-disk on raid5", md0 + "raid-level 5\ndevice /dev/sda1\nparity-disk\n",
       "parity_disk only supported for raid level 4\n", 4, "parity-disk\n"},
      {"failed-disk on raid0", md0 + "device /dev/sda1\nfailed-disk 0\n",
       "failed-disk not supported for raid level 0\n", 3, "failed-disk 0\n"},
      {"failed-disk before any device", md0 + "raid-level 5\nfailed-disk 0\n",
       "\"device\" line expected\n", 3, "failed-disk 0\n"},
      {"failed-disk role too large",
       md0 + "raid-level 1\nnr-raid-disks 2\ndevice /dev/sda1\nfailed-disk 2\n",
       "failed-disk should be smaller than raid_disks\n", 5, "failed-disk 2\n"},
      {"keywords are case-sensitive", md0 + "Raid-Level 1\n",
       "unrecognized option Raid-Level\n", 2, "Raid-Level 1\n"},
      {"a new section starts from zero",
       md0 + "raid-level 5\nraiddev /dev/md1\nparity-algorithm 0\n",
       "parity-algorithm undefined for raid level 0\n", 4, "parity-algorithm 0\n"},
      {"the quote keeps leading white space", md0 + "\t  bogus  value\n",
       "unrecognized option bogus\n", 2, "\t  bogus  value\n"},
      {"a last line without newline is quoted without one", md0 + "bogus",
       "unrecognized option bogus\n", 2, "bogus"},
  };
  // Every refusal must return 1 and produce exactly the expected message and report, with nothing
  // else on either stream.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    parse_outcome outcome = parse_text(c.text);
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.err, c.message);
    EXPECT_EQ(outcome.out, error_report(c.line, c.quoted));
  }
}

TEST_F(ConfigReader, EmptyAndCommentOnlyFilesGiveNoSections) {
  // Each literal is copied into a std::string. The empty text goes through the /dev/null path in
  // parse_text, and a "#raiddev" line is a comment, so neither file opens a section.
  for (const std::string text : {"", "# nothing\n\n   \n#raiddev /dev/md0\n"}) {
    parse_outcome outcome = parse_text(text);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.out + outcome.err, "");
    EXPECT_EQ(cfg_list, nullptr);
  }
}

// A repeated array name opens a new section rather than reusing the earlier one. Sections are
// appended in file order, a section with no raid-level line keeps level 0, and cfg_current ends on
// the third section.
TEST_F(ConfigReader, SectionsStayInFileOrderEvenWithTheSameName) {
  parse_outcome outcome = parse_text(
      "raiddev /dev/md1\nraid-level 1\nraiddev /dev/md0\nraiddev /dev/md1\nraid-level 5\n");
  ASSERT_EQ(outcome.result, 0);
  ASSERT_EQ(entry_count(), 3);
  EXPECT_STREQ(cfg_list->md_name, "/dev/md1");
  EXPECT_EQ(cfg_list->array.level, 1);
  EXPECT_STREQ(cfg_list->next->md_name, "/dev/md0");
  EXPECT_EQ(cfg_list->next->array.level, 0);
  EXPECT_EQ(cfg_list->next->next->array.level, 5);
  EXPECT_EQ(cfg_current, cfg_list->next->next);
}

// Lines longer than 99 characters are read in pieces; each piece is handled
// and counted as a line of its own.
TEST_F(ConfigReader, LongLinesAreReadAsPiecesThatCountAsLines) {
  // A 150-character comment whose second piece starts with '#' again: both
  // pieces are comments, and the error after it is on line 4, not 3.
  std::string comment = "#" + std::string(98, 'a') + "#" + std::string(50, 'b') + "\n";
  ASSERT_EQ(comment.size(), 151u);
  parse_outcome outcome = parse_text("raiddev /dev/md0\n" + comment + "oops 1\n");
  EXPECT_EQ(outcome.result, 1);
  EXPECT_EQ(outcome.err, "unrecognized option oops\n");
  EXPECT_EQ(outcome.out, error_report(4, "oops 1\n"));

  // A long device path: the first 99 characters are a device line, the
  // rest becomes a line of its own and is refused as a keyword.
  std::string path = "/dev/" + std::string(92, 'x') + "tail-of-the-path";
  // The path is 5 + 92 + 16 = 113 characters, so the line is 7 + 113 + 1 = 121 characters
  // including "device " and the newline.
  std::string line = "device " + path + "\n";
  outcome = parse_text("raiddev /dev/md0\n" + line);
  EXPECT_EQ(outcome.result, 1);
  // The second piece starts at character 99. It holds the last 5 x's, "tail-of-the-path" and the
  // newline, 22 characters in all, and contains no white space, so the whole piece is taken as the
  // keyword.
  std::string second_piece = line.substr(99);
  // The keyword in the message leaves out the newline that the quoted piece keeps.
  EXPECT_EQ(outcome.err, "unrecognized option " + second_piece.substr(0, second_piece.size() - 1) + "\n");
  EXPECT_EQ(outcome.out, error_report(3, second_piece));
  ASSERT_NE(cfg_current, nullptr);
  // The stored name is what fitted in the first piece after "device ": 99 − 7 = 92 characters,
  // that is "/dev/" and 87 x's.
  EXPECT_EQ(std::string(cfg_current->disk_name[0]), line.substr(7, 92));
}

// Names map to their position in the table, 0 to 3. Only an exact match counts, so a trailing
// space, a prefix or an empty name gives -1.
TEST(ParityAlgorithm, LookupIsExactAndInTableOrder) {
  EXPECT_EQ(lookup_parity_algorithm("left-asymmetric"), 0);
  EXPECT_EQ(lookup_parity_algorithm("right-asymmetric"), 1);
  EXPECT_EQ(lookup_parity_algorithm("left-symmetric"), 2);
  EXPECT_EQ(lookup_parity_algorithm("right-symmetric"), 3);
  EXPECT_EQ(lookup_parity_algorithm("left-symmetric "), -1);
  EXPECT_EQ(lookup_parity_algorithm("left"), -1);
  EXPECT_EQ(lookup_parity_algorithm(""), -1);
}

}  // namespace
