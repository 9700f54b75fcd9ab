// The array configuration record, the md driver's records and requests, and
// the operations of mdup on them.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <vector>

// ---------------------------------------------------------------------------
// The md driver's records, laid out as the driver expects them.

// Array description: 18 signed 32-bit fields in the driver's order.
struct mdu_array_info_t {
  int32_t major_version;
  int32_t minor_version;
  int32_t patch_version;
  int32_t ctime;
  int32_t level;
  int32_t size;
  int32_t nr_disks;
  int32_t raid_disks;
  int32_t md_minor;
  int32_t not_persistent;
  int32_t utime;
  int32_t state;
  int32_t active_disks;
  int32_t working_disks;
  int32_t failed_disks;
  int32_t spare_disks;
  int32_t layout;
  int32_t chunk_size;
};
static_assert(sizeof(mdu_array_info_t) == 72);

// One member disk.
struct mdu_disk_info_t {
  int32_t number;
  int32_t major;
  int32_t minor;
  int32_t raid_disk;
  int32_t state;
};
static_assert(sizeof(mdu_disk_info_t) == 20);

// Driver version as RAID_VERSION reports it.
struct mdu_version_t {
  int32_t major;
  int32_t minor;
  int32_t patchlevel;
};
static_assert(sizeof(mdu_version_t) == 12);

// Parameters of RUN_ARRAY.
struct mdu_param_t {
  int32_t personality;
  int32_t chunk_size;
  int32_t max_fault;
};
static_assert(sizeof(mdu_param_t) == 12);

constexpr int MD_MAJOR = 9;
constexpr int MD_SB_DISKS = 27;

// Bits of mdu_disk_info_t.state.
constexpr int32_t MD_DISK_FAULTY = 1 << 0;
constexpr int32_t MD_DISK_ACTIVE = 1 << 1;
constexpr int32_t MD_DISK_SYNC = 1 << 2;

// Requests of the md driver, made with ioctl on an array's node.
constexpr unsigned long RAID_VERSION = 0x800C0910;
constexpr unsigned long GET_ARRAY_INFO = 0x80480911;
constexpr unsigned long GET_DISK_INFO = 0x80140912;
constexpr unsigned long STOP_MD = 0x903;
constexpr unsigned long ADD_NEW_DISK = 0x40140921;
constexpr unsigned long HOT_REMOVE_DISK = 0x922;
constexpr unsigned long SET_ARRAY_INFO = 0x40480923;
constexpr unsigned long HOT_ADD_DISK = 0x928;
constexpr unsigned long SET_DISK_FAULTY = 0x929;
constexpr unsigned long HOT_GENERATE_ERROR = 0x92A;
constexpr unsigned long RUN_ARRAY = 0x400C0930;
constexpr unsigned long START_ARRAY = 0x931;
constexpr unsigned long STOP_ARRAY = 0x932;
constexpr unsigned long STOP_ARRAY_RO = 0x933;
constexpr unsigned long RESTART_ARRAY_RW = 0x934;

// ---------------------------------------------------------------------------
// The array configuration file.

// One "raiddev" section. Zero-filled at creation; created by the reader and
// kept until the process ends.
struct md_cfg_entry {
  mdu_array_info_t array;
  mdu_disk_info_t disks[MD_SB_DISKS];
  char* disk_name[MD_SB_DISKS];  // entries from array.nr_disks on are null
  char* md_name;                 // the "raiddev" value
  md_cfg_entry* next;            // the next section in file order
};

// First section of the file, or null; and the section that lines apply to.
extern md_cfg_entry* cfg_list;
extern md_cfg_entry* cfg_current;

extern const char* const parity_algorithm_names[4];

// Reads the whole file. 0 when every line was accepted (cfg_list built);
// 1 when a line was refused, after its message on standard error and the
// "detected error on line" report on standard output.
int parse_config_file(FILE* file);

// Frees every section and empties cfg_list.  The program keeps its records
// until it exits; tests and the fuzz target read many files in one process.
void free_config_list();

// Validates one line's keyword and value against the lines before it and
// applies it to cfg_current. 0 accepted, 1 refused (message written, if the
// rule has one).
int parse_config_line(const char* keyword, const char* value);

// Index of the parity algorithm called `name`, or -1.
int lookup_parity_algorithm(const char* name);

// ---------------------------------------------------------------------------
// Operations through the md driver. Messages go to standard error.

extern mdu_version_t md_version;

// True for a driver of the legacy generation (version 0.x with x <= 0).
bool is_legacy_driver();

// Fills md_version from /dev/md0 (or /dev/md/0). 0, or -1 after a report.
int md_query_version();

// Opens an array's node for reading and writing; on failure reports and
// ends the process with status 1.
int md_open(const char* path);

// Returns only when `fd` is an md device; else reports and exits with 1.
void md_check_device(int fd, const char* md_name);

// Starts the array of a configuration entry from its first member. 0 or 1.
int md_start_configured(const md_cfg_entry* entry);

// START_ARRAY with a member's device number; when the driver does not know
// that request, assembles the array from `entry` instead. 0 or 1.
int md_start_by_disk(int fd, const char* md_name, dev_t member,
                     const md_cfg_entry* entry);

// Assembles and runs the array of `entry` through SET_ARRAY_INFO,
// ADD_NEW_DISK and RUN_ARRAY. 0 or 1; stops the array again when it fails
// part-way. With superblocks, the members' superblocks decide the version:
// version-1 arrays are set up with their version and the members that
// carry the array most of them carry; the others are named and left out.
int md_assemble(int fd, const char* md_name, const md_cfg_entry* entry);

// True when the members of a section with superblocks carry a version-1
// array, by the choice md_assemble makes.
bool md_members_carry_version1(const md_cfg_entry* entry);

// A running array would refuse a set-up with confusing answers; it is left
// alone. 0 when the array is not running, else 1 after a report.
int md_refuse_running(int fd, const char* md_name);

// SET_ARRAY_INFO with `array`, ADD_NEW_DISK for each member, RUN_ARRAY.
// 0, or 1 after a report, the part-built array stopped again.
int md_run_members(int fd, const char* md_name, const mdu_array_info_t& array,
                   std::vector<mdu_disk_info_t> members);

// Writes version-1.2 superblocks on the members of `entry` and starts the
// array. Refuses, writing nothing, when the section cannot be made into an
// array or a member is in use; also when a member carries a superblock or
// a signature, unless `overwrite`. 0 or 1.
int md_create_configured(const md_cfg_entry* entry, bool overwrite);

int md_restart_rw(int fd, const char* md_name);
int md_stop(int fd, const char* md_name, bool readonly);

// Hot-adds `disk`. On arrays with version-1 superblocks the disk is added
// with ADD_NEW_DISK; a disk that carries no superblock of the array first
// gets one made from a working member's.
int md_hot_add(int fd, const char* disk, const char* md_name);
int md_hot_remove(int fd, const char* disk, const char* md_name);
int md_set_faulty(int fd, const char* disk, const char* md_name);
int md_hot_generate_error(int fd, const char* disk, const char* md_name);

// The version-1 part of md_hot_add, for `disk` with device number `device`.
int md_hot_add_v1(int fd, const char* disk, dev_t device, const char* md_name);

// The hot-add failure texts, chosen by the error number.
void md_report_hot_add_failure(const char* md_name, int error);

// perror's report for `name` with `error` as the error number.
void report_system_error(const char* name, int error);

// The start failure texts: a member busy in a running array, or the system's.
void report_start_error(const char* md_name, int error);
