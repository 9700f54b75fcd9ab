// Hot-adding a disk to a running array with version-1 superblocks. The
// driver takes such a disk only with ADD_NEW_DISK, and only when it already
// carries a superblock of the array; it never writes one from nothing. A
// disk without one gets a superblock made from a working member's first.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "md_array.h"
#include "startup.h"
#include "superblock.h"

namespace {

// The driver numbers a version-1 array's members by the device numbers
// their superblocks record, which stay below the size of the role table.
constexpr int32_t HIGHEST_DEVICE_NUMBER = 1920;

struct array_member {
  int32_t number;  // the device number its superblock records
  dev_t device;
  int32_t state;
};

// The members the driver holds, asked one device number after another
// until all of them are found.
int list_members(int fd, int32_t count, std::vector<array_member>* members) {
  for (int32_t number = 0; number < HIGHEST_DEVICE_NUMBER &&
                           static_cast<int32_t>(members->size()) < count;
       number++) {
    mdu_disk_info_t info = {};
    info.number = number;
    if (ioctl(fd, GET_DISK_INFO, &info) != 0) return errno;
    if (info.major == 0 && info.minor == 0) continue;
    members->push_back({number, makedev(info.major, info.minor), info.state});
  }
  return 0;
}

// The node of a block device in /dev, by the kernel's name for it.
std::string device_node(dev_t device) {
  char path[96];
  snprintf(path, sizeof path, "/sys/dev/block/%u:%u/uevent", major(device), minor(device));
  int uevent = open(path, O_RDONLY | O_CLOEXEC);
  if (uevent < 0) return "";
  char text[512] = {};
  ssize_t got = read(uevent, text, sizeof text - 1);
  close(uevent);
  if (got <= 0) return "";
  const char* name = strstr(text, "DEVNAME=");
  if (!name) return "";
  name += strlen("DEVNAME=");
  std::string node = "/dev/" + std::string(name, strcspn(name, "\n"));
  struct stat st;
  if (stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device) return "";
  return node;
}

// The superblock of a member in sync, as it is on the disk now.
bool working_superblock(const std::vector<array_member>& members, md_sb_format format,
                        md_sb_found* working) {
  for (const array_member& member : members) {
    if ((member.state & MD_DISK_FAULTY) || !(member.state & MD_DISK_SYNC)) continue;
    std::string node = device_node(member.device);
    if (node.empty()) continue;
    md_member_scan scan = md_scan_member_path(node.c_str());
    for (const md_sb_found& found : scan.found) {
      if (found.format == format && found.fault == md_sb_fault::none) {
        *working = found;
        return true;
      }
    }
  }
  return false;
}

bool number_taken(const std::vector<array_member>& members, uint32_t number) {
  return std::any_of(members.begin(), members.end(), [&](const array_member& member) {
    return static_cast<uint32_t>(member.number) == number;
  });
}

// Writes a superblock for `disk` that makes it a spare of the array.
// 0, or 1 after a report; nothing is written on a refusal.
int prepare_disk(const char* md_name, const char* disk, const md_member_scan& scan,
                 const md_sb_found& working, const std::vector<array_member>& members,
                 uint32_t raid_disks) {
  // Numbers from the count of roles up, as the kernel gives disks it adds
  // itself: the numbers below stay with the array's first members, whose
  // superblocks may still be around.
  uint32_t number = raid_disks;
  while (number_taken(members, number)) number++;
  uint8_t device_uuid[16];
  if (int error = md_random_uuid(device_uuid)) {
    md_report_hot_add_failure(md_name, error);
    return 1;
  }
  md_sb_block block;
  uint64_t needed = 0, usable = 0;
  switch (md_sb1_for_new_member(working.block, number, device_uuid, scan.sectors, &block,
                                &needed, &usable)) {
    case md_sb1_refusal::none:
      break;
    case md_sb1_refusal::too_small:
      fprintf(stderr, translate("%s: can not hot-add disk: %s is too small: %llu KiB usable, "
                                "the array needs %llu KiB\n"),
              md_name, disk, static_cast<unsigned long long>(usable / 2),
              static_cast<unsigned long long>(needed / 2));
      return 1;
    case md_sb1_refusal::unsupported_features:
      fprintf(stderr, translate("%s: can not hot-add disk: the array uses features a new "
                                "member cannot be prepared for\n"),
              md_name);
      return 1;
  }

  // Held exclusively while it is written: a disk that is mounted or in
  // another array is refused here.
  int disk_fd = open(disk, O_RDWR | O_EXCL | O_CLOEXEC);
  if (disk_fd < 0) {
    md_report_hot_add_failure(md_name, errno);
    return 1;
  }
  int error = md_write_member(disk_fd, scan, block);
  close(disk_fd);
  if (error) {
    fprintf(stderr, translate("%s: can not hot-add disk: writing the superblock on %s failed: "
                              "%s\n"),
            md_name, disk, strerror(error));
    return 1;
  }
  return 0;
}

}  // namespace

int md_hot_add_v1(int fd, const char* disk, dev_t device, const char* md_name) {
  mdu_array_info_t array = {};
  std::vector<array_member> members;
  int error = 0;
  if (ioctl(fd, GET_ARRAY_INFO, &array) != 0)
    error = errno;
  else if (array.major_version != 1)
    error = EINVAL;
  else
    error = list_members(fd, array.nr_disks, &members);
  if (error) {
    md_report_hot_add_failure(md_name, error);
    return 1;
  }

  // A current member is left to the driver's answer.
  bool member = std::any_of(members.begin(), members.end(),
                            [&](const array_member& m) { return m.device == device; });
  if (!member) {
    md_sb_format format = md_sb_format_v1(array.minor_version);
    md_sb_found working{format};
    if (!working_superblock(members, format, &working)) {
      fprintf(stderr, translate("%s: can not hot-add disk: no working member to copy the "
                                "superblock from\n"),
              md_name);
      return 1;
    }
    md_member_scan scan = md_scan_member_path(disk);
    if (scan.error) {
      fprintf(stderr, translate("%s: can not hot-add disk: %s: %s\n"), md_name, disk,
              strerror(scan.error));
      return 1;
    }
    // A former member keeps its superblock and its device number, unless
    // another member has that number now.
    const md_sb_found* own = md_sb_valid(scan, format, working.uuid);
    bool keeps = own && !number_taken(members, md_sb1_read(own->block).dev_number);
    if (!keeps && prepare_disk(md_name, disk, scan, working, members,
                               static_cast<uint32_t>(array.raid_disks)))
      return 1;
  }

  mdu_disk_info_t info = {};
  info.major = static_cast<int32_t>(major(device));
  info.minor = static_cast<int32_t>(minor(device));
  if (ioctl(fd, ADD_NEW_DISK, &info) == 0) return 0;
  md_report_hot_add_failure(md_name, errno);
  return 1;
}
