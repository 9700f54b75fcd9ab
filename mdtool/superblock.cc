// Member superblocks on the disk: their places, their checks, and the
// making and writing of version-1 superblocks.
#include "superblock.h"

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/raid/md_p.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr uint64_t SECTOR = 512;
constexpr uint64_t BLOCK_SECTORS = sizeof(md_sb_block) / SECTOR;  // 8
// The device-role table must end inside the 4 KiB block.
constexpr uint32_t MAX_DEVICES = (sizeof(md_sb_block) - sizeof(mdp_superblock_1)) / 2;

// Feature bits that describe the whole array and carry over to a new
// member; bits that describe one member's state do not.
constexpr uint32_t ARRAY_FEATURES = MD_FEATURE_BITMAP_OFFSET | MD_FEATURE_RAID0_LAYOUT;
constexpr uint32_t MEMBER_FEATURES = MD_FEATURE_RECOVERY_OFFSET | MD_FEATURE_BAD_BLOCKS |
                                     MD_FEATURE_REPLACEMENT | MD_FEATURE_RECOVERY_BITMAP;

mdp_superblock_1 head_of(const md_sb_block& block) {
  mdp_superblock_1 head;
  memcpy(&head, block.bytes, sizeof head);
  return head;
}

uint16_t role_at(const md_sb_block& block, uint32_t index) {
  uint16_t role;
  memcpy(&role, block.bytes + sizeof(mdp_superblock_1) + 2 * index, 2);
  return le16toh(role);
}

void set_role(md_sb_block* block, uint32_t index, uint16_t role) {
  role = htole16(role);
  memcpy(block->bytes + sizeof(mdp_superblock_1) + 2 * index, &role, 2);
}

// The device-role table: `roles` by device number, spares after them, as
// the kernel marks numbers without a member.
void set_roles(md_sb_block* block, uint32_t max_dev, const std::vector<uint16_t>& roles) {
  for (uint32_t i = 0; i < max_dev; i++)
    set_role(block, i, i < roles.size() ? roles[i] : MD_ROLE_SPARE);
}

// Stores `head` with a fresh checksum into `block`, whose device-role table
// is already in place.
void seal(mdp_superblock_1 head, md_sb_block* block) {
  head.sb_csum = 0;
  memcpy(block->bytes, &head, sizeof head);
  head.sb_csum = htole32(md_sb1_checksum(*block));
  memcpy(block->bytes, &head, sizeof head);
}

uint64_t round_down(uint64_t value, uint64_t unit) { return value / unit * unit; }

// A version-1 block at `sector` of a member whose place for it is `format`.
void check_v1(md_sb_found* found) {
  mdp_superblock_1 head = head_of(found->block);
  found->major_version = le32toh(head.major_version);
  found->recorded_sector = le64toh(head.super_offset);
  found->events = le64toh(head.events);
  memcpy(found->uuid, head.set_uuid, sizeof found->uuid);
  uint32_t features = le32toh(head.feature_map);
  uint32_t max_dev = le32toh(head.max_dev);
  if (found->major_version != 1)
    found->fault = md_sb_fault::wrong_version;
  else if (found->recorded_sector != found->sector)
    found->fault = md_sb_fault::wrong_offset;
  else if ((features & ~uint32_t{MD_FEATURE_ALL}) != 0 || max_dev > MAX_DEVICES)
    found->fault = md_sb_fault::unsupported;
  else if (le32toh(head.sb_csum) != md_sb1_checksum(found->block))
    found->fault = md_sb_fault::bad_checksum;
}

// A 0.90 block, kept in the byte order of the machine that wrote it; only
// its version and identity are needed here.
void check_v0_90(md_sb_found* found) {
  mdp_super_t old;
  memcpy(&old, found->block.bytes, sizeof old);
  found->major_version = old.major_version;
  if (old.major_version != 0) found->fault = md_sb_fault::wrong_version;
  const uint32_t words[4] = {old.set_uuid0, old.set_uuid1, old.set_uuid2, old.set_uuid3};
  memcpy(found->uuid, words, sizeof found->uuid);
  found->events = (uint64_t{old.events_hi} << 32) | old.events_lo;
}

int read_block(int fd, uint64_t sector, md_sb_block* block) {
  ssize_t got = pread(fd, block->bytes, sizeof block->bytes, static_cast<off_t>(sector * SECTOR));
  if (got == static_cast<ssize_t>(sizeof block->bytes)) return 0;
  return got < 0 ? errno : EIO;
}

