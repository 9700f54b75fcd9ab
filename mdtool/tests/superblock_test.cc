// The member superblock code on image files: the reader at each place and
// with each fault, the choice of the array among members, and the making
// and writing of version-1 superblocks. The reference checks are this
// file's own (the kernel's published layout, a checksum computed here) and
// a superblock the kernel itself wrote.
#include <endian.h>
#include <fcntl.h>
#include <linux/raid/md_p.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "member_choice.h"
#include "superblock.h"
#include "testing/temp_dir.h"

namespace {

// With 4096 sectors the version-1.0 place is end_place(4096) = (4096 - 16) & ~7 = 4080, and the
// 0.90 place is old_place(4096) = 4096 - 128 = 3968; the cases below rely on both.
constexpr uint64_t DISK_SECTORS = 4096;  // 2 MiB images

// Member 1 of a three-disk RAID5 with version-1.2 superblocks, as the
// kernel wrote it after member 2 had failed: the first 512 bytes, the
// rest of the block is zero.
const char KERNEL_SUPERBLOCK[] =
    "fc4e2ba901000000000000000000000002c6a603fcb413dc713c14c5d7b3d014"
    "68656c7065720000000000000000000000000000000000000000000000000000"
    "00f1536500000000050000000200000000780000000000008000000003000000"
    "0000000000000000000000000000000000000000000000000000000000000000"
    "0008000000000000007800000000000008000000000000000000000000000000"
    "0100000000000000c753ac9c027908aa27a03516377fbac90000000000000000"
    "87d7236b000000001300000000000000ffffffffffffffffe83f56ca80000000"
    "0000000000000000000000000000000000000000000000000000000000000000"
    "00000100feffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";

// Compared with the identity the reader takes from kernel_block(), and reused as a device identity
// when the writer test builds a new member.
const uint8_t KERNEL_UUID[16] = {0x02, 0xc6, 0xa6, 0x03, 0xfc, 0xb4, 0x13, 0xdc,
                                 0x71, 0x3c, 0x14, 0xc5, 0xd7, 0xb3, 0xd0, 0x14};

// Turns each pair of hex digits into one byte; the bound i + 1 < sizeof stops before the
// terminating NUL, and bytes past the text keep the zero from the value-initialised block.
md_sb_block kernel_block() {
  md_sb_block block = {};
  for (size_t i = 0; i + 1 < sizeof KERNEL_SUPERBLOCK; i += 2)
    block.bytes[i / 2] =
        static_cast<unsigned char>(std::stoi(std::string(KERNEL_SUPERBLOCK + i, 2), nullptr, 16));
  return block;
}

// Copies the leading mdp_superblock_1 out with memcpy, so the byte array need not be aligned for
// the struct; fields stay little-endian and callers convert them.
mdp_superblock_1 head(const md_sb_block& block) {
  mdp_superblock_1 h;
  memcpy(&h, block.bytes, sizeof h);
  return h;
}

// The checksum as the published layout defines it, computed independently
// of the code under test: 32-bit little-endian words up to the end of the
// role table, the checksum field counted as zero, the carry folded in.
uint32_t reference_checksum(const md_sb_block& block) {
  mdp_superblock_1 h = head(block);
  // The header plus two bytes for each 16-bit role entry: with the kernel's 256-byte header and
  // max_dev 128, the sum covers 256 + 256 = 512 bytes.
  size_t length = sizeof h + 2 * le32toh(h.max_dev);
  uint64_t sum = 0;
  for (size_t at = 0; at + 4 <= length; at += 4) {
    uint32_t word;
    memcpy(&word, block.bytes + at, 4);
    // The stored checksum is left out of the sum, so sealing a block gives the same result
    // whatever that field held before.
    if (at != offsetof(mdp_superblock_1, sb_csum)) sum += le32toh(word);
  }
  // One fold of the high half into the low half: a sum of 0x100000005 becomes 5 + 1 = 6.
  return static_cast<uint32_t>((sum & 0xffffffff) + (sum >> 32));
}

// Changes the head of a block and, unless told not to, seals it again.
template <typename Change>
md_sb_block edited(md_sb_block block, Change change, bool reseal = true) {
  // The change is made on a decoded copy of the head and copied back before any checksum is taken,
  // so a reseal covers the new bytes.
  mdp_superblock_1 h = head(block);
  change(h);
  memcpy(block.bytes, &h, sizeof h);
  // Resealing needs a second copy because the checksum is computed from the block, not from h;
  // reseal = false keeps the old checksum, which the bad-checksum case needs, and it avoids
  // summing a role table that runs past the block.
  if (reseal) {
    h.sb_csum = htole32(reference_checksum(block));
    memcpy(block.bytes, &h, sizeof h);
  }
  return block;
}

// Only the recorded super_offset changes; where the block really sits is chosen by the placed
// entry, so the two can disagree on purpose.
md_sb_block at_offset(const md_sb_block& block, uint64_t sector) {
  return edited(block, [&](mdp_superblock_1& h) { h.super_offset = htole64(sector); });
}

// A different first identity byte makes the block belong to another array while everything else,
// checksum included, stays valid.
md_sb_block with_uuid(const md_sb_block& block, uint8_t first_byte) {
  return edited(block, [&](mdp_superblock_1& h) { h.set_uuid[0] = first_byte; });
}

// A 0.90 superblock of array `uuid0` (the first identity word).
md_sb_block old_block(uint32_t uuid0) {
  // Besides magic, minor version and the first identity word, every field is zero from the memset,
  // so major_version is 0; fields are stored in host order, with no htole conversion.
  md_sb_block block = {};
  mdp_super_t old;
  memset(&old, 0, sizeof old);
  old.md_magic = MD_SB_MAGIC;
  old.minor_version = 90;
  old.set_uuid0 = uuid0;
  memcpy(block.bytes, &old, sizeof old);
  return block;
}

// Backs off 16 sectors (8 KiB) from the end and rounds down to an 8-sector (4 KiB) boundary: 4099
// gives 4083 & ~7 = 4080.
uint64_t end_place(uint64_t sectors) { return (sectors - 16) & ~uint64_t{7}; }
// Rounds the size down to 128 sectors (64 KiB) and steps one 64 KiB back: 4099 gives 4096 - 128 =
// 3968, and 32768 gives 32640.
uint64_t old_place(uint64_t sectors) { return (sectors & ~uint64_t{127}) - 128; }

// A block and the sector it is written at.
struct placed {
  uint64_t sector;
  md_sb_block block;
};

// A sparse image file whose untouched areas read back as zero; failures in setup are recorded with
// EXPECT and construction goes on.
class Image {
 public:
  Image(const temp_dir& dir, const std::string& name, std::vector<placed> blocks,
        uint64_t sectors = DISK_SECTORS)
      : path(dir / name) {
    // O_TRUNC gives every image a fresh file even when a name is reused within one temp_dir.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    // The size comes from ftruncate alone, so a scan sees exactly `sectors` sectors, including
    // sizes like 4099 or 12 that are no multiple of 4 KiB.
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(sectors * 512)), 0);
    for (const placed& p : blocks)
      EXPECT_EQ(pwrite(fd, p.block.bytes, sizeof p.block.bytes, static_cast<off_t>(p.sector * 512)),
                static_cast<ssize_t>(sizeof p.block.bytes));
    close(fd);
  }
  md_member_scan scan() const { return md_scan_member_path(path.c_str()); }
  std::string path;
};

