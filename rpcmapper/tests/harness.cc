// Namespaces, the daemon process, the remote host, the test service and
// the port mapper client calls shared by the slotkeeper tests.
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testing/run_program.h"

namespace {

// Records a gtest failure and then throws, so a constructor that cannot finish its setup ends the
// test with a message instead of leaving a half-built object. Code in forked children reports
// through dprintf and _exit instead, or catches the exception as run_as does.
[[noreturn]] void fail_setup(const std::string& what) {
  ADD_FAILURE() << what;
  throw std::runtime_error(what);
}

sockaddr_in ipv4_address(const char* text, unsigned short port) {
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, text, &address.sin_addr);
  return address;
}

// The mode is set to 0644 explicitly, so the result does not depend on the umask. Returns true
// only if the stream stayed good through close and chmod succeeded.
bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return out.good() && chmod(path.c_str(), 0644) == 0;
}

// In the daemon's child before exec: gives it private copies of some /etc
// files.  When a file to replace does not exist, /etc as a whole is swapped
// for a copy so that nothing on the host is created or changed.
bool install_etc_files(const std::string& scratch,
                       const std::map<std::string, std::string>& files) {
  // A new mount namespace with recursive private propagation: the bind mounts below are seen only
  // by this child and what it execs, never by the test process or the host.
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return false;
  // One missing file is enough to clear all_present. A bind mount needs an existing target, so a
  // single absent file sends every file down the copy-of-/etc path.
  bool all_present = true;
  for (const auto& [name, content] : files) {
    struct stat info;
    if (stat(("/etc/" + name).c_str(), &info) != 0) all_present = false;
  }
  if (all_present) {
    for (const auto& [name, content] : files) {
      // For example, hosts.allow is written to scratch/etc-hosts.allow and then bind-mounted over
      // /etc/hosts.allow.
      std::string source = scratch + "/etc-" + name;
      if (!write_text(source, content)) return false;
      if (mount(source.c_str(), ("/etc/" + name).c_str(), nullptr, MS_BIND,
                nullptr) != 0)
        return false;
    }
    return true;
  }
  std::string copy = scratch + "/etc";
  // cp -a keeps modes and owners. The copy then receives every new content, including files /etc
  // lacked, and is bind-mounted over /etc so the daemon sees a complete directory.
  if (system(("cp -a /etc '" + copy + "'").c_str()) != 0) return false;
  for (const auto& [name, content] : files)
    if (!write_text(copy + "/" + name, content)) return false;
  return mount(copy.c_str(), "/etc", nullptr, MS_BIND, nullptr) == 0;
}

// Suffix for remote namespace names, so each remote_host made in one process gets a distinct name.
// It is atomic so concurrent constructions also differ.
std::atomic<int> remote_counter{0};

}  // namespace

