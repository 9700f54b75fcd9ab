// Access control as callers meet it: source-port rules for changes, callers
// on another host decided by private hosts.allow/hosts.deny tables, the
// "connect from" log lines and SIGINT switching verbose logging.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>

#include "harness.h"

#include <rpc/pmap_rmt.h>

namespace {

// Each test starts with enter_private_network() before it creates any daemon or client.
class Access : public ::testing::Test {
 protected:
  void SetUp() override { enter_private_network(); }
};

constexpr unsigned long PROGRAM = 300300;  // not in the RPC database

TEST_F(Access, ChangesToPrivilegedPortsNeedAPrivilegedSourcePort) {
  // The two clients differ only in their source port, so any difference in their answers comes
  // from the port rule.
  slotkeeper_daemon daemon;
  pmap_client privileged(IPPROTO_UDP, source_port::privileged);
  pmap_client unprivileged(IPPROTO_UDP, source_port::unprivileged);

  struct {
    CLIENT* client;
    unsigned long program, port, expected;
    const char* fault;
  } sets[] = {
      {unprivileged.client, PROGRAM, 800, 0,
       "a port below 1024 from an unprivileged source port"},
      {privileged.client, PROGRAM, 800, 1,
       "a port below 1024 from a privileged source port"},
      {unprivileged.client, PROGRAM + 1, 2000, 1,
       "a port of 1024 or above from any source port"},
      {unprivileged.client, PROGRAM + 2, 0, 1,
       "port 0 from any source port"},
  };
  for (const auto& c : sets)
    EXPECT_EQ(ask_mapper(c.client, PMAPPROC_SET, pmap{c.program, 1, 17, c.port}),
              c.expected)
        << c.fault;
  // The refused SET must leave a log line naming its source address and the reason.
  EXPECT_TRUE(daemon.wait_for_output(line(
      LOCAL_ADDRESS, "set(300300)", ": request from unprivileged port")));

  // UNSET checks the port of each record it would remove.
  EXPECT_EQ(ask_mapper(unprivileged.client, PMAPPROC_UNSET, pmap{PROGRAM, 1, 0, 0}),
            0u);
  EXPECT_TRUE(daemon.wait_for_output(line(
      LOCAL_ADDRESS, "unset(300300)", ": request from unprivileged port")));
  EXPECT_EQ(ask_mapper(unprivileged.client, PMAPPROC_GETPORT, pmap{PROGRAM, 1, 17, 0}),
            800u)
      << "a refused UNSET must leave the record";
  EXPECT_EQ(ask_mapper(unprivileged.client, PMAPPROC_UNSET,
                pmap{PROGRAM + 1, 1, 0, 0}),
            1u)
      << "records on ports of 1024 or above may be removed from any port";
  // Once PROGRAM and PROGRAM + 1 are removed, only the port 0 record of PROGRAM + 2 is left among
  // the test's records.
  EXPECT_EQ(ask_mapper(privileged.client, PMAPPROC_UNSET, pmap{PROGRAM, 1, 0, 0}), 1u);

  // The daemon's own entries are on port 111: an unprivileged caller is
  // stopped at the first of them, a privileged one removes both version 2
  // entries and leaves the other versions.
  EXPECT_EQ(ask_mapper(unprivileged.client, PMAPPROC_UNSET, pmap{PMAPPROG, PMAPVERS, 0, 0}),
            0u);
  std::vector<pmap> expected = self_entries();
  expected.push_back(pmap{PROGRAM + 2, 1, 17, 0});
  // The refused UNSET of the daemon's own program leaves the daemon's entries and PROGRAM + 2
  // exactly as they were.
  std::vector<pmap> records = dump_table(unprivileged.client);
  EXPECT_EQ(records, expected) << describe(records);
  EXPECT_EQ(ask_mapper(privileged.client, PMAPPROC_UNSET, pmap{PMAPPROG, PMAPVERS, 0, 0}),
            1u);
  records = dump_table(unprivileged.client);
  // The first two of self_entries() are taken to be the two version 2 entries that the privileged
  // UNSET removes.
  expected.erase(expected.begin(), expected.begin() + 2);
  EXPECT_EQ(records, expected) << describe(records);
}

// Encodes nothing, so the forwarded call carries no argument body.
bool_t xdr_no_arguments(XDR*, void*) { return TRUE; }

// WHO_PROC of the test service through CALLIT from `client`.
clnt_stat forward_who(CLIENT* client, int timeout_seconds) {
  // The reply's port and result are decoded here only so that the call can complete; only the
  // status is returned, and the decoded string is then freed.
  rmtcallargs call{};
  call.prog = TEST_PROGRAM;
  call.vers = TEST_VERSION;
  call.proc = WHO_PROC;
  call.xdr_args = as_test_xdrproc(xdr_no_arguments);
  unsigned long port = 0;
  char* result = nullptr;
  rmtcallres reply{};
  reply.port_ptr = &port;
  reply.results_ptr = reinterpret_cast<caddr_t>(&result);
  reply.xdr_results = as_test_xdrproc(xdr_wrapstring);
  clnt_stat status = clnt_call(
      client, PMAPPROC_CALLIT, as_test_xdrproc(xdr_rmtcall_args),
      reinterpret_cast<char*>(&call), as_test_xdrproc(xdr_rmtcallres),
      reinterpret_cast<char*>(&reply), wait_time(timeout_seconds));
  xdr_free(as_test_xdrproc(xdr_wrapstring), reinterpret_cast<char*>(&result));
  return status;
}

// Each case uses the same remote host but different hosts.allow, hosts.deny and hosts contents.
TEST_F(Access, QueriesFromAnotherHostFollowTheHostTablesChangesAreRefused) {
  remote_host remote;
  struct {
    const char* name;
    std::string allow, deny, hosts;
    bool permitted;
  } cases[] = {
      {"permitted by address", "slotkeeper: 192.0.2.2\n", "slotkeeper: ALL\n",
       "", true},
      {"denied by default", "", "slotkeeper: ALL\n", "", false},
      {"permitted by a confirmed name", "slotkeeper: farhost\n",
       "slotkeeper: ALL\n", "192.0.2.2 farhost far-alias\n", true},
      {"permitted by an alias of the confirmed name",
       "slotkeeper: far-alias\n", "slotkeeper: ALL\n",
       "192.0.2.2 farhost far-alias\n", true},
      // The reverse name "liar" resolves forward to another address only.
      {"an unconfirmed name counts for nothing", "slotkeeper: liar\n",
       "slotkeeper: ALL\n", "192.0.2.9 liar\n192.0.2.2 liar\n", false},
      {"an unconfirmed name does not hide a permitted address",
       "slotkeeper: 192.0.2.2\n", "slotkeeper: ALL\n",
       "192.0.2.9 liar\n192.0.2.2 liar\n", true},
  };
  // Every case starts its own daemon with its own tables, so no decision carries over from one
  // case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_options options;
    options.etc_files = host_tables(c.allow, c.deny, c.hosts);
    slotkeeper_daemon daemon(options);
    test_service service;
    pmap_client local(IPPROTO_UDP, source_port::privileged);
    // The local privileged SET must succeed whatever the tables say, because local callers are not
    // subject to them.
    ASSERT_EQ(ask_mapper(local.client, PMAPPROC_SET,
                  pmap{TEST_PROGRAM, TEST_VERSION, 17, service.port}),
              1u);
    // This snapshot is compared later, both with what the remote caller sees and with the table
    // after its refused changes.
    std::vector<pmap> table = dump_table(local.client);

    pmap_client far(IPPROTO_UDP, source_port::privileged, HOME_VETH_ADDRESS,
                    &remote);
    pmap_client far_tcp(IPPROTO_TCP, source_port::privileged,
                        HOME_VETH_ADDRESS, &remote);
    // NULL is answered whatever the tables say.
    clnt_stat null_status =
        clnt_call(far.client, NULLPROC, as_test_xdrproc(xdr_void), nullptr,
                  as_test_xdrproc(xdr_void), nullptr, wait_time(3));
    EXPECT_EQ(null_status, RPC_SUCCESS) << clnt_sperrno(null_status);
    // A refused caller gets port 0, the same answer as for an unregistered program.
    EXPECT_EQ(ask_mapper(far.client, PMAPPROC_GETPORT,
                  pmap{TEST_PROGRAM, TEST_VERSION, 17, 0}),
              c.permitted ? service.port : 0u);
    // A refused DUMP over TCP returns an empty list rather than an RPC error.
    std::vector<pmap> seen = dump_table(far_tcp.client);
    EXPECT_EQ(seen, c.permitted ? table : std::vector<pmap>{})
        << describe(seen);
    // A refused CALLIT gets no reply at all, so it can only time out; the shorter wait keeps the
    // refused cases quick.
    clnt_stat forwarded = forward_who(far.client, c.permitted ? 5 : 2);
    EXPECT_EQ(forwarded, c.permitted ? RPC_SUCCESS : RPC_TIMEDOUT)
        << clnt_sperrno(forwarded);

    // Changes come from this host only, whatever the tables permit, and
    // from a privileged port as well.
    EXPECT_EQ(ask_mapper(far.client, PMAPPROC_SET, pmap{PROGRAM, 1, 17, 2000}), 0u);
    EXPECT_EQ(ask_mapper(far_tcp.client, PMAPPROC_UNSET,
                  pmap{TEST_PROGRAM, TEST_VERSION, 0, 0}),
              0u);
    // Neither refused change may alter the table.
    EXPECT_EQ(dump_table(local.client), table);

    const char* from = REMOTE_VETH_ADDRESS;
    EXPECT_TRUE(daemon.wait_for_output(
        line(from, "set(300300)", ": request from non-local host")));
    EXPECT_TRUE(daemon.wait_for_output(line(
        from, "unset(" + std::to_string(TEST_PROGRAM) + ")",
        ": request from non-local host")));
    // Only refused callers get a line for each request, including NULL, which is still answered.
    if (!c.permitted) {
      for (const std::string& request :
           {std::string("null()"), std::string("dump()"),
            "getport(" + std::to_string(TEST_PROGRAM) + ")",
            "callit(" + std::to_string(TEST_PROGRAM) + ")"})
        EXPECT_TRUE(daemon.wait_for_output(
            line(from, request, ": request from unauthorized host")))
            << request;
    }
  }
}

