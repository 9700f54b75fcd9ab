// Start-up as an administrator meets it: the command line, detaching,
// start-up failures, the change of identity, and a TCP client that stalls.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "harness.h"
#include "testing/run_program.h"

namespace {

// Every test first calls enter_private_network. The tests then bind port 111 and create the local
// socket path freely, and find_detached_daemon matches processes by network namespace; both depend
// on that call.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override { enter_private_network(); }
};

// Reads /proc/<pid>/status and returns the value of the first line that begins with the field name
// and a colon. For "Uid" and the line "Uid:\t1\t1\t1\t1", the result is "1\t1\t1\t1". When no line
// matches, it returns "(no Uid)", which makes the comparisons below fail with a readable value.
std::string status_field(pid_t pid, const std::string& field) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string text;
  while (std::getline(status, text))
    if (text.rfind(field + ":", 0) == 0) {
      std::string value = text.substr(field.size() + 1);
      // Only leading blanks are stripped. If the value is nothing but blanks, find_first_not_of
      // returns npos and the erase empties the string, which gives "". The Groups check below
      // expects exactly that.
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  return "(no " + field + ")";
}

TEST_F(Startup, AnUnknownOptionPrintsTheUsageAndExits1) {
  program_result result = run_program({SLOTKEEPER_PATH, "-x"});
  EXPECT_EQ(result.status, 1);
  std::string program = SLOTKEEPER_PATH;
  // The program path starts both the option error and the usage line, so the comparison holds
  // wherever SLOTKEEPER_PATH points.
  EXPECT_EQ(result.err, program + ": invalid option -- 'x'\n" + "usage: " +
                            program + " [-dvw]\n" + "-d: debugging mode\n" +
                            "-v: verbose logging\n" +
                            "-w: warm start: restore the saved registrations\n");
  EXPECT_EQ(result.out, "");

  // Nothing was bound: port 111 is still free.
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  // The zeroed address is the IPv4 wildcard. A successful bind to UDP 111 shows that the rejected
  // run left nothing bound.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(111);
  EXPECT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(sock);
}