// Must run before a daemon or remote host is made. It moves the calling process into a fresh
// network namespace and a fresh mount namespace, so port 111 and the daemon's files never clash
// with the host's.
void enter_private_network() {
  // The daemon's local socket and state directory live under /run: a
  // private mount namespace with an empty /run of its own keeps them (and
  // the remote host's namespace file) off the machine's /run.
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
    fail_setup(std::string("unshare: ") + strerror(errno));
  // Propagation is made private first, so the tmpfs mounted on /run does not reach the host's
  // mount tree.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    fail_setup(std::string("private /run: ") + strerror(errno));
  // A new network namespace starts with lo down. SIOCGIFFLAGS reads the current flags so that
  // adding IFF_UP keeps the rest. A failing socket, get or set leaves up false and fails the
  // setup.
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request;
  std::memset(&request, 0, sizeof request);
  std::strcpy(request.ifr_name, "lo");
  bool up = sock >= 0 && ioctl(sock, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ioctl(sock, SIOCSIFFLAGS, &request) == 0;
  if (sock >= 0) close(sock);
  if (!up) fail_setup("cannot bring loopback up");
}

// Forks and execs the daemon with options.args after its path. Its stdout and stderr go into a
// pipe whose read end becomes error_pipe, which collect_output drains into error_text.
slotkeeper_daemon::slotkeeper_daemon(const daemon_options& options) {
  int fds[2];
  // O_CLOEXEC on both ends: the dup2 copies on descriptors 1 and 2 survive exec, but the original
  // descriptors do not leak into the daemon or its children.
  if (pipe2(fds, O_CLOEXEC) != 0) fail_setup("pipe");
  std::vector<std::string> args = {SLOTKEEPER_PATH};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // argv points into the strings held by args, so args must stay alive until execv. It does, since
  // the child execs right after fork in this scope.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid = fork();
  if (pid < 0) fail_setup("fork");
  if (pid == 0) {
    // A process group of its own, so that the children it forks (log lines,
    // forwarded calls) end with it and free port 111 for the next daemon.
    setpgid(0, 0);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    // A failure here prints to the pipe and exits with 127. The parent then sees an early end, and
    // error_text explains why.
    if (!options.etc_files.empty() &&
        !install_etc_files(scratch.path, options.etc_files)) {
      dprintf(2, "test: cannot install private /etc files: %s\n",
              strerror(errno));
      _exit(127);
    }
    // setgroups runs in the child before exec, so only the daemon's supplementary groups change,
    // not the test process's.
    if (!options.groups.empty() &&
        setgroups(options.groups.size(), options.groups.data()) != 0) {
      dprintf(2, "test: setgroups: %s\n", strerror(errno));
      _exit(127);
    }
    execv(argv[0], argv.data());
    dprintf(2, "test: exec %s: %s\n", argv[0], strerror(errno));
    _exit(127);
  }
  // With the parent's write end closed, read returns 0 once the daemon and all its children have
  // exited. collect_output takes that as every writer being gone.
  close(fds[1]);
  error_pipe = fds[0];
  // Non-blocking, so a read with nothing left returns EAGAIN instead of hanging the test.
  fcntl(error_pipe, F_SETFL, O_NONBLOCK);
  if (!options.wait_until_serving) return;

  // Serving means a NULL call over UDP is answered.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Each attempt uses a fresh UDP client with a 0.1 s retry and a 0.3 s total timeout. Between
  // attempts, collect_output gathers up to 50 ms of the daemon's messages for the failure text. A
  // daemon that has exited fails at once instead of waiting out the 10 s.
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) fail_setup("slotkeeper ended at start-up: " + error_text);
    sockaddr_in server = ipv4_address(LOCAL_ADDRESS, PMAPPORT);
    int sock = RPC_ANYSOCK;
    CLIENT* client = clntudp_create(&server, PMAPPROG, PMAPVERS,
                                    wait_time(0, 100000), &sock);
    if (client != nullptr) {
      clnt_stat status =
          clnt_call(client, NULLPROC, as_test_xdrproc(xdr_void), nullptr,
                    as_test_xdrproc(xdr_void), nullptr, wait_time(0, 300000));
      clnt_destroy(client);
      close(sock);
      if (status == RPC_SUCCESS) return;
    }
    collect_output(50);
  }
  fail_setup("slotkeeper did not answer within 10 s: " + error_text);
}

// SIGKILL goes to the whole process group made in the child (negative pid), and waitpid reaps the
// daemon. The loop then probes the group with signal 0 for at most 200 × 10 ms = 2 s, until no
// member is left to hold port 111.
slotkeeper_daemon::~slotkeeper_daemon() {
  if (pid > 0) {
    pid_t group = pid;
    kill(-group, SIGKILL);
    waitpid(pid, nullptr, 0);
    for (int wait = 0; wait < 200 && kill(-group, 0) == 0; ++wait)
      usleep(10000);
  }
  // Collected after the kill, so text written before the daemon died still reaches error_text for
  // the checks below.
  collect_output(50);
  if (error_pipe >= 0) close(error_pipe);
  if (::testing::Test::HasFailure())
    std::fprintf(stderr, "slotkeeper's standard error:\n%s\n",
                 error_text.c_str());
  // A sanitizer report from the daemon or one of its children fails the test.
  if (error_text.find("Sanitizer") != std::string::npos ||
      error_text.find("runtime error") != std::string::npos)
    ADD_FAILURE() << "slotkeeper reported:\n" << error_text;
}