// Default of recorded is 0 because 0.90 superblocks record no place; it is compared only for
// version-1 formats.
struct expected_found {
  md_sb_format format;
  md_sb_fault fault;
  uint64_t sector;
  uint64_t recorded = 0;  // checked for version 1
};

// Each case gets its own image, and the found list must match in count and in order: in the last
// case the 1.2 block comes before the 0.90 one.
TEST(SuperblockReader, EachPlaceAndEachFault) {
  temp_dir dir;
  const md_sb_block kernel = kernel_block();
  struct reader_case {
    const char* what;
    std::vector<placed> blocks;
    std::vector<expected_found> found;
    // Disk size in sectors, overridden by the odd-sized and the too-small cases.
    uint64_t sectors = DISK_SECTORS;
  } cases[] = {
      {"a kernel-written 1.2 superblock at sector 8", {{8, kernel}},
       {{md_sb_format::v1_2, md_sb_fault::none, 8, 8}}},
      {"1.1 at sector 0", {{0, at_offset(kernel, 0)}},
       {{md_sb_format::v1_1, md_sb_fault::none, 0, 0}}},
      {"1.0 near the end, 4 KiB aligned", {{end_place(DISK_SECTORS), at_offset(kernel, end_place(DISK_SECTORS))}},
       {{md_sb_format::v1_0, md_sb_fault::none, end_place(DISK_SECTORS), end_place(DISK_SECTORS)}}},
      {"1.0 on a disk whose size is no multiple of 4 KiB",
       {{end_place(4099), at_offset(kernel, end_place(4099))}},
       {{md_sb_format::v1_0, md_sb_fault::none, 4080, 4080}}, 4099},
      {"0.90 in the last 64 KiB-aligned 64 KiB", {{old_place(4099), old_block(7)}},
       {{md_sb_format::v0_90, md_sb_fault::none, 3968}}, 4099},
      {"nothing", {}, {}},
      {"a wrong magic number",
       {{8, edited(kernel, [](mdp_superblock_1& h) { h.magic = htole32(MD_SB_MAGIC + 1); })}}, {}},
      {"a 1.2 superblock that records sector 0", {{8, at_offset(kernel, 0)}},
       {{md_sb_format::v1_2, md_sb_fault::wrong_offset, 8, 0}}},
      {"a 1.1 superblock copied to the end", {{end_place(DISK_SECTORS), at_offset(kernel, 0)}},
       {{md_sb_format::v1_0, md_sb_fault::wrong_offset, end_place(DISK_SECTORS), 0}}},
      {"a damaged name",
       {{8, edited(kernel, [](mdp_superblock_1& h) { h.set_name[0] = 'H'; }, false)}},
       {{md_sb_format::v1_2, md_sb_fault::bad_checksum, 8, 8}}},
      {"major version 2",
       {{8, edited(kernel, [](mdp_superblock_1& h) { h.major_version = htole32(2); })}},
       {{md_sb_format::v1_2, md_sb_fault::wrong_version, 8, 8}}},
      {"a feature bit nobody knows",
       {{8, edited(kernel, [](mdp_superblock_1& h) { h.feature_map = htole32(1u << 30); })}},
       {{md_sb_format::v1_2, md_sb_fault::unsupported, 8, 8}}},
      {"a role table past the block",
       {{8, edited(kernel, [](mdp_superblock_1& h) { h.max_dev = htole32(2000); }, false)}},
       {{md_sb_format::v1_2, md_sb_fault::unsupported, 8, 8}}},
      {"a 0.90 superblock with another major version",
       {{old_place(DISK_SECTORS), [] {
          // An immediately invoked lambda lets the case list hold a 0.90 block with a single byte
          // changed.
          md_sb_block b = old_block(7);
          // Byte 4 lies in major_version, right after the four-byte magic, so the major version is
          // no longer 0.
          b.bytes[4] = 1;
          return b;
        }()}},
       {{md_sb_format::v0_90, md_sb_fault::wrong_version, old_place(DISK_SECTORS)}}},
      {"too small for 1.2 and 1.0: only sector 0 is read", {{0, at_offset(kernel, 0)}},
       {{md_sb_format::v1_1, md_sb_fault::none, 0, 0}}, 12},
      {"an old 0.90 superblock beside a 1.2 one", {{8, kernel}, {old_place(DISK_SECTORS), old_block(7)}},
       {{md_sb_format::v1_2, md_sb_fault::none, 8, 8},
        {md_sb_format::v0_90, md_sb_fault::none, old_place(DISK_SECTORS)}}},
  };
  // Numbers the image files so no case overwrites another's disk.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Image image(dir, "disk" + std::to_string(n++), c.blocks, c.sectors);
    md_member_scan scan = image.scan();
    // Faults are reported per found superblock, so even blank or damaged disks scan with error 0.
    EXPECT_EQ(scan.error, 0);
    EXPECT_EQ(scan.sectors, c.sectors);
    // ASSERT rather than EXPECT because the loop below indexes both lists with the same i.
    ASSERT_EQ(scan.found.size(), c.found.size());
    for (size_t i = 0; i < c.found.size(); i++) {
      EXPECT_EQ(scan.found[i].format, c.found[i].format);
      EXPECT_EQ(scan.found[i].fault, c.found[i].fault);
      EXPECT_EQ(scan.found[i].sector, c.found[i].sector);
      if (c.found[i].format != md_sb_format::v0_90) {
        EXPECT_EQ(scan.found[i].recorded_sector, c.found[i].recorded);
      }
    }
  }
}

