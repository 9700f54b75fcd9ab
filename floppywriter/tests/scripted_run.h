// Running the writer's logic against the scripted system, and the console
// texts the tests expect of it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "diskstamp.h"
#include "scripted_platform.h"
#include "test_bytes.h"
#include "version.h"

// Checks the empty line and the banner line that every run starts with and
// returns what follows them.
inline std::string after_banner(const std::string& output) {
  EXPECT_EQ(output.substr(0, 2), CRLF);
  std::size_t end = output.find(CRLF, 2);
  EXPECT_NE(end, std::string::npos);
  if (end == std::string::npos) return output;
  std::string banner = output.substr(2, end - 2);
  EXPECT_EQ(banner.rfind("diskstamp ", 0), 0u) << banner;
  EXPECT_NE(banner.find(FERRULE_VERSION), std::string::npos) << banner;
  return output.substr(end + 2);
}

// The progress texts of `done` blocks out of `count`, each with `lead` in
// front ("" while copying, "Verifying: " while reading back).
inline std::string progress(std::uint32_t count, std::uint32_t done,
                            const std::string& lead = "") {
  std::string text;
  for (std::uint32_t index = 1; index <= done; index++)
    text += lead + std::to_string(index * 100 / count) + "% completed.\r";
  return text;
}

// The line that shows an image's digest; the scripted digest is always the
// same 32 bytes.
inline std::string digest_line(const std::string& image_name) {
  return "SHA-256 of " + image_name + ": " + scripted_digest_text() + CRLF;
}

// The progress lines of a copy of `count` tracks, written and read back.
inline std::string written_and_verified(std::uint32_t count) {
  return progress(count, count) + CRLF + progress(count, count, "Verifying: ") + CRLF;
}

// True when the output was flushed right after `text`.
inline bool flushed_after(const std::string& text) {
  std::size_t end = scripted.output.find(text);
  if (end == std::string::npos) return false;
  end += text.size();
  return std::find(scripted.flushed_at.begin(), scripted.flushed_at.end(), end) !=
         scripted.flushed_at.end();
}

inline int run(const std::vector<std::string>& arguments) {
  std::vector<std::string> args{"diskstamp"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  return diskstamp_run(args);
}

inline long count_calls(const std::string& prefix) {
  return std::count_if(scripted.calls.begin(), scripted.calls.end(),
                       [&](const std::string& call) { return call.rfind(prefix, 0) == 0; });
}

class DiskstampTest : public ::testing::Test {
 protected:
  void SetUp() override { scripted_reset(); }
};
