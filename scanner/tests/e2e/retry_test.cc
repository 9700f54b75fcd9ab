// One bad 512-byte sector (or a short stretch of them) at telling places of
// a run, under every test and several block sizes and run lengths: the list
// holds exactly the blocks that contain a bad sector.  A multi-block transfer
// fails as a whole on such a device, as Linux fails it, so a scan that
// condemned the first block of a failed run would list good blocks.
#include <algorithm>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sweep_fixture.h"

namespace {

struct geometry {
  int block_size;
  int blocks_at_once;
  int blocks;  // device size; at least three runs and a few blocks more
};

std::string geometry_name(const ::testing::TestParamInfo<geometry>& info) {
  return "b" + std::to_string(info.param.block_size) + "_c" +
         std::to_string(info.param.blocks_at_once);
}

// The bad sectors, in 512-byte units, and the blocks that hold them.
struct bad_spot {
  std::string where;
  long first_sector, last_sector;
  std::set<uint64_t> blocks;
};

// A sector in the middle of the block (its only sector with 512-byte blocks).
bad_spot one_block(const std::string& where, const geometry& g, uint64_t block) {
  long per_block = g.block_size / 512;
  long sector = long(block) * per_block + per_block / 2;
  return {where, sector, sector, {block}};
}

std::vector<bad_spot> bad_spots(const geometry& g) {
  const uint64_t run = uint64_t(g.blocks_at_once);
  const long per_block = g.block_size / 512;
  return {
      one_block("first block of a run", g, run),
      one_block("middle of a run", g, run + run / 2),
      one_block("last block of a run", g, 2 * run - 1),
      // From the last sector of one block to the first of the block two
      // further on: three bad blocks across the boundary of two runs.
      {"three blocks straddling two runs", long(2 * run - 1) * per_block - 1,
       long(2 * run) * per_block, {2 * run - 2, 2 * run - 1, 2 * run}},
      one_block("last block of the device", g, uint64_t(g.blocks) - 1),
  };
}

std::vector<uint64_t> sorted_list(const std::string& text) {
  std::vector<uint64_t> blocks;
  std::istringstream in(text);
  for (uint64_t block; in >> block;) blocks.push_back(block);
  std::sort(blocks.begin(), blocks.end());
  return blocks;
}

std::string block_of(const std::string& image, const geometry& g, uint64_t block) {
  return image.substr(block * g.block_size, g.block_size);
}

struct fault_kind {
  const char* rule;      // fault layer kind
  const char* behaviour;
};

// Runs one test mode in one geometry against every bad spot under the given
// faults; `check_device` compares the image afterwards outside the bad blocks.
template <typename Check>
void sweep_every_spot(const geometry& g, const std::vector<std::string>& mode,
                      const std::vector<fault_kind>& kinds, unsigned char fill,
                      Check check_device) {
  {
    for (const auto& spot : bad_spots(g)) {
      for (const auto& kind : kinds) {
        SCOPED_TRACE("-b " + std::to_string(g.block_size) + " -c " +
                     std::to_string(g.blocks_at_once) + ", " + spot.where + ", " +
                     kind.behaviour);
        temp_dir dir;
        const std::string original =
            make_content(size_t(g.blocks) * g.block_size, fill ? 0 : 51, fill);
        write_file(dir / "img", original);
        fault_options faults;
        faults.watched = dir / "img";
        faults.unit = 512;
        faults.rules = std::string(kind.rule) + ":" + std::to_string(spot.first_sector) + "-" +
                       std::to_string(spot.last_sector);
        std::vector<std::string> args = mode;
        args.insert(args.end(), {"-b", std::to_string(g.block_size), "-c",
                                 std::to_string(g.blocks_at_once), "-o", dir / "list",
                                 dir / "img"});
        auto result = sweep(args, faults);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(sorted_list(read_file(dir / "list")),
                  std::vector<uint64_t>(spot.blocks.begin(), spot.blocks.end()));
        // The only reports allowed name a bad block whose own write failed.
        std::istringstream err(result.err);
        for (std::string line; std::getline(err, line);) {
          if (line == "Checking for bad blocks in read-only mode") continue;
          const std::string prefix = "sectorsweep: Input/output error during test data write, block ";
          ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
          EXPECT_TRUE(spot.blocks.count(std::stoull(line.substr(prefix.size())))) << line;
        }
        const std::string after = read_file(dir / "img");
        ASSERT_EQ(after.size(), original.size());
        for (uint64_t block = 0; block < uint64_t(g.blocks); block++)
          if (!spot.blocks.count(block))
            check_device(block_of(original, g, block), block_of(after, g, block), block);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

class retry : public ::testing::TestWithParam<geometry> {};

TEST_P(retry, read_only_lists_only_blocks_holding_a_bad_sector) {
  auto unchanged = [](const std::string& before, const std::string& after, uint64_t block) {
    EXPECT_TRUE(before == after) << "block " << block << " changed";
  };
  sweep_every_spot(GetParam(), {}, {{"read-eio", "reads fail"}}, 0, unchanged);
  // Weak sectors under a pattern: an image of 0xaa bytes whose bad sectors
  // read back inverted.
  sweep_every_spot(GetParam(), {"-t", "0xaa"}, {{"read-flip", "reads come back altered"}}, 0xaa, unchanged);
}

TEST_P(retry, destructive_lists_only_blocks_holding_a_bad_sector) {
  // Every good block holds the last default pattern, zero bytes.
  sweep_every_spot(GetParam(), {"-w"},
                   {{"read-eio", "reads fail"},
                    {"write-eio", "writes fail"},
                    {"read-flip", "reads come back altered"}},
                   0, [](const std::string&, const std::string& after, uint64_t block) {
                     EXPECT_TRUE(after == std::string(after.size(), '\0'))
                         << "block " << block << " not written";
                   });
}

TEST_P(retry, nondestructive_lists_only_blocks_holding_a_bad_sector) {
  sweep_every_spot(GetParam(), {"-n"},
                   {{"read-eio", "reads fail"},
                    {"write-eio", "writes fail"},
                    {"read-flip", "reads come back altered"}},
                   0, [](const std::string& before, const std::string& after, uint64_t block) {
                     EXPECT_TRUE(before == after) << "block " << block << " not restored";
                   });
}

INSTANTIATE_TEST_SUITE_P(geometries, retry,
                         ::testing::Values(geometry{512, 7, 25}, geometry{1024, 16, 53},
                                           geometry{4096, 8, 29}, geometry{65536, 4, 13}),
                         geometry_name);

}  // namespace
