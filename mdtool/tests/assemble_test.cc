// Starting arrays on drivers that no longer know START_ARRAY: the array is
// assembled member by member, a running one is left alone, and a failure
// part-way stops only the array being assembled.
#include <string>

#include <gtest/gtest.h>

#include "sim_run.h"

namespace {

// md1 is assembled from sda1 and sdb1; md2 already runs on sdc1.
const std::string NODES =
    "node /dev/md0 9:0\n"
    "node /dev/md1 9:1\n"
    "node /dev/md2 9:2\n"
    "node /dev/sda1 8:1 member-of=1\n"
    "node /dev/sdb1 8:17 member-of=1\n"
    "node /dev/sdc1 8:33 member-of=2\n"
    "array 2 running 8:33\n";
// The "modern" line makes the simulated driver refuse START_ARRAY with ENOTTY, which is what sends
// mdup down the member-by-member path in these cases.
const std::string MODERN = "modern\n" + NODES;

// No persistent-superblock line: the expected requests for this array set only the superblock
// version 0.90.0 and add each member with state=0.
const std::string RAID1 =
    "raiddev /dev/md1\nraid-level 1\nnr-raid-disks 2\nchunk-size 64\n"
    "device /dev/sda1\nraid-disk 0\ndevice /dev/sdb1\nraid-disk 1\n";

// Differs from RAID1 only in raid-level 0, yet it is expected with not_persistent=1 and the
// configured geometry; chunk-size 64 reaches the driver as chunk_size=65536, that is 64 × 1024
// bytes.
const std::string RAID0_NO_SUPERBLOCK =
    "raiddev /dev/md1\nraid-level 0\nnr-raid-disks 2\nchunk-size 64\n"
    "device /dev/sda1\nraid-disk 0\ndevice /dev/sdb1\nraid-disk 1\n";

// The whole-array start is still tried first, with the device number of the first configured
// member, sda1 (8:1).
const std::string START_REFUSED = "START_ARRAY /dev/md1 8:1 -> ENOTTY\n";
// ENODEV from GET_ARRAY_INFO tells mdup that md1 is not running yet; an answer of 0 instead ends
// with "already running".
const std::string INACTIVE = "GET_ARRAY_INFO /dev/md1 -> ENODEV\n";
// Arrays with superblocks get only the version here: every count and geometry field is 0.
const std::string SET_VERSION_ONLY =
    "SET_ARRAY_INFO /dev/md1 version=0.90.0 ctime=0 level=0 size=0 nr_disks=0 raid_disks=0"
    " md_minor=0 not_persistent=0 utime=0 state=0 active=0 working=0 failed=0 spare=0"
    " layout=0 chunk_size=0 -> 0\n";
// Members of arrays with superblocks are added with state=0 and their configured raid-disk as both
// number and raid_disk.
const std::string ADD_SDA1 = "ADD_NEW_DISK /dev/md1 number=0 dev=8:1 raid_disk=0 state=0 -> 0\n";
const std::string ADD_SDB1 = "ADD_NEW_DISK /dev/md1 number=1 dev=8:17 raid_disk=1 state=0 -> 0\n";
// RUN_ARRAY ends a successful assembly; a failure here is followed by STOP_ARRAY.
const std::string RUN = "RUN_ARRAY /dev/md1 param=0,0,0 -> 0\n";

// One run of "mdup /dev/md1": config is the raidtab text, state the simulated driver's starting
// state, status the expected exit status and err the expected standard error.
struct assemble_case {
  const char* what;
  std::string config;
  std::string state;
  int status;
  std::string err;
  std::string log;  // after the version query
};

// Each case runs against its own state and configuration; standard output must stay empty, and
// every expected log starts after VERSION_QUERY, so cases list only the requests that follow it.
void run_cases(const std::vector<assemble_case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    md_result result = run_md("mdup", {"/dev/md1"}, {c.state, c.config});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.log, VERSION_QUERY + c.log);
  }
}