// Appends whatever the daemon wrote to error_text until the timeout passes with nothing to read,
// or the pipe reaches end of file. Each poll waits only for the time left: with 10 ms requested
// and 4 ms spent, it waits 6 ms. Past the deadline it polls with 0, so data already waiting is
// still drained.
void slotkeeper_daemon::collect_output(int timeout_ms) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now())
            .count());
    pollfd entry{error_pipe, POLLIN, 0};
    if (poll(&entry, 1, left > 0 ? left : 0) <= 0) return;
    char buffer[4096];
    ssize_t got = read(error_pipe, buffer, sizeof buffer);
    if (got <= 0) {
      // EAGAIN after poll reported readiness loops back to poll with the remaining time.
      if (got < 0 && errno == EAGAIN) continue;
      return;  // every writer is gone
    }
    error_text.append(buffer, got);
  }
}

bool slotkeeper_daemon::wait_for_output(const std::string& needle,
                                        int timeout_ms) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The needle may already be in error_text from an earlier collection, and then the result is
  // true at once. Each round collects for at most 20 ms, so the deadline is overrun by no more
  // than one such step.
  while (error_text.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    collect_output(20);
  }
  return true;
}

// Returns the exit code, or 128 plus the signal number for a killed daemon (SIGKILL gives 137), or
// -1 if it is still running at the deadline. pid becomes -1 so the destructor neither kills nor
// waits again.
int slotkeeper_daemon::exit_status(int timeout_ms) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      pid = -1;
      collect_output(100);
      return WIFEXITED(status) ? WEXITSTATUS(status)
                               : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    collect_output(10);
  }
}

// Reaps a daemon that has exited and clears pid, so later calls and the destructor know it is
// gone. The status collected here is not kept.
bool slotkeeper_daemon::running() {
  if (pid <= 0) return false;
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == pid) {
    pid = -1;
    return false;
  }
  return true;
}

// Builds a second network namespace joined to this one by a veth pair: skhome here, skaway there,
// with a /24 IPv4 and a /64 IPv6 address on each end. Open descriptors to both namespaces let
// socket_there switch in and out. The name is made unique by the pid and the counter.
remote_host::remote_host() {
  name = "skremote" + std::to_string(getpid()) + "x" +
         std::to_string(remote_counter++);
  home_namespace = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  bool made =
      shell("ip netns add " + name) &&
      shell("ip link add skhome type veth peer name skaway netns " + name) &&
      shell(std::string("ip addr add ") + HOME_VETH_ADDRESS +
            "/24 dev skhome && ip link set skhome up") &&
      shell("ip -n " + name + " addr add " + REMOTE_VETH_ADDRESS +
            "/24 dev skaway && ip -n " + name + " link set skaway up && ip -n " +
            name + " link set lo up") &&
      // No duplicate address detection: the addresses work at once.
      shell(std::string("ip addr add ") + HOME_VETH_ADDRESS6 +
            "/64 dev skhome nodad") &&
      shell("ip -n " + name + " addr add " + REMOTE_VETH_ADDRESS6 +
            "/64 dev skaway nodad");
  // ip netns add creates this file under /run/netns, which lies in the private /run set up by
  // enter_private_network.
  remote_namespace = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (!made || home_namespace < 0 || remote_namespace < 0)
    fail_setup("cannot set up the remote namespace " + name);
}

// A failing delete is recorded as a test failure rather than thrown, since a destructor must not
// throw.
remote_host::~remote_host() {
  if (remote_namespace >= 0) close(remote_namespace);
  if (home_namespace >= 0) close(home_namespace);
  std::string command = "ip netns del " + name + " 2>/dev/null";
  if (system(command.c_str()) != 0) ADD_FAILURE() << "cannot delete " << name;
}

// A socket stays in the namespace it was created in. Switching there only for the socket() call
// and straight back gives a socket that speaks from the remote host, while the thread's other
// networking stays at home.
int remote_host::socket_there(int type, int protocol, int family) {
  if (setns(remote_namespace, CLONE_NEWNET) != 0) fail_setup("setns remote");
  int sock = socket(family, type, protocol);
  if (setns(home_namespace, CLONE_NEWNET) != 0) fail_setup("setns home");
  return sock;
}

