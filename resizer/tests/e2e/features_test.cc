// Resizes of ext4 images with the features beyond mke2fs's defaults, each
// populated with what the feature is for and placed where a shrink removes
// it: grown a little, grown by many groups, shrunk by many groups and
// shrunk to the minimum, each from the same fixture.  After each: the exact
// report and size, e2fsck -fn clean (it checks quota usage, orphan file,
// hashes, attribute inodes and checksums), the backup copies consistent and
// every file identical as the kernel reads it (encrypted files through the
// key, verity files through their Merkle trees), plus what each feature
// keeps besides.
//
// A row whose feature this kernel lacks is skipped here, saying so; the
// test VM runs those rows on Debian's stock kernel, where a missing feature
// fails them.
#include <linux/fs.h>
#include <linux/fscrypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "feature_fixture.h"
#include "resize_check.h"

namespace {

// What dumpe2fs -h says after `label`, or empty.
std::string superblock_field(const std::string& image, const std::string& label) {
  program_result dump = capture("dumpe2fs -h " + sh_quote(image) + " 2>/dev/null");
  size_t at = dump.out.find("\n" + label + ":");
  if (at == std::string::npos) return "";
  at = dump.out.find_first_not_of(' ', at + label.size() + 2);
  return dump.out.substr(at, dump.out.find('\n', at) - at);
}

// The physical blocks of inode `inode` ("<12>") or path, as debugfs lists them.
std::string blocks_of(const std::string& image, const std::string& file) {
  return capture("debugfs -R " + sh_quote("blocks " + file) + " " + sh_quote(image) + " 2>/dev/null").out;
}

std::string debugfs(const std::string& image, const std::string& request) {
  return capture("debugfs -R " + sh_quote(request) + " " + sh_quote(image) + " 2>/dev/null").out;
}

struct feature_row {
  std::string name;
  const char* kernel_feature;  // what the kernel must support to build it; "" for nothing special
  feature_recipe recipe;
  // Checks of what the feature keeps, given the image before and after a
  // resize made by `operation`.
  std::function<void(const std::string& before, const std::string& after, const std::string& operation)> check;
};

// 1 KiB blocks: 17 groups of 1024 blocks; 4 KiB blocks: 11 groups of 1024.
feature_recipe small_1k(const std::string& features) {
  return {"-b 1024 -g 1024 -N 2048 -O " + features, 1 + 16 * 1024 + 500, 8, false, nullptr, nullptr, {}};
}
feature_recipe small_4k(const std::string& features) {
  return {"-b 4096 -g 1024 -N 2048 -O " + features, 10 * 1024 + 600, 5, false, nullptr, nullptr, {}};
}

feature_recipe with(feature_recipe recipe, std::function<void(const std::string&, uint64_t)> stage,
                    std::vector<std::string> content_paths) {
  recipe.stage = std::move(stage);
  recipe.content_paths = std::move(content_paths);
  return recipe;
}

bool is_shrink(const std::string& operation) { return operation.rfind("shrink", 0) == 0; }

// The orphan file, made anew while the filler holds the front (its old
// inode and what the filler left free there held too), lies in the content
// groups: a shrink gives it another inode number and moves its blocks,
// which are signed for both.
void orphan_file_in_content(const std::string& image, uint32_t content_group) {
  const std::string old_inode = superblock_field(image, "Orphan file inode");
  ASSERT_NE(old_inode, "");
  const std::string img = sh_quote(image);
  ASSERT_TRUE(shell("tune2fs -O ^orphan_file " + img + " >/dev/null"));
  std::string hold = "seti <" + old_inode + ">\n", release = "freei <" + old_inode + ">\n";
  const geometry layout = read_layout(image);
  for (uint32_t group = 0; group < content_group; group++)
    for (const auto& [first, last] : layout.groups[group].free_ranges) {
      const std::string range = std::to_string(first) + " " + std::to_string(last - first + 1) + "\n";
      hold += "setb " + range;
      release += "freeb " + range;
    }
  ASSERT_TRUE(shell("printf " + sh_quote(hold) + " | debugfs -w -f - " + img + " >/dev/null 2>&1 && tune2fs -O orphan_file " +
                    img + " >/dev/null && printf " + sh_quote(release) + " | debugfs -w -f - " + img + " >/dev/null 2>&1"));
  // tune2fs leaves the extent block of an orphan file made of pieces out
  // of its block count; the checker puts that right (status 1).
  program_result fixed = capture("e2fsck -fy " + img + " 2>&1");
  EXPECT_LE(fixed.status, 1) << fixed.out;
}

void check_orphan_file(const std::string& before, const std::string& after, const std::string& operation) {
  const std::string old_inode = superblock_field(before, "Orphan file inode");
  const std::string new_inode = superblock_field(after, "Orphan file inode");
  if (!is_shrink(operation)) return;
  EXPECT_NE(old_inode, new_inode) << "the orphan file kept its inode";
  EXPECT_NE(blocks_of(before, "<" + old_inode + ">"), blocks_of(after, "<" + new_inode + ">"))
      << "the orphan file stayed";
}

void check_journal(const std::string& before, const std::string& after, const std::string& operation) {
  for (const char* field : {"Journal features", "Total journal size", "Total journal blocks", "Fast commit length"}) {
    EXPECT_EQ(superblock_field(after, field), superblock_field(before, field)) << field;
  }
  EXPECT_NE(superblock_field(after, "Fast commit length"), "");
  if (is_shrink(operation)) {
    EXPECT_NE(blocks_of(before, "<8>"), blocks_of(after, "<8>")) << "the journal stayed";
  }
}

void check_three_levels(const std::string&, const std::string& after, const std::string&) {
  EXPECT_NE(debugfs(after, "htree /big").find("Indirect levels: 2"), std::string::npos);
}

void check_quota_usage(const std::string& before, const std::string& after, const std::string& operation) {
  // e2fsck -fn compared every owner's usage; this makes sure a shrink
  // changed some, so that the comparison mattered.
  if (operation != "shrink_many_groups") return;
  for (const char* kind : {"user", "group", "project"}) {
    EXPECT_NE(debugfs(before, std::string("lq ") + kind), debugfs(after, std::string("lq ") + kind))
        << "no " << kind << "'s usage changed";
  }
}

const std::vector<feature_row>& rows() {
  static const std::vector<feature_row> list = [] {
    std::vector<feature_row> rows;
    for (bool large_blocks : {false, true}) {
      auto base = [&](const std::string& features) { return large_blocks ? small_4k(features) : small_1k(features); };
      const std::string size = large_blocks ? "_4k" : "_1k";
      feature_recipe orphan = base("orphan_file");
      orphan.with_filler = [content_group = orphan.content_group](const std::string& image) {
        orphan_file_in_content(image, content_group);
      };
      rows.push_back({"orphan_file" + size, "", orphan, check_orphan_file});
      rows.push_back({"encrypt" + size, "encrypt",
                      with(base("encrypt"), [](const std::string& root, uint64_t bs) {
                        stage_encrypted(root, bs, FSCRYPT_POLICY_FLAGS_PAD_32);
                      }, {"/secret"}), nullptr});
      rows.push_back({"inline_data" + size, "", with(base("inline_data"), stage_inline, {"/inline", "/inline/tiny"}),
                      nullptr});
      rows.push_back({"ea_inode" + size, "", with(base("ea_inode"), stage_attribute_inodes, {"/attrs", "/attrs/file-0"}),
                      nullptr});
      rows.push_back({"fast_commit" + size, "", base("fast_commit"), check_journal});
      rows.push_back({"casefold" + size, "casefold", with(base("casefold"), stage_casefolded, {"/Folded"}), nullptr});
      feature_recipe quota = with(base("quota,project"), stage_quota, {"/home-1000", "/project-10"});
      // The comb keeps half the front: a larger front takes the content.
      quota.comb = true;
      quota.content_group = large_blocks ? 8 : 12;
      rows.push_back({"quota_project" + size, "quota", quota, check_quota_usage});
      // Verity's Merkle tree blocks are the page size on older kernels.
      if (large_blocks)
        rows.push_back({"verity" + size, "verity", with(base("verity"), stage_verity, {"/verity"}), nullptr});
    }
    feature_recipe large_dir = {"-b 1024 -g 2048 -N 2048 -O large_dir", 1 + 20 * 2048 + 500, 10, false,
                                stage_large_directory, nullptr, {"/big"}};
    rows.push_back({"large_dir_1k", "", large_dir, check_three_levels});
    return rows;
  }();
  return list;
}

struct operation {
  const char* name;
  std::function<request(const std::string& image, const geometry& layout, const feature_recipe&)> plan;
};

const std::vector<operation>& operations() {
  static const std::vector<operation> list = {
      {"grow_a_little",
       [](const std::string&, const geometry& geo, const feature_recipe&) {
         return blocks_request(geo.blocks_count + (geo.blocks_per_group - last_group_length(geo)) / 2);
       }},
      {"grow_many_groups",
       [](const std::string&, const geometry& geo, const feature_recipe&) {
         return blocks_request(group_boundary(geo, 3 * geo.group_count()) + geo.blocks_per_group / 2);
       }},
      {"shrink_many_groups",
       [](const std::string&, const geometry& geo, const feature_recipe& recipe) {
         return shrink_request(geo, group_boundary(geo, recipe.content_group));
       }},
      {"shrink_to_the_minimum",
       [](const std::string& image, const geometry& geo, const feature_recipe&) { return minimum_request(image, geo); }},
  };
  return list;
}

// In the test VM a feature the kernel lacks is a failure, not a skip.
bool kernel_features_required() { return getenv("REGAUGE_KERNEL_FEATURES_REQUIRED") != nullptr; }

class feature_resize : public testing::Test {
 public:
  explicit feature_resize(feature_row row) : row(std::move(row)) {}
  void TestBody() override;

