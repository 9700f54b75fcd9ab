// XDR decoders (and encoders) of the procedures' argument records.
#include <rpc/rpc.h>
#include <rpc/rpcb_prot.h>
#include "request_arguments.h"

#include <rpc/pmap_prot.h>

#include <cstring>

namespace {

// A string of at most `limit` bytes.  The length word is checked against
// the limit before the bytes are read, and the text may hold no NUL.
bool_t xdr_bounded_string(XDR* xdrs, std::string* text, u_int limit) {
  // On encode the length comes from the string, so strings over the limit fail to encode as well;
  // on decode it is replaced by the caller's length word. A netid length word of 65 fails before
  // any byte is read.
  u_int length = static_cast<u_int>(text->size());
  if (!xdr_u_int(xdrs, &length)) return FALSE;
  if (length > limit) return FALSE;
  if (xdrs->x_op == XDR_DECODE) {
    // Fits the largest limit, as the static assertion below checks; xdr_opaque also consumes the
    // padding up to a four-byte boundary.
    char buffer[MAX_UADDR_LENGTH + 4];
    if (!xdr_opaque(xdrs, buffer, length)) return FALSE;
    if (std::memchr(buffer, '\0', length) != nullptr) return FALSE;
    text->assign(buffer, length);
    return TRUE;
  }
  if (xdrs->x_op == XDR_ENCODE) return xdr_opaque(xdrs, text->data(), length);
  // XDR_FREE: nothing was allocated, so there is nothing to release.
  return TRUE;
}

}  // namespace

static_assert(MAX_NETID_LENGTH <= MAX_UADDR_LENGTH &&
              MAX_OWNER_LENGTH <= MAX_UADDR_LENGTH);

bool_t xdr_rpcb_arguments(XDR* xdrs, rpcb_arguments* arguments) {
  // Fields in wire order; the first field that fails stops the decode.
  return xdr_u_long(xdrs, &arguments->program) &&
         xdr_u_long(xdrs, &arguments->version) &&
         xdr_bounded_string(xdrs, &arguments->netid, MAX_NETID_LENGTH) &&
         xdr_bounded_string(xdrs, &arguments->address, MAX_UADDR_LENGTH) &&
         xdr_bounded_string(xdrs, &arguments->owner, MAX_OWNER_LENGTH);
}

bool_t xdr_forward_request(XDR* xdrs, forward_request* request) {
  // Because body already points at a buffer, xdr_bytes fills it instead of allocating; a body of
  // 9001 bytes fails.
  return xdr_u_long(xdrs, &request->program) &&
         xdr_u_long(xdrs, &request->version) &&
         xdr_u_long(xdrs, &request->procedure) &&
         xdr_bytes(xdrs, &request->body, &request->length,
                   FORWARD_BUFFER_SIZE);
}

bool_t xdr_uaddr_argument(XDR* xdrs, std::string* text) {
  return xdr_bounded_string(xdrs, text, MAX_UADDR_LENGTH);
}

bool_t xdr_taddr_argument(XDR* xdrs, taddr_argument* address) {
  // The maximum length word is consumed and discarded; on encode the current length is sent in its
  // place.
  u_int maximum = address->length;
  if (!xdr_u_int(xdrs, &maximum)) return FALSE;
  u_int length = address->length;
  // More than 128 address bytes fail the decode.
  if (!xdr_u_int(xdrs, &length) || length > sizeof address->bytes)
    return FALSE;
  address->length = length;
  return xdr_opaque(xdrs, address->bytes, length);
}

bool decode_procedure_arguments(u_long version, u_long procedure, XDR* xdrs) {
  if (version == PMAPVERS) {
    switch (procedure) {
      // All three take the same pmap record of program, version, protocol and port.
      case PMAPPROC_SET:
      case PMAPPROC_UNSET:
      case PMAPPROC_GETPORT: {
        pmap mapping;
        return xdr_pmap(xdrs, &mapping);
      }
      case PMAPPROC_CALLIT: {
        // One static buffer per case, reused by every call, so a decoded body is not kept from one
        // call to the next.
        static char body[FORWARD_BUFFER_SIZE];
        forward_request request;
        request.body = body;
        return xdr_forward_request(xdrs, &request);
      }
      default:
        return true;  // no arguments
    }
  }
  // Version 3 ends at TADDR2UADDR; the version 4 procedures after it are
  // answered PROC_UNAVAIL there, without decoding anything.
  if (version == RPCBVERS && procedure > RPCBPROC_TADDR2UADDR) return true;
  // Reached for every version other than 2, so versions 3 and 4 share these cases.
  switch (procedure) {
    case RPCBPROC_SET:
    case RPCBPROC_UNSET:
    case RPCBPROC_GETADDR:
    case RPCBPROC_GETVERSADDR:
    case RPCBPROC_GETADDRLIST: {
      rpcb_arguments arguments;
      return xdr_rpcb_arguments(xdrs, &arguments);
    }
    case RPCBPROC_CALLIT:
    case RPCBPROC_INDIRECT: {
      static char body[FORWARD_BUFFER_SIZE];
      forward_request request;
      request.body = body;
      return xdr_forward_request(xdrs, &request);
    }
    case RPCBPROC_UADDR2TADDR: {
      std::string text;
      return xdr_uaddr_argument(xdrs, &text);
    }
    case RPCBPROC_TADDR2UADDR: {
      taddr_argument address;
      return xdr_taddr_argument(xdrs, &address);
    }
    default:
      return true;  // no arguments
  }
}
