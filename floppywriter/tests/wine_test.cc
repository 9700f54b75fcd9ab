// The Windows program, diskstamp.exe, under Wine: a fresh prefix in which
// drive A: is registered as a floppy whose raw device is a plain file and
// drive D: as a hard disk.  Wine answers no geometry query for such a
// device, so every image that is not empty meets a capacity of 0 there.
// Drive B: is the tests' own floppy driver (wine_floppy_driver.c) in Wine's
// device host: it answers the geometry query, and can make a sector weak.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testing/run_program.h"
#include "testing/temp_dir.h"
#include "version.h"
#include "test_bytes.h"

namespace {

constexpr std::uint32_t NO_SECTOR = 0xffffffff;

// What drive B: does, as the driver reads it from its settings file.
struct drive_settings {
  std::uint32_t cylinders = 80, heads = 2, sectors_per_track = 18, bytes_per_sector = 512;
  std::uint32_t altered_sector = NO_SECTOR, unreadable_sector = NO_SECTOR;
};

// A path of this machine as Windows programs under Wine name it.
std::string windows_path(const std::string& path) {
  std::string converted = "Z:" + path;
  for (char& c : converted)
    if (c == '/') c = '\\';
  return converted;
}

// The digest line of a file as sha256sum computes it.
std::string digest_line(const std::string& path, const std::string& shown_name) {
  program_result sum = run_program({"/usr/bin/sha256sum", path});
  EXPECT_EQ(sum.status, 0);
  return "SHA-256 of " + shown_name + ": " + sum.out.substr(0, 64) + CRLF;
}

std::string progress(unsigned track_count, unsigned done, const std::string& lead = "") {
  std::string text;
  for (unsigned index = 1; index <= done; index++)
    text += lead + std::to_string(index * 100 / track_count) + "% completed.\r";
  return text;
}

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
    // The prefix's settings, in one registry file: drives A: (a floppy) and
    // D: (a hard disk); win98.exe, which the prefix presents with the
    // version of a system outside the NT family; and drive B:'s driver, a
    // service of the prefix, with the files of its medium and settings.
    auto registry_path = [](const std::string& path) {
      std::string escaped;
      for (char c : "\\??\\" + windows_path(path))
        escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
      return escaped;
    };
    write_file(dir->path + "/prefix.reg",
               "REGEDIT4\n\n"
               "[HKEY_LOCAL_MACHINE\\Software\\Wine\\Drives]\n"
               "\"a:\"=\"floppy\"\n\"d:\"=\"hd\"\n\n"
               "[HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\win98.exe]\n"
               "\"Version\"=\"win98\"\n\n"
               "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\ferrule_test_floppy]\n"
               "\"Type\"=dword:00000001\n\"Start\"=dword:00000003\n\"ErrorControl\"=dword:00000001\n"
               "\"ImagePath\"=\"C:\\\\windows\\\\system32\\\\drivers\\\\ferrule_test_floppy.sys\"\n"
               "\"Medium\"=\"" + registry_path(medium_path()) + "\"\n"
               "\"Settings\"=\"" + registry_path(dir->path + "/settings") + "\"\n");
    prefix_ready =
        shell(wine + " wineboot -i >/dev/null 2>&1") &&
        shell("mkdir " + dir->path + "/floppy " + dir->path + "/hd " + dir->path + "/work") &&
        shell("ln -s " + dir->path + "/floppy " + dosdevices + "/a:") &&
        shell("ln -s " + dir->path + "/raw " + dosdevices + "/a::") &&
        shell("ln -s " + dir->path + "/hd " + dosdevices + "/d:") &&
        shell(wine + " reg import " + dir->path + "/prefix.reg >/dev/null 2>&1") &&
        shell("cp " TEST_FLOPPY_DRIVER " " + dir->path +
              "/prefix/drive_c/windows/system32/drivers/ferrule_test_floppy.sys") &&
        // Drives and services are taken in when the server starts: begin
        // afresh, with a server (and the services a program starts) that
        // stays up until the suite ends.  Started from a program under test,
        // they would hold its output pipes open long after it has ended.
        shell(wine_env() + WINESERVER_PATH + " -k; " + wine_env() + WINESERVER_PATH + " -w") &&
        shell(wine_env() + WINESERVER_PATH + " -p </dev/null >/dev/null 2>&1") &&
        shell(wine + " net start ferrule_test_floppy </dev/null >/dev/null 2>&1") &&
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
  static std::string medium_path() { return dir->path + "/medium"; }

