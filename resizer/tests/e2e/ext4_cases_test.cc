// Resizes of ext4 images populated through a loop mount: every operation on
// every kind of image (64-bit and 32-bit descriptors, metadata checksums or
// uninit_bg, 1 and 4 KiB blocks, small and large flex groups).  After each:
// the exact report, the size the rules give, e2fsck -fn clean (it verifies
// every checksum), the backup copies consistent, the features unchanged and
// every file identical.
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "resize_check.h"

namespace {

// An image kind; its content starts at content_group, whose groups a
// shrink to content_group groups removes entirely.
struct image_kind {
  const char* name;
  ext4_recipe recipe;
  // Further checks of the fresh image (e.g. that packed metadata spans groups).
  std::function<void(const geometry& layout)> check = nullptr;
};

// Works out a request from the image and its layout as they are; may
// lengthen the image file first.
using planner = std::function<request(const std::string& image, const geometry& layout, const ext4_recipe&)>;

struct operation {
  const char* name;
  const char* shows;  // the fault the row would catch
  planner plan;
  planner then = nullptr;  // a second resize of the result
};

uint64_t descriptor_blocks(const geometry& geo, uint64_t groups) {
  return (groups + descriptors_per_block(geo) - 1) / descriptors_per_block(geo);
}

const std::vector<operation>& operations() {
  static const std::vector<operation> list = {
      {"grow_within_last_group", "the last group lengthens; its bitmaps and counts follow, checksums included",
       [](const std::string&, const geometry& geo, const ext4_recipe&) {
         return blocks_request(geo.blocks_count + (geo.blocks_per_group - last_group_length(geo)) / 2);
       }},
      {"grow_many_groups", "added groups get flex_bg-placed metadata, descriptors with checksums and flags",
       [](const std::string&, const geometry& geo, const ext4_recipe&) {
         return blocks_request(group_boundary(geo, 3 * geo.group_count()) + geo.blocks_per_group / 2);
       }},
      {"grow_past_a_descriptor_block", "the descriptor table grows into the reserved blocks by whole blocks",
       [](const std::string&, const geometry& geo, const ext4_recipe&) {
         uint64_t groups = (descriptor_blocks(geo, geo.group_count()) + 1) * descriptors_per_block(geo) + 1;
         EXPECT_LE(descriptor_blocks(geo, groups) - descriptor_blocks(geo, geo.group_count()), geo.reserved_gdt);
         return blocks_request(group_boundary(geo, groups) + geo.blocks_per_group / 2);
       }},
      {"grow_to_fill_the_device", "no operand: the image length, lowered to a multiple of the page",
       [](const std::string& image, const geometry& geo, const ext4_recipe&) {
         uint64_t length = (group_boundary(geo, geo.group_count() + 5) + 123) * geo.block_size + 100;
         EXPECT_EQ(truncate(image.c_str(), static_cast<off_t>(length)), 0);
         uint64_t per_page = std::max<uint64_t>(1, static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / geo.block_size);
         return request{"", length / geo.block_size / per_page * per_page, {}};
       }},
      {"shrink_within_last_group", "blocks past the new end move, extent trees and checksums follow",
       [](const std::string&, const geometry& geo, const ext4_recipe&) {
         uint64_t groups = geo.group_count();
         uint64_t overhead = 3 + descriptor_blocks(geo, groups) + geo.reserved_gdt + geo.inode_blocks_per_group;
         return shrink_request(geo, group_boundary(geo, groups - 1) + overhead + 60);
       }},
      {"shrink_many_groups", "the content groups go: extents, index blocks, xattr blocks, directories and "
                             "inodes move and are renumbered; removed groups' packed metadata is freed",
       [](const std::string&, const geometry& geo, const ext4_recipe& recipe) {
         EXPECT_GE(free_blocks_in(geo, 0, recipe.content_group),
                   data_blocks_in(geo, recipe.content_group, geo.groups.size()))
             << "the front cannot take the content";
         return shrink_request(geo, group_boundary(geo, recipe.content_group));
       }},
      {"shrink_to_the_minimum", "-M reaches exactly the -P estimate with everything moved that must move",
       [](const std::string& image, const geometry& geo, const ext4_recipe&) { return minimum_request(image, geo); }},
      {"grow_then_shrink_back", "the grown groups' metadata, placed by the resize, is freed again by the next",
       [](const std::string&, const geometry& geo, const ext4_recipe&) {
         return blocks_request(group_boundary(geo, 3 * geo.group_count()));
       },
       [](const std::string&, const geometry& geo, const ext4_recipe& recipe) {
         return shrink_request(geo, group_boundary(geo, recipe.content_group + 1) + geo.blocks_per_group / 2);
       }},
  };
  return list;
}

// 1 KiB blocks with groups of 2048 blocks keep images small while the
// descriptor table spans blocks after a few dozen groups.
const std::vector<image_kind>& image_kinds() {
  static const std::vector<image_kind> list = {
      {"ext4_1k", {"-t ext4 -b 1024 -g 2048 -N 2048", 1 + 12 * 2048 + 1000, 7, ""}},
      {"ext4_4k", {"-t ext4 -b 4096 -g 2048 -N 2048", 8 * 2048 + 1000, 5, ""}},
      {"ext4_without_64bit_with_uninit_bg_1k",
       {"-t ext4 -O ^64bit,^metadata_csum,uninit_bg -b 1024 -g 2048 -N 2048", 1 + 12 * 2048 + 1000, 7, ""}},
      {"ext4_flex_4_1k", {"-t ext4 -G 4 -b 1024 -g 1024 -N 2560", 1 + 20 * 1024 + 500, 12, ""}},
      // 41 groups' bitmaps and inode tables, packed in one flex group, fill
      // more than its first group.
      {"ext4_flex_64_1k", {"-t ext4 -G 64 -b 1024 -g 1024 -N 5120", 1 + 40 * 1024 + 500, 26, ""},
       [](const geometry& layout) {
         const group_layout& last = layout.groups.back();
         EXPECT_GT(std::max({last.block_bitmap, last.inode_bitmap, last.inode_table}), layout.groups[0].last)
             << "the packed metadata fits in group 0";
       }},
  };
  return list;
}

class ext4_resize : public testing::Test {
 public:
  ext4_resize(image_kind kind, operation op) : kind(std::move(kind)), op(std::move(op)) {}
  void TestBody() override;

