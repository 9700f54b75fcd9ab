// Every operation of mdup that reaches the md driver: one request on an
// array's node, its answer turned into the tool's own words.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "md_array.h"

mdu_version_t md_version;

namespace {

// The device number as the driver takes it: the low 32 bits of st_rdev,
// passed as the request's integer argument.
unsigned long request_argument(dev_t device) {
  return static_cast<uint32_t>(device);
}

// The common texts for a failed open of an md node (or the version query),
// chosen by error number; null where the caller has its own fallback.
const char* open_error_text(int error) {
  switch (error) {
    case EACCES: return "need to be run as root.\n";
    case ENOSYS: return "kernel has no RAID support.\n";
    case EEXIST: return "device already running!\n";
    case ENOENT: return "no MD device file in /dev.\n";
    default: return nullptr;
  }
}

// Writes perror's report for `name` with `error` as the error number.
void report_system_error(const char* name, int error) {
  errno = error;
  perror(name);
}

// The four requests on one member disk differ only in these values.
struct disk_operation {
  unsigned long request;
  const char* legacy_text;    // the driver is too old for the request
  const char* failure_prefix; // "%s: ..." with the array name
  const char* enxio_text;     // the disk is unknown to the array
};

constexpr disk_operation HOT_ADD = {
    HOT_ADD_DISK, "kernel does not support hot-add!\n",
    "%s: can not hot-add disk: ", "disk does not exist!\n"};
constexpr disk_operation HOT_REMOVE = {
    HOT_REMOVE_DISK, "kernel does not support hot-remove!\n",
    "%s: can not hot-remove disk: ", "disk not in array!\n"};
constexpr disk_operation SET_FAULTY = {
    SET_DISK_FAULTY, "kernel does not support hot-add!\n",
    "%s: can not set disk faulty: ", "disk does not exist!\n"};
constexpr disk_operation HOT_GENERATE = {
    HOT_GENERATE_ERROR, "kernel does not support hot-generate-error!\n",
    "%s: can not hot-generate-error disk: ", "disk not in array!\n"};

int md_disk_operation(int fd, const char* disk, const char* md_name,
                      const disk_operation& operation) {
  if (is_legacy_driver()) {
    fputs(operation.legacy_text, stderr);
    exit(1);
  }
  md_check_device(fd, md_name);

  // Without the disk's own device number there is nothing safe to send.
  struct stat disk_stat;
  if (stat(disk, &disk_stat) != 0) {
    perror(disk);
    return 1;
  }
  if (ioctl(fd, operation.request, request_argument(disk_stat.st_rdev)) == 0) return 0;

  int error = errno;
  fprintf(stderr, operation.failure_prefix, md_name);
  switch (error) {
    case ENXIO: fputs(operation.enxio_text, stderr); break;
    case EBUSY: fputs("disk busy!\n", stderr); break;
    case ENODEV: fputs("array not running!\n", stderr); break;
    case EINVAL: fputs("invalid argument.\n", stderr); break;
    case ENOSPC: fputs("too small disk!\n", stderr); break;
    default: report_system_error(md_name, error); break;
  }
  return 1;
}

// The start failure texts: a member busy in a running array, or the system's.
void report_start_error(const char* md_name, int error) {
  if (error == EBUSY || error == EEXIST)
    fprintf(stderr, "%s: already running\n", md_name);
  else
    report_system_error(md_name, error);
}

}  // namespace

bool is_legacy_driver() {
  return md_version.major == 0 && md_version.minor <= 0;
}

int md_query_version() {
  int fd = open("/dev/md0", O_RDONLY);
  if (fd < 0 && errno == ENOENT) fd = open("/dev/md/0", O_RDONLY);
  int error = errno;
  if (fd >= 0) {
    if (ioctl(fd, RAID_VERSION, &md_version) == 0) {
      close(fd);
      return 0;
    }
    error = errno;
    if (error == EINVAL) {
      // A driver that does not know the request: take it as 0.36.0.
      md_version = {0, 36, 0};
      close(fd);
      return 0;
    }
  }
  fputs("cannot determine md version: ", stderr);
  if (const char* text = open_error_text(error))
    fputs(text, stderr);
  else
    fprintf(stderr, "%d.\n", error);
  if (fd >= 0) close(fd);
  return -1;
}

int md_open(const char* path) {
  int fd = open(path, O_RDWR);
  if (fd >= 0) return fd;
  int error = errno;
  if (const char* text = open_error_text(error))
    fputs(text, stderr);
  else
    report_system_error(path, error);
  exit(1);
}

void md_check_device(int fd, const char* md_name) {
  struct stat node;
  if (fstat(fd, &node) != 0 || ((node.st_rdev >> 8) & 0xff) != MD_MAJOR) {
    fprintf(stderr, "%s: not an MD device!\n", md_name);
    exit(1);
  }
}