int write_all(int fd, const void* data, uint64_t length, uint64_t offset) {
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t put = pwrite(fd, bytes, length, static_cast<off_t>(offset));
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (put == 0) return EIO;
    bytes += put;
    length -= static_cast<uint64_t>(put);
    offset += static_cast<uint64_t>(put);
  }
  return 0;
}

int zero_sectors(int fd, uint64_t first, uint64_t end) {
  static const md_sb_block zeros[32] = {};
  while (first < end) {
    uint64_t count = std::min<uint64_t>(end - first, sizeof zeros / SECTOR);
    if (int error = write_all(fd, zeros, count * SECTOR, first * SECTOR)) return error;
    first += count;
  }
  return 0;
}

}  // namespace

const char* md_sb_format_name(md_sb_format format) {
  switch (format) {
    case md_sb_format::v0_90: return "0.90";
    case md_sb_format::v1_0: return "1.0";
    case md_sb_format::v1_1: return "1.1";
    case md_sb_format::v1_2: return "1.2";
  }
  return "?";
}

md_sb_format md_sb_format_v1(int minor) {
  return minor == 0 ? md_sb_format::v1_0 : minor == 1 ? md_sb_format::v1_1 : md_sb_format::v1_2;
}

int md_sb_minor(md_sb_format format) {
  switch (format) {
    case md_sb_format::v1_0: return 0;
    case md_sb_format::v1_1: return 1;
    case md_sb_format::v1_2: return 2;
    default: return 90;
  }
}

uint64_t md_sb_sector(md_sb_format format, uint64_t device_sectors) {
  switch (format) {
    case md_sb_format::v0_90:
      // The last 64 KiB-aligned 64 KiB of the member.
      if (device_sectors < 2 * MD_RESERVED_SECTORS) return MD_SB_NOWHERE;
      return MD_NEW_SIZE_SECTORS(device_sectors);
    case md_sb_format::v1_0:
      // At least 8 KiB from the end, rounded down to 4 KiB.
      if (device_sectors < 3 * BLOCK_SECTORS) return MD_SB_NOWHERE;
      return round_down(device_sectors - 2 * BLOCK_SECTORS, BLOCK_SECTORS);
    case md_sb_format::v1_1:
      return device_sectors < BLOCK_SECTORS ? MD_SB_NOWHERE : 0;
    case md_sb_format::v1_2:
      return device_sectors < 2 * BLOCK_SECTORS ? MD_SB_NOWHERE : BLOCK_SECTORS;
  }
  return MD_SB_NOWHERE;
}

int md_member_sectors(int fd, uint64_t* sectors) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  uint64_t bytes = 0;
  if (S_ISBLK(st.st_mode)) {
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) return errno;
  } else {
    bytes = static_cast<uint64_t>(st.st_size);
  }
  *sectors = bytes / SECTOR;
  return 0;
}

md_member_scan md_scan_member(int fd) {
  md_member_scan scan;
  if ((scan.error = md_member_sectors(fd, &scan.sectors)) != 0) return scan;
  for (md_sb_format format : {md_sb_format::v1_1, md_sb_format::v1_2, md_sb_format::v1_0,
                              md_sb_format::v0_90}) {
    uint64_t sector = md_sb_sector(format, scan.sectors);
    if (sector == MD_SB_NOWHERE) continue;
    md_sb_found found{format};
    found.sector = sector;
    if ((scan.error = read_block(fd, sector, &found.block)) != 0) return scan;
    uint32_t magic;
    memcpy(&magic, found.block.bytes, sizeof magic);
    if (format == md_sb_format::v0_90) {
      if (magic != MD_SB_MAGIC) continue;
      check_v0_90(&found);
    } else {
      if (le32toh(magic) != MD_SB_MAGIC) continue;
      check_v1(&found);
    }
    scan.found.push_back(found);
  }
  return scan;
}

md_member_scan md_scan_member_path(const char* path) {
  // The kernel writes superblocks past the page cache; direct reads see
  // them as they are. Files on filesystems without direct I/O are read
  // through the cache.
  int fd = open(path, O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0 && errno == EINVAL) fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    md_member_scan scan;
    scan.error = errno;
    return scan;
  }
  md_member_scan scan = md_scan_member(fd);
  close(fd);
  return scan;
}

