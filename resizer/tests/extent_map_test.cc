// The renumbering table: run building, growth, lazy sorting, lookups by
// interpolation and iteration.
#include "extent_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Gives each test a fresh map and frees it when the test ends. The test below shows that creating
// with 0 gives a table of 50 entries.
struct map_guard {
  extent_map* map = nullptr;
  map_guard() { EXPECT_EQ(extent_map_create(&map, 0), 0); }
  ~map_guard() { extent_map_free(map); }
};

// Copies only the first num entries. The zeroed spare slots up to size are left out, so tests
// compare just the runs that were added.
std::vector<extent_entry> entries_of(const extent_map* map) {
  return std::vector<extent_entry>(map->entries, map->entries + map->num);
}

// Returns an AssertionResult rather than a bool, so a mismatch prints both the actual and the
// expected triple.
testing::AssertionResult is_run(const extent_entry& entry, uint32_t old_start, uint32_t new_start,
                                int32_t length) {
  if (entry.old_start == old_start && entry.new_start == new_start && entry.length == length)
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "run {" << entry.old_start << ", " << entry.new_start
                                     << ", " << entry.length << "}, expected {" << old_start
                                     << ", " << new_start << ", " << length << "}";
}

// A lookup on an empty map answers 0. The other tests also use 0 as the answer for a number that
// no run holds.
TEST(extent_map, starts_empty_sorted_with_fifty_zeroed_entries) {
  map_guard guard;
  EXPECT_EQ(guard.map->size, 50);
  EXPECT_EQ(guard.map->num, 0);
  EXPECT_EQ(guard.map->sorted, 1);
  for (int i = 0; i < guard.map->size; i++)
    EXPECT_TRUE(is_run(guard.map->entries[i], 0, 0, 0)) << "entry " << i;
  EXPECT_EQ(extent_map_lookup(guard.map, 1), 0u);
}

// How consecutive pairs collapse into runs, and what breaks a run.
struct runs_case {
  // Printed with every failure, to name which run rule broke.
  const char* fault;
  // (old, new) pairs, added in this order.
  std::vector<std::pair<uint32_t, uint32_t>> adds;
  std::vector<extent_entry> expected;
  // The value the sorted flag must have after all the adds.
  int sorted;
};

class extent_map_runs : public testing::TestWithParam<runs_case> {};

TEST_P(extent_map_runs, builds_runs) {
  map_guard guard;
  for (auto [old_number, new_number] : GetParam().adds)
    ASSERT_EQ(extent_map_add(guard.map, old_number, new_number), 0);
  auto entries = entries_of(guard.map);
  // Asserted first, so the loop below never indexes past the expected runs.
  ASSERT_EQ(entries.size(), GetParam().expected.size()) << GetParam().fault;
  for (size_t i = 0; i < entries.size(); i++)
    EXPECT_TRUE(is_run(entries[i], GetParam().expected[i].old_start, GetParam().expected[i].new_start,
                                   GetParam().expected[i].length))
        << GetParam().fault << ", entry " << i;
  EXPECT_EQ(guard.map->sorted, GetParam().sorted) << GetParam().fault;
}

// In the last case, 11 follows 10 and 2 follows 1, but the newest run is {20, 5}, so {11, 2}
// starts a third run. Because 11 is below 20, sorted is cleared. The name lambda gives case0,
// case1 and so on, since the fault texts contain spaces.
INSTANTIATE_TEST_SUITE_P(
    cases, extent_map_runs,
    testing::Values(
        runs_case{"consecutive pairs must extend the last run",
                  {{100, 500}, {101, 501}, {102, 502}}, {{100, 500, 3}}, 1},
        runs_case{"a jump in the new number must start a run",
                  {{100, 500}, {101, 700}}, {{100, 500, 1}, {101, 700, 1}}, 1},
        runs_case{"a jump in the old number must start a run",
                  {{100, 500}, {102, 501}}, {{100, 500, 1}, {102, 501, 1}}, 1},
        runs_case{"a descending add must clear sorted",
                  {{200, 10}, {100, 20}}, {{200, 10, 1}, {100, 20, 1}}, 0},
        runs_case{"only the most recent run is extended",
                  {{10, 1}, {20, 5}, {11, 2}}, {{10, 1, 1}, {20, 5, 1}, {11, 2, 1}}, 0}),
    [](const testing::TestParamInfo<runs_case>& info) { return "case" + std::to_string(info.index); });

// The runs are {100, 500, 3} and {200, 900, 1}. For example, 102 maps to 500 + (102 - 100) = 502,
// while 103, just past the run, answers 0.
TEST(extent_map, lookup_translates_inside_runs_only) {
  map_guard guard;
  for (uint32_t i = 0; i < 3; i++) ASSERT_EQ(extent_map_add(guard.map, 100 + i, 500 + i), 0);
  ASSERT_EQ(extent_map_add(guard.map, 200, 900), 0);
  struct {
    uint32_t old_number, expected;
  } cases[] = {{99, 0}, {100, 500}, {102, 502}, {103, 0}, {199, 0}, {200, 900}, {201, 0}, {0, 0}};
  for (auto c : cases) EXPECT_EQ(extent_map_lookup(guard.map, c.old_number), c.expected) << c.old_number;
}

