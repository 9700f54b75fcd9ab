// The Windows program, diskstamp.exe, under Wine: a fresh prefix in which
// drive A: is registered as a floppy whose raw device is a plain file and
// drive D: as a hard disk.  Wine answers no geometry query for such a
// device, so every image that is not empty meets a capacity of 0.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testing/run_program.h"
#include "testing/temp_dir.h"
#include "version.h"
#include "test_bytes.h"

namespace {

class DiskstampWine : public ::testing::Test {
 protected:
  static std::unique_ptr<temp_dir> dir;
  static bool prefix_ready;

  static std::string wine_env() {
    return "WINEPREFIX=" + dir->path + "/prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= DISPLAY= ";
  }

  static void SetUpTestSuite() {
    if (!*DISKSTAMP_EXE || !*WINE_PATH || !*WINESERVER_PATH) return;
    dir = std::make_unique<temp_dir>();
    const std::string wine = wine_env() + WINE_PATH;
    const std::string dosdevices = dir->path + "/prefix/dosdevices";
    // The program runs as win98.exe too, which the prefix presents with the
    // version of a system outside the NT family.
    prefix_ready =
        shell(wine + " wineboot -i >/dev/null 2>&1") &&
        shell("mkdir " + dir->path + "/floppy " + dir->path + "/hd " + dir->path + "/work") &&
        shell("ln -s " + dir->path + "/floppy " + dosdevices + "/a:") &&
        shell("ln -s " + dir->path + "/raw " + dosdevices + "/a::") &&
        shell("ln -s " + dir->path + "/hd " + dosdevices + "/d:") &&
        shell(wine + " reg add 'HKLM\\Software\\Wine\\Drives' /v a: /d floppy /f >/dev/null 2>&1") &&
        shell(wine + " reg add 'HKLM\\Software\\Wine\\Drives' /v d: /d hd /f >/dev/null 2>&1") &&
        shell(wine + " reg add 'HKCU\\Software\\Wine\\AppDefaults\\win98.exe' /v Version /d win98 /f"
                     " >/dev/null 2>&1") &&
        // Drives are taken in when the server starts: begin afresh, with a
        // server (and the services a program starts) that stays up until the
        // suite ends.  Started from a program under test, they would hold
        // its output pipes open long after it has ended.
        shell(wine_env() + WINESERVER_PATH + " -k; " + wine_env() + WINESERVER_PATH + " -w") &&
        shell(wine_env() + WINESERVER_PATH + " -p </dev/null >/dev/null 2>&1") &&
        shell(wine + " reg query 'HKLM\\Software\\Wine\\Drives' </dev/null >/dev/null 2>&1") &&
        shell("cp " DISKSTAMP_EXE " " + dir->path + "/work/diskstamp.exe") &&
        shell("cp " DISKSTAMP_EXE " " + dir->path + "/work/win98.exe");
  }

  static void TearDownTestSuite() {
    if (!dir) return;
    shell(wine_env() + WINESERVER_PATH + " -k; " + wine_env() + WINESERVER_PATH + " -w");
    dir.reset();
  }

  void SetUp() override {
    if (!*DISKSTAMP_EXE) GTEST_SKIP() << "diskstamp.exe was not built (no MinGW-w64 compiler)";
    if (!*WINE_PATH || !*WINESERVER_PATH) GTEST_SKIP() << "wine64 is not installed";
    ASSERT_TRUE(prefix_ready);
  }