// Each case takes away one thing the daemon needs, starts it with -d, and expects exit status 1
// with the case's message somewhere on stderr.
TEST_F(Startup, BindFailuresAreLoggedAndEndTheDaemonWithStatus1) {
  struct {
    const char* name;
    int taken_family;  // AF_UNSPEC: nothing taken
    int taken_type;
    std::vector<std::string> command;
    const char* expected;
  } cases[] = {
      {"UDP port taken", AF_INET, SOCK_DGRAM, {"-d"},
       "cannot bind udp: Address already in use\n"},
      {"TCP port taken", AF_INET, SOCK_STREAM, {"-d"},
       "cannot bind tcp: Address already in use\n"},
      {"UDP port taken on IPv6", AF_INET6, SOCK_DGRAM, {"-d"},
       "cannot bind udp6: Address already in use\n"},
      {"TCP port taken on IPv6", AF_INET6, SOCK_STREAM, {"-d"},
       "cannot bind tcp6: Address already in use\n"},
      {"a file that is not a socket where the local socket goes", AF_LOCAL,
       0, {"-d"}, "cannot bind /var/run/rpcbind.sock: Address already in use\n"},
      {"no privilege", AF_UNSPEC, 0, {"-d"},
       "cannot bind udp: Permission denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int holder = -1;
    // For the IP cases, a socket of the given family and type holds port 111 for as long as the
    // daemon tries to bind it.
    if (c.taken_family == AF_INET || c.taken_family == AF_INET6) {
      holder = socket(c.taken_family, c.taken_type, 0);
      sockaddr_storage address{};
      // The length starts at the IPv4 size and is widened for IPv6, because bind is told how much
      // of the storage to read.
      socklen_t length = sizeof(sockaddr_in);
      if (c.taken_family == AF_INET6) {
        int only = 1;
        // IPV6_V6ONLY keeps the IPv6 holder off the IPv4 port, so the IPv4 binds of the same
        // transport can succeed and the failure the daemon reports names udp6 or tcp6.
        setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        auto* inet6 = reinterpret_cast<sockaddr_in6*>(&address);
        inet6->sin6_family = AF_INET6;
        inet6->sin6_port = htons(111);
        length = sizeof(sockaddr_in6);
      } else {
        auto* inet = reinterpret_cast<sockaddr_in*>(&address);
        inet->sin_family = AF_INET;
        inet->sin_port = htons(111);
      }
      // An ASSERT here ends the whole table, not just this case.
      ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), length), 0);
    }
    // A regular file in place of the local socket makes the daemon's bind fail with "Address
    // already in use". Afterwards the test checks that the daemon left the file untouched.
    if (c.taken_family == AF_LOCAL)
      std::ofstream(_PATH_RPCBINDSOCK) << "not a socket\n";
    std::vector<std::string> args;
    // setpriv switches to user and group 1 and drops every supplementary group. Binding port 111,
    // which is below 1024, then fails with "Permission denied". The expected "udp" shows which
    // bind fails first.
    if (c.taken_family == AF_UNSPEC)  // started as user 1, without the bind privilege
      args = {"/usr/bin/setpriv", "--reuid=1", "--regid=1", "--clear-groups"};
    args.push_back(SLOTKEEPER_PATH);
    args.insert(args.end(), c.command.begin(), c.command.end());
    program_result result = run_program(args);
    // The holder is closed only after run_program, so the port stays taken during the daemon's
    // attempt.
    if (holder >= 0) close(holder);
    if (c.taken_family == AF_LOCAL) {
      EXPECT_EQ(read_file(_PATH_RPCBINDSOCK), "not a socket\n")
          << "anything but a socket is left alone";
      unlink(_PATH_RPCBINDSOCK);
    }
    EXPECT_EQ(result.status, 1);
    // The test searches for the message instead of comparing the whole text, so other log lines
    // may come before or after it.
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
  }
}

