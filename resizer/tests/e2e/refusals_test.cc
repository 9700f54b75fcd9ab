// Runs that must not resize: usage errors, bad sizes, features the resizer
// cannot handle, mounted or unclean filesystems, sizes beyond the device,
// and requests refused inside the resize before anything is written.  Each
// checks the exact streams and exit status, and that the image is byte for
// byte what it was.
#include <ext2fs/ext2_err.h>
#include <errno.h>

extern "C" {
#include <e2p/e2p.h>
}

#include <algorithm>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

const std::string plain_ext2 = "-t ext2 -O ^resize_inode -I 128";

image_recipe small_image(const std::string& mkfs, uint64_t blocks = 4097) {
  image_recipe recipe;
  recipe.mkfs = mkfs;
  recipe.blocks = blocks;
  recipe.double_indirect = false;
  recipe.small_files = 10;
  return recipe;
}

struct refusal {
  std::string name;
  image_recipe image;
  std::string setup;                     // shell commands run on $IMG after building
  std::vector<std::string> before_image; // arguments before the image path
  std::vector<std::string> after_image;  // arguments after it
  int status;
  // Expected streams; "@" stands for the image path.
  std::string out;
  std::string err;  // after the banner
};

std::string usage() {
  return "usage: regauge [-d debug_flags] [-f] [-F] [-M] [-P] [-p] [--zero-inode-tables] device [new-size]\n\n";
}

// The report of a refusal for `names`: the stronger code when any is a
// compatible or incompatible feature (the library opens a filesystem
// with read-only compatible ones it does not know, read-only), and the
// names as dumpe2fs lists them: compatible, incompatible, then read-only
// compatible ones, each set in bit order.
std::string feature_report(const std::string& names) {
  std::vector<std::tuple<int, unsigned int, std::string>> keyed;
  std::istringstream words(names);
  std::string word;
  while (words >> word) {
    int type = 0;
    unsigned int mask = 0;
    EXPECT_EQ(e2p_string2feature(word.data(), &type, &mask), 0) << "no feature " << word;
    keyed.emplace_back(type, mask, word);
  }
  std::sort(keyed.begin(), keyed.end());
  long code = EXT2_ET_RO_UNSUPP_FEATURE;
  std::string listed;
  for (const auto& [type, mask, name] : keyed) {
    if (type != E2P_FEATURE_RO_INCOMPAT) code = EXT2_ET_UNSUPP_FEATURE;
    listed += (listed.empty() ? "" : " ") + name;
  }
  std::string out = listed.empty() ? "" : report(code, "(@): " + listed);
  if (names.find("needs_recovery") != std::string::npos)
    out += "The journal of @ must be recovered first: run 'e2fsck @'.\n\n";
  return out;
}

// The line that refuses a filesystem with orphan inodes still listed.
const std::string orphans_listed = "The orphan inodes of @ must be released first: run 'e2fsck -f @'.\n\n";

// What ext4 may have that no resize can carry over: each row adds such
// features to a default ext4 image (with mke2fs, or afterwards).
struct ext4_refusal {
  const char* name;
  const char* mkfs;    // added to "mke2fs -t ext4 -b 1024"
  const char* setup;   // shell commands run on $IMG afterwards
  const char* named;   // the features the report lists
};

std::vector<ext4_refusal> ext4_refusals() {
  return {
      {"bigalloc", "-O bigalloc", "", "bigalloc"},
      {"sparse_super2", "-O sparse_super2", "", "sparse_super2"},
      {"mmp", "-O mmp", "", "mmp"},
      // A filesystem marked to be left unchanged.
      {"read-only", "", "debugfs -w -R 'feature read-only' \"$IMG\"", "read-only"},
      // The journal was in use when the filesystem was last unmounted
      // uncleanly: e2fsck must replay it first.
      {"needs_recovery", "", "debugfs -w -R 'feature needs_recovery' \"$IMG\"", "needs_recovery"},
      // Features the library does not know, in each of the three sets.
      {"unknown_compat", "", "debugfs -w -R 'feature FEATURE_C15' \"$IMG\"", "FEATURE_C15"},
      {"unknown_incompat", "", "debugfs -w -R 'feature FEATURE_I31' \"$IMG\"", "FEATURE_I31"},
      {"unknown_ro_compat", "", "debugfs -w -R 'feature FEATURE_R31' \"$IMG\"", "FEATURE_R31"},
      // Several at once: read-only compatible ones only give the weaker
      // code, an incompatible one among them the stronger.
      {"bigalloc_and_read-only", "-O bigalloc", "debugfs -w -R 'feature read-only' \"$IMG\"", "bigalloc read-only"},
      {"mmp_and_bigalloc", "-O mmp,bigalloc", "", "mmp bigalloc"},
      // Not a filesystem but the external journal of one.
      {"journal_dev", "", "mke2fs -q -F -O journal_dev -b 1024 \"$IMG\" 8192", "journal_dev"},
  };
}

