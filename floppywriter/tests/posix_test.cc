// The Linux diskstamp end to end: drives from a table file, images and
// targets as real files and devices, console through real pipes.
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

namespace {

std::string progress(unsigned track_count, unsigned written) {
  std::string text;
  for (unsigned index = 1; index <= written; index++)
    text += std::to_string(index * 100 / track_count) + "% completed.\r";
  return text;
}

// A scratch directory holding the drive table, images and targets.
struct bench {
  temp_dir dir;
  std::string table = dir / "drives";

  void drives(const std::string& lines) { write_file(table, lines); }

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
  explicit loop_device(const std::string& file) {
    FILE* out = popen(("losetup -f --show " + file).c_str(), "r");
    if (!out) return;
    char line[256] = "";
    if (fgets(line, sizeof line, out)) path = line;
    pclose(out);
    while (!path.empty() && path.back() == '\n') path.pop_back();
  }
  ~loop_device() {
    if (!path.empty()) shell("losetup -d " + path);
  }
};

TEST(DiskstampPosix, WritesAFloppyImageOntoTheFileOfDriveA) {
  bench b;
  std::string image = pattern(1474560);
  write_file(b.dir / "disk.img", image);
  write_file(b.dir / "floppy", std::string(1474560, '\x5a'));
  b.drives("# letter type path cylinders heads sectors bytes\n"
           "a removable " + b.dir / "floppy" + " 80 2 18 512\n");

  program_result result = b.run({"disk.img", "a:"});

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, expected_banner() +
                            "Transferring 1474560 Bytes (2880 Sectors) from Image disk.img to Drive A:" +
                            CRLF + progress(160, 160) + CRLF);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(read_file(b.dir / "floppy") == image);
}

TEST(DiskstampPosix, AnswersTheTwoPromptsFromStandardInputAndWaits) {
  bench b;
  std::string image = pattern(1500);
  write_file(b.dir / "odd.img", image);
  write_file(b.dir / "floppy", std::string(2048, '\xee'));
  b.drives("A 2 " + b.dir / "floppy" + " 2 1 2 512\n");

  // Answers with CR LF line ends, as a Windows user would pipe them.
  program_result result = b.run({}, "odd.img\r\n\r\n\r\n");

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, expected_banner() + "Source Image File name: Target Drive [A]: " +
                            "Transferring 1500 Bytes (3 Sectors) from Image odd.img to Drive A:" +
                            CRLF + "50% completed.\r100% completed.\r" + CRLF + CRLF +
                            "(Press any Key) " + CRLF);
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bench b;
    write_file(b.dir / "disk.img", pattern(2048));
    write_file(b.dir / "big.img", pattern(4097));
    mkdir((b.dir / "subdir").c_str(), 0755);
    const std::string medium = pattern(4096, 99);
    write_file(b.dir / "floppy", medium);
    write_file(b.dir / "nogeometry", medium);
    b.drives("A removable " + b.dir / "floppy" + " 4 1 2 512\n"
             "B removable -\n"
             "D fixed " + b.dir / "floppy" + " 4 1 2 512\n"
             "E 5 " + b.dir / "floppy" + "\n"
             "F removable " + b.dir / "nogeometry" + "\n");

    program_result result = b.run(c.arguments, c.input);

    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, expected_banner() + c.output);
    EXPECT_EQ(result.err, "");
    // Only a size refusal touches the medium, and then only its first sector.
    std::string cleared = std::string(512, '\0') + medium.substr(512);
    bool size_refusal = c.status == 3;
    EXPECT_TRUE(read_file(b.dir / (c.arguments.size() > 1 && c.arguments[1] == "f:" ? "nogeometry" : "floppy")) ==
                (size_refusal ? cleared : medium));
  }
}

TEST(DiskstampPosix, DeviceEndingMidTransferStopsWithTheWriteError) {
  bench b;
  // A 2048-byte device whose table entry claims four tracks of 1024 bytes.
  write_file(b.dir / "device.bin", std::string(2048, '\0'));
  loop_device loop(b.dir / "device.bin");
  ASSERT_FALSE(loop.path.empty());
  std::string image = pattern(4096);
  write_file(b.dir / "disk.img", image);
  b.drives("A removable " + loop.path + " 4 1 2 512\n");

  program_result result = b.run({"disk.img", "a:"});

  EXPECT_EQ(result.status, 4);
  EXPECT_EQ(result.out, expected_banner() +
                            "Transferring 4096 Bytes (8 Sectors) from Image disk.img to Drive A:" + CRLF +
                            "25% completed.\r50% completed.\r" + "Error 112 on File Write" + CRLF + CRLF);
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

  program_result result = b.run({loop.path, "a:"});

  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("Transferring 3584 Bytes (7 Sectors) from Image " + loop.path + " to Drive A:\r\n"),
            std::string::npos);
  EXPECT_TRUE(read_file(b.dir / "floppy") == image + std::string(512, '\0'));
}

TEST(DiskstampPosix, ConsoleOutputFailuresDoNotStopTheCopy) {
  bench b;
  std::string image = pattern(4096);
  write_file(b.dir / "disk.img", image);
  write_file(b.dir / "floppy", std::string(4096, '\0'));
  b.drives("A removable " + b.dir / "floppy" + " 4 1 2 512\n");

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    bench b;
    b.drives(c.table);

    program_result result = b.run({"disk.img", "a:"});

    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "diskstamp: drive table " + b.table + ", " + c.message + "\n");
  }

  bench b;
  program_result result = run_program({DISKSTAMP_PATH, "disk.img", "a:"},
                                      {"", b.dir.path, {"DISKSTAMP_DRIVES=" + b.dir / "none"}, ""});
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.err, "diskstamp: cannot read the drive table " + b.dir / "none" +
                            ": No such file or directory\n");
}

}  // namespace
