// The real mdup under its six names, end to end, in front of the simulated
// md driver: exact output, exit status and the requests it made.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_run.h"
#include "testing/run_program.h"
#include "testing/temp_dir.h"
#include "version.h"

namespace {

// /dev/md0 answers the version query; md1 holds sda1 and sdb1; sdc1 is a
// spare disk outside any array; sdd is a plain disk node.
const std::string NODES =
    "node /dev/md0 9:0\n"
    "node /dev/md1 9:1\n"
    "node /dev/md2 9:2\n"
    "node /dev/sda1 8:1 member-of=1\n"
    "node /dev/sdb1 8:17 member-of=1\n"
    "node /dev/sdc1 8:33\n"
    "node /dev/sdd 8:48\n";
// Driver states for md1: running, read-only or stopped, each on top of the same nodes.
const std::string RUNNING = NODES + "array 1 running 8:1 8:17\n";
const std::string READONLY = NODES + "array 1 readonly 8:1 8:17\n";
const std::string STOPPED = NODES + "array 1 stopped\n";
// Prepended to a state, makes the version query answer 0.0.0, which mdup treats as a legacy driver
// (see OnlyMinorVersionZeroOrLessIsLegacy).
const std::string LEGACY = "version 0 0 0\n";

// The default configuration of run_cases; its first device line, sda1 (8:1), is the member
// START_ARRAY is given.
const std::string MD1_CONFIG =
    "raiddev /dev/md1\nraid-level 1\nnr-raid-disks 2\n"
    "device /dev/sda1\nraid-disk 0\ndevice /dev/sdb1\nraid-disk 1\n";

// One command run: name is the command that is run, args follow it, state is the simulated
// driver's starting state; status, err, log and out are what the run must give.
struct command_case {
  const char* what;
  std::string name;
  std::vector<std::string> args;
  std::string state;
  int status;
  std::string err;
  std::string log;  // requests after the version query
  std::string out = "";
};

// All cases share one configuration; every log is expected to begin with VERSION_QUERY, so the
// version query precedes each case's requests even when the command then fails.
void run_cases(const std::vector<command_case>& cases, const std::string& config = MD1_CONFIG) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    md_result result = run_md(c.name, c.args, {c.state, config});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.log, VERSION_QUERY + c.log);
  }
}

// Unforced, the simulated driver refuses to hot-remove an active member with EBUSY (see
// TheDriverStateDecidesTheAnswer), so the mdunplug case forces a 0 answer to show the request
// alone.
TEST(Dispatch, EachNameRunsItsOwnRequest) {
  run_cases({
      {"mdup starts", "mdup", {"/dev/md1"}, STOPPED, 0, "",
       "START_ARRAY /dev/md1 8:1 -> 0\n"},
      {"mddown stops", "mddown", {"/dev/md1"}, RUNNING, 0, "", "STOP_ARRAY /dev/md1 -> 0\n"},
      {"mdplug hot-adds", "mdplug", {"/dev/md1", "/dev/sdc1"}, RUNNING, 0, "",
       "HOT_ADD_DISK /dev/md1 8:33 -> 0\n"},
      {"mdunplug hot-removes", "mdunplug", {"/dev/md1", "/dev/sdb1"},
       "fail * HOT_REMOVE_DISK 0\n" + RUNNING, 0, "", "HOT_REMOVE_DISK /dev/md1 8:17 -> 0\n"},
      {"mdfail marks faulty", "mdfail", {"/dev/md1", "/dev/sdb1"}, RUNNING, 0, "",
       "SET_DISK_FAULTY /dev/md1 8:17 -> 0\n"},
      {"mdinject generates an error", "mdinject", {"/dev/md1", "/dev/sda1"}, RUNNING, 0, "",
       "HOT_GENERATE_ERROR /dev/md1 8:1 -> 0\n"},
  });
}

