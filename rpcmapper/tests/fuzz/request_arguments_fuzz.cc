// Fuzz target: the decoding of the port mapper procedures' arguments, for
// version 2 and versions 3 and 4.  The first byte picks the version, the
// second the procedure, the rest is the argument body as it arrives after
// the call header.  Whatever decodes must respect the limits the daemon
// relies on, and the universal addresses in it must convert both ways.
#include <rpc/rpc.h>
#include <rpc/rpcb_prot.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "request_arguments.h"
#include "universal_address.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// A universal address that parses formats back to the same socket address.
void check_universal_address(int family, const std::string& text) {
  auto parsed = uaddr_parse(family, text);
  uaddr_port(text);
  uaddr_is_wildcard(family, text);
  if (!parsed) return;
  std::string again =
      uaddr_format(reinterpret_cast<const sockaddr*>(&parsed->storage));
  auto reparsed = uaddr_parse(family, again);
  check(reparsed.has_value() && reparsed->length == parsed->length &&
        std::memcmp(&reparsed->storage, &parsed->storage, parsed->length) == 0);
  if (family != AF_LOCAL)
    check(uaddr_with_host(text, reinterpret_cast<const sockaddr*>(
                                    &parsed->storage)) == again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  u_long version = 2 + data[0] % 3;
  u_long procedure = data[1] % 14;
  auto* body = const_cast<char*>(reinterpret_cast<const char*>(data + 2));
  u_int length = static_cast<u_int>(size - 2);

  XDR xdrs;
  xdrmem_create(&xdrs, body, length, XDR_DECODE);
  decode_procedure_arguments(version, procedure, &xdrs);
  XDR_DESTROY(&xdrs);

  if (version == 2) return 0;
  xdrmem_create(&xdrs, body, length, XDR_DECODE);
  if (procedure == RPCBPROC_SET || procedure == RPCBPROC_GETADDR) {
    rpcb_arguments arguments;
    if (xdr_rpcb_arguments(&xdrs, &arguments)) {
      check(arguments.netid.size() <= MAX_NETID_LENGTH &&
            arguments.address.size() <= MAX_UADDR_LENGTH &&
            arguments.owner.size() <= MAX_OWNER_LENGTH);
      check(arguments.address.find('\0') == std::string::npos);
      check_universal_address(netid_family(arguments.netid), arguments.address);
    }
  } else if (procedure == RPCBPROC_UADDR2TADDR) {
    std::string text;
    if (xdr_uaddr_argument(&xdrs, &text))
      for (int family : {AF_INET, AF_INET6, AF_LOCAL})
        check_universal_address(family, text);
  } else if (procedure == RPCBPROC_TADDR2UADDR) {
    taddr_argument address;
    if (xdr_taddr_argument(&xdrs, &address)) {
      check(address.length <= sizeof address.bytes);
      sockaddr_storage storage;
      std::memset(&storage, 0, sizeof storage);
      std::memcpy(&storage, address.bytes,
                  std::min<size_t>(address.length, sizeof storage));
      uaddr_format(reinterpret_cast<const sockaddr*>(&storage));
    }
  } else if (procedure == RPCBPROC_CALLIT || procedure == RPCBPROC_INDIRECT) {
    static char buffer[FORWARD_BUFFER_SIZE];
    forward_request request;
    request.body = buffer;
    if (xdr_forward_request(&xdrs, &request)) {
      check(request.length <= FORWARD_BUFFER_SIZE);
      check(request.body == buffer);
    }
  }
  XDR_DESTROY(&xdrs);
  return 0;
}