// A superblock written by the kernel: the code's checksum must equal the one the kernel stored,
// and the reader must give back the values it holds.
TEST(SuperblockReader, TheKernelsOwnSuperblockReadsAsWritten) {
  const md_sb_block kernel = kernel_block();
  EXPECT_EQ(md_sb1_checksum(kernel), le32toh(head(kernel).sb_csum));
  md_sb1_fields sb = md_sb1_read(kernel);
  EXPECT_EQ(memcmp(sb.uuid, KERNEL_UUID, 16), 0);
  EXPECT_EQ(sb.name, "helper");
  EXPECT_EQ(sb.ctime, 1700000000u);
  EXPECT_EQ(sb.level, 5);
  EXPECT_EQ(sb.layout, 2u);
  EXPECT_EQ(sb.size, 30720u);
  EXPECT_EQ(sb.chunk_sectors, 128u);
  EXPECT_EQ(sb.raid_disks, 3u);
  EXPECT_EQ(sb.data_offset, 2048u);
  EXPECT_EQ(sb.data_size, 30720u);
  EXPECT_EQ(sb.super_offset, 8u);
  EXPECT_EQ(sb.dev_number, 1u);
  EXPECT_EQ(sb.events, 19u);
  EXPECT_EQ(sb.resync_offset, UINT64_MAX);
  // ASSERT first so the roles are not indexed when the table is shorter than expected.
  ASSERT_EQ(sb.max_dev, 128u);
  EXPECT_EQ(sb.roles[0], 0);
  EXPECT_EQ(sb.roles[1], 1);
  EXPECT_EQ(sb.roles[2], MD_ROLE_FAULTY);
  EXPECT_EQ(sb.roles[3], MD_ROLE_SPARE);
}