// The EINVAL case drops "modern" and forces the refusal with a fail line. The spare case counts
// nr_disks=2 from one raid disk plus one spare and adds the spare (spare-disk 0, the second
// device) as number=1, raid_disk=1 with state=0, while the active member gets state=6.
TEST(Assemble, ArraysAreBuiltWhenStartArrayIsUnknown) {
  run_cases({
      {"superblocks: the version only, then every member", RAID1, MODERN, 0, "",
       START_REFUSED + INACTIVE + SET_VERSION_ONLY + ADD_SDA1 + ADD_SDB1 + RUN},
      {"EINVAL also means an unknown request", RAID1,
       "fail * START_ARRAY EINVAL\n" + NODES, 0, "",
       "START_ARRAY /dev/md1 8:1 -> EINVAL\n" + INACTIVE + SET_VERSION_ONLY + ADD_SDA1 +
           ADD_SDB1 + RUN},
      {"failed members are left out",
       "raiddev /dev/md1\nraid-level 1\nnr-raid-disks 2\n"
       "device /dev/sda1\nraid-disk 0\ndevice /dev/sdb1\nfailed-disk 1\n",
       MODERN, 0, "", START_REFUSED + INACTIVE + SET_VERSION_ONLY + ADD_SDA1 + RUN},
      {"without superblocks the configuration is the geometry", RAID0_NO_SUPERBLOCK, MODERN, 0,
       "",
       START_REFUSED + INACTIVE +
           "SET_ARRAY_INFO /dev/md1 version=0.0.0 ctime=0 level=0 size=0 nr_disks=2"
           " raid_disks=2 md_minor=0 not_persistent=1 utime=0 state=0 active=0 working=0"
           " failed=0 spare=0 layout=0 chunk_size=65536 -> 0\n"
           "ADD_NEW_DISK /dev/md1 number=0 dev=8:1 raid_disk=0 state=6 -> 0\n"
           "ADD_NEW_DISK /dev/md1 number=1 dev=8:17 raid_disk=1 state=6 -> 0\n" +
           RUN},
      {"a spare without superblock is added out of sync",
       "raiddev /dev/md1\nraid-level 1\npersistent-superblock 0\nnr-raid-disks 1\n"
       "nr-spare-disks 1\ndevice /dev/sda1\nraid-disk 0\ndevice /dev/sdb1\nspare-disk 0\n",
       MODERN, 0, "",
       START_REFUSED + INACTIVE +
           "SET_ARRAY_INFO /dev/md1 version=0.0.0 ctime=0 level=1 size=0 nr_disks=2"
           " raid_disks=1 md_minor=0 not_persistent=1 utime=0 state=0 active=0 working=0"
           " failed=0 spare=1 layout=0 chunk_size=0 -> 0\n"
           "ADD_NEW_DISK /dev/md1 number=0 dev=8:1 raid_disk=0 state=6 -> 0\n"
           "ADD_NEW_DISK /dev/md1 number=1 dev=8:17 raid_disk=1 state=0 -> 0\n" +
           RUN},
  });
}

// GET_ARRAY_INFO answering 0, for a running or read-only md1, ends with status 1 and no set-up; an
// error other than ENODEV is shown with its system text and also sets nothing up.
TEST(Assemble, ARunningArrayIsLeftAlone) {
  run_cases({
      {"already running", RAID1, MODERN + "array 1 running 8:1 8:17\n", 1,
       "/dev/md1: already running\n", START_REFUSED + "GET_ARRAY_INFO /dev/md1 -> 0\n"},
      {"read-only counts as running", RAID1, MODERN + "array 1 readonly 8:1 8:17\n", 1,
       "/dev/md1: already running\n", START_REFUSED + "GET_ARRAY_INFO /dev/md1 -> 0\n"},
      {"a state that cannot be asked", RAID1, MODERN + "fail * GET_ARRAY_INFO ENOTTY\n", 1,
       "/dev/md1: Inappropriate ioctl for device\n",
       START_REFUSED + "GET_ARRAY_INFO /dev/md1 -> ENOTTY\n"},
  });
}

