// CALLIT: an indirect call to a service registered over UDP, made from a
// forked child so that the daemon keeps serving while the target works.
// Failures of any kind are silent: the caller simply gets no reply.
#include <syslog.h>
#include <unistd.h>

#include <cstring>

#include "slotkeeper.h"

namespace {

// Bounds both the forwarded arguments and the relayed results.
constexpr u_int FORWARD_BUFFER_SIZE = 9000;
constexpr timeval FORWARD_TIMEOUT = {5, 0};
// The forwarding client's datagrams hold a full buffer plus the RPC headers
// (credentials included); the library's default size is smaller than that.
constexpr u_int FORWARD_DATAGRAM_SIZE = FORWARD_BUFFER_SIZE + 1024;

struct forward_request {
  u_long program = 0;
  u_long version = 0;
  u_long procedure = 0;
  u_int length = 0;
  char* body = nullptr;  // points at the fixed buffer
};

struct forward_reply {
  u_long port = 0;
  u_int length = 0;
  char* body = nullptr;
};

// call_args: program, version, procedure, then the argument body as opaque
// data; bodies over the buffer size fail the decode.
bool_t xdr_forward_request(XDR* xdrs, forward_request* request) {
  return xdr_u_long(xdrs, &request->program) &&
         xdr_u_long(xdrs, &request->version) &&
         xdr_u_long(xdrs, &request->procedure) &&
         xdr_bytes(xdrs, &request->body, &request->length,
                   FORWARD_BUFFER_SIZE);
}

// call_result: the target's port, then its result body as opaque data.
bool_t xdr_forward_reply(XDR* xdrs, forward_reply* reply) {
  return xdr_u_long(xdrs, &reply->port) &&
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

// Runs in the child: one call to the target, one reply to the caller at
// most, then exit.  _exit keeps the parent's buffered output from being
// written a second time.
[[noreturn]] void forward_from_child(svc_req* request, SVCXPRT* transport,
                                     forward_request* call,
                                     unsigned long target_port) {
  sockaddr_in destination;
  std::memset(&destination, 0, sizeof destination);
  get_myaddress(&destination);
  destination.sin_port = htons(static_cast<uint16_t>(target_port & 0xffff));

  int sock = RPC_ANYSOCK;
  CLIENT* client = clntudp_bufcreate(
      &destination, call->program, call->version, FORWARD_TIMEOUT, &sock,
      FORWARD_DATAGRAM_SIZE, FORWARD_DATAGRAM_SIZE);
  if (client == nullptr) _exit(0);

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
  reply.port = target_port;
  clnt_stat status = clnt_call(
      client, call->procedure,
      as_xdrproc(xdr_forwarded_arguments),
      reinterpret_cast<char*>(call),
      as_xdrproc(xdr_forwarded_results),
      reinterpret_cast<char*>(&reply), FORWARD_TIMEOUT);
  if (status == RPC_SUCCESS)
    svc_sendreply(transport, as_xdrproc(xdr_forward_reply),
                  &reply);

  auth_destroy(client->cl_auth);
  client->cl_auth = nullptr;
  clnt_destroy(client);  // closes the socket it created
  _exit(0);
}

}  // namespace

void forward_call(svc_req* request, SVCXPRT* transport) {
  static char argument_buffer[FORWARD_BUFFER_SIZE];
  forward_request call;
  call.body = argument_buffer;
  if (!svc_getargs(transport,
                   as_xdrproc(xdr_forward_request),
                   reinterpret_cast<char*>(&call)))
    return;

  const sockaddr_in* caller = request_caller(transport);
  if (!allow_forward(caller, PMAPPROC_CALLIT, call.program, call.procedure))
    return;

  // Forwarding always goes to the UDP registration, whatever transport the
  // request came in on.
  pmaplist* record = lookup_mapping(call.program, call.version, IPPROTO_UDP);
  if (record == nullptr) return;

  pid_t child = fork();
  if (child == 0)
    forward_from_child(request, transport, &call, record->pml_map.pm_port);
  if (child < 0)
    syslog(LOG_ERR, "CALLIT (prog %lu): fork: %m", call.program);
}
