// The six port mapper procedures of program 100000 version 2.  Every request
// passes one of the access checks before the table is read or changed.
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "slotkeeper.h"

int debug_mode = 0;

// A caller whose transport reports no IPv4 address is treated as 0.0.0.0,
// which is never local and never named in the access tables' favour.
const sockaddr_in* request_caller(SVCXPRT* transport) {
  static sockaddr_in unknown_caller;
  const netbuf* address = svc_getrpccaller(transport);
  if (address == nullptr || address->buf == nullptr ||
      address->len < sizeof(sockaddr_in))
    return &unknown_caller;
  const auto* caller = static_cast<const sockaddr_in*>(address->buf);
  if (caller->sin_family != AF_INET) return &unknown_caller;
  return caller;
}

namespace {

void send_reply(SVCXPRT* transport, xdrproc_t encode, void* result) {
  if (!svc_sendreply(transport, encode, result) && debug_mode)
    std::fprintf(stderr, "svc_sendreply\n");
}

void send_boolean(SVCXPRT* transport, int answer) {
  send_reply(transport, as_xdrproc(xdr_int), &answer);
}

bool decode_mapping(SVCXPRT* transport, pmap* mapping) {
  std::memset(mapping, 0, sizeof *mapping);
  if (svc_getargs(transport, as_xdrproc(xdr_pmap),
                  reinterpret_cast<char*>(mapping)))
    return true;
  svcerr_decode(transport);
  return false;
}

void serve_set(const sockaddr_in* caller, SVCXPRT* transport) {
  pmap mapping;
  if (!decode_mapping(transport, &mapping)) return;
  int answer = 0;
  if (allow_change(caller, PMAPPROC_SET, mapping.pm_prog, mapping.pm_port)) {
    pmaplist* record =
        lookup_mapping(mapping.pm_prog, mapping.pm_vers, mapping.pm_prot);
    if (record != nullptr && record->pml_map.pm_vers == mapping.pm_vers) {
      // The triple is taken: a repeat is harmless, a move is refused and
      // the first registration stays until it is unset.
      answer = record->pml_map.pm_port == mapping.pm_port;
    } else if (mapping_append(mapping.pm_prog, mapping.pm_vers,
                              mapping.pm_prot, mapping.pm_port)) {
      answer = 1;
    } else {
      syslog(LOG_ERR, "cannot record program %lu: out of memory",
             mapping.pm_prog);
    }
  }
  send_boolean(transport, answer);
}

void serve_unset(const sockaddr_in* caller, SVCXPRT* transport) {
  pmap mapping;
  if (!decode_mapping(transport, &mapping)) return;
  int answer = 0;
  if (allow_change(caller, PMAPPROC_UNSET, mapping.pm_prog, 0)) {
    pmaplist** link = &mapping_list;
    while (*link != nullptr) {
      pmaplist* record = *link;
      if (record->pml_map.pm_prog != mapping.pm_prog ||
          record->pml_map.pm_vers != mapping.pm_vers) {
        link = &record->pml_next;
        continue;
      }
      // Records removed before a refusal stay removed.
      if (!allow_port(caller, PMAPPROC_UNSET, mapping.pm_prog,
                      record->pml_map.pm_port)) {
        answer = 0;
        break;
      }
      answer = 1;
      *link = record->pml_next;
      std::free(record);
    }
  }
  send_boolean(transport, answer);
}

void serve_getport(const sockaddr_in* caller, SVCXPRT* transport) {
  pmap mapping;
  if (!decode_mapping(transport, &mapping)) return;
  unsigned long port = 0;
  if (allow_query(caller, PMAPPROC_GETPORT, mapping.pm_prog)) {
    pmaplist* record =
        lookup_mapping(mapping.pm_prog, mapping.pm_vers, mapping.pm_prot);
    if (record != nullptr) port = record->pml_map.pm_port;
  }
  send_reply(transport, as_xdrproc(xdr_u_long), &port);
}

void serve_dump(const sockaddr_in* caller, SVCXPRT* transport) {
  if (!svc_getargs(transport, as_xdrproc(xdr_void),
                   nullptr)) {
    svcerr_decode(transport);
    return;
  }
  pmaplist* empty = nullptr;
  pmaplist** answer =
      allow_query(caller, PMAPPROC_DUMP, 0) ? &mapping_list : &empty;
  send_reply(transport, as_xdrproc(xdr_pmaplist), answer);
}

}  // namespace

void serve_request(svc_req* request, SVCXPRT* transport) {
  // A libwrap rule option may have changed the levels during the previous
  // request; every request starts from the defaults.
  allow_severity = LOG_INFO;
  deny_severity = LOG_WARNING;
  if (debug_mode) std::fprintf(stderr, "server: about do a switch\n");

  const sockaddr_in* caller = request_caller(transport);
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
      forward_call(request, transport);
      return;
    default:
      allow_query(caller, request->rq_proc, 0);
      svcerr_noproc(transport);
      return;
  }
}
