// mdup in front of the simulated driver, with member disks that are image
// files: starting arrays whose members carry version-1 superblocks, and
// creating arrays with --create. The requests, the texts and what the
// images hold afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_run.h"
#include "superblock.h"
#include "testing/run_program.h"
#include "testing/temp_dir.h"

namespace {

// The default size of each image in sectors, both for blank_disk and for the device size given to
// md_sb1_place_member in member_disk; the data_size and size expected in the Create tests are
// derived from it, so changing it changes those numbers.
constexpr uint64_t DISK_SECTORS = 32768;  // 16 MiB, sparse

// The expected log line when mdup asks the driver to start md1 from 8:1, the first member; it is
// answered ENOTTY, and mdup then sets the array up request by request.
const std::string START_REFUSED = "START_ARRAY /dev/md1 8:1 -> ENOTTY\n";
const std::string INACTIVE = "GET_ARRAY_INFO /dev/md1 -> ENODEV\n";
// RUN_ARRAY with an all-zero parameter record, the last request of every successful start or
// create below.
const std::string RUN = "RUN_ARRAY /dev/md1 param=0,0,0 -> 0\n";

// The expected SET_ARRAY_INFO line in which only the version is filled and every other field is
// zero; for example, set_version(1, 2) gives "version=1.2.0".
std::string set_version(int major, int minor) {
  return "SET_ARRAY_INFO /dev/md1 version=" + std::to_string(major) + "." +
         std::to_string(minor) +
         ".0 ctime=0 level=0 size=0 nr_disks=0 raid_disks=0 md_minor=0 not_persistent=0"
         " utime=0 state=0 active=0 working=0 failed=0 spare=0 layout=0 chunk_size=0 -> 0\n";
}

// The expected ADD_NEW_DISK line: only the device number is given, and number, raid_disk and state
// stay zero.
std::string add(const std::string& device) {
  return "ADD_NEW_DISK /dev/md1 number=0 dev=" + device + " raid_disk=0 state=0 -> 0\n";
}

// The disks of the tests, each an image in the test's directory.
struct disk {
  const char* path;
  const char* device;
};
// Entry i is backed by image_of(dir, i) through state(), so index 0 is /dev/sda1 (8:1) and index 3
// is /dev/sdd1 (8:49).
const disk DISKS[] = {{"/dev/sda1", "8:1"}, {"/dev/sdb1", "8:17"}, {"/dev/sdc1", "8:33"},
                      {"/dev/sdd1", "8:49"}};

// The image path is "disk<index>" inside the temporary directory, for example disk2 for /dev/sdc1.
std::string image_of(const temp_dir& dir, int index) { return dir / ("disk" + std::to_string(index)); }

// md0 answers the version query; md1 is the array; the four disks.
std::string state(const temp_dir& dir, const std::string& extra = "") {
  // The simulated driver's setup text; extra lines such as "array 1 running 8:1\n" are appended
  // after the four disk nodes.
  std::string text = "modern\nnode /dev/md0 9:0\nnode /dev/md1 9:1\n";
  for (int i = 0; i < 4; i++)
    text += "node " + std::string(DISKS[i].path) + " " + DISKS[i].device + " image=" +
            image_of(dir, i) + "\n";
  return text + extra;
}

// Truncating and then extending gives an image of zeros; the default is 32768 * 512 = 16777216
// bytes. A failed ASSERT returns from this function only, and the test then goes on.
void blank_disk(const temp_dir& dir, int index, uint64_t sectors = DISK_SECTORS) {
  std::string path = image_of(dir, index);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(sectors * 512)), 0);
  close(fd);
}

