// Successful resizes of populated images: each case builds an image, resizes
// it with the real program and then checks what a user relies on: the exact
// report, the block count the size rules give, e2fsck -fn clean, and every
// file unchanged (contents, size, mode, owners, links, targets, attributes).
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

// Base mke2fs options for the plain ext2 cases: ext2 without the resize_inode feature and with
// 128-byte inodes; each case appends its block size, group size and inode count.
const std::string plain_ext2 = "-t ext2 -O ^resize_inode -I 128";

// What a case asks of the program.
struct request {
  std::string operand;            // the size operand as typed; empty for none
  // TestBody feeds this count to planned_size for the expected result, names it in the opening
  // line of the report and multiplies it by the block size to get the file length it expects.
  uint64_t blocks = 0;            // the request it stands for, in blocks
  // Passed to the program after the operand; when the list is empty, TestBody requires the output
  // to be exactly the opening line followed by the closing line.
  std::vector<std::string> options;
  bool expect_moves = false;      // data must be copied (options include -d 2)
};

// Marks a request whose point is that data blocks move; the -d 2 trace
// proves that they did.
request moving(request r) {
  // Only sets the flag; the caller must also put "-d 2" or a similar trace level into the options,
  // or the check for "Moving " lines in TestBody fails.
  r.expect_moves = true;
  return r;
}

// One table row of the resize suite; TestBody builds the image from it, calls plan, snapshots the
// files, runs the program and then runs the shared checks followed by also.
struct resize_case {
  // Registered as the test name under the suite "resize", so it must be unique among the rows that
  // cases() returns.
  const char* name;
  const char* shows;              // the fault the case would catch
  image_recipe image;
  // Works out the request from the fixture (its layout as built); may also
  // adjust the image (e.g. pad it) before the snapshot is taken.
  std::function<request(const temp_dir&, const std::string& image, const geometry&)> plan;
  // Further checks of the program's standard output and of the result.
  std::function<void(const std::string& image, const geometry& before, const geometry& after,
                     const std::string& out)> also = nullptr;
};

// Block size label used in the report, for example 4096 gives "4k" and 2048 gives "2k"; block
// sizes under 1024 would round down to "0k".
std::string kilo(const geometry& geo) { return std::to_string(geo.block_size / 1024) + "k"; }

// The operand is the plain decimal block count, so the typed operand and the count it stands for
// always agree; for example 22000 gives operand "22000" and 22000 blocks.
request blocks_request(uint64_t blocks, std::vector<std::string> options = {}) {
  return {std::to_string(blocks), blocks, std::move(options)};
}

// First block past the given number of groups; with first_data_block 1 and 1024 blocks per group,
// 20 groups give 1 + 20*1024 = 20481.
uint64_t group_boundary(const geometry& geo, uint64_t groups) {
  return geo.first_data_block + groups * geo.blocks_per_group;
}

// Writes a file of exactly `blocks` blocks (data plus indirect blocks) with
// debugfs; with the front of the image free it lands there.
void write_pad_file(const temp_dir& dir, const std::string& image, const geometry& geo,
                    uint64_t blocks, int index) {
  // Number of 32-bit block pointers in one indirect block, for example 256 with 1 KiB blocks.
  const uint64_t per_block = geo.block_size / 4;
  // Counts the blocks a file of n data blocks takes: 12 direct pointers, then one single-indirect
  // block, then one double-indirect block plus one indirect block for each started run of
  // per_block further data blocks. With 1 KiB blocks, n = 300 costs 300 + 1 + 1 + 1 = 303.
  auto cost = [&](uint64_t n) {
    uint64_t total = n;
    if (n > 12) total += 1;
    if (n > 12 + per_block) total += 1 + (n - 12 - per_block + per_block - 1) / per_block;
    return total;
  };
  // Sizes of the files to write; a single file cannot always hit the target, because the cost
  // jumps by two at 13 blocks and again past the single-indirect range.
  std::vector<uint64_t> files;
  while (blocks > 0) {
    // The greedy step grows each file while its cost still fits. For a target of 13 this takes a
    // file of 12 (cost(13) = 14 is too much) and then a file of 1; a target of 0 writes no file.
    uint64_t n = blocks <= 12 ? blocks : 12;
    while (cost(n + 1) <= blocks) n++;
    files.push_back(n);
    blocks -= cost(n);
  }
  // All files go into one debugfs script, so the image is opened for writing once; each line
  // writes a random host file into the root under the same pad name.
  std::string script;
  for (size_t i = 0; i < files.size(); i++) {
    // Names carry the index and file number, so pads written by separate calls with different
    // indexes don't collide.
    std::string source = dir / ("pad-" + std::to_string(index) + "-" + std::to_string(i));
    ASSERT_TRUE(shell("head -c " + std::to_string(files[i] * geo.block_size) +
                      " /dev/urandom > " + sh_quote(source)));
    script += "write " + source + " pad-" + std::to_string(index) + "-" + std::to_string(i) + "\n";
  }
  std::string script_path = dir / "pad.debugfs";
  // The script is written through printf '%s' so its newlines reach the file without printf
  // reading them as format directives.
  ASSERT_TRUE(shell("printf '%s' " + sh_quote(script) + " > " + sh_quote(script_path)));
  ASSERT_TRUE(shell("debugfs -w -f " + sh_quote(script_path) + " " + sh_quote(image) + " >/dev/null 2>&1"));
}

// The inode renumbering a shrink to `groups` groups must perform: inodes in
// use beyond the kept groups, ascending, to the lowest free numbers from the
// first usable one.
std::vector<std::string> predicted_inode_moves(const geometry& layout, uint64_t groups) {
  // An inode is free when it lies inside one of its group's inclusive free ranges; the group is
  // found from the 1-based inode number.
  auto is_free = [&](uint64_t ino) {
    const auto& group = layout.groups[(ino - 1) / layout.inodes_per_group];
    for (const auto& [a, b] : group.free_inodes)
      if (ino >= a && ino <= b) return true;
    return false;
  };
  // Highest inode number that survives the shrink; every inode above it lives in a removed group.
  uint64_t boundary = groups * layout.inodes_per_group;
  // Free numbers are handed out from first_inode upward, so the reserved low inodes are never
  // targets.
  uint64_t next = layout.first_inode;
  std::vector<std::string> lines;
  // Used inodes are visited in ascending order, and each takes the next free number. For example,
  // if inodes 11 and 12 are in use, 13 is free and 300 is the first used inode past the boundary,
  // the first line is "Inode moved 300->13".
  for (uint64_t ino = boundary + 1; ino <= layout.inodes_count; ino++) {
    if (is_free(ino)) continue;
    while (!is_free(next)) next++;
    lines.push_back("Inode moved " + std::to_string(ino) + "->" + std::to_string(next));
    next++;
  }
  return lines;
}