TEST_F(Access, VerboseLoggingWritesGrantedRequestsWithTheEmptyText) {
  daemon_options options;
  // With these options, granted requests are logged too, with empty text after the request name.
  options.args = {"-d", "-v"};
  slotkeeper_daemon daemon(options);
  pmap_client client(IPPROTO_UDP, source_port::privileged);
  rpcent* entry = getrpcbynumber(100005);
  // The log names program 100005 by its RPC database name when the database lists it, and by its
  // number otherwise.
  std::string mount_name = entry ? entry->r_name : "100005";

  // The answers are ignored; only the log lines are checked.
  ask_mapper(client.client, PMAPPROC_SET, pmap{PROGRAM, 1, 17, 700});
  ask_mapper(client.client, PMAPPROC_GETPORT, pmap{100005, 1, 17, 0});
  ask_mapper(client.client, PMAPPROC_UNSET, pmap{PROGRAM, 1, 17, 0});
  dump_table(client.client);
  // Procedure 6 is not a port mapper version 2 procedure, and it is logged by number as "6()".
  clnt_call(client.client, 6, as_test_xdrproc(xdr_void), nullptr,
            as_test_xdrproc(xdr_void), nullptr, wait_time(3));
  for (const std::string& request :
       {std::string("set(300300)"), "getport(" + mount_name + ")",
        std::string("unset(300300)"), std::string("dump()"),
        std::string("6()")})
    EXPECT_TRUE(daemon.wait_for_output(line(LOCAL_ADDRESS, request, "")))
        << request;
}