TEST(MemberChoice, TheArrayMostMembersCarryAndWhyTheOthersAreLeftOut) {
  temp_dir dir;
  const md_sb_block a = kernel_block();
  const md_sb_block b = with_uuid(a, 0x77);
  const Image a1(dir, "a1", {{8, a}});
  const Image a2(dir, "a2", {{8, a}});
  const Image b1(dir, "b1", {{8, b}});
  const Image a_end(dir, "a_end", {{end_place(DISK_SECTORS), at_offset(a, end_place(DISK_SECTORS))}});
  const Image old(dir, "old", {{old_place(DISK_SECTORS), old_block(7)}});
  const Image old2(dir, "old2", {{old_place(DISK_SECTORS), old_block(7)}});
  const Image blank(dir, "blank", {});
  const Image moved(dir, "moved", {{8, at_offset(a, 0)}});
  // A null member is given to md_choose_array and md_fit_member as a null pointer, which they
  // treat as a member that could not be examined.
  const Image* const unreadable = nullptr;

  using kind = md_array_kind;
  // misfits holds one expected verdict per member, in the order the members are listed.
  struct choice_case {
    const char* what;
    std::vector<const Image*> members;
    kind want;
    md_sb_format format;
    uint8_t first_uuid_byte;
    std::vector<md_misfit> misfits;
  } cases[] = {
      {"one array", {&a1, &a2}, kind::v1, md_sb_format::v1_2, 0x02,
       {md_misfit::none, md_misfit::none}},
      {"a member of another array, named first, is outvoted", {&b1, &a1, &a2}, kind::v1,
       md_sb_format::v1_2, 0x02, {md_misfit::other_array, md_misfit::none, md_misfit::none}},
      {"one each: the first member's array", {&a1, &b1}, kind::v1, md_sb_format::v1_2, 0x02,
       {md_misfit::none, md_misfit::other_array}},
      {"one each, the other way round", {&b1, &a1}, kind::v1, md_sb_format::v1_2, 0x77,
       {md_misfit::none, md_misfit::other_array}},
      {"a 0.90 member among version-1 ones", {&a1, &old}, kind::v1, md_sb_format::v1_2, 0x02,
       {md_misfit::none, md_misfit::other_version}},
      {"mixed versions of one identity", {&a1, &a_end}, kind::v1, md_sb_format::v1_2, 0x02,
       {md_misfit::none, md_misfit::other_version}},
      {"mostly 0.90", {&old, &old2, &a1}, kind::v0_90, md_sb_format::v0_90, 7,
       {md_misfit::none, md_misfit::none, md_misfit::other_version}},
      {"a blank member", {&a1, &blank}, kind::v1, md_sb_format::v1_2, 0x02,
       {md_misfit::none, md_misfit::no_superblock}},
      {"a superblock recording another place", {&a1, &moved}, kind::v1, md_sb_format::v1_2, 0x02,
       {md_misfit::none, md_misfit::faulty_superblock}},
      {"a member that cannot be examined", {&a1, unreadable}, kind::v1, md_sb_format::v1_2, 0x02,
       {md_misfit::none, md_misfit::unreadable}},
      {"no superblocks at all", {&blank, unreadable}, kind::none, md_sb_format::v0_90, 0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<md_member_scan> scans;
    // Every scan is stored before any pointer is taken, since growing the vector afterwards would
    // leave earlier pointers dangling.
    for (const Image* image : c.members) scans.push_back(image ? image->scan() : md_member_scan{});
    std::vector<const md_member_scan*> pointers;
    for (size_t i = 0; i < scans.size(); i++)
      pointers.push_back(c.members[i] ? &scans[i] : nullptr);
    md_array_choice choice = md_choose_array(pointers);
    EXPECT_EQ(choice.kind, c.want);
    // With no array chosen, format, identity and misfits carry nothing to check.
    if (c.want == kind::none) continue;
    EXPECT_EQ(choice.format, c.format);
    EXPECT_EQ(choice.uuid[0], c.first_uuid_byte);
    for (size_t i = 0; i < c.misfits.size(); i++)
      EXPECT_EQ(md_fit_member(pointers[i], choice).misfit, c.misfits[i]) << "member " << i;
  }
}

// For minor 2 the data size is rounded down to 8 sectors: 32771 - 2048 = 30723 becomes 30720; for
// minor 0 the superblock sits at end_place and data runs from sector 0 up to it, 32752 sectors.
TEST(SuperblockPlaces, WhereEachMinorVersionKeepsSuperblockAndData) {
  struct place_case {
    int minor;
    uint64_t sectors, data_offset;
    md_sb1_place want;
  } cases[] = {
      {2, 32768, 2048, {8, 2048, 30720}},
      {1, 32768, 2048, {0, 2048, 30720}},
      {0, 32768, 2048, {32752, 0, 32752}},
      {2, 32771, 2048, {8, 2048, 30720}},   // data in whole 4 KiB
      {0, 32771, 2048, {32752, 0, 32752}},  // 8 KiB from the end, aligned
      {2, 2048, 2048, {8, 2048, 0}},        // no room for data
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "1." << c.minor << " on " << c.sectors);
    md_sb1_place place = md_sb1_place_member(c.minor, c.sectors, c.data_offset);
    EXPECT_EQ(place.super_offset, c.want.super_offset);
    EXPECT_EQ(place.data_offset, c.want.data_offset);
    EXPECT_EQ(place.data_size, c.want.data_size);
  }
  // Counts 512-byte sectors per GiB, so the default data offset is 2048 sectors below 128 GiB and
  // 262144 sectors from 128 GiB on.
  constexpr uint64_t GIB = 2 * 1024 * 1024;
  EXPECT_EQ(md_sb1_default_data_offset(16 * GIB), 2048u);
  EXPECT_EQ(md_sb1_default_data_offset(128 * GIB - 1), 2048u);
  EXPECT_EQ(md_sb1_default_data_offset(128 * GIB), 262144u);
}

