// Shell completion as installed: the program folders are installed into a
// scratch root, and a plain bash loads each completion file from there and
// completes command lines the way it does on TAB.
#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/run_program.h"
#include "testing/temp_dir.h"

namespace {

// Fixture whose install root and working directory are made once in SetUpTestSuite and shared by
// every case.
class completion : public testing::Test {
 protected:
  // Installed once for all cases, as the package installs them (prefix /usr).
  static void SetUpTestSuite() {
    root = std::make_unique<temp_dir>();
    std::istringstream folders(INSTALLED_FOLDERS);
    // INSTALLED_FOLDERS is a semicolon-separated list. Each folder's cmake_install.cmake script
    // runs with DESTDIR set, so its files land under the scratch root instead of /usr. A failed
    // install ends the setup at that folder.
    for (std::string folder; std::getline(folders, folder, ';');)
      ASSERT_TRUE(shell("DESTDIR=" + root->path + " " CMAKE_COMMAND
                        " -DCMAKE_INSTALL_PREFIX=/usr -P " BINARY_DIR "/" + folder +
                        "/cmake_install.cmake >/dev/null"));
    // The working directory gives filename completion known names: "di" matches only disk.img, and
    // "d" matches disk.img and dump.list but not the images directory. raidtab declares /dev/md7
    // and /dev/md12, so the prefix /dev/md1 matches only /dev/md12.
    work = std::make_unique<temp_dir>();
    ASSERT_TRUE(shell("cd " + work->path +
                      " && : > disk.img && : > dump.list && mkdir images && "
                      "printf 'raiddev /dev/md7\\n    raid-level 1\\nraiddev /dev/md12\\n' > raidtab"));
  }
  static void TearDownTestSuite() {
    work.reset();
    root.reset();
  }