// Splits the text on newlines and keeps the lines that start with the prefix, in order; a last
// line without a newline is still examined, and empty text gives an empty list.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // rfind with position 0 only matches at the start, so this is a prefix test.
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
    at = end + 1;
  }
  return found;
}

// The smallest group count whose free blocks take every data block of the
// groups beyond it, and whose inodes hold every inode in use.
uint64_t minimum_groups(const geometry& layout) {
  // Inodes in use, which the kept groups must be able to number.
  uint64_t used_inodes = layout.inodes_count - layout.free_inodes;
  for (uint64_t g = 1; g <= layout.groups.size(); g++) {
    // A group count whose inode capacity is below the inodes in use can't be the result, whatever
    // its free blocks.
    if (g * layout.inodes_per_group < used_inodes) continue;
    // The first count that passes both tests is returned, so the result is the smallest one; free
    // space is taken from groups 0..g and data from g to the last group, as passed.
    if (free_blocks_in(layout, 0, g) >= data_blocks_in(layout, g, layout.groups.size())) return g;
  }
  // When no smaller count fits, the current count is returned; shrink_to_minimum_groups then fails
  // its EXPECT_LT.
  return layout.groups.size();
}

// A shrink to minimum_groups, with the block moves traced.
request shrink_to_minimum_groups(const temp_dir&, const std::string& image, const geometry&) {
  // The geometry argument comes from read_superblock, so the per-group layout that minimum_groups
  // needs is read here.
  geometry layout = read_layout(image);
  uint64_t groups = minimum_groups(layout);
  // Makes sure the fixture really shrinks; an equal count would turn the case into a no-op resize.
  EXPECT_LT(groups, layout.groups.size());
  // The request ends exactly at a group boundary, so no partial last group is involved.
  return moving(blocks_request(group_boundary(layout, groups), {"-d", "2"}));
}

