// The argument records of the port mapper procedures and their XDR
// decoders.  Every length a caller sends is bounded before anything is
// allocated for it, so a request can make the daemon allocate no more than
// these limits.
#pragma once

#include <rpc/rpc.h>

#include <string>

// Longest network id, universal address and owner accepted.
constexpr u_int MAX_NETID_LENGTH = 64;
constexpr u_int MAX_UADDR_LENGTH = 256;
constexpr u_int MAX_OWNER_LENGTH = 256;

// Bounds both the forwarded arguments and the relayed results.
constexpr u_int FORWARD_BUFFER_SIZE = 9000;

// rpcb: program, version, network id, universal address, owner.
struct rpcb_arguments {
  u_long program = 0;
  u_long version = 0;
  std::string netid;
  std::string address;
  std::string owner;
};
bool_t xdr_rpcb_arguments(XDR* xdrs, rpcb_arguments* arguments);

// call_args (version 2) and rpcb_rmtcallargs (versions 3 and 4): program,
// version, procedure, then the argument body as opaque data; bodies over
// the buffer size fail the decode.
struct forward_request {
  u_long program = 0;
  u_long version = 0;
  u_long procedure = 0;
  u_int length = 0;
  char* body = nullptr;  // points at a buffer of FORWARD_BUFFER_SIZE bytes
};
bool_t xdr_forward_request(XDR* xdrs, forward_request* request);

// A string argument (UADDR2TADDR's universal address).
bool_t xdr_uaddr_argument(XDR* xdrs, std::string* text);

// A netbuf (TADDR2UADDR's argument): its maximum length word is read and
// ignored, the address bytes may be as long as a socket address.
struct taddr_argument {
  u_int length = 0;
  char bytes[128];
};
bool_t xdr_taddr_argument(XDR* xdrs, taddr_argument* address);

// Decodes the arguments of one procedure of one version from the stream,
// as the daemon does; false when they do not decode.  Used by the decoding
// fuzz target.
bool decode_procedure_arguments(u_long version, u_long procedure, XDR* xdrs);
