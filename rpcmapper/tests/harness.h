// Test fixtures for slotkeeper: a private network namespace per test, the
// real daemon started in it, a second "remote" namespace joined by veth, a
// small RPC service of our own, and port mapper clients built on libtirpc.
#pragma once

#include <netinet/in.h>
#include <rpc/rpc.h>
#include <rpc/pmap_prot.h>
#include <rpc/rpcb_prot.h>
#include <sys/types.h>

#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

// XDR routines come in several shapes; the RPC calls take them all as one.
template <typename Routine>
inline xdrproc_t as_test_xdrproc(Routine routine) {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(routine));
}

// A timeout for the RPC calls (which are macros, so no braces in arguments).
inline timeval wait_time(long seconds, long microseconds = 0) {
  return timeval{seconds, microseconds};
}

// Moves the calling test process into a fresh network namespace with the
// loopback interface up, so that port 111 is ours alone, and a private
// mount namespace with an empty /run.
void enter_private_network();

struct daemon_options {
  std::vector<std::string> args = {"-d"};
  // Files put in place of /etc/<name> for the daemon only, through bind
  // mounts in a private mount namespace (name -> content).
  std::map<std::string, std::string> etc_files;
  bool wait_until_serving = true;
  // Supplementary groups the daemon starts with (as root would have them).
  std::vector<gid_t> groups;
};

// The real slotkeeper, run in the foreground with its standard error
// captured.  Stopped (and its error stream checked for sanitizer reports)
// when it goes out of scope.
struct slotkeeper_daemon {
  pid_t pid = -1;
  int error_pipe = -1;
  std::string error_text;  // everything read from its standard error so far
  temp_dir scratch;

  explicit slotkeeper_daemon(const daemon_options& options = {});
  ~slotkeeper_daemon();
  slotkeeper_daemon(const slotkeeper_daemon&) = delete;
  slotkeeper_daemon& operator=(const slotkeeper_daemon&) = delete;

  // Reads standard error until `needle` shows up or the time runs out.
  bool wait_for_output(const std::string& needle, int timeout_ms = 5000);
  // Reads whatever arrives within the given time.
  void collect_output(int timeout_ms);
  // The exit status once the daemon has ended by itself, -1 while it runs.
  int exit_status(int timeout_ms);
  bool running();
};

enum class source_port { privileged, unprivileged };

// A second network namespace joined to ours by veth: here 192.0.2.1, there
// 192.0.2.2.  Deleted with everything in it when it goes out of scope.
struct remote_host {
  std::string name;
  int remote_namespace = -1;
  int home_namespace = -1;
  remote_host();
  ~remote_host();
  remote_host(const remote_host&) = delete;
  remote_host& operator=(const remote_host&) = delete;
  // A socket created inside the remote namespace.
  int socket_there(int type, int protocol, int family = AF_INET);
};

constexpr const char* LOCAL_ADDRESS = "127.0.0.1";
constexpr const char* HOME_VETH_ADDRESS = "192.0.2.1";
constexpr const char* REMOTE_VETH_ADDRESS = "192.0.2.2";
constexpr const char* HOME_VETH_ADDRESS6 = "2001:db8::1";
constexpr const char* REMOTE_VETH_ADDRESS6 = "2001:db8::2";

// A port mapper client over one socket that the test bound itself, so the
// test decides which kind of source port a request comes from.
struct pmap_client {
  CLIENT* client = nullptr;
  int sock = -1;
  pmap_client(int protocol, source_port kind,
              const char* server = LOCAL_ADDRESS, remote_host* from = nullptr,
              unsigned long version = PMAPVERS);
  ~pmap_client();
  pmap_client(const pmap_client&) = delete;
  pmap_client& operator=(const pmap_client&) = delete;
  unsigned short local_port() const;
};

// Binds `sock` (of the given family) to a source port below 1024 or to an
// ephemeral one.
void bind_source_port(int sock, source_port kind, int family = AF_INET);

// Runs `call` in a child process that has become user `uid` (and group
// `uid`; uid 0 stays root) and answers what it returned, 0 to 125, or -1
// when the child could not run it.  `call` must not use gtest's checks.
int run_as(uid_t uid, const std::function<int()>& call);

// SET, UNSET or GETPORT with one mapping; the answer word in `answer`.
clnt_stat pmap_request(CLIENT* client, unsigned long procedure,
                       const pmap& mapping, unsigned long* answer,
                       int timeout_seconds = 3);
// DUMP; the records in the order the daemon sent them.
clnt_stat pmap_dump(CLIENT* client, std::vector<pmap>* records,
                    int timeout_seconds = 3);

