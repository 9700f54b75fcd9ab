// Test-only helper run inside the test VM: makes single md driver requests and
// reports the kernel's answer, builds arrays with 0.90 superblocks for the
// tests to work on, and prints an array's state.  Never installed.
//
//   md_vm_helper req NODE REQUEST [DISK]   one request; prints "REQUEST: 0" or
//                                          "REQUEST: ENAME (text)"
//   md_vm_helper create NODE LEVEL CHUNK_KIB DISK...
//                                          a new array with 0.90 superblocks,
//                                          all members active and clean
//   md_vm_helper assemble NODE DISK...     starts an array from its members'
//                                          0.90 superblocks, on one descriptor
//   md_vm_helper info NODE                 the array record, one field a line
//   md_vm_helper write1 MINOR LEVEL CHUNK_KIB DISK...
//                                          version-1.MINOR superblocks of a
//                                          new array, member i in role i, by
//                                          mdup's own superblock writer
//   md_vm_helper examine DISK...           each disk's version-1 superblock:
//                                          an identity line and a state line
//   md_vm_helper data DISK...              the data area of each version-1
//                                          member: disk, offset and length
//                                          in KiB (one process for many
//                                          disks: the checks run it often)
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <vector>

#include "superblock.h"

namespace {

// The driver's array record: eighteen 32-bit fields in the driver's order.
struct array_info {
  // The fields are passed to ioctl as is, so their order and their 32-bit width must match the
  // driver's record.
  int32_t major_version, minor_version, patch_version, ctime;
  int32_t level, size, nr_disks, raid_disks, md_minor, not_persistent;
  int32_t utime, state, active_disks, working_disks, failed_disks, spare_disks;
  int32_t layout, chunk_size;
};
// Eighteen 4-byte fields make 72 bytes; a new field or padding would break this check.
static_assert(sizeof(array_info) == 72);

struct disk_info {
  // Passed as is to ADD_NEW_DISK; five 4-byte fields make 20 bytes.
  int32_t number, major, minor, raid_disk, state;
};
static_assert(sizeof(disk_info) == 20);

struct run_param {
  // The RUN_ARRAY argument; this helper always sends it zeroed.
  int32_t personality, chunk_size, max_fault;
};
static_assert(sizeof(run_param) == 12);

struct driver_version {
  int32_t major, minor, patchlevel;
};

// cmd_create marks each disk DISK_ACTIVE | DISK_SYNC (value 6) and the array ARRAY_CLEAN.
constexpr int DISK_ACTIVE = 1 << 1;
constexpr int DISK_SYNC = 1 << 2;
constexpr int ARRAY_CLEAN = 1 << 0;

// How a request takes its argument.
enum class arg_kind { none, disk_number, version, array_record, disk_record, run_record };

struct request {
  // name is both the word accepted on the command line and the prefix of the report line; number
  // is the ioctl request, and arg chooses how cmd_req builds the argument.
  const char *name;
  unsigned long number;
  arg_kind arg;
};

// The table is searched by name in cmd_req. disk_number entries pass the dev_t value itself, and
// "none" entries pass 0.
const request requests[] = {
    {"RAID_VERSION", 0x800C0910, arg_kind::version},
    {"GET_ARRAY_INFO", 0x80480911, arg_kind::array_record},
    {"SET_ARRAY_INFO", 0x40480923, arg_kind::array_record},
    {"ADD_NEW_DISK", 0x40140921, arg_kind::disk_record},
    {"RUN_ARRAY", 0x400C0930, arg_kind::run_record},
    {"START_ARRAY", 0x931, arg_kind::disk_number},
    {"STOP_ARRAY", 0x932, arg_kind::none},
    {"STOP_ARRAY_RO", 0x933, arg_kind::none},
    {"RESTART_ARRAY_RW", 0x934, arg_kind::none},
    {"HOT_REMOVE_DISK", 0x922, arg_kind::disk_number},
    {"HOT_ADD_DISK", 0x928, arg_kind::disk_number},
    {"SET_DISK_FAULTY", 0x929, arg_kind::disk_number},
    {"HOT_GENERATE_ERROR", 0x92A, arg_kind::disk_number},
    {"STOP_MD", 0x903, arg_kind::none},
};

// Names the codes the tests expect to see; any other code prints as "E?", while strerror still
// gives its text.
const char *errno_name(int err) {
  switch (err) {
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    case ENXIO: return "ENXIO";
    case EACCES: return "EACCES";
    case EBUSY: return "EBUSY";
    case EEXIST: return "EEXIST";
    case ENODEV: return "ENODEV";
    case EINVAL: return "EINVAL";
    case ENOTTY: return "ENOTTY";
    case ENOSPC: return "ENOSPC";
    case EROFS: return "EROFS";
    case ENOSYS: return "ENOSYS";
    case EOVERFLOW: return "EOVERFLOW";
    default: return "E?";
  }
}

// On failure the error is printed on stdout, in the same form as a request answer, and the process
// exits with status 2.
int open_node(const char *path) {
  int fd = open(path, O_RDWR);
  if (fd < 0) {
    int err = errno;
    std::printf("open %s: %s (%s)\n", path, errno_name(err), std::strerror(err));
    std::exit(2);
  }
  return fd;
}

// st_rdev is the device number of the node, which the driver requests take as major and minor.
dev_t disk_number(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    std::perror(path);
    std::exit(2);
  }
  return st.st_rdev;
}

