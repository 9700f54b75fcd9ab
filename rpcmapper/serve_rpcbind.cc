// Versions 3 and 4 of program 100000: registrations by network id and
// universal address, with owners.  Every request passes one of the access
// checks before the table is read or changed.
#include <rpc/rpc.h>
#include <rpc/rpcb_prot.h>
#include <netconfig.h>
#include <sys/un.h>
#include <syslog.h>

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "request_arguments.h"
#include "slotkeeper.h"
#include "statistics.h"
#include "universal_address.h"

namespace {

// Encodes the string's own buffer through xdr_string, with the string's current length as its
// limit. It is used for the string answers and for the text fields of the address list.
bool_t xdr_text(XDR* xdrs, std::string* text) {
  char* pointer = text->data();
  return xdr_string(xdrs, &pointer, static_cast<u_int>(text->size()));
}

// text is taken by value, so the string lives until the reply has been encoded.
void send_text(SVCXPRT* transport, std::string text) {
  send_reply(transport, as_xdrproc(xdr_text), &text);
}

// On failure the decode error has already been sent, so callers return without another reply.
bool decode_rpcb(SVCXPRT* transport, rpcb_arguments* arguments) {
  if (svc_getargs(transport, as_xdrproc(xdr_rpcb_arguments),
                  reinterpret_cast<char*>(arguments)))
    return true;
  svcerr_decode(transport);
  return false;
}

// The port a SET asks for, for the privileged-port rule: 0 when the
// address is not an IP one.
unsigned long requested_port(const rpcb_arguments& arguments) {
  // An unknown network id gives family 0, and an address without a readable port gives 0. Either
  // way the privileged-port rule sees port 0.
  int family = netid_family(arguments.netid);
  if (family != AF_INET && family != AF_INET6) return 0;
  return uaddr_port(arguments.address).value_or(0);
}

// A known network id must come with an address of its family.
bool address_fits(const rpcb_arguments& arguments) {
  if (arguments.netid.empty() || arguments.address.empty()) return false;
  int family = netid_family(arguments.netid);
  // An unknown network id (family 0) accepts any non-empty address text. A known one needs an
  // address that parses in its family.
  return family == 0 || uaddr_parse(family, arguments.address).has_value();
}

void serve_set(const request_origin& caller, SVCXPRT* transport) {
  rpcb_arguments arguments;
  if (!decode_rpcb(transport, &arguments)) return;
  bool answer = false;
  // The access check comes first, then the address shape, then the duplicate test. An exact repeat
  // of an existing triple is answered false, even for its owner and even with the same address.
  if (allow_change(caller, RPCBPROC_SET, arguments.program,
                   requested_port(arguments)) &&
      address_fits(arguments) &&
      find_registration(arguments.program, arguments.version,
                        arguments.netid) == nullptr) {
    // The owner is who asked, whatever the request claims.
    registration_add({arguments.program, arguments.version, arguments.netid,
                      arguments.address, requester_owner(caller)});
    answer = true;
    // Counted under caller.version, so versions 3 and 4 are counted apart.
    count_change(caller.version, RPCBPROC_SET);
  }
  send_boolean(transport, answer);
}

// An empty network id unsets every transport of the program and version.
void serve_unset(const request_origin& caller, SVCXPRT* transport) {
  rpcb_arguments arguments;
  if (!decode_rpcb(transport, &arguments)) return;
  // The port test always grants here, so the walk is never stopped. Ownership filtering happens
  // inside registration_unset. The answer is true only when at least one entry was removed.
  bool answer =
      allow_change(caller, RPCBPROC_UNSET, arguments.program, 0) &&
      registration_unset(
          caller, RPCBPROC_UNSET, arguments.program,
          [&](const registration& entry) {
            return entry.program == arguments.program &&
                   entry.version == arguments.version &&
                   (arguments.netid.empty() || entry.netid == arguments.netid);
          },
          [](const registration&) { return true; });
  if (answer) count_change(caller.version, RPCBPROC_UNSET);
  send_boolean(transport, answer);
}

}  // namespace

