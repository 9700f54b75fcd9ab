// Creating an array from its configuration section: version-1.2
// superblocks written on the members, then the array started, so that the
// kernel builds its redundancy. Every check comes before the first write.
#include <blkid.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "md_array.h"
#include "startup.h"
#include "superblock.h"

namespace {

// The superblock minor version: it is the array record's minor, the first argument of
// md_sb1_place_member and the minor_version handed to the driver, so it must be the same in all
// three for the 1.2 layout to be read back.
constexpr int CREATE_MINOR = 2;

// A member that gets a superblock: every device of the section but those
// marked failed.
struct new_member {
  const char* path;
  uint16_t role;  // its place in the array, or MD_ROLE_SPARE
  // Left 0 until examine_members copies st_rdev from stat; md_create_configured later splits it
  // into major and minor for the driver.
  dev_t device = 0;
  // -1 until examine_members opens the device; close_members closes it and sets it back to -1.
  int fd = -1;
  // md_scan_member fills this once the device is open: its size in sectors and any superblocks
  // found, which are reused for placement and writing.
  md_member_scan scan = {};
  // Set by plan_geometry; the level-0 case then trims data_size to the common array size.
  md_sb1_place place = {};
};

// Linear (-1) and striped (0) arrays have no redundancy, so they take no spares and tolerate no
// missing disk.
bool has_redundancy(int32_t level) { return level == 1 || level == 4 || level == 5; }
bool has_chunks(int32_t level) { return level == 0 || level == 4 || level == 5; }

// The members and their roles as the section gives them. 0, or 1 after
// a report.
int plan_members(const md_cfg_entry* entry, std::vector<new_member>* members) {
  const char* md_name = entry->md_name;
  const mdu_array_info_t& config = entry->array;
  const int32_t level = config.level;
  if (level != -1 && level != 0 && level != 1 && level != 4 && level != 5) {
    fprintf(stderr, translate("%s: can not create raid level %d\n"), md_name, level);
    return 1;
  }
  if (config.not_persistent) {
    fprintf(stderr, translate("%s: the section describes an array without superblocks; give "
                              "\"persistent-superblock 1\" after \"raid-level\"\n"),
            md_name);
    return 1;
  }
  // This bound keeps every role a valid index into holders below, since roles are checked against
  // raid_disks before indexing.
  if (config.raid_disks < 1 || config.raid_disks > MD_SB_DISKS) {
    fprintf(stderr, translate("%s: nr-raid-disks must be between 1 and %d\n"), md_name,
            MD_SB_DISKS);
    return 1;
  }
  if (has_chunks(level) && config.chunk_size <= 0) {
    fprintf(stderr, translate("%s: chunk-size is needed for raid level %d\n"), md_name, level);
    return 1;
  }
  // Only layouts 0 to 3 pass; other levels ignore layout, and plan_geometry writes 0 for them.
  if (level == 5 && (config.layout < 0 || config.layout > 3)) {
    fprintf(stderr, translate("%s: parity-algorithm %d is not one of the four the kernel "
                              "knows\n"),
            md_name, config.layout);
    return 1;
  }

  // Each role needs exactly one device, working or failed.
  std::vector<int> holders(static_cast<size_t>(config.raid_disks), 0);
  int missing = 0;
  // Also bounded by MD_SB_DISKS, because disks and disk_name hold only that many entries whatever
  // nr_disks says.
  for (int i = 0; i < config.nr_disks && i < MD_SB_DISKS; i++) {
    int32_t role = entry->disks[i].raid_disk;
    bool failed = entry->disks[i].state & MD_DISK_FAULTY;
    // With raid_disks 3, a working device with role 3 is a spare; a failed one with role 3 is
    // refused just below.
    bool spare = role >= config.raid_disks && !failed;
    if (role < 0 || (failed && role >= config.raid_disks)) {
      fprintf(stderr, translate("%s: %s has no role in the array\n"), md_name,
              entry->disk_name[i]);
      return 1;
    }
    if (spare && !has_redundancy(level)) {
      fprintf(stderr, translate("%s: raid level %d takes no spare (%s)\n"), md_name, level,
              entry->disk_name[i]);
      return 1;
    }
    // The post-increment lets the first holder of a role see 0 and pass, while a second sees 1 and
    // is refused; failed devices count as holders too.
    if (!spare && holders[static_cast<size_t>(role)]++ > 0) {
      fprintf(stderr, translate("%s: raid-disk %d is given to more than one device\n"), md_name,
              role);
      return 1;
    }
    // A failed device fills its role but gets no superblock and is not a member; it only adds to
    // the missing count.
    if (failed)
      missing++;
    else
      members->push_back({entry->disk_name[i], spare ? MD_ROLE_SPARE : static_cast<uint16_t>(role)});
  }
  for (int32_t role = 0; role < config.raid_disks; role++) {
    if (holders[static_cast<size_t>(role)] == 0) {
      fprintf(stderr, translate("%s: raid-disk %d has no device\n"), md_name, role);
      return 1;
    }
  }
  // A mirror of 3 disks tolerates 2 missing; levels 4 and 5 tolerate 1; linear and striped arrays
  // tolerate none. So a 4-disk level 5 with 2 failed is refused (2 > 1).
  int tolerated = level == 1 ? config.raid_disks - 1 : has_redundancy(level) ? 1 : 0;
  if (missing > tolerated) {
    fprintf(stderr, translate("%s: raid level %d can not do without %d of its %d disks\n"),
            md_name, level, missing, config.raid_disks);
    return 1;
  }
  return 0;
}

// What holds a disk that cannot be opened exclusively: an array, a mount.
void report_in_use(const char* md_name, const new_member& member) {
  char path[96];
  snprintf(path, sizeof path, "/sys/dev/block/%u:%u/holders", major(member.device),
           minor(member.device));
  if (DIR* holders = opendir(path)) {
    std::string holder;
    // With several holders, the last name readdir returns is the one reported.
    while (dirent* entry = readdir(holders))
      if (entry->d_name[0] != '.') holder = entry->d_name;
    closedir(holders);
    if (!holder.empty()) {
      fprintf(stderr, translate("%s: %s is in use by %s\n"), md_name, member.path,
              holder.c_str());
      return;
    }
  }
  char wanted[32];
  snprintf(wanted, sizeof wanted, "%u:%u", major(member.device), minor(member.device));
  if (FILE* mounts = fopen("/proc/self/mountinfo", "r")) {
    char line[4096];
    while (fgets(line, sizeof line, mounts)) {
      char device[32], mount_point[2048];
      // In mountinfo the third field is the device's major:minor and the fifth is the mount point;
      // the widths match the buffers.
      if (sscanf(line, "%*s %*s %31s %*s %2047s", device, mount_point) == 2 &&
          strcmp(device, wanted) == 0) {
        fclose(mounts);
        fprintf(stderr, translate("%s: %s is mounted on %s\n"), md_name, member.path,
                mount_point);
        return;
      }
    }
    fclose(mounts);
  }
  fprintf(stderr, translate("%s: %s is in use\n"), md_name, member.path);
}

// The filesystem, partition table or other signature blkid finds on the
// disk, "" for none; md superblocks are looked for on their own.
std::string signature(int fd) {
  blkid_probe probe = blkid_new_probe();
  if (!probe) return "";
  std::string found;
  if (blkid_probe_set_device(probe, fd, 0, 0) == 0) {
    blkid_probe_enable_partitions(probe, 1);
    // blkid_do_safeprobe gives 0 for one result, 1 for nothing, -2 when results conflict and -1 on
    // error; only 0 and -2 yield a name.
    int result = blkid_do_safeprobe(probe);
    const char* type = nullptr;
    if (result == 0 && (blkid_probe_lookup_value(probe, "TYPE", &type, nullptr) == 0 ||
                        blkid_probe_lookup_value(probe, "PTTYPE", &type, nullptr) == 0))
      found = type;
    else if (result == -2)
      found = "ambivalent";
  }
  blkid_free_probe(probe);
  // md superblocks are dropped here because examine_members reports them from the scan with their
  // version.
  return found == "linux_raid_member" ? "" : found;
}

// Opens every member exclusively and looks at what it carries. 0, or 1
// after reporting every member that stands in the way.
int examine_members(const char* md_name, bool overwrite, std::vector<new_member>* members) {
  // Stays 0 until a member is refused; the loop goes on after that, so one run reports every
  // member in the way.
  int refused = 0;
  for (new_member& member : *members) {
    struct stat st;
    if (stat(member.path, &st) != 0) {
      report_system_error(member.path, errno);
      refused = 1;
      continue;
    }
    if (!S_ISBLK(st.st_mode)) {
      fprintf(stderr, translate("%s: %s is not a block device\n"), md_name, member.path);
      refused = 1;
      continue;
    }
    member.device = st.st_rdev;
    // Only members before this one are compared, so each repeat is reported once, at its later
    // occurrence.
    for (const new_member& other : *members) {
      if (&other == &member) break;
      if (other.device == member.device) {
        fprintf(stderr, translate("%s: %s is named twice\n"), md_name, member.path);
        refused = 1;
      }
    }
    // Exclusive: the kernel refuses it while the disk is mounted or held by
    // an array, and nobody else can claim it until it is closed.
    member.fd = open(member.path, O_RDWR | O_EXCL | O_CLOEXEC);
    if (member.fd < 0) {
      if (errno == EBUSY)
        report_in_use(md_name, member);
      else
        report_system_error(member.path, errno);
      refused = 1;
      continue;
    }
    member.scan = md_scan_member(member.fd);
    if (member.scan.error) {
      report_system_error(member.path, member.scan.error);
      refused = 1;
      continue;
    }
    // With --overwrite, only existence, type, exclusive opening and a readable scan are required.
    if (overwrite) continue;
    if (!member.scan.found.empty()) {
      fprintf(stderr, translate("%s: %s carries a version-%s superblock; --overwrite writes over "
                                "it\n"),
              md_name, member.path, md_sb_format_name(member.scan.found[0].format));
      refused = 1;
    }
    std::string type = signature(member.fd);
    if (!type.empty()) {
      fprintf(stderr, translate("%s: %s carries a signature (%s); --overwrite writes over it\n"),
              md_name, member.path, type.c_str());
      refused = 1;
    }
  }
  return refused;
}

// The array-wide fields and each member's place. 0, or 1 after a report.
int plan_geometry(const md_cfg_entry* entry, std::vector<new_member>* members,
                  md_sb1_array* array) {
  const mdu_array_info_t& config = entry->array;
  uint64_t smallest = UINT64_MAX;
  for (const new_member& member : *members) smallest = std::min(smallest, member.scan.sectors);
  // One data offset from the smallest member, applied to every member.
  uint64_t data_offset = md_sb1_default_data_offset(smallest);

  array->minor = CREATE_MINOR;
  array->level = config.level;
  array->raid_disks = static_cast<uint32_t>(config.raid_disks);
  // chunk_size is in bytes; 65536 gives 128 sectors.
  array->chunk_sectors = has_chunks(config.level) ? static_cast<uint32_t>(config.chunk_size) / 512 : 0;
  array->layout = config.level == 5 ? static_cast<uint32_t>(config.layout) : 0;
  // Redundant levels start marked out of sync, so the kernel rebuilds their redundancy once the
  // array runs.
  array->in_sync = !has_redundancy(config.level);
  // Every member, spares too, holds as much as the smallest, in whole chunks.
  uint64_t unit = array->chunk_sectors ? array->chunk_sectors : 8;
  array->size = UINT64_MAX;
  for (new_member& member : *members) {
    member.place = md_sb1_place_member(CREATE_MINOR, member.scan.sectors, data_offset);
    array->size = std::min(array->size, member.place.data_size / unit * unit);
  }
  // Refused below one unit or 128 sectors (64 KiB).
  if (array->size < unit || array->size < 128) {
    fprintf(stderr, translate("%s: the members are too small for an array\n"), entry->md_name);
    return 1;
  }
  // Striped members of equal size keep the array in one zone of stripes.
  if (config.level == 0)
    for (new_member& member : *members) member.place.data_size = array->size;

  const char* slash = strrchr(entry->md_name, '/');
  // "/dev/md0" is recorded as "md0"; a name without a slash is kept whole.
  array->name = slash ? slash + 1 : entry->md_name;
  array->ctime = static_cast<uint64_t>(time(nullptr));
  // Roles follow members' order, which is the device number write_superblocks gives each member,
  // so role table index and superblock number agree.
  for (const new_member& member : *members) array->roles.push_back(member.role);
  if (int error = md_random_uuid(array->uuid)) {
    report_system_error(entry->md_name, error);
    return 1;
  }
  return 0;
}

int write_superblocks(const char* md_name, const md_sb1_array& array,
                      const std::vector<new_member>& members) {
  for (size_t number = 0; number < members.size(); number++) {
    const new_member& member = members[number];
    uint8_t device_uuid[16];
    // Each member gets its own random device UUID; the array UUID is shared from plan_geometry.
    int error = md_random_uuid(device_uuid);
    md_sb_block block;
    if (!error) {
      md_sb1_build(array, static_cast<uint32_t>(number), device_uuid, member.place, &block);
      error = md_write_member(member.fd, member.scan, block);
    }
    if (error) {
      fprintf(stderr, translate("%s: writing the superblock on %s failed: %s\n"), md_name,
              member.path, strerror(error));
      // Returns at the first failure; superblocks written on earlier members stay on them.
      return 1;
    }
  }
  return 0;
}

void close_members(std::vector<new_member>* members) {
  for (new_member& member : *members) {
    if (member.fd >= 0) close(member.fd);
    member.fd = -1;
  }
}

}  // namespace