// The fourth field of the run options sets the program's first argument: the mdup binary invoked
// as /sbin/mddown stops, so only the last path component picks the command.
TEST(Dispatch, TheBaseNameOfTheFirstArgumentDecides) {
  // The same binary, started under other first arguments.
  md_result result = run_md("mdup", {"/dev/md1"}, {RUNNING, "", true, "/sbin/mddown"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.log, VERSION_QUERY + "STOP_ARRAY /dev/md1 -> 0\n");

  // The reverse needs MD1_CONFIG, since a start looks up the array's first member there.
  result = run_md("mddown", {"/dev/md1"}, {STOPPED, MD1_CONFIG, true, "mdup"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.log, VERSION_QUERY + "START_ARRAY /dev/md1 8:1 -> 0\n");
}

// An unknown name is refused before options are parsed, so --help and --version change nothing;
// the error quotes the first argument whole while usage gets its base name, and the empty log
// shows the version query is never made.
TEST(Dispatch, UnknownNamesAreRefusedWhateverTheOptions) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--help"}, {"--version"}, {"/dev/md1"}}) {
    md_result result = run_md("mdup", args, {RUNNING, "", true, "/opt/raid/mdstart"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Unknown command /opt/raid/mdstart\n" + usage("mdstart"));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.log, "");
  }
  // Names are compared whole: a prefix of a command is no command.
  md_result result = run_md("mdup", {}, {RUNNING, "", true, "md"});
  EXPECT_EQ(result.err, "Unknown command md\n" + usage("md"));
  EXPECT_EQ(result.out, "");
}

// Help wins over version whatever their order, version prints the first argument exactly as given,
// and the empty log shows neither makes the version query.
TEST(Options, HelpAndVersionComeBeforeAnyWork) {
  struct {
    const char* what;
    std::vector<std::string> args;
    std::string argv0;
    int status;
    std::string out_start;  // the help goes on with a line per option
  } cases[] = {
      {"help", {"--help"}, "", 0, usage("mddown") + "\n"},
      {"short help", {"-h", "/dev/md1"}, "", 0, usage("mddown") + "\n"},
      {"help wins over version", {"--version", "-h"}, "", 0, usage("mddown") + "\n"},
      {"version shows the first argument as invoked", {"-V"}, "/sbin/mddown", 0,
       "/sbin/mddown v" FERRULE_VERSION " compiled for md arraykit-" FERRULE_VERSION "\n"},
      {"long version", {"--version", "/dev/md1"}, "./mddown", 0,
       "./mddown v" FERRULE_VERSION " compiled for md arraykit-" FERRULE_VERSION "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No md node and no configuration file: neither is looked at.
    md_result result = run_md("mddown", c.args, {"", "", false, c.argv0});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out.substr(0, c.out_start.size()), c.out_start);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.log, "");
  }
}

// Option errors name the offending option, then print usage and exit 1 before the version query;
// -c without its argument is caught even after the array name.
TEST(Options, PoptErrorsNameTheOffendingOption) {
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-v", "/dev/md1"}, "-v: unknown option\n"},
      {{"--force", "/dev/md1"}, "--force: unknown option\n"},
      {{"/dev/md1", "-c"}, "-c: missing argument\n"},
  };
  for (const auto& c : cases) {
    md_result result = run_md("mdup", c.args, {RUNNING, "", false});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err + usage("mdup"));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.log, "");
  }
}

// An unreadable --configfile ends every one of the six commands, mddown and the disk commands
// included, and it does so before the version query, as the empty log shows.
TEST(Options, EveryCommandNeedsAReadableConfigurationFile) {
  for (const std::string name : {"mdup", "mddown", "mdplug", "mdunplug", "mdinject", "mdfail"}) {
    SCOPED_TRACE(name);
    md_result result = run_md(name, {"--configfile", "/nonexistent/raidtab", "/dev/md1",
                                     "/dev/sdc1"},
                              {RUNNING, "", false});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Couldn't open /nonexistent/raidtab -- No such file or directory\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.log, "");
  }
}