// Once SET_ARRAY_INFO has succeeded, any later failure is followed by STOP_ARRAY to undo the
// partial array; EBUSY from adding sdc1, a member of the running md2, reads as "already running".
// A failed SET_ARRAY_INFO leaves nothing to stop, and a member that cannot be examined ends the
// attempt right after the refused START_ARRAY.
TEST(Assemble, AFailurePartWayStopsOnlyThisArray) {
  run_cases({
      {"a member busy in another array",
       "raiddev /dev/md1\nraid-level 1\nnr-raid-disks 2\n"
       "device /dev/sda1\nraid-disk 0\ndevice /dev/sdc1\nraid-disk 1\n",
       MODERN, 1, "/dev/md1: already running\n",
       START_REFUSED + INACTIVE + SET_VERSION_ONLY + ADD_SDA1 +
           "ADD_NEW_DISK /dev/md1 number=1 dev=8:33 raid_disk=1 state=0 -> EBUSY\n"
           "STOP_ARRAY /dev/md1 -> 0\n"},
      {"the run refused", RAID1, MODERN + "fail * RUN_ARRAY EIO\n", 1,
       "/dev/md1: Input/output error\n",
       START_REFUSED + INACTIVE + SET_VERSION_ONLY + ADD_SDA1 + ADD_SDB1 +
           "RUN_ARRAY /dev/md1 param=0,0,0 -> EIO\nSTOP_ARRAY /dev/md1 -> 0\n"},
      {"a failed stop is reported too", RAID1,
       MODERN + "fail * RUN_ARRAY EIO\nfail * STOP_ARRAY EBUSY\n", 1,
       "/dev/md1: Input/output error\n/dev/md1: Device or resource busy\n",
       START_REFUSED + INACTIVE + SET_VERSION_ONLY + ADD_SDA1 + ADD_SDB1 +
           "RUN_ARRAY /dev/md1 param=0,0,0 -> EIO\nSTOP_ARRAY /dev/md1 -> EBUSY\n"},
      {"nothing was set up: nothing to stop", RAID1, MODERN + "fail * SET_ARRAY_INFO EIO\n", 1,
       "/dev/md1: Input/output error\n",
       START_REFUSED + INACTIVE +
           "SET_ARRAY_INFO /dev/md1 version=0.90.0 ctime=0 level=0 size=0 nr_disks=0"
           " raid_disks=0 md_minor=0 not_persistent=0 utime=0 state=0 active=0 working=0"
           " failed=0 spare=0 layout=0 chunk_size=0 -> EIO\n"},
      {"a member that cannot be examined stops it before any set-up",
       RAID1 + "device /dev/nonexistent/disk\n", MODERN, 1,
       "/dev/nonexistent/disk: No such file or directory\n", START_REFUSED},
  });
}

TEST(Assemble, EachArrayOfARunCountsOnItsOwn) {
  // md2 runs already; md1 is assembled; the run reports one failure.
  const std::string config = RAID1 + "raiddev /dev/md2\nraid-level 1\ndevice /dev/sdc1\n";
  md_result result = run_md("mdup", {"-a"}, {MODERN, config});
  // Status 1 counts only md2's failure: md1 is fully assembled before md2's START_ARRAY is tried,
  // and md2's refusal does not undo it.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "/dev/md2: already running\n");
  EXPECT_EQ(result.log, VERSION_QUERY + START_REFUSED + INACTIVE + SET_VERSION_ONLY + ADD_SDA1 +
                            ADD_SDB1 + RUN + "START_ARRAY /dev/md2 8:33 -> ENOTTY\n" +
                            "GET_ARRAY_INFO /dev/md2 -> 0\n");
}

}  // namespace