// Builds the rows of the resize suite; registration at static initialisation calls it once.
std::vector<resize_case> cases() {
  std::vector<resize_case> list;

  list.push_back({"grow_within_last_group",
                  "the last group's length and free count; no new group, no table written",
                  {plain_ext2 + " -b 1024", 20000, 0, 1024, true, true, 50, 300, 0, 1, {}, true},
                  [](const temp_dir&, const std::string&, const geometry& geo) {
                    // 4000 blocks past the current end; the existing comment and the shows text
                    // say these stay inside the last group.
                    return blocks_request(geo.blocks_count + 4000);
                  }});

  list.push_back({"grow_by_many_groups_4k",
                  "added groups: descriptors, bitmaps, zeroed inode tables, counts",
                  {plain_ext2 + " -b 4096 -g 4096", 16384, 0, 4096, true, true, 200, 0, 0, 1, {}, false},
                  [](const temp_dir&, const std::string&, const geometry&) {
                    // "256M" with 4 KiB blocks is 256*1024*1024 / 4096 = 65536 blocks.
                    return request{"256M", 65536, {}};
                  }});

  list.push_back({"grow_over_stale_bytes",
                  "new inode tables zeroed and new bitmaps written, not inherited from old device contents",
                  {plain_ext2 + " -b 1024 -g 1024 -N 1024", 8193, 20481ull * 1024, 1024, true, true, 50, 0, 0, 1, {},
                   false, true},
                  [](const temp_dir&, const std::string&, const geometry& geo) {
                    // Grows to exactly 20 whole groups.
                    return blocks_request(group_boundary(geo, 20));
                  }});

  list.push_back({"grow_with_progress",
                  "exact -p output: pass 1 announced, label padded, 13+13+14 X, newline",
                  {plain_ext2 + " -b 1024 -g 1024", 4097, 0, 1024, true, false, 20, 0, 0, 1, {}, false},
                  [](const temp_dir&, const std::string&, const geometry& geo) {
                    // Three more whole groups, which is why the report below names pass 1 with max
                    // = 3.
                    return blocks_request(group_boundary(geo, geo.group_count() + 3), {"-p"});
                  },
                  [](const std::string& image, const geometry&, const geometry& after, const std::string& out) {
                    // The bar is a 30-column label ("Extending the inode table" is 25 characters
                    // plus 5 spaces), 40 dashes, 40 backspaces that return the cursor, 40 X
                    // characters and a newline.
                    std::string bar = std::string("Extending the inode table") + std::string(5, ' ') +
                                      std::string(40, '-') + std::string(40, '\b') + std::string(40, 'X') + "\n";
                    // With -p the whole output is checked; the opening line is rebuilt from
                    // after.blocks_count, since the request is a whole number of groups.
                    EXPECT_EQ(out, "Resizing the filesystem on " + image + " to " +
                                       std::to_string(after.blocks_count) + " (1k) blocks.\n"
                                       "Begin pass 1 (max = 3)\n" + bar +
                                       "The filesystem on " + image + " is now " +
                                       std::to_string(after.blocks_count) + " blocks long.\n\n");
                  }});

  // 32 groups fill one descriptor block of 1 KiB blocks; 100 groups need
  // four, which cover each backup group's bitmaps and the start of its inode
  // table.  The tables' new homes hold data, which moves first.
  auto itable_trace = [](const std::string&, const geometry& before, const geometry& after,
                         const std::string& out) {
    // Copies of the layouts, which the loop compares group by group.
    geometry old_layout = before, new_layout = after;
    std::vector<std::string> expected;
    size_t moved = 0;
    // Only groups present in both layouts are compared, so groups added by the grow expect no
    // line.
    for (size_t i = 0; i < old_layout.groups.size() && i < new_layout.groups.size(); i++) {
      uint64_t from = old_layout.groups[i].inode_table, to = new_layout.groups[i].inode_table;
      // Counts the groups whose table really changed place; groups that stay still expect a line,
      // with diff 0.
      if (from != to) moved++;
      // The diff is computed in signed arithmetic so a table that moves down prints a negative
      // value; a move from 100 to 103 prints "(diff 3)".
      expected.push_back("Itable move group " + std::to_string(i) + " block " + std::to_string(from) +
                         "->" + std::to_string(to) + " (diff " +
                         std::to_string(static_cast<int64_t>(to) - static_cast<int64_t>(from)) + ")");
    }
    EXPECT_GT(moved, 0u) << "the grown descriptor area moved no inode table";
    // The program's "Itable move group" lines must match one per compared group, in group order.
    EXPECT_EQ(lines_starting(out, "Itable move group "), expected);
    EXPECT_NE(out.find("Inode table move finished.\n"), std::string::npos);
  };
  list.push_back({"grow_needing_more_descriptor_blocks",
                  "bitmaps and inode tables under the grown descriptor area move; data in their way moves",
                  {plain_ext2 + " -b 1024 -g 256 -N 2048", 8193, 0, 1024, true, true, 300, 0, 0, 1, {}, false},
                  [](const temp_dir&, const std::string&, const geometry& geo) {
                    // A grow to 100 whole groups; "-d 10" makes the program print both the block
                    // moves and the inode-table moves that itable_trace checks.
                    return moving(blocks_request(group_boundary(geo, 100), {"-d", "10"}));
                  },
                  itable_trace});
  list.push_back({"grow_more_descriptor_blocks_without_sparse_super",
                  "every group has a superblock copy, so every group's metadata collides",
                  {"-t ext2 -O ^resize_inode,^sparse_super -I 128 -b 1024 -g 256 -N 2048", 8193, 0, 1024, true,
                   true, 300, 0, 0, 1, {}, false},
                  [](const temp_dir&, const std::string&, const geometry& geo) {
                    // Same target as the sparse_super case, but every group of this image carries
                    // a superblock copy.
                    return moving(blocks_request(group_boundary(geo, 100), {"-d", "10"}));
                  },
                  itable_trace});
  list.push_back({"grow_needing_more_descriptor_blocks_4k",
                  "the same collisions with 4 KiB blocks: 128 groups fill a descriptor block, 400 need four",
                  {plain_ext2 + " -b 4096 -g 256 -N 2048", 32768, 0, 4096, true, true, 300, 0, 0, 1, {}, false},
                  [](const temp_dir&, const std::string&, const geometry& geo) {
                    // 400 groups of 4 KiB blocks, matching the counts in the shows text.
                    return moving(blocks_request(group_boundary(geo, 400), {"-d", "10"}));
                  },
                  itable_trace});
  list.push_back({"grow_meta_bg_into_new_meta_groups",
                  "added groups in new meta-groups get their descriptor block at positions 0, 1 and m-1",
                  {"-t ext2 -O ^resize_inode,meta_bg -I 128 -b 1024 -g 256", 8193, 0, 1024, true, true, 100, 0, 0, 1,
                   {}, false},
                  [](const temp_dir&, const std::string&, const geometry& geo) {
                    // 97 whole groups plus a 500-block partial group.
                    return blocks_request(group_boundary(geo, 97) + 500);
                  }});
  list.push_back({"grow_meta_bg_without_sparse_super_4k",
                  "with 4 KiB blocks a meta-group spans 128 groups; every added group gets a superblock copy",
                  {"-t ext2 -O ^resize_inode,meta_bg,^sparse_super -I 128 -b 4096 -g 256", 25600, 0, 4096, true, true,
                   100, 0, 0, 1, {}, false},
                  [](const temp_dir&, const std::string&, const geometry& geo) {
                    // Grows to 300 whole groups; with 128 groups per meta-group this spans three
                    // meta-groups.
                    return blocks_request(group_boundary(geo, 300));
                  }});

  list.push_back({"shrink_within_last_group_with_bad_blocks",
                  "data past the new end moves; bad blocks past it leave the list, the others stay",
                  {plain_ext2 + " -b 1024", 24000, 0, 1024, true, true, 0, 0, 21 << 20, 21, {5000, 23500, 23990}, false},
                  [](const temp_dir&, const std::string&, const geometry&) {
                    // 22000 is past 5000 but before 23500 and 23990, so one bad block stays and
                    // two leave.
                    return moving(blocks_request(22000, {"-d", "2"}));
                  },
                  [](const std::string& image, const geometry&, const geometry& after, const std::string&) {
                    // Expected list is rebuilt from the final block count, not from the request,
                    // so a lowered size still gives the right list.
                    std::vector<uint64_t> kept;
                    for (uint64_t b : {5000, 23500, 23990})
                      if (b < after.blocks_count) kept.push_back(b);
                    EXPECT_EQ(bad_block_list(image), kept);
                  }});

  // More than twelve bad blocks give the bad-block inode an indirect block;
  // moved past the new end, it must be followed like any other inode's.
  std::vector<uint64_t> scattered_bad_blocks;
  // 21 entries from 600 to 660 in steps of 3.
  for (uint64_t b = 600; b <= 660; b += 3) scattered_bad_blocks.push_back(b);
  // 34 entries from 30000 to 30099, all past the new end of 20000, so the list keeps only the 21
  // low entries.
  for (uint64_t b = 30000; b <= 30100; b += 3) scattered_bad_blocks.push_back(b);
  list.push_back({"shrink_bad_block_inode_with_indirect_block_past_the_end",
                  "the bad-block inode's own indirect block moves; its entries past the end leave the list",
                  {plain_ext2 + " -b 1024", 40960, 0, 1024, true, true, 50, 0, 0, 1, scattered_bad_blocks, false},
                  [](const temp_dir&, const std::string& image, const geometry&) {
                    // Asks debugfs for inode 1, the bad-block inode, and reads its single-indirect
                    // block number from the stat output.
                    program_result stat = capture("debugfs -R 'stat <1>' " + sh_quote(image) + " 2>/dev/null");
                    size_t at = stat.out.find("(IND):");
                    EXPECT_NE(at, std::string::npos) << "the bad-block inode has no indirect block";
                    // Fallback after the failed EXPECT; TestBody stops at its HasFailure check, so
                    // this request is never run.
                    if (at == std::string::npos) return blocks_request(20000);
                    // Skips the six characters of "(IND):"; stoull skips the whitespace before the
                    // number and stops at its end.
                    std::string ind = std::to_string(std::stoull(stat.out.substr(at + 6)));
                    std::string img = sh_quote(image);
                    // Moves the indirect block to block 35000, past the new end: the block is
                    // copied, 35000 is marked in use, the old block is freed and the inode's IND
                    // pointer is changed. These steps must run in this order, so the copy holds
                    // the block list before the pointer changes.
                    EXPECT_TRUE(shell("dd if=" + img + " of=" + img + " bs=1024 skip=" + ind +
                                      " seek=35000 count=1 conv=notrunc 2>/dev/null && "
                                      "debugfs -w -R 'setb 35000' " + img + " >/dev/null 2>&1 && "
                                      "debugfs -w -R 'freeb " + ind + "' " + img + " >/dev/null 2>&1 && "
                                      "debugfs -w -R 'sif <1> block[IND] 35000' " + img + " >/dev/null 2>&1"));
                    capture("e2fsck -fy " + img);  // settles the group counts debugfs left stale
                    // The edited image must be clean before the resize, so any later fsck
                    // complaint is the program's.
                    expect_fsck_clean(image);
                    // 20000 blocks, with block moves traced.
                    return moving(blocks_request(20000, {"-d", "2"}));
                  },
                  [scattered_bad_blocks](const std::string& image, const geometry&, const geometry& after,
                                         const std::string&) {
                    // Captured by value, so the list outlives cases().
                    std::vector<uint64_t> kept;
                    for (uint64_t b : scattered_bad_blocks)
                      if (b < after.blocks_count) kept.push_back(b);
                    EXPECT_EQ(bad_block_list(image), kept);
                  }});

  list.push_back({"shrink_many_groups_holding_inodes",
                  "inodes of removed groups renumbered to the lowest free numbers; entries follow them",
                  {plain_ext2 + " -b 1024 -g 1024 -N 2048", 32768, 0, 1024, true, true, 400, 200, 16 << 20, 700,
                   {}, true},
                  [](const temp_dir&, const std::string&, const geometry&) {
                    // "12M" with 1 KiB blocks is 12288 blocks; "-d 6" is used here, which the
                    // check below relies on to print the "Inode moved" lines.
                    return moving(request{"12M", 12288, {"-d", "6"}});
                  },
                  [](const std::string&, const geometry& before, const geometry& after, const std::string& out) {
                    // Predicts from the layout before the resize and the group count the program
                    // actually kept.
                    std::vector<std::string> expected = predicted_inode_moves(before, after.group_count());
                    // Guards against a fixture with no inodes in the removed groups, which would
                    // make the comparison pass trivially.
                    EXPECT_FALSE(expected.empty()) << "fixture has no inodes in the removed groups";
                    EXPECT_EQ(lines_starting(out, "Inode moved "), expected);
                  }});

  list.push_back({"shrink_with_progress",
                  "-p over a shrink: the removed groups' inodes are read first, then blocks move, then the "
                  "remaining groups are read and directories rewritten, each bar filled once",
                  {plain_ext2 + " -b 1024 -g 1024 -N 2048", 32768, 0, 1024, true, true, 400, 200, 16 << 20, 700,
                   {}, true},
                  [](const temp_dir&, const std::string&, const geometry&) {
                    // Same fixture and size as the previous case, with -p in place of a trace
                    // level.
                    return request{"12M", 12288, {"-p"}};
                  },
                  [](const std::string&, const geometry& before, const geometry& after, const std::string& out) {
                    // Group counts before and after give the pass maximums; moved is the count of
                    // data blocks in the removed groups.
                    const uint64_t kept = after.group_count(), removed = before.group_count() - kept;
                    const uint64_t moved = data_blocks_in(before, kept, before.groups.size());
                    std::vector<std::string> passes = lines_starting(out, "Begin pass ");
                    // Exactly four passes are expected, in the order the shows text gives; a
                    // failure prints the whole output.
                    ASSERT_EQ(passes.size(), 4u) << out;
                    EXPECT_EQ(passes[0], "Begin pass 3 (max = " + std::to_string(removed) + ")");
                    EXPECT_EQ(passes[1], "Begin pass 2 (max = " + std::to_string(moved) + ")");
                    EXPECT_EQ(passes[2], "Begin pass 3 (max = " + std::to_string(kept) + ")");
                    // Only the prefix of pass 4 is checked; its maximum is not predicted here.
                    EXPECT_EQ(passes[3].rfind("Begin pass 4 (max = ", 0), 0u);
                    // Each bar: its label, 40 '-', 40 backspaces, 40 'X' and the line's end.
                    const std::string empty_bar = std::string(40, '-') + std::string(40, '\b');
                    const std::string full_bar = empty_bar + std::string(40, 'X') + "\n";
                    // Each label is padded to 30 columns. The inode-table bar is filled twice,
                    // once for each pass 3, and the other two bars once.
                    const std::pair<const char*, size_t> bars[] = {{"Scanning inode table          ", 2},
                                                                   {"Relocating blocks             ", 1},
                                                                   {"Updating inode references     ", 1}};
                    for (auto [label, times] : bars) {
                      const std::string bar = label + full_bar;
                      size_t found = 0;
                      // Each search starts one character past the last match, so every full
                      // occurrence is counted.
                      for (size_t at = out.find(bar); at != std::string::npos; at = out.find(bar, at + 1)) found++;
                      EXPECT_EQ(found, times) << label;
                    }
                  }});

  list.push_back({"shrink_large_directory_without_dir_index",
                  "a many-block linear directory moves and its entries are renumbered",
                  {"-t ext2 -O ^resize_inode,^dir_index -I 128 -b 1024 -g 1024 -N 4096", 16385, 0, 1024, true, true,
                   0, 1200, 9 << 20, 1300, {}, false},
                  [](const temp_dir&, const std::string&, const geometry&) {
                    // "10M" with 1 KiB blocks is 10240 blocks.
                    return moving(request{"10M", 10240, {"-d", "2"}});
                  }});

  list.push_back({"shrink_meta_bg_removing_meta_groups",
                  "with meta_bg, removed meta-groups take their descriptor blocks along",
                  {"-t ext2 -O ^resize_inode,meta_bg -I 128 -b 1024 -g 256 -N 3200", 25601, 0, 1024, true, true, 200, 0,
                   18 << 20, 60, {}, false},
                  [](const temp_dir&, const std::string&, const geometry& geo) {
                    // Shrinks to 70 whole groups of 256 blocks.
                    return moving(blocks_request(group_boundary(geo, 70), {"-d", "2"}));
                  }});

  list.push_back({"shrink_ext3_across_the_journal",
                  "journal blocks in removed groups move and the superblock's journal backup follows",
                  {"-t ext3 -O ^resize_inode,^sparse_super -I 128 -b 2048 -g 2048 -J size=2", 16384, 0, 2048, true,
                   true, 100, 0, 18 << 20, 36, {}, false},
                  [](const temp_dir&, const std::string&, const geometry&) {
                    // "12M" with 2 KiB blocks is 12*1024*1024 / 2048 = 6144 blocks.
                    return moving(request{"12M", 6144, {"-d", "2"}});
                  }});

  list.push_back({"shrink_to_near_minimum_4k",
                  "a shrink to the fewest groups that still hold every data block",
                  {plain_ext2 + " -b 4096 -g 1024", 16384, 0, 4096, true, true, 150, 0, 36 << 20, 36, {}, false},
                  shrink_to_minimum_groups});

  // 40 groups of 256 blocks without sparse superblocks need two descriptor
  // blocks, 32 groups need one: the shrink frees one descriptor copy in each
  // of the 32 kept groups.  The front is padded until its free blocks fall
  // 16 short of the data beyond the new end, so only those freed copies,
  // still in use in the old filesystem, can take the rest.
  list.push_back({"shrink_needing_the_desperation_sweep",
                  "the allocator's second sweep over blocks the old filesystem still uses",
                  {"-t ext2 -O ^resize_inode,^sparse_super -I 128 -b 1024 -g 256 -N 1280", 10241, 0, 1024, true,
                   true, 0, 0, 7 << 20, 28, {}, false},
                  [](const temp_dir& dir, const std::string& image, const geometry&) {
                    // Reads the per-group layout, since the plan needs free and data counts per
                    // group.
                    geometry layout = read_layout(image);
                    // 32 groups need a single 1 KiB descriptor block, which is what frees the
                    // copies the comment above describes.
                    const uint64_t kept = 32;
                    uint64_t tail = data_blocks_in(layout, kept, layout.groups.size());
                    uint64_t front = free_blocks_in(layout, 0, kept);
                    // Padding can only lower the front's free space, so the fixture must start
                    // with at least tail - 16 free blocks in front.
                    EXPECT_GE(front + 16, tail) << "fixture has too little free space in front";
                    // Pads the front with the difference; for example, front 900 and tail 700
                    // write 216 blocks and leave 684 free, 16 short of 700.
                    if (front + 16 > tail) write_pad_file(dir, image, layout, front + 16 - tail, 0);
                    // Re-reads the layout, since the pad files change the counts and where they
                    // landed decides whether the target was hit.
                    layout = read_layout(image);
                    // Exact equality: any slack and the first sweep would succeed; any deficit
                    // beyond the freed copies and the shrink would fail.
                    EXPECT_EQ(free_blocks_in(layout, 0, kept) + 16, data_blocks_in(layout, kept, layout.groups.size()))
                        << "padding missed its target";
                    return moving(blocks_request(group_boundary(layout, kept), {"-d", "2"}));
                  },
                  [](const std::string&, const geometry&, const geometry&, const std::string& out) {
                    // Only the first 2000 characters of the trace are printed on failure, to keep
                    // the report short.
                    EXPECT_NE(out.find("Going into desperation mode for block allocations\n"), std::string::npos)
                        << out.substr(0, 2000);
                  }});

  list.push_back({"grow_request_lowered",
                  "a partial last group shorter than its metadata plus 50 blocks is dropped",
                  {plain_ext2 + " -b 1024 -g 1024", 4097, 0, 1024, true, false, 20, 0, 0, 1, {}, false},
                  [](const temp_dir&, const std::string&, const geometry& geo) {
                    // Nine whole groups plus a 40-block tail; planned_size in TestBody gives the
                    // lowered result that the closing line must show.
                    return blocks_request(group_boundary(geo, 9) + 40);
                  }});
  list.push_back({"shrink_request_lowered",
                  "the lowered size applies to a shrink as well",
                  {plain_ext2 + " -b 1024 -g 1024", 16385, 0, 1024, true, false, 20, 0, 0, 1, {}, false},
                  [](const temp_dir&, const std::string&, const geometry& geo) {
                    // Ten whole groups plus a 30-block tail on a larger image, so the lowering has
                    // to happen while shrinking.
                    return blocks_request(group_boundary(geo, 10) + 30);
                  }});

  // Filesystems as mke2fs makes them by default: the resize inode with its
  // reserved descriptor blocks after every superblock copy, and for ext3 a
  // journal.  mke2fs's -E resize= bounds the reserved area where a case
  // needs to run out of it.
  const std::string default_ext2 = "-t ext2";
  // Default ext3 keeps the resize inode and adds a journal; cases append sizes and layout options.
  const std::string default_ext3 = "-t ext3";
  // Checks that the growth used only the reserve: no "Moving " trace lines, every old group's
  // inode table in place and fewer reserved descriptor blocks than before.
  auto nothing_moved = [](const std::string&, const geometry& before, const geometry& after, const std::string& out) {
    EXPECT_TRUE(lines_starting(out, "Moving ").empty()) << "data moved although reserved blocks were left";
    for (size_t i = 0; i < before.groups.size(); i++)
      EXPECT_EQ(after.groups[i].inode_table, before.groups[i].inode_table) << "group " << i;
    EXPECT_LT(after.reserved_gdt, before.reserved_gdt) << "the descriptor table did not grow into the reserve";
  };
  list.push_back({"default_ext2_1k_grow_into_reserved_descriptor_blocks",
                  "a grown descriptor table takes reserved blocks; nothing moves; the resize inode lists the rest",
                  {default_ext2 + " -b 1024 -g 512 -N 2048", 16385, 0, 1024, true, true, 100, 0, 0, 1, {}, false},
                  [](const temp_dir&, const std::string&, const geometry& geo) {
                    // "-d 10" is passed so that any move would print a "Moving " line.
                    return blocks_request(group_boundary(geo, 100), {"-d", "10"});
                  },
                  nothing_moved});
  // Growing past the reserve: mke2fs -E resize= leaves one or two reserved
  // blocks; the grown table takes them, then bitmaps, tables and data under
  // the rest of it move.  The target group counts put the table's end over
  // the start of each backup group's inode table.
  struct past_reserve {
    // Test name of the row.
    const char* name;
    int block_size;
    // Value passed to mke2fs as -E resize=, which bounds the reserved descriptor area.
    const char* resize_limit;
    uint64_t blocks;
    // Reserved descriptor blocks the plan requires the built image to have.
    uint32_t reserved;
    // Group count the grow goes to.
    uint64_t groups;
  };
  const past_reserve past_reserve_rows[] = {
      {"default_ext2_1k_grow_past_reserved_descriptor_blocks", 1024, "40000", 16385, 1, 160},
      {"default_ext2_2k_grow_past_reserved_descriptor_blocks", 2048, "70000", 16384, 2, 384},
      {"default_ext2_4k_grow_past_reserved_descriptor_blocks", 4096, "65536", 32768, 1, 600},
  };
  for (const past_reserve& row : past_reserve_rows) {
    // 4 KiB rows use 256 blocks per group, the others 512.
    std::string mkfs = default_ext2 + " -b " + std::to_string(row.block_size) + " -g " +
                       (row.block_size == 4096 ? "256" : "512") + " -N 2048 -E resize=" + row.resize_limit;
    list.push_back({row.name, "reserved blocks used up first, then what lies under the rest of the table moves",
                    {mkfs, row.blocks, 0, row.block_size, true, true, 300, 0, 0, 1, {}, false},
                    [row](const temp_dir&, const std::string&, const geometry& geo) {
                      // Checks that mke2fs left the reserve the row expects; otherwise the case
                      // would not run past it.
                      EXPECT_EQ(geo.reserved_gdt, row.reserved);
                      return moving(blocks_request(group_boundary(geo, row.groups), {"-d", "10"}));
                    },
                    itable_trace});
  }
  list.push_back({"default_ext3_1k_grow_over_stale_bytes",
                  "new groups' reserved areas, bitmaps and tables are written, not inherited from the device",
                  {default_ext3 + " -b 1024 -g 1024 -N 1024", 8193, 20481ull * 1024, 1024, true, true, 50, 0, 0, 1, {},
                   false, true},
                  [](const temp_dir&, const std::string&, const geometry& geo) {
                    // Grows to 20 whole groups over a longer image file.
                    return blocks_request(group_boundary(geo, 20));
                  }});
  list.push_back({"default_ext2_4k_grow_within_last_group",
                  "one group with its reserved area grows longer; the resize inode stays valid",
                  {default_ext2 + " -b 4096", 16384, 0, 4096, true, true, 50, 100, 0, 1, {}, false},
                  [](const temp_dir&, const std::string&, const geometry&) { return blocks_request(20000); }});
  list.push_back({"default_ext3_4k_grow_by_many_groups",
                  "added groups get their reserved areas; the resize inode lists the new backups",
                  {default_ext3 + " -b 4096 -g 4096", 16384, 0, 4096, true, true, 200, 0, 0, 1, {}, false},
                  [](const temp_dir&, const std::string&, const geometry&) { return request{"256M", 65536, {}}; }});
  list.push_back({"default_ext3_1k_grow_with_progress",
                  "pass 1 over groups with reserved areas, journal kept",
                  {default_ext3 + " -b 1024 -g 1024", 8193, 0, 1024, true, false, 20, 0, 0, 1, {}, false},
                  [](const temp_dir&, const std::string&, const geometry& geo) {
                    // Three more whole groups with progress; only the shared checks run.
                    return blocks_request(group_boundary(geo, geo.group_count() + 3), {"-p"});
                  }});
  list.push_back({"default_ext3_2k_shrink_across_the_journal",
                  "journal blocks of removed groups move; removed groups' reserved blocks go with them",
                  {default_ext3 + " -b 2048 -g 2048 -J size=2", 16384, 0, 2048, true, true, 100, 0, 18 << 20, 36, {},
                   false},
                  [](const temp_dir&, const std::string&, const geometry&) {
                    // 6144 blocks of 2 KiB, that is 12 MiB.
                    return moving(request{"12M", 6144, {"-d", "2"}});
                  }});
  list.push_back({"default_ext3_1k_shrink_many_groups_holding_inodes",
                  "inodes of removed groups renumbered; the resize inode no longer lists removed backups",
                  {default_ext3 + " -b 1024 -g 1024 -N 2048", 32768, 0, 1024, true, true, 400, 200, 14 << 20, 600, {},
                   true},
                  [](const temp_dir&, const std::string&, const geometry&) {
                    // 12288 blocks of 1 KiB; "-d 6" again gives the inode move lines.
                    return moving(request{"12M", 12288, {"-d", "6"}});
                  },
                  [](const std::string&, const geometry& before, const geometry& after, const std::string& out) {
                    // Predicted renumbering from the old layout, as in the plain ext2 case.
                    std::vector<std::string> expected = predicted_inode_moves(before, after.group_count());
                    EXPECT_FALSE(expected.empty()) << "fixture has no inodes in the removed groups";
                    EXPECT_EQ(lines_starting(out, "Inode moved "), expected);
                  }});
  list.push_back({"default_ext2_1k_shrink_giving_descriptor_blocks_to_the_reserve",
                  "a shorter descriptor table leaves its freed block to the reserve; nothing else shifts",
                  {default_ext2 + " -b 1024 -g 512 -N 2048 -E resize=40000", 20481, 0, 1024, true, true, 100, 0,
                   15 << 20, 24, {}, false},
                  [](const temp_dir&, const std::string&, const geometry& geo) {
                    // 40 groups of 512 blocks fill two 1 KiB descriptor blocks of 32 entries each;
                    // 30 groups fit in one.
                    EXPECT_EQ(geo.group_count(), 40u);
                    // 30 whole groups, so exactly one descriptor block is freed.
                    return moving(blocks_request(group_boundary(geo, 30), {"-d", "2"}));
                  },
                  [](const std::string&, const geometry& before, const geometry& after, const std::string&) {
                    // The freed descriptor block is added to the reserve, so the reserved count
                    // grows by exactly one.
                    EXPECT_EQ(after.reserved_gdt, before.reserved_gdt + 1);
                  }});
  list.push_back({"default_ext2_1k_shrink_with_a_full_reserve",
                  "the reserve cannot grow past what the resize inode lists: the freed descriptor copy is freed",
                  {default_ext2 + " -b 1024 -g 512 -N 2048", 20481, 0, 1024, true, false, 100, 0, 14 << 20, 24, {},
                   false},
                  [](const temp_dir&, const std::string&, const geometry& geo) {
                    // Without -E resize=, this image starts with 256 reserved blocks.
                    EXPECT_EQ(geo.reserved_gdt, 256u);
                    return moving(blocks_request(group_boundary(geo, 30), {"-d", "2"}));
                  },
                  [](const std::string&, const geometry& before, const geometry& after, const std::string&) {
                    // The reserve is already at 256, so the freed copy doesn't raise the reserved
                    // count.
                    EXPECT_EQ(after.reserved_gdt, before.reserved_gdt);
                  }});
  list.push_back({"default_ext2_1k_shrink_within_last_group_with_bad_blocks",
                  "bad blocks past the new end leave the list beside the resize inode",
                  {default_ext2 + " -b 1024", 24000, 0, 1024, true, true, 0, 0, 19 << 20, 19, {5000, 23500, 23990},
                   false},
                  [](const temp_dir&, const std::string&, const geometry&) {
                    // Shrinks to 22000, as in the plain ext2 bad-block case.
                    return moving(blocks_request(22000, {"-d", "2"}));
                  },
                  [](const std::string& image, const geometry&, const geometry&, const std::string&) {
                    // Only block 5000 lies before 22000; 23500 and 23990 must be dropped.
                    EXPECT_EQ(bad_block_list(image), std::vector<uint64_t>{5000});
                  }});
  list.push_back({"default_ext3_1k_whole_device",
                  "no operand on a default ext3 image: the image length, lowered to a multiple of the page",
                  {default_ext3 + " -b 1024 -g 1024", 8193, 12001 * 1024, 1024, true, false, 20, 0, 0, 1, {}, false},
                  [](const temp_dir&, const std::string&, const geometry&) {
                    // Blocks per page; with 4096-byte pages and 1 KiB blocks this is 4, so 12001
                    // blocks lower to 12000.
                    uint64_t per_page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / 1024;
                    // An empty operand asks for the image length.
                    return request{"", 12001 / per_page * per_page, {}};
                  }});
  list.push_back({"default_ext3_4k_shrink_to_near_minimum",
                  "the fewest groups that hold every data block, journal and reserved areas counted",
                  {default_ext3 + " -b 4096 -g 1024", 16384, 0, 4096, true, true, 150, 0, 30 << 20, 36, {}, false},
                  shrink_to_minimum_groups});
  // Group 25 holds a superblock copy whose reserved area runs 256 blocks
  // past it: a last group of 200 blocks would cut through that area, so
  // the request is lowered to 25 whole groups.
  list.push_back({"default_ext2_1k_grow_request_lowered_by_the_reserved_area",
                  "a partial last group must hold its reserved descriptor blocks too",
                  {default_ext2 + " -b 1024 -g 1024 -N 2048", 8193, 0, 1024, true, false, 20, 0, 0, 1, {}, false},
                  [](const temp_dir&, const std::string&, const geometry& geo) {
                    // 25 whole groups plus a 200-block tail; the check below requires the tail to
                    // be dropped.
                    return blocks_request(group_boundary(geo, 25) + 200);
                  },
                  [](const std::string&, const geometry&, const geometry& after, const std::string&) {
                    // The group count shows the lowering; the closing line alone would not say
                    // why.
                    EXPECT_EQ(after.group_count(), 25u);
                  }});

  list.push_back({"whole_device_rounded_to_pages",
                  "no operand: the image length in blocks, lowered to a multiple of the page",
                  {plain_ext2 + " -b 1024 -g 1024", 4097, 5001 * 1024, 1024, true, false, 20, 0, 0, 1, {}, false},
                  [](const temp_dir&, const std::string&, const geometry&) {
                    // With 4-byte... blocks per page; with 4096-byte pages and 1 KiB blocks, 5001
                    // lowers to 5000.
                    uint64_t per_page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / 1024;
                    return request{"", 5001 / per_page * per_page, {}};
                  }});
  list.push_back({"operand_zero_means_whole_device",
                  "0 behaves as no operand",
                  {plain_ext2 + " -b 2048 -g 2048", 4096, 6000 * 2048 + 100, 2048, true, false, 20, 0, 0, 1, {}, false},
                  [](const temp_dir&, const std::string&, const geometry&) {
                    // With 2 KiB blocks and 4096-byte pages this is 2, and 6000 stays 6000; the
                    // extra 100 bytes past the last whole block are ignored.
                    uint64_t per_page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / 2048;
                    return request{"0", 6000 / per_page * per_page, {}};
                  }});
  return list;
}

