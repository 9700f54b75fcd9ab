// Starting a configured array member by member, on drivers that no longer
// start arrays from one member: the members' superblocks decide how.
#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <utility>

#include "md_array.h"
#include "member_choice.h"
#include "startup.h"

namespace {

// A member of the section that is not marked failed.
struct config_member {
  int index;          // its "device" line in the section, from 0
  const char* path;
  int raid_disk;
  int stat_error;     // errno of examining the path, or 0
  dev_t device;
  md_member_scan scan;
};

// Every member's device number and superblocks, taken before the first
// request so that a refusal leaves the array untouched.
std::vector<config_member> examine_members(const md_cfg_entry* entry) {
  std::vector<config_member> members;
  for (int i = 0; i < entry->array.nr_disks && i < MD_SB_DISKS; i++) {
    if (entry->disks[i].state & MD_DISK_FAULTY) continue;
    config_member member{i, entry->disk_name[i], entry->disks[i].raid_disk, 0, 0, {}};
    struct stat st;
    if (stat(member.path, &st) != 0) {
      member.stat_error = errno;
    } else {
      member.device = st.st_rdev;
      member.scan = md_scan_member_path(member.path);
    }
    members.push_back(std::move(member));
  }
  return members;
}

mdu_disk_info_t disk_record(dev_t device) {
  mdu_disk_info_t info = {};
  info.major = static_cast<int32_t>(major(device));
  info.minor = static_cast<int32_t>(minor(device));
  return info;
}

}  // namespace

int md_refuse_running(int fd, const char* md_name) {
  mdu_array_info_t current = {};
  if (ioctl(fd, GET_ARRAY_INFO, &current) == 0) {
    fprintf(stderr, "%s: already running\n", md_name);
    return 1;
  }
  if (errno != ENODEV) {
    report_system_error(md_name, errno);
    return 1;
  }
  return 0;
}

namespace {

void report_left_out(const char* md_name, const config_member& member,
                     const md_array_choice& choice) {
  md_member_fit fit = md_fit_member(member.stat_error ? nullptr : &member.scan, choice);
  const md_sb_found* found = fit.found;
  auto sector = [](uint64_t value) { return static_cast<unsigned long long>(value); };
  switch (fit.misfit) {
    case md_misfit::none:
      break;
    case md_misfit::unreadable:
      fprintf(stderr, translate("%s: %s left out: it cannot be read: %s\n"), md_name, member.path,
              strerror(member.stat_error ? member.stat_error : member.scan.error));
      break;
    case md_misfit::no_superblock:
      fprintf(stderr, translate("%s: %s left out: it carries no superblock\n"), md_name,
              member.path);
      break;
    case md_misfit::other_version:
      fprintf(stderr, translate("%s: %s left out: it carries a version-%s superblock, the array "
                                "has version %s\n"),
              md_name, member.path, md_sb_format_name(found->format),
              md_sb_format_name(choice.format));
      break;
    case md_misfit::other_array:
      fprintf(stderr, translate("%s: %s left out: it belongs to another array\n"), md_name,
              member.path);
      break;
    case md_misfit::faulty_superblock:
      switch (found->fault) {
        case md_sb_fault::wrong_offset:
          fprintf(stderr, translate("%s: %s left out: its superblock at sector %llu records "
                                    "sector %llu\n"),
                  md_name, member.path, sector(found->sector), sector(found->recorded_sector));
          break;
        case md_sb_fault::wrong_version:
          fprintf(stderr, translate("%s: %s left out: its superblock at sector %llu has major "
                                    "version %u\n"),
                  md_name, member.path, sector(found->sector), found->major_version);
          break;
        case md_sb_fault::bad_checksum:
          fprintf(stderr, translate("%s: %s left out: its superblock at sector %llu has a bad "
                                    "checksum\n"),
                  md_name, member.path, sector(found->sector));
          break;
        default:
          fprintf(stderr, translate("%s: %s left out: its superblock at sector %llu uses "
                                    "features this tool does not know\n"),
                  md_name, member.path, sector(found->sector));
          break;
      }
      break;
  }
}

// The members that carry the array most of them carry are set up with its
// version; the kernel reads each one's place in the array from its
// superblock.
int assemble_v1(int fd, const char* md_name, const std::vector<config_member>& members,
                const md_array_choice& choice) {
  if (md_refuse_running(fd, md_name)) return 1;
  // Members of the array; of two that record the same device number (a
  // disk that left the array and one that took its number), the newer.
  std::vector<const config_member*> taken;
  std::vector<const md_sb_found*> superblocks;
  for (const config_member& member : members) {
    const md_sb_found* found =
        member.stat_error ? nullptr : md_sb_valid(member.scan, choice.format, choice.uuid);
    if (!found) {
      report_left_out(md_name, member, choice);
      continue;
    }
    uint32_t number = md_sb1_read(found->block).dev_number;
    size_t other = 0;
    while (other < taken.size() && md_sb1_read(superblocks[other]->block).dev_number != number)
      other++;
    if (other == taken.size()) {
      taken.push_back(&member);
      superblocks.push_back(found);
      continue;
    }
    const config_member* newer = taken[other];
    const config_member* older = &member;
    if (found->events > superblocks[other]->events) {
      std::swap(newer, older);
      taken[other] = &member;
      superblocks[other] = found;
    }
    fprintf(stderr, translate("%s: %s left out: %s has its device number and a newer "
                              "superblock\n"),
            md_name, older->path, newer->path);
  }
  std::vector<mdu_disk_info_t> disks;
  for (const config_member* member : taken) disks.push_back(disk_record(member->device));
  if (disks.empty()) {
    fprintf(stderr, translate("%s: no member left to start\n"), md_name);
    return 1;
  }
  mdu_array_info_t array = {};
  array.major_version = 1;
  array.minor_version = md_sb_minor(choice.format);
  return md_run_members(fd, md_name, array, std::move(disks));
}

md_array_choice choose_array(const std::vector<config_member>& members) {
  std::vector<const md_member_scan*> scans;
  for (const config_member& member : members)
    scans.push_back(member.stat_error ? nullptr : &member.scan);
  return md_choose_array(scans);
}

}  // namespace

