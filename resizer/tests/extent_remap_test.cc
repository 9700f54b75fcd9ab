// Extent trees after their blocks move, on real ext4 images: blocks of a
// file (data, unwritten, or the tree's own blocks) are copied to free space
// and remapped; then e2fsck -fn must be clean, the kernel must read every
// file as before, and each mapping must be the old one with the moves
// applied.  Also: extent blocks re-signed after their inode is renumbered.
#include "extent_remap.h"

#include <algorithm>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "extent_fixture.h"

namespace {

struct block_run {
  blk64_t start;
  blk64_t length;
};

struct block_move {
  blk64_t from;
  blk64_t to;
  blk64_t length;
};

// The caller's table behind the lookup: moves sorted by old block, and the
// number of questions asked, which must follow extents, not blocks.
struct move_table {
  std::vector<block_move> moves;
  uint64_t lookups = 0;
};

// The first move at or after `block` (end when none), and whether the one
// before it holds the block.
const block_move* move_holding(const std::vector<block_move>& moves, blk64_t block,
                               const block_move** next) {
  auto after = std::upper_bound(moves.begin(), moves.end(), block,
                                [](blk64_t b, const block_move& move) { return b < move.from; });
  *next = after == moves.end() ? nullptr : &*after;
  if (after == moves.begin()) return nullptr;
  const block_move& move = *std::prev(after);
  return block < move.from + move.length ? &move : nullptr;
}

blk64_t new_place(const std::vector<block_move>& moves, blk64_t block) {
  const block_move* next = nullptr;
  const block_move* move = move_holding(moves, block, &next);
  return move ? move->to + (block - move->from) : block;
}

void look_up_move(void* data, blk64_t old_block, blk64_t max_run, blk64_t* new_block,
                  blk64_t* run) {
  auto* table = static_cast<move_table*>(data);
  table->lookups++;
  const block_move* next = nullptr;
  if (const block_move* move = move_holding(table->moves, old_block, &next)) {
    *new_block = move->to + (old_block - move->from);
    *run = std::min(move->from + move->length - old_block, max_run);
  } else {
    *new_block = 0;
    *run = next ? std::min(next->from - old_block, max_run) : max_run;
  }
}

// The mapping a correct remap must leave, worked out block by block.
std::vector<ext2fs_extent> with_moves_applied(const std::vector<ext2fs_extent>& leaves,
                                              const std::vector<block_move>& moves) {
  std::vector<ext2fs_extent> blocks;
  for (const ext2fs_extent& leaf : leaves) {
    for (blk64_t i = 0; i < leaf.e_len; i++) {
      blocks.push_back(ext2fs_extent{.e_pblk = new_place(moves, leaf.e_pblk + i),
                                     .e_lblk = leaf.e_lblk + i,
                                     .e_len = 1,
                                     .e_flags = leaf.e_flags});
    }
  }
  return joined(blocks);
}

bool owns_moved_block(const tree_shape& shape, const std::vector<block_move>& moves) {
  for (blk64_t block : shape.tree_blocks)
    if (new_place(moves, block) != block) return true;
  for (const ext2fs_extent& leaf : shape.leaves)
    for (blk64_t i = 0; i < leaf.e_len; i++)
      if (new_place(moves, leaf.e_pblk + i) != leaf.e_pblk + i) return true;
  return false;
}

// Gives each run a free place of its own in the upper half of the
// filesystem (a block apart, so that no two destinations touch), copies the
// contents there unless told not to, and marks the new blocks in use.  The
// old blocks stay in use until the remap is done.
std::vector<block_move> place_runs(ext2_filsys fs, const std::vector<block_run>& runs, bool copy) {
  std::vector<block_move> moves;
  blk64_t goal = ext2fs_blocks_count(fs->super) / 2;
  for (const block_run& run : runs) {
    blk64_t start = 0, got = 0;
    errcode_t err = ext2fs_new_range(fs, EXT2_NEWRANGE_MIN_LENGTH, goal, run.length, nullptr,
                                     &start, &got);
    EXPECT_EQ(err, 0) << "no room for " << run.length << " blocks: " << error_message(err);
    if (err) return {};
    if (copy) {
      std::vector<char> buffer(run.length * fs->blocksize);
      const int count = static_cast<int>(run.length);
      EXPECT_EQ(io_channel_read_blk64(fs->io, run.start, count, buffer.data()), 0);
      EXPECT_EQ(io_channel_write_blk64(fs->io, start, count, buffer.data()), 0);
    }
    ext2fs_block_alloc_stats_range(fs, start, static_cast<blk_t>(run.length), +1);
    moves.push_back({run.start, start, run.length});
    goal = start + run.length + 1;
  }
  std::sort(moves.begin(), moves.end(),
            [](const block_move& a, const block_move& b) { return a.from < b.from; });
  return moves;
}

// Hands out blocks for node splits from the top eighth of the filesystem,
// as a resizer hands out blocks of its new layout, and remembers them.
struct split_allocator {
  blk64_t floor = 0;
  bool refuse = false;
  std::vector<blk64_t> handed_out;
};

errcode_t allocate_for_split(ext2_filsys fs, blk64_t /*goal*/, blk64_t* block) {
  auto* allocator = static_cast<split_allocator*>(fs->priv_data);
  if (allocator->refuse) return EXT2_ET_BLOCK_ALLOC_FAIL;
  blk64_t found = 0;
  if (ext2fs_find_first_zero_block_bitmap2(fs->block_map, allocator->floor,
                                           ext2fs_blocks_count(fs->super) - 1, &found))
    return EXT2_ET_BLOCK_ALLOC_FAIL;
  allocator->handed_out.push_back(found);
  *block = found;
  return 0;
}

void install_split_allocator(ext2_filsys fs, split_allocator* allocator) {
  allocator->floor = ext2fs_blocks_count(fs->super) / 8 * 7;
  fs->priv_data = allocator;
  ext2fs_set_alloc_block_callback(fs, allocate_for_split, nullptr);
}

// Pickers: which blocks of the target file move.  Each returns nothing when
// the fixture lacks the shape it needs, which fails the case.
using picker = std::function<std::vector<block_run>(const tree_shape&)>;

picker every_nth_extent(size_t step) {
  return [step](const tree_shape& shape) {
    std::vector<block_run> runs;
    for (size_t i = 0; i < shape.leaves.size(); i += step)
      runs.push_back({shape.leaves[i].e_pblk, shape.leaves[i].e_len});
    return runs;
  };
}

const ext2fs_extent* longest(const tree_shape& shape, bool unwritten_only) {
  const ext2fs_extent* best = nullptr;
  for (const ext2fs_extent& leaf : shape.leaves) {
    if (unwritten_only && !(leaf.e_flags & EXT2_EXTENT_FLAGS_UNINIT)) continue;
    if (!best || leaf.e_len > best->e_len) best = &leaf;
  }
  return best;
}

picker middle_third(bool unwritten_only) {
  return [unwritten_only](const tree_shape& shape) -> std::vector<block_run> {
    const ext2fs_extent* leaf = longest(shape, unwritten_only);
    if (!leaf || leaf->e_len < 30) return {};
    return {{leaf->e_pblk + leaf->e_len / 3, leaf->e_len / 3}};
  };
}

// Every other block of the longest extent: one extent becomes hundreds,
// more than any node holds.
std::vector<block_run> every_other_block(const tree_shape& shape) {
  const ext2fs_extent* leaf = longest(shape, false);
  if (!leaf || leaf->e_len < 1000) return {};
  std::vector<block_run> runs;
  for (blk64_t i = 1; i < leaf->e_len; i += 2) runs.push_back({leaf->e_pblk + i, 1});
  return runs;
}

// One block from the middle of the last of exactly four extents: the root
// in the inode holds four, so the two new ones must deepen the tree.
std::vector<block_run> middle_of_last_of_four(const tree_shape& shape) {
  if (shape.depth != 0 || shape.leaves.size() != 4 || shape.leaves.back().e_len < 3) return {};
  const ext2fs_extent& leaf = shape.leaves.back();
  return {{leaf.e_pblk + leaf.e_len / 2, 1}};
}

std::vector<block_run> tree_blocks(const tree_shape& shape) {
  std::vector<block_run> runs;
  for (blk64_t block : shape.tree_blocks) runs.push_back({block, 1});
  return runs;
}

std::vector<block_run> tree_blocks_and_every_fifth_extent(const tree_shape& shape) {
  std::vector<block_run> runs = tree_blocks(shape);
  if (runs.empty()) return {};
  for (const block_run& run : every_nth_extent(5)(shape)) runs.push_back(run);
  return runs;
}

// The tree's blocks and the middle block of every extent: the leaf is
// written at its new place and then overflows there.
std::vector<block_run> tree_blocks_and_middle_blocks(const tree_shape& shape) {
  std::vector<block_run> runs = tree_blocks(shape);
  if (runs.empty()) return {};
  for (const ext2fs_extent& leaf : shape.leaves) {
    if (leaf.e_len < 3) return {};
    runs.push_back({leaf.e_pblk + leaf.e_len / 2, 1});
  }
  return runs;
}

// A run from inside an unwritten extent, across a written one, into the
// next unwritten one: each piece must keep the kind of the extent it was.
std::vector<block_run> across_written_and_unwritten(const tree_shape& shape) {
  const auto& leaves = shape.leaves;
  for (size_t i = 1; i + 1 < leaves.size(); i++) {
    const ext2fs_extent &before = leaves[i - 1], &written = leaves[i], &after = leaves[i + 1];
    bool unwritten_around = (before.e_flags & after.e_flags & EXT2_EXTENT_FLAGS_UNINIT) &&
                            !(written.e_flags & EXT2_EXTENT_FLAGS_UNINIT);
    bool contiguous = before.e_pblk + before.e_len == written.e_pblk &&
                      written.e_pblk + written.e_len == after.e_pblk;
    if (unwritten_around && contiguous && before.e_len > 10 && after.e_len > 10)
      return {{written.e_pblk - 10, written.e_len + 20}};
  }
  return {};
}

struct remap_case {
  const char* name;
  const char* shows;          // the fault the case would catch
  ext4_recipe image;
  const char* file;           // the file whose blocks move
  picker pick;
  int depth_before = 0;       // at least: the fixture has the shape meant
  int depth_after = 0;        // at least
  bool copy = true;           // false for unwritten blocks, which read as zeros anyway
};

const ext4_recipe default_1k{"", 1024};
const ext4_recipe default_4k{"", 4096};
const ext4_recipe no_csum_1k{"-O ^metadata_csum", 1024};
const ext4_recipe no_csum_4k{"-O ^metadata_csum", 4096};

const remap_case remap_cases[] = {
    {"whole_extents_4k", "leaf extents left pointing at the old blocks", default_4k, "frag",
     every_nth_extent(3), 1},
    {"middle_piece_splits_in_three_1k", "a split that loses the head or the tail", default_1k,
     "long", middle_third(false)},
    {"leaves_overflow_and_split_1k", "inserts into full leaves, a handle lost after a split",
     default_1k, "long", every_other_block, 0, 2},
    {"leaves_overflow_and_split_4k", "the same with 340 extents to a leaf", default_4k, "long",
     every_other_block, 0, 2},
    {"full_root_deepens_tree_4k", "a fifth extent in a root of four", default_4k, "four",
     middle_of_last_of_four, 0, 1},
    {"tree_blocks_move_depth2_1k", "index entries left pointing at moved index and leaf blocks",
     default_1k, "frag", tree_blocks, 2, 2},
    {"tree_and_data_without_csum_4k", "node writes that go to the old place of a moved leaf",
     no_csum_4k, "frag", tree_blocks_and_every_fifth_extent, 1, 1},
    {"moved_leaf_overflows_1k", "a split node written from the leaf's old place", default_1k,
     "sparse", tree_blocks_and_middle_blocks, 1, 1},
    {"unwritten_extent_splits_4k", "pieces of a preallocation that lose the unwritten flag",
     default_4k, "prealloc", middle_third(true), 0, 0, false},
    {"run_across_written_and_unwritten_1k", "pieces that take the wrong extent's kind",
     default_1k, "partial", across_written_and_unwritten},
    {"sparse_file_without_csum_1k", "logical offsets or the size lost around holes", no_csum_1k,
     "sparse", every_nth_extent(1)},
    {"large_preallocation_in_few_runs_1k", "work per block instead of per extent", default_1k,
     "big", every_nth_extent(1), 0, 0, false},
};

void PrintTo(const remap_case& c, std::ostream* out) { *out << c.name; }

class remap : public ::testing::TestWithParam<remap_case> {};

TEST_P(remap, files_read_the_same) {
  const remap_case& c = GetParam();
  SCOPED_TRACE(c.shows);
  temp_dir dir;
  const std::string image = build_ext4_image(dir, "fs.img", c.image);
  ASSERT_FALSE(HasFailure());
  const std::string listing_before = kernel_listing(image);

  filesystem fs = open_filesystem(image);
  ASSERT_TRUE(fs);
  std::map<std::string, ext2_ino_t> inodes;
  std::map<std::string, tree_shape> before;
  for (const std::string& name : extent_files()) {
    inodes[name] = inode_of(fs.get(), name);
    before[name] = read_tree(fs.get(), inodes[name]);
  }
  const tree_shape& target = before[c.file];
  ASSERT_GE(target.depth, c.depth_before) << describe(target.leaves);
  const std::vector<block_run> runs = c.pick(target);
  ASSERT_FALSE(runs.empty()) << "the fixture lacks the shape this case needs: "
                             << describe(target.leaves);

  move_table table;
  table.moves = place_runs(fs.get(), runs, c.copy);
  ASSERT_EQ(table.moves.size(), runs.size());
  split_allocator allocator;
  install_split_allocator(fs.get(), &allocator);

  for (const std::string& name : extent_files()) {
    const tree_shape& shape = before[name];
    table.lookups = 0;
    bool changed = false;
    errcode_t err = remap_extent_tree(fs.get(), inodes[name], look_up_move, &table, &changed);
    ASSERT_EQ(err, 0) << name << ": " << error_message(err);
    EXPECT_EQ(changed, owns_moved_block(shape, table.moves)) << name;
    // Each extent is asked about once plus twice per run that cuts it.
    EXPECT_LE(table.lookups, shape.tree_blocks.size() + 3 * shape.leaves.size() + 2 * runs.size())
        << name;
  }
  for (const block_move& move : table.moves)
    ext2fs_block_alloc_stats_range(fs.get(), move.from, static_cast<blk_t>(move.length), -1);

  const std::set<blk64_t> handed_out(allocator.handed_out.begin(), allocator.handed_out.end());
  size_t split_blocks_used = 0;
  for (const std::string& name : extent_files()) {
    const tree_shape after = read_tree(fs.get(), inodes[name]);
    EXPECT_EQ(describe(joined(after.leaves)),
              describe(with_moves_applied(before[name].leaves, table.moves)))
        << name;
    // The old tree blocks at their new places, plus blocks from the
    // allocator for the nodes splits added.
    std::set<blk64_t> expected_tree;
    for (blk64_t block : before[name].tree_blocks) expected_tree.insert(new_place(table.moves, block));
    for (blk64_t block : after.tree_blocks) {
      if (expected_tree.erase(block)) continue;
      EXPECT_TRUE(handed_out.count(block)) << name << ": tree block " << block << " from nowhere";
      split_blocks_used++;
    }
    EXPECT_TRUE(expected_tree.empty()) << name << ": tree blocks dropped";
    if (name == c.file) {
      EXPECT_GE(after.depth, c.depth_after);
    }
  }
  EXPECT_EQ(split_blocks_used, handed_out.size());
  fs->priv_data = nullptr;
  close_filesystem(std::move(fs));

  program_result checked = fsck(image);
  EXPECT_EQ(checked.status, 0) << checked.out;
  EXPECT_EQ(kernel_listing(image), listing_before);
}

INSTANTIATE_TEST_SUITE_P(moved, remap, ::testing::ValuesIn(remap_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(remap_errors, reach_the_caller) {
  temp_dir dir;
  const std::string image = build_ext4_image(dir, "fs.img", default_4k);
  ASSERT_FALSE(HasFailure());
  filesystem fs = open_filesystem(image);
  ASSERT_TRUE(fs);
  move_table table;

  // A link kept in the inode has no tree to rewrite or re-sign.
  const ext2_ino_t link = inode_of(fs.get(), "link");
  bool changed = true;
  EXPECT_EQ(remap_extent_tree(fs.get(), link, look_up_move, &table, &changed),
            EXT2_ET_INODE_NOT_EXTENT);
  EXPECT_FALSE(changed);
  EXPECT_EQ(rechecksum_extent_tree(fs.get(), link), 0);

  // A split that gets no block reports the allocator's refusal.
  const ext2_ino_t file = inode_of(fs.get(), "long");
  const std::vector<block_run> runs = every_other_block(read_tree(fs.get(), file));
  ASSERT_FALSE(runs.empty());
  table.moves = place_runs(fs.get(), runs, true);
  split_allocator allocator;
  allocator.refuse = true;
  install_split_allocator(fs.get(), &allocator);
  EXPECT_EQ(remap_extent_tree(fs.get(), file, look_up_move, &table, &changed),
            EXT2_ET_BLOCK_ALLOC_FAIL);
  fs->priv_data = nullptr;
}

// Gives the file `name` the lowest free inode number: the inode is written
// there (its own checksum follows), the directory entry follows, the old
// number is cleared and freed.  Returns the new number.
ext2_ino_t renumber(ext2_filsys fs, const std::string& name) {
  const ext2_ino_t old_ino = inode_of(fs, name);
  const int inode_size = EXT2_INODE_SIZE(fs->super);
  std::vector<char> buffer(inode_size), zeros(inode_size);
  auto* inode = reinterpret_cast<ext2_inode*>(buffer.data());
  EXPECT_EQ(ext2fs_read_inode_full(fs, old_ino, inode, inode_size), 0);
  ext2_ino_t new_ino = 0;
  EXPECT_EQ(ext2fs_new_inode(fs, EXT2_ROOT_INO, inode->i_mode, nullptr, &new_ino), 0);
  EXPECT_EQ(ext2fs_write_inode_full(fs, new_ino, inode, inode_size), 0);
  ext2fs_inode_alloc_stats2(fs, new_ino, +1, 0);

  struct entry_change {
    ext2_ino_t from, to;
    bool done;
  } change{old_ino, new_ino, false};
  auto follow = [](ext2_ino_t, int, ext2_dir_entry* entry, int, int, char*, void* data) -> int {
    auto* state = static_cast<entry_change*>(data);
    if (entry->inode != state->from) return 0;
    entry->inode = state->to;
    state->done = true;
    return DIRENT_CHANGED | DIRENT_ABORT;
  };
  EXPECT_EQ(ext2fs_dir_iterate2(fs, EXT2_ROOT_INO, 0, nullptr, follow, &change), 0);
  EXPECT_TRUE(change.done);

  EXPECT_EQ(ext2fs_write_inode_full(fs, old_ino, reinterpret_cast<ext2_inode*>(zeros.data()),
                                    inode_size),
            0);
  ext2fs_inode_alloc_stats2(fs, old_ino, -1, 0);
  return new_ino;
}

struct renumber_case {
  const char* name;
  ext4_recipe image;
  const char* file;
  bool stale_without_call;  // whether the tree has blocks whose checksums cover the number
};

const renumber_case renumber_cases[] = {
    {"depth1_4k", default_4k, "frag", true},
    {"depth2_1k", default_1k, "frag", true},
    {"tree_in_inode_4k", default_4k, "four", false},
    {"without_csum_4k", no_csum_4k, "frag", false},
};

void PrintTo(const renumber_case& c, std::ostream* out) { *out << c.name; }

class rechecksum : public ::testing::TestWithParam<renumber_case> {};

// The same renumbering twice, with and without the call: the second copy
// shows the fixture really needs it.
TEST_P(rechecksum, signs_for_the_new_number) {
  const renumber_case& c = GetParam();
  temp_dir dir;
  const std::string image = build_ext4_image(dir, "fs.img", c.image);
  ASSERT_FALSE(HasFailure());
  const std::string untouched = dir / "untouched.img";
  ASSERT_TRUE(shell("cp --sparse=always '" + image + "' '" + untouched + "'"));
  const std::string listing_before = kernel_listing(image);

  for (bool call : {true, false}) {
    SCOPED_TRACE(call ? "with rechecksum_extent_tree" : "without it");
    const std::string& path = call ? image : untouched;
    filesystem fs = open_filesystem(path);
    ASSERT_TRUE(fs);
    const ext2_ino_t new_ino = renumber(fs.get(), c.file);
    if (call) {
      errcode_t err = rechecksum_extent_tree(fs.get(), new_ino);
      EXPECT_EQ(err, 0) << error_message(err);
    }
    close_filesystem(std::move(fs));
    program_result checked = fsck(path);
    if (call || !c.stale_without_call) {
      EXPECT_EQ(checked.status, 0) << checked.out;
      EXPECT_EQ(kernel_listing(path), listing_before);
    } else {
      EXPECT_NE(checked.status, 0) << checked.out;
      EXPECT_NE(checked.out.find("checksum"), std::string::npos) << checked.out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(renumbered, rechecksum, ::testing::ValuesIn(renumber_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
