// Who sent a request and over what: the transport's network id, the
// caller's address, its credentials over the local socket, and the local
// address the request arrived at.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "slotkeeper.h"

#include <rpc/svc_dg.h>

request_origin request_origin_of(SVCXPRT* transport) {
  request_origin origin;
  const netbuf* address = svc_getrpccaller(transport);
  // The length check keeps the copy inside sockaddr_storage. A missing or oversized address leaves
  // caller all zero from its default initializer, so its family is 0 and the default branch below
  // handles it.
  if (address != nullptr && address->buf != nullptr &&
      address->len <= sizeof origin.caller)
    std::memcpy(&origin.caller, address->buf, address->len);

  // Datagram or stream decides between the "udp" and "tcp" forms of the network id.
  bool stream = !is_datagram_transport(transport);
  // A caller's address of a family the transport does not serve counts as
  // no address at all: 0.0.0.0, never local and never permitted.
  switch (origin.caller.ss_family) {
    case AF_INET6:
      origin.family = AF_INET6;
      origin.netid = stream ? "tcp6" : "udp6";
      break;
    case AF_LOCAL: {
      origin.family = AF_LOCAL;
      origin.netid = "local";
      ucred credentials;
      socklen_t length = sizeof credentials;
      // SO_PEERCRED asks the kernel who holds the other end of the local socket. If it fails, uid
      // stays -1 and credentials_known stays false, so requester_owner answers "unknown".
      if (getsockopt(transport->xp_fd, SOL_SOCKET, SO_PEERCRED, &credentials,
                     &length) == 0) {
        origin.uid = credentials.uid;
        origin.credentials_known = true;
      }
      break;
    }
    default:
      // An AF_INET address is kept as copied. Every other family, including the 0 left when
      // nothing was copied, is wiped before being relabelled AF_INET.
      if (origin.caller.ss_family != AF_INET)
        std::memset(&origin.caller, 0, sizeof origin.caller);
      origin.caller.ss_family = AF_INET;
      origin.family = AF_INET;
      origin.netid = stream ? "tcp" : "udp";
  }
  return origin;
}

// The buffer holds either text form. If inet_ntop fails, text stays "" and an empty string is
// returned. Every family other than the two IP ones gives "local".
std::string caller_text(const request_origin& origin) {
  char text[INET6_ADDRSTRLEN] = "";
  if (origin.family == AF_INET) {
    inet_ntop(AF_INET,
              &reinterpret_cast<const sockaddr_in*>(&origin.caller)->sin_addr,
              text, sizeof text);
  } else if (origin.family == AF_INET6) {
    inet_ntop(
        AF_INET6,
        &reinterpret_cast<const sockaddr_in6*>(&origin.caller)->sin6_addr,
        text, sizeof text);
  } else {
    return "local";
  }
  return text;
}

namespace {

// Ports are stored in network byte order and converted here. A non-IP family gives 0.
unsigned short caller_port(const request_origin& origin) {
  if (origin.family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&origin.caller)->sin_port);
  if (origin.family == AF_INET6)
    return ntohs(
        reinterpret_cast<const sockaddr_in6*>(&origin.caller)->sin6_port);
  return 0;
}

// The destination of the datagram being served, from the packet information
// the library asks the kernel for on its datagram sockets.
bool datagram_destination(SVCXPRT* transport, sockaddr_storage* local) {
  // xp_p2 is read as datagram data, so this is only called for "udp" and "udp6" transports (see
  // request_local_address).
  auto* data = static_cast<svc_dg_data*>(transport->xp_p2);
  msghdr* header = &data->su_msghdr;
  // With no control data there is no packet information, so the caller falls back to loopback.
  if (header->msg_control == nullptr || header->msg_controllen == 0)
    return false;
  for (cmsghdr* message = CMSG_FIRSTHDR(header); message != nullptr;
       message = CMSG_NXTHDR(header, message)) {
    if (message->cmsg_level == IPPROTO_IP && message->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(message), sizeof info);
      auto* inet = reinterpret_cast<sockaddr_in*>(local);
      inet->sin_family = AF_INET;
      // ipi_spec_dst is the local address the packet was taken on. When it is zero, the header's
      // destination address ipi_addr is used instead, and if both are zero the result is false.
      inet->sin_addr = info.ipi_spec_dst.s_addr != 0 ? info.ipi_spec_dst
                                                      : info.ipi_addr;
      return inet->sin_addr.s_addr != 0;
    }
    if (message->cmsg_level == IPPROTO_IPV6 &&
        message->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(message), sizeof info);
      auto* inet6 = reinterpret_cast<sockaddr_in6*>(local);
      inet6->sin6_family = AF_INET6;
      inet6->sin6_addr = info.ipi6_addr;
      // A multicast destination is still written into local but is reported as unknown, so the
      // caller overwrites it with loopback.
      return !IN6_IS_ADDR_MULTICAST(&info.ipi6_addr);
    }
  }
  return false;
}

}  // namespace

// For IP callers only the source port decides: 1023 gives "superuser" and 1024 gives "unknown". A
// local-socket caller with uid 1000 gives "1000".
std::string requester_owner(const request_origin& origin) {
  if (origin.family == AF_LOCAL) {
    if (!origin.credentials_known) return "unknown";
    if (origin.uid == 0) return "superuser";
    return std::to_string(origin.uid);
  }
  return caller_port(origin) <= 1023 ? "superuser" : "unknown";
}

// Owners are compared as text. An entry owned by "unknown" therefore matches every caller whose
// owner also comes out as "unknown".
bool owns_entry(const request_origin& caller, const registration& entry) {
  std::string owner = requester_owner(caller);
  return owner == "superuser" || owner == entry.owner;
}

sockaddr_storage request_local_address(SVCXPRT* transport,
                                       const request_origin& origin) {
  sockaddr_storage local;
  std::memset(&local, 0, sizeof local);
  if (origin.family == AF_INET || origin.family == AF_INET6) {
    bool known = false;
    // request_origin_of gives only the datagram transports network ids that start with 'u' ("udp",
    // "udp6").
    if (origin.netid[0] == 'u') {
      known = datagram_destination(transport, &local);
    } else {
      socklen_t length = sizeof local;
      // getsockname returns the local end of the connected stream socket. A result in another
      // family than the caller's is treated as unknown.
      known = getsockname(transport->xp_fd, reinterpret_cast<sockaddr*>(&local),
                          &length) == 0 &&
              local.ss_family == origin.family;
    }
    if (known) return local;
  }
  // Over the local socket, or when the kernel did not say: the loopback
  // address, which reaches a wildcard registration from this host.
  std::memset(&local, 0, sizeof local);
  // Every family other than AF_INET6 gets 127.0.0.1.
  local.ss_family = origin.family == AF_INET6 ? AF_INET6 : AF_INET;
  if (local.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&local)->sin_addr.s_addr =
        htonl(INADDR_LOOPBACK);
  else
    reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr = in6addr_loopback;
  return local;
}