bool md_members_carry_version1(const md_cfg_entry* entry) {
  return entry->array.not_persistent == 0 &&
         choose_array(examine_members(entry)).kind == md_array_kind::v1;
}

int md_assemble(int fd, const char* md_name, const md_cfg_entry* entry) {
  const mdu_array_info_t& config = entry->array;
  const bool persistent = config.not_persistent == 0;
  std::vector<config_member> members = examine_members(entry);
  md_array_choice choice = choose_array(members);

  if (!persistent) {
    // Built without superblocks, the array would show a version-1
    // member's superblock as data and let writes destroy it.
    for (const config_member& member : members) {
      for (const md_sb_found& found : member.scan.found) {
        if (found.format == md_sb_format::v0_90 || found.fault != md_sb_fault::none) continue;
        fprintf(stderr, translate("%s: %s carries a version-%s superblock, but the section "
                                  "describes an array without superblocks; set "
                                  "\"persistent-superblock 1\" to start it from its "
                                  "superblocks\n"),
                md_name, member.path, md_sb_format_name(found.format));
        return 1;
      }
    }
  } else if (choice.kind == md_array_kind::v1) {
    return assemble_v1(fd, md_name, members, choice);
  }

  // 0.90 superblocks, or none: every member must be there.
  std::vector<mdu_disk_info_t> disks;
  for (const config_member& member : members) {
    if (member.stat_error) {
      report_system_error(member.path, member.stat_error);
      return 1;
    }
    mdu_disk_info_t info = disk_record(member.device);
    info.number = member.index;
    info.raid_disk = member.raid_disk;
    // Members of an array without superblocks are in sync in their roles;
    // with superblocks the driver reads the state from the disks.
    if (!persistent && member.raid_disk >= 0 && member.raid_disk < config.raid_disks)
      info.state = MD_DISK_ACTIVE | MD_DISK_SYNC;
    disks.push_back(info);
  }
  if (md_refuse_running(fd, md_name)) return 1;

  mdu_array_info_t array = {};
  if (persistent) {
    // Version only: the driver takes the geometry from the superblocks.
    array.major_version = 0;
    array.minor_version = 90;
  } else {
    array = config;
  }
  return md_run_members(fd, md_name, array, std::move(disks));
}

int md_run_members(int fd, const char* md_name, const mdu_array_info_t& array,
                   std::vector<mdu_disk_info_t> members) {
  mdu_array_info_t request = array;
  if (ioctl(fd, SET_ARRAY_INFO, &request) != 0) {
    report_start_error(md_name, errno);
    return 1;
  }
  int error = 0;
  for (size_t i = 0; i < members.size() && !error; i++)
    if (ioctl(fd, ADD_NEW_DISK, &members[i]) != 0) error = errno;
  if (!error) {
    mdu_param_t param = {};
    if (ioctl(fd, RUN_ARRAY, &param) == 0) return 0;
    error = errno;
  }
  report_start_error(md_name, error);
  // Undo the part-built array so the node is free for another attempt.
  if (ioctl(fd, STOP_ARRAY, 0UL) != 0) report_system_error(md_name, errno);
  return 1;
}
