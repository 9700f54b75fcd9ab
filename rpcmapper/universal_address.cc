// Conversions between socket addresses and universal addresses.  Every
// parse is strict: a port octet is a decimal number from 0 to 255 and the
// host part must be a complete address of the family.
#include "universal_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>

// Only exact, lower-case names match; "UDP" or "udp " gives 0.
int netid_family(std::string_view netid) {
  if (netid == "udp" || netid == "tcp") return AF_INET;
  if (netid == "udp6" || netid == "tcp6") return AF_INET6;
  if (netid == "local") return AF_LOCAL;
  return 0;
}

namespace {

// A decimal octet of one to three digits.
std::optional<unsigned> parse_octet(std::string_view text) {
  // With at most three digits the value stays below 1000 before the range check. "007" gives 7,
  // while "256", a sign or a space is rejected.
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char digit : text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(digit - '0');
  }
  if (value > 255) return std::nullopt;
  return value;
}

// Splits "host.p1.p2" into the host text and the port.
struct host_and_port {
  std::string host;
  unsigned port;
};
// Takes the last two dot-separated fields as the high and low port octets. For example, "::1.8.2"
// gives the host "::1" and the port 8*256+2 = 2050. A dot at position 0 would leave the host or
// the middle field empty, so that text is refused.
std::optional<host_and_port> split_port(std::string_view text) {
  size_t last = text.rfind('.');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  // Subtracting one is safe here because last is above 0 at this point.
  size_t middle = text.rfind('.', last - 1);
  if (middle == std::string_view::npos || middle == 0) return std::nullopt;
  auto high = parse_octet(text.substr(middle + 1, last - middle - 1));
  auto low = parse_octet(text.substr(last + 1));
  if (!high || !low) return std::nullopt;
  return host_and_port{std::string(text.substr(0, middle)), *high * 256 + *low};
}

}  // namespace

std::string uaddr_format(const sockaddr* address) {
  char host[INET6_ADDRSTRLEN];
  unsigned port = 0;
  if (address->sa_family == AF_INET) {
    const auto* inet = reinterpret_cast<const sockaddr_in*>(address);
    if (inet_ntop(AF_INET, &inet->sin_addr, host, sizeof host) == nullptr)
      return "";
    port = ntohs(inet->sin_port);
  } else if (address->sa_family == AF_INET6) {
    const auto* inet6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (inet_ntop(AF_INET6, &inet6->sin6_addr, host, sizeof host) == nullptr)
      return "";
    port = ntohs(inet6->sin6_port);
  } else if (address->sa_family == AF_LOCAL) {
    const auto* local = reinterpret_cast<const sockaddr_un*>(address);
    return std::string(local->sun_path,
                       strnlen(local->sun_path, sizeof local->sun_path));
  } else {
    return "";
  }
  return std::string(host) + "." + std::to_string(port >> 8) + "." +
         std::to_string(port & 0xff);
}

std::optional<transport_address> uaddr_parse(int family,
                                             std::string_view text) {
  transport_address result;
  // Zeroing first leaves every byte after the filled fields at zero.
  std::memset(&result, 0, sizeof result);
  if (family == AF_LOCAL) {
    auto* local = reinterpret_cast<sockaddr_un*>(&result.storage);
    // A local path must be non-empty, must contain no NUL, and must leave room in sun_path for the
    // terminator. The length counts that terminator.
    if (text.empty() || text.size() >= sizeof local->sun_path ||
        text.find('\0') != std::string_view::npos)
      return std::nullopt;
    local->sun_family = AF_LOCAL;
    std::memcpy(local->sun_path, text.data(), text.size());
    result.length = static_cast<socklen_t>(
        offsetof(sockaddr_un, sun_path) + text.size() + 1);
    return result;
  }
  auto parts = split_port(text);
  if (!parts) return std::nullopt;
  if (family == AF_INET) {
    auto* inet = reinterpret_cast<sockaddr_in*>(&result.storage);
    if (inet_pton(AF_INET, parts->host.c_str(), &inet->sin_addr) != 1)
      return std::nullopt;
    inet->sin_family = AF_INET;
    inet->sin_port = htons(static_cast<uint16_t>(parts->port));
    result.length = sizeof(sockaddr_in);
    return result;
  }
  if (family == AF_INET6) {
    auto* inet6 = reinterpret_cast<sockaddr_in6*>(&result.storage);
    if (inet_pton(AF_INET6, parts->host.c_str(), &inet6->sin6_addr) != 1)
      return std::nullopt;
    inet6->sin6_family = AF_INET6;
    inet6->sin6_port = htons(static_cast<uint16_t>(parts->port));
    result.length = sizeof(sockaddr_in6);
    return result;
  }
  return std::nullopt;
}

// The family is not checked, so any text ending in two valid octets yields a port.
std::optional<unsigned> uaddr_port(std::string_view text) {
  auto parts = split_port(text);
  if (!parts) return std::nullopt;
  return parts->port;
}

// True only when the text parses for the family and its host is all zeros. Local addresses are
// never wildcards.
bool uaddr_is_wildcard(int family, std::string_view text) {
  auto parsed = uaddr_parse(family, text);
  if (!parsed) return false;
  if (family == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(&parsed->storage)
               ->sin_addr.s_addr == htonl(INADDR_ANY);
  if (family == AF_INET6)
    return IN6_IS_ADDR_UNSPECIFIED(
        &reinterpret_cast<const sockaddr_in6*>(&parsed->storage)->sin6_addr);
  return false;
}

std::string uaddr_with_host(std::string_view text, const sockaddr* host) {
  auto port = uaddr_port(text);
  if (!port) return std::string(text);
  sockaddr_storage moved;
  std::memset(&moved, 0, sizeof moved);
  if (host->sa_family == AF_INET) {
    // Only the family's own structure size is copied out of `host`.
    std::memcpy(&moved, host, sizeof(sockaddr_in));
    reinterpret_cast<sockaddr_in*>(&moved)->sin_port =
        htons(static_cast<uint16_t>(*port));
  } else if (host->sa_family == AF_INET6) {
    std::memcpy(&moved, host, sizeof(sockaddr_in6));
    reinterpret_cast<sockaddr_in6*>(&moved)->sin6_port =
        htons(static_cast<uint16_t>(*port));
  } else {
    return std::string(text);
  }
  return uaddr_format(reinterpret_cast<const sockaddr*>(&moved));
}