int md_start_configured(const md_cfg_entry* entry) {
  const char* md_name = entry->md_name;
  if (entry->array.nr_disks <= 0 || !entry->disk_name[0]) {
    fprintf(stderr, "%s: no member device in configuration\n", md_name);
    return 1;
  }
  struct stat member;
  if (stat(entry->disk_name[0], &member) != 0) {
    perror(entry->disk_name[0]);
    return 1;
  }
  int fd = md_open(md_name);
  int result = md_start_by_disk(fd, md_name, member.st_rdev, entry);
  close(fd);
  return result;
}

int md_start_by_disk(int fd, const char* md_name, dev_t member,
                     const md_cfg_entry* entry) {
  if (ioctl(fd, START_ARRAY, request_argument(member)) == 0) return 0;
  int error = errno;
  // Drivers that no longer start arrays from one member still assemble them
  // member by member.
  if (entry && (error == ENOTTY || error == EINVAL))
    return md_assemble(fd, md_name, entry);
  report_start_error(md_name, error);
  return 1;
}

int md_assemble(int fd, const char* md_name, const md_cfg_entry* entry) {
  const mdu_array_info_t& config = entry->array;
  const bool persistent = config.not_persistent == 0;

  // Take every member's device number before the first request, so a path
  // that cannot be examined leaves the array untouched.
  mdu_disk_info_t members[MD_SB_DISKS];
  int member_count = 0;
  for (int i = 0; i < config.nr_disks && i < MD_SB_DISKS; i++) {
    const mdu_disk_info_t& disk = entry->disks[i];
    if (disk.state & MD_DISK_FAULTY) continue;
    struct stat member;
    if (stat(entry->disk_name[i], &member) != 0) {
      perror(entry->disk_name[i]);
      return 1;
    }
    mdu_disk_info_t& info = members[member_count++];
    info = {};
    info.number = i;
    info.major = static_cast<int32_t>(major(member.st_rdev));
    info.minor = static_cast<int32_t>(minor(member.st_rdev));
    info.raid_disk = disk.raid_disk;
    // Members of an array without superblocks are in sync in their roles;
    // with superblocks the driver reads the state from the disks.
    if (!persistent && disk.raid_disk >= 0 && disk.raid_disk < config.raid_disks)
      info.state = MD_DISK_ACTIVE | MD_DISK_SYNC;
  }

  // A running array would refuse the set-up with confusing answers; it is
  // left alone.
  mdu_array_info_t current = {};
  if (ioctl(fd, GET_ARRAY_INFO, &current) == 0) {
    fprintf(stderr, "%s: already running\n", md_name);
    return 1;
  }
  if (errno != ENODEV) {
    report_system_error(md_name, errno);
    return 1;
  }

  mdu_array_info_t array = {};
  if (persistent) {
    // Version only: the driver takes the geometry from the superblocks.
    array.major_version = 0;
    array.minor_version = 90;
  } else {
    array = config;
  }
  if (ioctl(fd, SET_ARRAY_INFO, &array) != 0) {
    report_start_error(md_name, errno);
    return 1;
  }

  int error = 0;
  for (int i = 0; i < member_count && !error; i++)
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

int md_restart_rw(int fd, const char* md_name) {
  md_check_device(fd, md_name);
  if (is_legacy_driver()) exit(1);
  if (ioctl(fd, RESTART_ARRAY_RW, 0UL) == 0) return 0;
  int error = errno;
  switch (error) {
    case ENXIO: fprintf(stderr, "%s: not running!\n", md_name); break;
    case EBUSY: fprintf(stderr, "%s: device already read-write!\n", md_name); break;
    case EINVAL:
      fprintf(stderr, "%s: old kernel?\n", md_name);
      report_system_error(md_name, error);
      break;
    default: report_system_error(md_name, error); break;
  }
  return 1;
}

int md_stop(int fd, const char* md_name, bool readonly) {
  unsigned long request = readonly ? STOP_ARRAY_RO : STOP_ARRAY;
  md_check_device(fd, md_name);
  if (is_legacy_driver() && !readonly) {
    // The legacy driver's answer to a stop carries no meaning.
    ioctl(fd, STOP_MD, 0UL);
    return 0;
  }
  if (ioctl(fd, request, 0UL) == 0) return 0;
  int error = errno;
  if (error == ENXIO || error == ENODEV)
    fprintf(stderr, "%s: device already stopped\n", md_name);
  else if (error == EINVAL && readonly)
    fprintf(stderr, "%s: old kernel!\n", md_name);
  else
    report_system_error(md_name, error);
  return 1;
}

int md_hot_add(int fd, const char* disk, const char* md_name) {
  return md_disk_operation(fd, disk, md_name, HOT_ADD);
}

int md_hot_remove(int fd, const char* disk, const char* md_name) {
  return md_disk_operation(fd, disk, md_name, HOT_REMOVE);
}

int md_set_faulty(int fd, const char* disk, const char* md_name) {
  return md_disk_operation(fd, disk, md_name, SET_FAULTY);
}

int md_hot_generate_error(int fd, const char* disk, const char* md_name) {
  return md_disk_operation(fd, disk, md_name, HOT_GENERATE);
}