TEST_F(Access, SigintSwitchesVerboseLoggingOnAndOffAgain) {
  slotkeeper_daemon daemon;
  pmap_client client(IPPROTO_UDP, source_port::unprivileged);
  // A refused SET always writes a line; once it shows up, a line for the
  // GETPORT made before it would have had time to show up too.
  auto getport_then_marker = [&](unsigned long program, unsigned long marker) {
    ask_mapper(client.client, PMAPPROC_GETPORT, pmap{program, 1, 17, 0});
    ask_mapper(client.client, PMAPPROC_SET, pmap{marker, 1, 17, 900});
    EXPECT_TRUE(daemon.wait_for_output(
        line(LOCAL_ADDRESS, "set(" + std::to_string(marker) + ")",
             ": request from unprivileged port")));
    // Called before the test searches error_text.
    daemon.collect_output(200);
  };
  auto granted_line = [&](unsigned long program) {
    return line(LOCAL_ADDRESS, "getport(" + std::to_string(program) + ")", "");
  };

  getport_then_marker(PROGRAM + 10, PROGRAM + 11);
  // Verbose logging is off at this point, so the granted GETPORT must have left no line.
  EXPECT_EQ(daemon.error_text.find(granted_line(PROGRAM + 10)),
            std::string::npos)
      << "verbose logging is off at start";

  ASSERT_EQ(kill(daemon.pid, SIGINT), 0);
  getport_then_marker(PROGRAM + 20, PROGRAM + 21);
  EXPECT_NE(daemon.error_text.find(granted_line(PROGRAM + 20)),
            std::string::npos)
      << "one SIGINT turns verbose logging on";

  ASSERT_EQ(kill(daemon.pid, SIGINT), 0);
  getport_then_marker(PROGRAM + 30, PROGRAM + 31);
  EXPECT_EQ(daemon.error_text.find(granted_line(PROGRAM + 30)),
            std::string::npos)
      << "a second SIGINT turns it off again";
  // SIGINT only toggles logging; the daemon keeps running.
  EXPECT_TRUE(daemon.running());
}

}  // namespace