// These checks come after the version query, unlike option errors: every log here still begins
// with it. -r is dropped by mdup when -w is also given, and names after the first are ignored by
// -w, mddown and the disk commands. For a disk command a missing array node (md7) is reported
// before the missing disk.
TEST(Options, CombinationsAndMissingNames) {
  run_cases({
      {"readwrite belongs to mdup", "mddown", {"-w", "/dev/md1"}, READONLY, 1,
       "Can do --readwrite only with mdup!\n", ""},
      {"readonly belongs to mddown", "mdplug", {"-r", "/dev/md1", "/dev/sdc1"}, RUNNING, 1,
       "Can do --readonly only with mddown!\n", ""},
      {"readwrite wins over readonly", "mdup", {"--readonly", "--readwrite", "/dev/md1"},
       READONLY, 0, "", "RESTART_ARRAY_RW /dev/md1 -> 0\n"},
      {"readwrite needs a name", "mdup", {"-w"}, READONLY, 1, usage("mdup"), ""},
      {"readwrite uses the first name only", "mdup", {"-w", "/dev/md1", "/dev/md2"}, READONLY,
       0, "", "RESTART_ARRAY_RW /dev/md1 -> 0\n"},
      {"mddown needs a name", "mddown", {}, RUNNING, 1, usage("mddown"), ""},
      {"all is no name for mddown", "mddown", {"--all"}, RUNNING, 1, usage("mddown"), ""},
      {"mddown stops only the first", "mddown", {"/dev/md1", "/dev/md2"}, RUNNING, 0, "",
       "STOP_ARRAY /dev/md1 -> 0\n"},
      {"disk command without an array", "mdplug", {}, RUNNING, 1, usage("mdplug"), ""},
      {"disk command without a disk", "mdplug", {"/dev/md1"}, RUNNING, 1,
       "no target disk specified!\n" + usage("mdplug"), ""},
      {"the array is opened before the disk is missed", "mdfail", {"/dev/md7"}, RUNNING, 1,
       "no MD device file in /dev.\n", ""},
      {"a disk command uses the first disk only", "mdfail", {"/dev/md1", "/dev/sda1", "/dev/sdb1"},
       RUNNING, 0, "", "SET_DISK_FAULTY /dev/md1 8:1 -> 0\n"},
  });
}

// The version query is made on /dev/md0, or /dev/md/0 when md0 is absent.
TEST(VersionQuery, FailuresEndTheRunBeforeAnyCommand) {
  // Only md1 exists: neither /dev/md0 nor /dev/md/0 is there to ask.
  const std::string md1 = "node /dev/md1 9:1\narray 1 running\n";
  // Every failure of the version query ends the run with status 1 before mddown's own request.
  // EACCES, ENOSYS and EEXIST have their own texts, other errors show only their number, and an
  // open failure of md0 other than absence does not fall back to /dev/md/0, as the empty log of
  // the EIO case shows.
  struct {
    const char* what;
    std::string state;
    std::string err;
    std::string log;
  } cases[] = {
      {"no node at all", md1, "cannot determine md version: no MD device file in /dev.\n", ""},
      {"no right to open", "node /dev/md0 9:0 open=EACCES\n" + md1,
       "cannot determine md version: need to be run as root.\n", ""},
      {"another open error is shown as its number",
       "node /dev/md0 9:0 open=EIO\nnode /dev/md/0 9:0\n" + md1,
       "cannot determine md version: 5.\n", ""},
      {"no RAID support", "node /dev/md0 9:0\nversion-errno ENOSYS\n" + md1,
       "cannot determine md version: kernel has no RAID support.\n",
       "RAID_VERSION /dev/md0 -> ENOSYS\n"},
      {"already running", "node /dev/md0 9:0\nversion-errno EEXIST\n" + md1,
       "cannot determine md version: device already running!\n",
       "RAID_VERSION /dev/md0 -> EEXIST\n"},
      {"an unknown request", "node /dev/md0 9:0\nversion-errno ENOTTY\n" + md1,
       "cannot determine md version: 25.\n", "RAID_VERSION /dev/md0 -> ENOTTY\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    md_result result = run_md("mddown", {"/dev/md1"}, {c.state, ""});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.log, c.log);
  }
}

TEST(VersionQuery, FallsBackToTheNodeUnderDevMd) {
  md_result result =
      run_md("mddown", {"/dev/md1"}, {"node /dev/md/0 9:0\nnode /dev/md1 9:1\narray 1 running\n", ""});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.log, "RAID_VERSION /dev/md/0 -> 0\nSTOP_ARRAY /dev/md1 -> 0\n");
}

