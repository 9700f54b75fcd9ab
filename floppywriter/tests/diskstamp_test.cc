// The writer's logic against a scripted system: every path of a run that
// writes an image, with the exact console bytes, the bytes that reach the
// medium and the order of the system calls.
#include "scripted_run.h"

namespace {

// The expected name is whatever follows the last backslash, except that a backslash in the very
// first position is not taken as a separator, so \disk.img comes back whole; forward slashes never
// split, and a path ending in a backslash, like an empty path, gives an empty name.
TEST(FileNamePart, OnlyTheBackslashSeparates) {
  struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"C:\\img\\disk.img", "disk.img"},
      {"\\\\server\\share\\disk.img", "disk.img"},
      {"disk.img", "disk.img"},        // no backslash
      {"\\disk.img", "\\disk.img"},    // the only backslash comes first
      {"img/disk.img", "img/disk.img"},  // a forward slash does not count
      {"C:\\img/disk.img", "img/disk.img"},
      {"C:\\img\\", ""},               // nothing after the last backslash
      {"", ""},
  };
  // Streaming the path into the expectation names the failing case in the report.
  for (const auto& c : cases) EXPECT_EQ(file_name_part(c.path), c.expected) << c.path;
}

// A 1.44 MB layout: 80 cylinders × 2 heads give 160 tracks of 18 × 512 = 9216 bytes, 1474560 bytes
// or 2880 sectors in all, exactly the image size, so no padding is expected.
TEST_F(DiskstampTest, CopiesAFullFloppyExactlyWithProgressFrom0To100) {
  // The medium starts filled with 0x5a, so any byte the copy fails to reach would show in the
  // comparison below.
  scripted.drives['A'] = scripted_floppy(80, 2, 18, 512, '\x5a');
  std::string image = pattern(1474560);
  scripted.images["C:\\img\\disk.img"].content = image;

  EXPECT_EQ(run({"C:\\img\\disk.img", "a:"}), STATUS_OK);

  std::string expected =
      digest_line("disk.img") +
      "Transferring 1474560 Bytes (2880 Sectors) from Image disk.img to Drive A:" + CRLF +
      written_and_verified(160);
  EXPECT_EQ(after_banner(scripted.output), expected);
  // 160 tracks: the first shows 0, the second 1, the half 50, the last 100.
  EXPECT_EQ(scripted.output.find("0% completed.\r1% completed.\r"),
            scripted.output.find("% completed.") - 1);
  // Integer division gives 79 × 100 / 160 = 49 and 80 × 100 / 160 = 50, so these two lines come
  // from consecutive tracks.
  EXPECT_NE(scripted.output.find("\r49% completed.\r50% completed.\r"), std::string::npos);
  // The final pair is 159 × 100 / 160 = 99 and then 100; after the last line the pass is closed
  // with CR LF.
  EXPECT_NE(scripted.output.find("\r99% completed.\r100% completed.\r\r\n"), std::string::npos);
  EXPECT_TRUE(flushed_after("\r100% completed.\r"));
  EXPECT_TRUE(flushed_after("Verifying: 100% completed.\r"));

  // The medium must equal the image byte for byte, and the digest must have been fed exactly the
  // image.
  EXPECT_TRUE(scripted.drives['A'].medium == image);
  EXPECT_TRUE(scripted.hashed == image);
  // One write and one read-back per track, 160 of each, and no handle left open at the end.
  EXPECT_EQ(count_calls("write_at device "), 160);
  EXPECT_EQ(count_calls("read_at device "), 160);
  EXPECT_EQ(scripted.open_handles, 0);
}

// Two cylinders, one head and two sectors of 512 bytes give two tracks of 1024 bytes, so the
// 2048-byte image takes two rounds in the copy and two in the read-back.
TEST_F(DiskstampTest, CallsTheSystemInOrder) {
  scripted.drives['B'] = scripted_floppy(2, 1, 2, 512, '\0');
  scripted.images["two.img"].content = pattern(2048);

  EXPECT_EQ(run({"two.img", "B:"}), STATUS_OK);

  // The medium is first read after it was written, and nothing is written
  // before the size is compared.
  std::vector<std::string> expected{
      "is_nt_family",          "drive_type B:\\",
      "open_image two.img",    "open_device \\\\.\\B: read_write",
      "drive_geometry device", "file_size image",
      "sha256_begin",          "read image 65536",
      "read image 65536",      "sha256_end",
      "rewind image",          "read image 1024",
      "write_at device 0 1024", "read image 1024",
      "write_at device 1024 1024", "flush device",
      "drop_cache device",     "rewind image",          "read image 1024",
      "read_at device 0 1024", "read image 1024",
      "read_at device 1024 1024", "close image",
      "close device",          "disk_free_space B:\\"};
  // The digest pass reads in pieces of 65536 bytes and needs a second read, which finds the end,
  // before sha256_end. Each track is then read from the image just before it is written or
  // compared. Flush and drop_cache separate the last write from the first read_at, and
  // disk_free_space comes only after both handles are closed.
  EXPECT_EQ(scripted.calls, expected);
}

