// The status field: its text, and the timer tick that keeps it fresh.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "scanner.h"

namespace {

// Tests format_status, which right-aligns current and end in nine columns each and then backspaces
// 19 times, and returns 0 when the buffer is too small. It also tests status_tick, which prints
// that field only while status_end is nonzero but re-arms the alarm either way, and stop_status.
TEST(FormatStatus, RightAlignedPairThenBackspacesToItsStart) {
  const std::string back(19, '\b');
  struct {
    uint32_t current, end;
    std::string text;
  } cases[] = {
      {0, 100, "        0/      100" + back},
      {123456789, 999999999, "123456789/999999999" + back},
      {1000000000, 4294967295u, "1000000000/4294967295" + back},  // wider than the field
  };
  for (auto& c : cases) {
    char field[64];
    size_t length = format_status(field, sizeof field, c.current, c.end);
    EXPECT_EQ(std::string(field, length), c.text) << c.current << "/" << c.end;
  }
  // A 20-byte buffer cannot hold the 38 characters, so 0 comes back.
  char small[20];
  EXPECT_EQ(format_status(small, sizeof small, 1, 2), 0u) << "must not overrun a short buffer";
}

class StatusTick : public ::testing::Test {
 protected:
  void TearDown() override {
    stop_status();
    signal(SIGALRM, SIG_DFL);
  }
};

TEST_F(StatusTick, WritesTheFieldOnlyWhileAPhaseRuns) {
  current_block = 42;
  status_end = 0;
  ::testing::internal::CaptureStderr();
  status_tick(SIGALRM);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no phase runs";
  // alarm(0) returns the seconds left and cancels the timer, so 1 shows the tick re-armed it.
  EXPECT_EQ(alarm(0), 1u) << "a silent tick must still re-arm the timer";

  status_end = 50;
  ::testing::internal::CaptureStderr();
  status_tick(SIGALRM);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "       42/       50" + std::string(19, '\b'));
  stop_status();
  EXPECT_EQ(status_end.load(), 0u);
  EXPECT_EQ(alarm(0), 0u) << "ending the phase cancels the timer";
}

}  // namespace