 private:
  image_kind kind;
  operation op;
};

void ext4_resize::TestBody() {
  SCOPED_TRACE(op.shows);
  temp_dir dir;
  std::string image = build_ext4_image(dir, "fs.img", kind.recipe);
  ASSERT_FALSE(HasFailure());
  if (kind.check) kind.check(read_layout(image));
  for (const planner& plan : {op.plan, op.then}) {
    if (!plan) break;
    request asked = plan(image, read_layout(image), kind.recipe);
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(asked.blocks, 0u);
    SCOPED_TRACE("to " + std::to_string(asked.blocks) + " blocks");
    resize_and_check(image, asked);
    if (HasFailure()) return;
  }
}

const bool cases_registered = [] {
  for (const image_kind& kind : image_kinds())
    for (const operation& op : operations()) {
      std::string name = std::string(kind.name) + "_" + op.name;
      testing::RegisterTest("ext4_resize", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                            [kind, op]() -> testing::Test* { return new ext4_resize(kind, op); });
    }
  // Two descriptor blocks' worth of groups allowed for by the reserve, then
  // a grow to four: the table grows over the packed bitmaps behind the
  // reserve in group 0 and over data in the backup groups, which move.
  image_kind small_reserve{"ext4_1k_small_reserve", {"-t ext4 -b 1024 -g 2048 -N 2048", 1 + 12 * 2048 + 1000, 7,
                                                     "resize=40000"}};
  operation past_reserve{"grow_past_the_reserved_descriptor_blocks",
                         "metadata and data under the grown descriptor table move; the reserve is used up first",
                         [](const std::string&, const geometry& geo, const ext4_recipe&) {
                           EXPECT_EQ(geo.reserved_gdt, 1u);
                           return blocks_request(group_boundary(geo, 60) + 700);
                         }};
  testing::RegisterTest("ext4_resize", "ext4_1k_grow_past_the_reserved_descriptor_blocks", nullptr, nullptr, __FILE__,
                        __LINE__, [small_reserve, past_reserve]() -> testing::Test* {
                          return new ext4_resize(small_reserve, past_reserve);
                        });
  return true;
}();

}  // namespace