 private:
  feature_row row;
};

void feature_resize::TestBody() {
  if (*row.kernel_feature) {
    const std::string lacking = kernel_lacks(row.kernel_feature);
    if (!lacking.empty()) {
      ASSERT_FALSE(kernel_features_required()) << lacking;
      GTEST_SKIP() << "NOT TESTED HERE: " << lacking << "; the test VM runs this row";
    }
  }
  temp_dir dir;
  const std::string fixture = build_feature_image(dir, "fixture.img", row.recipe);
  ASSERT_FALSE(HasFailure());
  const std::string image = dir / "fs.img";
  // Every operation starts from the fixture as it is.
  const auto fixture_files = snapshot(fixture);
  for (const operation& op : operations()) {
    SCOPED_TRACE(op.name);
    std::filesystem::copy_file(fixture, image, std::filesystem::copy_options::overwrite_existing);
    request asked = op.plan(image, read_layout(image), row.recipe);
    ASSERT_GT(asked.blocks, 0u);
    SCOPED_TRACE("to " + std::to_string(asked.blocks) + " blocks");
    resize_and_check(image, asked, false, &fixture_files);
    if (row.check) row.check(fixture, image, op.name);
  }
}

const bool rows_registered = [] {
  for (const feature_row& row : rows())
    testing::RegisterTest("features", row.name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          [row]() -> testing::Test* { return new feature_resize(row); });
  return true;
}();

// A filesystem whose journal lives on a device of its own: the filesystem
// resizes like any other and keeps naming its journal.
TEST(features, external_journal_device) {
  temp_dir dir;
  const std::string journal_image = dir / "journal.img";
  ASSERT_TRUE(shell("mke2fs -q -F -O journal_dev -b 1024 " + sh_quote(journal_image) + " 2048 >/dev/null 2>&1"));
  loop_device journal(journal_image);
  ASSERT_FALSE(journal.path.empty());
  image_recipe recipe;
  recipe.mkfs = "-t ext4 -b 1024 -J device=" + journal.path;
  recipe.blocks = 32768;
  recipe.double_indirect = false;
  recipe.small_files = 300;
  const std::string image = build_image(dir, "fs.img", recipe);
  ASSERT_FALSE(HasFailure());
  const geometry layout = read_layout(image);
  ASSERT_EQ(superblock_field(image, "Journal inode"), "");
  const std::string journal_uuid = superblock_field(image, "Journal UUID");
  const std::string journal_device = superblock_field(image, "Journal device");
  ASSERT_NE(journal_uuid, "");
  ASSERT_NE(journal_device, "");
  for (uint64_t size : {group_boundary(layout, 7) + 1000, uint64_t{20000}}) {
    SCOPED_TRACE("to " + std::to_string(size) + " blocks");
    resize_and_check(image, blocks_request(size));
    EXPECT_EQ(superblock_field(image, "Journal UUID"), journal_uuid);
    EXPECT_EQ(superblock_field(image, "Journal device"), journal_device);
  }
}

// stable_inodes: every grow goes ahead; a shrink that would renumber an
// inode is refused before anything is written, naming the smallest size
// that renumbers nothing, and a shrink to that size (or -M) goes ahead
// with every inode number kept.  The encrypted directory's keys are
// derived from inode numbers, so its files read back only if they are.
class stable_inodes : public testing::TestWithParam<bool> {};

// The smallest size whose groups hold the highest inode in use, its last
// group as short as a partial last group may be.
uint64_t smallest_size_keeping_inodes(const geometry& geo) {
  uint64_t groups = geo.group_count();
  auto used_inodes = [&](uint64_t group) {
    uint64_t free = 0;
    for (const auto& [a, b] : geo.groups[group].free_inodes) free += b - a + 1;
    return free < geo.inodes_per_group;
  };
  while (groups > 1 && !used_inodes(groups - 1)) groups--;
  const uint64_t desc_blocks = (groups + descriptors_per_block(geo) - 1) / descriptors_per_block(geo);
  const uint64_t overhead = 3 + desc_blocks + planned_reserved_gdt(geo, groups) + geo.inode_blocks_per_group;
  return group_boundary(geo, groups - 1) + std::min<uint64_t>(overhead + 50, geo.blocks_per_group);
}

TEST_P(stable_inodes, keep_their_numbers) {
  const std::string lacking = kernel_lacks("encrypt");
  if (!lacking.empty()) GTEST_SKIP() << "NOT TESTED HERE: " << lacking;
  const bool large_blocks = GetParam();
  feature_recipe recipe = large_blocks ? small_4k("stable_inodes,encrypt") : small_1k("stable_inodes,encrypt");
  recipe.stage = [](const std::string& root, uint64_t bs) {
    stage_encrypted(root, bs, FSCRYPT_POLICY_FLAGS_PAD_32 | FSCRYPT_POLICY_FLAG_IV_INO_LBLK_64);
  };
  recipe.content_paths = {"/secret"};
  temp_dir dir;
  const std::string fixture = build_feature_image(dir, "fixture.img", recipe);
  ASSERT_FALSE(HasFailure());
  const std::string image = dir / "fs.img";
  const geometry layout = read_layout(fixture);
  const auto fixture_files = snapshot(fixture, true);

  for (const operation& op : operations()) {
    if (is_shrink(op.name)) continue;
    SCOPED_TRACE(op.name);
    std::filesystem::copy_file(fixture, image, std::filesystem::copy_options::overwrite_existing);
    resize_and_check(image, op.plan(image, layout, recipe), true, &fixture_files);
  }

  // The smallest size: what -P estimates, which here (the data would fit
  // in fewer groups) is what the inodes in use need, and a size that keeps
  // that many groups.
  std::filesystem::copy_file(fixture, image, std::filesystem::copy_options::overwrite_existing);
  const request minimum = minimum_request(image, layout);
  const uint64_t smallest = minimum.blocks;
  ASSERT_EQ(smallest, smallest_size_keeping_inodes(layout));
  ASSERT_GT(smallest_size_keeping_inodes(layout), group_boundary(layout, recipe.content_group))
      << "the content groups hold no inode";
  EXPECT_EQ(planned_size(layout, smallest), smallest);

  const std::string bytes = image_bytes(image);
  for (uint64_t refused_size : {group_boundary(layout, recipe.content_group), smallest - 1}) {
    SCOPED_TRACE("refused shrink to " + std::to_string(refused_size));
    program_result run = run_regauge(image, std::to_string(refused_size), {});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, banner() + "Shrinking " + image + " to " + std::to_string(refused_size) +
                           " blocks would renumber inodes, which its stable_inodes feature forbids.\n"
                           "The smallest size that keeps every inode number is " + std::to_string(smallest) +
                           " blocks.\n\n");
    EXPECT_TRUE(image_bytes(image) == bytes) << "the image changed";
  }
  {
    SCOPED_TRACE("shrink to the smallest size");
    resize_and_check(image, blocks_request(smallest), true, &fixture_files);
  }
  {
    SCOPED_TRACE("-M");
    std::filesystem::copy_file(fixture, image, std::filesystem::copy_options::overwrite_existing);
    resize_and_check(image, minimum, true, &fixture_files);
  }
}

INSTANTIATE_TEST_SUITE_P(features, stable_inodes, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "4k" : "1k"; });

}  // namespace
