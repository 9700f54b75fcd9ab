// Reads the backup superblocks and descriptor tables of an image straight
// from its bytes and compares them with the primary copies.  e2fsck -fn
// looks at the primary copies only, so a stale backup shows up here or not
// at all.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <ext2fs/ext2_fs.h>
#include <ext2fs/ext2fs.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace {

// The layout facts the primary superblock fixes, and where its copies lie.
struct copy_layout {
  ext2_super_block primary{};
  uint64_t block_size = 0;
  uint32_t groups = 0;
  uint32_t descriptor_size = 0;  // 32, or s_desc_size with 64bit
  uint32_t descriptors_per_block = 0;
  uint32_t descriptor_blocks = 0;
  // Descriptor blocks kept after every superblock copy; with meta_bg the
  // rest live in their own meta-group.
  uint32_t leading_descriptor_blocks = 0;
  bool meta_bg = false;

  uint64_t group_first_block(uint32_t group) const {
    return primary.s_first_data_block + static_cast<uint64_t>(group) * primary.s_blocks_per_group;
  }

  bool has_super(uint32_t group) const {
    if (group <= 1 || !(primary.s_feature_ro_compat & EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER)) return true;
    if (!(group & 1)) return false;
    for (uint32_t base : {3u, 5u, 7u}) {
      uint64_t power = base;
      while (power < group) power *= base;
      if (power == group) return true;
    }
    return false;
  }

  // Whether `group` lies in a meta group, whose descriptors it carries
  // instead of the leading ones.
  bool in_meta_group(uint32_t group) const {
    return meta_bg && group / descriptors_per_block >= primary.s_first_meta_bg;
  }

  // The block of a meta-group descriptor copy in `group`: right after the
  // group's superblock copy, or first in a group without one.
  uint64_t meta_group_copy(uint32_t group) const { return group_first_block(group) + (has_super(group) ? 1 : 0); }

  bool has_64bit() const { return primary.s_feature_incompat & EXT4_FEATURE_INCOMPAT_64BIT; }
  bool has_metadata_csum() const { return primary.s_feature_ro_compat & EXT4_FEATURE_RO_COMPAT_METADATA_CSUM; }
};