std::string merged_address(const registration& entry, SVCXPRT* transport,
                           const request_origin& caller) {
  int family = netid_family(entry.netid);
  if (!uaddr_is_wildcard(family, entry.address)) return entry.address;
  sockaddr_storage local = request_local_address(transport, caller);
  // The families differ when the entry's family is not the one the request came over, for example
  // a "tcp6" entry asked for over IPv4 or over the local socket.
  if (local.ss_family != family) {
    std::memset(&local, 0, sizeof local);
    local.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET)
      reinterpret_cast<sockaddr_in*>(&local)->sin_addr.s_addr =
          htonl(INADDR_LOOPBACK);
    else
      reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr = in6addr_loopback;
  }
  return uaddr_with_host(entry.address, reinterpret_cast<sockaddr*>(&local));
}

namespace {

// GETADDR answers another version of the program when the asked one is not
// registered on that transport; GETVERSADDR only the asked one.  The
// network id asked for, else the transport the request came over.
void serve_getaddr(const request_origin& caller, SVCXPRT* transport,
                   unsigned long procedure) {
  rpcb_arguments arguments;
  if (!decode_rpcb(transport, &arguments)) return;
  std::string answer;
  if (allow_query(caller, procedure, arguments.program)) {
    // An empty network id in the request means the transport the request arrived on.
    const std::string netid =
        arguments.netid.empty() ? caller.netid : arguments.netid;
    const registration* found =
        find_registration(arguments.program, arguments.version, netid);
    // The fallback loop keeps overwriting found, so the last matching entry in table order wins.
    // With versions 1 and 3 registered on "udp" in that order, asking for version 2 returns
    // version 3's address.
    if (found == nullptr && procedure == RPCBPROC_GETADDR)
      for (const registration& entry : registrations)
        if (entry.program == arguments.program && entry.netid == netid)
          found = &entry;
    // When the check refuses or nothing matches, answer stays empty and an empty string is sent.
    if (found != nullptr) answer = merged_address(*found, transport, caller);
    count_lookup(caller.version, arguments.program, arguments.version,
                 netid.c_str(), found != nullptr);
  }
  send_text(transport, answer);
}

// rpcblist: each entry preceded by TRUE, the end marked by FALSE.
bool_t xdr_table(XDR* xdrs, std::vector<registration>* table) {
  // Each record is built from copies of the entry's fields, so encoding leaves the table
  // unchanged.
  bool_t more = TRUE;
  for (registration& entry : *table) {
    rpcb_arguments record{entry.program, entry.version, entry.netid,
                          entry.address, entry.owner};
    if (!xdr_bool(xdrs, &more) || !xdr_rpcb_arguments(xdrs, &record))
      return FALSE;
  }
  bool_t end = FALSE;
  return xdr_bool(xdrs, &end);
}

void serve_dump(const request_origin& caller, SVCXPRT* transport) {
  if (!svc_getargs(transport, as_xdrproc(xdr_void), nullptr)) {
    svcerr_decode(transport);
    return;
  }
  // The vector is static so the pointer stays valid while the reply is encoded. It is non-const
  // because xdr_table takes a non-const pointer.
  static std::vector<registration> empty;
  // A refused caller gets an empty list rather than an error.
  send_reply(transport, as_xdrproc(xdr_table),
             allow_query(caller, RPCBPROC_DUMP, 0) ? &registrations : &empty);
}

// What GETADDRLIST says about a transport besides its address.
struct transport_traits {
  std::string netid;
  u_int semantics;
  std::string family;
  std::string protocol;
};

transport_traits traits_of(const std::string& netid) {
  if (netid == "udp") return {netid, NC_TPI_CLTS, NC_INET, NC_UDP};
  if (netid == "tcp") return {netid, NC_TPI_COTS_ORD, NC_INET, NC_TCP};
  if (netid == "udp6") return {netid, NC_TPI_CLTS, NC_INET6, NC_UDP};
  if (netid == "tcp6") return {netid, NC_TPI_COTS_ORD, NC_INET6, NC_TCP};
  if (netid == "local") return {netid, NC_TPI_COTS_ORD, NC_LOOPBACK, NC_NOPROTO};
  // A network id not listed here is reported with NC_TPI_COTS and no protocol family or protocol.
  return {netid, NC_TPI_COTS, NC_NOPROTOFMLY, NC_NOPROTO};
}

struct address_list {
  std::vector<std::string> addresses;
  std::vector<transport_traits> traits;
};

// addresses and traits are parallel vectors. serve_getaddrlist pushes to both together, so index i
// refers to the same entry in each.
bool_t xdr_address_list(XDR* xdrs, address_list* list) {
  bool_t more = TRUE;
  for (size_t i = 0; i < list->addresses.size(); ++i) {
    transport_traits& traits = list->traits[i];
    if (!xdr_bool(xdrs, &more) || !xdr_text(xdrs, &list->addresses[i]) ||
        !xdr_text(xdrs, &traits.netid) ||
        !xdr_u_int(xdrs, &traits.semantics) ||
        !xdr_text(xdrs, &traits.family) || !xdr_text(xdrs, &traits.protocol))
      return FALSE;
  }
  bool_t end = FALSE;
  return xdr_bool(xdrs, &end);
}

// Every transport the program's version is registered on.
void serve_getaddrlist(const request_origin& caller, SVCXPRT* transport) {
  rpcb_arguments arguments;
  if (!decode_rpcb(transport, &arguments)) return;
  address_list list;
  if (allow_query(caller, RPCBPROC_GETADDRLIST, arguments.program)) {
    for (const registration& entry : registrations) {
      if (entry.program != arguments.program ||
          entry.version != arguments.version)
        continue;
      list.addresses.push_back(merged_address(entry, transport, caller));
      list.traits.push_back(traits_of(entry.netid));
    }
    // The lookup is counted under the request's own transport and counts as found when at least
    // one address was collected.
    count_lookup(caller.version, arguments.program, arguments.version,
                 caller.netid, !list.addresses.empty());
  }
  // A refused caller, or a program version with no entries, gets an empty list.
  send_reply(transport, as_xdrproc(xdr_address_list), &list);
}

void serve_gettime(const request_origin& caller, SVCXPRT* transport) {
  if (!svc_getargs(transport, as_xdrproc(xdr_void), nullptr)) {
    svcerr_decode(transport);
    return;
  }
  // The check's result is ignored: the time is sent either way, and the call is made for its log
  // line.
  allow_query(caller, RPCBPROC_GETTIME, 0);
  // The current time is narrowed to 32 bits for the u_int reply.
  u_int now = static_cast<u_int>(std::time(nullptr));
  send_reply(transport, as_xdrproc(xdr_u_int), &now);
}

// netbuf: maximum length, then the address bytes as opaque data.
bool_t xdr_taddr_result(XDR* xdrs, taddr_argument* address) {
  return xdr_taddr_argument(xdrs, address);
}

// The universal address in the transport's own family; an empty netbuf
// when it is not one.
void serve_uaddr2taddr(const request_origin& caller, SVCXPRT* transport) {
  std::string text;
  if (!svc_getargs(transport, as_xdrproc(xdr_uaddr_argument),
                   reinterpret_cast<char*>(&text))) {
    svcerr_decode(transport);
    return;
  }
  taddr_argument result;
  if (allow_query(caller, RPCBPROC_UADDR2TADDR, 0)) {
    // The text is parsed in the family of the transport the request arrived on, not in a family
    // named by the request.
    auto parsed = uaddr_parse(caller.family, text);
    // Bytes are copied only when the parsed address fits in result.bytes.
    if (parsed && parsed->length <= sizeof result.bytes) {
      result.length = parsed->length;
      std::memcpy(result.bytes, &parsed->storage, parsed->length);
    }
  }
  send_reply(transport, as_xdrproc(xdr_taddr_result), &result);
}

// The universal address of a socket address of the transport's family; an
// empty string when the bytes are not one.
void serve_taddr2uaddr(const request_origin& caller, SVCXPRT* transport) {
  taddr_argument address;
  if (!svc_getargs(transport, as_xdrproc(xdr_taddr_argument),
                   reinterpret_cast<char*>(&address))) {
    svcerr_decode(transport);
    return;
  }
  std::string answer;
  if (allow_query(caller, RPCBPROC_TADDR2UADDR, 0)) {
    sockaddr_storage storage;
    std::memset(&storage, 0, sizeof storage);
    // The copy is capped at the size of sockaddr_storage; any unfilled tail stays zero from the
    // memset.
    std::memcpy(&storage, address.bytes,
                std::min<size_t>(address.length, sizeof storage));
    // This is the minimum length for each family: a whole sockaddr_in or sockaddr_in6, or the
    // family field plus at least one path byte for the local socket. For example, an 8-byte buffer
    // for an IPv4 transport gives an empty answer.
    size_t needed = caller.family == AF_INET    ? sizeof(sockaddr_in)
                    : caller.family == AF_INET6 ? sizeof(sockaddr_in6)
                                                : offsetof(sockaddr_un, sun_path) + 1;
    // The family stored in the bytes must match the transport's family.
    if (storage.ss_family == caller.family && address.length >= needed)
      answer = uaddr_format(reinterpret_cast<sockaddr*>(&storage));
  }
  send_text(transport, answer);
}

}  // namespace

