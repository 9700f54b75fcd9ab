// The bad-block list: reading list files, recording new blocks in the output
// list, and keeping the known-bad cursor in step.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "scanner.h"
#include "testing/temp_dir.h"

namespace {

// Each test gets a fresh empty bad_block_list and has output_list redirected into memory. That way
// output() can show exactly what was listed.
class BadBlockList : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ext2fs_badblocks_list_create(&bad_block_list, 0), 0);
    // open_memstream updates listed and listed_size only on a flush, which is why output() flushes
    // first.
    output_list = open_memstream(&listed, &listed_size);
    ASSERT_NE(output_list, nullptr);
  }
  void TearDown() override {
    // A test may leave the known-bad cursor open, for example after begin_known_bad without
    // end_known_bad. Closing it here keeps the next test from inheriting it.
    if (known_bad_cursor != nullptr) end_known_bad();
    fclose(output_list);
    output_list = nullptr;
    free(listed);
    ext2fs_badblocks_list_free(bad_block_list);
    bad_block_list = nullptr;
  }

  std::string output() {
    fflush(output_list);
    return std::string(listed, listed_size);
  }

  // Every block of the in-memory list, in the cursor's order.
  std::vector<blk_t> known_blocks() {
    // A separate cursor is used so that reading the list does not move known_bad_cursor.
    ext2_badblocks_iterate cursor;
    EXPECT_EQ(ext2fs_badblocks_list_iterate_begin(bad_block_list, &cursor), 0);
    std::vector<blk_t> blocks;
    blk_t block;
    while (ext2fs_badblocks_list_iterate(cursor, &block)) blocks.push_back(block);
    ext2fs_badblocks_list_iterate_end(cursor);
    return blocks;
  }

  // The text goes into a temporary file that is rewound, so load_bad_block_list reads it from the
  // beginning.
  static FILE* text_stream(const std::string& text) {
    FILE* stream = tmpfile();
    fputs(text.c_str(), stream);
    rewind(stream);
    return stream;
  }

  char* listed = nullptr;
  size_t listed_size = 0;
};

TEST_F(BadBlockList, LoadsNumbersSeparatedByAnyWhiteSpace) {
  struct {
    const char* text;
    std::vector<blk_t> blocks;
    const char* fault;
  } cases[] = {
      {"12\n7 7\n\n30\n", {7, 12, 30}, "repetitions, blank lines and order do not matter"},
      {"", {}, "an empty file loads nothing"},
      {"  \n\t 0\n4294967295", {0, 4294967295u}, "extremes, no final newline"},
  };
  for (auto& c : cases) {
    // The list is recreated for each case so blocks from earlier cases do not accumulate.
    ext2fs_badblocks_list_free(bad_block_list);
    ASSERT_EQ(ext2fs_badblocks_list_create(&bad_block_list, 0), 0);
    load_bad_block_list(text_stream(c.text));
    EXPECT_EQ(known_blocks(), c.blocks) << c.fault;
  }
  // Loading a list file adds to bad_block_list but writes nothing to output_list.
  EXPECT_EQ(output(), "") << "loaded blocks are never listed";
}

// EXPECT_EXIT runs each load in a child process. It expects exit status 1 and a message matching
// "input file - bad format".
TEST_F(BadBlockList, MalformedListFileEndsTheRun) {
  const char* bad_files[] = {
      "12\nx\n",        // a letter where a number is expected
      "12abc\n",        // a number with letters stuck to it
      "-3\n",           // a sign is not part of the format
      "5000000000\n",   // beyond 32-bit block numbers
  };
  for (const char* text : bad_files) {
    EXPECT_EXIT(load_bad_block_list(text_stream(text)), ::testing::ExitedWithCode(1),
                "input file - bad format")
        << text;
  }
}

// report_bad_block returns 1 and lists a block only if it is new to the in-memory list, which it
// then joins. A block from the input file or one found earlier returns 0. The list itself iterates
// in sorted order.
TEST_F(BadBlockList, ListsOnlyBlocksNewToTheList) {
  load_bad_block_list(text_stream("5\n"));
  EXPECT_EQ(report_bad_block(9), 1u);
  EXPECT_EQ(report_bad_block(5), 0u) << "a block of the input list";
  EXPECT_EQ(report_bad_block(9), 0u) << "a block found twice";
  EXPECT_EQ(report_bad_block(3), 1u);
  EXPECT_EQ(output(), "9\n3\n") << "in the order found, one per line";
  EXPECT_EQ(known_blocks(), (std::vector<blk_t>{3, 5, 9}));
}

// output_list is swapped for a real file to show that each entry is flushed as it is reported. The
// memory stream is put back afterwards so TearDown closes the stream it opened.
TEST_F(BadBlockList, EachEntryReachesTheFileAtOnce) {
  temp_dir dir;
  std::string path = dir / "list";
  FILE* memory_list = output_list;
  output_list = fopen(path.c_str(), "w");
  ASSERT_NE(output_list, nullptr);
  report_bad_block(77);
  // Read through another stream while ours stays open and unflushed.
  FILE* reader = fopen(path.c_str(), "r");
  char line[32] = {};
  ASSERT_NE(fgets(line, sizeof line, reader), nullptr);
  EXPECT_STREQ(line, "77\n");
  fclose(reader);
  fclose(output_list);
  output_list = memory_list;
}

// Block 50 is added below the cursor's position at 100. The cursor must still yield 100 once, then
// 200, and then run out.
TEST_F(BadBlockList, CursorStaysInStepWhenABlockIsAddedBelowIt) {
  load_bad_block_list(text_stream("100 200"));
  begin_known_bad(0);
  ASSERT_TRUE(known_bad_pending);
  ASSERT_EQ(next_known_bad, 100u);
  EXPECT_EQ(report_bad_block(50), 1u);
  EXPECT_EQ(next_known_bad, 100u);
  advance_known_bad();
  EXPECT_EQ(next_known_bad, 200u) << "the cursor yielded 100 twice";
  advance_known_bad();
  EXPECT_FALSE(known_bad_pending);
}

TEST_F(BadBlockList, CursorStartsAtTheFirstKnownBlockOfTheRange) {
  struct {
    const char* known;
    uint32_t start_block;
    bool pending;
    blk_t first;
    const char* fault;
  } cases[] = {
      {"3 8 20", 5, true, 8, "blocks before the range are passed over"},
      {"3 8 20", 8, true, 8, "a known block at the start is kept"},
      {"3 8 20", 21, false, 0, "all known blocks before the range"},
      {"0 8", 0, true, 0, "block 0 is a known bad block, not the end of the list"},
      {"", 0, false, 0, "no known blocks"},
  };
  for (auto& c : cases) {
    ext2fs_badblocks_list_free(bad_block_list);
    ASSERT_EQ(ext2fs_badblocks_list_create(&bad_block_list, 0), 0);
    load_bad_block_list(text_stream(c.known));
    begin_known_bad(c.start_block);
    EXPECT_EQ(known_bad_pending, c.pending) << c.fault;
    // next_known_bad is only meaningful while an entry is pending.
    if (c.pending) {
      EXPECT_EQ(next_known_bad, c.first) << c.fault;
    }
    // Each case closes its cursor so the next begin_known_bad opens a fresh one.
    end_known_bad();
  }
}

}  // namespace