bool read_at(int fd, uint64_t offset, void* buffer, size_t length) {
  return pread(fd, buffer, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
}

// The geometry fields a backup superblock must share with the primary.  A
// flush writes the backups without the journal-recovery flag, which
// concerns the primary copy only.
struct superblock_field {
  const char* name;
  uint64_t (*value)(const ext2_super_block&);
};

const std::vector<superblock_field>& geometry_fields() {
  static const std::vector<superblock_field> fields = {
      {"blocks count",
       [](const ext2_super_block& s) { return uint64_t{s.s_blocks_count} | uint64_t{s.s_blocks_count_hi} << 32; }},
      {"inodes count", [](const ext2_super_block& s) { return uint64_t{s.s_inodes_count}; }},
      {"first data block", [](const ext2_super_block& s) { return uint64_t{s.s_first_data_block}; }},
      {"log block size", [](const ext2_super_block& s) { return uint64_t{s.s_log_block_size}; }},
      {"blocks per group", [](const ext2_super_block& s) { return uint64_t{s.s_blocks_per_group}; }},
      {"inodes per group", [](const ext2_super_block& s) { return uint64_t{s.s_inodes_per_group}; }},
      {"inode size", [](const ext2_super_block& s) { return uint64_t{s.s_inode_size}; }},
      {"compatible features", [](const ext2_super_block& s) { return uint64_t{s.s_feature_compat}; }},
      {"incompatible features",
       [](const ext2_super_block& s) { return uint64_t{s.s_feature_incompat & ~EXT3_FEATURE_INCOMPAT_RECOVER}; }},
      {"read-only features", [](const ext2_super_block& s) { return uint64_t{s.s_feature_ro_compat}; }},
      {"reserved blocks",
       [](const ext2_super_block& s) { return uint64_t{s.s_r_blocks_count} | uint64_t{s.s_r_blocks_count_hi} << 32; }},
      {"first meta group", [](const ext2_super_block& s) { return uint64_t{s.s_first_meta_bg}; }},
      {"reserved descriptor blocks", [](const ext2_super_block& s) { return uint64_t{s.s_reserved_gdt_blocks}; }},
      {"descriptor size", [](const ext2_super_block& s) { return uint64_t{s.s_desc_size}; }},
      {"log groups per flex", [](const ext2_super_block& s) { return uint64_t{s.s_log_groups_per_flex}; }},
  };
  return fields;
}

// The locations a descriptor names; 64-bit descriptors add the high halves.
struct descriptor_locations {
  uint64_t block_bitmap, inode_bitmap, inode_table;
};

descriptor_locations locations_at(const copy_layout& layout, const std::string& block, uint32_t position) {
  ext4_group_desc descriptor{};
  memcpy(&descriptor, block.data() + size_t{position} * layout.descriptor_size,
         std::min<size_t>(layout.descriptor_size, sizeof descriptor));
  descriptor_locations found{descriptor.bg_block_bitmap, descriptor.bg_inode_bitmap, descriptor.bg_inode_table};
  if (layout.has_64bit() && layout.descriptor_size >= EXT2_MIN_DESC_SIZE_64BIT) {
    found.block_bitmap |= uint64_t{descriptor.bg_block_bitmap_hi} << 32;
    found.inode_bitmap |= uint64_t{descriptor.bg_inode_bitmap_hi} << 32;
    found.inode_table |= uint64_t{descriptor.bg_inode_table_hi} << 32;
  }
  return found;
}

// With metadata_csum every copy carries checksums of its own bytes: the
// superblock's over itself, a descriptor's over the filesystem's seed, its
// group number and itself.  A copy written without recomputing them is
// rejected by e2fsck started from it.
uint32_t checksum_seed(const ext2_super_block& sb) {
  if (sb.s_feature_incompat & EXT4_FEATURE_INCOMPAT_CSUM_SEED) return sb.s_checksum_seed;
  return ext2fs_crc32c_le(~0u, sb.s_uuid, sizeof sb.s_uuid);
}

uint32_t superblock_checksum(const ext2_super_block& sb) {
  return ext2fs_crc32c_le(~0u, reinterpret_cast<const unsigned char*>(&sb), offsetof(ext2_super_block, s_checksum));
}

uint16_t descriptor_checksum(const copy_layout& layout, const std::string& block, uint32_t position, uint32_t group) {
  std::string descriptor = block.substr(size_t{position} * layout.descriptor_size, layout.descriptor_size);
  const size_t at = offsetof(ext4_group_desc, bg_checksum);
  descriptor[at] = descriptor[at + 1] = '\0';
  uint32_t crc = ext2fs_crc32c_le(checksum_seed(layout.primary), reinterpret_cast<const unsigned char*>(&group),
                                  sizeof group);
  crc = ext2fs_crc32c_le(crc, reinterpret_cast<const unsigned char*>(descriptor.data()), descriptor.size());
  return static_cast<uint16_t>(crc & 0xffff);
}

uint16_t stored_descriptor_checksum(const copy_layout& layout, const std::string& block, uint32_t position) {
  uint16_t stored;
  memcpy(&stored, block.data() + size_t{position} * layout.descriptor_size + offsetof(ext4_group_desc, bg_checksum),
         sizeof stored);
  return stored;
}

struct differences_collector {
  int fd;
  const copy_layout& layout;
  std::vector<std::string> found;

  bool read_block(uint64_t block, std::string& bytes, const std::string& what) {
    bytes.assign(layout.block_size, '\0');
    if (read_at(fd, block * layout.block_size, bytes.data(), bytes.size())) return true;
    found.push_back(what + " at block " + std::to_string(block) + " cannot be read");
    return false;
  }

  void compare_superblock(uint32_t group) {
    uint64_t block = layout.group_first_block(group);
    std::string what = "group " + std::to_string(group) + "'s superblock (block " + std::to_string(block) + ")";
    ext2_super_block copy{};
    if (!read_at(fd, block * layout.block_size, &copy, sizeof copy)) {
      found.push_back(what + " cannot be read");
      return;
    }
    if (copy.s_magic != EXT2_SUPER_MAGIC) {
      found.push_back(what + " is missing (no ext2 magic)");
      return;
    }
    for (const auto& [name, value] : geometry_fields())
      if (value(copy) != value(layout.primary))
        found.push_back(what + ": " + name + " " + std::to_string(value(copy)) + ", primary " +
                        std::to_string(value(layout.primary)));
    // The field has 16 bits: copies in groups past 65535 hold 65535.
    if (copy.s_block_group_nr != std::min<uint32_t>(group, 65535))
      found.push_back(what + ": group number " + std::to_string(copy.s_block_group_nr));
    if (layout.has_metadata_csum() && copy.s_checksum != superblock_checksum(copy))
      found.push_back(what + ": checksum " + std::to_string(copy.s_checksum) + ", computed " +
                      std::to_string(superblock_checksum(copy)));
  }

  // Compares descriptor block `index` of a copy at `block` with the primary's.
  void compare_descriptor_block(uint32_t index, uint64_t block, const std::string& primary_bytes) {
    std::string copy;
    std::string what = "descriptor block " + std::to_string(index) + " copy";
    if (!read_block(block, copy, what)) return;
    uint32_t first = index * layout.descriptors_per_block;
    uint32_t end = std::min(layout.groups, first + layout.descriptors_per_block);
    for (uint32_t group = first; group < end; group++) {
      descriptor_locations want = locations_at(layout, primary_bytes, group - first);
      descriptor_locations have = locations_at(layout, copy, group - first);
      auto expect = [&](const char* name, uint64_t copy_value, uint64_t wanted, const char* source = "primary") {
        if (copy_value != wanted)
          found.push_back(what + " at block " + std::to_string(block) + ": group " + std::to_string(group) + " " +
                          name + " " + std::to_string(copy_value) + ", " + source + " " + std::to_string(wanted));
      };
      expect("block bitmap", have.block_bitmap, want.block_bitmap);
      expect("inode bitmap", have.inode_bitmap, want.inode_bitmap);
      expect("inode table", have.inode_table, want.inode_table);
      if (layout.has_metadata_csum())
        expect("checksum", stored_descriptor_checksum(layout, copy, group - first),
               descriptor_checksum(layout, copy, group - first, group), "computed");
    }
  }
};

}  // namespace