std::vector<refusal> refusals() {
  std::vector<refusal> list;
  image_recipe base = small_image(plain_ext2 + " -b 1024 -g 1024");

  list.push_back({"no_device_operand", base, "", {}, {}, 1, "", usage()});
  list.push_back({"three_operands", base, "", {}, {"8000", "9000"}, 1, "", usage()});
  // -M and -P find the size themselves, and do different things.
  list.push_back({"minimum_with_size_operand", base, "", {"-M"}, {"8000"}, 1, "", usage()});
  list.push_back({"estimate_with_size_operand", base, "", {"-P"}, {"8000"}, 1, "", usage()});
  list.push_back({"minimum_and_estimate", base, "", {"-M", "-P"}, {}, 1, "", usage()});

  // A unit letter alone (or nothing) is no size; read as 0 it would mean
  // the whole device.
  for (const char* operand : {"100k", "100KB", "12x", "1S", "8Mb", "4194304M", "0x100000000", "4294967296",
                              "M", "K", "s", "G", ""})
    list.push_back({std::string("bad_size_") + operand, base, "", {}, {operand}, 1, "",
                    report(0, std::string("bad filesystem size - ") + operand)});

  // Features the resize algorithm does not know how to carry over, on
  // ext2 and ext3 images: the report names each one as dumpe2fs spells it,
  // in dumpe2fs's order.
  struct feature_row {
    const char* name;
    const char* mkfs;
    const char* setup;
    const char* named;  // the features the report lists
  };
  const char* const recovery_flag = "debugfs -w -R 'feature needs_recovery' \"$IMG\"";
  const feature_row features[] = {
      {"sparse_super2", "-t ext2 -O ^resize_inode,sparse_super2 -I 128", "", "sparse_super2"},
      {"mmp", "-t ext2 -O ^resize_inode,mmp -I 128", "", "mmp"},
      {"needs_recovery", "-t ext3 -O ^resize_inode -I 128", recovery_flag, "needs_recovery"},
      // Compatible, incompatible and read-only features together: the
      // stronger code, and every name in dumpe2fs's order.
      {"mix", "-t ext2 -O ^resize_inode,sparse_super2 -I 256", "debugfs -w -R 'feature FEATURE_I31 read-only' \"$IMG\"",
       "sparse_super2 FEATURE_I31 read-only"},
      // An unrecovered journal beside other refused features.
      {"needs_recovery_and_mmp", "-t ext3 -O ^resize_inode,mmp -I 128", recovery_flag, "needs_recovery mmp"},
  };
  for (const auto& row : features) {
    image_recipe recipe = small_image(std::string(row.mkfs) + " -b 1024 -g 1024");
    recipe.rich_content = false;
    recipe.small_files = 0;
    list.push_back({std::string("unsupported_feature_") + row.name, recipe, row.setup, {}, {"8000"}, 1, "",
                    feature_report(row.named)});
  }

  // ext4 images with features beyond mke2fs's defaults, and an external
  // journal: each is refused, grow and shrink alike, naming the features.
  for (const ext4_refusal& row : ext4_refusals()) {
    image_recipe recipe = small_image("-t ext4 -b 1024 " + std::string(row.mkfs), 8192);
    recipe.rich_content = false;
    recipe.small_files = 0;  // mke2fs -d leaves the quota files' counts behind
    for (const char* size : {"16384", "6000"})
      list.push_back({std::string("ext4_refuses_") + row.name + (size[0] == '1' ? "_grow" : "_shrink"), recipe,
                      row.setup, {}, {size}, 1, "", feature_report(row.named)});
  }

  // Inodes still to be released are named by number, which a resize may
  // change: the orphan file flagged as in use or holding an entry, and the
  // superblock's orphan list.
  struct orphan_row {
    const char* name;
    const char* setup;
    std::string err;
  };
  const orphan_row orphan_rows[] = {
      {"orphan_present", "debugfs -w -R 'feature orphan_present' \"$IMG\"",
       feature_report("orphan_present") + orphans_listed},
      {"orphan_file_lists_an_inode", "debugfs -w -R 'zap_block -f <12> -o 4 -l 1 -p 12 0' \"$IMG\"", orphans_listed},
      {"orphan_list", "debugfs -w -R 'ssv last_orphan 11' \"$IMG\"", orphans_listed},
  };
  for (const orphan_row& row : orphan_rows) {
    image_recipe recipe = small_image("-t ext4 -b 1024 -O orphan_file", 8192);
    recipe.rich_content = false;
    recipe.small_files = 0;
    for (const char* size : {"16384", "6000"})
      list.push_back({std::string("ext4_refuses_") + row.name + (size[0] == '1' ? "_grow" : "_shrink"), recipe,
                      row.setup, {}, {size}, 1, "", row.err});
  }

  const std::string not_clean = "Please run 'e2fsck -f @' first.\n\n";
  list.push_back({"checked_before_last_mount", base,
                  "debugfs -w -R 'ssv lastcheck 20240101' \"$IMG\" && debugfs -w -R 'ssv mtime 20250101' \"$IMG\"",
                  {}, {"3000"}, 1, "", not_clean});
  // A grow request on an unclean image file: the file was lengthened to
  // test the size, and the refusal must leave it as it was.
  list.push_back({"checked_before_last_mount_grow_request", base,
                  "debugfs -w -R 'ssv lastcheck 20240101' \"$IMG\" && debugfs -w -R 'ssv mtime 20250101' \"$IMG\"",
                  {}, {"8000"}, 1, "", not_clean});
  list.push_back({"state_not_valid", base, "debugfs -w -R 'ssv state 0' \"$IMG\"", {}, {"3000"}, 1, "", not_clean});
  list.push_back({"state_has_errors", base, "debugfs -w -R 'ssv state 3' \"$IMG\"", {}, {"3000"}, 1, "", not_clean});

  list.push_back({"already_that_size", base, "", {}, {"4097"}, 0, "",
                  "The filesystem is already 4097 blocks long.  Nothing to do!\n\n"});
  list.push_back({"already_that_size_forced", base, "", {"-f"}, {"4097"}, 0, "",
                  "The filesystem is already 4097 blocks long.  Nothing to do!\n\n"});

  list.push_back({"not_a_filesystem", base, "dd if=/dev/zero of=\"$IMG\" bs=1024 count=4097 2>/dev/null", {}, {"8000"},
                  1, "Couldn't find valid filesystem superblock.\n",
                  report(EXT2_ET_BAD_MAGIC, "while trying to open @")});

  // Refused inside the resize, before its first write.
  // 49 blocks after the first data block cannot hold one group's metadata
  // plus 50 blocks, whatever the inode table's size.
  list.push_back({"too_small_for_one_group", base, "", {}, {"50"}, 1,
                  "Resizing the filesystem on @ to 50 (1k) blocks.\n",
                  report(EXT2_ET_TOOSMALL, "while trying to resize @")});
  // One group of 100 blocks stands, but the files do not fit in it: the
  // allocator runs out before a single block is copied.
  list.push_back({"no_room_for_the_data", base, "", {}, {"100"}, 1,
                  "Resizing the filesystem on @ to 100 (1k) blocks.\n",
                  report(ENOSPC, "while trying to resize @")});
  image_recipe crowded = small_image(plain_ext2 + " -b 1024 -g 1024 -N 512", 16385);
  crowded.small_files = 400;
  list.push_back({"fewer_inodes_than_in_use", crowded, "", {}, {"8193"}, 1,
                  "Resizing the filesystem on @ to 8193 (1k) blocks.\n",
                  report(ENOSPC, "while trying to resize @")});
  return list;
}