// Usable size in KiB of a member under a 0.90 superblock: the superblock
// sits in the last 64 KiB-aligned 64 KiB of the device.
int32_t size_under_superblock(const char *path) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    std::perror(path);
    std::exit(2);
  }
  // Seeking to the end gives the size of a block device as well as of a regular file.
  off_t bytes = lseek(fd, 0, SEEK_END);
  close(fd);
  int64_t sectors = bytes / 512;
  return static_cast<int32_t>(((sectors & ~int64_t{127}) - 128) / 2);
}

// stdout is flushed after every line, so each answer is written out before the next request is
// made.
void report(const char *name, int rc, int err) {
  if (rc == 0)
    std::printf("%s: 0\n", name);
  else
    std::printf("%s: %s (%s)\n", name, errno_name(err), std::strerror(err));
  std::fflush(stdout);
}

// argv[2] is the node, argv[3] the request name, and argv[4] the disk. Returning 2 makes main
// print the usage; a failed request still returns 0, because the answer is in the printed line.
int cmd_req(int argc, char **argv) {
  if (argc < 4) return 2;
  const request *req = nullptr;
  for (const request &r : requests)
    if (std::strcmp(r.name, argv[3]) == 0) req = &r;
  if (!req) {
    std::fprintf(stderr, "unknown request %s\n", argv[3]);
    return 2;
  }
  int fd = open_node(argv[2]);
  array_info array{};
  disk_info disk{};
  run_param param{};
  driver_version version{};
  // Stays -1 only if no case of the switch matches.
  int rc = -1;
  switch (req->arg) {
    case arg_kind::none:
      rc = ioctl(fd, req->number, 0UL);
      break;
    case arg_kind::disk_number:
      if (argc < 5) return 2;
      rc = ioctl(fd, req->number, static_cast<unsigned long>(disk_number(argv[4])));
      break;
    case arg_kind::version:
      rc = ioctl(fd, req->number, &version);
      break;
    case arg_kind::array_record:
      // For SET_ARRAY_INFO this is the "take the geometry from the members'
      // superblocks" form: version 0.90 and nothing else.
      array.major_version = 0;
      array.minor_version = 90;
      rc = ioctl(fd, req->number, &array);
      break;
    case arg_kind::disk_record:
      if (argc < 5) return 2;
      // Only the device's major and minor are filled; number, raid_disk and state stay zero.
      disk.major = static_cast<int32_t>(major(disk_number(argv[4])));
      disk.minor = static_cast<int32_t>(minor(disk_number(argv[4])));
      rc = ioctl(fd, req->number, &disk);
      break;
    case arg_kind::run_record:
      rc = ioctl(fd, req->number, &param);
      break;
  }
  // errno is saved right after the ioctl, before any printing can change it.
  int err = errno;
  report(req->name, rc, err);
  if (rc == 0 && req->arg == arg_kind::version)
    std::printf("version %d.%d.%d\n", version.major, version.minor, version.patchlevel);
  // GET_ARRAY_INFO is told apart from SET_ARRAY_INFO by its number, because both take an array
  // record.
  if (rc == 0 && req->arg == arg_kind::array_record && req->number == 0x80480911)
    std::printf("level %d raid_disks %d\n", array.level, array.raid_disks);
  return 0;
}

// SET_ARRAY_INFO, ADD_NEW_DISK for each disk and RUN_ARRAY on one
// descriptor, reporting each answer; 0 when the array runs.
int set_up_array(int fd, array_info& array, std::vector<disk_info>& disks) {
  int rc = ioctl(fd, 0x40480923, &array);
  report("SET_ARRAY_INFO", rc, errno);
  if (rc != 0) return 1;
  for (disk_info& disk : disks) {
    rc = ioctl(fd, 0x40140921, &disk);
    report("ADD_NEW_DISK", rc, errno);
    if (rc != 0) return 1;
  }
  run_param param{};
  rc = ioctl(fd, 0x400C0930, &param);
  report("RUN_ARRAY", rc, errno);
  return rc == 0 ? 0 : 1;
}