std::vector<std::string> backup_copy_differences(const std::string& image) {
  int fd = open(image.c_str(), O_RDONLY);
  if (fd < 0) return {"cannot open " + image};
  struct closer {
    int fd;
    ~closer() { close(fd); }
  } closing{fd};

  copy_layout layout;
  // The primary superblock lies 1024 bytes into the device, whatever the
  // block size.
  if (!read_at(fd, 1024, &layout.primary, sizeof layout.primary) ||
      layout.primary.s_magic != EXT2_SUPER_MAGIC)
    return {"no primary superblock in " + image};
  const ext2_super_block& sb = layout.primary;
  // The classic placement of copies, which a resize keeps; sparse_super2
  // places them elsewhere.
  if (sb.s_feature_compat & EXT4_FEATURE_COMPAT_SPARSE_SUPER2) return {"sparse_super2 layout: not read by this check"};
  const uint64_t blocks = uint64_t{sb.s_blocks_count} | (layout.has_64bit() ? uint64_t{sb.s_blocks_count_hi} << 32 : 0);
  if (sb.s_log_block_size > 6 || sb.s_blocks_per_group == 0 || blocks <= sb.s_first_data_block)
    return {"impossible geometry in the primary superblock"};
  layout.block_size = uint64_t{1024} << sb.s_log_block_size;
  layout.descriptor_size = layout.has_64bit() ? sb.s_desc_size : EXT2_MIN_DESC_SIZE;
  if (layout.descriptor_size < EXT2_MIN_DESC_SIZE || layout.descriptor_size > layout.block_size ||
      (layout.descriptor_size & (layout.descriptor_size - 1)))
    return {"impossible descriptor size " + std::to_string(layout.descriptor_size)};
  layout.groups =
      static_cast<uint32_t>((blocks - sb.s_first_data_block + sb.s_blocks_per_group - 1) / sb.s_blocks_per_group);
  layout.descriptors_per_block = static_cast<uint32_t>(layout.block_size / layout.descriptor_size);
  layout.descriptor_blocks = (layout.groups + layout.descriptors_per_block - 1) / layout.descriptors_per_block;
  layout.meta_bg = (sb.s_feature_incompat & EXT2_FEATURE_INCOMPAT_META_BG) != 0;
  layout.leading_descriptor_blocks =
      layout.meta_bg ? std::min(sb.s_first_meta_bg, layout.descriptor_blocks) : layout.descriptor_blocks;

  differences_collector collector{fd, layout, {}};
  const uint64_t primary_descriptors = sb.s_first_data_block + 1;
  for (uint32_t index = 0; index < layout.descriptor_blocks; index++) {
    std::string primary_bytes;
    if (index < layout.leading_descriptor_blocks) {
      if (!collector.read_block(primary_descriptors + index, primary_bytes, "primary descriptor block")) continue;
      // Groups of the meta groups carry no copy of these blocks, even
      // where they hold a superblock copy.
      for (uint32_t group = 1; group < layout.groups; group++)
        if (layout.has_super(group) && !layout.in_meta_group(group))
          collector.compare_descriptor_block(index, layout.group_first_block(group) + 1 + index, primary_bytes);
    } else {
      // A meta-group keeps its descriptor block in its first, second and
      // last group.
      uint32_t first = index * layout.descriptors_per_block;
      if (!collector.read_block(layout.meta_group_copy(first), primary_bytes, "primary descriptor block")) continue;
      for (uint32_t group : {first + 1, first + layout.descriptors_per_block - 1})
        if (group < layout.groups)
          collector.compare_descriptor_block(index, layout.meta_group_copy(group), primary_bytes);
    }
  }
  for (uint32_t group = 1; group < layout.groups; group++)
    if (layout.has_super(group)) collector.compare_superblock(group);
  return collector.found;
}

void expect_backups_consistent(const std::string& image) {
  std::vector<std::string> found = backup_copy_differences(image);
  std::string listing;
  for (size_t i = 0; i < found.size() && i < 20; i++) listing += "  " + found[i] + "\n";
  if (found.size() > 20) listing += "  ... " + std::to_string(found.size() - 20) + " more\n";
  EXPECT_TRUE(found.empty()) << "backup copies of " << image << " disagree with the primary:\n" << listing;
}
