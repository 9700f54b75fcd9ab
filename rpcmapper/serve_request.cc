// The six port mapper procedures of program 100000 version 2.  Every request
// passes one of the access checks before the table is read or changed.
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "slotkeeper.h"
#include "statistics.h"
#include "universal_address.h"

int debug_mode = 0;

void send_reply(SVCXPRT* transport, xdrproc_t encode, const void* result) {
  if (!svc_sendreply(transport, encode,
                     reinterpret_cast<char*>(const_cast<void*>(result))) &&
      debug_mode)
    std::fprintf(stderr, "svc_sendreply\n");
}

void send_boolean(SVCXPRT* transport, bool answer) {
  bool_t word = answer ? TRUE : FALSE;
  send_reply(transport, as_xdrproc(xdr_bool), &word);
}

namespace {

bool decode_mapping(SVCXPRT* transport, pmap* mapping) {
  std::memset(mapping, 0, sizeof *mapping);
  if (svc_getargs(transport, as_xdrproc(xdr_pmap),
                  reinterpret_cast<char*>(mapping)))
    return true;
  svcerr_decode(transport);
  return false;
}

// pmaplist as version 2 sees the table: its "tcp" and "udp" entries.
bool_t xdr_version2_table(XDR* xdrs, const std::vector<registration>* table) {
  for (const registration& entry : *table) {
    unsigned long protocol = registration_protocol(entry);
    if (protocol == 0) continue;
    bool_t more = TRUE;
    pmap mapping{entry.program, entry.version, protocol,
                 registration_port(entry)};
    if (!xdr_bool(xdrs, &more) || !xdr_pmap(xdrs, &mapping)) return FALSE;
  }
  bool_t more = FALSE;
  return xdr_bool(xdrs, &more);
}

const char* protocol_netid(unsigned long protocol) {
  if (protocol == IPPROTO_TCP) return "tcp";
  if (protocol == IPPROTO_UDP) return "udp";
  return nullptr;
}

void serve_set(const request_origin& caller, SVCXPRT* transport) {
  pmap mapping;
  if (!decode_mapping(transport, &mapping)) return;
  int answer = 0;
  if (allow_change(caller, PMAPPROC_SET, mapping.pm_prog, mapping.pm_port)) {
    const char* netid = protocol_netid(mapping.pm_prot);
    const registration* taken =
        netid != nullptr
            ? find_registration(mapping.pm_prog, mapping.pm_vers, netid)
            : nullptr;
    if (taken != nullptr) {
      // The triple is taken: a repeat by its owner is harmless; a move, or
      // a claim on another owner's entry, is refused and the registration
      // stays until its owner unsets it.
      answer = registration_port(*taken) == mapping.pm_port &&
               owns_entry(caller, *taken);
    } else if (netid != nullptr && mapping.pm_port <= 0xffff) {
      // Only TCP and UDP have a network id, and a port is 16 bits.
      sockaddr_in wildcard;
      std::memset(&wildcard, 0, sizeof wildcard);
      wildcard.sin_family = AF_INET;
      wildcard.sin_port = htons(static_cast<uint16_t>(mapping.pm_port));
      registration_add({mapping.pm_prog, mapping.pm_vers, netid,
                        uaddr_format(reinterpret_cast<sockaddr*>(&wildcard)),
                        requester_owner(caller)});
      answer = 1;
    }
  }
  if (answer) count_change(PMAPVERS, PMAPPROC_SET);
  send_boolean(transport, answer);
}

void serve_unset(const request_origin& caller, SVCXPRT* transport) {
  pmap mapping;
  if (!decode_mapping(transport, &mapping)) return;
  // Protocol and port of the argument play no part: every TCP and UDP
  // entry of the program and version that the caller owns goes, as long as
  // the caller may touch its port.
  bool answer =
      allow_change(caller, PMAPPROC_UNSET, mapping.pm_prog, 0) &&
      registration_unset(
          caller, PMAPPROC_UNSET, mapping.pm_prog,
          [&](const registration& entry) {
            return entry.program == mapping.pm_prog &&
                   entry.version == mapping.pm_vers &&
                   registration_protocol(entry) != 0;
          },
          [&](const registration& entry) {
            return allow_port(caller, PMAPPROC_UNSET, mapping.pm_prog,
                              registration_port(entry)) != 0;
          });
  if (answer) count_change(PMAPVERS, PMAPPROC_UNSET);
  send_boolean(transport, answer);
}

void serve_getport(const request_origin& caller, SVCXPRT* transport) {
  pmap mapping;
  if (!decode_mapping(transport, &mapping)) return;
  unsigned long port = 0;
  if (allow_query(caller, PMAPPROC_GETPORT, mapping.pm_prog)) {
    const registration* entry =
        lookup_mapping(mapping.pm_prog, mapping.pm_vers, mapping.pm_prot);
    if (entry != nullptr) port = registration_port(*entry);
    count_lookup(2, mapping.pm_prog, mapping.pm_vers, caller.netid,
                 entry != nullptr);
  }
  send_reply(transport, as_xdrproc(xdr_u_long), &port);
}

void serve_dump(const request_origin& caller, SVCXPRT* transport) {
  if (!svc_getargs(transport, as_xdrproc(xdr_void),
                   nullptr)) {
    svcerr_decode(transport);
    return;
  }
  static const std::vector<registration> empty;
  const std::vector<registration>* answer =
      allow_query(caller, PMAPPROC_DUMP, 0) ? &registrations : &empty;
  send_reply(transport, as_xdrproc(xdr_version2_table), answer);
}

}  // namespace

void serve_request(svc_req* request, SVCXPRT* transport) {
  // A libwrap rule option may have changed the levels during the previous
  // request; every request starts from the defaults.
  allow_severity = LOG_INFO;
  deny_severity = LOG_WARNING;
  if (debug_mode) std::fprintf(stderr, "server: about do a switch\n");

  request_origin caller = request_origin_of(transport);
  count_call(2, request->rq_proc);
  switch (request->rq_proc) {
    case PMAPPROC_NULL:
      // Answered whatever the check says; it is called for its log line.
      allow_query(caller, PMAPPROC_NULL, 0);
      svc_sendreply(transport, as_xdrproc(xdr_void), nullptr);
      return;
    case PMAPPROC_SET:
      serve_set(caller, transport);
      return;
    case PMAPPROC_UNSET:
      serve_unset(caller, transport);
      return;
    case PMAPPROC_GETPORT:
      serve_getport(caller, transport);
      return;
    case PMAPPROC_DUMP:
      serve_dump(caller, transport);
      return;
    case PMAPPROC_CALLIT:
      forward_call(request, transport, caller);
      return;
    default:
      allow_query(caller, request->rq_proc, 0);
      svcerr_noproc(transport);
      return;
  }
}
