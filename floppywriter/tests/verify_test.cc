// The read-back after writing, the image's digest and the switch that skips
// the read-back, against the scripted system: what is compared, which sector
// is named, and what the run returns.
#include "scripted_run.h"

namespace {

// Three cylinders of two heads with four 512-byte sectors a track: six
// tracks of 2048 bytes.  The image ends 744 bytes into the last one.
constexpr std::size_t IMAGE_SIZE = 11000;

void set_up_drive() {
  scripted.drives['A'] = scripted_floppy(3, 2, 4, 512, '\x5a');
  scripted.images["disk.img"].content = pattern(IMAGE_SIZE);
}

std::string transfer_line() {
  return digest_line("disk.img") +
         "Transferring 11000 Bytes (22 Sectors) from Image disk.img to Drive A:" + CRLF;
}

TEST_F(DiskstampTest, ReadBackNamesTheFirstSectorThatDiffersOrCannotBeRead) {
  struct {
    const char* name;
    int altered_sector, unreadable_sector;
    std::uint32_t tracks_verified;
    const char* failure;  // empty: verified
  } cases[] = {
      {"medium reads back as written", NO_SECTOR, NO_SECTOR, 6, ""},
      {"one sector returns other bytes", 13, NO_SECTOR, 3,
       "Verification failed: cylinder 1, head 1, sector 2 (byte offset 6656) differs from the "
       "image."},
      {"one sector cannot be read", NO_SECTOR, 13, 3,
       "Error 23 on Verify Read: cylinder 1, head 1, sector 2 (byte offset 6656) cannot be read."},
      {"a differing sector before an unreadable one on its track", 12, 13, 3,
       "Verification failed: cylinder 1, head 1, sector 1 (byte offset 6144) differs from the "
       "image."},
      {"an unreadable sector before a differing one on its track", 15, 14, 3,
       "Error 23 on Verify Read: cylinder 1, head 1, sector 3 (byte offset 7168) cannot be read."},
      {"the zeros after the image's end", 23, NO_SECTOR, 5,
       "Verification failed: cylinder 2, head 1, sector 4 (byte offset 11776) differs from the "
       "image."},
      {"the very first sector", 0, NO_SECTOR, 0,
       "Verification failed: cylinder 0, head 0, sector 1 (byte offset 0) differs from the "
       "image."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_reset();
    set_up_drive();
    scripted.drives['A'].altered_sector = c.altered_sector;
    scripted.drives['A'].unreadable_sector = c.unreadable_sector;

    int status = run({"disk.img", "a:"});

    std::string expected = transfer_line() + progress(6, 6) + CRLF +
                           progress(6, c.tracks_verified, "Verifying: ");
    if (*c.failure) expected += c.failure + CRLF;
    EXPECT_EQ(status, *c.failure ? STATUS_VERIFY_FAILED : STATUS_OK);
    EXPECT_EQ(after_banner(scripted.output), expected + CRLF);
    // What was written is right; only reading it back goes wrong.
    EXPECT_TRUE(scripted.drives['A'].medium ==
                scripted.images["disk.img"].content + std::string(12288 - IMAGE_SIZE, '\0'));
    EXPECT_EQ(scripted.open_handles, 0);
    EXPECT_EQ(scripted.calls.back(), "disk_free_space A:\\");
  }
}

TEST_F(DiskstampTest, SkipSwitchWritesWithoutReadingBackAndOtherWordsStayOperands) {
  struct {
    std::vector<std::string> arguments;
    bool verifies;
  } cases[] = {
      {{"-n", "disk.img", "a:"}, false}, {{"/n", "disk.img", "a:"}, false},
      {{"disk.img", "/N", "a:"}, false}, {{"disk.img", "a:", "-N"}, false},
      {{"disk.img", "a:"}, true},        {{"disk.img", "a:", "n"}, true},
      {{"disk.img", "a:", "--n"}, true}, {{"disk.img", "a:", "-nn"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    scripted_reset();
    set_up_drive();
    scripted.drives['A'].altered_sector = 13;

    int status = run(c.arguments);

    EXPECT_EQ(status, c.verifies ? STATUS_VERIFY_FAILED : STATUS_OK);
    EXPECT_EQ(count_calls("read_at"), c.verifies ? 4 : 0);
    if (!c.verifies) {
      EXPECT_EQ(after_banner(scripted.output), transfer_line() + progress(6, 6) + CRLF);
    }
  }

  // A word that is no switch is an image name, as it always was.
  scripted_reset();
  set_up_drive();
  EXPECT_EQ(run({"-x", "a:"}), STATUS_NO_IMAGE);
  EXPECT_EQ(after_banner(scripted.output), "Fatal Error: Cannot open -x for read.\r\n");
}

TEST_F(DiskstampTest, ImageThatCannotBeReadAgainStopsTheReadBack) {
  // Reads of the image: two for the digest, six for the copy, then the
  // read-back's; its second fails.
  set_up_drive();
  scripted.images["disk.img"].failing_read = 10;
  scripted.images["disk.img"].read_error = 30;

  EXPECT_EQ(run({"disk.img", "a:"}), STATUS_TRANSFER_FAILED);

  EXPECT_EQ(after_banner(scripted.output), transfer_line() + progress(6, 6) + CRLF +
                                               progress(6, 1, "Verifying: ") +
                                               "Error 30 on File Read" + CRLF + CRLF);
  EXPECT_EQ(scripted.open_handles, 0);
}

TEST_F(DiskstampTest, DigestCoversTheWholeImageBeforeAnythingIsWritten) {
  set_up_drive();

  EXPECT_EQ(run({"disk.img", "a:"}), STATUS_OK);

  EXPECT_TRUE(scripted.hashed == scripted.images["disk.img"].content);
  auto digest_end = std::find(scripted.calls.begin(), scripted.calls.end(), "sha256_end");
  auto first_write = std::find_if(scripted.calls.begin(), scripted.calls.end(),
                                  [](auto& call) { return call.rfind("write_at", 0) == 0; });
  EXPECT_LT(digest_end, first_write);
}

TEST_F(DiskstampTest, DigestFailuresStopOnlyWhatTheyMust) {
  // Without a digest service the image is still written and checked.
  set_up_drive();
  scripted.digest_unavailable = true;

  EXPECT_EQ(run({"disk.img", "a:"}), STATUS_OK);

  EXPECT_EQ(after_banner(scripted.output),
            "SHA-256 of disk.img cannot be computed (error 2148073480).\r\n"
            "Transferring 11000 Bytes (22 Sectors) from Image disk.img to Drive A:\r\n" +
                written_and_verified(6));

  // An image that cannot be read for its digest is not written at all.
  scripted_reset();
  set_up_drive();
  scripted.images["disk.img"].failing_read = 1;
  scripted.images["disk.img"].read_error = 30;

  EXPECT_EQ(run({"disk.img", "a:"}), STATUS_TRANSFER_FAILED);

  EXPECT_EQ(after_banner(scripted.output), "Error 30 on File Read\r\n");
  EXPECT_EQ(count_calls("write_at"), 0);
  EXPECT_EQ(scripted.drives['A'].medium, std::string(12288, '\x5a'));
  EXPECT_EQ(scripted.open_handles, 0);
}

}  // namespace