// The adds come in descending, mixed order. The first lookup must sort by old start and set
// sorted. Afterwards, entries[0] holds 100 and entries[2] holds 200.
TEST(extent_map, first_lookup_sorts_unsorted_runs_and_finds_all) {
  map_guard guard;
  ASSERT_EQ(extent_map_add(guard.map, 200, 10), 0);
  ASSERT_EQ(extent_map_add(guard.map, 100, 20), 0);
  ASSERT_EQ(extent_map_add(guard.map, 150, 30), 0);
  EXPECT_EQ(guard.map->sorted, 0);
  EXPECT_EQ(extent_map_lookup(guard.map, 100), 20u);
  EXPECT_EQ(guard.map->sorted, 1);
  EXPECT_EQ(extent_map_lookup(guard.map, 150), 30u);
  EXPECT_EQ(extent_map_lookup(guard.map, 200), 10u);
  EXPECT_TRUE(is_run(guard.map->entries[0], 100, 20, 1));
  EXPECT_TRUE(is_run(guard.map->entries[2], 200, 10, 1));
}

// Old numbers 10 apart never extend a run, so each add takes a slot. The 51st add grows the table
// from 50 to 150 and the 151st grows it to 250. The new slots are zeroed, and every earlier run
// must still be found.
TEST(extent_map, grows_by_one_hundred_and_keeps_every_run) {
  map_guard guard;
  for (uint32_t i = 0; i < 50; i++) ASSERT_EQ(extent_map_add(guard.map, 10 * i + 1, 1000 + 10 * i), 0);
  EXPECT_EQ(guard.map->size, 50);
  ASSERT_EQ(extent_map_add(guard.map, 10 * 50 + 1, 1000 + 10 * 50), 0);
  EXPECT_EQ(guard.map->size, 150);
  EXPECT_EQ(guard.map->num, 51);
  for (int i = 51; i < 150; i++) EXPECT_TRUE(is_run(guard.map->entries[i], 0, 0, 0)) << i;
  for (uint32_t i = 51; i < 150; i++)
    ASSERT_EQ(extent_map_add(guard.map, 10 * i + 1, 1000 + 10 * i), 0);
  EXPECT_EQ(guard.map->size, 150);
  ASSERT_EQ(extent_map_add(guard.map, 10 * 150 + 1, 1000 + 10 * 150), 0);
  EXPECT_EQ(guard.map->size, 250);
  for (uint32_t i = 0; i <= 150; i++) EXPECT_EQ(extent_map_lookup(guard.map, 10 * i + 1), 1000 + 10 * i);
}

// Interpolated probing must agree with a plain lookup on uneven tables:
// clustered runs, huge gaps and long runs, in random add order.
TEST(extent_map, lookups_agree_with_a_reference_on_uneven_tables) {
  // A fixed seed keeps all 20 rounds reproducible.
  std::mt19937 random(7);
  for (int round = 0; round < 20; round++) {
    map_guard guard;
    std::map<uint32_t, uint32_t> reference;
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // (old start, length)
    uint32_t old_number = 1 + random() % 5;
    uint32_t new_number = 1;
    int run_count = 1 + static_cast<int>(random() % 400);
    for (int r = 0; r < run_count; r++) {
      // Every seventh run may be up to 300 blocks long; the rest are 1 to 3 blocks.
      uint32_t length = 1 + random() % (r % 7 == 0 ? 300 : 3);
      runs.push_back({old_number, length});
      // Every eleventh gap may be up to 100,000,000, which clusters the starts very unevenly.
      // Other gaps may be 0, so one run can begin right where another ends.
      old_number += length + (r % 11 == 0 ? random() % 100000000 : random() % 4);
    }
    // Odd rounds add the runs in shuffled order, so lookups must sort first.
    if (round % 2) std::shuffle(runs.begin(), runs.end(), random);
    for (auto [start, length] : runs) {
      for (uint32_t i = 0; i < length; i++) {
        ASSERT_EQ(extent_map_add(guard.map, start + i, new_number), 0);
        reference[start + i] = new_number++;
      }
      new_number += 5;  // keep runs from merging across separate adds
    }
    for (auto [start, length] : runs) {
      // Probes both edges of each run and the block on either side. The reference answers 0 for a
      // block no run holds, even when runs touch.
      for (uint32_t probe : {start - 1, start, start + length - 1, start + length}) {
        auto found = reference.find(probe);
        uint32_t expected = found == reference.end() ? 0 : found->second;
        ASSERT_EQ(extent_map_lookup(guard.map, probe), expected) << "round " << round << " probe " << probe;
      }
    }
    // Checks the top of the 32-bit range, which must answer 0 unless some run reached it.
    EXPECT_EQ(extent_map_lookup(guard.map, 0xFFFFFFFFu), reference.count(0xFFFFFFFFu) ? reference[0xFFFFFFFFu] : 0u);
  }
}

