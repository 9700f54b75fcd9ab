// The Linux diskstamp end to end: drives from a table file, images and
// targets as real files, devices and a FUSE file with a weak sector,
// console through real pipes, digests checked with sha256sum.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/run_program.h"
#include "testing/temp_dir.h"
#include "version.h"
#include "test_bytes.h"
#ifdef FAULTY_DISK
#include "testing/faulty_disk.h"
#endif

namespace {

// Each finished track adds a line, after the optional lead, with index × 100 / track_count rounded
// down and a CR. For 56 tracks with 40 done, the last line reads 71%.
std::string progress(unsigned track_count, unsigned done, const std::string& lead = "") {
  std::string text;
  for (unsigned index = 1; index <= done; index++)
    text += lead + std::to_string(index * 100 / track_count) + "% completed.\r";
  return text;
}

// The copy pass comes first and then the read-back pass; each lists every track and is closed by
// CR LF.
std::string written_and_verified(unsigned track_count) {
  return progress(track_count, track_count) + CRLF +
         progress(track_count, track_count, "Verifying: ") + CRLF;
}

// The digest line of a file as sha256sum computes it.
std::string digest_line(const std::string& path, const std::string& shown_name) {
  // sha256sum prints the 64 hex digits first, so the first 64 characters of its output are the
  // digest.
  program_result sum = run_program({"/usr/bin/sha256sum", path});
  EXPECT_EQ(sum.status, 0);
  return "SHA-256 of " + shown_name + ": " + sum.out.substr(0, 64) + CRLF;
}

// A scratch directory holding the drive table, images and targets.
struct bench {
  // dir is declared before table, so the directory exists when table is built from it.
  temp_dir dir;
  std::string table = dir / "drives";

  // Replaces the whole drive table with the given lines.
  void drives(const std::string& lines) { write_file(table, lines); }

  // Runs the program with the given arguments and input. The scratch directory is the working
  // directory, so relative image names resolve there, and DISKSTAMP_DRIVES points at the table.
  program_result run(const std::vector<std::string>& arguments,
                     const std::string& input = "") {
    std::vector<std::string> args{DISKSTAMP_PATH};
    args.insert(args.end(), arguments.begin(), arguments.end());
    return run_program(args, {input, dir.path, {"DISKSTAMP_DRIVES=" + table}, ""});
  }
};

// A loop device over a file, released when the test ends.
struct loop_device {
  std::string path;
  // losetup -f --show attaches the file to a free loop device and prints its path. If popen or the
  // read fails, path stays empty, which the tests check before going on.
  explicit loop_device(const std::string& file) {
    FILE* out = popen(("losetup -f --show " + file).c_str(), "r");
    if (!out) return;
    char line[256] = "";
    if (fgets(line, sizeof line, out)) path = line;
    pclose(out);
    while (!path.empty() && path.back() == '\n') path.pop_back();
  }
  // Detaches the device only if one was attached.
  ~loop_device() {
    if (!path.empty()) shell("losetup -d " + path);
  }
};

// Each table line holds a letter, a type, a path, and cylinders, heads, sectors and bytes. Here 80
// × 2 × 18 × 512 = 1474560 matches the image in 160 tracks.
TEST(DiskstampPosix, WritesAFloppyImageOntoTheFileOfDriveA) {
  bench b;
  std::string image = pattern(1474560);
  write_file(b.dir / "disk.img", image);
  write_file(b.dir / "floppy", std::string(1474560, '\x5a'));
  b.drives("# letter type path cylinders heads sectors bytes\n"
           "a removable " + b.dir / "floppy" + " 80 2 18 512\n");

  program_result result = b.run({"disk.img", "a:"});

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, expected_banner() + digest_line(b.dir / "disk.img", "disk.img") +
                            "Transferring 1474560 Bytes (2880 Sectors) from Image disk.img to Drive A:" +
                            CRLF + written_and_verified(160));
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(read_file(b.dir / "floppy") == image);
}

