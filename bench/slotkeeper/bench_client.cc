// Load generator for the slotkeeper benchmark, and the trivial responder
// that gives its floor.
//
//   bench_client respond PORT
//       answers every datagram on 127.0.0.1:PORT with an accepted RPC reply
//       carrying the port 111: the least work an RPC answer can cost.
//   bench_client getport PORT CALLS CLIENTS
//       CALLS GETPORT calls for 100000/2/UDP to 127.0.0.1:PORT, shared out
//       over CLIENTS concurrent clients (threads, one socket each).
//   bench_client setunset PAIRS
//       PAIRS SET/UNSET pairs against the port mapper on 127.0.0.1:111.
//   bench_client respond-address PORT | respond-local PATH
//       trivial responders for version 4 GETADDR: every call is answered
//       with the universal address "127.0.0.1.0.111", over UDP on
//       127.0.0.1:PORT or over a local stream socket at PATH.
//   bench_client getaddr udp PORT CALLS | getaddr local PATH CALLS
//       CALLS version 4 GETADDR calls for 100000/4/udp, over UDP or over the
//       local stream socket.
// Each load mode prints: calls answered unanswered wrong seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <rpc/pmap_prot.h>
#include <rpc/rpcb_prot.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

template <typename Routine>
xdrproc_t as_xdrproc(Routine routine) {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(routine));
}

sockaddr_in loopback(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Answers every datagram on 127.0.0.1:PORT with `reply`, its first word
// replaced by the request's xid.
[[noreturn]] void respond_udp(unsigned short port, std::vector<uint32_t> reply) {
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address = loopback(port);
  if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    perror("bind");
    exit(1);
  }
  char request[9000];
  for (;;) {
    sockaddr_in caller;
    socklen_t length = sizeof caller;
    ssize_t got = recvfrom(sock, request, sizeof request, 0,
                           reinterpret_cast<sockaddr*>(&caller), &length);
    if (got < 4) continue;
    std::memcpy(&reply[0], request, 4);
    sendto(sock, reply.data(), reply.size() * 4, 0,
           reinterpret_cast<sockaddr*>(&caller), length);
  }
}

// xid, REPLY, MSG_ACCEPTED, AUTH_NONE verifier, SUCCESS, port 111.
std::vector<uint32_t> port_reply() {
  return {0, htonl(1), 0, 0, 0, 0, htonl(111)};
}

constexpr char SELF_ADDRESS[] = "127.0.0.1.0.111";

// An accepted reply carrying SELF_ADDRESS as an XDR string, for the xid in
// the first four bytes of `reply`.
std::vector<uint32_t> address_reply() {
  std::vector<uint32_t> reply = {0, htonl(1), 0, 0, 0, 0,
                                 htonl(sizeof SELF_ADDRESS - 1)};
  char padded[16] = {};
  std::memcpy(padded, SELF_ADDRESS, sizeof SELF_ADDRESS - 1);
  for (int i = 0; i < 4; ++i) {
    uint32_t word;
    std::memcpy(&word, padded + 4 * i, 4);
    reply.push_back(word);
  }
  return reply;
}