TEST(VersionQuery, ADriverWithoutTheRequestCountsAsCurrent) {
  // 0.36.0 is not legacy: a plain stop is STOP_ARRAY and disk commands work.
  const std::string state = "version-errno EINVAL\n" + RUNNING;
  md_result result = run_md("mddown", {"/dev/md1"}, {state, ""});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.log, "RAID_VERSION /dev/md0 -> EINVAL\nSTOP_ARRAY /dev/md1 -> 0\n");
  // Disk commands also go ahead after EINVAL, whereas a legacy version makes them fail without a
  // request (see LegacyDriverAndUnusableDisksMakeNoRequest).
  result = run_md("mdplug", {"/dev/md1", "/dev/sdc1"}, {state, ""});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.log, "RAID_VERSION /dev/md0 -> EINVAL\nHOT_ADD_DISK /dev/md1 8:33 -> 0\n");
}

// Opening the named array maps errors like the version query but without its prefix, and any other
// error gets the array name and the system text; the log holds only the version query, so no
// request reaches the array.
TEST(OpenArray, FailuresEndTheRunWithTheirText) {
  struct {
    const char* error;
    std::string err;
  } cases[] = {
      {"EACCES", "need to be run as root.\n"},
      {"ENOSYS", "kernel has no RAID support.\n"},
      {"EEXIST", "device already running!\n"},
      {"ENOENT", "no MD device file in /dev.\n"},
      {"EIO", "/dev/md5: Input/output error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // md5's node exists but fails to open with the given errno, while the version query on md0
    // still succeeds.
    std::string state = NODES + "node /dev/md5 9:5 open=" + c.error + "\narray 5 running\n";
    for (const std::string name : {"mddown", "mdplug"}) {
      md_result result = run_md(name, {"/dev/md5", "/dev/sdc1"}, {state, ""});
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, c.err);
      EXPECT_EQ(result.log, VERSION_QUERY);
    }
  }
}

// ENXIO and ENODEV both read as already stopped; EINVAL is the system's text for STOP_ARRAY but
// "old kernel!" for STOP_ARRAY_RO. md2 has no array line in NODES, so the simulated driver answers
// its stop with ENXIO.
TEST(Stop, ErrorTextsByErrorNumber) {
  run_cases({
      {"a stopped array", "mddown", {"/dev/md1"}, STOPPED, 1,
       "/dev/md1: device already stopped\n", "STOP_ARRAY /dev/md1 -> ENXIO\n"},
      {"ENODEV also means stopped", "mddown", {"/dev/md1"},
       "fail /dev/md1 STOP_ARRAY ENODEV\n" + RUNNING, 1, "/dev/md1: device already stopped\n",
       "STOP_ARRAY /dev/md1 -> ENODEV\n"},
      {"EINVAL of a plain stop is the system's text", "mddown", {"/dev/md1"},
       "fail /dev/md1 STOP_ARRAY EINVAL\n" + RUNNING, 1, "/dev/md1: Invalid argument\n",
       "STOP_ARRAY /dev/md1 -> EINVAL\n"},
      {"a busy array", "mddown", {"/dev/md1"}, "fail /dev/md1 STOP_ARRAY EBUSY\n" + RUNNING, 1,
       "/dev/md1: Device or resource busy\n", "STOP_ARRAY /dev/md1 -> EBUSY\n"},
      {"read-only stop", "mddown", {"-r", "/dev/md1"}, RUNNING, 0, "",
       "STOP_ARRAY_RO /dev/md1 -> 0\n"},
      {"read-only stop of a stopped array", "mddown", {"--readonly", "/dev/md1"}, STOPPED, 1,
       "/dev/md1: device already stopped\n", "STOP_ARRAY_RO /dev/md1 -> ENXIO\n"},
      {"EINVAL of a read-only stop means an old kernel", "mddown", {"-r", "/dev/md1"},
       "fail /dev/md1 STOP_ARRAY_RO EINVAL\n" + RUNNING, 1, "/dev/md1: old kernel!\n",
       "STOP_ARRAY_RO /dev/md1 -> EINVAL\n"},
      {"the array name is shown as given", "mddown", {"/dev/md2"}, NODES, 1,
       "/dev/md2: device already stopped\n", "STOP_ARRAY /dev/md2 -> ENXIO\n"},
  });
}