int md_create_configured(const md_cfg_entry* entry, bool overwrite) {
  const char* md_name = entry->md_name;
  std::vector<new_member> members;
  // The section is checked before the array node is opened, so a bad section touches no device.
  if (plan_members(entry, &members)) return 1;

  // md_open and md_check_device end the process themselves on failure, so fd is a valid md node
  // from here on.
  int fd = md_open(md_name);
  md_check_device(fd, md_name);
  if (md_refuse_running(fd, md_name)) {
    close(fd);
    return 1;
  }

  md_sb1_array array;
  int result = examine_members(md_name, overwrite, &members);
  // Each step runs only when the steps before it returned 0, so nothing is written unless every
  // member passed.
  if (!result) result = plan_geometry(entry, &members, &array);
  if (!result) result = write_superblocks(md_name, array, members);
  // The kernel claims the members for itself when they are added.
  close_members(&members);
  // Only device numbers are passed per member; the version tells the driver to read 1.2
  // superblocks for the rest.
  if (!result) {
    mdu_array_info_t version = {};
    version.major_version = 1;
    version.minor_version = CREATE_MINOR;
    std::vector<mdu_disk_info_t> disks;
    for (const new_member& member : members) {
      mdu_disk_info_t info = {};
      info.major = static_cast<int32_t>(major(member.device));
      info.minor = static_cast<int32_t>(minor(member.device));
      disks.push_back(info);
    }
    // On failure md_run_members stops the part-built array again; the superblocks already written
    // stay on the members.
    result = md_run_members(fd, md_name, version, std::move(disks));
  }
  close(fd);
  return result;
}