TEST(SuperblockBuilder, ANewArraysSuperblockHasItsFieldsAndAValidChecksum) {
  md_sb1_array array;
  array.minor = 2;
  for (int i = 0; i < 16; i++) array.uuid[i] = static_cast<uint8_t>(i + 1);
  // Longer than 32 bytes, so the check below expects set_name to hold only its first 32 bytes.
  array.name = "a-name-longer-than-the-thirty-two-bytes-it-may-have";
  array.ctime = 1234567890;
  array.level = 5;
  array.layout = 2;
  array.chunk_sectors = 128;
  array.raid_disks = 3;
  array.size = 30720;
  array.roles = {0, 1, 2, MD_ROLE_SPARE};
  // Bytes after the first three are zero; only the first is checked.
  const uint8_t device_uuid[16] = {9, 9, 9};
  // in_sync selects resync_offset: UINT64_MAX for an array already in sync, 0 for one still to be
  // resynced.
  for (bool in_sync : {false, true}) {
    array.in_sync = in_sync;
    md_sb_block block;
    md_sb1_build(array, 3, device_uuid, {8, 2048, 30720}, &block);
    mdp_superblock_1 h = head(block);
    EXPECT_EQ(le32toh(h.magic), MD_SB_MAGIC);
    EXPECT_EQ(le32toh(h.major_version), 1u);
    EXPECT_EQ(le32toh(h.sb_csum), reference_checksum(block));
    EXPECT_EQ(std::string(h.set_name, 32), array.name.substr(0, 32));
    EXPECT_EQ(le64toh(h.resync_offset), in_sync ? UINT64_MAX : 0);
    EXPECT_EQ(le64toh(h.events), 0u);
    md_sb1_fields sb = md_sb1_read(block);
    EXPECT_EQ(sb.level, 5);
    EXPECT_EQ(sb.chunk_sectors, 128u);
    EXPECT_EQ(sb.size, 30720u);
    EXPECT_EQ(sb.dev_number, 3u);
    EXPECT_EQ(sb.super_offset, 8u);
    EXPECT_EQ(sb.data_offset, 2048u);
    EXPECT_EQ(sb.device_uuid[0], 9);
    ASSERT_EQ(sb.max_dev, 128u);
    EXPECT_EQ(sb.roles[2], 2);
    EXPECT_EQ(sb.roles[3], MD_ROLE_SPARE);
    // Slots past the four given roles are also spare, up to the 128 the table holds.
    EXPECT_EQ(sb.roles[100], MD_ROLE_SPARE);
  }
}