bool read_all(int fd, void* buffer, size_t length) {
  auto* bytes = static_cast<char*>(buffer);
  while (length > 0) {
    ssize_t got = read(fd, bytes, length);
    if (got <= 0) return false;
    bytes += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

// One connection at a time, one record per call, answered in one record.
[[noreturn]] void respond_local(const char* path) {
  int sock = socket(AF_LOCAL, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_LOCAL;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  unlink(path);
  if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(sock, 16) != 0) {
    perror("bind");
    exit(1);
  }
  std::vector<uint32_t> body = address_reply();
  std::vector<uint32_t> reply = {htonl(0x80000000u | (body.size() * 4))};
  reply.insert(reply.end(), body.begin(), body.end());
  char request[9000];
  for (;;) {
    int connection = accept(sock, nullptr, nullptr);
    uint32_t mark;
    while (read_all(connection, &mark, 4)) {
      uint32_t length = ntohl(mark) & 0x7fffffffu;
      if (length < 4 || length > sizeof request ||
          !read_all(connection, request, length))
        break;
      std::memcpy(&reply[1], request, 4);
      if (write(connection, reply.data(), reply.size() * 4) < 0) break;
    }
    close(connection);
  }
}

struct tally {
  std::atomic<long> answered{0}, unanswered{0}, wrong{0};
};

CLIENT* udp_client(unsigned short port, int* sock) {
  sockaddr_in server = loopback(port);
  *sock = RPC_ANYSOCK;
  CLIENT* client = clntudp_create(&server, PMAPPROG, PMAPVERS,
                                  timeval{0, 200000}, sock);
  if (client == nullptr) {
    clnt_pcreateerror("bench_client");
    exit(1);
  }
  return client;
}

unsigned long call(CLIENT* client, unsigned long procedure, pmap mapping,
                   tally* counts) {
  unsigned long answer = 0;
  timeval timeout = {5, 0};
  clnt_stat status = clnt_call(client, procedure, as_xdrproc(xdr_pmap),
                               reinterpret_cast<char*>(&mapping),
                               as_xdrproc(xdr_u_long),
                               reinterpret_cast<char*>(&answer), timeout);
  if (status == RPC_SUCCESS)
    ++counts->answered;
  else
    ++counts->unanswered;
  return answer;
}

void getport_load(unsigned short port, long calls, tally* counts) {
  int sock;
  CLIENT* client = udp_client(port, &sock);
  for (long i = 0; i < calls; ++i)
    if (call(client, PMAPPROC_GETPORT, pmap{PMAPPROG, PMAPVERS, 17, 0},
             counts) != 111)
      ++counts->wrong;
  clnt_destroy(client);
  close(sock);
}

void setunset_load(long pairs, tally* counts) {
  int sock;
  CLIENT* client = udp_client(PMAPPORT, &sock);
  for (long i = 0; i < pairs; ++i) {
    pmap mapping{400000ul + static_cast<unsigned long>(i % 1000), 1, 17,
                 5000ul + static_cast<unsigned long>(i % 1000)};
    if (call(client, PMAPPROC_SET, mapping, counts) != 1) ++counts->wrong;
    if (call(client, PMAPPROC_UNSET, mapping, counts) != 1) ++counts->wrong;
  }
  clnt_destroy(client);
  close(sock);
}

CLIENT* local_client(const char* path) {
  int sock = socket(AF_LOCAL, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_LOCAL;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address)) {
    perror("connect");
    exit(1);
  }
  netbuf server{sizeof address, sizeof address, &address};
  CLIENT* client = clnt_vc_create(sock, &server, PMAPPROG, RPCBVERS4, 0, 0);
  if (client == nullptr) {
    clnt_pcreateerror("bench_client");
    exit(1);
  }
  clnt_control(client, CLSET_FD_CLOSE, nullptr);
  return client;
}

void getaddr_load(CLIENT* client, long calls, tally* counts) {
  char netid[] = "udp";
  char empty[] = "";
  rpcb query{PMAPPROG, RPCBVERS4, netid, empty, empty};
  for (long i = 0; i < calls; ++i) {
    char* answer = nullptr;
    timeval timeout = {5, 0};
    clnt_stat status = clnt_call(client, RPCBPROC_GETADDR, as_xdrproc(xdr_rpcb),
                                 reinterpret_cast<char*>(&query),
                                 as_xdrproc(xdr_wrapstring),
                                 reinterpret_cast<char*>(&answer), timeout);
    if (status != RPC_SUCCESS) {
      ++counts->unanswered;
      continue;
    }
    ++counts->answered;
    if (answer == nullptr || std::strcmp(answer, SELF_ADDRESS) != 0)
      ++counts->wrong;
    xdr_free(as_xdrproc(xdr_wrapstring), reinterpret_cast<char*>(&answer));
  }
  clnt_destroy(client);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "respond") == 0)
    respond_udp(atoi(argv[2]), port_reply());
  if (argc >= 3 && std::strcmp(argv[1], "respond-address") == 0)
    respond_udp(atoi(argv[2]), address_reply());
  if (argc >= 3 && std::strcmp(argv[1], "respond-local") == 0)
    respond_local(argv[2]);

  tally counts;
  auto start = std::chrono::steady_clock::now();
  if (argc == 5 && std::strcmp(argv[1], "getport") == 0) {
    unsigned short port = atoi(argv[2]);
    long calls = atol(argv[3]);
    int clients = atoi(argv[4]);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      long share = calls / clients + (c < calls % clients ? 1 : 0);
      threads.emplace_back(getport_load, port, share, &counts);
    }
    for (std::thread& thread : threads) thread.join();
  } else if (argc == 5 && std::strcmp(argv[1], "getaddr") == 0) {
    CLIENT* client = nullptr;
    int sock = -1;
    if (std::strcmp(argv[2], "local") == 0) {
      client = local_client(argv[3]);
    } else {
      sockaddr_in server = loopback(atoi(argv[3]));
      sock = RPC_ANYSOCK;
      client = clntudp_create(&server, PMAPPROG, RPCBVERS4, timeval{0, 200000},
                              &sock);
      if (client == nullptr) {
        clnt_pcreateerror("bench_client");
        return 1;
      }
    }
    getaddr_load(client, atol(argv[4]), &counts);
    if (sock >= 0) close(sock);
  } else if (argc == 3 && std::strcmp(argv[1], "setunset") == 0) {
    setunset_load(atol(argv[2]), &counts);
  } else {
    fprintf(stderr,
            "usage: bench_client respond PORT | respond-address PORT | "
            "respond-local PATH | getport PORT CALLS CLIENTS | "
            "getaddr udp PORT CALLS | getaddr local PATH CALLS | "
            "setunset PAIRS\n");
    return 2;
  }
  double seconds = std::chrono::duration<double>(
                       std::chrono::steady_clock::now() - start)
                       .count();
  printf("%ld %ld %ld %ld %.3f\n", counts.answered + counts.unanswered,
         counts.answered.load(), counts.unanswered.load(), counts.wrong.load(),
         seconds);
  return 0;
}
