// Garbage must never end the daemon: random datagrams, calls with random or
// cut-off bodies, and TCP records that are random, truncated or announced
// far larger than anything the daemon accepts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "harness.h"

namespace {

class Fuzz : public ::testing::Test {
 protected:
  void SetUp() override { enter_private_network(); }
};

using bytes = std::vector<uint8_t>;

void put_word(bytes* out, uint32_t word) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(word >> shift);
}

bytes random_bytes(std::mt19937& random, size_t length) {
  bytes out(length);
  for (uint8_t& byte : out) byte = random() & 0xff;
  return out;
}

// A well-formed call header to the port mapper with a random procedure and
// credential, so that the garbage reaches the procedures' decoders.
bytes call_header(std::mt19937& random) {
  bytes out;
  put_word(&out, random());  // xid
  put_word(&out, 0);         // CALL
  put_word(&out, 2);         // RPC version
  put_word(&out, PMAPPROG);
  put_word(&out, random() % 8 == 0 ? random() % 4 : PMAPVERS);
  put_word(&out, random() % 8);  // procedure, 6 and 7 included
  if (random() % 2) {
    put_word(&out, AUTH_NONE);
    put_word(&out, 0);
  } else {
    bytes body = random_bytes(random, (random() % 100) & ~3u);
    put_word(&out, AUTH_UNIX);
    put_word(&out, body.size());
    out.insert(out.end(), body.begin(), body.end());
  }
  put_word(&out, AUTH_NONE);
  put_word(&out, 0);
  return out;
}

bytes garbage_message(std::mt19937& random) {
  switch (random() % 4) {
    case 0:
      return random_bytes(random, random() % 1500);
    case 1: {
      bytes out = call_header(random);
      bytes tail = random_bytes(random, random() % 64);
      out.insert(out.end(), tail.begin(), tail.end());
      return out;
    }
    case 2: {
      bytes out = call_header(random);
      out.resize(random() % (out.size() + 1));  // cut off anywhere
      return out;
    }
    default: {
      bytes out = call_header(random);
      bytes tail = random_bytes(random, 9000 + random() % 4000);
      out.insert(out.end(), tail.begin(), tail.end());
      return out;
    }
  }
}

