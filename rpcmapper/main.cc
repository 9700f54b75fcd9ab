// slotkeeper: the ONC RPC port mapper daemon.  Start-up binds UDP and TCP
// port 111 on IPv4 and IPv6 and the local stream socket, records the
// daemon's own entries, drops root and hands control to the RPC library's
// service loop.
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "program_options.h"
#include "slotkeeper.h"
#include "state_file.h"
#include "universal_address.h"

#include <rpc/rpc_com.h>
#include <rpc/rpcb_prot.h>

namespace {

constexpr unsigned int TCP_SEND_SIZE = 400;

// Largest TCP record accepted.  Connections are read without blocking, so a
// client that sends half a record (or nothing) cannot stall the daemon, and
// a record announced larger than this closes its connection.  The receive
// buffer holds a whole record: libtirpc's non-blocking reader loops without
// waiting on a partly received record that outgrew its buffer.
constexpr int TCP_MAX_RECORD = 16384;

// The options, in the order --help and the usage text list them.
constexpr program_option OPTIONS[] = {
    {'d', nullptr, nullptr, "debugging mode"},
    {'v', nullptr, nullptr, "verbose logging"},
    {'w', nullptr, nullptr, "warm start: restore the saved registrations"},
    {HELP_OPTION, "help", nullptr, HELP_DESCRIPTION},
    {VERSION_OPTION, "version", nullptr, VERSION_DESCRIPTION},
};

std::string usage_line(const char* program) {
  return format_text("usage: %s [-%s]\n", program, short_options(OPTIONS).c_str());
}

// A wrong option: the usage line and one line for each option letter.
[[noreturn]] void usage(const char* program) {
  std::fputs(usage_line(program).c_str(), stderr);
  for (const program_option& entry : OPTIONS)
    if (entry.key < HELP_OPTION) std::fprintf(stderr, "-%c: %s\n", entry.key, entry.description);
  std::exit(1);
}

void flip_verbose(int signal_number) {
  std::signal(signal_number, flip_verbose);
  verbose_log = verbose_log ? 0 : 1;
}

enum class bind_failure { none, create, bind };

// A fresh socket of the given type bound to port 111 on every local address
// of the family, or -1 with the failing step; errno still tells why.  IPv6
// sockets take IPv6 only, so the IPv4 sockets keep IPv4 callers.
int bind_port_mapper_socket(int family, int type, int protocol,
                            bind_failure* failure) {
  int sock = socket(family, type, protocol);
  if (sock < 0) {
    *failure = bind_failure::create;
    return -1;
  }
  sockaddr_storage address;
  std::memset(&address, 0, sizeof address);
  socklen_t length = sizeof(sockaddr_in);
  if (family == AF_INET6) {
    int only = 1;
    setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    auto* inet6 = reinterpret_cast<sockaddr_in6*>(&address);
    inet6->sin6_family = AF_INET6;
    inet6->sin6_addr = in6addr_any;
    inet6->sin6_port = htons(PORT_MAPPER_PORT);
    length = sizeof(sockaddr_in6);
  } else {
    auto* inet = reinterpret_cast<sockaddr_in*>(&address);
    inet->sin_family = AF_INET;
    inet->sin_addr.s_addr = htonl(INADDR_ANY);
    inet->sin_port = htons(PORT_MAPPER_PORT);
  }
  if (bind(sock, reinterpret_cast<sockaddr*>(&address), length) < 0) {
    int saved_errno = errno;
    close(sock);
    errno = saved_errno;
    *failure = bind_failure::bind;
    return -1;
  }
  *failure = bind_failure::none;
  return sock;
}

// The group is set before the user id, and the supplementary groups are
// dropped, so that nothing of root's identity is left behind.
bool become(uid_t user, gid_t group) {
  return setgroups(0, nullptr) == 0 && setgid(group) == 0 &&
         setuid(user) == 0;
}

// The user "rpc", else user id 1.
struct run_identity {
  uid_t user = 1;
  gid_t group = 1;
  bool rpc_user = false;
};

run_identity find_run_identity() {
  run_identity identity;
  if (passwd* rpc_user = getpwnam("rpc")) {
    identity.user = rpc_user->pw_uid;
    identity.group = rpc_user->pw_gid;
    identity.rpc_user = true;
  }
  return identity;
}

void drop_privileges(const run_identity& identity) {
  bool dropped = false;
  if (identity.rpc_user) {
    dropped = become(identity.user, identity.group);
    if (!dropped) syslog(LOG_WARNING, "setuid() to rpc user failed: %m");
  } else {
    syslog(LOG_WARNING, "user rpc not found, reverting to user bin");
  }
  if (!dropped && !become(1, 1)) {
    syslog(LOG_ERR, "setuid(1) failed: %m");
    std::exit(1);
  }
  std::signal(SIGINT, flip_verbose);
}

// Stream transports read records without blocking and cap their size.
SVCXPRT* stream_transport(int sock) {
  // libtirpc leaves a socket handed to it as it is, unlike the older
  // libraries that listened on it themselves.
  if (listen(sock, SOMAXCONN) != 0) return nullptr;
  return svc_vc_create(sock, TCP_SEND_SIZE, TCP_MAX_RECORD);
}

// The IPv6 endpoints; false (logged) when this host has no IPv6 at all,
// which leaves the daemon serving IPv4 and the local socket.
bool open_ipv6_endpoints() {
  bind_failure failure;
  int udp_socket =
      bind_port_mapper_socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &failure);
  if (failure == bind_failure::create && errno == EAFNOSUPPORT) {
    syslog(LOG_WARNING, "no IPv6 on this host: serving IPv4 only");
    return false;
  }
  if (failure != bind_failure::none) {
    syslog(LOG_ERR, "cannot bind udp6: %m");
    std::exit(1);
  }
  SVCXPRT* udp_transport = svc_dg_create(udp_socket, 0, 0);
  if (udp_transport == nullptr) {
    syslog(LOG_ERR, "couldn't do udp6_create");
    std::exit(1);
  }
  bound_datagram_decoding(udp_transport);
  int tcp_socket =
      bind_port_mapper_socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP, &failure);
  if (failure != bind_failure::none) {
    syslog(LOG_ERR, "cannot bind tcp6: %m");
    std::exit(1);
  }
  if (stream_transport(tcp_socket) == nullptr) {
    syslog(LOG_ERR, "couldn't do tcp6_create: %m");
    std::exit(1);
  }
  return true;
}

