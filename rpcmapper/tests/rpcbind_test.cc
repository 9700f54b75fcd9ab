// Versions 3 and 4 of the port mapper as clients see them: every procedure
// over every endpoint, the version 2 and version 4 views of one table,
// owners, and forwarded calls.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netconfig.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "harness.h"

namespace {

class Rpcbind : public ::testing::Test {
 protected:
  void SetUp() override { enter_private_network(); }
};

constexpr unsigned long PROGRAM = 300400;  // not in the RPC database

// Sends a procedure with no arguments and no results, with a 3-second timeout, and returns only
// the call status.
clnt_stat call_void(CLIENT* client, unsigned long procedure) {
  return clnt_call(client, procedure, as_test_xdrproc(xdr_void), nullptr,
                   as_test_xdrproc(xdr_void), nullptr, wait_time(3));
}

// UADDR2TADDR: the address bytes answered.
std::string uaddr_to_taddr(CLIENT* client, const std::string& uaddr) {
  // xdr_wrapstring needs a non-const char**, so it is handed a pointer into a private copy of the
  // string.
  std::string copy = uaddr;
  char* argument = copy.data();
  // Starting from a null buffer lets decoding allocate the answer bytes, which are freed below
  // with free.
  netbuf result{0, 0, nullptr};
  clnt_stat status = clnt_call(
      client, RPCBPROC_UADDR2TADDR, as_test_xdrproc(xdr_wrapstring),
      reinterpret_cast<char*>(&argument), as_test_xdrproc(xdr_netbuf),
      reinterpret_cast<char*>(&result), wait_time(3));
  EXPECT_EQ(status, RPC_SUCCESS) << clnt_sperrno(status);
  std::string bytes(static_cast<char*>(result.buf), result.len);
  free(result.buf);
  return bytes;
}

// TADDR2UADDR: the universal address answered.
std::string taddr_to_uaddr(CLIENT* client, std::string bytes) {
  // The length and the maximum length are both the byte count; the buffer points into the by-value
  // copy, which outlives the call.
  netbuf argument{static_cast<unsigned>(bytes.size()),
                  static_cast<unsigned>(bytes.size()), bytes.data()};
  char* result = nullptr;
  clnt_stat status = clnt_call(
      client, RPCBPROC_TADDR2UADDR, as_test_xdrproc(xdr_netbuf),
      reinterpret_cast<char*>(&argument), as_test_xdrproc(xdr_wrapstring),
      reinterpret_cast<char*>(&result), wait_time(3));
  EXPECT_EQ(status, RPC_SUCCESS) << clnt_sperrno(status);
  // A null answer becomes "(none)", so a test can tell it apart from an empty universal address.
  std::string text = result != nullptr ? result : "(none)";
  // xdr_free releases the string that decoding allocated and leaves result null.
  xdr_free(as_test_xdrproc(xdr_wrapstring), reinterpret_cast<char*>(&result));
  return text;
}

// One GETADDRLIST entry flattened into owned strings, so results can be compared with == after the
// reply is freed.
struct address_entry {
  std::string address, netid, family, protocol;
  unsigned semantics;
  bool operator==(const address_entry&) const = default;
};

std::vector<address_entry> address_list(CLIENT* client, unsigned long program,
                                        unsigned long version) {
  // Netid, address and owner in the request are all empty; only program and version select the
  // entries.
  char empty[] = "";
  rpcb argument{static_cast<rpcprog_t>(program),
                static_cast<rpcvers_t>(version), empty, empty, empty};
  rpcb_entry_list_ptr list = nullptr;
  clnt_stat status = clnt_call(
      client, RPCBPROC_GETADDRLIST, as_test_xdrproc(xdr_rpcb),
      reinterpret_cast<char*>(&argument),
      as_test_xdrproc(xdr_rpcb_entry_list_ptr),
      reinterpret_cast<char*>(&list), wait_time(3));
  EXPECT_EQ(status, RPC_SUCCESS) << clnt_sperrno(status);
  std::vector<address_entry> entries;
  // The reply is a singly linked list, copied in order before the whole list is released at once
  // by xdr_free.
  for (rpcb_entry_list_ptr entry = list; entry != nullptr;
       entry = entry->rpcb_entry_next) {
    const rpcb_entry& map = entry->rpcb_entry_map;
    entries.push_back({map.r_maddr, map.r_nc_netid, map.r_nc_protofmly,
                       map.r_nc_proto, map.r_nc_semantics});
  }
  xdr_free(as_test_xdrproc(xdr_rpcb_entry_list_ptr),
           reinterpret_cast<char*>(&list));
  return entries;
}

// The transport's own universal address form and socket address bytes.
struct transport_form {
  std::string uaddr;
  std::string taddr;
  std::string not_an_address;
};

// The three strings describe the same endpoint in one address family: the universal address, the
// raw socket address bytes, and a malformed universal address.
transport_form form_of(const std::string& netid) {
  sockaddr_storage storage{};
  size_t length = 0;
  std::string uaddr, bad;
  if (netid == "local") {
    auto* local = reinterpret_cast<sockaddr_un*>(&storage);
    local->sun_family = AF_LOCAL;
    std::strcpy(local->sun_path, "/run/some.sock");
    // The length counts the path's terminating NUL, so TADDR2UADDR must stop at it to give back
    // the bare path.
    length = offsetof(sockaddr_un, sun_path) + std::strlen(local->sun_path) + 1;
    uaddr = "/run/some.sock";
    bad = "";
  } else if (netid.back() == '6') {
    auto* inet6 = reinterpret_cast<sockaddr_in6*>(&storage);
    inet6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::7", &inet6->sin6_addr);
    // Port 2049 is 8 × 256 + 1, which is why the universal address ends in ".8.1".
    inet6->sin6_port = htons(2049);
    length = sizeof *inet6;
    uaddr = "2001:db8::7.8.1";
    // 256 cannot be a port byte, so this address is rejected even though its form is otherwise
    // right.
    bad = "2001:db8::7.256.1";
  } else {
    auto* inet = reinterpret_cast<sockaddr_in*>(&storage);
    inet->sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.7", &inet->sin_addr);
    inet->sin_port = htons(2049);
    length = sizeof *inet;
    uaddr = "192.0.2.7.8.1";
    // Only one port byte follows the host, so this cannot be split into host and port.
    bad = "192.0.2.7.8";
  }
  // The taddr is the raw sockaddr bytes, cut to the family's length rather than the full
  // sockaddr_storage.
  return {uaddr, std::string(reinterpret_cast<char*>(&storage), length), bad};
}

TEST_F(Rpcbind, EveryProcedureOverEveryTransport) {
  slotkeeper_daemon daemon;
  unsigned long program = PROGRAM;
  for (const char* netid : {"udp", "tcp", "udp6", "tcp6", "local"}) {
    for (unsigned long version : {RPCBVERS, RPCBVERS4}) {
      SCOPED_TRACE(std::string(netid) + " version " + std::to_string(version));
      rpcbind_client rpcb(netid, version);
      CLIENT* client = rpcb.client;
      // Each netid and version pair registers a fresh program, 300401 through 300410, so no pass
      // sees another pass's records.
      ++program;
      EXPECT_EQ(call_void(client, NULLPROC), RPC_SUCCESS);

      // Over the local socket the test's uid 0 is the superuser; over
      // loopback from an ephemeral port the owner is unknown.
      std::string owner =
          std::string(netid) == "local" ? "superuser" : "unknown";
      rpcb_record udp{program, 1, "udp", "0.0.0.0.8.1", "claimed"};
      rpcb_record local{program, 1, "local", "/run/service.sock", ""};
      EXPECT_TRUE(rpcb_change(client, RPCBPROC_SET, udp));
      EXPECT_TRUE(rpcb_change(client, RPCBPROC_SET, local));
      EXPECT_FALSE(rpcb_change(client, RPCBPROC_SET,
                               {program, 1, "udp", "0.0.0.0.8.2", ""}))
          << "a taken program, version and network id";
      // Version 2 is free, so this SET fails only because its address cannot be parsed.
      EXPECT_FALSE(rpcb_change(client, RPCBPROC_SET,
                               {program, 2, "udp", "not an address", ""}));
      std::vector<rpcb_record> mine;
      // The dump also holds the daemon's own entries, so only this pass's program is compared.
      for (const rpcb_record& record : rpcb_dump_table(client))
        if (record.program == program) mine.push_back(record);
      udp.owner = local.owner = owner;
      EXPECT_EQ(mine, (std::vector<rpcb_record>{udp, local})) << describe(mine);

      // A wildcard registration answers with the address the caller
      // reached: loopback, in the registration's family.
      EXPECT_EQ(rpcb_lookup(client, RPCBPROC_GETADDR, program, 1, "udp"),
                "127.0.0.1.8.1");
      EXPECT_EQ(rpcb_lookup(client, RPCBPROC_GETADDR, program, 1, "local"),
                "/run/service.sock");
      // Nothing is registered on tcp, and a failed lookup answers an empty address rather than an
      // error.
      EXPECT_EQ(rpcb_lookup(client, RPCBPROC_GETADDR, program, 1, "tcp"), "");
      if (version == RPCBVERS4) {
        EXPECT_EQ(rpcb_lookup(client, RPCBPROC_GETADDR, program, 5, "udp"),
                  "127.0.0.1.8.1")
            << "GETADDR answers another version";
        EXPECT_EQ(rpcb_lookup(client, RPCBPROC_GETVERSADDR, program, 5, "udp"),
                  "")
            << "GETVERSADDR answers only the version asked";
        EXPECT_EQ(rpcb_lookup(client, RPCBPROC_GETVERSADDR, program, 1, "udp"),
                  "127.0.0.1.8.1");
        std::vector<address_entry> expected = {
            {"127.0.0.1.8.1", "udp", NC_INET, NC_UDP, NC_TPI_CLTS},
            {"/run/service.sock", "local", NC_LOOPBACK, NC_NOPROTO,
             NC_TPI_COTS_ORD}};
        // The udp entry's wildcard host is replaced by loopback here too, while the local path is
        // given back unchanged.
        EXPECT_EQ(address_list(client, program, 1), expected);
        EXPECT_EQ(address_list(client, program, 2),
                  std::vector<address_entry>{});
        rpcb_stat_byvers statistics;
        // The counters are zeroed so that decoding allocates the per-version lists, which xdr_free
        // releases afterwards.
        std::memset(&statistics, 0, sizeof statistics);
        EXPECT_EQ(clnt_call(client, RPCBPROC_GETSTAT, as_test_xdrproc(xdr_void),
                            nullptr, as_test_xdrproc(xdr_rpcb_stat_byvers),
                            reinterpret_cast<char*>(statistics), wait_time(3)),
                  RPC_SUCCESS);
        // The GETSTAT call being answered is already counted in its own reply.
        EXPECT_GT(statistics[RPCBVERS_4_STAT].info[RPCBPROC_GETSTAT], 0);
        xdr_free(as_test_xdrproc(xdr_rpcb_stat_byvers),
                 reinterpret_cast<char*>(statistics));
      }

      unsigned now = 0;
      EXPECT_EQ(clnt_call(client, RPCBPROC_GETTIME, as_test_xdrproc(xdr_void),
                          nullptr, as_test_xdrproc(xdr_u_int),
                          reinterpret_cast<char*>(&now), wait_time(3)),
                RPC_SUCCESS);
      // The daemon's clock may not be ahead of the test's clock and may lag it by at most 5
      // seconds.
      EXPECT_LE(static_cast<time_t>(now), time(nullptr));
      EXPECT_GE(static_cast<time_t>(now), time(nullptr) - 5);

      transport_form form = form_of(netid);
      EXPECT_EQ(uaddr_to_taddr(client, form.uaddr), form.taddr);
      // A malformed universal address still gets RPC_SUCCESS, with empty address bytes.
      EXPECT_EQ(uaddr_to_taddr(client, form.not_an_address), "");
      EXPECT_EQ(taddr_to_uaddr(client, form.taddr), form.uaddr);
      EXPECT_EQ(taddr_to_uaddr(client, "\x01"), "");

      EXPECT_TRUE(rpcb_change(client, RPCBPROC_UNSET, {program, 1, "", "", ""}))
          << "an empty network id unsets every transport";
      EXPECT_EQ(rpcb_lookup(client, RPCBPROC_GETADDR, program, 1, "udp"), "");
      // The first UNSET removed everything for version 1, so a repeat finds nothing and fails.
      EXPECT_FALSE(rpcb_change(client, RPCBPROC_UNSET, {program, 1, "", "", ""}));

      // The highest procedure is 12 in version 4 and 8 in version 3, so 13 and 9 are the first
      // numbers past each.
      EXPECT_EQ(call_void(client, version == RPCBVERS4 ? 13 : 9),
                RPC_PROCUNAVAIL);
    }
  }
  // The daemon must still be running after every malformed and refused request above.
  EXPECT_TRUE(daemon.running());
}

TEST_F(Rpcbind, Version2AndVersion4SeeTheSameTable) {
  slotkeeper_daemon daemon;
  rpcbind_client v4("local", RPCBVERS4);
  pmap_client v2(IPPROTO_UDP, source_port::privileged);

  // ".8.1" is port 2049, so this udp record is what version 2 sees as protocol 17, port 2049.
  ASSERT_TRUE(rpcb_change(v4.client, RPCBPROC_SET,
                          {PROGRAM, 1, "udp", "0.0.0.0.8.1", ""}));
  // tcp6 has no version 2 protocol number, so this record never appears in the version 2 dump
  // below.
  ASSERT_TRUE(rpcb_change(v4.client, RPCBPROC_SET,
                          {PROGRAM, 1, "tcp6", "::.8.2", ""}));
  ASSERT_EQ(ask_mapper(v2.client, PMAPPROC_SET, pmap{PROGRAM, 2, 6, 3000}), 1u);
  EXPECT_EQ(ask_mapper(v2.client, PMAPPROC_SET, pmap{PROGRAM, 1, 17, 2049}), 1u)
      << "a repeat of a version 4 registration is harmless";
  EXPECT_EQ(ask_mapper(v2.client, PMAPPROC_SET, pmap{PROGRAM, 3, 99, 3000}), 0u)
      << "version 2 cannot name a transport without a network id";

  std::vector<pmap> expected = self_entries();
  expected.push_back({PROGRAM, 1, 17, 2049});
  expected.push_back({PROGRAM, 2, 6, 3000});
  // The version 2 dump lists the udp record from version 4 and the tcp record from version 2, and
  // leaves out tcp6.
  std::vector<pmap> seen = dump_table(v2.client);
  EXPECT_EQ(seen, expected) << describe(seen);
  EXPECT_EQ(ask_mapper(v2.client, PMAPPROC_GETPORT, pmap{PROGRAM, 1, 17, 0}), 2049u);

  std::vector<rpcb_record> mine;
  for (const rpcb_record& record : rpcb_dump_table(v4.client))
    if (record.program == PROGRAM) mine.push_back(record);
  // Every owner is "superuser": the version 4 client is uid 0 over the local socket, and the
  // version 2 client uses a privileged port.
  std::vector<rpcb_record> expected4 = {
      {PROGRAM, 1, "udp", "0.0.0.0.8.1", "superuser"},
      {PROGRAM, 1, "tcp6", "::.8.2", "superuser"},
      {PROGRAM, 2, "tcp", "0.0.0.0.11.184", "superuser"}};
  EXPECT_EQ(mine, expected4) << describe(mine);

  // Version 2's UNSET removes what version 2 sees, the TCP and UDP entries.
  EXPECT_EQ(ask_mapper(v2.client, PMAPPROC_UNSET, pmap{PROGRAM, 1, 0, 0}), 1u);
  mine.clear();
  for (const rpcb_record& record : rpcb_dump_table(v4.client))
    if (record.program == PROGRAM) mine.push_back(record);
  EXPECT_EQ(mine, (std::vector<rpcb_record>{expected4[1], expected4[2]}))
      << describe(mine);
}

TEST_F(Rpcbind, OwnersDecideWhoMayUnset) {
  slotkeeper_daemon daemon;
  const uid_t alice = 12345, bob = 12346;
  // ".39.16" is port 10000 (39 × 256 + 16), which is above 1024 and so open to an ordinary uid.
  rpcb_record service{PROGRAM, 1, "tcp", "0.0.0.0.39.16", "superuser"};
  ASSERT_EQ(change_as({alice}, RPCBVERS4, RPCBPROC_SET, service), 1);
  // ".3.32" is port 800 (3 × 256 + 32), so the SET from uid 12345 is refused.
  EXPECT_EQ(change_as({alice}, RPCBVERS4, RPCBPROC_SET,
                      {PROGRAM + 1, 1, "tcp", "0.0.0.0.3.32", ""}),
            0)
      << "a port below 1024 is the superuser's";

  rpcbind_client root("local", RPCBVERS4);
  std::vector<rpcb_record> mine;
  // The filter is >= PROGRAM, so the refused PROGRAM + 1 would show up if it had been stored.
  for (const rpcb_record& record : rpcb_dump_table(root.client))
    if (record.program >= PROGRAM) mine.push_back(record);
  service.owner = "12345";  // what the kernel says, not what was claimed
  EXPECT_EQ(mine, std::vector<rpcb_record>{service}) << describe(mine);

  // Uid 12346 does not own the 12345 entry, so the UNSET removes nothing.
  EXPECT_EQ(change_as({bob}, RPCBVERS4, RPCBPROC_UNSET, {PROGRAM, 1, "", "", ""}), 0);
  {
    pmap_client unprivileged(IPPROTO_UDP, source_port::unprivileged,
                             LOCAL_ADDRESS, nullptr, RPCBVERS4);
    EXPECT_FALSE(rpcb_change(unprivileged.client, RPCBPROC_UNSET,
                             {PROGRAM, 1, "tcp", "", ""}))
        << "an unknown owner over loopback removes only unknown entries";
  }
  // The lookup over the local socket still finds the entry, so both refused UNSETs above really
  // kept it.
  EXPECT_EQ(rpcb_lookup(root.client, RPCBPROC_GETADDR, PROGRAM, 1, "tcp"),
            "127.0.0.1.39.16");
  // Only the owning uid, 12345, may remove the entry without being the superuser.
  EXPECT_EQ(change_as({alice}, RPCBVERS4, RPCBPROC_UNSET, {PROGRAM, 1, "", "", ""}), 1);
  EXPECT_EQ(rpcb_lookup(root.client, RPCBPROC_GETADDR, PROGRAM, 1, "tcp"), "");

  // The superuser, by uid 0 or by a privileged port over loopback, removes
  // any owner's entries.
  ASSERT_EQ(change_as({alice}, RPCBVERS4, RPCBPROC_SET, service), 1);
  ASSERT_EQ(change_as({bob}, RPCBVERS4, RPCBPROC_SET, {PROGRAM, 1, "udp", "0.0.0.0.39.16", ""}), 1);
  // A TCP client from a privileged port over loopback counts as the superuser for UNSET.
  pmap_client privileged(IPPROTO_TCP, source_port::privileged, LOCAL_ADDRESS,
                         nullptr, RPCBVERS4);
  EXPECT_TRUE(rpcb_change(privileged.client, RPCBPROC_UNSET,
                          {PROGRAM, 1, "", "", ""}));
  EXPECT_EQ(rpcb_lookup(root.client, RPCBPROC_GETADDR, PROGRAM, 1, "tcp"), "");
  EXPECT_EQ(rpcb_lookup(root.client, RPCBPROC_GETADDR, PROGRAM, 1, "udp"), "");
}

TEST_F(Rpcbind, AnotherHostGetsTheAddressItReachedWithinTheHostTables) {
  remote_host remote;
  // Each case gives the first host table a different set of permitted remote addresses; the second
  // table is the same in every case.
  struct {
    const char* name;
    std::string allow;
    bool ipv4_permitted, ipv6_permitted;
  } cases[] = {
      {"both addresses permitted", "slotkeeper: 192.0.2.2 [2001:db8::2]\n",
       true, true},
      {"the IPv6 address denied", "slotkeeper: 192.0.2.2\n", true, false},
      {"the IPv4 address denied", "slotkeeper: [2001:db8::]/64\n", false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_options options;
    options.etc_files = host_tables(c.allow, "slotkeeper: ALL\n", "");
    slotkeeper_daemon daemon(options);
    rpcbind_client local("local", RPCBVERS4);
    // Three of the records use wildcard hosts, which are answered with the address the remote
    // reached; the tcp6 record names a fixed host.
    for (const rpcb_record& record :
         {rpcb_record{PROGRAM, 1, "udp", "0.0.0.0.8.1", ""},
          rpcb_record{PROGRAM, 1, "tcp", "0.0.0.0.8.1", ""},
          rpcb_record{PROGRAM, 1, "udp6", "::.8.1", ""},
          rpcb_record{PROGRAM, 1, "tcp6", "2001:db8::1.8.3", ""}})
      ASSERT_TRUE(rpcb_change(local.client, RPCBPROC_SET, record));

    struct {
      const char* over;
      const char* netid;
      bool permitted;
      // The address a permitted remote host should receive: the daemon's address on the link it
      // used.
      const char* expected;
    } lookups[] = {
        {"udp", "udp", c.ipv4_permitted, "192.0.2.1.8.1"},
        {"tcp", "tcp", c.ipv4_permitted, "192.0.2.1.8.1"},
        {"udp6", "udp6", c.ipv6_permitted, "2001:db8::1.8.1"},
        {"tcp6", "udp6", c.ipv6_permitted, "2001:db8::1.8.1"},
        {"udp6", "tcp6", c.ipv6_permitted, "2001:db8::1.8.3"},
    };
    for (const auto& l : lookups) {
      SCOPED_TRACE(std::string("over ") + l.over + " for " + l.netid);
      rpcbind_client far(l.over, RPCBVERS4, &remote);
      EXPECT_EQ(rpcb_lookup(far.client, RPCBPROC_GETADDR, PROGRAM, 1, l.netid),
                l.permitted ? l.expected : "");
      // A host that is not permitted gets an empty dump instead of an error.
      EXPECT_EQ(rpcb_dump_table(far.client).empty(), !l.permitted);
      // Changes come from this host only.
      EXPECT_FALSE(rpcb_change(far.client, RPCBPROC_SET,
                               {PROGRAM + 1, 1, "udp", "0.0.0.0.8.1", ""}));
      EXPECT_FALSE(rpcb_change(far.client, RPCBPROC_UNSET,
                               {PROGRAM, 1, "", "", ""}));
    }
    // Over the local socket the udp wildcard record is answered with loopback, showing the remote
    // UNSETs removed nothing.
    EXPECT_EQ(rpcb_lookup(local.client, RPCBPROC_GETADDR, PROGRAM, 1, "udp"),
              "127.0.0.1.8.1")
        << "nothing was removed";
    for (const char* from : {REMOTE_VETH_ADDRESS, REMOTE_VETH_ADDRESS6}) {
      // Every remote address logs the refused SET of PROGRAM + 1 (300401), whatever the host
      // tables say.
      EXPECT_TRUE(daemon.wait_for_output(
          line(from, "set(300401)", ": request from non-local host")));
      bool permitted = from == REMOTE_VETH_ADDRESS ? c.ipv4_permitted
                                                   : c.ipv6_permitted;
      // Only a host that is not permitted is logged as unauthorized for its lookup of 300400.
      if (!permitted) {
        EXPECT_TRUE(daemon.wait_for_output(
            line(from, "getaddr(300400)", ": request from unauthorized host")));
      }
    }
  }
}

// INDIRECT, CALLIT or BCAST of ECHO_PROC with `text`; the status, the
// address answered and the result text.
struct forwarded {
  clnt_stat status;
  std::string address, result;
};

// The wire forms of rpcb_rmtcallargs and rpcb_rmtcallres.  (libtirpc's own
// routines of these names take its client-side records instead.)
bool_t xdr_call_arguments(XDR* xdrs, rpcb_rmtcallargs* call) {
  // The encoding is program, version and procedure as 32-bit words, then the argument body as a
  // counted opaque with no size limit.
  return xdr_u_int32_t(xdrs, &call->prog) && xdr_u_int32_t(xdrs, &call->vers) &&
         xdr_u_int32_t(xdrs, &call->proc) &&
         xdr_bytes(xdrs, &call->args.args_val, &call->args.args_len, ~0u);
}

bool_t xdr_call_results(XDR* xdrs, rpcb_rmtcallres* reply) {
  // The encoding is the service's universal address, then its result body as a counted opaque.
  return xdr_wrapstring(xdrs, &reply->addr) &&
         xdr_bytes(xdrs, &reply->results.results_val,
                   &reply->results.results_len, ~0u);
}

forwarded forward_echo(CLIENT* client, unsigned long procedure,
                       unsigned long program, unsigned long version,
                       unsigned long target_procedure, const std::string& text,
                       int timeout_seconds = 8) {
  // The argument body as the target decodes it: one XDR string.
  std::string body(4 + (text.size() + 3) / 4 * 4, '\0');
  uint32_t length = htonl(static_cast<uint32_t>(text.size()));
  std::memcpy(body.data(), &length, 4);
  std::memcpy(body.data() + 4, text.data(), text.size());
  rpcb_rmtcallargs call{};
  call.prog = static_cast<rpcprog_t>(program);
  call.vers = static_cast<rpcvers_t>(version);
  call.proc = static_cast<rpcproc_t>(target_procedure);
  call.args.args_len = static_cast<u_int>(body.size());
  call.args.args_val = body.data();
  // A zeroed reply lets decoding allocate the address and the results, which xdr_free releases
  // whatever the status.
  rpcb_rmtcallres reply{};
  forwarded outcome;
  outcome.status = clnt_call(
      client, procedure, as_test_xdrproc(xdr_call_arguments),
      reinterpret_cast<char*>(&call), as_test_xdrproc(xdr_call_results),
      reinterpret_cast<char*>(&reply), wait_time(timeout_seconds));
  if (outcome.status == RPC_SUCCESS) {
    outcome.address = reply.addr != nullptr ? reply.addr : "";
    // The result is itself one XDR string, and its length word is trusted only if it fits within
    // the bytes received.
    if (reply.results.results_len >= 4) {
      uint32_t size = 0;
      std::memcpy(&size, reply.results.results_val, 4);
      size = ntohl(size);
      if (size <= reply.results.results_len - 4)
        outcome.result.assign(reply.results.results_val + 4, size);
    }
  }
  xdr_free(as_test_xdrproc(xdr_call_results), reinterpret_cast<char*>(&reply));
  return outcome;
}

TEST_F(Rpcbind, IndirectCallsReachUdpServicesAndIndirectReportsErrors) {
  slotkeeper_daemon daemon;
  // The stock service is started on udp only, so every forward must reach it over UDP.
  stock_service service(TEST_PROGRAM, {"udp"});
  rpcbind_client local("local", RPCBVERS4);
  std::string udp6 =
      rpcb_lookup(local.client, RPCBPROC_GETADDR, TEST_PROGRAM, 1, "udp6");
  // The service must also be registered on udp6, or the "::1." expectations below could not hold.
  ASSERT_FALSE(udp6.empty());

  struct {
    const char* over;
    unsigned long version, procedure;
    // The universal address answered begins with loopback in the same family as the transport the
    // call came over.
    const char* address_family;  // of the service's address answered
  } calls[] = {
      {"udp", RPCBVERS4, RPCBPROC_INDIRECT, "127.0.0.1."},
      {"udp6", RPCBVERS4, RPCBPROC_INDIRECT, "::1."},
      {"tcp6", RPCBVERS, RPCBPROC_CALLIT, "::1."},
      {"local", RPCBVERS4, RPCBPROC_BCAST, "127.0.0.1."},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(std::string("over ") + c.over);
    rpcbind_client client(c.over, c.version);
    forwarded outcome = forward_echo(client.client, c.procedure, TEST_PROGRAM,
                                     TEST_VERSION, ECHO_PROC, "relay");
    EXPECT_EQ(outcome.status, RPC_SUCCESS) << clnt_sperrno(outcome.status);
    // The echo target answers its argument reversed, so "relay" comes back as "yaler".
    EXPECT_EQ(outcome.result, "yaler");
    EXPECT_EQ(outcome.address.rfind(c.address_family, 0), 0u)
        << outcome.address;
  }

  // INDIRECT says why; CALLIT and BCAST stay silent.
  rpcbind_client client("udp", RPCBVERS4);
  struct {
    unsigned long program, version, target_procedure;
    clnt_stat indirect;
  } refusals[] = {
      {TEST_PROGRAM + 1, 1, ECHO_PROC, RPC_PROGUNAVAIL},
      {TEST_PROGRAM, 2, ECHO_PROC, RPC_PROGVERSMISMATCH},
      {100003, 2, 1, RPC_AUTHERROR},  // never forwarded
      {TEST_PROGRAM, 1, SILENT_PROC, RPC_SYSTEMERROR},  // the target times out
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE("program " + std::to_string(r.program) + " version " +
                 std::to_string(r.version));
    EXPECT_EQ(forward_echo(client.client, RPCBPROC_INDIRECT, r.program,
                           r.version, r.target_procedure, "x")
                  .status,
              r.indirect);
  }
  // BCAST sends no error for an unknown program, so the caller's 1-second timeout runs out.
  EXPECT_EQ(forward_echo(client.client, RPCBPROC_BCAST, TEST_PROGRAM + 1, 1,
                         ECHO_PROC, "x", 1)
                .status,
            RPC_TIMEDOUT);
}

TEST_F(Rpcbind, GetstatCountsEveryVersionsCallsChangesLookupsAndForwards) {
  slotkeeper_daemon daemon;
  rpcbind_client v4("local", RPCBVERS4);
  rpcbind_client v3("udp", RPCBVERS);
  pmap_client v2(IPPROTO_UDP, source_port::privileged);
  // The counts must be exact: a datagram client that resends a call the
  // busy daemon has not answered yet would have it counted twice.
  timeval no_resend = wait_time(60);
  for (CLIENT* client : {v3.client, v2.client})
    clnt_control(client, CLSET_RETRY_TIMEOUT, reinterpret_cast<char*>(&no_resend));
  // Port 2049 here is also what version 2's GETPORT answers below.
  rpcb_record entry{PROGRAM, 1, "udp", "0.0.0.0.8.1", ""};
  EXPECT_TRUE(rpcb_change(v4.client, RPCBPROC_SET, entry));
  EXPECT_FALSE(rpcb_change(v4.client, RPCBPROC_SET, entry));  // taken
  EXPECT_EQ(rpcb_lookup(v4.client, RPCBPROC_GETADDR, PROGRAM, 1, "udp"),
            "127.0.0.1.8.1");
  EXPECT_EQ(rpcb_lookup(v4.client, RPCBPROC_GETVERSADDR, PROGRAM, 7, "udp"), "");
  EXPECT_EQ(rpcb_lookup(v3.client, RPCBPROC_GETADDR, PROGRAM, 1, ""),
            "127.0.0.1.8.1")
      << "no network id: the transport asked over";
  EXPECT_EQ(ask_mapper(v2.client, PMAPPROC_GETPORT, pmap{PROGRAM, 1, 17, 0}), 2049u);
  EXPECT_EQ(ask_mapper(v2.client, PMAPPROC_GETPORT, pmap{PROGRAM, 1, 17, 0}), 2049u);
  EXPECT_EQ(forward_echo(v4.client, RPCBPROC_INDIRECT, PROGRAM + 5, 1,
                         ECHO_PROC, "x")
                .status,
            RPC_PROGUNAVAIL);
  EXPECT_TRUE(rpcb_change(v4.client, RPCBPROC_UNSET, entry));
  EXPECT_FALSE(rpcb_change(v4.client, RPCBPROC_UNSET, entry));  // gone
  EXPECT_EQ(ask_mapper(v2.client, PMAPPROC_SET, pmap{PROGRAM, 2, 6, 3000}), 1u);

  rpcb_stat_byvers statistics;
  std::memset(&statistics, 0, sizeof statistics);
  ASSERT_EQ(clnt_call(v4.client, RPCBPROC_GETSTAT, as_test_xdrproc(xdr_void),
                      nullptr, as_test_xdrproc(xdr_rpcb_stat_byvers),
                      reinterpret_cast<char*>(statistics), wait_time(3)),
            RPC_SUCCESS);
  const rpcb_stat& s4 = statistics[RPCBVERS_4_STAT];
  const rpcb_stat& s3 = statistics[RPCBVERS_3_STAT];
  const rpcb_stat& s2 = statistics[RPCBVERS_2_STAT];
  // info counts every call, while setinfo and unsetinfo count only the ones that succeeded: two
  // SETs with one success, and two UNSETs with one success.
  EXPECT_EQ(s4.info[RPCBPROC_SET], 2);
  EXPECT_EQ(s4.setinfo, 1);
  EXPECT_EQ(s4.info[RPCBPROC_UNSET], 2);
  EXPECT_EQ(s4.unsetinfo, 1);
  EXPECT_EQ(s4.info[RPCBPROC_GETADDR], 1);
  EXPECT_EQ(s4.info[RPCBPROC_GETVERSADDR], 1);
  EXPECT_EQ(s4.info[RPCBPROC_INDIRECT], 1);
  // The GETSTAT being answered counts itself once.
  EXPECT_EQ(s4.info[RPCBPROC_GETSTAT], 1);
  EXPECT_EQ(s3.info[RPCBPROC_GETADDR], 1);
  EXPECT_EQ(s2.info[PMAPPROC_GETPORT], 2);
  EXPECT_EQ(s2.info[PMAPPROC_SET], 1);
  EXPECT_EQ(s2.setinfo, 1);

  // Formats each lookup record as "(program version netid successes/failures)" in list order.
  auto lookups = [](const rpcb_stat& stat) {
    std::string text;
    for (rpcbs_addrlist* record = stat.addrinfo; record != nullptr;
         record = record->next)
      text += "(" + std::to_string(record->prog) + " " +
              std::to_string(record->vers) + " " + record->netid + " " +
              std::to_string(record->success) + "/" +
              std::to_string(record->failure) + ")";
    return text;
  };
  // The version 4 list shows the successful GETADDR for version 1 and the failed GETVERSADDR for
  // version 7 as separate records.
  EXPECT_EQ(lookups(s4), "(300400 1 udp 1/0)(300400 7 udp 0/1)");
  EXPECT_EQ(lookups(s3), "(300400 1 udp 1/0)");
  // The two identical version 2 GETPORTs are merged into one record with two successes.
  EXPECT_EQ(lookups(s2), "(300400 1 udp 2/0)");
  ASSERT_NE(s4.rmtinfo, nullptr);
  // The failed INDIRECT to PROGRAM + 5 is the first forwarding record, counted as one failure and
  // one indirect call.
  EXPECT_EQ(s4.rmtinfo->prog, PROGRAM + 5);
  EXPECT_EQ(s4.rmtinfo->failure, 1);
  EXPECT_EQ(s4.rmtinfo->indirect, 1);
  xdr_free(as_test_xdrproc(xdr_rpcb_stat_byvers),
           reinterpret_cast<char*>(statistics));
}

}  // namespace
