// The state file: every change saved at once, restored by -w after the
// daemon was killed outright, and a damaged or foreign file reported and
// ignored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "harness.h"

namespace {

// As in the start-up tests, each test first calls enter_private_network.
class WarmStart : public ::testing::Test {
 protected:
  void SetUp() override { enter_private_network(); }
};

constexpr unsigned long PROGRAM = 300500;
constexpr char STATE_PATH[] = "/run/slotkeeper/state";
// The daemon runs as user id 1 here: the test system has no "rpc" user.
constexpr uid_t RUN_USER = 1;

// Keeps only the entries that are not for PMAPPROG, that is, the ones the tests register
// themselves, in dump order. Comparisons of the result are therefore order-sensitive.
std::vector<rpcb_record> registered(CLIENT* client) {
  std::vector<rpcb_record> records;
  for (const rpcb_record& record : rpcb_dump_table(client))
    if (record.program != PMAPPROG) records.push_back(record);
  return records;
}

// Options for a warm start: -d keeps the daemon in the foreground and -w restores the saved
// registrations.
daemon_options warm() {
  daemon_options options;
  options.args = {"-d", "-w"};
  return options;
}

// Builds a table through several transports and protocol versions, including a removal, then kills
// the daemon. A warm start must reproduce exactly the four remaining entries.
TEST_F(WarmStart, EveryRegistrationSurvivesSigkill) {
  std::vector<rpcb_record> before;
  {
    slotkeeper_daemon daemon;
    rpcbind_client local("local", RPCBVERS4);
    pmap_client v2(IPPROTO_TCP, source_port::unprivileged);
    // PROGRAM + 1 is registered and then unset, so the restored table shows that the removal was
    // saved as well.
    for (const rpcb_record& record :
         {rpcb_record{PROGRAM, 1, "udp", "0.0.0.0.8.1", ""},
          rpcb_record{PROGRAM, 1, "tcp6", "::1.8.2", ""},
          // Spaces and the escape character itself must survive.
          rpcb_record{PROGRAM, 2, "local", "/run/a b%2.sock", ""},
          rpcb_record{PROGRAM + 1, 1, "udp", "0.0.0.0.8.3", ""}})
      ASSERT_TRUE(rpcb_change(local.client, RPCBPROC_SET, record));
    // The version 2 SET uses protocol 6 (TCP) and port 4000. The entry it creates is the last one
    // dumped, and its owner must read "unknown".
    ASSERT_EQ(ask_mapper(v2.client, PMAPPROC_SET, pmap{PROGRAM + 2, 1, 6, 4000}), 1u);
    ASSERT_TRUE(rpcb_change(local.client, RPCBPROC_UNSET,
                            {PROGRAM + 1, 1, "", "", ""}));
    before = registered(local.client);
    ASSERT_EQ(before.size(), 4u) << describe(before);
    EXPECT_EQ(before.back().owner, "unknown");
  }  // killed with SIGKILL

  {
    slotkeeper_daemon daemon(warm());
    rpcbind_client local("local", RPCBVERS4);
    std::vector<rpcb_record> after = registered(local.client);
    EXPECT_EQ(after, before) << describe(after);
    // The daemon's own entries are made afresh, once each.
    int own = 0;
    for (const rpcb_record& record : rpcb_dump_table(local.client))
      own += record.program == PMAPPROG;
    // If an own entry were also read back from the file, this count would come out above 15.
    EXPECT_EQ(own, 15);
    EXPECT_TRUE(daemon.wait_for_output("restored 4 registrations"));
  }

  // Without -w the daemon starts empty and saves that.
  {
    slotkeeper_daemon daemon;
    rpcbind_client local("local", RPCBVERS4);
    EXPECT_EQ(registered(local.client), std::vector<rpcb_record>{});
  }
  slotkeeper_daemon daemon(warm());
  rpcbind_client local("local", RPCBVERS4);
  EXPECT_EQ(registered(local.client), std::vector<rpcb_record>{});
}

// Creates the directory if it is missing, then writes the file with the given contents, sets both
// its user and its group to `owner`, and applies `mode`.
void write_state(const std::string& text, uid_t owner, mode_t mode) {
  mkdir("/run/slotkeeper", 0755);
  std::ofstream(STATE_PATH, std::ios::trunc) << text;
  ASSERT_EQ(chown(STATE_PATH, owner, owner), 0);
  ASSERT_EQ(chmod(STATE_PATH, mode), 0);
}

// Each case writes a state file and warm-starts the daemon. A good file restores its one record
// with the owner "superuser". Any other file restores nothing and yields the message with its
// problem.
TEST_F(WarmStart, DamagedOrForeignStateFilesAreReportedAndIgnored) {
  const std::string good =
      "slotkeeper-state 1\n"
      "300500 1 udp 0.0.0.0.8.1 superuser\n"
      "end 1\n";
  struct {
    const char* name;
    std::string text;
    uid_t owner;
    mode_t mode;
    const char* problem;  // "" when the file is good
  } cases[] = {
      {"a good file", good, RUN_USER, 0644, ""},
      {"written by another user", good, 0, 0644,
       "not written by this daemon's user alone"},
      {"writable by others", good, RUN_USER, 0666,
       "not written by this daemon's user alone"},
      {"another format", "300500 1 udp 0.0.0.0.8.1 superuser\n", RUN_USER,
       0644, "not a slotkeeper state file"},
      {"cut short", good.substr(0, good.size() - 6), RUN_USER, 0644,
       "the file ends early"},
      {"a count that does not match",
       "slotkeeper-state 1\n300500 1 udp 0.0.0.0.8.1 superuser\nend 2\n",
       RUN_USER, 0644, "line 3: the end does not match the records"},
      {"an address that is not one of its network id",
       "slotkeeper-state 1\n300500 1 udp 0.0.0.0.8.256 superuser\nend 1\n",
       RUN_USER, 0644, "line 2: not a record"},
      {"a broken escape",
       "slotkeeper-state 1\n300500 1 local /run/x%2 superuser\nend 1\n",
       RUN_USER, 0644, "line 2: not a record"},
      {"a program number out of range",
       "slotkeeper-state 1\n4294967296 1 udp 0.0.0.0.8.1 superuser\nend 1\n",
       RUN_USER, 0644, "line 2: not a record"},
      {"a repeated entry",
       "slotkeeper-state 1\n300500 1 udp 0.0.0.0.8.1 superuser\n"
       "300500 1 udp 0.0.0.0.8.2 superuser\nend 2\n",
       RUN_USER, 0644, "line 3: not a record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_state(c.text, c.owner, c.mode);
    slotkeeper_daemon daemon(warm());
    rpcbind_client local("local", RPCBVERS4);
    std::vector<rpcb_record> restored = registered(local.client);
    if (c.problem[0] == '\0') {
      EXPECT_EQ(restored, (std::vector<rpcb_record>{
                              {PROGRAM, 1, "udp", "0.0.0.0.8.1", "superuser"}}))
          << describe(restored);
    } else {
      EXPECT_EQ(restored, std::vector<rpcb_record>{}) << describe(restored);
      EXPECT_TRUE(daemon.wait_for_output(
          std::string("ignoring the state file /run/slotkeeper/state: ") +
          c.problem + "\n"));
    }
  }
}

// The daemon must refuse to read through the link. Its save must then put a regular file of its
// own user in the link's place and leave /run/elsewhere as it was.
TEST_F(WarmStart, ASymbolicLinkInPlaceOfTheStateFileIsNotFollowed) {
  std::ofstream("/run/elsewhere") << "slotkeeper-state 1\nend 0\n";
  mkdir("/run/slotkeeper", 0755);
  ASSERT_EQ(symlink("/run/elsewhere", STATE_PATH), 0);
  slotkeeper_daemon daemon(warm());
  EXPECT_TRUE(daemon.wait_for_output("ignoring the state file"));
  // Saving replaces the link with a file of the daemon's own.
  struct stat info;
  ASSERT_EQ(lstat(STATE_PATH, &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_uid, RUN_USER);
  std::ifstream elsewhere("/run/elsewhere");
  std::string first;
  std::getline(elsewhere, first);
  EXPECT_EQ(first, "slotkeeper-state 1");
}

}  // namespace
