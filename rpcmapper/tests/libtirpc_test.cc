// Today's RPC services and clients as libtirpc builds them: a service made
// with svc_create registers over every transport, and the library's client
// calls (clnt_create, clnt_tp_create, rpcb_getaddr, rpcb_getmaps,
// rpcb_gettime, rpcb_rmtcall, pmap_set, pmap_unset) find it through the
// daemon.
#include <gtest/gtest.h>
#include <netconfig.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

#include "harness.h"

#include <rpc/pmap_clnt.h>

namespace {

// Each test starts in its own network and mount namespace, so the daemon it starts can take port
// 111 and no other test's registrations are visible.
class Libtirpc : public ::testing::Test {
 protected:
  void SetUp() override { enter_private_network(); }
};

constexpr unsigned long PROGRAM = 300002;

// Lets unique_ptr hand netconfig entries back to freenetconfigent on every exit path, including an
// ASSERT that returns early.
struct netconfig_deleter {
  void operator()(netconfig* config) const { freenetconfigent(config); }
};
using netconfig_ptr = std::unique_ptr<netconfig, netconfig_deleter>;

// An unknown netid records a failure naming it, but the null pointer is still returned to the
// caller.
netconfig_ptr config_of(const char* netid) {
  netconfig_ptr config(getnetconfigent(netid));
  EXPECT_NE(config, nullptr) << netid;
  return config;
}

// ECHO_PROC through a client: the text comes back reversed.
std::string echo(CLIENT* client, const std::string& text) {
  // xdr_wrapstring takes a char** to a writable buffer, so the const text is copied first.
  std::string copy = text;
  char* argument = copy.data();
  char* result = nullptr;
  clnt_stat status = clnt_call(
      client, ECHO_PROC, as_test_xdrproc(xdr_wrapstring),
      reinterpret_cast<char*>(&argument), as_test_xdrproc(xdr_wrapstring),
      reinterpret_cast<char*>(&result), wait_time(3));
  // On failure the answer becomes the status text in parentheses, so a failed comparison shows why
  // the call failed instead of an empty string.
  std::string answer = status == RPC_SUCCESS && result != nullptr
                           ? result
                           : std::string("(") + clnt_sperrno(status) + ")";
  // Frees the string the decoder allocated, after it has been copied into the answer.
  xdr_free(as_test_xdrproc(xdr_wrapstring), reinterpret_cast<char*>(&result));
  return answer;
}

// The client's auth handle is released on its own before the client is destroyed.
void destroy(CLIENT* client) {
  if (client->cl_auth != nullptr) auth_destroy(client->cl_auth);
  clnt_destroy(client);
}

TEST_F(Libtirpc, ServiceMadeWithSvcCreateRegistersAndClientsReachIt) {
  slotkeeper_daemon daemon;
  stock_service service(PROGRAM, {"udp", "tcp"});

  // Registered over the four transports, owned by root (the service's
  // user, seen through the local socket).
  rpcbind_client local("local", RPCBVERS4);
  std::vector<rpcb_record> mine;
  for (const rpcb_record& record : rpcb_dump_table(local.client))
    if (record.program == PROGRAM) mine.push_back(record);
  std::vector<std::string> netids;
  for (const rpcb_record& record : mine) {
    netids.push_back(record.netid);
    EXPECT_EQ(record.owner, "superuser") << describe(mine);
  }
  // The dump order is not part of the check; sorting lets the four netids be compared as a set.
  std::sort(netids.begin(), netids.end());
  EXPECT_EQ(netids, (std::vector<std::string>{"tcp", "tcp6", "udp", "udp6"}))
      << describe(mine);

  // Each pair makes clnt_create look up the service's address through the daemon, over both
  // address families and both transports.
  struct {
    const char* host;
    const char* nettype;
  } created[] = {{"127.0.0.1", "udp"}, {"127.0.0.1", "tcp"},
                 {"::1", "udp"},       {"::1", "tcp"}};
  for (const auto& c : created) {
    SCOPED_TRACE(std::string("clnt_create ") + c.host + " " + c.nettype);
    CLIENT* client = clnt_create(c.host, PROGRAM, TEST_VERSION, c.nettype);
    ASSERT_NE(client, nullptr) << clnt_spcreateerror(c.host);
    EXPECT_EQ(echo(client, "abc"), "cba");
    destroy(client);
  }
  for (const char* netid : {"udp6", "tcp6"}) {
    SCOPED_TRACE(std::string("clnt_tp_create ::1 ") + netid);
    netconfig_ptr config = config_of(netid);
    // clnt_tp_create takes the explicit IPv6 netconfig instead of a nettype.
    CLIENT* client = clnt_tp_create("::1", PROGRAM, TEST_VERSION, config.get());
    ASSERT_NE(client, nullptr) << clnt_spcreateerror("::1");
    EXPECT_EQ(echo(client, "port mapper"), "reppam trop");
    destroy(client);
  }

  for (const char* netid : {"udp", "tcp", "udp6", "tcp6"}) {
    SCOPED_TRACE(std::string("rpcb_getaddr ") + netid);
    netconfig_ptr config = config_of(netid);
    sockaddr_storage storage{};
    // The buffer offers the whole sockaddr_storage (maxlen) with length 0; rpcb_getaddr fills
    // both.
    netbuf address{sizeof storage, 0, &storage};
    // This machine's "localhost" has no IPv6 address.
    const char* host = netid[3] == '6' ? "::1" : "localhost";
    ASSERT_TRUE(
        rpcb_getaddr(PROGRAM, TEST_VERSION, config.get(), &address, host));
    EXPECT_EQ(storage.ss_family, netid[3] == '6' ? AF_INET6 : AF_INET);
  }

  netconfig_ptr udp = config_of("udp");
  rpcblist* maps = rpcb_getmaps(udp.get(), "localhost");
  int listed = 0;
  for (rpcblist* entry = maps; entry != nullptr; entry = entry->rpcb_next)
    listed += entry->rpcb_map.r_prog == PROGRAM;
  EXPECT_EQ(listed, 4);
  xdr_free(as_test_xdrproc(xdr_rpcblist_ptr), reinterpret_cast<char*>(&maps));

  // before is read ahead of the call, and one second of slack covers the clock ticking between the
  // call and the upper check.
  time_t before = time(nullptr);
  time_t reported = 0;
  EXPECT_TRUE(rpcb_gettime("localhost", &reported));
  EXPECT_GE(reported, before);
  EXPECT_LE(reported, time(nullptr) + 1);

  std::string text = "forwarded";
  char* argument = text.data();
  char* result = nullptr;
  sockaddr_storage target_storage{};
  netbuf target{sizeof target_storage, 0, &target_storage};
  // The daemon forwards ECHO_PROC to the service and reports in target the address that answered.
  clnt_stat status = rpcb_rmtcall(
      udp.get(), "localhost", PROGRAM, TEST_VERSION, ECHO_PROC,
      as_test_xdrproc(xdr_wrapstring), reinterpret_cast<char*>(&argument),
      as_test_xdrproc(xdr_wrapstring), reinterpret_cast<char*>(&result),
      wait_time(5), &target);
  EXPECT_EQ(status, RPC_SUCCESS) << clnt_sperrno(status);
  EXPECT_STREQ(result, "dedrawrof");
  xdr_free(as_test_xdrproc(xdr_wrapstring), reinterpret_cast<char*>(&result));
  EXPECT_EQ(target_storage.ss_family, AF_INET);
}

TEST_F(Libtirpc, PmapSetAndUnsetWorkForTheOwnerOnly) {
  slotkeeper_daemon daemon;
  const unsigned long program = 300001;
  // These registrations come from the test process itself, which runs as root.
  ASSERT_TRUE(pmap_set(program, 1, IPPROTO_UDP, 4321));
  ASSERT_TRUE(pmap_set(program, 1, IPPROTO_TCP, 4322));
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(pmap_getport(&server, program, 1, IPPROTO_UDP), 4321);
  EXPECT_EQ(pmap_getport(&server, program, 1, IPPROTO_TCP), 4322);

  // Another user reaches the daemon and removes what it registered itself,
  // but root's registrations are not that user's to remove.
  const uid_t nobody = 65534;
  // The child becomes uid 65534, and its registration of the next program is accepted.
  EXPECT_EQ(run_as(nobody, [&] {
              return pmap_set(program + 1, 1, IPPROTO_UDP, 4323) ? 1 : 0;
            }),
            1);
  // Root's entries are not nobody's to remove: the answer is 0 and both ports still resolve.
  EXPECT_EQ(run_as(nobody, [&] { return pmap_unset(program, 1) ? 1 : 0; }), 0);
  EXPECT_EQ(pmap_getport(&server, program, 1, IPPROTO_UDP), 4321);
  EXPECT_EQ(pmap_getport(&server, program, 1, IPPROTO_TCP), 4322);
  EXPECT_EQ(run_as(nobody, [&] { return pmap_unset(program + 1, 1) ? 1 : 0; }),
            1);
  // A port of 0 from pmap_getport means the mapping is gone.
  EXPECT_EQ(pmap_getport(&server, program + 1, 1, IPPROTO_UDP), 0);

  // One pmap_unset per program and version removes both its UDP and its TCP entry.
  ASSERT_TRUE(pmap_unset(program, 1));
  EXPECT_EQ(pmap_getport(&server, program, 1, IPPROTO_UDP), 0);
  EXPECT_EQ(pmap_getport(&server, program, 1, IPPROTO_TCP), 0);
}

}  // namespace