TEST(DiskstampPosix, AnswersTheTwoPromptsFromStandardInputAndWaits) {
  bench b;
  std::string image = pattern(1500);
  write_file(b.dir / "odd.img", image);
  write_file(b.dir / "floppy", std::string(2048, '\xee'));
  // The letter may be upper case and the type a number, here 2.
  b.drives("A 2 " + b.dir / "floppy" + " 2 1 2 512\n");

  // Answers with CR LF line ends, as a Windows user would pipe them.
  program_result result = b.run({}, "odd.img\r\n\r\n\r\n");

  // The three lines give the image name, an empty drive answer that takes the default A, and the
  // key for the wait. The CRs are stripped, or odd.img would not be found.
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, expected_banner() + "Source Image File name: Target Drive [A]: " +
                            digest_line(b.dir / "odd.img", "odd.img") +
                            "Transferring 1500 Bytes (3 Sectors) from Image odd.img to Drive A:" +
                            CRLF + written_and_verified(2) + CRLF + "(Press any Key) " + CRLF);
  // The 1500 image bytes followed by 548 zeros fill the two tracks of 1024 bytes.
  EXPECT_TRUE(read_file(b.dir / "floppy") == image + std::string(548, '\0'));
}

TEST(DiskstampPosix, RefusalsAndOpenFailures) {
  struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string input;
    std::string output;  // after the banner
    int status;
  } cases[] = {
      {"fixed drive by name", {"disk.img", "d:"}, "",
       "Drive D: does not appear to be a removable (and writable) drive.\r\n"
       "Hard Disks, Network Drives and CD-ROM Drives cannot be Targets. Sorry.\r\n",
       255},
      {"CD-ROM drive by code", {"disk.img", "e"}, "",
       "Drive E: does not appear to be a removable (and writable) drive.\r\n"
       "Hard Disks, Network Drives and CD-ROM Drives cannot be Targets. Sorry.\r\n",
       255},
      {"empty image name", {}, "\n", "Source Image File name: ", 255},
      {"no input at all", {}, "", "Source Image File name: ", 255},
      {"missing image", {"missing.img", "a:"}, "", "Fatal Error: Cannot open missing.img for read.\r\n", 1},
      {"image is a directory", {"subdir", "a:"}, "", "Fatal Error: Cannot open subdir for read.\r\n", 1},
      {"drive not in the table", {"disk.img", "q:"}, "", "Fatal Error: Cannot open \\\\.\\Q: for write.\r\n", 2},
      {"drive without a device", {"disk.img", "B:"}, "", "Fatal Error: Cannot open \\\\.\\B: for write.\r\n", 2},
      {"image and drive are one file", {"floppy", "a"}, "",
       "Fatal Error: Cannot open \\\\.\\A: for write.\r\n", 2},
      {"drive without geometry", {"disk.img", "f:"}, "",
       "Oops - That file is too big for this medium (2048 vs. 0 Bytes).\r\n", 3},
      {"one byte more than the medium", {"big.img", "a:"}, "",
       "Oops - That file is too big for this medium (4097 vs. 4096 Bytes).\r\n", 3},
  };
  // Status 255 marks refusals and an empty name, 1 an image that cannot be opened, 2 a drive that
  // cannot be opened, and 3 an image larger than the medium. B has no device path, E has type 5
  // and F has no geometry, so F's capacity is 0. Using A's own file as the image counts as a drive
  // that cannot be opened.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bench b;
    write_file(b.dir / "disk.img", pattern(2048));
    write_file(b.dir / "big.img", pattern(4097));
    mkdir((b.dir / "subdir").c_str(), 0755);
    const std::string medium = pattern(4096, 99);
    write_file(b.dir / "floppy", medium);
    write_file(b.dir / "nogeometry", medium);
    // A covers 4 × 1 × 2 × 512 = 4096 bytes, so big.img is one byte too large.
    b.drives("A removable " + b.dir / "floppy" + " 4 1 2 512\n"
             "B removable -\n"
             "D fixed " + b.dir / "floppy" + " 4 1 2 512\n"
             "E 5 " + b.dir / "floppy" + "\n"
             "F removable " + b.dir / "nogeometry" + "\n");

    program_result result = b.run(c.arguments, c.input);

    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, expected_banner() + c.output);
    EXPECT_EQ(result.err, "");
    // No refusal changes a byte of any medium.
    EXPECT_TRUE(read_file(b.dir / "floppy") == medium);
    EXPECT_TRUE(read_file(b.dir / "nogeometry") == medium);
  }
}

