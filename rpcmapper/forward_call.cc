// Indirect calls to services registered over UDP (or UDP over IPv6), made
// from a forked child so that the daemon keeps serving while the target
// works.  CALLIT and BCAST are silent on every failure; INDIRECT answers
// with the protocol's errors.
#include <rpc/rpc.h>
#include <rpc/rpcb_prot.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>

#include "request_arguments.h"
#include "slotkeeper.h"
#include "statistics.h"
#include "universal_address.h"

namespace {

constexpr timeval FORWARD_TIMEOUT = {5, 0};
// The forwarding client's datagrams hold a full buffer plus the RPC headers
// (credentials included); the library's default size is smaller than that.
constexpr u_int FORWARD_DATAGRAM_SIZE = FORWARD_BUFFER_SIZE + 1024;

struct forward_reply {
  u_long port = 0;        // version 2
  std::string address;    // versions 3 and 4
  u_int length = 0;
  char* body = nullptr;
};

// call_result: the target's port, then its result body as opaque data.
bool_t xdr_version2_reply(XDR* xdrs, forward_reply* reply) {
  return xdr_u_long(xdrs, &reply->port) &&
         xdr_bytes(xdrs, &reply->body, &reply->length, FORWARD_BUFFER_SIZE);
}

// rpcb_rmtcallres: the target's universal address, then its result body.
bool_t xdr_rpcbind_reply(XDR* xdrs, forward_reply* reply) {
  char* address = reply->address.data();
  return xdr_string(xdrs, &address,
                    static_cast<u_int>(reply->address.size())) &&
         xdr_bytes(xdrs, &reply->body, &reply->length, FORWARD_BUFFER_SIZE);
}

// The target receives exactly the argument body the caller encoded, without
// a length word in front of it.
bool_t xdr_forwarded_arguments(XDR* xdrs, forward_request* request) {
  return xdr_opaque(xdrs, request->body, request->length);
}

// The target's result is taken whole: its length is where the stream ends,
// found by probing positions up to the buffer size.
bool_t xdr_forwarded_results(XDR* xdrs, forward_reply* reply) {
  u_int start = XDR_GETPOS(xdrs);
  u_int lo = start;
  u_int hi = start + FORWARD_BUFFER_SIZE;
  u_int end = start;
  while (static_cast<int>(hi - lo) >= 0) {
    u_int mid = (lo + hi) / 2;
    if (XDR_SETPOS(xdrs, mid)) {
      end = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  if (!XDR_SETPOS(xdrs, start)) return FALSE;
  reply->length = end - start;
  return xdr_opaque(xdrs, reply->body, reply->length);
}

struct forward_target {
  transport_address destination;
  unsigned long port = 0;
  std::string address;  // universal address as registered
};

// Runs in the child: one call to the target, one reply to the caller at
// most, then exit.  _exit keeps the parent's buffered output from being
// written a second time.
[[noreturn]] void forward_from_child(svc_req* request, SVCXPRT* transport,
                                     forward_request* call,
                                     const forward_target& target) {
  bool indirect =
      request->rq_vers == RPCBVERS4 && request->rq_proc == RPCBPROC_INDIRECT;
  int sock = socket(target.destination.storage.ss_family, SOCK_DGRAM, 0);
  netbuf destination{target.destination.length, target.destination.length,
                     const_cast<sockaddr_storage*>(
                         &target.destination.storage)};
  CLIENT* client =
      sock < 0 ? nullptr
               : clnt_dg_create(sock, &destination, call->program,
                                call->version, FORWARD_DATAGRAM_SIZE,
                                FORWARD_DATAGRAM_SIZE);
  if (client == nullptr) {
    if (indirect) svcerr_systemerr(transport);
    _exit(0);
  }
  clnt_control(client, CLSET_FD_CLOSE, nullptr);
  timeval retry = FORWARD_TIMEOUT;
  clnt_control(client, CLSET_RETRY_TIMEOUT, reinterpret_cast<char*>(&retry));

  // The target sees the caller's Unix identity, not the daemon's.
  if (request->rq_cred.oa_flavor == AUTH_UNIX &&
      request->rq_clntcred != nullptr) {
    const auto* credential =
        static_cast<const authunix_parms*>(request->rq_clntcred);
    AUTH* caller_auth = authunix_create(
        credential->aup_machname, credential->aup_uid, credential->aup_gid,
        static_cast<int>(credential->aup_len), credential->aup_gids);
    if (caller_auth != nullptr) {
      auth_destroy(client->cl_auth);
      client->cl_auth = caller_auth;
    }
  }

  static char result_buffer[FORWARD_BUFFER_SIZE];
  forward_reply reply;
  reply.body = result_buffer;
  reply.port = target.port;
  reply.address = target.address;
  clnt_stat status = clnt_call(
      client, call->procedure, as_xdrproc(xdr_forwarded_arguments),
      reinterpret_cast<char*>(call), as_xdrproc(xdr_forwarded_results),
      reinterpret_cast<char*>(&reply), FORWARD_TIMEOUT);
  if (status == RPC_SUCCESS)
    svc_sendreply(transport,
                  as_xdrproc(request->rq_vers == PMAPVERS
                                 ? xdr_version2_reply
                                 : xdr_rpcbind_reply),
                  reinterpret_cast<char*>(&reply));
  else if (indirect)
    svcerr_systemerr(transport);

  if (client->cl_auth != nullptr) auth_destroy(client->cl_auth);
  client->cl_auth = nullptr;
  clnt_destroy(client);  // closes the socket
  _exit(0);
}

// Version 2 forwards to the UDP registration found by its own look-up, on
// this host's address.  Versions 3 and 4 forward to the exact version over
// UDP on the caller's IP family first, then the other; a wildcard
// registration is reached over loopback.
const registration* find_target(const request_origin& caller,
                                const forward_request& call) {
  if (caller.version == PMAPVERS)
    return lookup_mapping(call.program, call.version, IPPROTO_UDP);
  const char* order[2] = {"udp", "udp6"};
  if (caller.family == AF_INET6) std::swap(order[0], order[1]);
  for (const char* netid : order)
    if (const registration* entry =
            find_registration(call.program, call.version, netid))
      return entry;
  return nullptr;
}

bool target_address(SVCXPRT* transport, const request_origin& caller,
                    const registration& entry, forward_target* target) {
  target->port = registration_port(entry);
  target->address = merged_address(entry, transport, caller);
  if (caller.version == PMAPVERS) {
    sockaddr_in host;
    std::memset(&host, 0, sizeof host);
    get_myaddress(&host);
    host.sin_port = htons(static_cast<uint16_t>(target->port & 0xffff));
    std::memcpy(&target->destination.storage, &host, sizeof host);
    target->destination.length = sizeof host;
    return true;
  }
  int family = netid_family(entry.netid);
  auto parsed = uaddr_parse(family, entry.address);
  if (!parsed) return false;
  target->destination = *parsed;
  if (uaddr_is_wildcard(family, entry.address)) {
    if (family == AF_INET)
      reinterpret_cast<sockaddr_in*>(&target->destination.storage)
          ->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    else
      reinterpret_cast<sockaddr_in6*>(&target->destination.storage)
          ->sin6_addr = in6addr_loopback;
  }
  return true;
}

// INDIRECT says why nothing was forwarded: the version range of the
// program when another version is registered, else that it is unknown.
void refuse_indirect(SVCXPRT* transport, const forward_request& call) {
  rpcvers_t low = ~0u, high = 0;
  for (const registration& entry : registrations) {
    if (entry.program != call.program) continue;
    low = std::min<rpcvers_t>(low, entry.version);
    high = std::max<rpcvers_t>(high, entry.version);
  }
  if (high == 0 && low == ~0u)
    svcerr_noprog(transport);
  else
    svcerr_progvers(transport, low, high);
}

}  // namespace

void forward_call(svc_req* request, SVCXPRT* transport,
                  const request_origin& caller) {
  bool indirect =
      request->rq_vers == RPCBVERS4 && request->rq_proc == RPCBPROC_INDIRECT;
  static char argument_buffer[FORWARD_BUFFER_SIZE];
  forward_request call;
  call.body = argument_buffer;
  if (!svc_getargs(transport, as_xdrproc(xdr_forward_request),
                   reinterpret_cast<char*>(&call))) {
    if (indirect) svcerr_decode(transport);
    return;
  }

  if (!allow_forward(caller, request->rq_proc, call.program, call.procedure)) {
    if (indirect) svcerr_auth(transport, AUTH_TOOWEAK);
    count_forward(caller.version, call.program, call.version, call.procedure,
                  caller.netid, false, indirect);
    return;
  }

  const registration* entry = find_target(caller, call);
  forward_target target;
  if (entry == nullptr || !target_address(transport, caller, *entry, &target)) {
    if (indirect) refuse_indirect(transport, call);
    count_forward(caller.version, call.program, call.version, call.procedure,
                  caller.netid, false, indirect);
    return;
  }

  pid_t child = fork();
  if (child == 0) forward_from_child(request, transport, &call, target);
  count_forward(caller.version, call.program, call.version, call.procedure,
                caller.netid, child > 0, indirect);
  if (child < 0) {
    syslog(LOG_ERR, "CALLIT (prog %lu): fork: %m", call.program);
    if (indirect) svcerr_systemerr(transport);
  }
}