// Member `number` of array `uuid_byte` with version 1.`minor`, in role
// `number`, with an event count.
void member_disk(const temp_dir& dir, int index, int minor, uint8_t uuid_byte, uint32_t number,
                 uint64_t events = 10) {
  // Starts from a zeroed image, so the new superblock is the only metadata that a scan can find on
  // it.
  blank_disk(dir, index);
  md_sb1_array array;
  array.minor = minor;
  array.uuid[0] = uuid_byte;
  array.level = 1;
  array.raid_disks = 2;
  array.size = 30000;
  array.roles = {0, 1};
  // The data area starts at sector 2048 of the 32768-sector device, whatever the minor version.
  md_sb1_place place = md_sb1_place_member(minor, DISK_SECTORS, 2048);
  md_sb_block block;
  // Only the first byte of the device UUID is set, to the disk index, so each image's device UUID
  // differs.
  const uint8_t device_uuid[16] = {static_cast<uint8_t>(index)};
  // The superblock is built with the default event count; the requested count is patched in
  // afterwards.
  md_sb1_build(array, number, device_uuid, place, &block);
  // The event count lives at a fixed place of the published layout.
  memcpy(block.bytes + 200, &events, sizeof events);
  // Parsing the patched block confirms that the event count landed in the field the reader uses.
  md_sb1_fields fields = md_sb1_read(block);
  // The checksum is recomputed after the event count is changed and is stored at byte 216; without
  // this step the edited block would carry a stale checksum.
  uint32_t checksum = md_sb1_checksum(block);
  memcpy(block.bytes + 216, &checksum, sizeof checksum);
  ASSERT_EQ(fields.events, events);
  int fd = open(image_of(dir, index).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // The scan of the image's current contents is passed to md_write_member together with the new
  // block.
  md_member_scan old = md_scan_member(fd);
  ASSERT_EQ(md_write_member(fd, old, block), 0);
  close(fd);
}

// The first two devices get raid-disk 0 and 1, and any further device gets "spare-disk 0"; extra
// goes after nr-raid-disks and before the devices. With sda1, sdd1 and sdc1, sdc1 becomes the
// spare.
std::string raid1_section(const std::vector<std::string>& devices, const std::string& extra = "") {
  std::string text = "raiddev /dev/md1\nraid-level 1\nnr-raid-disks 2\n" + extra;
  for (size_t i = 0; i < devices.size(); i++)
    text += "device " + devices[i] + (i < 2 ? "\nraid-disk " + std::to_string(i) : "\nspare-disk 0") +
            "\n";
  return text;
}

struct start_case {
  const char* what;
  std::string config;
  int status;
  std::string err;
  // VERSION_QUERY is prepended by run_start, so only the requests after it are listed here.
  std::string log;  // after the version query
};

void run_start(const temp_dir& dir, const start_case& c, const std::string& extra_state = "") {
  SCOPED_TRACE(c.what);
  // mdup names only /dev/md1; it reads the driver state and the configuration text, and it must
  // print nothing on stdout.
  md_result result = run_md("mdup", {"/dev/md1"}, {state(dir, extra_state), c.config});
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.log, VERSION_QUERY + c.log);
}

TEST(StartV1, TheVersionOfTheSuperblocksAndEveryMember) {
  // Each minor version gets a fresh directory, so the images from the previous pass are not
  // reused; the SET_ARRAY_INFO line must carry 1.minor.
  for (int minor : {0, 1, 2}) {
    temp_dir dir;
    member_disk(dir, 0, minor, 0xa1, 0);
    member_disk(dir, 1, minor, 0xa1, 1);
    run_start(dir, {"both members of a version-1 RAID1",
                    raid1_section({"/dev/sda1", "/dev/sdb1"}), 0, "",
                    START_REFUSED + INACTIVE + set_version(1, minor) + add("8:1") + add("8:17") +
                        RUN});
  }
}

// Every case reuses the same four images. sdc1 and sdd1 both claim device number 1, with event
// counts 30 and 20, and sdc1 is kept whichever of the two the section names first.
TEST(StartV1, MembersThatDoNotBelongAreNamedAndLeftOut) {
  temp_dir dir;
  member_disk(dir, 0, 2, 0xa1, 0);
  member_disk(dir, 1, 2, 0xb2, 1);      // another array
  member_disk(dir, 2, 2, 0xa1, 1, 30);  // took the number of member 1
  member_disk(dir, 3, 2, 0xa1, 1, 20);  // an older holder of that number
  // The request prefix shared by the cases in which sda1 is readable: a refused START_ARRAY, an
  // inactive array and SET_ARRAY_INFO 1.2.
  const std::string two = START_REFUSED + INACTIVE + set_version(1, 2);
  std::vector<start_case> cases = {
      {"a member of another array", raid1_section({"/dev/sda1", "/dev/sdb1"}), 0,
       "/dev/md1: /dev/sdb1 left out: it belongs to another array\n", two + add("8:1") + RUN},
      {"a member that does not exist", raid1_section({"/dev/sda1", "/dev/nonexistent"}), 0,
       "/dev/md1: /dev/nonexistent left out: it cannot be read: No such file or directory\n",
       two + add("8:1") + RUN},
      {"two members with one device number: the newer stays",
       raid1_section({"/dev/sda1", "/dev/sdd1", "/dev/sdc1"}), 0,
       "/dev/md1: /dev/sdd1 left out: /dev/sdc1 has its device number and a newer superblock\n",
       two + add("8:1") + add("8:33") + RUN},
      {"the same, the newer named first", raid1_section({"/dev/sda1", "/dev/sdc1", "/dev/sdd1"}),
       0, "/dev/md1: /dev/sdd1 left out: /dev/sdc1 has its device number and a newer superblock\n",
       two + add("8:1") + add("8:33") + RUN},
      {"without the first member, no START_ARRAY: the others carry the array",
       raid1_section({"/dev/nonexistent", "/dev/sdb1"}), 0,
       "/dev/md1: /dev/nonexistent left out: it cannot be read: No such file or directory\n",
       INACTIVE + set_version(1, 2) + add("8:17") + RUN},
  };
  for (const auto& c : cases) run_start(dir, c);
}

