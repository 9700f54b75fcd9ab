// Indirect calls: CALLIT relayed to a UDP service of the test's own, with
// the caller's credential, and the cases that must get no reply at all.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <rpc/pmap_rmt.h>

#include <algorithm>
#include <thread>

#include "harness.h"

namespace {

// Each test starts with enter_private_network(), as in the access tests.
class Callit : public ::testing::Test {
 protected:
  void SetUp() override { enter_private_network(); }
};

// Despite its name, the protocol parameter also lets this register a TCP-only program. An ASSERT
// failure here ends only this helper, not the calling test.
void register_udp(unsigned long program, unsigned long version,
                  unsigned long port, int protocol = IPPROTO_UDP) {
  pmap_client client(IPPROTO_UDP, source_port::privileged);
  unsigned long answer = 0;
  ASSERT_EQ(pmap_request(client.client, PMAPPROC_SET,
                         pmap{program, version,
                              static_cast<unsigned long>(protocol), port},
                         &answer),
            RPC_SUCCESS);
  ASSERT_EQ(answer, 1u);
}

bool_t xdr_no_arguments(XDR*, void*) { return TRUE; }

// status starts at RPC_FAILED, so an outcome that was never filled in cannot look like success.
struct callit_outcome {
  clnt_stat status = RPC_FAILED;
  unsigned long port = 0;
  std::string result;
};

// One CALLIT through `client`.  A string argument is sent when `argument` is
// given, no argument body otherwise; the result is read as a string.
callit_outcome callit(CLIENT* client, unsigned long program,
                      unsigned long procedure, const std::string* argument,
                      int timeout_seconds) {
  // xdr_wrapstring takes a non-const char**, so the call works on a copy and the caller's string
  // stays as it was.
  std::string argument_copy = argument ? *argument : std::string();
  char* argument_text = argument_copy.data();
  rmtcallargs call{};
  call.prog = program;
  call.vers = TEST_VERSION;
  call.proc = procedure;
  // With no argument, args_ptr is null, and xdr_no_arguments never reads it.
  call.args_ptr = argument ? reinterpret_cast<caddr_t>(&argument_text)
                           : nullptr;
  call.xdr_args = argument ? as_test_xdrproc(xdr_wrapstring)
                           : as_test_xdrproc(xdr_no_arguments);

  callit_outcome outcome;
  char* result_text = nullptr;
  rmtcallres reply{};
  // The daemon's reply fills in the target service's port here.
  reply.port_ptr = &outcome.port;
  reply.results_ptr = reinterpret_cast<caddr_t>(&result_text);
  reply.xdr_results = as_test_xdrproc(xdr_wrapstring);
  outcome.status = clnt_call(client, PMAPPROC_CALLIT,
                             as_test_xdrproc(xdr_rmtcall_args),
                             reinterpret_cast<char*>(&call),
                             as_test_xdrproc(xdr_rmtcallres),
                             reinterpret_cast<char*>(&reply),
                             wait_time(timeout_seconds));
  // result stays empty when no string was decoded, as after a timeout.
  if (result_text != nullptr) {
    outcome.result = result_text;
    xdr_free(as_test_xdrproc(xdr_wrapstring),
             reinterpret_cast<char*>(&result_text));
  }
  return outcome;
}

TEST_F(Callit, RelaysTheServicePortAndResultOverBothTransports) {
  slotkeeper_daemon daemon;
  test_service service;
  register_udp(TEST_PROGRAM, TEST_VERSION, service.port);
  // ECHO_PROC answers with its argument reversed, which is why the expected result is the reversed
  // text.
  const std::string text = "slotkeeper forwards this";
  std::string reversed(text.rbegin(), text.rend());

  for (int protocol : {IPPROTO_UDP, IPPROTO_TCP}) {
    SCOPED_TRACE(protocol == IPPROTO_UDP ? "over UDP" : "over TCP");
    // The service is registered for UDP only, yet the daemon is reached over both transports.
    pmap_client client(protocol, source_port::unprivileged);
    callit_outcome outcome =
        callit(client.client, TEST_PROGRAM, ECHO_PROC, &text, 5);
    ASSERT_EQ(outcome.status, RPC_SUCCESS) << clnt_sperrno(outcome.status);
    EXPECT_EQ(outcome.port, service.port);
    EXPECT_EQ(outcome.result, reversed);
  }

  // The library's own indirect-call client understands the reply too.
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string argument = "abc";
  char* argument_text = argument.data();
  char* result_text = nullptr;
  unsigned long port = 0;
  // pmap_rmtcall sends "abc" to the port mapper on the loopback address and decodes the reply
  // itself; "cba" shows the argument reached the service.
  clnt_stat status = pmap_rmtcall(
      &server, TEST_PROGRAM, TEST_VERSION, ECHO_PROC,
      as_test_xdrproc(xdr_wrapstring), reinterpret_cast<caddr_t>(&argument_text),
      as_test_xdrproc(xdr_wrapstring), reinterpret_cast<caddr_t>(&result_text),
      wait_time(5), &port);
  ASSERT_EQ(status, RPC_SUCCESS) << clnt_sperrno(status);
  EXPECT_EQ(port, service.port);
  EXPECT_STREQ(result_text, "cba");
  xdr_free(as_test_xdrproc(xdr_wrapstring),
           reinterpret_cast<char*>(&result_text));
}

TEST_F(Callit, TheCallersUnixCredentialReachesTheService) {
  slotkeeper_daemon daemon;
  test_service service;
  register_udp(TEST_PROGRAM, TEST_VERSION, service.port);

  pmap_client client(IPPROTO_UDP, source_port::unprivileged);
  // The default credential makes the service answer "flavor=0".
  callit_outcome anonymous =
      callit(client.client, TEST_PROGRAM, WHO_PROC, nullptr, 5);
  ASSERT_EQ(anonymous.status, RPC_SUCCESS) << clnt_sperrno(anonymous.status);
  EXPECT_EQ(anonymous.result, "flavor=0");

  char machine[] = "caller-host";
  gid_t groups[] = {11, 22, 33};
  // The old credential is destroyed before the AUTH_UNIX one replaces it.
  auth_destroy(client.client->cl_auth);
  client.client->cl_auth = authunix_create(machine, 4321, 8765, 3, groups);
  ASSERT_NE(client.client->cl_auth, nullptr);
  callit_outcome identified =
      callit(client.client, TEST_PROGRAM, WHO_PROC, nullptr, 5);
  ASSERT_EQ(identified.status, RPC_SUCCESS) << clnt_sperrno(identified.status);
  EXPECT_EQ(identified.result,
            "unix machine=caller-host uid=4321 gid=8765 groups=11,22,33");
}

TEST_F(Callit, ArgumentsAndResultsOfExactlyTheBufferSizeAreRelayed) {
  slotkeeper_daemon daemon;
  test_service service;
  register_udp(TEST_PROGRAM, TEST_VERSION, service.port);
  pmap_client client(IPPROTO_TCP, source_port::unprivileged);
  // A string of 8996 characters encodes as 9000 bytes, the buffer size.
  std::string fits(8996, 'x');
  // ECHO_PROC reverses the string, so 'a' can only appear last in the result if all 8996
  // characters reached the service and came back.
  fits[0] = 'a';
  callit_outcome outcome =
      callit(client.client, TEST_PROGRAM, ECHO_PROC, &fits, 5);
  ASSERT_EQ(outcome.status, RPC_SUCCESS) << clnt_sperrno(outcome.status);
  EXPECT_EQ(outcome.result.size(), fits.size());
  EXPECT_EQ(outcome.result.back(), 'a');
}

// Each of these must end without any reply from the daemon.  They run side
// by side, each on a client of its own, so the wait is paid once.
TEST_F(Callit, NoReplyWhenTheCallCannotOrMustNotBeForwarded) {
  slotkeeper_daemon daemon;
  const unsigned long TCP_ONLY_PROGRAM = TEST_PROGRAM + 1;
  const unsigned long UNREACHABLE_PROGRAM = TEST_PROGRAM + 2;
  // The service answers for the test program and for each of the well-known program numbers, so
  // every refusal below comes from the daemon, not from a missing target.
  test_service service({TEST_PROGRAM, 100000, 100003, 100004, 100005, 100069});
  register_udp(TEST_PROGRAM, TEST_VERSION, service.port);
  for (unsigned long program : {100000ul, 100003ul, 100004ul, 100005ul, 100069ul})
    register_udp(program, TEST_VERSION, service.port);
  register_udp(TCP_ONLY_PROGRAM, TEST_VERSION, service.port, IPPROTO_TCP);
  // A UDP port where nothing listens: the target refuses at once.
  register_udp(UNREACHABLE_PROGRAM, TEST_VERSION, 9);

  // A 4-byte length plus 8997 bytes plus 3 bytes of padding makes 9004, four bytes over the limit.
  const std::string too_long(8997, 'y');  // encodes as 9004 bytes
  struct no_reply_case {
    const char* fault;
    int protocol;
    unsigned long program, procedure;
    const std::string* argument;
    int wait_seconds;
    callit_outcome outcome;
  };
  // The silent-target case is given the longest wait of all the cases.
  std::vector<no_reply_case> cases = {
      {"program registered over TCP only", IPPROTO_UDP, TCP_ONLY_PROGRAM,
       ECHO_PROC, nullptr, 3, {}},
      {"arguments over 9000 bytes (TCP)", IPPROTO_TCP, TEST_PROGRAM, ECHO_PROC,
       &too_long, 3, {}},
      {"the target never answers", IPPROTO_UDP, TEST_PROGRAM, SILENT_PROC,
       nullptr, 8, {}},
      {"the target's port is closed", IPPROTO_UDP, UNREACHABLE_PROGRAM,
       ECHO_PROC, nullptr, 3, {}},
      {"program not registered at all", IPPROTO_UDP, TEST_PROGRAM + 3,
       ECHO_PROC, nullptr, 3, {}},
      {"the port mapper itself", IPPROTO_UDP, 100000, WHO_PROC, nullptr, 3, {}},
      {"NFS", IPPROTO_UDP, 100003, WHO_PROC, nullptr, 3, {}},
      {"NIS map transfer", IPPROTO_UDP, 100069, WHO_PROC, nullptr, 3, {}},
      {"mount, procedure 1", IPPROTO_UDP, 100005, ECHO_PROC, nullptr, 3, {}},
      {"NIS, a procedure other than 2", IPPROTO_UDP, 100004, ECHO_PROC,
       nullptr, 3, {}},
  };
  std::vector<std::thread> workers;
  for (no_reply_case& c : cases) {
    // Each thread writes only to its own case's outcome, and the results are read only after every
    // thread has joined.
    workers.emplace_back([&c] {
      pmap_client client(c.protocol, source_port::unprivileged);
      // A one-second retry timeout makes the UDP client resend several times within its wait.
      timeval retry = wait_time(1);
      clnt_control(client.client, CLSET_RETRY_TIMEOUT,
                   reinterpret_cast<char*>(&retry));
      c.outcome =
          callit(client.client, c.program, c.procedure, c.argument,
                 c.wait_seconds);
    });
  }
  for (std::thread& worker : workers) worker.join();
  for (const no_reply_case& c : cases)
    EXPECT_EQ(c.outcome.status, RPC_TIMEDOUT)
        << c.fault << ": " << clnt_sperrno(c.outcome.status);

  // The refusals are logged, and the exclusions name only those procedures:
  // mount and NIS are forwarded for the others.
  for (unsigned long program : {100000ul, 100003ul, 100069ul, 100005ul, 100004ul}) {
    rpcent* entry = getrpcbynumber(static_cast<int>(program));
    std::string name = entry ? entry->r_name : std::to_string(program);
    EXPECT_TRUE(daemon.wait_for_output(
        "connect from 127.0.0.1 to callit(" + name + "): request not forwarded"))
        << name;
  }
  pmap_client client(IPPROTO_UDP, source_port::unprivileged);
  // WHO_PROC is forwarded for mount and NIS, which shows that only the procedures tested above are
  // excluded for them.
  for (unsigned long program : {100004ul, 100005ul}) {
    callit_outcome outcome =
        callit(client.client, program, WHO_PROC, nullptr, 10);
    EXPECT_EQ(outcome.status, RPC_SUCCESS)
        << program << ": " << clnt_sperrno(outcome.status);
    EXPECT_EQ(outcome.result, "flavor=0");
  }
}

}  // namespace
