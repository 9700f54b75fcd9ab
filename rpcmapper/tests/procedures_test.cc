// The registration table as clients see it: SET, UNSET, GETPORT and DUMP
// semantics, and the protocol errors for unknown procedures and
// undecodable arguments.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "harness.h"

namespace {

class Procedures : public ::testing::Test {
 protected:
  void SetUp() override { enter_private_network(); }
};

constexpr unsigned long NFS = 100003;

pmap mapping(unsigned long program, unsigned long version,
             unsigned long protocol, unsigned long port) {
  return pmap{program, version, protocol, port};
}

// Each transport gets its own client against the same daemon, so both must see the same table
// before anything is registered.
TEST_F(Procedures, DumpRightAfterStartHoldsTheTwoSelfEntriesTcpFirst) {
  slotkeeper_daemon daemon;
  for (int protocol : {IPPROTO_UDP, IPPROTO_TCP}) {
    SCOPED_TRACE(protocol == IPPROTO_UDP ? "over UDP" : "over TCP");
    // The unprivileged source port suffices here because DUMP changes nothing.
    pmap_client client(protocol, source_port::unprivileged);
    std::vector<pmap> records = dump_table(client.client);
    EXPECT_EQ(records, self_entries()) << describe(records);
  }
}

TEST_F(Procedures, NullIsAnsweredOverBothTransports) {
  slotkeeper_daemon daemon;
  for (int protocol : {IPPROTO_UDP, IPPROTO_TCP}) {
    pmap_client client(protocol, source_port::unprivileged);
    clnt_stat status =
        clnt_call(client.client, NULLPROC, as_test_xdrproc(xdr_void), nullptr,
                  as_test_xdrproc(xdr_void), nullptr, wait_time(3, 0));
    EXPECT_EQ(status, RPC_SUCCESS) << clnt_sperrno(status);
  }
}

// The privileged source port is what lets these SETs through.
TEST_F(Procedures, RepeatedSetIsHarmlessAndAConflictingSetKeepsTheFirstPort) {
  slotkeeper_daemon daemon;
  pmap_client client(IPPROTO_UDP, source_port::privileged);
  // Protocol 17 is IPPROTO_UDP, so this is version 2 over UDP at port 800.
  EXPECT_EQ(ask_mapper(client.client, PMAPPROC_SET, mapping(NFS, 2, 17, 800)), 1u);
  EXPECT_EQ(ask_mapper(client.client, PMAPPROC_SET, mapping(NFS, 2, 17, 800)), 1u);
  // Same program, version and protocol but port 801: the existing record is not replaced and the
  // SET answers 0.
  EXPECT_EQ(ask_mapper(client.client, PMAPPROC_SET, mapping(NFS, 2, 17, 801)), 0u);
  EXPECT_EQ(ask_mapper(client.client, PMAPPROC_GETPORT, mapping(NFS, 2, 17, 0)),
            800u);

  std::vector<pmap> expected = self_entries();
  // Only one record is added, even though two SETs answered 1, because the repeat matched the
  // existing record exactly.
  expected.push_back(mapping(NFS, 2, 17, 800));
  std::vector<pmap> records = dump_table(client.client);
  EXPECT_EQ(records, expected) << describe(records);
}

TEST_F(Procedures, GetportPrefersTheExactVersionElseTheLastOfProgramAndProtocol) {
  slotkeeper_daemon daemon;
  pmap_client client(IPPROTO_UDP, source_port::unprivileged);
  const unsigned long program = 300100;
  // Registration order matters: version 1 before version 3 over UDP, and a
  // TCP record that must never answer for UDP.
  for (const pmap& m : {mapping(program, 1, 17, 2001), mapping(program, 3, 17, 2003),
                        mapping(program, 5, 6, 2005)})
    ASSERT_EQ(ask_mapper(client.client, PMAPPROC_SET, m), 1u);

  struct {
    unsigned long version, protocol, expected_port;
    const char* fault;
  } cases[] = {
      {1, 17, 2001, "exact version must win over the last record"},
      {3, 17, 2003, "exact version"},
      {2, 17, 2003, "no exact version: the last UDP record (version 3)"},
      {9, 17, 2003, "no exact version: the last UDP record (version 3)"},
      {2, 6, 2005, "no exact version: the only TCP record"},
      {1, 99, 0, "no record of that protocol"},
  };
  for (const auto& c : cases) {
    // The port 4444 in the query is ignored by GETPORT; only program, version and protocol select
    // the record.
    EXPECT_EQ(ask_mapper(client.client, PMAPPROC_GETPORT,
                   mapping(program, c.version, c.protocol, 4444)),
              c.expected_port)
        << "version " << c.version << " protocol " << c.protocol << ": "
        << c.fault;
  }
  // Program 300101 sits next to the registered one, so this also checks that the program must
  // match exactly.
  EXPECT_EQ(ask_mapper(client.client, PMAPPROC_GETPORT, mapping(300101, 1, 17, 0)),
            0u)
      << "an unregistered program has no port";
}

TEST_F(Procedures, UnsetRemovesEveryProtocolOfAVersionAndKeepsTheOrder) {
  slotkeeper_daemon daemon;
  pmap_client client(IPPROTO_UDP, source_port::privileged);
  const unsigned long program = 300200;
  const pmap first = mapping(program, 1, 17, 3001);
  const pmap tcp = mapping(program, 2, 6, 3002);
  const pmap middle = mapping(program + 1, 1, 17, 3003);
  const pmap udp = mapping(program, 2, 17, 3004);
  // Protocol 6 is IPPROTO_TCP; `middle` belongs to program + 1 and must survive the UNSET of
  // program.
  const pmap last = mapping(program, 3, 6, 3005);
  for (const pmap& m : {first, tcp, middle, udp, last})
    ASSERT_EQ(ask_mapper(client.client, PMAPPROC_SET, m), 1u);

  // Protocol and port of the UNSET argument play no part.
  EXPECT_EQ(ask_mapper(client.client, PMAPPROC_UNSET, mapping(program, 2, 99, 7)),
            1u);
  std::vector<pmap> expected = self_entries();
  // Both version 2 records, TCP and UDP, are gone, while `first`, `middle` and `last` keep their
  // relative order.
  for (const pmap& m : {first, middle, last}) expected.push_back(m);
  std::vector<pmap> records = dump_table(client.client);
  EXPECT_EQ(records, expected) << describe(records);

  EXPECT_EQ(ask_mapper(client.client, PMAPPROC_UNSET, mapping(program, 2, 17, 0)),
            0u)
      << "an UNSET that matches nothing answers 0";
  // The version 3 TCP record at 3005 is the only one left for that program and protocol, so it
  // answers for version 2.
  EXPECT_EQ(ask_mapper(client.client, PMAPPROC_GETPORT, mapping(program, 2, 6, 0)),
            3005u)
      << "with version 2 gone, TCP falls back to version 3";

  // A SET after an UNSET appends at the end again.
  ASSERT_EQ(ask_mapper(client.client, PMAPPROC_SET, tcp), 1u);
  expected.push_back(tcp);
  records = dump_table(client.client);
  EXPECT_EQ(records, expected) << describe(records);
}

TEST_F(Procedures, ProceduresAboveFiveAreUnavailable) {
  slotkeeper_daemon daemon;
  for (int protocol : {IPPROTO_UDP, IPPROTO_TCP}) {
    pmap_client client(protocol, source_port::unprivileged);
    // Version 2 defines procedures 0 through 5, so 6 is the first one out of range and 1000 is far
    // past it.
    for (unsigned long procedure : {6ul, 7ul, 1000ul}) {
      clnt_stat status = clnt_call(client.client, procedure,
                                   as_test_xdrproc(xdr_void), nullptr,
                                   as_test_xdrproc(xdr_void), nullptr,
                                   wait_time(3, 0));
      EXPECT_EQ(status, RPC_PROCUNAVAIL)
          << "procedure " << procedure << ": " << clnt_sperrno(status);
    }
  }
}

// Two words where a mapping needs four.
bool_t xdr_truncated_mapping(XDR* xdrs, pmap* m) {
  // Only program and version are encoded, so the daemon runs out of data while decoding the
  // protocol and port words.
  return xdr_u_long(xdrs, &m->pm_prog) && xdr_u_long(xdrs, &m->pm_vers);
}

TEST_F(Procedures, UndecodableMappingsAnswerGarbageArgsAndChangeNothing) {
  slotkeeper_daemon daemon;
  for (int protocol : {IPPROTO_UDP, IPPROTO_TCP}) {
    pmap_client client(protocol, source_port::privileged);
    for (unsigned long procedure :
         {PMAPPROC_SET, PMAPPROC_UNSET, PMAPPROC_GETPORT}) {
      // The argument names the port mapper's own program and version, so a decoded UNSET would
      // have removed the self entries checked below.
      pmap argument = mapping(PMAPPROG, PMAPVERS, 17, 111);
      // The answer is declared but never filled, since every call here is expected to fail at
      // decoding.
      unsigned long answer = 0;
      clnt_stat status = clnt_call(
          client.client, procedure, as_test_xdrproc(xdr_truncated_mapping),
          reinterpret_cast<char*>(&argument), as_test_xdrproc(xdr_u_long),
          reinterpret_cast<char*>(&answer), wait_time(3, 0));
      EXPECT_EQ(status, RPC_CANTDECODEARGS)
          << "procedure " << procedure << ": " << clnt_sperrno(status);
    }
    // The truncated UNSET of the daemon's own entries removed nothing.
    std::vector<pmap> records = dump_table(client.client);
    EXPECT_EQ(records, self_entries()) << describe(records);
  }
}

}  // namespace