TEST(DiskstampPosix, DeviceEndingMidTransferStopsWithTheWriteError) {
  bench b;
  // A 2048-byte device whose table entry claims four tracks of 1024 bytes.
  write_file(b.dir / "device.bin", std::string(2048, '\0'));
  // The loop device ends after 2048 bytes. The first two of the four tracks are written (25% and
  // 50%), the third write fails, and the run ends with status 4.
  loop_device loop(b.dir / "device.bin");
  ASSERT_FALSE(loop.path.empty());
  std::string image = pattern(4096);
  write_file(b.dir / "disk.img", image);
  b.drives("A removable " + loop.path + " 4 1 2 512\n");

  program_result result = b.run({"disk.img", "a:"});

  EXPECT_EQ(result.status, 4);
  EXPECT_EQ(result.out, expected_banner() + digest_line(b.dir / "disk.img", "disk.img") +
                            "Transferring 4096 Bytes (8 Sectors) from Image disk.img to Drive A:" + CRLF +
                            "25% completed.\r50% completed.\r" + "Error 112 on File Write" + CRLF + CRLF);
  // The device holds exactly the first two tracks of the image.
  EXPECT_TRUE(read_file(loop.path) == image.substr(0, 2048));
}

TEST(DiskstampPosix, ReadsTheImageFromABlockDevice) {
  bench b;
  std::string image = pattern(3 * 1024 + 512);
  write_file(b.dir / "image.bin", image);
  loop_device loop(b.dir / "image.bin");
  ASSERT_FALSE(loop.path.empty());
  write_file(b.dir / "floppy", std::string(4096, '\x01'));
  b.drives("A removable " + b.dir / "floppy" + " 4 1 2 512\n");

  // The image path is a loop device, and the output names it as given.
  program_result result = b.run({loop.path, "a:"});

  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("Transferring 3584 Bytes (7 Sectors) from Image " + loop.path + " to Drive A:\r\n"),
            std::string::npos);
  // 3 × 1024 + 512 = 3584 bytes are 7 sectors, and the fourth track is finished with 512 zeros.
  EXPECT_TRUE(read_file(b.dir / "floppy") == image + std::string(512, '\0'));
}