// Test that owns one row and runs it; created by the factory registered below.
class resize : public testing::Test {
 public:
  // Each test instance takes its own copy of the row, including its std::function members.
  explicit resize(resize_case c) : c(std::move(c)) {}
  void TestBody() override;

 private:
  resize_case c;
};

// Every case: the run succeeds with the exact report, the new size is the
// one the rules give, e2fsck -fn is clean and every file is unchanged.
void resize::TestBody() {
  // Adds the row's shows text to every failure message in the body.
  SCOPED_TRACE(c.shows);
  temp_dir dir;
  std::string image = build_image(dir, "fs.img", c.image);
  // Helpers report trouble through EXPECT; HasFailure stops the test before the program runs on a
  // broken fixture.
  ASSERT_FALSE(HasFailure());
  // Superblock view for the plan; the full layout is read only after the plan, since the plan may
  // pad the image.
  geometry built = read_superblock(image);
  request asked = c.plan(dir, image, built);
  // Stops when the plan's own EXPECTs failed, so the fallback request of a failed plan is never
  // run.
  ASSERT_FALSE(HasFailure());
  geometry before = read_layout(image);
  // Fixtures carry only features the resizer accepts, whatever mke2fs's
  // defaults on the machine would add.
  std::istringstream features(before.features);
  // The feature string is split on whitespace, and each name must be in the accepted set.
  for (std::string feature; features >> feature;) {
    static const std::set<std::string> accepted = {"dir_prealloc", "imagic_inodes", "has_journal", "ext_attr",
                                                   "dir_index",    "filetype",      "meta_bg",     "sparse_super",
                                                   "large_file",   "resize_inode"};
    ASSERT_TRUE(accepted.count(feature)) << "fixture has feature " << feature;
  }
  // mke2fs counts the group metadata and, with a journal, the journal's
  // blocks; only the first changes with the layout.
  ASSERT_GE(before.overhead, static_cast<int64_t>(metadata_overhead(before)));
  // Overhead beyond the metadata, carried unchanged into the size check of
  // expect_resized_geometry.
  const uint64_t unmoved_overhead = static_cast<uint64_t>(before.overhead) - metadata_overhead(before);
  // Without a journal nothing else may count, so any difference means metadata_overhead and mke2fs
  // disagree.
  if (before.features.find(" has_journal ") == std::string::npos) {
    ASSERT_EQ(unmoved_overhead, 0u) << "the overhead rule of this suite does not match mke2fs";
  }
  // File contents and attributes before the resize, compared at the end.
  auto files_before = snapshot(image);
  struct stat st;
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  // Length before the run, needed for the length rule below.
  const uint64_t length_before = static_cast<uint64_t>(st.st_size);

  // A result of 0 marks a request the size rules refuse; every case here must be an accepted one.
  uint32_t expected = planned_size(before, asked.blocks);
  ASSERT_NE(expected, 0u) << "case asks for a size the rules refuse";

  // Runs the program even when the header checks above might later fail, so a single run gives
  // every message.
  program_result run = run_regauge(image, asked.operand, asked.options);

  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, banner());
  // The opening line names the requested count, and the closing line names the count after the
  // size rules are applied.
  std::string opening = "Resizing the filesystem on " + image + " to " + std::to_string(asked.blocks) + " (" +
                        kilo(before) + ") blocks.\n";
  std::string closing = "The filesystem on " + image + " is now " + std::to_string(expected) + " blocks long.\n\n";
  EXPECT_EQ(run.out.substr(0, opening.size()), opening);
  // Guards the substr below against output shorter than the closing line.
  ASSERT_GE(run.out.size(), closing.size()) << run.out;
  EXPECT_EQ(run.out.substr(run.out.size() - closing.size()), closing);
  if (asked.options.empty()) {
    EXPECT_EQ(run.out, opening + closing);
  }

  // Every check runs on the image after the run; the layout is read only after fsck and the backup
  // check.
  expect_fsck_clean(image);
  expect_backups_consistent(image);
  geometry after = read_layout(image);
  expect_resized_geometry(before, after, expected, unmoved_overhead);
  // A short image file is extended by one block written at the requested
  // end (before any lowering); a long enough one keeps its length.
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  // For example, a grow from 20000 to 24000 blocks of 1 KiB on a 20000 KiB file must leave it
  // 24000 KiB long, while a shrink keeps the old length.
  const uint64_t requested_length = asked.blocks * before.block_size;
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), std::max(length_before, requested_length));
  expect_same_files(files_before, snapshot(image));
  if (asked.expect_moves) {
    // A case marked moving must show at least one "Moving " trace line, proof that data really
    // moved.
    EXPECT_FALSE(lines_starting(run.out, "Moving ").empty()) << "no data block was moved";
  }
  // Case-specific checks run last, after the shared ones.
  if (c.also) c.also(image, before, after, run.out);
}