const md_sb_found* md_sb_valid(const md_member_scan& scan, md_sb_format format,
                               const uint8_t uuid[16]) {
  for (const md_sb_found& found : scan.found)
    if (found.format == format && found.fault == md_sb_fault::none &&
        memcmp(found.uuid, uuid, sizeof found.uuid) == 0)
      return &found;
  return nullptr;
}

md_sb1_fields md_sb1_read(const md_sb_block& block) {
  mdp_superblock_1 head = head_of(block);
  md_sb1_fields fields;
  memcpy(fields.uuid, head.set_uuid, sizeof fields.uuid);
  fields.name.assign(head.set_name, strnlen(head.set_name, sizeof head.set_name));
  fields.ctime = le64toh(head.ctime) & ((uint64_t{1} << 40) - 1);
  fields.level = static_cast<int32_t>(le32toh(head.level));
  fields.layout = le32toh(head.layout);
  fields.size = le64toh(head.size);
  fields.chunk_sectors = le32toh(head.chunksize);
  fields.raid_disks = le32toh(head.raid_disks);
  fields.feature_map = le32toh(head.feature_map);
  fields.data_offset = le64toh(head.data_offset);
  fields.data_size = le64toh(head.data_size);
  fields.super_offset = le64toh(head.super_offset);
  fields.dev_number = le32toh(head.dev_number);
  memcpy(fields.device_uuid, head.device_uuid, sizeof fields.device_uuid);
  fields.events = le64toh(head.events);
  fields.resync_offset = le64toh(head.resync_offset);
  fields.max_dev = std::min(le32toh(head.max_dev), MAX_DEVICES);
  for (uint32_t i = 0; i < fields.max_dev; i++) fields.roles.push_back(role_at(block, i));
  return fields;
}

uint32_t md_sb1_checksum(const md_sb_block& block) {
  mdp_superblock_1 head = head_of(block);
  uint32_t length = sizeof head + 2 * std::min(le32toh(head.max_dev), MAX_DEVICES);
  uint64_t sum = 0;
  for (uint32_t at = 0; at + 4 <= length; at += 4) {
    uint32_t word;
    memcpy(&word, block.bytes + at, 4);
    // The checksum's own field counts as zero.
    if (at != offsetof(mdp_superblock_1, sb_csum)) sum += le32toh(word);
  }
  if (length % 4 == 2) {
    uint16_t half;
    memcpy(&half, block.bytes + length - 2, 2);
    sum += le16toh(half);
  }
  return static_cast<uint32_t>((sum & 0xffffffff) + (sum >> 32));
}

md_sb1_place md_sb1_place_member(int minor, uint64_t device_sectors, uint64_t data_offset) {
  md_sb1_place place;
  if (minor == 0) {
    place.super_offset = md_sb_sector(md_sb_format::v1_0, device_sectors);
    if (place.super_offset != MD_SB_NOWHERE) place.data_size = place.super_offset;
    return place;
  }
  place.super_offset = minor == 1 ? 0 : BLOCK_SECTORS;
  place.data_offset = data_offset;
  if (device_sectors > data_offset)
    place.data_size = round_down(device_sectors - data_offset, BLOCK_SECTORS);
  return place;
}

uint64_t md_sb1_default_data_offset(uint64_t device_sectors) {
  constexpr uint64_t MIB = 2048;
  return device_sectors >= 128 * 1024 * MIB ? 128 * MIB : MIB;
}

void md_sb1_build(const md_sb1_array& array, uint32_t dev_number, const uint8_t device_uuid[16],
                  const md_sb1_place& place, md_sb_block* block) {
  memset(block, 0, sizeof *block);
  mdp_superblock_1 head;
  memset(&head, 0, sizeof head);
  head.magic = htole32(MD_SB_MAGIC);
  head.major_version = htole32(1);
  memcpy(head.set_uuid, array.uuid, sizeof head.set_uuid);
  memcpy(head.set_name, array.name.data(), std::min(array.name.size(), sizeof head.set_name));
  head.ctime = htole64(array.ctime);
  head.level = htole32(static_cast<uint32_t>(array.level));
  head.layout = htole32(array.layout);
  head.size = htole64(array.size);
  head.chunksize = htole32(array.chunk_sectors);
  head.raid_disks = htole32(array.raid_disks);
  head.data_offset = htole64(place.data_offset);
  head.data_size = htole64(place.data_size);
  head.super_offset = htole64(place.super_offset);
  head.dev_number = htole32(dev_number);
  memcpy(head.device_uuid, device_uuid, sizeof head.device_uuid);
  head.utime = head.ctime;
  head.resync_offset = htole64(array.in_sync ? UINT64_MAX : 0);
  // Room for far more members than the array has, so members added later
  // need no larger table.
  uint32_t max_dev = std::max<uint32_t>(128, static_cast<uint32_t>(array.roles.size()));
  head.max_dev = htole32(max_dev);
  set_roles(block, max_dev, array.roles);
  seal(head, block);
}