TEST_F(DiskstampTest, LastBlockIsAFullTrackPaddedWithZeros) {
  // Tracks of 1024 bytes; the image ends 476 bytes into the second track,
  // whose buffer still holds the first track's bytes.
  scripted.drives['A'] = scripted_floppy(2, 1, 2, 512, '\xee');
  std::string image = pattern(1500);
  scripted.images["odd.img"].content = image;

  // The target "a" without a colon is accepted as drive A.
  EXPECT_EQ(run({"odd.img", "a"}), STATUS_OK);

  // 1500 bytes are shown as 3 sectors, rounded up from 1500 / 512, while the copy still runs over
  // both tracks.
  EXPECT_EQ(after_banner(scripted.output),
            digest_line("odd.img") +
                "Transferring 1500 Bytes (3 Sectors) from Image odd.img to Drive A:" + CRLF +
                written_and_verified(2));
  const std::string& medium = scripted.drives['A'].medium;
  ASSERT_EQ(medium.size(), 2048u);
  EXPECT_TRUE(medium.substr(0, 1500) == image);
  // 2048 − 1500 = 548 bytes past the image end are zeros, replacing both the 0xee fill and the
  // stale first-track bytes left in the buffer.
  EXPECT_EQ(medium.substr(1500), std::string(548, '\0'));
  EXPECT_EQ(count_calls("write_at device "), 2);
  // The digest covers the image, not the zeros after it.
  EXPECT_TRUE(scripted.hashed == image);
}

TEST_F(DiskstampTest, DriveTypesFixedRemoteAndCdromAreRefused) {
  // Codes 0 to 6 are tried; only 3, 4 and 5 are refused, while 0, 1, 2 and 6 go on to a normal
  // copy.
  for (std::uint32_t type = 0; type <= 6; type++) {
    SCOPED_TRACE("drive type " + std::to_string(type));
    // Each type starts from a fresh script, so the calls and output of the previous round do not
    // leak in.
    scripted_reset();
    scripted.drives['B'] = scripted_floppy(1, 1, 1, 512, '\x11');
    scripted.drives['B'].type = type;
    scripted.images["one.img"].content = pattern(512);

    int status = run({"one.img", "b:"});

    bool refused = type == 3 || type == 4 || type == 5;
    if (refused) {
      EXPECT_EQ(status, STATUS_REFUSED);
      EXPECT_EQ(after_banner(scripted.output),
                std::string("Drive B: does not appear to be a removable (and writable) drive.") +
                    CRLF + "Hard Disks, Network Drives and CD-ROM Drives cannot be Targets. Sorry." +
                    CRLF);
      EXPECT_EQ(scripted.calls.back(), "drive_type B:\\");  // the image is not even opened
      // A refused drive keeps its 0x11 fill.
      EXPECT_EQ(scripted.drives['B'].medium, std::string(512, '\x11'));
    } else {
      EXPECT_EQ(status, STATUS_OK);
      EXPECT_TRUE(scripted.drives['B'].medium == scripted.images["one.img"].content);
    }
  }
}

TEST_F(DiskstampTest, DriveLetterIsTheFirstCharacterUpperCased) {
  struct {
    const char* target;
    char letter;
  } cases[] = {
      {"a", 'A'}, {"a:", 'A'}, {"A:\\", 'A'}, {"b:\\images", 'B'},
      {"z", 'Z'}, {"Q:", 'Q'}, {"1", '1'},    {"\xe9:", '\xe9'},  // only a to z change
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    scripted_reset();
    scripted.images["one.img"].content = pattern(512);
    run({"one.img", c.target});
    std::string letter(1, c.letter);
    // No drive is scripted in this loop, so the run's status is ignored and only its first four
    // calls are compared. The upper-cased letter must appear both in the drive_type root and in
    // the device path.
    std::vector<std::string> calls(scripted.calls.begin(), scripted.calls.begin() + 4);
    std::vector<std::string> expected{"is_nt_family", "drive_type " + letter + ":\\",
                                      "open_image one.img",
                                      "open_device \\\\.\\" + letter + ": read_write"};
    EXPECT_EQ(calls, expected);
  }
}