class refused : public testing::Test {
 public:
  explicit refused(refusal r) : r(std::move(r)) {}
  void TestBody() override;

 private:
  refusal r;
};

void refused::TestBody() {
  temp_dir dir;
  std::string image = build_image(dir, "fs.img", r.image);
  ASSERT_FALSE(HasFailure());
  if (!r.setup.empty()) {
    ASSERT_TRUE(shell("IMG=" + sh_quote(image) + "; " + r.setup + " >/dev/null 2>&1"));
  }
  std::string bytes = image_bytes(image);

  std::vector<std::string> args = {regauge_path()};
  args.insert(args.end(), r.before_image.begin(), r.before_image.end());
  if (r.name != "no_device_operand") args.push_back(image);
  args.insert(args.end(), r.after_image.begin(), r.after_image.end());
  program_result run = run_program(args, as_regauge());

  EXPECT_EQ(run.status, r.status);
  EXPECT_EQ(run.out, with_image(r.out, image));
  EXPECT_EQ(run.err, banner() + with_image(r.err, image));
  EXPECT_TRUE(image_bytes(image) == bytes) << "the image changed";
}

// One test per row, named after it.
const bool refusals_registered = [] {
  for (const refusal& row : refusals())
    testing::RegisterTest("refused", row.name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          [row]() -> testing::Test* { return new refused(row); });
  return true;
}();