TEST(StartV1, RefusalsBeforeAnySetUp) {
  temp_dir dir;
  member_disk(dir, 0, 1, 0xa1, 0);
  member_disk(dir, 1, 1, 0xa1, 1);
  blank_disk(dir, 2);
  // The extra state line makes GET_ARRAY_INFO answer 0, so mdup stops with status 1 and never
  // mentions the blank sdc1.
  run_start(dir, {"a running array is left alone, without a word on its members",
                  raid1_section({"/dev/sda1", "/dev/sdc1"}), 1, "/dev/md1: already running\n",
                  START_REFUSED + "GET_ARRAY_INFO /dev/md1 -> 0\n"},
            "array 1 running 8:1\n");
  // The refusal comes right after the refused START_ARRAY, before GET_ARRAY_INFO, because the
  // version-1.1 superblock on sda1 contradicts "persistent-superblock 0".
  run_start(dir, {"a section without superblocks over version-1 members",
                  raid1_section({"/dev/sda1", "/dev/sdb1"}, "persistent-superblock 0\n"), 1,
                  "/dev/md1: /dev/sda1 carries a version-1.1 superblock, but the section "
                  "describes an array without superblocks; set \"persistent-superblock 1\" to "
                  "start it from its superblocks\n",
                  START_REFUSED});
}

// --create --------------------------------------------------------------

std::vector<std::string> create_args(bool overwrite = false) {
  // When --overwrite is wanted it is inserted in front of --create.
  std::vector<std::string> args = {"--create", "/dev/md1"};
  if (overwrite) args.insert(args.begin(), "--overwrite");
  return args;
}

// The whole image is returned as bytes, so comparisons catch a change at any offset.
std::string disk_contents(const temp_dir& dir, int index) { return read_file(image_of(dir, index)); }

TEST(Create, WritesVersion12SuperblocksAndStartsTheArray) {
  temp_dir dir;
  // Disk i has 5 * i extra sectors, so disk0 (/dev/sda1) is the smallest member and the others
  // differ in data_size.
  for (int i = 0; i < 4; i++) blank_disk(dir, i, DISK_SECTORS + 5 * i);
  const std::string config =
      "raiddev /dev/md1\nraid-level 5\nnr-raid-disks 3\nnr-spare-disks 1\nchunk-size 64\n"
      "parity-algorithm left-symmetric\n"
      "device /dev/sdb1\nraid-disk 1\ndevice /dev/sda1\nraid-disk 0\n"
      "device /dev/sdc1\nraid-disk 2\ndevice /dev/sdd1\nspare-disk 0\n";
  md_result result = run_md("mdup", create_args(), {state(dir), config});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // Disks are added in the order the section lists them (sdb1, sda1, sdc1, sdd1), not in the order
  // of their raid-disk numbers.
  EXPECT_EQ(result.log, VERSION_QUERY + INACTIVE + set_version(1, 2) + add("8:17") + add("8:1") +
                            add("8:33") + add("8:49") + RUN);

  // The roles indexed by device number: sdb1 has raid-disk 1, sda1 has raid-disk 0, sdc1 has
  // raid-disk 2, and sdd1 is the spare.
  const uint16_t roles[] = {1, 0, 2, MD_ROLE_SPARE};
  const int order[] = {1, 0, 2, 3};  // the images in the order of the section
  // The first member's fields, against which the UUID of every later member is compared.
  md_sb1_fields first = {};
  for (int number = 0; number < 4; number++) {
    SCOPED_TRACE(number);
    md_member_scan scan = md_scan_member_path(image_of(dir, order[number]).c_str());
    ASSERT_EQ(scan.found.size(), 1u);
    EXPECT_EQ(scan.found[0].format, md_sb_format::v1_2);
    EXPECT_EQ(scan.found[0].fault, md_sb_fault::none);
    md_sb1_fields sb = md_sb1_read(scan.found[0].block);
    if (number == 0) first = sb;
    EXPECT_EQ(memcmp(sb.uuid, first.uuid, 16), 0);
    EXPECT_EQ(sb.name, "md1");
    EXPECT_EQ(sb.level, 5);
    // left-symmetric is stored as layout 2, and chunk-size 64 KiB becomes 128 sectors.
    EXPECT_EQ(sb.layout, 2u);
    EXPECT_EQ(sb.chunk_sectors, 128u);
    EXPECT_EQ(sb.raid_disks, 3u);
    EXPECT_EQ(sb.resync_offset, 0u);  // the kernel builds the parity
    EXPECT_EQ(sb.data_offset, 2048u);
    // The data size of each member is rounded down to 8 sectors. Image 0 gives (32768 - 2048) =
    // 30720, and image 3 gives (32783 - 2048) = 30735, which becomes 30728.
    EXPECT_EQ(sb.data_size, (DISK_SECTORS + 5 * order[number] - 2048) / 8 * 8);
    // The smallest member, in whole chunks, is what each member holds.
    EXPECT_EQ(sb.size, (DISK_SECTORS - 2048) / 128 * 128);
    EXPECT_EQ(sb.dev_number, static_cast<uint32_t>(number));
    EXPECT_EQ(sb.roles[static_cast<size_t>(number)], roles[number]);
  }
}