sockaddr_in port_mapper_address() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(PMAPPORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

sockaddr_in6 port_mapper_address6() {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(PMAPPORT);
  address.sin6_addr = in6addr_loopback;
  return address;
}

// A socket of the given type to one of the daemon's endpoints, in turn:
// IPv4, IPv6 and (for streams) the local socket.
int endpoint_socket(int type, int turn, sockaddr_storage* server,
                    socklen_t* length) {
  std::memset(server, 0, sizeof *server);
  int which = turn % (type == SOCK_STREAM ? 3 : 2);
  if (which == 0) {
    sockaddr_in inet = port_mapper_address();
    std::memcpy(server, &inet, sizeof inet);
    *length = sizeof inet;
  } else if (which == 1) {
    sockaddr_in6 inet6 = port_mapper_address6();
    std::memcpy(server, &inet6, sizeof inet6);
    *length = sizeof inet6;
  } else {
    auto* local = reinterpret_cast<sockaddr_un*>(server);
    local->sun_family = AF_LOCAL;
    std::strcpy(local->sun_path, _PATH_RPCBINDSOCK);
    *length = sizeof *local;
  }
  return socket(server->ss_family, type, 0);
}

void expect_still_serving(slotkeeper_daemon& daemon) {
  ASSERT_TRUE(daemon.running()) << daemon.error_text;
  for (int protocol : {IPPROTO_UDP, IPPROTO_TCP}) {
    SCOPED_TRACE(protocol == IPPROTO_UDP ? "over UDP" : "over TCP");
    pmap_client client(protocol, source_port::unprivileged);
    unsigned long port = 0;
    clnt_stat status = pmap_request(client.client, PMAPPROC_GETPORT,
                                    pmap{PMAPPROG, PMAPVERS, 17, 0}, &port);
    EXPECT_EQ(status, RPC_SUCCESS) << clnt_sperrno(status);
    EXPECT_EQ(port, 111u);
  }
  for (const char* netid : {"udp6", "tcp6", "local"}) {
    SCOPED_TRACE(netid);
    rpcbind_client client(netid, RPCBVERS4);
    EXPECT_EQ(rpcb_lookup(client.client, RPCBPROC_GETADDR, PMAPPROG, RPCBVERS4,
                          "local"),
              _PATH_RPCBINDSOCK);
  }
}

TEST_F(Fuzz, GarbageDatagramsNeverEndTheDaemon) {
  slotkeeper_daemon daemon;
  std::mt19937 random(0x5107);
  sockaddr_storage servers[2];
  socklen_t lengths[2];
  int socks[2] = {endpoint_socket(SOCK_DGRAM, 0, &servers[0], &lengths[0]),
                  endpoint_socket(SOCK_DGRAM, 1, &servers[1], &lengths[1])};
  for (int round = 0; round < 2000; ++round) {
    bytes message = garbage_message(random);
    int turn = round % 2;
    sendto(socks[turn], message.data(), message.size(), 0,
           reinterpret_cast<sockaddr*>(&servers[turn]), lengths[turn]);
    if (round % 100 == 0) {
      daemon.collect_output(10);
      usleep(2000);  // let the daemon keep up, so most datagrams arrive
    }
  }
  close(socks[0]);
  close(socks[1]);
  expect_still_serving(daemon);
}

TEST_F(Fuzz, GarbageStreamRecordsNeverEndTheDaemon) {
  slotkeeper_daemon daemon;
  std::mt19937 random(0x7c9);
  std::vector<int> left_open;
  for (int round = 0; round < 300; ++round) {
    sockaddr_storage server;
    socklen_t length;
    int sock = endpoint_socket(SOCK_STREAM, round / 5, &server, &length);
    ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&server), length), 0)
        << "round " << round << ": " << strerror(errno) << "; exit status "
        << daemon.exit_status(100);
    bytes stream;
    switch (round % 5) {
      case 0:  // random bytes, record marks included
        stream = random_bytes(random, random() % 2000);
        break;
      case 1: {  // a whole record holding a call with a random body
        bytes body = garbage_message(random);
        put_word(&stream, 0x80000000u | body.size());
        stream.insert(stream.end(), body.begin(), body.end());
        break;
      }
      case 2: {  // announced far larger than what follows, or than allowed
        const uint32_t lengths[] = {0x7fffffffu, 0xffffffffu, 0x80100000u,
                                    0x80004000u, 0x00010000u};
        put_word(&stream, lengths[random() % 5]);
        bytes body = random_bytes(random, random() % 600);
        stream.insert(stream.end(), body.begin(), body.end());
        break;
      }
      case 3: {  // many small fragments that never reach a last one
        for (int i = 0; i < 200; ++i) {
          put_word(&stream, 8);
          bytes body = random_bytes(random, 8);
          stream.insert(stream.end(), body.begin(), body.end());
        }
        break;
      }
      default: {  // a call cut off inside its record
        bytes body = call_header(random);
        put_word(&stream, 0x80000000u | (body.size() + 16));
        stream.insert(stream.end(), body.begin(), body.end());
        stream.resize(random() % (stream.size() + 1));
        break;
      }
    }
    ssize_t ignored = send(sock, stream.data(), stream.size(), MSG_NOSIGNAL);
    (void)ignored;
    if (round % 7 == 0)
      left_open.push_back(sock);  // neither finished nor closed
    else
      close(sock);
    if (round % 20 == 0) daemon.collect_output(10);
  }
  expect_still_serving(daemon);
  for (int sock : left_open) close(sock);
  expect_still_serving(daemon);
}

}  // namespace
