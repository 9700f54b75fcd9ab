// Every program as a new user meets it: --help and --version answer on
// standard output alone with status 0, and a wrong option still ends in the
// usage text on standard error with the status it always had.  mdup runs
// under each of its six names.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/run_program.h"
#include "testing/temp_dir.h"
#include "version.h"

namespace {

const std::string VERSION_DATE = " " FERRULE_VERSION " (" FERRULE_RELEASE_DATE ")\n";

struct program_row {
  const char* name;     // argv[0], and the command name of mdup's links
  std::string path;     // empty when the program is not part of this build
  std::string usage;    // the first line of its usage text
  std::string version;  // all --version prints
  std::vector<std::string> wrong;  // a wrong option; empty: the program has none
  int wrong_status;
};

std::string mdup_usage(const std::string& name) {
  return "usage: " + name + " [--all] [--configfile] [--help] [--version] [-achv] </dev/md?>*\n";
}

std::vector<program_row> programs() {
  std::vector<program_row> rows = {
      {"regauge", REGAUGE_PATH,
       "usage: regauge [-d debug_flags] [-f] [-F] [-M] [-P] [-p] [--zero-inode-tables] device [new-size]\n",
       "regauge" + VERSION_DATE, {"-x", "disk.img"}, 1},
      {"sectorsweep", SECTORSWEEP_PATH,
       "Usage: sectorsweep [-b block_size] [-i input_file] [-o output_file] [-svwnf]\n",
       "sectorsweep" + VERSION_DATE, {"-x", "disk.img"}, 1},
      {"slotkeeper", SLOTKEEPER_PATH, "usage: slotkeeper [-dvw]\n", "slotkeeper" + VERSION_DATE,
       {"-x"}, 1},
      {"orphanage", ORPHANAGE_PATH, "Usage: orphanage\n", "orphanage" + VERSION_DATE, {"-x"}, 1},
      {"anchorswap", ANCHORSWAP_PATH, "usage: anchorswap new_root put_old\n",
       "anchorswap" + VERSION_DATE, {"-x"}, 1},
      // Any word is an image name to diskstamp: it has no wrong option.
      {"diskstamp", DISKSTAMP_PATH, "Usage: diskstamp [-n] [image [drive]]\r\n",
       "diskstamp" + std::string(" " FERRULE_VERSION " (" FERRULE_RELEASE_DATE ")\r\n"), {}, 0},
  };
  if (*MDUP_DIR)
    for (const char* name : {"mdup", "mddown", "mdplug", "mdunplug", "mdinject", "mdfail"})
      rows.push_back({name, std::string(MDUP_DIR) + "/" + name, mdup_usage(name),
                      std::string(name) + " v" FERRULE_VERSION " compiled for md arraykit-" +
                          FERRULE_VERSION + "\n",
                      {"-x", "/dev/md0"}, 1});
  return rows;
}

// What --help says `option` (or operand) does: the text beside the form
// that names it in the list below the usage text; "" when it is not listed.
std::string description_of(const std::string& help, const std::string& option) {
  std::istringstream lines(help);
  std::string line;
  bool below_usage = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      below_usage = true;
      continue;
    }
    size_t begin = line.find_first_not_of(' ');
    size_t gap = line.find("  ", begin);
    if (!below_usage || gap == std::string::npos) continue;
    std::string form = line.substr(begin, gap - begin);
    for (char& c : form)
      if (c == ',' || c == '=') c = ' ';
    std::istringstream names(form);
    for (std::string name; names >> name;)
      if (name == option) return line.substr(line.find_first_not_of(' ', gap));
  }
  return "";
}

TEST(answers, help_version_and_a_wrong_option_on_every_program) {
  temp_dir scratch;  // the working directory: nothing may be made there
  for (const program_row& row : programs()) {
    if (row.path.empty()) continue;
    SCOPED_TRACE(row.name);
    run_options options;
    options.argv0 = row.name;
    options.cwd = scratch.path;
    options.env = {"LC_ALL=C"};

    program_result help = run_program({row.path, "--help"}, options);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.substr(0, row.usage.size()), row.usage);
    EXPECT_NE(description_of(help.out, "--help"), "") << help.out;
    EXPECT_NE(description_of(help.out, "--version"), "") << help.out;

    program_result version = run_program({row.path, "--version"}, options);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.out, row.version);

    if (!row.wrong.empty()) {
      std::vector<std::string> args = {row.path};
      args.insert(args.end(), row.wrong.begin(), row.wrong.end());
      program_result wrong = run_program(args, options);
      EXPECT_EQ(wrong.status, row.wrong_status);
      EXPECT_EQ(wrong.out, "");
      EXPECT_NE(wrong.err.find(row.usage), std::string::npos) << wrong.err;
    }
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path))
        << "the runs left something in their working directory";
  }
}

