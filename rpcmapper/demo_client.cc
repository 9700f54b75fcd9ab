// A small port mapper client for the demonstration: registers, looks up,
// removes and lists mappings through libtirpc's client calls.  Built next to
// the daemon, never installed.
//
//   slotkeeper-demo-client null
//   slotkeeper-demo-client set PROGRAM VERSION udp|tcp PORT
//   slotkeeper-demo-client unset PROGRAM VERSION
//   slotkeeper-demo-client getport PROGRAM VERSION udp|tcp
//   slotkeeper-demo-client dump
#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <rpc/pmap_prot.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Converts any XDR routine to xdrproc_t by way of a plain function pointer type, so routines with
// different argument lists can all be passed to clnt_call and xdr_free.
template <typename Routine>
xdrproc_t as_xdrproc(Routine routine) {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(routine));
}

int usage() {
  std::fprintf(stderr,
               "usage: slotkeeper-demo-client null | dump |\n"
               "       set PROGRAM VERSION udp|tcp PORT |\n"
               "       unset PROGRAM VERSION |\n"
               "       getport PROGRAM VERSION udp|tcp\n");
  // Status 2 marks a wrong command line; a failed call exits with 1 instead.
  return 2;
}

unsigned long protocol_number(const char* name) {
  if (std::strcmp(name, "tcp") == 0) return IPPROTO_TCP;
  if (std::strcmp(name, "udp") == 0) return IPPROTO_UDP;
  // Any other text is read as a number in any base strtoul accepts, so "17" and "0x11" both work;
  // text that is not a number gives 0.
  return std::strtoul(name, nullptr, 0);
}

const char* protocol_name(unsigned long protocol) {
  if (protocol == IPPROTO_TCP) return "tcp";
  if (protocol == IPPROTO_UDP) return "udp";
  // Only tcp and udp have names here; every other protocol shows as "?" in the dump.
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];

  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(PMAPPORT);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // RPC_ANYSOCK has clntudp_create open the socket itself and store its descriptor in sock.
  int sock = RPC_ANYSOCK;
  // The request is resent every 250 ms until the two-second call timeout below runs out.
  timeval retry = {0, 250000};
  CLIENT* client = clntudp_create(&server, PMAPPROG, PMAPVERS, retry, &sock);
  if (client == nullptr) {
    clnt_pcreateerror("slotkeeper-demo-client");
    return 1;
  }
  timeval timeout = {2, 0};
  clnt_stat status;

  if (command == "null") {
    status = clnt_call(client, NULLPROC, as_xdrproc(xdr_void), nullptr,
                       as_xdrproc(xdr_void), nullptr, timeout);
    if (status == RPC_SUCCESS) std::printf("the port mapper answers\n");
  } else if (command == "dump") {
    pmaplist* list = nullptr;
    status = clnt_call(client, PMAPPROC_DUMP, as_xdrproc(xdr_void), nullptr,
                       as_xdrproc(xdr_pmaplist), reinterpret_cast<char*>(&list),
                       timeout);
    if (status == RPC_SUCCESS) {
      std::printf("%10s %5s %5s %6s\n", "program", "vers", "proto", "port");
      for (pmaplist* record = list; record; record = record->pml_next)
        std::printf("%10lu %5lu %5s %6lu\n", record->pml_map.pm_prog,
                    record->pml_map.pm_vers,
                    protocol_name(record->pml_map.pm_prot),
                    record->pml_map.pm_port);
      // Frees the linked list that the call decoded into list.
      xdr_free(as_xdrproc(xdr_pmaplist), reinterpret_cast<char*>(&list));
    }
  } else if ((command == "set" && argc == 6) ||
             (command == "unset" && argc == 4) ||
             (command == "getport" && argc == 5)) {
    pmap mapping{};
    mapping.pm_prog = std::strtoul(argv[2], nullptr, 0);
    mapping.pm_vers = std::strtoul(argv[3], nullptr, 0);
    // The argument count decides which fields are filled: set (6) gives protocol and port, getport
    // (5) only the protocol, unset (4) neither, so those fields stay zero.
    if (argc > 4) mapping.pm_prot = protocol_number(argv[4]);
    if (argc > 5) mapping.pm_port = std::strtoul(argv[5], nullptr, 0);
    unsigned long procedure = command == "set"     ? PMAPPROC_SET
                              : command == "unset" ? PMAPPROC_UNSET
                                                   : PMAPPROC_GETPORT;
    // For getport this is the port, printed even when it is 0; for set and unset it is a boolean,
    // and 0 prints as "refused".
    unsigned long answer = 0;
    status = clnt_call(client, procedure, as_xdrproc(xdr_pmap),
                       reinterpret_cast<char*>(&mapping), as_xdrproc(xdr_u_long),
                       reinterpret_cast<char*>(&answer), timeout);
    if (status == RPC_SUCCESS) {
      if (command == "getport")
        std::printf("port %lu\n", answer);
      else
        std::printf("%s\n", answer ? "done" : "refused");
    }
  } else {
    // The client already exists here, so it is destroyed before the usage message.
    clnt_destroy(client);
    return usage();
  }

  if (status != RPC_SUCCESS) clnt_perror(client, "slotkeeper-demo-client");
  clnt_destroy(client);
  return status == RPC_SUCCESS ? 0 : 1;
}