// The local stream socket, open to every user (the credentials the kernel
// reports for each connection decide what it may change).  A socket left
// behind by an earlier daemon is replaced; anything else there is not
// touched.
void open_local_endpoint() {
  const char* path = _PATH_RPCBINDSOCK;
  struct stat info;
  if (lstat(path, &info) == 0 && S_ISSOCK(info.st_mode)) unlink(path);
  int sock = socket(AF_LOCAL, SOCK_STREAM, 0);
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_LOCAL;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (sock < 0 ||
      bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      chmod(path, 0666) != 0) {
    syslog(LOG_ERR, "cannot bind %s: %m", path);
    std::exit(1);
  }
  if (stream_transport(sock) == nullptr) {
    syslog(LOG_ERR, "couldn't do local_create: %m");
    std::exit(1);
  }
}

// The daemon's own entries: every version on every transport it serves,
// version 2 first with TCP ahead of UDP.
void add_self_entries(bool with_ipv6) {
  sockaddr_in inet;
  std::memset(&inet, 0, sizeof inet);
  inet.sin_family = AF_INET;
  inet.sin_port = htons(PORT_MAPPER_PORT);
  sockaddr_in6 inet6;
  std::memset(&inet6, 0, sizeof inet6);
  inet6.sin6_family = AF_INET6;
  inet6.sin6_port = htons(PORT_MAPPER_PORT);
  std::string ipv4 = uaddr_format(reinterpret_cast<sockaddr*>(&inet));
  std::string ipv6 = uaddr_format(reinterpret_cast<sockaddr*>(&inet6));
  for (unsigned long version : {2UL, 3UL, 4UL}) {
    registrations.push_back(
        {PORT_MAPPER_PROGRAM, version, "tcp", ipv4, "superuser"});
    registrations.push_back(
        {PORT_MAPPER_PROGRAM, version, "udp", ipv4, "superuser"});
    if (with_ipv6) {
      registrations.push_back(
          {PORT_MAPPER_PROGRAM, version, "tcp6", ipv6, "superuser"});
      registrations.push_back(
          {PORT_MAPPER_PROGRAM, version, "udp6", ipv6, "superuser"});
    }
    registrations.push_back(
        {PORT_MAPPER_PROGRAM, version, "local", _PATH_RPCBINDSOCK, "superuser"});
  }
}

}  // namespace