  // Completion files are looked up under root as usr/share/bash-completion/completions/ followed
  // by the command name.
  static inline std::unique_ptr<temp_dir> root;
  static inline std::unique_ptr<temp_dir> work;
};

struct completion_case {
  const char* fault;                // what a failure here would mean
  std::vector<std::string> words;   // the command line; the last word is completed
  std::vector<std::string> offered; // what must be offered
  // When false, offered need only be a subset of what bash prints.
  bool only;                        // and nothing else
};

const std::vector<std::string> REGAUGE_OPTIONS = {"-d", "-f", "-F", "-M", "-P", "-p",
                                                  "--zero-inode-tables", "-h", "--help", "--version"};
const std::vector<std::string> SWEEP_OPTIONS = {"-b", "-c", "-f", "-h", "-i", "-n", "-o",
                                                "-p", "-s", "-t", "-v", "-w", "--help", "--version"};

// words[0] names both the command and its completion file. Bash splits --configfile=raidtab at the
// equals sign into three words, which that case spells out.
const std::vector<completion_case> CASES = {
    {"regauge's options not offered", {"regauge", "-"}, REGAUGE_OPTIONS, true},
    {"long options not told apart", {"regauge", "--"}, {"--zero-inode-tables", "--help", "--version"}, true},
    {"-d's values not offered", {"regauge", "-d", ""}, {"1", "2", "4", "8"}, true},
    {"the device operand not completed", {"regauge", "di"}, {"disk.img"}, true},
    {"-d's value taken for the device", {"regauge", "-p", "-d", "2", "di"}, {"disk.img"}, true},
    {"the size operand completed as a device", {"regauge", "disk.img", "d"}, {}, true},
    {"sectorsweep's options not offered", {"sectorsweep", "-"}, SWEEP_OPTIONS, true},
    {"test patterns not offered after -t", {"sectorsweep", "-w", "-t", ""},
     {"random", "0xaa", "0x55", "0xff", "0x00"}, true},
    {"a test pattern not completed", {"sectorsweep", "-t", "ra"}, {"random"}, true},
    {"block sizes not offered after -b", {"sectorsweep", "-b", ""},
     {"512", "1024", "2048", "4096", "8192"}, true},
    {"list files not offered after -o", {"sectorsweep", "-o", "d"}, {"disk.img", "dump.list"}, true},
    {"standard output not offered after -o", {"sectorsweep", "-o", ""}, {"-", "disk.img"}, false},
    {"an option's value taken for the device", {"sectorsweep", "-b", "4096", "di"}, {"disk.img"},
     true},
    {"block numbers completed as a device", {"sectorsweep", "disk.img", "d"}, {}, true},
    {"mdup's options not offered", {"mdup", "--re"}, {"--readonly", "--readwrite"}, true},
    {"the configuration file not completed", {"mdup", "-c", "ra"}, {"raidtab"}, true},
    {"configured arrays not offered", {"mdup", "-c", "raidtab", "/dev/md7"}, {"/dev/md7"}, false},
    {"arrays of the configuration given as --configfile=", {"mdup", "--configfile", "=", "raidtab",
     "/dev/md1"}, {"/dev/md12"}, false},
    {"mdup starts more than one array", {"mdup", "-c", "raidtab", "/dev/md7", "/dev/md1"},
     {"/dev/md12"}, false},
    {"mddown's options not offered", {"mddown", "-"},
     {"-a", "-c", "-r", "-w", "-h", "-V", "--all", "--configfile", "--readonly", "--readwrite",
      "--create", "--overwrite", "--help", "--version"}, true},
    {"mddown completes a second array", {"mddown", "-c", "raidtab", "/dev/md7", "/dev/md1"}, {},
     true},
    {"the disk of mdplug not completed", {"mdplug", "-c", "raidtab", "/dev/md7", "di"},
     {"disk.img"}, true},
    {"a disk after mdfail's disk", {"mdfail", "-c", "raidtab", "/dev/md7", "disk.img", "d"}, {},
     true},
    {"slotkeeper's options not offered", {"slotkeeper", ""},
     {"-d", "-v", "-w", "--help", "--version"}, true},
};

// getline drops each newline, so output ending in a newline yields no empty last entry. Empty
// output yields an empty vector, which matches an expected {}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TEST_F(completion, installed_files_complete_in_plain_bash) {
  const std::string completions = root->path + "/usr/share/bash-completion/completions/";
  int run = 0;
  for (const completion_case& c : CASES) {
    const std::string file = completions + c.words[0];
    if (access(file.c_str(), R_OK) != 0) continue;  // that program is not in this build
    SCOPED_TRACE(c.fault);
    // Bash runs the COMPLETE_WORDS script with the completion file and then the words as
    // arguments, and the run's standard output is read as one candidate per line.
    std::vector<std::string> args = {"/bin/bash", COMPLETE_WORDS, file};
    args.insert(args.end(), c.words.begin(), c.words.end());
    run_options options;
    // Run in the working directory so file names complete against disk.img, dump.list, images and
    // raidtab.
    options.cwd = work->path;
    program_result result = run_program(args, options);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::vector<std::string> offered = lines_of(result.out);
    std::vector<std::string> expected = c.offered;
    // Sorting makes the comparison ignore the order in which bash offers candidates, and
    // binary_search below needs offered sorted.
    std::sort(offered.begin(), offered.end());
    std::sort(expected.begin(), expected.end());
    if (c.only) {
      // Vector equality also counts duplicates, so a candidate offered twice fails an exact case.
      EXPECT_EQ(offered, expected);
    } else {
      // Each expected word must appear. For -o with an empty word, "-" and disk.img must be there,
      // while dump.list and images may also be offered.
      for (const std::string& word : expected)
        EXPECT_TRUE(std::binary_search(offered.begin(), offered.end(), word))
            << word << " not offered in:\n" << result.out;
    }
    ++run;
  }
  // Without this check, a build that installed no completion file would skip every case and still
  // pass.
  EXPECT_GT(run, 0) << "no completion file was installed";
}

}  // namespace
