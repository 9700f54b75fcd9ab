// The superblocks that members of persistent arrays carry: where each
// version sits, how it is recognised and checked, and how a version-1
// superblock is made for a new array or a new member and written.
//
// Sizes and places are in 512-byte sectors, as on the disk.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// The four places a superblock can have on a member.
enum class md_sb_format { v0_90, v1_0, v1_1, v1_2 };

// "0.90", "1.0", "1.1" or "1.2".
const char* md_sb_format_name(md_sb_format format);

// The format of version 1 with this minor version (0, 1 or 2).
md_sb_format md_sb_format_v1(int minor);

// The minor version of a version-1 format; 90 for 0.90.
int md_sb_minor(md_sb_format format);

// Where a superblock of `format` sits on a member of `device_sectors`, or
// MD_SB_NOWHERE when the member is too small to hold one there.
constexpr uint64_t MD_SB_NOWHERE = UINT64_MAX;
uint64_t md_sb_sector(md_sb_format format, uint64_t device_sectors);

// One superblock's 4 KiB block, aligned for direct transfers.
struct alignas(4096) md_sb_block {
  unsigned char bytes[4096];
};

// Why a block that starts with the superblock magic number is not taken.
enum class md_sb_fault {
  none,
  wrong_version,     // the major version does not belong at this place
  wrong_offset,      // a version-1 superblock records another place
  bad_checksum,
  unsupported,       // feature bits or a role table this tool does not know
};

// A superblock found at one of the places: the magic number was there.
struct md_sb_found {
  md_sb_format format;
  md_sb_fault fault = md_sb_fault::none;
  uint64_t sector = 0;           // where it was read
  uint64_t recorded_sector = 0;  // version 1: the place it records
  uint32_t major_version = 0;
  uint8_t uuid[16] = {};         // the array's identity
  uint64_t events = 0;
  md_sb_block block = {};        // as read
};

// What the four places of one member hold.
struct md_member_scan {
  int error = 0;                   // errno of a failed open, size or read
  uint64_t sectors = 0;            // size of the member
  std::vector<md_sb_found> found;  // every place with the magic number
};

// Reads the four places of an open member (a block device or an image
// file). Reads bypass the page cache where the member allows it.
md_member_scan md_scan_member(int fd);

// The same for a path, opened read-only.
md_member_scan md_scan_member_path(const char* path);

// Size of an open member: a block device's size or a file's length.
int md_member_sectors(int fd, uint64_t* sectors);

// The superblock of `scan` with a given format and identity that has no
// fault, or null.
const md_sb_found* md_sb_valid(const md_member_scan& scan, md_sb_format format,
                               const uint8_t uuid[16]);

// ---------------------------------------------------------------------------
// The fields of a version-1 superblock that the tool reads.

constexpr uint16_t MD_ROLE_SPARE = 0xffff;
constexpr uint16_t MD_ROLE_FAULTY = 0xfffe;

struct md_sb1_fields {
  uint8_t uuid[16];
  std::string name;
  uint64_t ctime;
  int32_t level;
  uint32_t layout;
  uint64_t size;             // used sectors of each member
  uint32_t chunk_sectors;
  uint32_t raid_disks;
  uint32_t feature_map;
  uint64_t data_offset;
  uint64_t data_size;
  uint64_t super_offset;
  uint32_t dev_number;
  uint8_t device_uuid[16];
  uint64_t events;
  uint64_t resync_offset;
  uint32_t max_dev;
  std::vector<uint16_t> roles;  // by device number, max_dev entries
};

md_sb1_fields md_sb1_read(const md_sb_block& block);

// The checksum a version-1 superblock must carry.
uint32_t md_sb1_checksum(const md_sb_block& block);

// ---------------------------------------------------------------------------
// Making version-1 superblocks.

// The array-wide part of a new array's superblocks.
struct md_sb1_array {
  int minor = 2;               // 0, 1 or 2
  uint8_t uuid[16] = {};
  std::string name;            // at most 32 bytes are kept
  uint64_t ctime = 0;          // seconds
  int32_t level = 0;
  uint32_t layout = 0;
  uint32_t chunk_sectors = 0;
  uint32_t raid_disks = 0;
  uint64_t size = 0;           // used sectors of each member
  bool in_sync = false;        // false: the kernel builds the redundancy
  std::vector<uint16_t> roles; // role of each device number
};

// Where one member keeps its superblock and its data.
struct md_sb1_place {
  uint64_t super_offset = 0;
  uint64_t data_offset = 0;
  uint64_t data_size = 0;
};

// The place of a member of `device_sectors` for the given minor version:
// version 1.0 keeps its data from the start up to the superblock at the end,
// 1.1 and 1.2 from `data_offset` to the end. Data sizes are whole 4 KiB.
// A member too small for its data to start gives data_size 0.
md_sb1_place md_sb1_place_member(int minor, uint64_t device_sectors, uint64_t data_offset);

// The data offset a new 1.1 or 1.2 member gets: 1 MiB, or 128 MiB on
// members of 128 GiB and more, room for a bitmap and later reshapes.
uint64_t md_sb1_default_data_offset(uint64_t device_sectors);

// The superblock of member `dev_number` of a new array.
void md_sb1_build(const md_sb1_array& array, uint32_t dev_number, const uint8_t device_uuid[16],
                  const md_sb1_place& place, md_sb_block* block);

// Why a member's superblock cannot be made from a working member's.
enum class md_sb1_refusal { none, too_small, unsupported_features };

// The superblock of a disk joining a running array as a spare, made from
// `working` (a current member's): the array's identity, name, creation time
// and geometry; `dev_number`, its own `device_uuid`; an event count older
// than the array's; the data area fitted to `device_sectors`. `*needed`
// and `*usable` tell the sizes when the disk is too small.
md_sb1_refusal md_sb1_for_new_member(const md_sb_block& working, uint32_t dev_number,
                                     const uint8_t device_uuid[16], uint64_t device_sectors,
                                     md_sb_block* block, uint64_t* needed, uint64_t* usable);

// Writes a new member's superblock on an open, exclusively held disk:
// clears the disk's metadata areas (everything outside the data area) and
// every superblock `old` found, then writes `block` and flushes. 0 or errno.
int md_write_member(int fd, const md_member_scan& old, const md_sb_block& block);

// Sixteen random bytes for an identity.
int md_random_uuid(uint8_t uuid[16]);