// Binds to the family's wildcard address. privileged lets bindresvport_sa pick a reserved port
// below 1024; otherwise port 0 lets the kernel choose an ephemeral one.
void bind_source_port(int sock, source_port kind, int family) {
  sockaddr_storage any{};
  any.ss_family = static_cast<sa_family_t>(family);
  socklen_t length =
      family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (kind == source_port::privileged) {
    if (bindresvport_sa(sock, reinterpret_cast<sockaddr*>(&any)) != 0)
      fail_setup(std::string("bindresvport: ") + strerror(errno));
    return;
  }
  if (bind(sock, reinterpret_cast<sockaddr*>(&any), length) != 0)
    fail_setup(std::string("bind: ") + strerror(errno));
}

// Runs call in a forked child, first dropping to uid, with gid equal to uid and no supplementary
// groups, unless uid is 0. Groups are dropped before setuid, which would forbid changing them.
// Results 0 to 125 pass through. A failed drop, an exception, a result out of range or a child
// killed by a signal all become -1 in the parent.
int run_as(uid_t uid, const std::function<int()>& call) {
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    int result = 126;
    try {
      if (uid == 0 || (setgroups(0, nullptr) == 0 && setgid(uid) == 0 &&
                       setuid(uid) == 0))
        result = call();
    } catch (...) {
      result = 126;
    }
    _exit(result >= 0 && result <= 125 ? result : 126);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) > 125)
    return -1;
  return WEXITSTATUS(status);
}

// The socket is made here or inside the remote host, and it is bound before the RPC client exists,
// so the test controls the kind of source port. For TCP, clnttcp_create connects the given socket
// to the daemon.
pmap_client::pmap_client(int protocol, source_port kind, const char* server,
                         remote_host* from, unsigned long version) {
  int type = protocol == IPPROTO_TCP ? SOCK_STREAM : SOCK_DGRAM;
  sock = from != nullptr ? from->socket_there(type, protocol)
                         : socket(AF_INET, type, protocol);
  if (sock < 0) fail_setup("socket");
  bind_source_port(sock, kind);
  unsigned short port = local_port();
  // Compares two booleans: privileged requires a port below 1024 and unprivileged one of 1024 or
  // more. For example, privileged with port 40000 fails.
  if ((kind == source_port::privileged) != (port < 1024))
    fail_setup("source port " + std::to_string(port) + " of the wrong kind");
  sockaddr_in address = ipv4_address(server, PMAPPORT);
  if (protocol == IPPROTO_TCP)
    client = clnttcp_create(&address, PMAPPROG, version, &sock, 0, 0);
  else
    client = clntudp_create(&address, PMAPPROG, version, wait_time(0, 250000),
                            &sock);
  if (client == nullptr)
    fail_setup(std::string("client: ") + clnt_spcreateerror(server));
}

pmap_client::~pmap_client() {
  if (client != nullptr) {
    // The client leaves its authenticator to its owner.
    if (client->cl_auth != nullptr) auth_destroy(client->cl_auth);
    clnt_destroy(client);
  }
  if (sock >= 0) close(sock);
}

