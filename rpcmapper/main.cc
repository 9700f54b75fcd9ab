// slotkeeper: the ONC RPC port mapper daemon.  Start-up binds UDP and TCP
// port 111, records the daemon's own two mappings, drops root and hands
// control to the RPC library's service loop.
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "slotkeeper.h"

#include <rpc/rpc_com.h>
#include <rpc/svc_dg.h>

namespace {

constexpr unsigned long PORT_MAPPER_PROGRAM = 100000;
constexpr unsigned long PORT_MAPPER_VERSION = 2;
constexpr unsigned short PORT_MAPPER_PORT = 111;
constexpr unsigned int TCP_SEND_SIZE = 400;

// Largest TCP record accepted.  Connections are read without blocking, so a
// client that sends half a record (or nothing) cannot stall the daemon, and
// a record announced larger than this closes its connection.  The receive
// buffer holds a whole record: libtirpc's non-blocking reader loops without
// waiting on a partly received record that outgrew its buffer.
constexpr int TCP_MAX_RECORD = 16384;

void usage(const char* program) {
  std::fprintf(stderr, "usage: %s [-dv]\n", program);
  std::fprintf(stderr, "-d: debugging mode\n");
  std::fprintf(stderr, "-v: verbose logging\n");
  std::exit(1);
}

void flip_verbose(int signal_number) {
  std::signal(signal_number, flip_verbose);
  verbose_log = verbose_log ? 0 : 1;
}

enum class bind_failure { none, create, bind };

// A fresh socket of the given type bound to port 111 on every local IPv4
// address, or -1 with the failing step; errno still tells why.
int bind_port_mapper_socket(int type, int protocol, bind_failure* failure) {
  int sock = socket(AF_INET, type, protocol);
  if (sock < 0) {
    *failure = bind_failure::create;
    return -1;
  }
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(PORT_MAPPER_PORT);
  if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    int saved_errno = errno;
    close(sock);
    errno = saved_errno;
    *failure = bind_failure::bind;
    return -1;
  }
  *failure = bind_failure::none;
  return sock;
}

// libtirpc decodes a datagram's arguments from its whole receive buffer, so
// a truncated request would be completed with bytes left over from earlier
// ones.  The transport's receive step is wrapped so that decoding ends where
// the datagram ends, and short arguments get GARBAGE_ARGS; the stream gets
// the whole buffer back before the next receive and before each reply, which
// is encoded into the same buffer.
std::remove_cv_t<std::remove_pointer_t<decltype(SVCXPRT::xp_ops)>>
    bounded_udp_ops;
bool_t (*library_udp_recv)(SVCXPRT*, rpc_msg*) = nullptr;
bool_t (*library_udp_reply)(SVCXPRT*, rpc_msg*) = nullptr;

// Makes the stream end at `end` bytes from the start of the buffer.
void udp_stream_end(SVCXPRT* transport, size_t end) {
  auto* data = static_cast<svc_dg_data*>(transport->xp_p2);
  XDR* xdrs = &data->su_xdrs;
  u_int position = XDR_GETPOS(xdrs);
  end = std::min(end, data->su_iosz);
  xdrs->x_handy = end > position ? static_cast<u_int>(end - position) : 0;
}

size_t udp_buffer_size(SVCXPRT* transport) {
  return static_cast<svc_dg_data*>(transport->xp_p2)->su_iosz;
}

bool_t bounded_udp_recv(SVCXPRT* transport, rpc_msg* message) {
  ssize_t length =
      recv(transport->xp_fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  udp_stream_end(transport, udp_buffer_size(transport));
  if (!library_udp_recv(transport, message)) return FALSE;
  if (length < 0) return FALSE;
  udp_stream_end(transport, static_cast<size_t>(length));
  return TRUE;
}

bool_t whole_buffer_udp_reply(SVCXPRT* transport, rpc_msg* message) {
  udp_stream_end(transport, udp_buffer_size(transport));
  return library_udp_reply(transport, message);
}

void bound_datagram_decoding(SVCXPRT* transport) {
  bounded_udp_ops = *transport->xp_ops;
  library_udp_recv = bounded_udp_ops.xp_recv;
  bounded_udp_ops.xp_recv = bounded_udp_recv;
  library_udp_reply = bounded_udp_ops.xp_reply;
  bounded_udp_ops.xp_reply = whole_buffer_udp_reply;
  transport->xp_ops = &bounded_udp_ops;
}

// The group is set before the user id, and the supplementary groups are
// dropped, so that nothing of root's identity is left behind.
bool become(uid_t user, gid_t group) {
  return setgroups(0, nullptr) == 0 && setgid(group) == 0 &&
         setuid(user) == 0;
}

void drop_privileges() {
  passwd* rpc_user = getpwnam("rpc");
  bool dropped = false;
  if (rpc_user != nullptr) {
    dropped = become(rpc_user->pw_uid, rpc_user->pw_gid);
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

}  // namespace

int main(int argc, char** argv) {
  int option;
  while ((option = getopt(argc, argv, "dv")) != -1) {
    switch (option) {
      case 'd':
        debug_mode = 1;
        break;
      case 'v':
        verbose_log = 1;
        break;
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
  int udp_socket = bind_port_mapper_socket(SOCK_DGRAM, IPPROTO_UDP, &failure);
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
  if (!mapping_prepend(PORT_MAPPER_PROGRAM, PORT_MAPPER_VERSION, IPPROTO_UDP,
                       PORT_MAPPER_PORT)) {
    syslog(LOG_ERR, "cannot record the port mapper's own mapping: "
                    "out of memory");
    return 1;
  }

  int tcp_socket = bind_port_mapper_socket(SOCK_STREAM, IPPROTO_TCP, &failure);
  if (failure == bind_failure::create) {
    syslog(LOG_ERR, "cannot create tcp socket: %m");
    return 1;
  }
  if (failure == bind_failure::bind) {
    syslog(LOG_ERR, "cannot bind tcp: %m");
    return 1;
  }
  // libtirpc leaves a socket handed to it as it is, unlike the older
  // libraries that listened on it themselves.
  if (listen(tcp_socket, SOMAXCONN) != 0) {
    syslog(LOG_ERR, "cannot listen on tcp: %m");
    return 1;
  }
  int max_record = TCP_MAX_RECORD;
  if (!rpc_control(RPC_SVC_CONNMAXREC_SET, &max_record)) {
    syslog(LOG_ERR, "cannot make tcp connections non-blocking");
    return 1;
  }
  SVCXPRT* tcp_transport =
      svctcp_create(tcp_socket, TCP_SEND_SIZE, TCP_MAX_RECORD);
  if (tcp_transport == nullptr) {
    syslog(LOG_ERR, "couldn't do tcp_create");
    return 1;
  }
  if (!mapping_prepend(PORT_MAPPER_PROGRAM, PORT_MAPPER_VERSION, IPPROTO_TCP,
                       PORT_MAPPER_PORT)) {
    syslog(LOG_ERR, "cannot record the port mapper's own mapping: "
                    "out of memory");
    return 1;
  }

  // Protocol 0: no port mapper is asked to record this service.  The
  // library's program table is shared by all transports, so UDP requests
  // reach serve_request as well.
  if (!svc_register(tcp_transport, PORT_MAPPER_PROGRAM, PORT_MAPPER_VERSION,
                    serve_request, 0)) {
    syslog(LOG_ERR, "cannot register the port mapper program");
    return 1;
  }

  drop_privileges();
  std::signal(SIGCHLD, SIG_IGN);

  svc_run();
  syslog(LOG_ERR, "run_svc returned unexpectedly");
  std::abort();
}