// Every case runs with --overwrite; the only request logged is the version query, so each refusal
// comes before the driver is asked anything about md1.
TEST(Create, TheSectionMustDescribeAnArrayThatCanBeMade) {
  temp_dir dir;
  for (int i = 0; i < 4; i++) blank_disk(dir, i);
  // A snapshot of a blank image; after all the refusals, disk0 must still match it byte for byte.
  const std::string blank = disk_contents(dir, 0);
  struct refusal {
    const char* what;
    std::string config;
    std::string err;
  } cases[] = {
      {"a level the kernel cannot build from superblocks",
       "raiddev /dev/md1\nraid-level multipath\nnr-raid-disks 1\ndevice /dev/sda1\n",
       "/dev/md1: can not create raid level -4\n"},
      {"RAID0 without persistent-superblock",
       "raiddev /dev/md1\nraid-level 0\nnr-raid-disks 1\nchunk-size 64\ndevice /dev/sda1\n",
       "/dev/md1: the section describes an array without superblocks; give "
       "\"persistent-superblock 1\" after \"raid-level\"\n"},
      {"no nr-raid-disks", "raiddev /dev/md1\nraid-level 1\ndevice /dev/sda1\n",
       "/dev/md1: nr-raid-disks must be between 1 and 27\n"},
      {"RAID5 without chunk-size",
       "raiddev /dev/md1\nraid-level 5\nnr-raid-disks 2\ndevice /dev/sda1\ndevice /dev/sdb1\n",
       "/dev/md1: chunk-size is needed for raid level 5\n"},
      {"a parity algorithm by an unknown number",
       "raiddev /dev/md1\nraid-level 5\nnr-raid-disks 2\nchunk-size 64\nparity-algorithm 7\n"
       "device /dev/sda1\ndevice /dev/sdb1\n",
       "/dev/md1: parity-algorithm 7 is not one of the four the kernel knows\n"},
      {"one role, two devices", raid1_section({"/dev/sda1", "/dev/sdb1"}) + "raid-disk 0\n",
       "/dev/md1: raid-disk 0 is given to more than one device\n"},
      {"a role without a device", raid1_section({"/dev/sda1"}),
       "/dev/md1: raid-disk 1 has no device\n"},
      {"RAID5 without two of its disks",
       "raiddev /dev/md1\nraid-level 5\nnr-raid-disks 3\nchunk-size 64\n"
       "device /dev/sda1\nraid-disk 0\ndevice /dev/sdb1\nfailed-disk 1\n"
       "device /dev/sdc1\nfailed-disk 2\n",
       "/dev/md1: raid level 5 can not do without 2 of its 3 disks\n"},
      {"a RAID0 with a device beyond its roles",
       "raiddev /dev/md1\nraid-level 0\npersistent-superblock 1\nnr-raid-disks 1\n"
       "chunk-size 64\ndevice /dev/sda1\ndevice /dev/sdb1\n",
       "/dev/md1: raid level 0 takes no spare (/dev/sdb1)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    md_result result = run_md("mdup", create_args(true), {state(dir), c.config});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.log, VERSION_QUERY);
  }
  EXPECT_EQ(disk_contents(dir, 0), blank);
}

// disk0 carries an ext2 filesystem and disk1 a version-1.0 superblock (minor 0), so both kinds of
// existing content are tested.
TEST(Create, WhatTheMembersCarryIsWrittenOverOnlyWithOverwrite) {
  temp_dir dir;
  blank_disk(dir, 0);
  blank_disk(dir, 1);
  ASSERT_TRUE(shell("mke2fs -q -F -t ext2 " + image_of(dir, 0) + " >/dev/null 2>&1"));
  member_disk(dir, 1, 0, 0xa1, 0);
  const std::string with_fs = disk_contents(dir, 0);
  const std::string with_superblock = disk_contents(dir, 1);
  const std::string config = raid1_section({"/dev/sda1", "/dev/sdb1"});

  // Without --overwrite, both members are named, the log ends at GET_ARRAY_INFO, and both images
  // stay unchanged.
  md_result refused = run_md("mdup", create_args(), {state(dir), config});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "/dev/md1: /dev/sda1 carries a signature (ext2); --overwrite writes over it\n"
            "/dev/md1: /dev/sdb1 carries a version-1.0 superblock; --overwrite writes over it\n");
  EXPECT_EQ(refused.log, VERSION_QUERY + INACTIVE);
  EXPECT_EQ(disk_contents(dir, 0), with_fs);
  EXPECT_EQ(disk_contents(dir, 1), with_superblock);

  md_result created = run_md("mdup", create_args(true), {state(dir), config});
  EXPECT_EQ(created.status, 0);
  EXPECT_EQ(created.err, "");
  EXPECT_EQ(created.log, VERSION_QUERY + INACTIVE + set_version(1, 2) + add("8:1") +
                             add("8:17") + RUN);
  // Exactly one superblock, in version 1.2 format, is found per disk, so the old version-1.0
  // superblock on disk1 is no longer found.
  for (int i = 0; i < 2; i++) {
    md_member_scan scan = md_scan_member_path(image_of(dir, i).c_str());
    ASSERT_EQ(scan.found.size(), 1u) << "disk " << i;
    EXPECT_EQ(scan.found[0].format, md_sb_format::v1_2);
  }
  // The filesystem's superblock sat in what is now the metadata area.
  EXPECT_EQ(disk_contents(dir, 0).substr(1024, 1024), std::string(1024, '\0'));
}