// Reads the bound address as sockaddr_in, matching the AF_INET sockets the constructor makes.
unsigned short pmap_client::local_port() const {
  sockaddr_in address;
  socklen_t length = sizeof address;
  getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// The answer is preset to a value above 65535, so a call that decodes no reply leaves something no
// test can mistake for a port.
clnt_stat pmap_request(CLIENT* client, unsigned long procedure,
                       const pmap& mapping, unsigned long* answer,
                       int timeout_seconds) {
  pmap argument = mapping;
  *answer = 0xdeadbeef;
  return clnt_call(client, procedure, as_test_xdrproc(xdr_pmap),
                   reinterpret_cast<char*>(&argument),
                   as_test_xdrproc(xdr_u_long),
                   reinterpret_cast<char*>(answer),
                   wait_time(timeout_seconds, 0));
}

// The reply is a linked list allocated by the XDR decoder. Its entries are copied into records,
// then xdr_free releases the list. records is cleared first, so entries from an earlier call never
// remain.
clnt_stat pmap_dump(CLIENT* client, std::vector<pmap>* records,
                    int timeout_seconds) {
  pmaplist* list = nullptr;
  records->clear();
  clnt_stat status =
      clnt_call(client, PMAPPROC_DUMP, as_test_xdrproc(xdr_void), nullptr,
                as_test_xdrproc(xdr_pmaplist),
                reinterpret_cast<char*>(&list), wait_time(timeout_seconds, 0));
  for (pmaplist* record = list; record != nullptr; record = record->pml_next)
    records->push_back(record->pml_map);
  xdr_free(as_test_xdrproc(xdr_pmaplist), reinterpret_cast<char*>(&list));
  return status;
}

// Turns a failed call into a non-fatal expectation and returns whatever pmap_request left in the
// answer.
unsigned long ask_mapper(CLIENT* client, unsigned long procedure, const pmap& mapping) {
  unsigned long answer = 0;
  clnt_stat status = pmap_request(client, procedure, mapping, &answer);
  EXPECT_EQ(status, RPC_SUCCESS) << clnt_sperrno(status);
  return answer;
}

std::vector<pmap> dump_table(CLIENT* client) {
  std::vector<pmap> records;
  clnt_stat status = pmap_dump(client, &records);
  EXPECT_EQ(status, RPC_SUCCESS) << clnt_sperrno(status);
  return records;
}

// The six mappings the daemon lists for itself: program PMAPPROG, versions 2, 3 and 4, each on TCP
// and UDP, all at PMAPPORT.
std::vector<pmap> self_entries() {
  std::vector<pmap> entries;
  for (unsigned long version : {2, 3, 4}) {
    entries.push_back({PMAPPROG, version, IPPROTO_TCP, PMAPPORT});
    entries.push_back({PMAPPROG, version, IPPROTO_UDP, PMAPPORT});
  }
  return entries;
}

// Field-by-field equality, so gtest can compare pmap values and vectors of them.
bool operator==(const pmap& a, const pmap& b) {
  return a.pm_prog == b.pm_prog && a.pm_vers == b.pm_vers &&
         a.pm_prot == b.pm_prot && a.pm_port == b.pm_port;
}

std::string describe(const std::vector<pmap>& records) {
  std::ostringstream text;
  for (const pmap& record : records)
    text << "(" << record.pm_prog << " " << record.pm_vers << " "
         << record.pm_prot << " " << record.pm_port << ")";
  return text.str();
}

namespace {

// Works on a copy because xdr_wrapstring takes a char** to a modifiable buffer.
void reply_text(SVCXPRT* transport, const std::string& text) {
  std::string copy = text;
  char* pointer = copy.data();
  svc_sendreply(transport, as_test_xdrproc(xdr_wrapstring), &pointer);
}

}  // namespace

// Dispatcher shared by test_service and stock_service. ECHO_PROC returns its argument reversed
// ("abc" gives "cba"). WHO_PROC describes the caller's credential. SILENT_PROC sends no reply, so
// the caller times out. Any other procedure gets a no-such-procedure error.
void test_service_dispatch(svc_req* request, SVCXPRT* transport) {
  switch (request->rq_proc) {
    case NULLPROC:
      svc_sendreply(transport, as_test_xdrproc(xdr_void), nullptr);
      return;
    case ECHO_PROC: {
      char* text = nullptr;
      // A body that fails to decode gets a decode-error reply instead of an echo.
      if (!svc_getargs(transport, as_test_xdrproc(xdr_wrapstring), &text)) {
        svcerr_decode(transport);
        return;
      }
      std::string reversed(text);
      std::reverse(reversed.begin(), reversed.end());
      reply_text(transport, reversed);
      // The string decoded by svc_getargs is released here; reversed holds its own copy.
      svc_freeargs(transport, as_test_xdrproc(xdr_wrapstring), &text);
      return;
    }
    case WHO_PROC: {
      std::ostringstream who;
      // For AUTH_UNIX, rq_clntcred holds the decoded parameters, giving text such as "unix
      // machine=h uid=1 gid=2 groups=3,4". Other flavors report only their number.
      if (request->rq_cred.oa_flavor == AUTH_UNIX) {
        const auto* credential =
            static_cast<const authunix_parms*>(request->rq_clntcred);
        who << "unix machine=" << credential->aup_machname
            << " uid=" << credential->aup_uid
            << " gid=" << credential->aup_gid << " groups=";
        for (u_int i = 0; i < credential->aup_len; ++i)
          who << (i ? "," : "") << credential->aup_gids[i];
      } else {
        who << "flavor=" << request->rq_cred.oa_flavor;
      }
      reply_text(transport, who.str());
      return;
    }
    case SILENT_PROC:
      return;
    default:
      svcerr_noproc(transport);
  }
}

// The socket is bound to port 0 and read back in the parent, so port is known before the
// constructor returns. The child serves until killed, and the parent closes its copy of the
// socket.
test_service::test_service(std::vector<unsigned long> programs) {
  int sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in address = ipv4_address(LOCAL_ADDRESS, 0);
  socklen_t length = sizeof address;
  if (sock < 0 ||
      bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    fail_setup("test service socket");
  port = ntohs(address.sin_port);
  pid = fork();
  if (pid < 0) fail_setup("fork");
  if (pid == 0) {
    SVCXPRT* transport = svcudp_bufcreate(sock, 16384, 16384);
    if (transport == nullptr) _exit(1);
    // Protocol 0 makes svc_register set up local dispatch only, without sending a mapping to the
    // port mapper.
    for (unsigned long program : programs)
      if (!svc_register(transport, program, TEST_VERSION,
                        test_service_dispatch, 0))
        _exit(1);
    // svc_run returns only on error, and the child then exits with 1.
    svc_run();
    _exit(1);
  }
  close(sock);
}

test_service::~test_service() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// Builds a TI-RPC client to the daemon over netid. "local" uses the daemon's local socket. A name
// ending in '6' uses ::1, or the home veth IPv6 address when called from the remote host. Anything
// else uses IPv4. A name starting with 'u' is a datagram transport and any other a stream, so
// "tcp6" gives an AF_INET6 stream.
rpcbind_client::rpcbind_client(const std::string& netid, unsigned long version,
                               remote_host* from, source_port kind) {
  netconfig* config = getnetconfigent(netid.c_str());
  if (config == nullptr) fail_setup("no netconfig entry " + netid);
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_INET;
  if (netid == "local") {
    auto* local = reinterpret_cast<sockaddr_un*>(&address);
    local->sun_family = AF_LOCAL;
    std::strcpy(local->sun_path, _PATH_RPCBINDSOCK);
    length = sizeof(sockaddr_un);
    family = AF_LOCAL;
  } else if (netid.back() == '6') {
    auto* inet6 = reinterpret_cast<sockaddr_in6*>(&address);
    inet6->sin6_family = AF_INET6;
    inet6->sin6_port = htons(PMAPPORT);
    inet_pton(AF_INET6, from != nullptr ? HOME_VETH_ADDRESS6 : "::1",
              &inet6->sin6_addr);
    length = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    sockaddr_in inet =
        ipv4_address(from != nullptr ? HOME_VETH_ADDRESS : LOCAL_ADDRESS, PMAPPORT);
    std::memcpy(&address, &inet, sizeof inet);
    length = sizeof inet;
  }
  bool stream = netid[0] != 'u';
  int sock = from != nullptr
                 ? from->socket_there(stream ? SOCK_STREAM : SOCK_DGRAM, 0, family)
                 : socket(family, stream ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (sock < 0) fail_setup("socket for " + netid);
  // Local sockets have no port to choose.
  if (family != AF_LOCAL) bind_source_port(sock, kind, family);
  // Streams are connected here because clnt_tli_create receives an existing descriptor. Datagrams
  // are sent to the address in server instead.
  if (stream &&
      connect(sock, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(sock);
    freenetconfigent(config);
    fail_setup("cannot connect over " + netid + ": " + strerror(errno));
  }
  netbuf server{length, length, &address};
  client = clnt_tli_create(sock, config, &server, PMAPPROG, version, 0, 0);
  freenetconfigent(config);
  if (client == nullptr)
    fail_setup("client over " + netid + ": " + clnt_spcreateerror("slotkeeper"));
  // CLSET_FD_CLOSE makes clnt_destroy close sock, which is why the destructor does not close it.
  clnt_control(client, CLSET_FD_CLOSE, nullptr);
  timeval retry = wait_time(0, 250000);
  // Datagram calls are resent every 0.25 s within their overall timeout.
  if (!stream) clnt_control(client, CLSET_RETRY_TIMEOUT, reinterpret_cast<char*>(&retry));
}

rpcbind_client::~rpcbind_client() {
  if (client != nullptr) {
    if (client->cl_auth != nullptr) auth_destroy(client->cl_auth);
    clnt_destroy(client);
  }
}

std::ostream& operator<<(std::ostream& out, const rpcb_record& record) {
  return out << "(" << record.program << " " << record.version << " "
             << record.netid << " " << record.address << " " << record.owner
             << ")";
}

std::string describe(const std::vector<rpcb_record>& records) {
  std::ostringstream text;
  for (const rpcb_record& record : records) text << record;
  return text.str();
}

// The answer starts at 7, neither TRUE nor FALSE, so a reply that never sets it fails the second
// expectation. Returns true only for an explicit TRUE.
bool rpcb_change(CLIENT* client, unsigned long procedure,
                 const rpcb_record& record) {
  rpcb argument{static_cast<rpcprog_t>(record.program),
                static_cast<rpcvers_t>(record.version),
                const_cast<char*>(record.netid.c_str()),
                const_cast<char*>(record.address.c_str()),
                const_cast<char*>(record.owner.c_str())};
  bool_t answer = 7;
  clnt_stat status = clnt_call(
      client, procedure, as_test_xdrproc(xdr_rpcb),
      reinterpret_cast<char*>(&argument), as_test_xdrproc(xdr_bool),
      reinterpret_cast<char*>(&answer), wait_time(3));
  EXPECT_EQ(status, RPC_SUCCESS) << clnt_sperrno(status);
  EXPECT_TRUE(answer == TRUE || answer == FALSE) << "answer " << answer;
  return answer == TRUE;
}

// The query carries program, version and netid, with an empty address and owner. Returns "(no
// answer)" when nothing was decoded.
std::string rpcb_lookup(CLIENT* client, unsigned long procedure,
                        unsigned long program, unsigned long version,
                        const std::string& netid) {
  char empty[] = "";
  rpcb argument{static_cast<rpcprog_t>(program),
                static_cast<rpcvers_t>(version),
                const_cast<char*>(netid.c_str()), empty,
                empty};
  char* answer = nullptr;
  clnt_stat status = clnt_call(
      client, procedure, as_test_xdrproc(xdr_rpcb),
      reinterpret_cast<char*>(&argument), as_test_xdrproc(xdr_wrapstring),
      reinterpret_cast<char*>(&answer), wait_time(3));
  EXPECT_EQ(status, RPC_SUCCESS) << clnt_sperrno(status);
  std::string text = answer != nullptr ? answer : "(no answer)";
  xdr_free(as_test_xdrproc(xdr_wrapstring), reinterpret_cast<char*>(&answer));
  return text;
}

// Each entry's strings are copied into an rpcb_record before xdr_free releases the decoded list.
std::vector<rpcb_record> rpcb_dump_table(CLIENT* client) {
  rpcblist_ptr list = nullptr;
  clnt_stat status = clnt_call(
      client, RPCBPROC_DUMP, as_test_xdrproc(xdr_void), nullptr,
      as_test_xdrproc(xdr_rpcblist_ptr), reinterpret_cast<char*>(&list),
      wait_time(3));
  EXPECT_EQ(status, RPC_SUCCESS) << clnt_sperrno(status);
  std::vector<rpcb_record> records;
  for (rpcblist_ptr entry = list; entry != nullptr; entry = entry->rpcb_next)
    records.push_back({entry->rpcb_map.r_prog, entry->rpcb_map.r_vers,
                       entry->rpcb_map.r_netid, entry->rpcb_map.r_addr,
                       entry->rpcb_map.r_owner});
  xdr_free(as_test_xdrproc(xdr_rpcblist_ptr), reinterpret_cast<char*>(&list));
  return records;
}

namespace {

// The port of a universal address: its last two numbers.
unsigned long uaddr_port_of(const std::string& address) {
  // For "127.0.0.1.0.111", low is the last dot and high the dot before "0", giving 0 × 256 + 111 =
  // 111. Fewer than two dots give 0. The low == 0 guard keeps low - 1 from wrapping around.
  size_t low = address.rfind('.');
  size_t high = low == std::string::npos || low == 0
                    ? std::string::npos
                    : address.rfind('.', low - 1);
  if (high == std::string::npos) return 0;
  return std::stoul(address.substr(high + 1, low - high - 1)) * 256 +
         std::stoul(address.substr(low + 1));
}

}  // namespace

// Runs the change in a child as who.uid, over who.netid, from a who.port source port. Version 2
// sends a pmap whose protocol comes from netid "tcp" or "udp" (0 otherwise) and whose port comes
// from the universal address. Other versions send the rpcb record. The child returns 1 when
// accepted, 0 when refused and 3 when the call failed. Anything other than 0 or 1 becomes -1.
int change_as(const requester& who, unsigned long version,
              unsigned long procedure, const rpcb_record& record) {
  int result = run_as(who.uid, [&] {
    rpcbind_client endpoint(who.netid, version, nullptr, who.port);
    bool_t answer = FALSE;
    clnt_stat status;
    if (version == PMAPVERS) {
      unsigned long protocol = record.netid == "tcp"   ? IPPROTO_TCP
                               : record.netid == "udp" ? IPPROTO_UDP
                                                       : 0;
      pmap mapping{record.program, record.version, protocol,
                   uaddr_port_of(record.address)};
      status = clnt_call(endpoint.client, procedure, as_test_xdrproc(xdr_pmap),
                         reinterpret_cast<char*>(&mapping),
                         as_test_xdrproc(xdr_bool),
                         reinterpret_cast<char*>(&answer), wait_time(3));
    } else {
      rpcb argument{static_cast<rpcprog_t>(record.program),
                    static_cast<rpcvers_t>(record.version),
                    const_cast<char*>(record.netid.c_str()),
                    const_cast<char*>(record.address.c_str()),
                    const_cast<char*>(record.owner.c_str())};
      status = clnt_call(endpoint.client, procedure, as_test_xdrproc(xdr_rpcb),
                         reinterpret_cast<char*>(&argument),
                         as_test_xdrproc(xdr_bool),
                         reinterpret_cast<char*>(&answer), wait_time(3));
    }
    return status != RPC_SUCCESS ? 3 : answer ? 1 : 0;
  });
  return result == 0 || result == 1 ? result : -1;
}

// The child runs svc_create for each network type, expects two transports from each, and writes a
// one-line report. The parent reads up to the newline and fails the setup unless the report is
// only "\n". So the constructor returns only after the child has finished every svc_create.
stock_service::stock_service(unsigned long program,
                             std::vector<std::string> nettypes) {
  int fds[2];
  if (pipe(fds) != 0) fail_setup("pipe");
  pid = fork();
  if (pid < 0) fail_setup("fork");
  if (pid == 0) {
    close(fds[0]);
    std::string report;
    for (const std::string& nettype : nettypes) {
      // A network type names both IP families: "udp" is udp and udp6.
      int transports =
          svc_create(test_service_dispatch, program, TEST_VERSION,
                     nettype.c_str());
      if (transports != 2)
        report += nettype + ": " + std::to_string(transports) +
                  " transports; ";
    }
    report += "\n";
    if (write(fds[1], report.data(), report.size()) < 0) _exit(1);
    close(fds[1]);
    svc_run();
    _exit(1);
  }
  close(fds[1]);
  std::string report;
  char buffer[256];
  ssize_t got;
  // Reading stops at the first newline or at end of file. A child that dies before writing leaves
  // a report without "\n", which fails the setup.
  while (report.find('\n') == std::string::npos &&
         (got = read(fds[0], buffer, sizeof buffer)) > 0)
    report.append(buffer, got);
  close(fds[0]);
  if (report != "\n") fail_setup("stock service: " + report);
}

stock_service::~stock_service() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

std::map<std::string, std::string> host_tables(const std::string& allow,
                                               const std::string& deny,
                                               const std::string& hosts) {
  return {
      {"hosts.allow", allow},
      {"hosts.deny", deny},
      {"hosts", "127.0.0.1 localhost\n" + hosts},
      {"host.conf", "multi off\n"},
      {"nsswitch.conf",
       "passwd: files\ngroup: files\nhosts: files\nrpc: files\n"},
      {"resolv.conf", "nameserver 127.0.0.1\n"},
  };
}


std::string line(const char* caller, const std::string& request,
                 const std::string& text) {
  return std::string("connect from ") + caller + " to " + request + text +
         "\n";
}
