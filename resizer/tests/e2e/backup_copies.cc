// Reads the backup superblocks and descriptor tables of an image straight
// from its bytes and compares them with the primary copies.  e2fsck -fn
// looks at the primary copies only, so a stale backup shows up here or not
// at all.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <ext2fs/ext2_fs.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace {

// The layout facts the primary superblock fixes, and where its copies lie.
struct copy_layout {
  ext2_super_block primary{};
  uint64_t block_size = 0;
  uint32_t groups = 0;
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

  // The block of a meta-group descriptor copy in `group`: right after the
  // group's superblock copy, or first in a group without one.
  uint64_t meta_group_copy(uint32_t group) const { return group_first_block(group) + (has_super(group) ? 1 : 0); }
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
      {"blocks count", [](const ext2_super_block& s) { return uint64_t{s.s_blocks_count}; }},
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
      {"reserved blocks", [](const ext2_super_block& s) { return uint64_t{s.s_r_blocks_count}; }},
      {"first meta group", [](const ext2_super_block& s) { return uint64_t{s.s_first_meta_bg}; }},
  };
  return fields;
}

static_assert(sizeof(ext2_group_desc) == EXT2_MIN_DESC_SIZE);

ext2_group_desc descriptor_at(const std::string& block, uint32_t position) {
  ext2_group_desc descriptor;
  memcpy(&descriptor, block.data() + static_cast<size_t>(position) * sizeof descriptor, sizeof descriptor);
  return descriptor;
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
    if (copy.s_block_group_nr != group)
      found.push_back(what + ": group number " + std::to_string(copy.s_block_group_nr));
  }

  // Compares descriptor block `index` of a copy at `block` with the primary's.
  void compare_descriptor_block(uint32_t index, uint64_t block, const std::string& primary_bytes) {
    std::string copy;
    std::string what = "descriptor block " + std::to_string(index) + " copy";
    if (!read_block(block, copy, what)) return;
    uint32_t first = index * layout.descriptors_per_block;
    uint32_t end = std::min(layout.groups, first + layout.descriptors_per_block);
    for (uint32_t group = first; group < end; group++) {
      ext2_group_desc want = descriptor_at(primary_bytes, group - first);
      ext2_group_desc have = descriptor_at(copy, group - first);
      auto expect = [&](const char* name, uint32_t copy_value, uint32_t primary_value) {
        if (copy_value != primary_value)
          found.push_back(what + " at block " + std::to_string(block) + ": group " + std::to_string(group) + " " +
                          name + " " + std::to_string(copy_value) + ", primary " + std::to_string(primary_value));
      };
      expect("block bitmap", have.bg_block_bitmap, want.bg_block_bitmap);
      expect("inode bitmap", have.bg_inode_bitmap, want.bg_inode_bitmap);
      expect("inode table", have.bg_inode_table, want.bg_inode_table);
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
  // 32-bit descriptors and the classic placement of copies: the layouts a
  // resize produces.
  if ((sb.s_feature_incompat & EXT4_FEATURE_INCOMPAT_64BIT) || (sb.s_feature_compat & EXT4_FEATURE_COMPAT_SPARSE_SUPER2))
    return {"64bit or sparse_super2 layout: not read by this check"};
  if (sb.s_log_block_size > 6 || sb.s_blocks_per_group == 0 || sb.s_blocks_count <= sb.s_first_data_block)
    return {"impossible geometry in the primary superblock"};
  layout.block_size = uint64_t{1024} << sb.s_log_block_size;
  layout.groups = (sb.s_blocks_count - sb.s_first_data_block + sb.s_blocks_per_group - 1) / sb.s_blocks_per_group;
  layout.descriptors_per_block = static_cast<uint32_t>(layout.block_size / sizeof(ext2_group_desc));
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
      for (uint32_t group = 1; group < layout.groups; group++)
        if (layout.has_super(group))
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