// Every option the usage text shows has its line in --help.
TEST(answers, help_describes_every_option_of_the_usage) {
  struct listed {
    const char* name;
    std::string path;
    std::vector<std::string> options;
  };
  const std::vector<listed> rows = {
      {"regauge", REGAUGE_PATH, {"-d", "-f", "-F", "-M", "-P", "-p", "--zero-inode-tables", "-h"}},
      {"sectorsweep", SECTORSWEEP_PATH,
       {"-b", "-c", "-f", "-h", "-i", "-n", "-o", "-p", "-s", "-t", "-v", "-w"}},
      {"slotkeeper", SLOTKEEPER_PATH, {"-d", "-v", "-w"}},
      {"mdup", *MDUP_DIR ? std::string(MDUP_DIR) + "/mdup" : "",
       {"-a", "-c", "-r", "-w", "-h", "-V", "--all", "--configfile", "--readonly", "--readwrite"}},
      {"anchorswap", ANCHORSWAP_PATH, {"new_root", "put_old"}},
      {"diskstamp", DISKSTAMP_PATH, {"image", "drive", "-n", "/n", "-r", "/r", "/?"}},
  };
  for (const listed& row : rows) {
    if (row.path.empty()) continue;
    SCOPED_TRACE(row.name);
    run_options options;
    options.argv0 = row.name;
    options.env = {"LC_ALL=C"};
    program_result help = run_program({row.path, "--help"}, options);
    for (const std::string& option : row.options)
      EXPECT_NE(description_of(help.out, option), "") << option << " is not described:\n"
                                                      << help.out;
  }
}

struct edge_case {
  const char* fault;  // what a failure here would mean
  std::string path;
  std::vector<std::string> args;  // args[0] is argv[0]
  int status;
  std::string out_start;  // what standard output starts with
  std::string err;        // standard error, whole
};

// Where --help and --version stand, and what other words keep meaning.
TEST(answers, only_what_asks_for_help_is_help) {
  temp_dir scratch;
  const std::string regauge_banner = "regauge" + VERSION_DATE;
  const std::vector<edge_case> cases = {
      {"--help after the operands is not seen", REGAUGE_PATH, {"regauge", "disk.img", "--help"}, 0,
       "usage: regauge", ""},
      {"-h no longer means help", REGAUGE_PATH, {"regauge", "-h"}, 0, "usage: regauge", ""},
      {"an option's argument taken for --help", REGAUGE_PATH, {"regauge", "-d", "--help"}, 1, "",
       regauge_banner +
           "usage: regauge [-d debug_flags] [-f] [-F] [-M] [-P] [-p] [--zero-inode-tables] device [new-size]\n\n"},
      {"sectorsweep's -h (the host device) taken for help", SECTORSWEEP_PATH,
       {"sectorsweep", "-h", "disk.img"}, 1, "",
       "Usage: sectorsweep [-b block_size] [-i input_file] [-o output_file] [-svwnf]\n"
       " [-c blocks_at_once] [-p num_passes] [-t test_pattern [-t test_pattern [...]]]\n"
       " device [last_block [start_block]]\n"},
      {"mdup's short -h does not answer like --help", *MDUP_DIR ? std::string(MDUP_DIR) + "/mddown" : "",
       {"mddown", "-h", "/dev/md1"}, 0, mdup_usage("mddown"), ""},
      {"a wrong program name answers --help", *MDUP_DIR ? std::string(MDUP_DIR) + "/mdup" : "",
       {"mdtool", "--help"}, 1, "", "Unknown command mdtool\n" + mdup_usage("mdtool")},
      {"orphanage takes --help with more words as help", ORPHANAGE_PATH,
       {"orphanage", "--help", "x"}, 1, "", "orphanage" + VERSION_DATE + "Usage: orphanage\n"},
      {"a directory named --help is no longer passed on", ANCHORSWAP_PATH,
       {"anchorswap", "--help", "old"}, 1, "", "anchorswap: No such file or directory\n"},
      {"anchorswap --version with another operand taken as version", ANCHORSWAP_PATH,
       {"anchorswap", "new", "--version"}, 1, "", "anchorswap: No such file or directory\n"},
      {"diskstamp's /? not seen after the image", DISKSTAMP_PATH, {"diskstamp", "disk.img", "/?"},
       0, "Usage: diskstamp", ""},
  };
  for (const edge_case& c : cases) {
    if (c.path.empty()) continue;
    SCOPED_TRACE(c.fault);
    std::vector<std::string> args = c.args;
    args[0] = c.path;
    run_options options;
    options.argv0 = c.args[0];
    options.cwd = scratch.path;
    options.env = {"LC_ALL=C"};
    program_result result = run_program(args, options);
    EXPECT_EQ(result.status, c.status);
    if (c.out_start.empty())
      EXPECT_EQ(result.out, "");
    else
      EXPECT_EQ(result.out.substr(0, c.out_start.size()), c.out_start);
    EXPECT_EQ(result.err, c.err);
  }
}

}  // namespace
