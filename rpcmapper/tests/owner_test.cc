// The owner rule for every change: who registered an entry and who asks to
// remove it decide, the same way for versions 2, 3 and 4, over every
// transport, and for entries restored by a warm start.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "harness.h"

namespace {

class Owners : public ::testing::Test {
 protected:
  void SetUp() override { enter_private_network(); }
};

constexpr unsigned long PROGRAM = 0x20000777;  // not in the RPC database
constexpr uid_t NOBODY = 65534;
constexpr unsigned long VERSIONS[] = {PMAPVERS, RPCBVERS, RPCBVERS4};

struct named_requester {
  const char* name;
  requester who;
};

const named_requester ROOT_LOCAL{"root over the local socket", {0, "local"}};
const named_requester UID_A_LOCAL{"uid 12345 over the local socket",
                                  {12345, "local"}};
const named_requester UID_B_LOCAL{"uid 12346 over the local socket",
                                  {12346, "local"}};
const named_requester ROOT_PRIVILEGED{
    "root from a privileged loopback port",
    {0, "udp", source_port::privileged}};
const named_requester UNPRIVILEGED{
    "uid 65534 from an unprivileged loopback port",
    {NOBODY, "udp", source_port::unprivileged}};

// A UDP registration on port 40000 (0x9c40), above the privileged ports,
// so that only owners decide.
rpcb_record udp_entry(unsigned long program, const std::string& owner = "") {
  return {program, 1, "udp", "0.0.0.0.156.64", owner};
}

rpcb_record unset_all(unsigned long program) {
  return {program, 1, "", "", ""};
}

// The entries of one program as root sees them over the local socket.
std::vector<rpcb_record> entries_of(unsigned long program) {
  rpcbind_client root("local", RPCBVERS4);
  std::vector<rpcb_record> mine;
  for (const rpcb_record& record : rpcb_dump_table(root.client))
    if (record.program == program) mine.push_back(record);
  return mine;
}

std::string version_name(unsigned long version) {
  return "version " + std::to_string(version);
}

TEST_F(Owners, WhoRegisteredAndWhoUnsetsDecideInEveryVersion) {
  slotkeeper_daemon daemon;
  // The UNSET's senders, in the order of the columns below; the first is
  // the one who registered.
  const named_requester* unsetters[] = {nullptr, &UID_B_LOCAL,
                                        &ROOT_PRIVILEGED, &UNPRIVILEGED};
  struct {
    const named_requester& registrant;
    const char* owner;  // as the table shows it
    bool removed[4];    // by the registrant, uid B, root, an unprivileged port
  } rows[] = {
      {ROOT_LOCAL, "superuser", {true, false, true, false}},
      {UID_A_LOCAL, "12345", {true, false, true, false}},
      {ROOT_PRIVILEGED, "superuser", {true, false, true, false}},
      {UNPRIVILEGED, "unknown", {true, false, true, true}},
  };
  unsigned long program = PROGRAM;
  for (unsigned long version : VERSIONS) {
    for (const auto& row : rows) {
      for (int column = 0; column < 4; ++column) {
        const named_requester& unsetter =
            unsetters[column] ? *unsetters[column] : row.registrant;
        SCOPED_TRACE(version_name(version) + ": registered by " +
                     row.registrant.name + ", unset by " + unsetter.name);
        ++program;
        ASSERT_EQ(change_as(row.registrant.who, version, PMAPPROC_SET,
                            udp_entry(program)),
                  1);
        std::vector<rpcb_record> registered{udp_entry(program, row.owner)};
        ASSERT_EQ(entries_of(program), registered)
            << describe(entries_of(program));

        bool removed = row.removed[column];
        EXPECT_EQ(change_as(unsetter.who, version, PMAPPROC_UNSET,
                            unset_all(program)),
                  removed ? 1 : 0);
        std::vector<rpcb_record> left = entries_of(program);
        EXPECT_EQ(left, removed ? std::vector<rpcb_record>{} : registered)
            << describe(left);
      }
    }
  }
  EXPECT_TRUE(daemon.running());
}

TEST_F(Owners, EachTransportWorksOutTheOwnerAlikeForEveryVersion) {
  slotkeeper_daemon daemon;
  unsigned long program = PROGRAM;
  for (const char* netid : {"udp", "tcp", "udp6", "tcp6"}) {
    for (source_port port : {source_port::privileged, source_port::unprivileged}) {
      bool privileged = port == source_port::privileged;
      requester who{privileged ? 0 : NOBODY, netid, port};
      for (unsigned long version : VERSIONS) {
        SCOPED_TRACE(std::string(netid) + " from " +
                     (privileged ? "a privileged" : "an unprivileged") +
                     " port, " + version_name(version));
        const std::string owner = privileged ? "superuser" : "unknown";
        ++program;
        ASSERT_EQ(change_as(who, version, PMAPPROC_SET, udp_entry(program)), 1);
        EXPECT_EQ(entries_of(program),
                  std::vector<rpcb_record>{udp_entry(program, owner)});

        // Root's entry goes for the superuser only.
        ++program;
        ASSERT_EQ(change_as(ROOT_LOCAL.who, RPCBVERS4, RPCBPROC_SET,
                            udp_entry(program)),
                  1);
        EXPECT_EQ(change_as(who, version, PMAPPROC_UNSET, unset_all(program)),
                  privileged ? 1 : 0);
        EXPECT_EQ(entries_of(program).empty(), privileged);
      }
    }
  }
}

TEST_F(Owners, AnUnsetRemovesTheCallersEntriesAndLeavesOthers) {
  slotkeeper_daemon daemon;
  // Root registers a service over the local socket, as libtirpc's services
  // do; an unprivileged user registers the same program's TCP side.
  rpcb_record roots = udp_entry(PROGRAM, "superuser");
  rpcb_record nobodys{PROGRAM, 1, "tcp", "0.0.0.0.156.65", "unknown"};
  ASSERT_EQ(change_as(ROOT_LOCAL.who, RPCBVERS4, RPCBPROC_SET, roots), 1);
  ASSERT_EQ(change_as(UNPRIVILEGED.who, PMAPVERS, PMAPPROC_SET, nobodys), 1);
  ASSERT_EQ(entries_of(PROGRAM), (std::vector<rpcb_record>{roots, nobodys}));

  // A repeated SET answers 1 to the entry's owner only.
  EXPECT_EQ(change_as(UNPRIVILEGED.who, PMAPVERS, PMAPPROC_SET, nobodys), 1);
  EXPECT_EQ(change_as(UNPRIVILEGED.who, PMAPVERS, PMAPPROC_SET, roots), 0);
  EXPECT_EQ(change_as(ROOT_PRIVILEGED.who, PMAPVERS, PMAPPROC_SET, roots), 1);

  const std::string refused =
      line(LOCAL_ADDRESS, "unset(536872823)", ": request from non-owner");
  EXPECT_EQ(change_as(UNPRIVILEGED.who, PMAPVERS, PMAPPROC_UNSET,
                      unset_all(PROGRAM)),
            1)
      << "its own TCP entry went";
  EXPECT_EQ(entries_of(PROGRAM), std::vector<rpcb_record>{roots});
  EXPECT_TRUE(daemon.wait_for_output(refused));

  // Only another owner's entry left: nothing goes, the answer is 0, and the
  // refusal is logged again.
  daemon.error_text.clear();
  EXPECT_EQ(change_as(UNPRIVILEGED.who, PMAPVERS, PMAPPROC_UNSET,
                      unset_all(PROGRAM)),
            0);
  EXPECT_EQ(entries_of(PROGRAM), std::vector<rpcb_record>{roots});
  EXPECT_TRUE(daemon.wait_for_output(refused));
  EXPECT_EQ(change_as(UID_B_LOCAL.who, RPCBVERS, RPCBPROC_UNSET,
                      unset_all(PROGRAM)),
            0);
  EXPECT_TRUE(daemon.wait_for_output(
      line("local", "unset(536872823)", ": request from non-owner")));

  EXPECT_EQ(change_as(ROOT_PRIVILEGED.who, PMAPVERS, PMAPPROC_UNSET,
                      unset_all(PROGRAM)),
            1);
  EXPECT_EQ(entries_of(PROGRAM), std::vector<rpcb_record>{});
}

TEST_F(Owners, EntriesRestoredByAWarmStartKeepTheirOwners) {
  const named_requester* registrants[] = {&ROOT_LOCAL, &UID_A_LOCAL,
                                          &ROOT_PRIVILEGED, &UNPRIVILEGED};
  {
    slotkeeper_daemon daemon;
    unsigned long program = PROGRAM;
    for (const named_requester* registrant : registrants)
      ASSERT_EQ(change_as(registrant->who, PMAPVERS, PMAPPROC_SET,
                          udp_entry(++program)),
                1)
          << registrant->name;
  }  // killed with SIGKILL

  daemon_options warm;
  warm.args = {"-d", "-w"};
  slotkeeper_daemon daemon(warm);
  struct {
    const named_requester& unsetter;
    bool removes[4];  // the entries of root, uid A, root privileged, unknown
  } rows[] = {
      {UID_B_LOCAL, {false, false, false, false}},
      {UNPRIVILEGED, {false, false, false, true}},
      {UID_A_LOCAL, {false, true, false, false}},
      {ROOT_PRIVILEGED, {true, true, true, true}},
  };
  bool present[4] = {true, true, true, true};
  for (const auto& row : rows) {
    for (int entry = 0; entry < 4; ++entry) {
      if (!present[entry]) continue;
      SCOPED_TRACE(std::string(registrants[entry]->name) + "'s entry, " +
                   row.unsetter.name);
      unsigned long program = PROGRAM + 1 + entry;
      EXPECT_EQ(change_as(row.unsetter.who, PMAPVERS, PMAPPROC_UNSET,
                          unset_all(program)),
                row.removes[entry] ? 1 : 0);
      present[entry] = !row.removes[entry];
      EXPECT_EQ(entries_of(program).size(), present[entry] ? 1u : 0u);
    }
  }
}

}  // namespace
