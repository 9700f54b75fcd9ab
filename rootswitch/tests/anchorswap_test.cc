// anchorswap switching the root of a private mount namespace for real.
#include <string>

#include <gtest/gtest.h>

#include "testing/run_program.h"
#include "testing/temp_dir.h"

namespace {

// Runs a shell script inside a new private mount namespace, so that nothing
// the program does can reach this machine's own mounts.  $SWAP names the
// program; $D is the scratch directory.
program_result in_private_namespace(const temp_dir& dir, const std::string& script) {
  run_options options;
  options.env = {"LC_ALL=C", std::string("SWAP=") + ANCHORSWAP_PATH, "D=" + dir.path};
  return run_program({"/usr/bin/unshare", "--mount", "--propagation", "private",
                      "/bin/sh", "-c", script},
                     options);
}

// A tmpfs at $D/new with a marker, a directory for the old root, and a
// marker in the old root to find again beneath it.  The new root gets a
// /proc too: a sanitized build reads it when the program exits.
const std::string kPrepare =
    "set -e; mkdir -p $D/new; mount -t tmpfs tmpfs $D/new; mkdir $D/new/old $D/new/proc;"
    " mount -t proc proc $D/new/proc;"
    " echo new > $D/new/marker; echo old > $D/marker;";

TEST(Anchorswap, SwitchesTheRootWithAbsolutePaths) {
  temp_dir dir;
  auto result = in_private_namespace(dir,
      kPrepare + "$SWAP $D/new $D/new/old; cd /;"
      " read a < /marker; read b < /old$D/marker; echo \"$a $b\"");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "new old\n");
  EXPECT_EQ(result.err, "");
}

TEST(Anchorswap, PassesRelativePathsThrough) {
  temp_dir dir;
  auto result = in_private_namespace(dir,
      kPrepare + "cd $D/new; $SWAP . old; cd /;"
      " read a < /marker; read b < /old$D/marker; echo \"$a $b\"");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "new old\n");
}

// A wrong operand count must not reach the kernel: the operands would have
// been valid, and the root is still the old one afterwards.
TEST(Anchorswap, WrongOperandCountPrintsUsageWithoutSwitching) {
  temp_dir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "no operands"},
      {"$D/new", "one operand"},
      {"$D/new $D/new/old extra", "three operands"},
  };
  for (const auto& [operands, label] : cases) {
    auto result = in_private_namespace(dir,
        kPrepare + "status=0; $SWAP " + operands + " || status=$?;"
        " read a < $D/marker; echo \"$status $a\"");
    EXPECT_EQ(result.out, "1 old\n") << label;
    EXPECT_EQ(result.err, std::string("usage: ") + ANCHORSWAP_PATH + " new_root put_old\n") << label;
  }
}

TEST(Anchorswap, UsageNamesTheProgramAsInvoked) {
  run_options options;
  options.argv0 = "swapper";
  auto result = run_program({ANCHORSWAP_PATH, "only-one"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "usage: swapper new_root put_old\n");
}

TEST(Anchorswap, RefusedCallShowsTheSystemError) {
  temp_dir dir;
  struct refusal { std::string operands, text; };
  const std::vector<refusal> cases = {
      {"$D/new/plain $D/new/plain/old", "anchorswap: Invalid argument\n"},  // not a mount point
      {"$D/plain $D/plain/old", "anchorswap: Device or resource busy\n"},  // on the current root
      {"$D/missing $D/missing/old", "anchorswap: No such file or directory\n"},
  };
  for (const auto& [operands, text] : cases) {
    auto result = in_private_namespace(dir,
        kPrepare + "mkdir -p $D/plain/old $D/new/plain/old; status=0; $SWAP " + operands +
        " || status=$?; read a < $D/marker; echo \"$status $a\"");
    EXPECT_EQ(result.out, "1 old\n") << operands;
    EXPECT_EQ(result.err, text) << operands;
  }
}

}  // namespace
