// The progress bar's exact output, and the per-pass reporting on top of it.
#include "progress_meter.h"

#include <gtest/gtest.h>

#include <string>

#include "resize_context.h"

namespace {

std::string repeated(char c, int count) { return std::string(static_cast<size_t>(count), c); }

// Runs `body` with standard output captured and returns what it wrote.
template <typename F>
std::string stdout_of(F body) {
  // Flushing first sends anything buffered earlier to the real output, so only what `body` prints
  // is captured.
  fflush(stdout);
  testing::internal::CaptureStdout();
  body();
  // Flushing again pushes bytes `body` left in the stdio buffer into the capture before it is read
  // back.
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// This is what opening a meter prints when label and bar fit in 80 columns: the label padded to
// its column, 40 dashes, then 40 backspaces to bring the cursor back to the bar's start. For
// example, a 25-character label gets 5 spaces.
std::string empty_bar(const std::string& label, int label_width = 30) {
  return label + repeated(' ', label_width - static_cast<int>(label.size())) + repeated('-', 40) +
         repeated('\b', 40);
}

TEST(progress_meter, open_pads_the_label_and_parks_the_cursor_at_the_bar) {
  progress_meter* meter = nullptr;
  std::string out = stdout_of([&] {
    ASSERT_EQ(meter_open(&meter, "Updating inode references", 30, 40, 10, 0), 0);
  });
  ASSERT_NE(meter, nullptr);
  EXPECT_EQ(out, "Updating inode references     " + repeated('-', 40) + repeated('\b', 40));
  EXPECT_EQ(meter->current, 0u);
  out = stdout_of([&] { meter_close(meter); });
  // Closing a meter prints only the newline that ends its line.
  EXPECT_EQ(out, "\n");
}

TEST(progress_meter, labels_wider_than_their_column_are_not_cut) {
  progress_meter* meter = nullptr;
  // The 6-character label overruns its 4-column field, so it is printed whole and without padding.
  std::string out = stdout_of([&] { ASSERT_EQ(meter_open(&meter, "abcdef", 4, 40, 1, 0), 0); });
  EXPECT_EQ(out, "abcdef" + repeated('-', 40) + repeated('\b', 40));
  stdout_of([&] { meter_close(meter); });
}

TEST(progress_meter, a_line_wider_than_eighty_columns_puts_the_bar_below) {
  progress_meter* meter = nullptr;
  // 50 columns of label plus a 40-column bar make 90, more than 80. The label line ends, and the
  // bar starts on the next line after 50 spaces.
  std::string out = stdout_of([&] { ASSERT_EQ(meter_open(&meter, "L", 50, 40, 1, 0), 0); });
  EXPECT_EQ(out, "L" + repeated(' ', 49) + "\n" + repeated(' ', 50) + repeated('-', 40) +
                     repeated('\b', 40));
  stdout_of([&] { meter_close(meter); });
}

// Each row: the values fed to meter_update and the bytes each must write.
struct update_case {
  // This text is printed with any failing update so the row can be told apart.
  const char* fault;
  uint32_t maximum;
  std::vector<uint32_t> values;
  // writes[i] holds the exact bytes expected from the update to values[i]; an empty string means
  // nothing may be written.
  std::vector<std::string> writes;
};

class progress_meter_updates : public testing::TestWithParam<update_case> {};

TEST_P(progress_meter_updates, write_exactly_the_change_of_level) {
  const update_case& c = GetParam();
  progress_meter* meter = nullptr;
  stdout_of([&] { ASSERT_EQ(meter_open(&meter, "x", 30, 40, c.maximum, 0), 0); });
  for (size_t i = 0; i < c.values.size(); i++) {
    std::string out = stdout_of([&] { meter_update(meter, c.values[i]); });
    EXPECT_EQ(out, c.writes[i]) << c.fault << ", update " << i << " to " << c.values[i];
  }
  stdout_of([&] { meter_close(meter); });
}

// In the worked rows, a maximum of 3 gives levels 13, 26 and 40, so the writes are 13, 13 and 14.
// A maximum of 1000 gives levels 0, 0, 1 and 1. In the last row, 40 × 2000000000 is past 2^32, yet
// level 20 is expected.
INSTANTIATE_TEST_SUITE_P(
    cases, progress_meter_updates,
    testing::Values(
        update_case{"levels are floor(40 * value / maximum)", 3, {1, 2, 3},
                    {repeated('X', 13), repeated('X', 13), repeated('X', 14)}},
        update_case{"an unchanged level writes nothing", 1000, {1, 24, 25, 26},
                    {"", "", "X", ""}},
        update_case{"a lower value erases back with backspace, dash, backspace", 10, {10, 5, 0},
                    {repeated('X', 40),
                     repeated('\b', 20) + repeated('-', 20) + repeated('\b', 20),
                     repeated('\b', 20) + repeated('-', 20) + repeated('\b', 20)}},
        update_case{"the product must not overflow 32 bits", 4000000000u, {2000000000u, 4000000000u},
                    {repeated('X', 20), repeated('X', 20)}}),
    [](const testing::TestParamInfo<update_case>& info) { return "case" + std::to_string(info.index); });

// The guard closes any meter a test leaves open, with its newline captured, so nothing leaks into
// the test log.
struct context_guard {
  resize_context context{};
  ~context_guard() {
    if (context.progress_meter) stdout_of([&] { meter_close(context.progress_meter); });
  }
};

TEST(progress_report, a_pass_is_announced_drawn_filled_and_closed) {
  context_guard guard;
  std::string out = stdout_of([&] {
    // Value 0 announces the pass and opens the bar, and values 1 to 3 fill it. Reaching the
    // maximum closes the bar, which is why the meter is null afterwards.
    for (uint32_t current = 0; current <= 3; current++)
      EXPECT_EQ(report_progress(&guard.context, 1, current, 3), 0);
  });
  EXPECT_EQ(out, "Begin pass 1 (max = 3)\n" + empty_bar("Extending the inode table") +
                     repeated('X', 13) + repeated('X', 13) + repeated('X', 14) + "\n");
  EXPECT_EQ(guard.context.progress_meter, nullptr);
}

TEST(progress_report, labels_follow_the_pass_number) {
  const char* labels[] = {"Extending the inode table", "Relocating blocks", "Scanning inode table",
                          "Updating inode references", "Moving inode table", "Unknown pass?!?"};
  for (int pass = 1; pass <= 6; pass++) {
    context_guard guard;
    std::string out = stdout_of([&] { report_progress(&guard.context, pass, 0, 7); });
    EXPECT_EQ(out, "Begin pass " + std::to_string(pass) + " (max = 7)\n" + empty_bar(labels[pass - 1]));
  }
}

// With a zero maximum, no update either announces a pass or opens a bar.
TEST(progress_report, a_zero_maximum_prints_nothing) {
  context_guard guard;
  std::string out = stdout_of([&] {
    EXPECT_EQ(report_progress(&guard.context, 2, 0, 0), 0);
    EXPECT_EQ(report_progress(&guard.context, 2, 5, 0), 0);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(guard.context.progress_meter, nullptr);
}

TEST(progress_report, a_new_start_closes_the_open_bar_first) {
  context_guard guard;
  std::string out = stdout_of([&] {
    // At 2 of 4 the bar shows 20 marks. Starting pass 3 then ends that line with a newline before
    // its own announcement, and the new bar stays open for the guard to close.
    report_progress(&guard.context, 2, 0, 4);
    report_progress(&guard.context, 2, 2, 4);
    report_progress(&guard.context, 3, 0, 2);
  });
  EXPECT_EQ(out, "Begin pass 2 (max = 4)\n" + empty_bar("Relocating blocks") + repeated('X', 20) +
                     "\nBegin pass 3 (max = 2)\n" + empty_bar("Scanning inode table"));
  EXPECT_NE(guard.context.progress_meter, nullptr);
}

}  // namespace
