// The last check before a layout reaches the device: on filesystems made by
// mke2fs, each wrong descriptor a faulty plan could produce (planted in
// memory) must be named, and the layouts mke2fs makes must pass.
#include <functional>
#include <string>

extern "C" {
#include <et/com_err.h>
#include <ext2fs/ext2_err.h>
}

#include <gtest/gtest.h>

#include "resize_context.h"
#include "testing/run_program.h"
#include "testing/temp_dir.h"

namespace {

struct check_case {
  const char* name;
  const char* mkfs;  // mke2fs options; every image has 32 groups of 1024 blocks
  std::function<void(ext2_filsys)> plant;
  bool counts;        // also check the counts and checksums
  errcode_t expected;
};

void PrintTo(const check_case& row, std::ostream* out) { *out << row.name; }

const char* const ext2_1k = "-t ext2 -b 1024 -g 1024 -N 2048";
const char* const ext4_1k = "-t ext4 -b 1024 -g 1024 -N 2048";

blk64_t group_start(ext2_filsys fs, dgrp_t group) { return ext2fs_group_first_block2(fs, group); }

const check_case cases[] = {
    {"ext2_as_made", ext2_1k, [](ext2_filsys) {}, true, 0},
    {"ext4_as_made", ext4_1k, [](ext2_filsys) {}, true, 0},
    {"meta_bg_as_made", "-t ext4 -O ^resize_inode,meta_bg -b 1024 -g 1024 -N 2048", [](ext2_filsys) {}, true,
     0},
    // The table one group too long: the copies behind the superblocks
    // reach into the next group (its superblock copy, for group 0).
    {"descriptor_area_past_its_group", ext2_1k,
     [](ext2_filsys fs) { fs->super->s_reserved_gdt_blocks = static_cast<__u16>(fs->super->s_blocks_per_group); },
     false, EXT2_ET_GDESC_WRITE},
    {"block_bitmap_past_the_end", ext4_1k,
     [](ext2_filsys fs) {
       ext2fs_block_bitmap_loc_set(fs, fs->group_desc_count - 1, blk64_t{35184373996560});
     },
     false, EXT2_ET_GDESC_BAD_BLOCK_MAP},
    {"block_bitmap_outside_its_group_without_flex_bg", ext2_1k,
     [](ext2_filsys fs) { ext2fs_block_bitmap_loc_set(fs, 2, group_start(fs, 3) + 500); }, false,
     EXT2_ET_GDESC_BAD_BLOCK_MAP},
    {"inode_bitmap_on_another_groups_table", ext4_1k,
     [](ext2_filsys fs) { ext2fs_inode_bitmap_loc_set(fs, 5, ext2fs_inode_table_loc(fs, 4) + 1); }, false,
     EXT2_ET_GDESC_BAD_INODE_MAP},
    {"inode_table_over_a_superblock_copy", ext4_1k,
     [](ext2_filsys fs) { ext2fs_inode_table_loc_set(fs, 6, group_start(fs, 3) - 2); }, false,
     EXT2_ET_GDESC_BAD_INODE_TABLE},
    {"block_bitmap_marked_free", ext2_1k,
     [](ext2_filsys fs) { ext2fs_unmark_block_bitmap2(fs->block_map, ext2fs_block_bitmap_loc(fs, 7)); }, false,
     EXT2_ET_GDESC_BAD_BLOCK_MAP},
    {"free_count_past_the_group", ext2_1k,
     [](ext2_filsys fs) { ext2fs_bg_free_blocks_count_set(fs, 9, fs->super->s_blocks_per_group + 1); }, true,
     EXT2_ET_GDESC_WRITE},
    // Counts are settled at the end: before that only locations count.
    {"free_count_not_yet_checked", ext2_1k,
     [](ext2_filsys fs) { ext2fs_bg_free_blocks_count_set(fs, 9, fs->super->s_blocks_per_group + 1); }, false,
     0},
    {"checksum_stale", ext4_1k, [](ext2_filsys fs) { ext2fs_bg_used_dirs_count_set(fs, 11, 3); }, true,
     EXT2_ET_GDESC_WRITE},
};

class descriptor_check : public testing::TestWithParam<check_case> {};

TEST_P(descriptor_check, names_the_first_wrong_descriptor) {
  const check_case& row = GetParam();
  temp_dir dir;
  const std::string image = dir / "fs.img";
  ASSERT_TRUE(shell(std::string("mke2fs -q -F ") + row.mkfs + " " + image + " 32768 >/dev/null 2>&1"));
  ext2_filsys fs = nullptr;
  ASSERT_EQ(ext2fs_open(image.c_str(), EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &fs), 0);
  ASSERT_EQ(ext2fs_read_bitmaps(fs), 0);
  row.plant(fs);
  const errcode_t found = check_descriptors(fs, row.counts);
  EXPECT_EQ(found, row.expected) << error_message(found);
  ext2fs_free(fs);
}

INSTANTIATE_TEST_SUITE_P(layout_check, descriptor_check, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<check_case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