TEST(extent_map, iteration_returns_runs_in_storage_order_until_rewound) {
  map_guard guard;
  ASSERT_EQ(extent_map_add(guard.map, 5, 50), 0);
  ASSERT_EQ(extent_map_add(guard.map, 6, 51), 0);
  ASSERT_EQ(extent_map_add(guard.map, 2, 90), 0);
  // The outputs start nonzero, so the zeros at the end are shown to be written rather than left
  // over.
  uint64_t old_start = 1, new_start = 1;
  int64_t length = 1;
  using run = std::tuple<uint64_t, uint64_t, int64_t>;
  extent_map_next(guard.map, &old_start, &new_start, &length);
  // The first two adds merged into one run. Runs come back in storage order, unsorted.
  EXPECT_EQ(run(old_start, new_start, length), run(5, 50, 2));
  extent_map_next(guard.map, &old_start, &new_start, &length);
  EXPECT_EQ(run(old_start, new_start, length), run(2, 90, 1));
  // Past the last run, every call yields zeros, and repeating the call does not move the cursor
  // back.
  for (int i = 0; i < 2; i++) {
    extent_map_next(guard.map, &old_start, &new_start, &length);
    EXPECT_EQ(run(old_start, new_start, length), run(0, 0, 0));
  }
  // Passing null pointers rewinds the cursor to 0.
  extent_map_next(guard.map, nullptr, nullptr, nullptr);
  EXPECT_EQ(guard.map->cursor, 0);
  extent_map_next(guard.map, &old_start, &new_start, &length);
  EXPECT_EQ(run(old_start, new_start, length), run(5, 50, 2));
}

// The run lookup used by extent rewriting: how far a moved or unmoved
// stretch goes, clamped to what the caller asks, with block numbers past
// 32 bits.
TEST(extent_map, run_lookup_reports_how_far_each_answer_holds) {
  map_guard guard;
  // 2^33 puts both old and new block numbers beyond 32 bits.
  const uint64_t high = uint64_t{1} << 33;
  for (uint64_t i = 0; i < 10; i++) ASSERT_EQ(extent_map_add(guard.map, 100 + i, high + i), 0);
  for (uint64_t i = 0; i < 5; i++) ASSERT_EQ(extent_map_add(guard.map, high + 50 + i, 7 + i), 0);
  struct probe {
    uint64_t old_number, max_run, new_number, run;
  };
  // Traced: 110 is unmoved until the second run at high + 50, so its run is high + 50 - 110. That
  // is below max_run (high), so it is not clamped. Likewise, high + 52 maps to 7 + 2 = 9 and holds
  // for 3 blocks, to the end of that run.
  const probe probes[] = {
      {1, 1000, 0, 99},            // unmoved up to the first run
      {99, 1, 0, 1},               // clamped
      {100, 1000, high, 10},       // the whole moved run
      {104, 3, high + 4, 3},       // inside it, clamped
      {109, 1000, high + 9, 1},    // its last block
      {110, high, 0, high + 50 - 110},
      {high + 52, 1000, 9, 3},
      {high + 55, 1000, 0, 1000},  // past the last run: unmoved as far as asked
  };
  for (const probe& p : probes) {
    uint64_t run = 0;
    // Answers the new number, or 0 when the block is unmoved. In both cases it also sets run to
    // how many blocks that answer holds, never more than max_run.
    EXPECT_EQ(extent_map_lookup_run(guard.map, p.old_number, p.max_run, &run), p.new_number)
        << p.old_number;
    EXPECT_EQ(run, p.run) << p.old_number;
  }
}

TEST(extent_map, dump_lists_counters_and_runs) {
  map_guard guard;
  ASSERT_EQ(extent_map_add(guard.map, 7, 70), 0);
  ASSERT_EQ(extent_map_add(guard.map, 8, 71), 0);
  // 4,000,000,000 checks that the new number is printed unsigned. Adding 3 after 7 leaves
  // Sorted=0.
  ASSERT_EQ(extent_map_add(guard.map, 3, 4000000000u), 0);
  char* text = nullptr;
  size_t text_size = 0;
  // open_memstream collects the output in a malloc'd buffer. fclose must come before reading, so
  // that text and text_size are final, and the buffer is released with free.
  FILE* out = open_memstream(&text, &text_size);
  ASSERT_NE(out, nullptr);
  extent_map_dump(guard.map, out);
  fclose(out);
  // The header line comes first, then the counters, then one "old -> new (length)" line per run in
  // storage order.
  EXPECT_EQ(std::string(text, text_size),
            "# Extent dump:\n"
            "#\tNum=2, Size=50, Cursor=0, Sorted=0\n"
            "#\t\t 7 -> 70 (2)\n"
            "#\t\t 3 -> 4000000000 (1)\n");
  free(text);
}

}  // namespace