// With a 0.0.0 driver a plain stop is STOP_MD and its answer is ignored, so EIO still exits 0; -r
// keeps STOP_ARRAY_RO.
TEST(Stop, LegacyDriverUsesStopMdAndTrustsIt) {
  run_cases({
      {"plain stop", "mddown", {"/dev/md1"}, LEGACY + RUNNING, 0, "", "STOP_MD /dev/md1 -> 0\n"},
      {"its failure is not reported", "mddown", {"/dev/md1"},
       LEGACY + "fail * STOP_MD EIO\n" + RUNNING, 0, "", "STOP_MD /dev/md1 -> EIO\n"},
      {"read-only stop is the current request", "mddown", {"-r", "/dev/md1"}, LEGACY + RUNNING,
       0, "", "STOP_ARRAY_RO /dev/md1 -> 0\n"},
  });
}

// With the three numbers of a version line, 0.0.x and 0.-1.0 are legacy while 0.1.0, 0.90.3 and
// 1.0.0 are not: the patch level plays no part, and 1.0.0 is current despite its minor 0.
TEST(Stop, OnlyMinorVersionZeroOrLessIsLegacy) {
  const struct {
    std::string version;
    std::string request;
  } cases[] = {
      {"version 0 0 0\n", "STOP_MD"},     {"version 0 -1 0\n", "STOP_MD"},
      {"version 0 0 9\n", "STOP_MD"},     {"version 0 1 0\n", "STOP_ARRAY"},
      {"version 0 4 0\n", "STOP_ARRAY"},  {"version 1 0 0\n", "STOP_ARRAY"},
      {"version 0 90 3\n", "STOP_ARRAY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    md_result result = run_md("mddown", {"/dev/md1"}, {c.version + RUNNING, ""});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.log, VERSION_QUERY + c.request + " /dev/md1 -> 0\n");
  }
}

// ENXIO means not running and EBUSY already read-write; EINVAL prints a line of its own and then
// the system text; with a legacy driver -w exits 1 silently without any request.
TEST(RestartReadWrite, ErrorTextsByErrorNumber) {
  run_cases({
      {"a read-only array", "mdup", {"-w", "/dev/md1"}, READONLY, 0, "",
       "RESTART_ARRAY_RW /dev/md1 -> 0\n"},
      {"a stopped array", "mdup", {"-w", "/dev/md1"}, STOPPED, 1, "/dev/md1: not running!\n",
       "RESTART_ARRAY_RW /dev/md1 -> ENXIO\n"},
      {"already read-write", "mdup", {"-w", "/dev/md1"}, RUNNING, 1,
       "/dev/md1: device already read-write!\n", "RESTART_ARRAY_RW /dev/md1 -> EBUSY\n"},
      {"old kernel", "mdup", {"-w", "/dev/md1"},
       "fail * RESTART_ARRAY_RW EINVAL\n" + READONLY, 1,
       "/dev/md1: old kernel?\n/dev/md1: Invalid argument\n",
       "RESTART_ARRAY_RW /dev/md1 -> EINVAL\n"},
      {"any other error", "mdup", {"--readwrite", "/dev/md1"},
       "fail * RESTART_ARRAY_RW EPERM\n" + READONLY, 1, "/dev/md1: Operation not permitted\n",
       "RESTART_ARRAY_RW /dev/md1 -> EPERM\n"},
      {"a legacy driver ends the run silently", "mdup", {"-w", "/dev/md1"}, LEGACY + READONLY,
       1, "", ""},
  });
}

TEST(DeviceCheck, OnlyMdNodesAreActedUpon) {
  // sdd is a block device of major 8; the configuration file is a regular
  // file: neither gets a request.
  for (const std::string name : {"mddown", "mdplug", "mdunplug", "mdinject", "mdfail"}) {
    SCOPED_TRACE(name);
    run_cases({{"plain disk", name, {"/dev/sdd", "/dev/sdc1"}, RUNNING, 1,
                "/dev/sdd: not an MD device!\n", ""}});
  }
  // -w and -r check the node the same way before their requests.
  run_cases({{"read-write of a plain disk", "mdup", {"-w", "/dev/sdd"}, RUNNING, 1,
              "/dev/sdd: not an MD device!\n", ""},
             {"read-only stop of a plain disk", "mddown", {"-r", "/dev/sdd"}, RUNNING, 1,
              "/dev/sdd: not an MD device!\n", ""}});
  // A regular file named as the array is refused after the version query, with no request made.
  temp_dir dir;
  std::string file = dir / "plain-file";
  ASSERT_TRUE(shell("echo data > " + file));
  md_result result = run_md("mddown", {file}, {RUNNING, ""});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, file + ": not an MD device!\n");
  EXPECT_EQ(result.log, VERSION_QUERY);
}