// 80 cylinders, 2 heads, 18 sectors: a 1.44 MB floppy, written with an image
// of 1000 sectors through a FUSE file whose sector 737 is weak.
#ifdef FAULTY_DISK
TEST(DiskstampPosix, ReadBackFindsTheWeakSectorUnlessSkipped) {
  // altered and unreadable name a sector that reads back changed bytes or cannot be read; -1
  // leaves that fault out. Sector 737 sits in track 737 / 18 = 40 as sector 737 − 720 + 1 = 18.
  // Track 40 is cylinder 20, head 0, at byte offset 737 × 512 = 377344, so the read-back shows the
  // 40 tracks before it. A failed read-back ends with status 5, and -n or /n skips it.
  struct {
    const char* name;
    long altered, unreadable;
    std::vector<std::string> arguments;
    int status;
    std::string after_copy;  // what follows the copy's progress line
  } cases[] = {
      {"a sector reads back other bytes", 737, -1, {"disk.img", "a:"}, 5,
       progress(56, 40, "Verifying: ") +
           "Verification failed: cylinder 20, head 0, sector 18 (byte offset 377344) differs "
           "from the image.\r\n\r\n"},
      {"a sector cannot be read back", -1, 737, {"disk.img", "a:"}, 5,
       progress(56, 40, "Verifying: ") +
           "Error 23 on Verify Read: cylinder 20, head 0, sector 18 (byte offset 377344) cannot "
           "be read.\r\n\r\n"},
      {"the read-back skipped", 737, -1, {"disk.img", "a:", "-n"}, 0, ""},
      {"the read-back skipped, Windows style", 737, -1, {"/n", "disk.img", "a:"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bench b;
    std::string image = pattern(1000 * 512, 5);
    write_file(b.dir / "disk.img", image);
    write_file(b.dir / "backing", std::string(1474560, '\xf6'));
    program_result result;
    {
      // The inner block ends the faulty_disk before the backing file is read.
      faulty_disk disk(b.dir / "backing", c.unreadable, c.altered, b.dir / "mnt");
      b.drives("A removable " + disk.file() + " 80 2 18 512\n");
      result = b.run(c.arguments);
    }

    // 1000 sectors round up to 56 tracks, and the copy's progress runs to 100% in every case.
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, expected_banner() + digest_line(b.dir / "disk.img", "disk.img") +
                              "Transferring 512000 Bytes (1000 Sectors) from Image disk.img to "
                              "Drive A:\r\n" +
                              progress(56, 56) + CRLF + c.after_copy);
    // The copy itself reached the medium whole; 56 tracks are 1008 sectors.
    std::string medium = read_file(b.dir / "backing");
    EXPECT_TRUE(medium.substr(0, 512000) == image);
    // The 8 padding sectors reached the medium as zeros.
    EXPECT_EQ(medium.substr(512000, 8 * 512), std::string(8 * 512, '\0'));
  }
}
#endif

TEST(DiskstampPosix, ReadModeCopiesTheMediumIntoANewFileOnly) {
  bench b;
  const std::string medium = pattern(4 * 1024, 11);
  write_file(b.dir / "floppy", medium);
  write_file(b.dir / "existing.img", "keep me");
  symlink((b.dir / "existing.img").c_str(), (b.dir / "link.img").c_str());
  symlink((b.dir / "planted-target").c_str(), (b.dir / "dangling.img").c_str());
  b.drives("A removable " + b.dir / "floppy" + " 4 1 2 512\n");

  // -r copies drive A into the file named last, and the digest line then describes the new file.
  program_result result = b.run({"-r", "a:", "saved.img"});

  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(read_file(b.dir / "saved.img") == medium);
  EXPECT_EQ(result.out, expected_banner() +
                            "Reading 4096 Bytes (8 Sectors) from Drive A: into Image saved.img\r\n" +
                            progress(4, 4) + CRLF + digest_line(b.dir / "saved.img", "saved.img"));

  // Written back, the saved image gives the same medium.
  write_file(b.dir / "floppy", std::string(4096, '\0'));
  // Writing the saved image back onto a zeroed medium restores it exactly.
  EXPECT_EQ(b.run({"saved.img", "a:"}).status, 0);
  EXPECT_TRUE(read_file(b.dir / "floppy") == medium);

  // A file, a symlink to a file and a dangling symlink all count as existing. Each is refused with
  // status 1, and none is written through.
  for (const char* name : {"saved.img", "existing.img", "link.img", "dangling.img"}) {
    SCOPED_TRACE(name);
    result = b.run({"/r", "a:", name});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, expected_banner() + "Fatal Error: " + name +
                              " exists already; it is not overwritten.\r\n");
  }
  EXPECT_TRUE(read_file(b.dir / "saved.img") == medium);
  EXPECT_EQ(read_file(b.dir / "existing.img"), "keep me");
  struct stat status;
  // The dangling link's target must still not exist.
  EXPECT_NE(lstat((b.dir / "planted-target").c_str(), &status), 0);
}