TEST(Create, MembersTooSmallOrTheArrayRunning) {
  temp_dir dir;
  // disk0 has only 64 sectors beyond the 2048-sector data offset used elsewhere; mdup refuses with
  // "too small".
  blank_disk(dir, 0, 2048 + 64);
  blank_disk(dir, 1);
  const std::string config = raid1_section({"/dev/sda1", "/dev/sdb1"});
  md_result small = run_md("mdup", create_args(), {state(dir), config});
  EXPECT_EQ(small.status, 1);
  EXPECT_EQ(small.err, "/dev/md1: the members are too small for an array\n");
  EXPECT_EQ(small.log, VERSION_QUERY + INACTIVE);
  // disk1 is still all zeros, so nothing was written to any member before the refusal.
  EXPECT_EQ(disk_contents(dir, 1), std::string(DISK_SECTORS * 512, '\0'));

  // A running md1 is refused at GET_ARRAY_INFO, before any member is examined.
  md_result running = run_md("mdup", create_args(), {state(dir, "array 1 running\n"), config});
  EXPECT_EQ(running.status, 1);
  EXPECT_EQ(running.err, "/dev/md1: already running\n");
  EXPECT_EQ(running.log, VERSION_QUERY + "GET_ARRAY_INFO /dev/md1 -> 0\n");
}

TEST(Create, OptionCombinations) {
  temp_dir dir;
  const std::string config = raid1_section({"/dev/sda1", "/dev/sdb1"});
  struct option_case {
    const char* what;
    std::string name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"overwrite belongs to create", "mdup", {"--overwrite", "/dev/md1"},
       "Can do --overwrite only with --create!\n"},
      {"create belongs to mdup", "mddown", {"--create", "/dev/md1"},
       "Can do --create only with mdup, naming the arrays!\n"},
      {"create needs names, not --all", "mdup", {"--create", "--all"},
       "Can do --create only with mdup, naming the arrays!\n"},
      {"create and readwrite", "mdup", {"--create", "-w", "/dev/md1"},
       "Can do --create only with mdup, naming the arrays!\n"},
      {"an array not in the file", "mdup", {"--create", "/dev/md2"},
       "device /dev/md2 is not described in config file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The program name differs per case ("mddown" in one of them); each misuse is refused after
    // the version query, with no request about md1 and nothing on stdout.
    md_result result = run_md(c.name, c.args, {state(dir), config});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.log, VERSION_QUERY);
  }
}

}  // namespace
