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


// The four requests on one member disk differ only in these values.
struct disk_operation {
  unsigned long request;
  const char* legacy_text;    // the driver is too old for the request
  const char* failure_prefix; // "%s: ..." with the array name
  const char* enxio_text;     // the disk is unknown to the array
  // The request's form for arrays with version-1 superblocks, if it has one.
  int (*version1)(int fd, const char* disk, dev_t device, const char* md_name);
};

constexpr disk_operation HOT_ADD = {
    HOT_ADD_DISK, "kernel does not support hot-add!\n",
    "%s: can not hot-add disk: ", "disk does not exist!\n", md_hot_add_v1};
constexpr disk_operation HOT_REMOVE = {
    HOT_REMOVE_DISK, "kernel does not support hot-remove!\n",
    "%s: can not hot-remove disk: ", "disk not in array!\n", nullptr};
constexpr disk_operation SET_FAULTY = {
    SET_DISK_FAULTY, "kernel does not support hot-add!\n",
    "%s: can not set disk faulty: ", "disk does not exist!\n", nullptr};
constexpr disk_operation HOT_GENERATE = {
    HOT_GENERATE_ERROR, "kernel does not support hot-generate-error!\n",
    "%s: can not hot-generate-error disk: ", "disk not in array!\n", nullptr};

// Writes the failure of `operation` in the tool's words for `error`.
void report_disk_failure(const disk_operation& operation, const char* md_name, int error) {
  fprintf(stderr, operation.failure_prefix, md_name);
  switch (error) {
    case ENXIO: fputs(operation.enxio_text, stderr); break;
    case EBUSY: fputs("disk busy!\n", stderr); break;
    case ENODEV: fputs("array not running!\n", stderr); break;
    case EINVAL: fputs("invalid argument.\n", stderr); break;
    case ENOSPC: fputs("too small disk!\n", stderr); break;
    default: report_system_error(md_name, error); break;
  }
}

// The major version of the array's superblocks as the kernel shows it:
// 1 for version 1; 0 for 0.90, for none and for an array the kernel does
// not know. Where sysfs is not mounted, the driver is asked.
int superblock_major(int fd) {
  struct stat node;
  if (fstat(fd, &node) != 0) return 0;
  char path[96];
  snprintf(path, sizeof path, "/sys/dev/block/%u:%u/md/metadata_version",
           major(node.st_rdev), minor(node.st_rdev));
  int attribute = open(path, O_RDONLY | O_CLOEXEC);
  if (attribute < 0) {
    mdu_array_info_t array = {};
    if (access("/sys/dev/block", F_OK) != 0 && ioctl(fd, GET_ARRAY_INFO, &array) == 0)
      return array.major_version;
    return 0;
  }
  char text[16] = {};
  ssize_t got = read(attribute, text, sizeof text - 1);
  close(attribute);
  return got >= 2 && strncmp(text, "1.", 2) == 0 ? 1 : 0;
}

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
  if (operation.version1 && superblock_major(fd) == 1)
    return operation.version1(fd, disk, disk_stat.st_rdev, md_name);
  if (ioctl(fd, operation.request, request_argument(disk_stat.st_rdev)) == 0) return 0;
  report_disk_failure(operation, md_name, errno);
  return 1;
}

}  // namespace

void md_report_hot_add_failure(const char* md_name, int error) {
  report_disk_failure(HOT_ADD, md_name, error);
}

void report_system_error(const char* name, int error) {
  errno = error;
  perror(name);
}

void report_start_error(const char* md_name, int error) {
  if (error == EBUSY || error == EEXIST)
    fprintf(stderr, "%s: already running\n", md_name);
  else
    report_system_error(md_name, error);
}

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
    // No START_ARRAY without the first member; an array whose other
    // members carry version-1 superblocks is assembled from them.
    int error = errno;
    if (!md_members_carry_version1(entry)) {
      report_system_error(entry->disk_name[0], error);
      return 1;
    }
    int fd = md_open(md_name);
    int result = md_assemble(fd, md_name, entry);
    close(fd);
    return result;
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