TEST_F(DiskstampTest, ImageAsLargeAsTheMediumFitsAndARefusalLeavesTheMediumAsItWas) {
  // answers gives the geometry at once, fails never gives it, and answers_once_read gives it only
  // after the medium has been read.
  enum query { answers, fails, answers_once_read };
  struct {
    const char* name;
    disk_geometry geometry;  // cylinders, media type, heads, sectors, bytes
    query geometry_query;
    bool first_sector_unreadable;
    std::size_t image_size;
    const char* refusal;     // empty: the image is written
  } cases[] = {
      {"exact capacity", {80, 0, 2, 18, 512}, answers, false, 1474560, ""},
      {"one byte more", {80, 0, 2, 18, 512}, answers, false, 1474561,
       "Oops - That file is too big for this medium (1474561 vs. 1474560 Bytes)."},
      {"failed geometry query", {8, 0, 1, 1, 512}, fails, false, 2048,
       "Oops - That file is too big for this medium (2048 vs. 0 Bytes)."},
      {"geometry known once the medium was read", {4, 0, 1, 2, 512}, answers_once_read, false,
       4096, ""},
      {"first sector unreadable and no geometry", {8, 0, 1, 1, 512}, fails, true, 2048, "Oops - That file is too big for this medium (2048 vs. 0 Bytes)."},
      {"high half of the cylinders ignored", {(std::int64_t{1} << 32) + 1, 0, 2, 2, 512}, answers,
       false, 2049, "Oops - That file is too big for this medium (2049 vs. 2048 Bytes)."},
      {"capacity computed in 32 bits", {256, 0, 256, 128, 512}, answers, false, 512,
       "Oops - That file is too big for this medium (512 vs. 0 Bytes)."},
  };
  // The last two cases show the capacity taken from 32-bit values. Cylinders of 2^32 + 1 keep only
  // 1, giving 1 × 2 × 2 × 512 = 2048 bytes, and 256 × 256 × 128 × 512 = 2^32 wraps to 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_reset();
    scripted_drive drive;
    drive.geometry = c.geometry;
    // has_geometry false makes every geometry query fail; geometry_needs_touch lets it succeed
    // only after a read.
    drive.has_geometry = c.geometry_query != fails;
    drive.geometry_needs_touch = c.geometry_query == answers_once_read;
    // Sector 0 is made unreadable only for the case that asks for it; NO_SECTOR leaves all sectors
    // readable.
    drive.unreadable_sector = c.first_sector_unreadable ? 0 : NO_SECTOR;
    // The medium starts with known content, so a refusal can be checked to have left every byte
    // unchanged.
    const std::string before = pattern(4096, 7);
    drive.medium = before;
    scripted.drives['A'] = drive;
    std::string image = pattern(c.image_size);
    scripted.images["disk.img"].content = image;

    int status = run({"disk.img", "A:"});

    const std::string& medium = scripted.drives['A'].medium;
    // An empty refusal string means the image is expected to be written.
    if (*c.refusal) {
      EXPECT_EQ(status, STATUS_TOO_BIG);
      EXPECT_EQ(after_banner(scripted.output), c.refusal + std::string(CRLF));
      EXPECT_TRUE(medium == before);
      // No digest was started, so the size check comes before the image is hashed.
      EXPECT_EQ(count_calls("sha256_begin"), 0);
      EXPECT_EQ(scripted.open_handles, 0);
    } else {
      EXPECT_EQ(status, STATUS_OK);
      EXPECT_TRUE(medium.substr(0, c.image_size) == image);
    }
    // A drive that answers the query at once is not touched before the
    // copy; one that does not is read, and given back only the bytes read.
    auto first_write = std::find_if(scripted.calls.begin(), scripted.calls.end(), [](auto& call) {
      // rfind with position 0 matches only calls that start with write_at.
      return call.rfind("write_at", 0) == 0;
    });
    auto first_query = std::find(scripted.calls.begin(), scripted.calls.end(), "drive_geometry device");
    ASSERT_NE(first_query, scripted.calls.end());
    // An answering drive is read only by the read-back, one read_at per write_at, and not at all
    // when the image is refused.
    if (c.geometry_query == answers) {
      EXPECT_EQ(count_calls("read_at"), c.refusal[0] ? 0 : count_calls("write_at"));
    } else {
      // These are the three calls from the first query on: the query, a read of sector 0, and then
      // either a second query when that read failed or the same 512 bytes written back.
      std::vector<std::string> touch(first_query, first_query + 3);
      std::vector<std::string> expected{"drive_geometry device", "read_at device 0 512",
                                        c.first_sector_unreadable ? "drive_geometry device"
                                                                  : "write_at device 0 512"};
      EXPECT_EQ(touch, expected);
      if (c.first_sector_unreadable) {
        // With sector 0 unreadable, nothing is ever written to the medium.
        EXPECT_EQ(first_write, scripted.calls.end());
      }
    }
  }
}