// argv[3] is the level, argv[4] the chunk in KiB, and argv[5] onward the disks. Disk i gets number
// i and role i, and every disk counts as active and working.
int cmd_create(int argc, char **argv) {
  if (argc < 6) return 2;
  int fd = open_node(argv[2]);
  int members = argc - 5;
  array_info array{};
  array.major_version = 0;
  array.minor_version = 90;
  array.level = std::atoi(argv[3]);
  // The array size comes from the first disk alone, in KiB.
  array.size = size_under_superblock(argv[5]);
  array.nr_disks = members;
  array.raid_disks = members;
  array.md_minor = static_cast<int32_t>(minor(disk_number(argv[2])));
  array.state = ARRAY_CLEAN;
  array.active_disks = members;
  array.working_disks = members;
  // The chunk size goes to the driver in bytes: 64 becomes 65536.
  array.chunk_size = std::atoi(argv[4]) * 1024;
  std::vector<disk_info> disks;
  for (int i = 0; i < members; ++i) {
    dev_t dev = disk_number(argv[5 + i]);
    disks.push_back({i, static_cast<int32_t>(major(dev)), static_cast<int32_t>(minor(dev)), i,
                     DISK_ACTIVE | DISK_SYNC});
  }
  return set_up_array(fd, array, disks);
}

// Only version 0.90 and each disk's major and minor are sent. As in cmd_req, the geometry is left
// for the driver to take from the members' superblocks.
int cmd_assemble(int argc, char **argv) {
  if (argc < 4) return 2;
  int fd = open_node(argv[2]);
  array_info array{};
  array.major_version = 0;
  array.minor_version = 90;
  std::vector<disk_info> disks;
  for (int i = 3; i < argc; ++i) {
    dev_t dev = disk_number(argv[i]);
    disk_info disk{};
    disk.major = static_cast<int32_t>(major(dev));
    disk.minor = static_cast<int32_t>(minor(dev));
    disks.push_back(disk);
  }
  return set_up_array(fd, array, disks);
}

int cmd_info(int argc, char **argv) {
  if (argc < 3) return 2;
  int fd = open_node(argv[2]);
  array_info array{};
  // On failure the answer is printed in the "NAME: ENAME (text)" form, and the command returns 1.
  if (ioctl(fd, 0x80480911, &array) != 0) {
    int err = errno;
    report("GET_ARRAY_INFO", -1, err);
    return 1;
  }
  std::printf("version %d.%d level %d raid_disks %d nr_disks %d not_persistent %d\n",
              array.major_version, array.minor_version, array.level, array.raid_disks,
              array.nr_disks, array.not_persistent);
  std::printf("active %d working %d failed %d spare %d chunk %d\n", array.active_disks,
              array.working_disks, array.failed_disks, array.spare_disks, array.chunk_size);
  return 0;
}