md_sb1_refusal md_sb1_for_new_member(const md_sb_block& working, uint32_t dev_number,
                                     const uint8_t device_uuid[16], uint64_t device_sectors,
                                     md_sb_block* block, uint64_t* needed, uint64_t* usable) {
  md_sb1_fields array = md_sb1_read(working);
  if ((array.feature_map & ~(ARRAY_FEATURES | MEMBER_FEATURES)) != 0 || dev_number >= MAX_DEVICES)
    return md_sb1_refusal::unsupported_features;

  // The new member's place: the same data offset as the working member's,
  // and the same room between the data and a superblock at the end.
  int minor = array.super_offset == 0 ? 1 : array.super_offset == BLOCK_SECTORS ? 2 : 0;
  md_sb1_place place = md_sb1_place_member(minor, device_sectors, array.data_offset);
  if (minor == 0) {
    uint64_t reserved = array.super_offset - std::min(array.super_offset,
                                                      array.data_offset + array.data_size);
    uint64_t data_end = place.super_offset == MD_SB_NOWHERE ? 0 : place.super_offset;
    data_end = data_end > reserved ? round_down(data_end - reserved, BLOCK_SECTORS) : 0;
    place.data_offset = array.data_offset;
    place.data_size = data_end > array.data_offset ? data_end - array.data_offset : 0;
  }
  *needed = array.size;
  *usable = place.data_size;
  if (place.super_offset == MD_SB_NOWHERE || place.data_size < array.size)
    return md_sb1_refusal::too_small;

  memset(block, 0, sizeof *block);
  mdp_superblock_1 head = head_of(working);
  head.feature_map = htole32(array.feature_map & ARRAY_FEATURES);
  head.data_offset = htole64(place.data_offset);
  head.data_size = htole64(place.data_size);
  head.super_offset = htole64(place.super_offset);
  head.recovery_offset = 0;
  head.dev_number = htole32(dev_number);
  head.cnt_corrected_read = 0;
  memcpy(head.device_uuid, device_uuid, sizeof head.device_uuid);
  head.devflags = 0;
  head.bblog_shift = 0;
  head.bblog_size = 0;
  head.bblog_offset = 0;
  head.new_offset = 0;
  // Older than any event the array has seen: the disk is a spare until the
  // kernel has rebuilt it and written its own superblock.
  head.events = 0;
  uint32_t max_dev = std::max(array.max_dev, dev_number + 1);
  head.max_dev = htole32(max_dev);
  set_roles(block, max_dev, array.roles);
  set_role(block, dev_number, MD_ROLE_SPARE);
  seal(head, block);
  return md_sb1_refusal::none;
}

int md_write_member(int fd, const md_member_scan& old, const md_sb_block& block) {
  md_sb1_fields fields = md_sb1_read(block);
  uint64_t device_sectors;
  if (int error = md_member_sectors(fd, &device_sectors)) return error;
  uint64_t data_end = fields.data_offset + fields.data_size;
  if (fields.super_offset + BLOCK_SECTORS > device_sectors || data_end > device_sectors)
    return ENOSPC;

  // The metadata area is all the disk outside the data area: before it for
  // a superblock at the start, after it for one at the end.
  int error = fields.data_offset > fields.super_offset
                  ? zero_sectors(fd, 0, fields.data_offset)
                  : zero_sectors(fd, data_end, device_sectors);
  // Superblocks of an earlier life inside the data area would still be
  // found there until the kernel has written the data over them.
  for (const md_sb_found& found : old.found)
    if (!error) error = zero_sectors(fd, found.sector, found.sector + BLOCK_SECTORS);
  if (!error) error = write_all(fd, block.bytes, sizeof block.bytes, fields.super_offset * SECTOR);
  if (!error && fsync(fd) != 0) error = errno;
  return error;
}

int md_random_uuid(uint8_t uuid[16]) {
  size_t got = 0;
  while (got < 16) {
    ssize_t n = getrandom(uuid + got, 16 - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    got += static_cast<size_t>(n);
  }
  return 0;
}