int main(int argc, char** argv) {
  int option;
  bool warm_start = false;
  const std::string letters = short_options(OPTIONS);
  const std::vector<::option> names = long_options(OPTIONS);
  while ((option = getopt_long(argc, argv, letters.c_str(), names.data(), nullptr)) != -1) {
    switch (option) {
      case 'd':
        debug_mode = 1;
        break;
      case 'v':
        verbose_log = 1;
        break;
      case 'w':
        warm_start = true;
        break;
      case HELP_OPTION:
        std::fputs(help_text(usage_line(argv[0]), OPTIONS).c_str(), stdout);
        return 0;
      case VERSION_OPTION:
        std::fputs(version_text("slotkeeper").c_str(), stdout);
        return 0;
      default:
        usage(argv[0]);
    }
  }

  if (!debug_mode && daemon(0, 0) != 0) {
    std::fprintf(stderr, "slotkeeper: fork: %s", std::strerror(errno));
    return 1;
  }

  openlog("slotkeeper", LOG_PID | (debug_mode ? LOG_PERROR : 0), LOG_AUTH);

  bind_failure failure;
  int udp_socket = bind_port_mapper_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &failure);
  if (failure == bind_failure::create) {
    syslog(LOG_ERR, "cannot create udp socket: %m");
    return 1;
  }
  if (failure == bind_failure::bind) {
    syslog(LOG_ERR, "cannot bind udp: %m");
    return 1;
  }
  SVCXPRT* udp_transport = svcudp_create(udp_socket);
  if (udp_transport == nullptr) {
    syslog(LOG_ERR, "couldn't do udp_create");
    return 1;
  }
  bound_datagram_decoding(udp_transport);

  int tcp_socket = bind_port_mapper_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &failure);
  if (failure == bind_failure::create) {
    syslog(LOG_ERR, "cannot create tcp socket: %m");
    return 1;
  }
  if (failure == bind_failure::bind) {
    syslog(LOG_ERR, "cannot bind tcp: %m");
    return 1;
  }
  int max_record = TCP_MAX_RECORD;
  if (!rpc_control(RPC_SVC_CONNMAXREC_SET, &max_record)) {
    syslog(LOG_ERR, "cannot make tcp connections non-blocking");
    return 1;
  }
  SVCXPRT* tcp_transport = stream_transport(tcp_socket);
  if (tcp_transport == nullptr) {
    syslog(LOG_ERR, "couldn't do tcp_create");
    return 1;
  }
  bool with_ipv6 = open_ipv6_endpoints();
  open_local_endpoint();
  add_self_entries(with_ipv6);

  // Protocol 0: no port mapper is asked to record this service.  The
  // library's program table is shared by all transports, so requests over
  // every endpoint reach the dispatch routines.
  if (!svc_register(tcp_transport, PORT_MAPPER_PROGRAM, PMAPVERS,
                    serve_request, 0) ||
      !svc_register(tcp_transport, PORT_MAPPER_PROGRAM, RPCBVERS,
                    serve_rpcbind_request, 0) ||
      !svc_register(tcp_transport, PORT_MAPPER_PROGRAM, RPCBVERS4,
                    serve_rpcbind_request, 0)) {
    syslog(LOG_ERR, "cannot register the port mapper program");
    return 1;
  }

  run_identity identity = find_run_identity();
  bool saving =
      state_directory_prepare(STATE_DIRECTORY, identity.user, identity.group);
  drop_privileges(identity);
  if (saving) {
    if (warm_start) state_file_restore(STATE_DIRECTORY);
    state_file_enable(STATE_DIRECTORY);
    state_file_save();
  }
  std::signal(SIGCHLD, SIG_IGN);
  // A caller that hangs up before its answer is written must cost that
  // answer only: the write fails with EPIPE instead of ending the daemon.
  std::signal(SIGPIPE, SIG_IGN);

  svc_run();
  syslog(LOG_ERR, "run_svc returned unexpectedly");
  std::abort();
}
