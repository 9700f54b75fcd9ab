// Garbage must never end the daemon: random datagrams, calls with random or
// cut-off bodies, and TCP records that are random, truncated or announced
// far larger than anything the daemon accepts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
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
}

TEST_F(Fuzz, GarbageDatagramsNeverEndTheDaemon) {
  slotkeeper_daemon daemon;
  std::mt19937 random(0x5107);
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  bind_source_port(sock, source_port::unprivileged);
  sockaddr_in server = port_mapper_address();
  for (int round = 0; round < 2000; ++round) {
    bytes message = garbage_message(random);
    sendto(sock, message.data(), message.size(), 0,
           reinterpret_cast<sockaddr*>(&server), sizeof server);
    if (round % 100 == 0) {
      daemon.collect_output(10);
      usleep(2000);  // let the daemon keep up, so most datagrams arrive
    }
  }
  close(sock);
  expect_still_serving(daemon);
}

TEST_F(Fuzz, GarbageTcpRecordsNeverEndTheDaemon) {
  slotkeeper_daemon daemon;
  std::mt19937 random(0x7c9);
  sockaddr_in server = port_mapper_address();
  std::vector<int> left_open;
  for (int round = 0; round < 300; ++round) {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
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
