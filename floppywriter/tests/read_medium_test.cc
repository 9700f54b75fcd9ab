// Copying a medium into an image (-r), against the scripted system: the
// whole medium, never into a file that exists, never writing to the drive,
// and no incomplete image left behind.
#include "scripted_run.h"

namespace {

// Four tracks of 1024 bytes on drive B.
void set_up_drive(char fill_seed = 3) {
  // Two cylinders, two heads, two sectors of 512 bytes make 4096 bytes. The zero fill is then
  // replaced by a pattern of the same size, so a copy that did nothing, or copied the wrong place,
  // cannot match it. The seed changes the pattern.
  scripted_drive drive = scripted_floppy(2, 2, 2, 512, '\0');
  drive.medium = pattern(4096, fill_seed);
  scripted.drives['B'] = drive;
}

// 4096 bytes at 512 a sector are 8 sectors. Only the image's name is shown, even when the run is
// given a full path.
const std::string READING_LINE =
    "Reading 4096 Bytes (8 Sectors) from Drive B: into Image saved.img\r\n";

TEST_F(DiskstampTest, ReadModeCopiesTheWholeMediumIntoANewImage) {
  for (const char* mode_switch : {"-r", "/r", "/R"}) {
    SCOPED_TRACE(mode_switch);
    // SetUp resets only once for the whole test, so each pass resets again. Without this, the
    // image made by the previous pass would exist and its creation would be refused.
    scripted_reset();
    set_up_drive();

    EXPECT_EQ(run({mode_switch, "b:", "C:\\saves\\saved.img"}), STATUS_OK);

    // The image must equal the medium byte for byte. The digest must have been given exactly those
    // bytes, in order, and nothing more.
    EXPECT_TRUE(scripted.images["C:\\saves\\saved.img"].content == scripted.drives['B'].medium);
    EXPECT_TRUE(scripted.hashed == scripted.drives['B'].medium);
    // progress(4, 4) is "25% completed.\r50% completed.\r75% completed.\r100% completed.\r", one
    // text for each 1024-byte track.
    EXPECT_EQ(after_banner(scripted.output),
              READING_LINE + progress(4, 4) + CRLF + digest_line("saved.img"));
    // count_calls matches prefixes, so "read" here also counts "read_write" opens. Together with
    // the next check, this means exactly one open, and that one read-only.
    EXPECT_EQ(count_calls("open_device \\\\.\\B: read"), 1);
    EXPECT_EQ(count_calls("open_device \\\\.\\B: read_write"), 0);
    EXPECT_EQ(count_calls("write_at"), 0);
    EXPECT_EQ(count_calls("flush image"), 1);
    // Every handle the run opened has been closed again, the digest's included.
    EXPECT_EQ(scripted.open_handles, 0);
  }
}

// The input gives one line for each prompt that is shown. An empty image name ends the run with
// STATUS_REFUSED and no further output.
TEST_F(DiskstampTest, ReadModeAsksForTheDriveThenTheImage) {
  struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string input;
    std::string dialogue;
    int status;
  } cases[] = {
      {"both asked", {"-r"}, "b\nsaved.img\n", "Source Drive [A]: Target Image File name: ",
       STATUS_OK},
      {"image asked", {"-r", "b:"}, "saved.img\n", "Target Image File name: ", STATUS_OK},
      {"empty image name", {"-r", "b:"}, "\n", "Target Image File name: ", STATUS_REFUSED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_reset();
    set_up_drive();
    scripted.input = c.input;

    EXPECT_EQ(run(c.arguments), c.status);

    std::string rest = c.status == STATUS_OK
                           ? READING_LINE + progress(4, 4) + CRLF + digest_line("saved.img")
                           : "";
    EXPECT_EQ(after_banner(scripted.output), c.dialogue + rest);
    // The prompts end without a line break, so the output must have been flushed right after the
    // last of them, before the input is read.
    EXPECT_TRUE(flushed_after(c.dialogue));
    // A run with arguments never waits for a key at its end.
    EXPECT_EQ(scripted.input, "");
  }
}

// The second value of each geometry stays 0. Taken as cylinders, heads, sectors and bytes, "4 GiB"
// has tracks of 64 × 512 = 32768 bytes, which is within range, but a capacity of 65536 × 2 × 64 ×
// 512 = 4294967296, one more than the largest it allows.
TEST_F(DiskstampTest, ReadModeRefusesBeforeItCreatesAnything) {
  struct {
    const char* name;
    char letter;
    std::uint32_t type;
    disk_geometry geometry;
    bool has_geometry;
    std::string message;
    int status;
  } cases[] = {
      {"fixed disk", 'B', DRIVE_TYPE_FIXED, {2, 0, 2, 2, 512}, true,
       "Drive B: does not appear to be a removable drive.\r\n"
       "Hard Disks, Network Drives and CD-ROM Drives cannot be Sources. Sorry.\r\n",
       STATUS_REFUSED},
      {"no such drive", 'Q', DRIVE_TYPE_REMOVABLE, {2, 0, 2, 2, 512}, true,
       "Fatal Error: Cannot open \\\\.\\Q: for read.\r\n", STATUS_NO_DRIVE},
      {"no geometry", 'B', DRIVE_TYPE_REMOVABLE, {2, 0, 2, 2, 512}, false,
       "Oops - This medium's track size (0 Bytes) cannot be handled; tracks of 1 to 65536 Bytes "
       "can.\r\n",
       STATUS_TOO_BIG},
      {"no cylinders", 'B', DRIVE_TYPE_REMOVABLE, {0, 0, 2, 2, 512}, true,
       "Oops - This medium's capacity cannot be handled; media of 1 to 4294967295 Bytes can.\r\n",
       STATUS_TOO_BIG},
      {"4 GiB", 'B', DRIVE_TYPE_REMOVABLE, {65536, 0, 2, 64, 512}, true,
       "Oops - This medium's capacity cannot be handled; media of 1 to 4294967295 Bytes can.\r\n",
       STATUS_TOO_BIG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_reset();
    // The case's type and geometry are always set on drive B. For the Q case no drive Q exists, so
    // opening its device fails.
    scripted_drive drive;
    drive.type = c.type;
    drive.geometry = c.geometry;
    drive.has_geometry = c.has_geometry;
    drive.medium = pattern(4096);
    scripted.drives['B'] = drive;

    EXPECT_EQ(run({"-r", std::string(1, c.letter), "saved.img"}), c.status);

    EXPECT_EQ(after_banner(scripted.output), c.message);
    // Each refusal comes before the image file is even created, not only before it is written.
    EXPECT_EQ(count_calls("create_image"), 0);
    EXPECT_EQ(scripted.images.count("saved.img"), 0u);
    EXPECT_EQ(count_calls("write_at"), 0);
    EXPECT_EQ(scripted.open_handles, 0);
  }
}

TEST_F(DiskstampTest, ReadModeNeverReplacesAFile) {
  struct {
    const char* name;
    bool exists;
    std::uint32_t create_error;
    std::string message;
  } cases[] = {
      {"the name exists", true, 0,
       "Fatal Error: saved.img exists already; it is not overwritten.\r\n"},
      {"the file cannot be made", false, 5, "Fatal Error: Cannot create saved.img (error 5).\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_reset();
    set_up_drive();
    // The existing file's content must come through unchanged.
    if (c.exists) scripted.images["saved.img"].content = "precious";
    scripted.create_error = c.create_error;

    EXPECT_EQ(run({"-r", "b:", "saved.img"}), STATUS_NO_IMAGE);

    EXPECT_EQ(after_banner(scripted.output), c.message);
    EXPECT_EQ(scripted.images.count("saved.img"), c.exists ? 1u : 0u);
    if (c.exists) {
      EXPECT_EQ(scripted.images["saved.img"].content, "precious");
    }
    // No sector is read when the image cannot be made.
    EXPECT_EQ(count_calls("read_at"), 0);
    EXPECT_EQ(scripted.open_handles, 0);
  }
}

// Sector 5 covers bytes 2560 to 3071, which lie in the third 1024-byte track. That is cylinder 1,
// head 0, sector 2 counting from 1, so two tracks are copied first. A failing third write to the
// image likewise stops the copy after two tracks.
TEST_F(DiskstampTest, ReadModeFailureRemovesTheIncompleteImage) {
  struct {
    const char* name;
    int unreadable_sector;
    int failing_image_write;
    bool delete_fails;
    std::uint32_t tracks_copied;
    std::string error_line;
    std::string removal_line;
  } cases[] = {
      {"a sector cannot be read", 5, 0, false, 2,
       "Error 23 on Drive Read: cylinder 1, head 0, sector 2 (byte offset 2560) cannot be read.",
       "The incomplete image saved.img has been removed."},
      {"the image cannot be written", NO_SECTOR, 3, false, 2, "Error 112 on File Write",
       "The incomplete image saved.img has been removed."},
      {"the image cannot be removed either", 0, 0, true, 0,
       "Error 23 on Drive Read: cylinder 0, head 0, sector 1 (byte offset 0) cannot be read.",
       "The incomplete image saved.img cannot be removed (error 5)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_reset();
    set_up_drive();
    scripted.drives['B'].unreadable_sector = c.unreadable_sector;
    // This is set before the run because the image's creation copies new_image, with its fault
    // settings, into the images map. Error 112 stays unused while failing_write is 0.
    scripted.new_image.failing_write = c.failing_image_write;
    scripted.new_image.write_error = 112;
    scripted.delete_fails = c.delete_fails;

    int status = run({"-r", "b:", "saved.img"});

    EXPECT_EQ(status, STATUS_TRANSFER_FAILED);
    EXPECT_EQ(after_banner(scripted.output),
              READING_LINE + progress(4, c.tracks_copied) + c.error_line + CRLF + CRLF +
                  c.removal_line + CRLF);
    // When removal fails, the incomplete file is left in place.
    EXPECT_EQ(scripted.images.count("saved.img"), c.delete_fails ? 1u : 0u);
    EXPECT_EQ(scripted.open_handles, 0);
  }
}

}  // namespace