// Binding a local socket and closing it leaves a socket file that nobody listens on. The daemon
// must replace that file, and the later checks cover the new file's mode and the state directory's
// owner.
TEST_F(Startup, AStaleLocalSocketIsReplacedAndTheStateDirectoryHandedOver) {
  // A socket left behind by a daemon that is gone.
  int stale = socket(AF_LOCAL, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_LOCAL;
  std::strcpy(address.sun_path, _PATH_RPCBINDSOCK);
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(stale);

  slotkeeper_daemon daemon;
  struct stat info;
  ASSERT_EQ(lstat(_PATH_RPCBINDSOCK, &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // Masking with 07777 keeps the setuid, setgid and sticky bits, so those bits must be clear as
  // well as the mode being exactly 0666.
  EXPECT_EQ(info.st_mode & 07777, 0666u) << "every user may register";
  // Over the local transport, GETADDR for the mapper's own program returns the socket path itself
  // as the universal address.
  rpcbind_client local("local", RPCBVERS4);
  EXPECT_EQ(rpcb_lookup(local.client, RPCBPROC_GETADDR, PMAPPROG, RPCBVERS4,
                        "local"),
            _PATH_RPCBINDSOCK);

  // The state directory belongs to the user the daemon runs as (user 1
  // here, there being no "rpc" user), and so does the file it saves.
  ASSERT_EQ(lstat("/run/slotkeeper", &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_uid, 1u);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(lstat("/run/slotkeeper/state", &info), 0);
  EXPECT_EQ(info.st_uid, 1u);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

// A passwd file like the host's, with or without an "rpc" user.
std::string passwd_file(bool with_rpc_user) {
  // Copies the host's passwd file without any line that begins "rpc:", then adds a known rpc entry
  // (uid 4242, gid 4343) if asked. Both cases therefore behave the same on any host.
  std::istringstream host(read_file("/etc/passwd"));
  std::string text, entries;
  while (std::getline(host, text))
    if (text.rfind("rpc:", 0) != 0) entries += text + "\n";
  if (with_rpc_user) entries += "rpc:x:4242:4343:rpc user:/:/usr/sbin/nologin\n";
  return entries;
}

// Runs the daemon against each passwd variant with supplementary groups 4444 and 5555 set. It then
// checks which ids the daemon runs with, whether it warns, and whether it still answers.
TEST_F(Startup, DropsRootForTheRpcUserOrElseUserAndGroup1) {
  struct {
    const char* name;
    bool with_rpc_user;
    const char* ids;
    bool warns;
  } cases[] = {
      {"with an rpc user", true, "4242", false},
      {"without an rpc user", false, "1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_options options;
    options.etc_files = {{"passwd", passwd_file(c.with_rpc_user)}};
    options.groups = {4444, 5555};
    slotkeeper_daemon daemon(options);
    std::string user = "1";
    std::string group = "1";
    if (c.with_rpc_user) {
      user = "4242";
      group = "4343";
    }
    // The four tab-separated values are the real, effective, saved and filesystem ids. All four
    // must equal the target id, so none of them is left at root.
    EXPECT_EQ(status_field(daemon.pid, "Uid"),
              user + "\t" + user + "\t" + user + "\t" + user);
    EXPECT_EQ(status_field(daemon.pid, "Gid"),
              group + "\t" + group + "\t" + group + "\t" + group);
    EXPECT_EQ(status_field(daemon.pid, "Groups"), "")
        << "supplementary groups must be dropped";
    daemon.collect_output(100);
    // The warning must appear exactly in the case with no rpc user.
    EXPECT_EQ(daemon.error_text.find("user rpc not found, reverting to user bin\n") !=
                  std::string::npos,
              c.warns)
        << daemon.error_text;
    // Still serving after the change.
    pmap_client client(IPPROTO_UDP, source_port::unprivileged);
    std::vector<pmap> records;
    EXPECT_EQ(pmap_dump(client.client, &records), RPC_SUCCESS);
    // A dump over UDP still returns the daemon's own entries after the change of identity.
    EXPECT_EQ(records, self_entries());
  }
}

// The pid of a slotkeeper in our network namespace that is not our child.
pid_t find_detached_daemon() {
  // Scans /proc for numeric entries and keeps those whose ns/net inode equals this process's own,
  // whose exe link is SLOTKEEPER_PATH. It returns the last such pid, or -1 when there is none.
  struct stat ours;
  if (stat("/proc/self/ns/net", &ours) != 0) return -1;
  DIR* proc = opendir("/proc");
  pid_t found = -1;
  while (dirent* entry = readdir(proc)) {
    // Non-numeric names such as "self" give 0 from atoi and are skipped.
    pid_t pid = atoi(entry->d_name);
    if (pid <= 0) continue;
    std::string base = std::string("/proc/") + entry->d_name;
    struct stat theirs;
    // The zeroed buffer, combined with the size minus one passed to readlink, keeps the link text
    // null-terminated.
    char exe[4096] = {};
    if (stat((base + "/ns/net").c_str(), &theirs) != 0 ||
        theirs.st_ino != ours.st_ino)
      continue;
    ssize_t length = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
    if (length > 0 && std::string(exe) == SLOTKEEPER_PATH) found = pid;
  }
  closedir(proc);
  return found;
}

TEST_F(Startup, WithoutDebugModeTheDaemonDetachesAndKeepsServing) {
  // Without -d, the started process exits 0 with nothing on stderr, and the serving copy goes on
  // running apart from it.
  program_result result = run_program({SLOTKEEPER_PATH});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");

  pid_t pid = -1;
  // Polls up to 100 times at 20 ms, about two seconds in all, because the detached copy may show
  // up only after the parent has exited.
  for (int attempt = 0; attempt < 100 && pid < 0; ++attempt) {
    pid = find_detached_daemon();
    if (pid < 0) usleep(20000);
  }
  ASSERT_GT(pid, 0) << "no detached slotkeeper in this namespace";
  // The destructor sends SIGTERM when the test ends, even after a failed ASSERT, so the detached
  // daemon does not outlive the test.
  struct stopper {
    pid_t pid;
    ~stopper() { kill(pid, SIGTERM); }
  } stop{pid};

  pmap_client client(IPPROTO_UDP, source_port::unprivileged);
  std::vector<pmap> records;
  EXPECT_EQ(pmap_dump(client.client, &records), RPC_SUCCESS);
  EXPECT_EQ(records, self_entries());

  // A session id equal to the pid means the daemon leads a session of its own.
  EXPECT_EQ(getsid(pid), pid) << "a session of its own";
  char cwd[4096] = {};
  ASSERT_GT(readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd,
                     sizeof cwd - 1),
            0);
  EXPECT_STREQ(cwd, "/");
  // Descriptors 0 to 2 must all point to /dev/null. If readlink fails, the target stays empty and
  // the check fails.
  for (int fd = 0; fd <= 2; ++fd) {
    char target[4096] = {};
    readlink(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(),
             target, sizeof target - 1);
    EXPECT_STREQ(target, "/dev/null") << "descriptor " << fd;
  }
}

int connect_tcp_111() {
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(111);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(sock);
    return -1;
  }
  return sock;
}

// Leaves four connections stalled at different points of a record, then requires a GETPORT over
// UDP and over TCP to be answered.
TEST_F(Startup, AStalledTcpClientDoesNotHoldUpOtherCallers) {
  slotkeeper_daemon daemon;
  // One connection sends half a record mark, another the mark and part of
  // a call, another part of a record larger than the first read buffers, a
  // last one nothing at all; none of them ever finishes.
  int half_mark = connect_tcp_111();
  int half_call = connect_tcp_111();
  int half_large = connect_tcp_111();
  int silent = connect_tcp_111();
  ASSERT_GE(half_mark, 0);
  ASSERT_GE(half_call, 0);
  ASSERT_GE(half_large, 0);
  ASSERT_GE(silent, 0);
  // Four mark bytes and 296 filler bytes are sent, far short of the size the mark announces.
  std::vector<unsigned char> large_start(300, 0x5a);
  large_start[0] = 0x80;
  large_start[1] = 0x00;
  large_start[2] = 0x20;  // announces 8192 bytes
  large_start[3] = 0x00;
  ASSERT_EQ(write(half_large, large_start.data(), large_start.size()),
            static_cast<ssize_t>(large_start.size()));
  // Only two of the four record-mark bytes are sent.
  const unsigned char mark_start[] = {0x80, 0x00};
  const unsigned char partial_call[] = {0x80, 0x00, 0x00, 0x38, 0x12, 0x34,
                                        0x56, 0x78, 0x00, 0x00, 0x00, 0x00};
  ASSERT_EQ(write(half_mark, mark_start, sizeof mark_start), 2);
  ASSERT_EQ(write(half_call, partial_call, sizeof partial_call),
            static_cast<ssize_t>(sizeof partial_call));
  // The pause gives the daemon time to receive the partial data before the real calls arrive.
  usleep(100000);

  // Answers within a second, where a blocking read would hold the daemon
  // for tens of seconds.
  for (int protocol : {IPPROTO_UDP, IPPROTO_TCP}) {
    SCOPED_TRACE(protocol == IPPROTO_UDP ? "over UDP" : "over TCP");
    pmap_client client(protocol, source_port::unprivileged);
    unsigned long port = 0;
    // Asks for the mapper's own port over protocol 17 (UDP); the answer must be 111.
    clnt_stat status = pmap_request(client.client, PMAPPROC_GETPORT,
                                    pmap{PMAPPROG, PMAPVERS, 17, 0}, &port, 1);
    EXPECT_EQ(status, RPC_SUCCESS) << clnt_sperrno(status);
    EXPECT_EQ(port, 111u);
  }
  close(half_mark);
  close(half_call);
  close(half_large);
  close(silent);
}

}  // namespace