// Per disk command: the request it makes, the text before each error, its own text for ENXIO and
// what it prints on a legacy driver.
struct disk_command {
  std::string name;
  std::string request;
  std::string prefix;
  std::string enxio;
  std::string legacy;
};

const disk_command DISK_COMMANDS[] = {
    {"mdplug", "HOT_ADD_DISK", "/dev/md1: can not hot-add disk: ", "disk does not exist!\n",
     "kernel does not support hot-add!\n"},
    {"mdunplug", "HOT_REMOVE_DISK", "/dev/md1: can not hot-remove disk: ",
     "disk not in array!\n", "kernel does not support hot-remove!\n"},
    {"mdfail", "SET_DISK_FAULTY", "/dev/md1: can not set disk faulty: ",
     "disk does not exist!\n", "kernel does not support hot-add!\n"},
    {"mdinject", "HOT_GENERATE_ERROR", "/dev/md1: can not hot-generate-error disk: ",
     "disk not in array!\n", "kernel does not support hot-generate-error!\n"},
};

// Errors with their own text follow the command's prefix; EPERM and EIO have none, so after the
// prefix come the array name and the system text.
TEST(DiskCommands, ErrorTextsByErrorNumber) {
  const struct {
    const char* error;
    std::string text;  // empty: the ENXIO text of the command
  } errors[] = {
      {"ENXIO", ""},
      {"EBUSY", "disk busy!\n"},
      {"ENODEV", "array not running!\n"},
      {"EINVAL", "invalid argument.\n"},
      {"ENOSPC", "too small disk!\n"},
      {"EPERM", "/dev/md1: Operation not permitted\n"},
      {"EIO", "/dev/md1: Input/output error\n"},
  };
  for (const auto& command : DISK_COMMANDS) {
    for (const auto& error : errors) {
      SCOPED_TRACE(command.name + " " + error.error);
      // The forced error applies only to this command's request on /dev/md1.
      std::string state = "fail /dev/md1 " + command.request + " " + error.error + "\n" + RUNNING;
      run_cases({{"forced error", command.name, {"/dev/md1", "/dev/sdc1"}, state, 1,
                  command.prefix + (error.text.empty() ? command.enxio : error.text),
                  command.request + " /dev/md1 8:33 -> " + error.error + "\n"}});
    }
  }
}

// A legacy driver gets no disk request, and the legacy text is printed bare, without the prefix; a
// disk path that cannot be examined also stops the command before its request.
TEST(DiskCommands, LegacyDriverAndUnusableDisksMakeNoRequest) {
  for (const auto& command : DISK_COMMANDS) {
    SCOPED_TRACE(command.name);
    run_cases({
        {"legacy driver", command.name, {"/dev/md1", "/dev/sdc1"}, LEGACY + RUNNING, 1,
         command.legacy, ""},
        {"a disk path that cannot be examined", command.name,
         {"/dev/md1", "/nonexistent/disk"}, RUNNING, 1,
         "/nonexistent/disk: No such file or directory\n", ""},
    });
  }
}

// The text follows the errno alone: SET_DISK_FAULTY of sdc1 gets ENODEV and reads "array not
// running!" though md1 runs.
TEST(DiskCommands, TheDriverStateDecidesTheAnswer) {
  // Unforced answers of the simulated driver, following the array's state
  // as the kernel's driver answers them.
  run_cases({
      {"hot-add to a stopped array", "mdplug", {"/dev/md1", "/dev/sdc1"}, STOPPED, 1,
       "/dev/md1: can not hot-add disk: array not running!\n",
       "HOT_ADD_DISK /dev/md1 8:33 -> ENODEV\n"},
      {"hot-add of a member", "mdplug", {"/dev/md1", "/dev/sda1"}, RUNNING, 1,
       "/dev/md1: can not hot-add disk: invalid argument.\n",
       "HOT_ADD_DISK /dev/md1 8:1 -> EINVAL\n"},
      {"hot-remove of an active member", "mdunplug", {"/dev/md1", "/dev/sda1"}, RUNNING, 1,
       "/dev/md1: can not hot-remove disk: disk busy!\n",
       "HOT_REMOVE_DISK /dev/md1 8:1 -> EBUSY\n"},
      {"hot-remove of a stranger", "mdunplug", {"/dev/md1", "/dev/sdc1"}, RUNNING, 1,
       "/dev/md1: can not hot-remove disk: disk not in array!\n",
       "HOT_REMOVE_DISK /dev/md1 8:33 -> ENXIO\n"},
      {"faulty of a stranger", "mdfail", {"/dev/md1", "/dev/sdc1"}, RUNNING, 1,
       "/dev/md1: can not set disk faulty: array not running!\n",
       "SET_DISK_FAULTY /dev/md1 8:33 -> ENODEV\n"},
  });
}