TEST_F(DiskstampTest, TracksThatDoNotFitTheBufferAreRefusedBeforeAnyTransfer) {
  struct {
    const char* name;
    disk_geometry geometry;
    bool has_geometry;
    std::size_t image_size;
    const char* refusal;
  } cases[] = {
      {"failed geometry query and an empty image", {}, false, 0,
       "Oops - This medium's track size (0 Bytes) cannot be handled; tracks of 1 to 65536 Bytes can."},
      {"track of 131072 bytes", {2, 0, 2, 256, 512}, true, 1000,
       "Oops - This medium's track size (131072 Bytes) cannot be handled; tracks of 1 to 65536 Bytes can."},
      {"track size wrapping to 0 in 32 bits", {1, 0, 1, 65536, 65536}, true, 0,
       "Oops - This medium's track size (0 Bytes) cannot be handled; tracks of 1 to 65536 Bytes can."},
      {"track of exactly 65536 bytes", {2, 0, 1, 128, 512}, true, 70000, ""},
  };
  // Track size is sectors × bytes: 256 × 512 = 131072 is too large, 65536 × 65536 = 2^32 wraps to
  // 0, and 128 × 512 = 65536 is accepted. An empty image would fit a capacity of 0, so the first
  // case shows the track size being refused on its own. The accepted 70000 bytes are 137 sectors
  // rounded up and take two tracks, padded with 131072 − 70000 = 61072 zeros.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_reset();
    scripted_drive drive;
    drive.geometry = c.geometry;
    drive.has_geometry = c.has_geometry;
    scripted.drives['A'] = drive;
    std::string image = pattern(c.image_size);
    scripted.images["disk.img"].content = image;

    int status = run({"disk.img", "A"});

    if (*c.refusal) {
      EXPECT_EQ(status, STATUS_TOO_BIG);
      EXPECT_EQ(after_banner(scripted.output), c.refusal + std::string(CRLF));
      // The scripted medium starts empty and stays so.
      EXPECT_EQ(scripted.drives['A'].medium, "");
      EXPECT_EQ(count_calls("write_at"), 0);
      // Both the image and the device are closed after the refusal.
      EXPECT_EQ(count_calls("close "), 2);
      EXPECT_EQ(scripted.open_handles, 0);
    } else {
      EXPECT_EQ(status, STATUS_OK);
      EXPECT_EQ(after_banner(scripted.output),
                digest_line("disk.img") +
                    "Transferring 70000 Bytes (137 Sectors) from Image disk.img to Drive A:" +
                    CRLF + written_and_verified(2));
      EXPECT_TRUE(scripted.drives['A'].medium == image + std::string(2 * 65536 - 70000, '\0'));
    }
  }
}