  // Runs a program of the work directory under Wine with pipes on its
  // standard streams.
  program_result run(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& input = "") {
    std::vector<std::string> args{WINE_PATH, program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    return run_program(args, {input, dir->path + "/work",
                              {"WINEPREFIX=" + dir->path + "/prefix", "WINEDEBUG=-all",
                               "WINEDLLOVERRIDES=mscoree,mshtml=", "DISPLAY="},
                              ""});
  }

  std::string work(const std::string& name) { return dir->path + "/work/" + name; }
  std::string raw() { return dir->path + "/raw"; }
};

std::unique_ptr<temp_dir> DiskstampWine::dir;
bool DiskstampWine::prefix_ready = false;

TEST_F(DiskstampWine, ClearsTheFirstSectorThenFindsNoCapacity) {
  const std::string medium = pattern(8192, 3);
  write_file(raw(), medium);
  write_file(work("disk.img"), pattern(2048, 5));

  program_result result = run("diskstamp.exe", {"disk.img", "a:"});

  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, expected_banner() + "Oops - That file is too big for this medium (2048 vs. 0 Bytes)." + CRLF);
  EXPECT_TRUE(read_file(raw()) == std::string(512, '\0') + medium.substr(512));
}

TEST_F(DiskstampWine, AsksForImageAndDriveOnPipedInput) {
  const std::string medium = pattern(4096, 4);
  write_file(raw(), medium);
  write_file(work("disk.img"), pattern(1000, 6));
  write_file(work("empty.img"), "");

  program_result result = run("diskstamp.exe", {}, "disk.img\r\na\r\n");

  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, expected_banner() + "Source Image File name: Target Drive [A]: " +
                            "Oops - That file is too big for this medium (1000 vs. 0 Bytes)." + CRLF);

  // An empty image fits a medium of no capacity, but there is no track to
  // copy it in.
  result = run("diskstamp.exe", {"empty.img"}, "\n");
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, expected_banner() + "Target Drive [A]: " +
                            "Oops - This medium's track size (0 Bytes) cannot be handled; "
                            "tracks of 1 to 65536 Bytes can." + CRLF);

  result = run("diskstamp.exe", {}, "\r\n");
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out, expected_banner() + "Source Image File name: ");
}

TEST_F(DiskstampWine, RefusesHardDisksAndReportsWhatCannotBeOpened) {
  const std::string medium = pattern(4096, 8);
  write_file(raw(), medium);
  write_file(work("disk.img"), pattern(1024, 9));

  struct {
    const char* program;
    std::vector<std::string> arguments;
    std::string output;
    int status;
  } cases[] = {
      {"diskstamp.exe", {"disk.img", "D:\\"},
       "Drive D: does not appear to be a removable (and writable) drive.\r\n"
       "Hard Disks, Network Drives and CD-ROM Drives cannot be Targets. Sorry.\r\n",
       255},
      {"diskstamp.exe", {"disk.img", "q"}, "Fatal Error: Cannot open \\\\.\\Q: for write.\r\n", 2},
      {"diskstamp.exe", {"missing.img", "a:"}, "Fatal Error: Cannot open missing.img for read.\r\n", 1},
      {"win98.exe", {"disk.img", "a:"},
       "Z:" + [&] {
         std::string path = work("win98.exe");
         for (char& c : path) if (c == '/') c = '\\';
         return path;
       }() + " has been tested under Windows NT only. Sorry...\r\n",
       255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    program_result result = run(c.program, c.arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, expected_banner() + c.output);
    EXPECT_TRUE(read_file(raw()) == medium);  // the drive is never written
  }
}

// --help, /? and --version answer before the system is asked anything:
// under a system outside the NT family too, and without touching a drive.
TEST_F(DiskstampWine, AnswersHelpAndVersion) {
  const std::string medium = pattern(4096, 10);
  write_file(raw(), medium);
  const std::string usage = "Usage: diskstamp [image [drive]]" + CRLF + CRLF;
  struct {
    const char* program;
    std::vector<std::string> arguments;
    std::string output_start;
  } cases[] = {
      {"diskstamp.exe", {"--help"}, usage},
      {"diskstamp.exe", {"/?"}, usage},
      {"diskstamp.exe", {"disk.img", "a:", "/?"}, usage},
      {"win98.exe", {"/?"}, usage},
      {"diskstamp.exe", {"--version"}, "diskstamp " FERRULE_VERSION " (" FERRULE_RELEASE_DATE ")" + CRLF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    program_result result = run(c.program, c.arguments);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.substr(0, c.output_start.size()), c.output_start);
    EXPECT_TRUE(read_file(raw()) == medium);
  }
}

}  // namespace