// START_ARRAY is given the first member's device number; EBUSY and EEXIST both read as already
// running, other errors get the system text, and a legacy driver makes the same request.
TEST(Start, StartsFromTheFirstConfiguredMember) {
  run_cases({
      {"one array", "mdup", {"/dev/md1"}, STOPPED, 0, "", "START_ARRAY /dev/md1 8:1 -> 0\n"},
      {"member of a running array", "mdup", {"/dev/md1"}, RUNNING, 1,
       "/dev/md1: already running\n", "START_ARRAY /dev/md1 8:1 -> EBUSY\n"},
      {"EEXIST is also already running", "mdup", {"/dev/md1"},
       "fail * START_ARRAY EEXIST\n" + STOPPED, 1, "/dev/md1: already running\n",
       "START_ARRAY /dev/md1 8:1 -> EEXIST\n"},
      {"other errors are the system's text", "mdup", {"/dev/md1"},
       "fail * START_ARRAY EIO\n" + STOPPED, 1, "/dev/md1: Input/output error\n",
       "START_ARRAY /dev/md1 8:1 -> EIO\n"},
      {"a legacy driver starts the same way", "mdup", {"/dev/md1"}, LEGACY + STOPPED, 0, "",
       "START_ARRAY /dev/md1 8:1 -> 0\n"},
  });
  // The first member is the first "device" line, whatever its role.
  run_cases({{"first device line", "mdup", {"/dev/md1"}, STOPPED, 0, "",
              "START_ARRAY /dev/md1 8:17 -> 0\n"}},
            "raiddev /dev/md1\nraid-level 1\nnr-raid-disks 2\n"
            "device /dev/sdb1\nraid-disk 1\ndevice /dev/sda1\nraid-disk 0\n");
}

// Two sections with one device each and no other settings; sde1 (8:65), the member of md2, is
// added to the state by TWO_STATE.
const std::string TWO_ARRAYS =
    "raiddev /dev/md1\ndevice /dev/sda1\n"
    "raiddev /dev/md2\ndevice /dev/sde1\n";
const std::string TWO_STATE = NODES + "node /dev/sde1 8:65 member-of=2\n";

// The exit status counts the failures: an unknown name and a failed start give 2, three unknown
// names give 3. -a starts every section in file order and ignores names; given names go in
// command-line order and are compared as written, so /dev//md1 does not match /dev/md1. A failure
// does not stop the remaining starts.
TEST(Start, NamesAllAndTheFailureCount) {
  const std::string md2_fails = "fail /dev/md2 START_ARRAY EIO\n" + TWO_STATE;
  run_cases(
      {
          {"all, in file order", "mdup", {"-a"}, TWO_STATE, 0, "",
           "START_ARRAY /dev/md1 8:1 -> 0\nSTART_ARRAY /dev/md2 8:65 -> 0\n"},
          {"all ignores names", "mdup", {"--all", "/dev/md9"}, md2_fails, 1,
           "/dev/md2: Input/output error\n",
           "START_ARRAY /dev/md1 8:1 -> 0\nSTART_ARRAY /dev/md2 8:65 -> EIO\n"},
          {"names in command-line order", "mdup", {"/dev/md2", "/dev/md1"}, md2_fails, 1,
           "/dev/md2: Input/output error\n",
           "START_ARRAY /dev/md2 8:65 -> EIO\nSTART_ARRAY /dev/md1 8:1 -> 0\n"},
          {"an unknown name and a failure make 2", "mdup", {"/dev/md9", "/dev/md2"}, md2_fails,
           2, "device /dev/md9 is not described in config file\n/dev/md2: Input/output error\n",
           "START_ARRAY /dev/md2 8:65 -> EIO\n"},
          {"names are matched whole and not resolved", "mdup", {"/dev//md1", "md1", "/dev/md"},
           TWO_STATE, 3,
           "device /dev//md1 is not described in config file\n"
           "device md1 is not described in config file\n"
           "device /dev/md is not described in config file\n",
           ""},
          {"no names without all", "mdup", {}, TWO_STATE, 1, usage("mdup"), ""},
      },
      TWO_ARRAYS);
  // A configuration with no sections gives -a nothing to start and status 0.
  run_cases({{"all of nothing", "mdup", {"-a"}, TWO_STATE, 0, "", ""}}, "# no arrays\n");
}

