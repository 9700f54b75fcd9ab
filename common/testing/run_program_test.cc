// The end-to-end helper must hand back exactly what a program wrote.
#include "testing/run_program.h"
#include "testing/temp_dir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

TEST(RunProgram, CapturesStreamsStatusAndInput) {
  run_options options;
  // 200001 bytes is more than a pipe usually holds at once, so the input has to be fed over
  // several poll rounds while the outputs are drained.
  options.input = std::string(200000, 'a') + "\n";
  auto result = run_program({"/bin/sh", "-c", "wc -c; echo oops >&2; exit 3"}, options);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, "200001\n");
  EXPECT_EQ(result.err, "oops\n");
}

TEST(RunProgram, ReportsSignalsAndArgv0AndCwd) {
  temp_dir dir;
  run_options options;
  options.argv0 = "renamed";
  options.cwd = dir.path;
  // $0 prints the argv0 override, and killing its own shell with SIGTERM should give 128 + 15.
  auto result = run_program({"/bin/sh", "-c", "echo $0; pwd; kill -TERM $$"}, options);
  EXPECT_EQ(result.status, 128 + 15);
  EXPECT_EQ(result.out, "renamed\n" + dir.path + "\n");
}

TEST(TempDir, RemovesItsTreeAtScopeEnd) {
  std::string path;
  {
    temp_dir dir;
    path = dir.path;
    // A nested tree checks that the removal empties each directory before removing the directory
    // itself.
    ASSERT_TRUE(shell("mkdir -p " + dir / "a/b" + " && touch " + dir / "a/b/c"));
  }
  struct stat st;
  EXPECT_NE(stat(path.c_str(), &st), 0);
}