TEST_F(DiskstampTest, ReadOrWriteErrorStopsTheTransferAndFailsTheRun) {
  struct {
    const char* name;
    // The image is read twice before the copy: once whole for its digest,
    // once more to find its end.
    int failing_read, failing_write;
    bool flush_fails;
    std::uint32_t error;
    const char* error_line;
    std::uint32_t tracks_written;
  } cases[] = {
      {"read error in the third track", 5, 0, false, 23, "Error 23 on File Read", 2},
      {"write error in the third track", 0, 3, false, 19, "Error 19 on File Write", 2},
      {"read error in the first track", 3, 0, false, 30, "Error 30 on File Read", 0},
      {"write error in the last track", 0, 5, false, 112, "Error 112 on File Write", 4},
      {"medium gone before the flush", 0, 0, true, 21, "Error 21 on File Write", 5},
  };
  // Counting the two earlier reads, read 3 is the copy's first track and read 5 its third. Writes
  // are counted from 1, so write 3 is the third track and write 5 the last. A failed flush is
  // reported as a write error after all five tracks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_reset();
    // Five tracks of 1024 bytes.
    scripted.drives['A'] = scripted_floppy(5, 1, 2, 512, '\x33');
    scripted.drives['A'].failing_write = c.failing_write;
    scripted.drives['A'].write_error = c.error;
    scripted.drives['A'].flush_fails = c.flush_fails;
    std::string image = pattern(5 * 1024);
    scripted.images["disk.img"].content = image;
    scripted.images["disk.img"].failing_read = c.failing_read;
    scripted.images["disk.img"].read_error = c.error;

    EXPECT_EQ(run({"disk.img", "a:"}), STATUS_TRANSFER_FAILED);

    EXPECT_EQ(after_banner(scripted.output),
              digest_line("disk.img") +
                  "Transferring 5120 Bytes (10 Sectors) from Image disk.img to Drive A:" + CRLF +
                  progress(5, c.tracks_written) + c.error_line + CRLF + CRLF);
    // Tracks written before the error hold image bytes and the rest keep the 0x33 fill; in the
    // flush case all 5120 bytes are image bytes.
    std::size_t written = c.tracks_written * 1024;
    std::string expected_medium = image.substr(0, written) + std::string(5120 - written, '\x33');
    EXPECT_TRUE(scripted.drives['A'].medium == expected_medium);
    // A copy that failed is not read back; the run ends as after a complete
    // copy: both closed, the drive refreshed.
    EXPECT_EQ(count_calls("read_at"), 0);
    EXPECT_EQ(scripted.open_handles, 0);
    EXPECT_EQ(scripted.calls.back(), "disk_free_space A:\\");
  }
}

TEST_F(DiskstampTest, MissingValuesAreAskedForAndOnlyABareStartWaits) {
  struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string input;
    std::string dialogue;   // what comes between the banner and the transfer line
    char letter;
    bool waits;
    std::string input_left;
  } cases[] = {
      {"no arguments, empty drive answer", {}, "disk.img\n\n\n",
       "Source Image File name: Target Drive [A]: ", 'A', true, ""},
      {"no arguments, drive answered", {}, "disk.img\nb:\n\nmore\n",
       "Source Image File name: Target Drive [A]: ", 'B', true, "more\n"},
      {"image given, drive asked", {"disk.img"}, "b\nmore\n", "Target Drive [A]: ", 'B', false,
       "more\n"},
      {"both given", {"disk.img", "b:"}, "more\n", "", 'B', false, "more\n"},
      {"further arguments ignored", {"disk.img", "B:\\", "C:"}, "", "", 'B', false, ""},
      {"empty arguments count as missing", {"", ""}, "disk.img\nb\n",
       "Source Image File name: Target Drive [A]: ", 'B', false, ""},
      {"end of input at the wait", {}, "disk.img\n\n", "Source Image File name: Target Drive [A]: ",
       'A', true, ""},
  };
  // Only a run with no arguments at all waits; two empty arguments are prompted for like missing
  // ones yet do not wait. The wait reads one line and leaves the rest of the input, and the run
  // still ends with STATUS_OK when the input has run out. An empty drive answer takes the default
  // A.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_reset();
    scripted.drives['A'] = scripted_floppy(1, 1, 1, 512, '\0');
    scripted.drives['B'] = scripted_floppy(1, 1, 1, 512, '\0');
    std::string image = pattern(512);
    scripted.images["disk.img"].content = image;
    scripted.input = c.input;

    EXPECT_EQ(run(c.arguments), STATUS_OK);

    std::string expected = c.dialogue + digest_line("disk.img") +
                           "Transferring 512 Bytes (1 Sectors) from Image disk.img to Drive " +
                           c.letter + ":" + CRLF + written_and_verified(1);
    // The wait follows the read-back after an empty line: CR LF, the prompt, then CR LF once the
    // key line was read.
    if (c.waits) expected += std::string(CRLF) + "(Press any Key) " + CRLF;
    EXPECT_EQ(after_banner(scripted.output), expected);
    EXPECT_TRUE(scripted.drives[c.letter].medium == image);
    // Whatever the dialogue did not read must remain in the input.
    EXPECT_EQ(scripted.input, c.input_left);
    // Prompts are shown before the program waits for the answer.
    for (const char* prompt : {"Source Image File name: ", "Target Drive [A]: ", "(Press any Key) \r\n"}) {
      if (scripted.output.find(prompt) != std::string::npos) {
        EXPECT_TRUE(flushed_after(prompt)) << prompt;
      }
    }
    // The wait comes last, after the drive was closed and refreshed.
    if (c.waits) {
      // The last call is the wait's read_line; without a wait the run ends with disk_free_space on
      // the chosen drive.
      EXPECT_EQ(scripted.calls.back(), "read_line");
    } else {
      EXPECT_EQ(scripted.calls.back(), "disk_free_space " + std::string(1, c.letter) + ":\\");
    }
  }
}