// A section without device lines and one whose first member cannot be examined are each reported
// and skipped, and md2 after them is still started; status 1 counts the one failure of each case.
TEST(Start, ArraysWithoutUsableMembersAreNotRequested) {
  run_cases(
      {
          {"a section without devices", "mdup", {"/dev/md1", "/dev/md2"}, TWO_STATE, 1,
           "/dev/md1: no member device in configuration\n", "START_ARRAY /dev/md2 8:65 -> 0\n"},
          {"a first member that cannot be examined", "mdup", {"/dev/md3", "/dev/md2"},
           TWO_STATE, 1, "/dev/nonexistent/disk: No such file or directory\n",
           "START_ARRAY /dev/md2 8:65 -> 0\n"},
      },
      "raiddev /dev/md1\nraid-level 1\n"
      "raiddev /dev/md2\ndevice /dev/sde1\n"
      "raiddev /dev/md3\ndevice /dev/nonexistent/disk\n");
}

TEST(Start, AnArrayNodeThatCannotBeOpenedEndsTheRun) {
  // md4's node is missing: the run ends there and md2 is never started.
  run_cases({{"missing node", "mdup", {"-a"}, TWO_STATE, 1, "no MD device file in /dev.\n", ""}},
            "raiddev /dev/md4\ndevice /dev/sda1\nraiddev /dev/md2\ndevice /dev/sde1\n");
}

TEST(Start, AConfigurationErrorStartsNothing) {
  // A typo in the last section: the line is pointed at and the first
  // section, though valid, is not started.
  const std::string config = MD1_CONFIG +
                             "\nraiddev /dev/md2\nraid-level 1\nnr-raid-disks 2\n"
                             "device /dev/sdc1\nraid-disc 0\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/dev/md1"}, {"-a"}, {}}) {
    // The error comes whatever the names, even with none, which would otherwise print usage, so
    // the whole file is parsed before any name is used. The 13 in the message counts the seven
    // lines of MD1_CONFIG, the blank line, then the fifth line of md2's section. The log holds the
    // version query, whereas an unreadable file ends the run before it.
    md_result result = run_md("mdup", args, {STOPPED, config});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "unrecognized option raid-disc\n");
    EXPECT_EQ(result.out, "detected error on line 13:\n\traid-disc 0\n");
    EXPECT_EQ(result.log, VERSION_QUERY);
  }
}

// Each unknown name counts one failure, but the exit status stops at 255 for 255, 256 and 300
// names instead of wrapping; only the last error line is compared, and no start request is made.
TEST(Start, AFailureCountPast255DoesNotWrapToSuccess) {
  for (int names : {255, 256, 300}) {
    SCOPED_TRACE(names);
    std::vector<std::string> args;
    for (int i = 0; i < names; i++) args.push_back("/dev/unknown" + std::to_string(i));
    md_result result = run_md("mdup", args, {STOPPED, MD1_CONFIG});
    EXPECT_EQ(result.status, 255);
    std::string last = "device /dev/unknown" + std::to_string(names - 1) +
                       " is not described in config file\n";
    ASSERT_GE(result.err.size(), last.size());
    EXPECT_EQ(result.err.substr(result.err.size() - last.size()), last);
    EXPECT_EQ(result.log, VERSION_QUERY);
  }
}

}  // namespace