// Resets the log levels, records the caller and the version asked, and dispatches. The first
// switch holds the procedures versions 3 and 4 share; the second is reached only for version 4.
void serve_rpcbind_request(svc_req* request, SVCXPRT* transport) {
  allow_severity = LOG_INFO;
  deny_severity = LOG_WARNING;
  if (debug_mode) std::fprintf(stderr, "server: about do a switch\n");

  request_origin caller = request_origin_of(transport);
  // Setting version here lets the counters and the access checks' log lines tell versions 3 and 4
  // apart.
  caller.version = request->rq_vers;
  unsigned long procedure = request->rq_proc;
  bool version4 = request->rq_vers == RPCBVERS4;
  count_call(caller.version, procedure);
  switch (procedure) {
    case NULLPROC:
      allow_query(caller, NULLPROC, 0);
      send_reply(transport, as_xdrproc(xdr_void), nullptr);
      return;
    case RPCBPROC_SET:
      serve_set(caller, transport);
      return;
    case RPCBPROC_UNSET:
      serve_unset(caller, transport);
      return;
    case RPCBPROC_GETADDR:
      serve_getaddr(caller, transport, procedure);
      return;
    case RPCBPROC_DUMP:
      serve_dump(caller, transport);
      return;
    case RPCBPROC_CALLIT:
      forward_call(request, transport, caller);
      return;
    case RPCBPROC_GETTIME:
      serve_gettime(caller, transport);
      return;
    case RPCBPROC_UADDR2TADDR:
      serve_uaddr2taddr(caller, transport);
      return;
    case RPCBPROC_TADDR2UADDR:
      serve_taddr2uaddr(caller, transport);
      return;
  }
  // For version 3, these procedure numbers fall through to the no-procedure reply below.
  if (version4) {
    switch (procedure) {
      case RPCBPROC_GETVERSADDR:
        serve_getaddr(caller, transport, procedure);
        return;
      case RPCBPROC_INDIRECT:
        forward_call(request, transport, caller);
        return;
      case RPCBPROC_GETADDRLIST:
        serve_getaddrlist(caller, transport);
        return;
      case RPCBPROC_GETSTAT:
        if (!svc_getargs(transport, as_xdrproc(xdr_void), nullptr)) {
          svcerr_decode(transport);
          return;
        }
        {
          // The check's result is handed to the statistics encoder instead of this code choosing
          // what to send.
          bool shown = allow_query(caller, RPCBPROC_GETSTAT, 0);
          send_reply(transport, as_xdrproc(xdr_statistics), &shown);
        }
        return;
    }
  }
  // An unknown procedure still passes through a check, for its log line, before the caller is told
  // there is no such procedure.
  allow_query(caller, procedure, 0);
  svcerr_noproc(transport);
}