#ifdef FAULTY_DISK
// Four cylinders, two heads and two sectors of 512 bytes give eight tracks of 1024 bytes.
// Unreadable sector 9 is the second sector of track 4: cylinder 2, head 0, at offset 9 × 512 =
// 4608. Four tracks are read before the error, and status 4 follows.
TEST(DiskstampPosix, ReadModeLeavesNoImageOfAMediumThatCannotBeRead) {
  bench b;
  write_file(b.dir / "backing", pattern(8 * 1024, 12));
  program_result result;
  {
    faulty_disk disk(b.dir / "backing", 9, -1, b.dir / "mnt");
    b.drives("A removable " + disk.file() + " 4 2 2 512\n");
    result = b.run({"-r", "a:", "saved.img"});
  }

  EXPECT_EQ(result.status, 4);
  EXPECT_EQ(result.out, expected_banner() +
                            "Reading 8192 Bytes (16 Sectors) from Drive A: into Image saved.img\r\n" +
                            progress(8, 4) +
                            "Error 23 on Drive Read: cylinder 2, head 0, sector 2 (byte offset "
                            "4608) cannot be read.\r\n\r\n"
                            "The incomplete image saved.img has been removed.\r\n");
  struct stat status;
  // The partial image file must be gone.
  EXPECT_NE(stat((b.dir / "saved.img").c_str(), &status), 0);
}
#endif

TEST(DiskstampPosix, ConsoleOutputFailuresDoNotStopTheCopy) {
  bench b;
  std::string image = pattern(4096);
  write_file(b.dir / "disk.img", image);
  write_file(b.dir / "floppy", std::string(4096, '\0'));
  b.drives("A removable " + b.dir / "floppy" + " 4 1 2 512\n");

  // Standard output goes to /dev/full, so every console write fails; the copy must still finish
  // with status 0 and a full medium.
  std::string command = "cd " + b.dir.path + " && DISKSTAMP_DRIVES=" + b.table + " " +
                        DISKSTAMP_PATH + " disk.img a: >/dev/full";
  int status = system(command.c_str());

  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(read_file(b.dir / "floppy") == image);
}

TEST(DiskstampPosix, FaultyDriveTableIsReportedBeforeAnythingElse) {
  struct {
    const char* table;
    const char* message;
  } cases[] = {
      {"A removable\n", "line 1: expected a letter, a type, a path and optionally four geometry numbers"},
      {"# drives\nAB removable -\n", "line 2: the drive letter must be one of A to Z"},
      {"A floppy -\n", "line 1: unknown drive type"},
      {"A 7 -\n", "line 1: unknown drive type"},
      {"A removable - 80 2 18\n", "line 1: expected a letter, a type, a path and optionally four geometry numbers"},
      {"A removable - 80 2 -18 512\n", "line 1: the geometry must be four unsigned numbers"},
      {"A removable - 80 2 18 4294967296\n", "line 1: the geometry must be four unsigned numbers"},
      {"A removable -\na fixed -\n", "line 2: the drive letter is already in the table"},
  };
  // Every table error stops the run with status 255 before the banner. It writes one line to
  // standard error naming the table and the bad line. Type 7 is unknown, 4294967296 (2^32) is
  // rejected as geometry, and a letter counts as already present regardless of case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    bench b;
    b.drives(c.table);

    program_result result = b.run({"disk.img", "a:"});

    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "diskstamp: drive table " + b.table + ", " + c.message + "\n");
  }

  // A table file that cannot be read is reported with the system's error text.
  bench b;
  program_result result = run_program({DISKSTAMP_PATH, "disk.img", "a:"},
                                      {"", b.dir.path, {"DISKSTAMP_DRIVES=" + b.dir / "none"}, ""});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "diskstamp: cannot read the drive table " + b.dir / "none" +
                            ": No such file or directory\n");
}

}  // namespace