  // Puts a medium into drive B: and sets what the drive does.
  void insert_medium(const std::string& medium, const drive_settings& settings = {}) {
    write_file(medium_path(), medium);
    std::uint32_t words[] = {settings.cylinders,       settings.heads,
                             settings.sectors_per_track, settings.bytes_per_sector,
                             settings.altered_sector,  settings.unreadable_sector};
    std::string bytes;
    for (std::uint32_t word : words)
      for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>(word >> shift);
    write_file(dir->path + "/settings", bytes);
  }
};

std::unique_ptr<temp_dir> DiskstampWine::dir;
bool DiskstampWine::prefix_ready = false;

TEST_F(DiskstampWine, DriveWithoutGeometryRefusesTheImageAndKeepsItsMedium) {
  const std::string medium = pattern(8192, 3);
  write_file(raw(), medium);
  write_file(work("disk.img"), pattern(2048, 5));

  program_result result = run("diskstamp.exe", {"disk.img", "a:"});

  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, expected_banner() + "Oops - That file is too big for this medium (2048 vs. 0 Bytes)." + CRLF);
  EXPECT_TRUE(read_file(raw()) == medium);
}

// Drive B: holds a 1.44 MB floppy; the image fills 1000 of its sectors and
// sector 737 may be weak.
TEST_F(DiskstampWine, WritesVerifiesAndNamesTheWeakSector) {
  const std::string image = pattern(1000 * 512, 21);
  write_file(work("disk.img"), image);
  write_file(work("big.img"), pattern(1474561, 22));
  const std::string blank(1474560, '\xf6');
  const std::string transferring =
      digest_line(work("disk.img"), "disk.img") +
      "Transferring 512000 Bytes (1000 Sectors) from Image disk.img to Drive B:\r\n" +
      progress(56, 56) + CRLF;
  drive_settings altered, unreadable;
  altered.altered_sector = 737;
  unreadable.unreadable_sector = 737;

  struct {
    const char* name;
    std::vector<std::string> arguments;
    drive_settings settings;
    int status;
    std::string output;
  } cases[] = {
      {"good medium", {"disk.img", "b:"}, {}, 0,
       transferring + progress(56, 56, "Verifying: ") + CRLF},
      {"a sector reads back other bytes", {"disk.img", "b:"}, altered, 5,
       transferring + progress(56, 40, "Verifying: ") +
           "Verification failed: cylinder 20, head 0, sector 18 (byte offset 377344) differs "
           "from the image.\r\n\r\n"},
      {"a sector cannot be read back", {"disk.img", "b:"}, unreadable, 5,
       transferring + progress(56, 40, "Verifying: ") +
           "Error 23 on Verify Read: cylinder 20, head 0, sector 18 (byte offset 377344) cannot "
           "be read.\r\n\r\n"},
      {"read-back skipped", {"/n", "disk.img", "b:"}, altered, 0, transferring},
      {"image one byte too big", {"big.img", "b:"}, {}, 3,
       "Oops - That file is too big for this medium (1474561 vs. 1474560 Bytes).\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    insert_medium(blank, c.settings);

    program_result result = run("diskstamp.exe", c.arguments);

    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, expected_banner() + c.output);
    std::string medium = read_file(medium_path());
    if (c.status == 3) {
      EXPECT_TRUE(medium == blank);
    } else {
      EXPECT_TRUE(medium.substr(0, image.size()) == image);
      EXPECT_EQ(medium.substr(image.size(), 8 * 512), std::string(8 * 512, '\0'));
    }
  }
}

TEST_F(DiskstampWine, ReadsTheMediumIntoANewImageOnly) {
  const std::string medium = pattern(1474560, 23);
  insert_medium(medium);

  program_result result = run("diskstamp.exe", {"/r", "b:", "saved.img"});

  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(read_file(work("saved.img")) == medium);
  EXPECT_EQ(result.out, expected_banner() +
                            "Reading 1474560 Bytes (2880 Sectors) from Drive B: into Image saved.img\r\n" +
                            progress(160, 160) + CRLF + digest_line(work("saved.img"), "saved.img"));

  // Neither the image just made nor a link planted under the name is
  // replaced.
  symlink(work("planted-target").c_str(), work("planted.img").c_str());
  for (const char* name : {"saved.img", "planted.img"}) {
    SCOPED_TRACE(name);
    result = run("diskstamp.exe", {"-r", "b:", name});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, expected_banner() + "Fatal Error: " + name +
                              " exists already; it is not overwritten.\r\n");
  }
  EXPECT_TRUE(read_file(work("saved.img")) == medium);
  EXPECT_EQ(read_file(work("planted-target")), "");
  remove(work("saved.img").c_str());
  remove(work("planted.img").c_str());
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
  const std::string usage = "Usage: diskstamp [-n] [image [drive]]" + CRLF +
                            "       diskstamp -r [drive [image]]" + CRLF + CRLF;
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