// Runs at static initialisation, before the test runner starts, and registers one resize test per
// row; the flag itself is never read.
const bool cases_registered = [] {
  // The factory captures the row by value, and each run creates a new test from that copy.
  for (const resize_case& row : cases())
    testing::RegisterTest("resize", row.name, nullptr, nullptr, __FILE__, __LINE__,
                          [row]() -> testing::Test* { return new resize(row); });
  return true;
}();

// Size operands with suffixes and bases: each stands for a block count of
// the image's block size, and the run reports that count.
struct operand_case {
  // Block size of the image built for the test.
  int block_size;
  // Operand as typed.
  std::string operand;
  // Block count the operand stands for at this block size, as listed in the table below.
  uint64_t blocks;
};

// Test for one operand form, created by the factory registered below.
class size_operand : public testing::Test {
 public:
  explicit size_operand(operand_case c) : c(std::move(c)) {}
  void TestBody() override;

 private:
  operand_case c;
};

// Builds a small image, resizes it with the operand alone and checks the exact two-line report,
// the new block count and that the files are unchanged.
void size_operand::TestBody() {
  temp_dir dir;
  // Groups are as many blocks as the block size, and the image is 2049 blocks.
  image_recipe recipe{plain_ext2 + " -b " + std::to_string(c.block_size) + " -g " + std::to_string(c.block_size),
                  2048 + 1, 0, c.block_size, true, false, 10, 0, 0, 1, {}, false};
  std::string image = build_image(dir, "fs.img", recipe);
  ASSERT_FALSE(HasFailure());
  geometry before = read_superblock(image);
  auto files_before = snapshot(image);
  // The program is run directly with just the image and the operand, without options.
  program_result run = run_program({regauge_path(), image, c.operand}, as_regauge());
  EXPECT_EQ(run.status, 0) << run.err;
  // planned_size applies the size rules to the count in the table, not to the operand text.
  uint32_t expected = planned_size(before, c.blocks);
  // The label here is computed the way kilo computes it, from the block size.
  EXPECT_EQ(run.out, "Resizing the filesystem on " + image + " to " + std::to_string(c.blocks) + " (" +
                         std::to_string(c.block_size / 1024) + "k) blocks.\n" + "The filesystem on " + image +
                         " is now " + std::to_string(expected) + " blocks long.\n\n");
  // Reads the superblock again to check the count it stores.
  EXPECT_EQ(read_superblock(image).blocks_count, expected);
  expect_fsck_clean(image);
  expect_backups_consistent(image);
  expect_same_files(files_before, snapshot(image));
}

const bool operands_registered = [] {
  // Each row pairs an operand with its count: 8M at 1 KiB is 8192, 16000 sectors of 512 bytes are
  // 8000, 0x1400 and octal 012000 are both 5120, and 1G at 4 KiB is 262144.
  const operand_case forms[] = {
      {1024, "8M", 8192},      // unit larger than a block
      {1024, "16000s", 8000},  // unit smaller than a block
      {1024, "7000K", 7000},   // unit equal to the block
      {4096, "10M", 2560},
      {2048, "0x1400", 5120},  // hexadecimal
      {2048, "012000", 5120},  // octal
      {4096, "1G", 262144},
  };
  for (const operand_case& form : forms) {
    // Test names join the block size and the operand, for example "1024_8M".
    std::string name = std::to_string(form.block_size) + "_" + form.operand;
    // RegisterTest copies the name, so the temporary string may end with the loop.
    testing::RegisterTest("size_operand", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          [form]() -> testing::Test* { return new size_operand(form); });
  }
  return true;
}();

}  // namespace