// The same two requests for tests that expect them to be answered: a
// transport failure fails the calling test.
unsigned long ask_mapper(CLIENT* client, unsigned long procedure, const pmap& mapping);
std::vector<pmap> dump_table(CLIENT* client);

// The daemon's own entries as version 2's DUMP must show them first: every
// version of the port mapper over TCP and UDP, version 2 first.
std::vector<pmap> self_entries();

bool operator==(const pmap& a, const pmap& b);
std::string describe(const std::vector<pmap>& records);

// A small UDP service of the test's own, version 1 of TEST_PROGRAM and of
// any further programs asked for:
//   ECHO_PROC   takes a string, answers it reversed;
//   WHO_PROC    answers a text that describes the caller's credential;
//   SILENT_PROC never answers.
constexpr unsigned long TEST_PROGRAM = 0x20005a5a;
constexpr unsigned long TEST_VERSION = 1;
constexpr unsigned long ECHO_PROC = 1;
constexpr unsigned long WHO_PROC = 2;
constexpr unsigned long SILENT_PROC = 3;

struct test_service {
  pid_t pid = -1;
  unsigned short port = 0;
  explicit test_service(std::vector<unsigned long> programs = {TEST_PROGRAM});
  ~test_service();
  test_service(const test_service&) = delete;
  test_service& operator=(const test_service&) = delete;
};

// Program 100000 of any version over one of the daemon's endpoints, by
// network id ("udp", "tcp", "udp6", "tcp6" or "local"), from this host or
// from the remote one (to its veth address then), over IP from a source
// port of the given kind.
struct rpcbind_client {
  CLIENT* client = nullptr;
  rpcbind_client(const std::string& netid, unsigned long version,
                 remote_host* from = nullptr,
                 source_port kind = source_port::unprivileged);
  ~rpcbind_client();
  rpcbind_client(const rpcbind_client&) = delete;
  rpcbind_client& operator=(const rpcbind_client&) = delete;
};

// One entry as versions 3 and 4 show it.
struct rpcb_record {
  unsigned long program = 0;
  unsigned long version = 0;
  std::string netid, address, owner;
  bool operator==(const rpcb_record&) const = default;
};
std::string describe(const std::vector<rpcb_record>& records);
std::ostream& operator<<(std::ostream& out, const rpcb_record& record);

// SET or UNSET: the boolean answer; a transport failure fails the test.
bool rpcb_change(CLIENT* client, unsigned long procedure,
                 const rpcb_record& record);
// GETADDR or GETVERSADDR: the universal address answered ("" for none).
std::string rpcb_lookup(CLIENT* client, unsigned long procedure,
                        unsigned long program, unsigned long version,
                        const std::string& netid);
std::vector<rpcb_record> rpcb_dump_table(CLIENT* client);

// Who sends a change: a user id, and the endpoint it is sent over ("local",
// or "udp", "tcp", "udp6", "tcp6" to this host's loopback address from a
// source port of the given kind).
struct requester {
  uid_t uid = 0;
  std::string netid = "local";
  source_port port = source_port::unprivileged;
};

// One SET or UNSET of port mapper version `version`, sent from a child
// process running as the requester: 1 or 0 for the answer, -1 when the
// call failed.  Version 2 sends the record as the mapping (program,
// version, 6 for "tcp" and 17 for "udp", the address's port).
int change_as(const requester& who, unsigned long version,
              unsigned long procedure, const rpcb_record& record);

// The test service's dispatch routine (ECHO_PROC, WHO_PROC, SILENT_PROC),
// for services of the tests' own making.
void test_service_dispatch(svc_req* request, SVCXPRT* transport);

// A service as every RPC service is built today: libtirpc's svc_create for
// each network type given ("udp", "tcp"), which serves it over IPv4 and
// IPv6 and registers it with the port mapper.  The constructor waits until
// every svc_create has returned and fails the test unless each made and
// registered both transports.
struct stock_service {
  pid_t pid = -1;
  stock_service(unsigned long program, std::vector<std::string> nettypes);
  ~stock_service();
  stock_service(const stock_service&) = delete;
  stock_service& operator=(const stock_service&) = delete;
};

// /etc files for a daemon whose callers include the remote host: the host
// access tables, a hosts file, and name service from files only, so that no
// look-up leaves the namespaces.
std::map<std::string, std::string> host_tables(const std::string& allow,
                                               const std::string& deny,
                                               const std::string& hosts);

// A "connect from" log line as the daemon writes it.
std::string line(const char* caller, const std::string& request,
                 const std::string& text);