// Features the resizer carries over, alone on an ext2 image, together as
// mke2fs makes ext4 today, or as older ext4 had them (uninit_bg, no
// 64bit): the feature check lets each through, and a grow then a shrink
// (to group boundaries) leave e2fsck nothing to fix and every file as it was.
struct accepted_case {
  const char* name;
  std::string mkfs;
  int block_size;
  uint64_t blocks, grow, shrink;
};

class accepted : public testing::Test {
 public:
  explicit accepted(accepted_case c) : c(std::move(c)) {}
  void TestBody() override;

 private:
  accepted_case c;
};

void accepted::TestBody() {
  temp_dir dir;
  image_recipe recipe = small_image(c.mkfs, c.blocks);
  recipe.block_size = c.block_size;
  recipe.small_files = 40;
  std::string image = build_image(dir, "fs.img", recipe);
  ASSERT_FALSE(HasFailure());
  auto files_before = snapshot(image);
  const std::string kilo = std::to_string(c.block_size / 1024) + "k";
  for (uint64_t size : {c.grow, c.shrink}) {
    SCOPED_TRACE("resize to " + std::to_string(size));
    program_result run = run_regauge(image, std::to_string(size), {});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, banner());
    EXPECT_EQ(run.out, "Resizing the filesystem on " + image + " to " + std::to_string(size) + " (" + kilo +
                           ") blocks.\nThe filesystem on " + image + " is now " + std::to_string(size) +
                           " blocks long.\n\n");
    expect_fsck_clean(image);
    expect_backups_consistent(image);
    EXPECT_EQ(read_superblock(image).blocks_count, size);
    expect_same_files(files_before, snapshot(image));
  }
}

const bool accepted_registered = [] {
  const std::string ext2 = plain_ext2 + " -b 1024 -g 1024 -O ";
  const accepted_case rows[] = {
      {"ext2_with_extent", ext2 + "extent", 1024, 4097, 8193, 3073},
      {"ext2_with_64bit", ext2 + "extent,64bit", 1024, 4097, 8193, 3073},
      {"ext2_with_flex_bg", ext2 + "flex_bg", 1024, 4097, 8193, 3073},
      {"ext2_with_huge_file", ext2 + "huge_file", 1024, 4097, 8193, 3073},
      {"ext2_with_dir_nlink", ext2 + "dir_nlink", 1024, 4097, 8193, 3073},
      {"ext2_with_uninit_bg", ext2 + "uninit_bg", 1024, 4097, 8193, 3073},
      {"ext2_with_metadata_csum", ext2 + "metadata_csum", 1024, 4097, 8193, 3073},
      {"ext2_with_inline_data", "-t ext2 -O ^resize_inode -I 256 -b 1024 -g 1024 -O inline_data", 1024, 4097, 8193,
       3073},
      {"ext2_with_extra_isize", "-t ext2 -O ^resize_inode -I 256 -b 1024 -g 1024 -O extra_isize", 1024, 4097,
       8193, 3073},
      {"ext4_default_1k", "-t ext4 -b 1024", 1024, 32768, 65537, 16385},
      {"ext4_default_4k", "-t ext4 -b 4096", 4096, 65536, 196608, 32768},
      {"ext4_uninit_bg_without_64bit", "-t ext4 -b 1024 -O ^64bit,^metadata_csum,uninit_bg", 1024, 32768, 65537,
       16385},
      {"ext4_metadata_csum_seed", "-t ext4 -b 1024 -O metadata_csum_seed", 1024, 32768, 65537, 16385},
  };
  for (const accepted_case& row : rows)
    testing::RegisterTest("accepted", row.name, nullptr, nullptr, __FILE__, __LINE__,
                          [row]() -> testing::Test* { return new accepted(row); });
  return true;
}();