// Two lowercase hex digits per byte; pair holds three bytes to make room for the terminating NUL.
std::string hex(const uint8_t *bytes, size_t length) {
  std::string text;
  char pair[3];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

// argv[2] is the minor version, argv[3] the level, argv[4] the chunk in KiB, and argv[5] onward
// the members. Member i gets device number i and role i.
int cmd_write1(int argc, char **argv) {
  if (argc < 6) return 2;
  md_sb1_array array;
  array.minor = std::atoi(argv[2]);
  array.level = std::atoi(argv[3]);
  // KiB become 512-byte sectors: 64 becomes 128.
  array.chunk_sectors = static_cast<uint32_t>(std::atoi(argv[4]) * 2);
  array.layout = array.level == 5 ? 2 : 0;  // left-symmetric
  array.raid_disks = static_cast<uint32_t>(argc - 5);
  array.name = "helper";
  array.ctime = 1700000000;
  // Only levels of 0 or below are written as already in sync.
  array.in_sync = array.level <= 0;
  if (md_random_uuid(array.uuid) != 0) return 1;
  std::vector<md_member_scan> scans;
  std::vector<md_sb1_place> places;
  // The array size is rounded to whole chunks, or to 8 sectors when there is no chunk.
  uint64_t unit = array.chunk_sectors ? array.chunk_sectors : 8;
  array.size = UINT64_MAX;
  // Every member is scanned and placed before any is written, so the size is the minimum over all
  // of them. For example, a data_size of 30725 with a unit of 128 gives 30720. A scan error
  // returns before anything is written.
  for (int i = 5; i < argc; ++i) {
    scans.push_back(md_scan_member_path(argv[i]));
    if (scans.back().error) return 1;
    places.push_back(md_sb1_place_member(array.minor, scans.back().sectors,
                                         md_sb1_default_data_offset(scans.back().sectors)));
    array.size = std::min(array.size, places.back().data_size / unit * unit);
    array.roles.push_back(static_cast<uint16_t>(i - 5));
  }
  for (int i = 5; i < argc; ++i) {
    // For level 0, each member's data size is cut to the common array size.
    if (array.level == 0) places[i - 5].data_size = array.size;
    uint8_t device_uuid[16];
    if (md_random_uuid(device_uuid) != 0) return 1;
    md_sb_block block;
    md_sb1_build(array, static_cast<uint32_t>(i - 5), device_uuid, places[i - 5], &block);
    // On Linux, O_EXCL on a block device makes the open fail while another exclusive holder has
    // it. A failure stops the loop, and the members before it keep their new superblocks.
    int fd = open(argv[i], O_RDWR | O_EXCL);
    int error = fd < 0 ? errno : md_write_member(fd, scans[i - 5], block);
    if (fd >= 0) close(fd);
    if (error) {
      std::printf("write1 %s: %s\n", argv[i], std::strerror(error));
      return 1;
    }
  }
  return 0;
}

// The first version-1 superblock on the disk without fault, or null.
const md_sb_found *version1(const md_member_scan &scan) {
  // Any format other than 0.90 counts as version 1, and superblocks with a fault are passed over.
  for (const md_sb_found &found : scan.found)
    if (found.format != md_sb_format::v0_90 && found.fault == md_sb_fault::none) return &found;
  return nullptr;
}

// Every disk is examined even after one without a superblock; the status is 1 if any disk lacked
// one.
int cmd_examine(int argc, char **argv) {
  if (argc < 3) return 2;
  int status = 0;
  for (int i = 2; i < argc; ++i) {
    md_member_scan scan = md_scan_member_path(argv[i]);
    const md_sb_found *found = version1(scan);
    if (!found) {
      std::printf("no version-1 superblock on %s\n", argv[i]);
      status = 1;
      continue;
    }
    md_sb1_fields sb = md_sb1_read(found->block);
    std::printf("identity %s uuid=%s name=%s ctime=%llu level=%d layout=%u chunk=%u "
                "raid_disks=%u size=%llu data_offset=%llu data_size=%llu super_offset=%llu "
                "dev_number=%u device_uuid=%s\n",
                md_sb_format_name(found->format), hex(sb.uuid, 16).c_str(), sb.name.c_str(),
                static_cast<unsigned long long>(sb.ctime), sb.level, sb.layout,
                sb.chunk_sectors, sb.raid_disks, static_cast<unsigned long long>(sb.size),
                static_cast<unsigned long long>(sb.data_offset),
                static_cast<unsigned long long>(sb.data_size),
                static_cast<unsigned long long>(sb.super_offset), sb.dev_number,
                hex(sb.device_uuid, 16).c_str());
    // When the device number is outside the roles table, the fixed value 0xfffe is printed.
    unsigned role = sb.dev_number < sb.roles.size() ? sb.roles[sb.dev_number] : 0xfffe;
    std::printf("state events=%llu role=%u\n", static_cast<unsigned long long>(sb.events), role);
  }
  return status;
}

// Sectors are halved to KiB, so a data offset of 2048 sectors prints as 1024. The command stops
// with 1 at the first disk without a usable version-1 superblock, after printing the lines for the
// disks before it.
int cmd_data(int argc, char **argv) {
  if (argc < 3) return 2;
  for (int i = 2; i < argc; ++i) {
    md_member_scan scan = md_scan_member_path(argv[i]);
    const md_sb_found *found = version1(scan);
    if (!found) return 1;
    md_sb1_fields sb = md_sb1_read(found->block);
    std::printf("%s %llu %llu\n", argv[i], static_cast<unsigned long long>(sb.data_offset / 2),
                static_cast<unsigned long long>(sb.data_size / 2));
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // An unknown or missing command, or too few arguments, leaves the status at 2, which prints the
  // usage on stderr and is the exit status.
  std::string command = argc > 1 ? argv[1] : "";
  int status = 2;
  if (command == "req") status = cmd_req(argc, argv);
  if (command == "create") status = cmd_create(argc, argv);
  if (command == "assemble") status = cmd_assemble(argc, argv);
  if (command == "info") status = cmd_info(argc, argv);
  if (command == "write1") status = cmd_write1(argc, argv);
  if (command == "examine") status = cmd_examine(argc, argv);
  if (command == "data") status = cmd_data(argc, argv);
  if (status == 2)
    std::fprintf(stderr,
                 "usage: md_vm_helper req NODE REQUEST [DISK] | create NODE LEVEL CHUNK_KIB "
                 "DISK... | assemble NODE DISK... | info NODE | write1 MINOR LEVEL CHUNK_KIB DISK... | "
                 "examine DISK... | data DISK...\n");
  return status;
}