TEST_F(DiskstampTest, EmptyImageNameEndsTheRunSilently) {
  // An empty first line and end of input both count as an empty image name, and a drive answer
  // after it is never read.
  for (std::string input : {"", "\n", "\nb:\n"}) {
    SCOPED_TRACE(input);
    scripted_reset();
    scripted.drives['A'] = scripted_floppy(1, 1, 1, 512, '\x44');
    scripted.input = input;

    EXPECT_EQ(run({}), STATUS_REFUSED);

    EXPECT_EQ(after_banner(scripted.output), "Source Image File name: ");  // no drive prompt
    // Only the NT check and one read_line happen; no drive is queried or opened.
    EXPECT_EQ(scripted.calls, (std::vector<std::string>{"is_nt_family", "read_line"}));
    EXPECT_EQ(scripted.drives['A'].medium, std::string(512, '\x44'));
  }
}

TEST_F(DiskstampTest, OutsideTheNtFamilyNothingIsDone) {
  // The NT check is the first call, so a false answer stops the run before any drive or image is
  // touched.
  scripted.nt_family = false;
  scripted.drives['A'] = scripted_floppy(1, 1, 1, 512, '\x44');
  scripted.images["disk.img"].content = pattern(512);

  EXPECT_EQ(run({"disk.img", "a:"}), STATUS_REFUSED);

  EXPECT_EQ(after_banner(scripted.output),
            std::string("C:\\TOOLS\\DISKSTAMP.EXE has been tested under Windows NT only. Sorry...") + CRLF);
  EXPECT_EQ(scripted.calls, std::vector<std::string>{"is_nt_family"});
}

TEST_F(DiskstampTest, OpenFailuresNameTheFileAndStopBeforeWriting) {
  struct {
    const char* name;
    const char* image;
    const char* target;
    bool drive_opens;
    const char* message;
    int status;
  } cases[] = {
      {"missing image", "missing.img", "a:", true, "Fatal Error: Cannot open missing.img for read.",
       STATUS_NO_IMAGE},
      {"drive that does not exist", "disk.img", "q:", true,
       "Fatal Error: Cannot open \\\\.\\Q: for write.", STATUS_NO_DRIVE},
      {"drive that cannot be opened", "disk.img", "a:", false,
       "Fatal Error: Cannot open \\\\.\\A: for write.", STATUS_NO_DRIVE},
  };
  // The missing image fails on open_image. The unscripted letter q and a drive that refuses to
  // open both fail on open_device, whose message shows the upper-cased device path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_reset();
    scripted.drives['A'] = scripted_floppy(1, 1, 1, 512, '\x44');
    scripted.drives['A'].can_open = c.drive_opens;
    scripted.images["disk.img"].content = pattern(512);

    EXPECT_EQ(run({c.image, c.target}), c.status);

    EXPECT_EQ(after_banner(scripted.output), c.message + std::string(CRLF));
    EXPECT_EQ(scripted.drives['A'].medium, std::string(512, '\x44'));
    // The image is opened before the device, as the call order shows, so even a device failure
    // must end with no open handle.
    EXPECT_EQ(scripted.open_handles, 0);  // the image is closed again
    if (c.status == STATUS_NO_IMAGE) {
      // For a missing image this open is the last call, so the drive is never opened.
      EXPECT_EQ(scripted.calls.back(), "open_image missing.img");
    }
  }
}

}  // namespace