// An unknown option letter prints the usage text (getopt may add its own
// complaint first) and exits 1.
TEST(refused_option, unknown_letter_prints_usage) {
  program_result run = run_program({regauge_path(), "-x", "/nonexistent", "100"}, as_regauge());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  ASSERT_GE(run.err.size(), usage().size());
  EXPECT_EQ(run.err.substr(0, banner().size()), banner());
  EXPECT_EQ(run.err.substr(run.err.size() - usage().size()), usage());
}

// A mounted filesystem (read-only, in a private mount namespace) cannot be
// shrunk.
TEST(refused_mounted, mounted_image_is_refused) {
  temp_dir dir;
  std::string image = build_image(dir, "fs.img", small_image(plain_ext2 + " -b 1024 -g 1024"));
  ASSERT_FALSE(HasFailure());
  std::string mount_point = dir / "mnt";
  ASSERT_TRUE(shell("mkdir " + sh_quote(mount_point)));
  std::string bytes = image_bytes(image);
  program_result run =
      run_program({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                   "mount -o ro,loop \"$1\" \"$2\" || exit 99; \"$3\" \"$1\" 3000; status=$?; umount \"$2\"; "
                   "exit $status",
                   "sh", image, mount_point, regauge_path()});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, banner() + image + " is mounted; can't resize a mounted filesystem!\n\n");
  EXPECT_TRUE(image_bytes(image) == bytes) << "the image changed";
}

// A loop device cannot be extended: a size beyond it is refused unless forced.
TEST(refused_device, size_beyond_a_block_device) {
  temp_dir dir;
  std::string image = build_image(dir, "fs.img", small_image(plain_ext2 + " -b 1024 -g 1024"));
  ASSERT_FALSE(HasFailure());
  std::string bytes = image_bytes(image);
  {
    loop_device device(image);
    ASSERT_FALSE(device.path.empty());
    program_result run = run_program({regauge_path(), device.path, "8000"}, as_regauge());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, banner() +
                           "The containing partition (or device) is only 4097 (1k) blocks.\n"
                           "You requested a new size of 8000 blocks.\n\n");
  }
  EXPECT_TRUE(image_bytes(image) == bytes) << "the image changed";
}

// On a block device the whole-device default and a shrink work as on a file,
// and -F flushes the device first.
TEST(device_resize, shrink_on_a_loop_device_with_flush) {
  temp_dir dir;
  image_recipe recipe = small_image(plain_ext2 + " -b 1024 -g 1024", 8193);
  recipe.double_indirect = true;
  std::string image = build_image(dir, "fs.img", recipe);
  ASSERT_FALSE(HasFailure());
  geometry before = read_superblock(image);
  auto files_before = snapshot(image);
  uint32_t expected = planned_size(before, 6000);
  {
    loop_device device(image);
    ASSERT_FALSE(device.path.empty());
    program_result run = run_program({regauge_path(), "-F", device.path, "6000"}, as_regauge());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, banner());
    EXPECT_EQ(run.out, "Resizing the filesystem on " + device.path + " to 6000 (1k) blocks.\n" +
                           "The filesystem on " + device.path + " is now " + std::to_string(expected) +
                           " blocks long.\n\n");
  }
  expect_fsck_clean(image);
  expect_backups_consistent(image);
  EXPECT_EQ(read_superblock(image).blocks_count, expected);
  expect_same_files(files_before, snapshot(image));
}

// -f skips the clean-state check; the resize then proceeds normally.
TEST(forced, unclean_state_is_resized_when_forced) {
  temp_dir dir;
  std::string image = build_image(dir, "fs.img", small_image(plain_ext2 + " -b 1024 -g 1024"));
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(shell("debugfs -w -R 'ssv lastcheck 20240101' " + sh_quote(image) + " >/dev/null 2>&1 && " +
                    "debugfs -w -R 'ssv mtime 20250101' " + sh_quote(image) + " >/dev/null 2>&1"));
  geometry before = read_superblock(image);
  auto files_before = snapshot(image);
  program_result run = run_program({regauge_path(), "-f", image, "8193"}, as_regauge());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, banner());
  expect_fsck_clean(image);
  expect_backups_consistent(image);
  EXPECT_EQ(read_superblock(image).blocks_count, planned_size(before, 8193));
  expect_same_files(files_before, snapshot(image));
}

}  // namespace