// A new member copies the working member's array fields and gets its own number, identity, place
// and events; the cases cover size limits, an unsupported feature and the 1.0 layout.
TEST(SuperblockBuilder, ANewMemberTakesTheArrayFromAWorkingOne) {
  const md_sb_block working = kernel_block();
  const uint8_t device_uuid[16] = {0xaa, 0xbb};
  struct member_case {
    const char* what;
    md_sb_block working;
    uint64_t sectors;
    md_sb1_refusal want;
    md_sb1_place place;            // when made
    // For 32767 sectors, needed is the array size 30720 and usable is 32767 - 2048 = 30719 rounded
    // down to 30712.
    uint64_t needed, usable;       // when too small
  } cases[] = {
      {"a disk of the same size", working, 32768, md_sb1_refusal::none, {8, 2048, 30720}},
      {"a larger disk keeps the data offset", working, 65536, md_sb1_refusal::none,
       {8, 2048, 63488}},
      {"a disk a few sectors larger: whole 4 KiB", working, 32768 + 7, md_sb1_refusal::none,
       {8, 2048, 30720}},
      {"one sector short", working, 32767, md_sb1_refusal::too_small, {}, 30720, 30712},
      {"a reshape in progress",
       edited(working, [](mdp_superblock_1& h) { h.feature_map = htole32(MD_FEATURE_RESHAPE_ACTIVE); }),
       32768, md_sb1_refusal::unsupported_features},
      {"1.0: the room between data and superblock is kept",
       edited(working, [](mdp_superblock_1& h) {
         // A 1.0 member with 16 sectors between data end and superblock; on 65536 sectors the
         // superblock moves to 65520 and the data ends 16 sectors before it, at 65504.
         h.super_offset = htole64(32752);
         h.data_offset = 0;
         h.data_size = htole64(32752 - 16);
         h.size = htole64(30000);
       }),
       65536, md_sb1_refusal::none, {65520, 0, 65520 - 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    md_sb_block block;
    uint64_t needed = 0, usable = 0;
    md_sb1_refusal refusal =
        md_sb1_for_new_member(c.working, 4, device_uuid, c.sectors, &block, &needed, &usable);
    EXPECT_EQ(refusal, c.want);
    if (refusal == md_sb1_refusal::too_small) {
      EXPECT_EQ(needed, c.needed);
      EXPECT_EQ(usable, c.usable);
    }
    if (refusal != md_sb1_refusal::none) continue;
    md_sb1_fields array = md_sb1_read(c.working);
    md_sb1_fields sb = md_sb1_read(block);
    EXPECT_EQ(le32toh(head(block).sb_csum), reference_checksum(block));
    EXPECT_EQ(memcmp(sb.uuid, array.uuid, 16), 0);
    EXPECT_EQ(sb.name, array.name);
    EXPECT_EQ(sb.ctime, array.ctime);
    EXPECT_EQ(sb.level, array.level);
    EXPECT_EQ(sb.layout, array.layout);
    EXPECT_EQ(sb.chunk_sectors, array.chunk_sectors);
    EXPECT_EQ(sb.raid_disks, array.raid_disks);
    EXPECT_EQ(sb.size, array.size);
    EXPECT_EQ(sb.super_offset, c.place.super_offset);
    EXPECT_EQ(sb.data_offset, c.place.data_offset);
    EXPECT_EQ(sb.data_size, c.place.data_size);
    EXPECT_EQ(sb.dev_number, 4u);
    EXPECT_EQ(sb.device_uuid[0], 0xaa);
    EXPECT_EQ(sb.events, 0u);
    // Events start at 0, below the working member's count, so the new member counts as older than
    // the array.
    EXPECT_LT(sb.events, array.events);
    EXPECT_EQ(sb.feature_map, 0u);
    ASSERT_EQ(sb.roles.size(), array.roles.size());
    EXPECT_EQ(sb.roles[4], MD_ROLE_SPARE);
    // The new member's own slot is the only role that differs; copying the array's value there
    // lets the rest be compared in one step.
    sb.roles[4] = array.roles[4];
    EXPECT_EQ(sb.roles, array.roles);
  }
}

// The member holds a former 1.1 superblock at sector 0, a 0.90 one at old_place(32768) = 32640,
// and a non-zero pattern in every other 8-sector block from sector 16 on.
TEST(SuperblockWriter, ClearsTheMetadataAreaAndOldSuperblocksAndNothingElse) {
  temp_dir dir;
  const md_sb_block kernel = kernel_block();
  constexpr uint64_t MEMBER_SECTORS = 32768;  // as large as the array needs
  // A former 1.1 member with a 0.90 superblock at its end and data between.
  md_sb_block pattern;
  for (size_t i = 0; i < sizeof pattern.bytes; i++) pattern.bytes[i] = static_cast<unsigned char>(i * 7 + 1);
  std::vector<placed> blocks = {{0, at_offset(with_uuid(kernel, 0x55), 0)},
                                {old_place(MEMBER_SECTORS), old_block(3)}};
  // Pattern blocks below sector 2048 lie in the metadata area and must be cleared; those from 2048
  // on are data and must survive.
  for (uint64_t sector = 16; sector < MEMBER_SECTORS; sector += 8)
    if (sector != old_place(MEMBER_SECTORS)) blocks.push_back({sector, pattern});
  Image image(dir, "member", blocks, MEMBER_SECTORS);
  md_member_scan old = image.scan();
  // The scan of the old contents is handed to the writer, which uses it to find the old
  // superblocks it must clear.
  ASSERT_EQ(old.found.size(), 2u);

  md_sb_block block;
  uint64_t needed, usable;
  ASSERT_EQ(md_sb1_for_new_member(kernel, 3, KERNEL_UUID, MEMBER_SECTORS, &block, &needed, &usable),
            md_sb1_refusal::none);
  int fd = open(image.path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(md_write_member(fd, old, block), 0);
  close(fd);

  md_member_scan now = image.scan();
  // Only the new 1.2 superblock remains, byte for byte the one that was built.
  ASSERT_EQ(now.found.size(), 1u);
  EXPECT_EQ(now.found[0].format, md_sb_format::v1_2);
  EXPECT_EQ(now.found[0].fault, md_sb_fault::none);
  EXPECT_EQ(memcmp(now.found[0].block.bytes, block.bytes, sizeof block.bytes), 0);

  fd = open(image.path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  md_sb_block read;
  for (uint64_t sector = 0; sector < MEMBER_SECTORS; sector += 8) {
    ASSERT_EQ(pread(fd, read.bytes, sizeof read.bytes, static_cast<off_t>(sector * 512)),
              static_cast<ssize_t>(sizeof read.bytes));
    const md_sb_block zero = {};
    // Sector 8 holds the new superblock; the rest below the data offset of 2048, old sector 0
    // included, must be zero; the old 0.90 place must be zero; every other block keeps its
    // pattern.
    const md_sb_block& want = sector == 8                       ? block
                              : sector < 2048                   ? zero  // before the data
                              : sector == old_place(MEMBER_SECTORS) ? zero  // the old superblock
                                                                : pattern;
    EXPECT_EQ(memcmp(read.bytes, want.bytes, sizeof read.bytes), 0) << "sector " << sector;
  }
  close(fd);
}

}  // namespace
