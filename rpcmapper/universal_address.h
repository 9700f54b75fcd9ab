// Universal addresses, the text form of transport addresses that versions 3
// and 4 of the protocol carry: "h1.h2.h3.h4.p1.p2" for IPv4, "<IPv6
// text>.p1.p2" for IPv6, and the socket path itself for local sockets.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

// The address family a network id's addresses belong to: AF_INET for "udp"
// and "tcp", AF_INET6 for "udp6" and "tcp6", AF_LOCAL for "local"; 0 for a
// network id this daemon does not know.
int netid_family(std::string_view netid);

// The universal address of a socket address, "" when it has none.
std::string uaddr_format(const sockaddr* address);

// The socket address of a universal address of the given family, with its
// length; nothing when the text is not one.
struct transport_address {
  sockaddr_storage storage;
  socklen_t length;
};
std::optional<transport_address> uaddr_parse(int family, std::string_view text);

// The port of an IPv4 or IPv6 universal address; nothing when it has none.
std::optional<unsigned> uaddr_port(std::string_view text);

// Whether the address names every interface (0.0.0.0 or ::).
bool uaddr_is_wildcard(int family, std::string_view text);

// The same port on another host: `host` is a socket address of the
// universal address's family.
std::string uaddr_with_host(std::string_view text, const sockaddr* host);
