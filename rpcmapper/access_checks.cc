// Access control: local-address discovery, libwrap host decisions with
// name confirmation, source-port and forwarding rules, and the "connect
// from" log lines, each written by a short-lived child.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <tcpd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "slotkeeper.h"

int allow_severity = LOG_INFO;
int deny_severity = LOG_WARNING;
volatile sig_atomic_t verbose_log = 0;

namespace {

// Addresses of this host's up IPv4 interfaces, network byte order; no array
// until the first check needs it, then kept for the daemon's lifetime.
in_addr_t* local_addresses = nullptr;
int local_count = 0;
int local_capacity = 0;

// The same for IPv6, collected on the first IPv6 request.
std::vector<in6_addr> local_ipv6_addresses;
bool local_ipv6_scanned = false;

struct procedure_name {
  unsigned long number;
  const char* name;
};

constexpr procedure_name procedure_names[] = {
    {0, "null"}, {1, "set"},  {2, "unset"},
    {3, "getport"}, {4, "dump"}, {5, "callit"},
};

// Versions 3 and 4 name procedures 3 and above differently.
constexpr procedure_name rpcbind_procedure_names[] = {
    {0, "null"},        {1, "set"},          {2, "unset"},
    {3, "getaddr"},     {4, "dump"},         {5, "callit"},
    {6, "gettime"},     {7, "uaddr2taddr"},  {8, "taddr2uaddr"},
    {9, "getversaddr"}, {10, "indirect"},    {11, "getaddrlist"},
    {12, "getstat"},
};

constexpr char DAEMON_NAME[] = "slotkeeper";

// Programs that are never forwarded: forwarding them would let anyone make
// the call with this host's address as the source.
bool never_forwarded(unsigned long program, unsigned long target_procedure) {
  switch (program) {
    case 100000:  // the port mapper itself
    case 100003:  // NFS
    case 100069:  // NIS map transfer
      return true;
    case 100005:  // mount: MNT
      return target_procedure == 1;
    case 100004:  // NIS: all but MATCH
      return target_procedure != 2;
    default:
      return false;
  }
}

bool local_address_append(in_addr_t address) {
  if (local_count == local_capacity) {
    int capacity = local_addresses == nullptr ? 1 : 2 * local_capacity;
    auto* grown =
        static_cast<in_addr_t*>(std::malloc(sizeof(in_addr_t) * capacity));
    if (grown == nullptr) return false;
    if (local_addresses != nullptr) {
      std::memcpy(grown, local_addresses, sizeof(in_addr_t) * local_count);
      std::free(local_addresses);
    }
    local_addresses = grown;
    local_capacity = capacity;
  }
  local_addresses[local_count++] = address;
  return true;
}

int scan_local_addresses() {
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) {
    std::perror("socket");
    return 0;
  }
  alignas(ifreq) char buffer[8192];
  ifconf list;
  list.ifc_len = sizeof buffer;
  list.ifc_buf = buffer;
  if (ioctl(sock, SIOCGIFCONF, &list) < 0) {
    std::perror("SIOCGIFCONF");
    close(sock);
    return 0;
  }
  local_count = 0;
  for (int offset = 0; offset + static_cast<int>(sizeof(ifreq)) <= list.ifc_len;
       offset += sizeof(ifreq)) {
    ifreq request;
    std::memcpy(&request, buffer + offset, sizeof request);
    if (request.ifr_addr.sa_family != AF_INET) continue;
    if (ioctl(sock, SIOCGIFFLAGS, &request) < 0) {
      std::perror("SIOCGIFFLAGS");
      continue;
    }
    if (!(request.ifr_flags & IFF_UP)) continue;
    if (ioctl(sock, SIOCGIFADDR, &request) < 0) {
      std::perror("SIOCGIFADDR");
      continue;
    }
    sockaddr_in address;
    std::memcpy(&address, &request.ifr_addr, sizeof address);
    if (!local_address_append(address.sin_addr.s_addr)) {
      std::perror("slotkeeper: out of memory");
      break;
    }
  }
  close(sock);
  return local_count;
}

void scan_local_ipv6_addresses() {
  local_ipv6_scanned = true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    std::perror("getifaddrs");
    return;
  }
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET6 ||
        !(entry->ifa_flags & IFF_UP))
      continue;
    local_ipv6_addresses.push_back(
        reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
  }
  freeifaddrs(list);
}

const in_addr& ipv4_of(const request_origin& caller) {
  return reinterpret_cast<const sockaddr_in*>(&caller.caller)->sin_addr;
}

const in6_addr& ipv6_of(const request_origin& caller) {
  return reinterpret_cast<const sockaddr_in6*>(&caller.caller)->sin6_addr;
}

// The reverse name of the caller, confirmed by a forward look-up that
// gives the caller's address back; then every name the forward answer
// gives.  Empty when the name is not confirmed.
std::vector<std::string> confirmed_ipv6_names(const request_origin& caller) {
  char name[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&caller.caller),
                  sizeof(sockaddr_in6), name, sizeof name, nullptr, 0,
                  NI_NAMEREQD) != 0)
    return {};
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET6;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* answers = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &answers) != 0) return {};
  bool confirmed = false;
  for (addrinfo* answer = answers; answer != nullptr; answer = answer->ai_next)
    if (answer->ai_family == AF_INET6 &&
        std::memcmp(&reinterpret_cast<sockaddr_in6*>(answer->ai_addr)->sin6_addr,
                    &ipv6_of(caller), sizeof(in6_addr)) == 0)
      confirmed = true;
  std::vector<std::string> names;
  if (confirmed)
    names.emplace_back(answers->ai_canonname != nullptr ? answers->ai_canonname
                                                        : name);
  freeaddrinfo(answers);
  return names;
}

// hosts_ctl takes writable strings; it is always given the daemon name, an
// empty client name and user, and the text to match as the address.
bool tables_permit(const char* address_or_name) {
  std::string daemon_name = DAEMON_NAME;
  std::string text = address_or_name;
  char empty_name[] = "";
  char empty_user[] = "";
  return hosts_ctl(daemon_name.data(), empty_name, text.data(),
                   empty_user) != 0;
}

}  // namespace

int is_local_address(const request_origin& caller) {
  if (caller.family == AF_LOCAL) return 1;
  if (caller.family == AF_INET6) {
    if (!local_ipv6_scanned) scan_local_ipv6_addresses();
    for (const in6_addr& address : local_ipv6_addresses)
      if (std::memcmp(&address, &ipv6_of(caller), sizeof address) == 0)
        return 1;
    return 0;
  }
  if (local_addresses == nullptr && scan_local_addresses() == 0)
    syslog(LOG_ERR, "cannot find any active local network interfaces");
  for (int i = 0; i < local_count; ++i)
    if (local_addresses[i] == ipv4_of(caller).s_addr) return 1;
  return 0;
}

int host_permitted(const request_origin& origin) {
  if (origin.family == AF_LOCAL) return 1;
  if (tables_permit(caller_text(origin).c_str())) return 1;
  if (origin.family == AF_INET6) {
    for (const std::string& name : confirmed_ipv6_names(origin))
      if (tables_permit(name.c_str())) return 1;
    return 0;
  }
  const in_addr* caller = &ipv4_of(origin);

  // A host name counts only when it resolves back to the caller's address;
  // otherwise anyone who controls a reverse zone could claim any name.
  hostent* reverse = gethostbyaddr(caller, 4, AF_INET);
  if (reverse == nullptr || reverse->h_name == nullptr) return 0;
  std::string official_name = reverse->h_name;
  hostent* forward = gethostbyname(official_name.c_str());
  if (forward == nullptr) return 0;
  bool confirmed = false;
  for (char** entry = forward->h_addr_list; *entry != nullptr; ++entry) {
    if (std::memcmp(*entry, caller, forward->h_length) == 0) {
      confirmed = true;
      break;
    }
  }
  if (!confirmed) return 0;

  // Copied before libwrap runs: its own look-ups may reuse the resolver's
  // static answer.
  std::string confirmed_name = forward->h_name;
  std::vector<std::string> aliases;
  for (char** alias = forward->h_aliases; *alias != nullptr; ++alias)
    aliases.emplace_back(*alias);
  if (tables_permit(confirmed_name.c_str())) return 1;
  for (const std::string& alias : aliases)
    if (tables_permit(alias.c_str())) return 1;
  return 0;
}

void log_request(int severity, const request_origin& caller,
                 unsigned long procedure, unsigned long program,
                 const char* text) {
  // The parent returns at once; a failed fork loses the line.  Name look-ups
  // and the syslog write happen in the child so they never hold up the
  // daemon.
  if (fork() != 0) return;

  char program_number[24];
  const char* program_name = "";
  if (program != 0) {
    rpcent* entry = getrpcbynumber(static_cast<int>(program));
    if (entry != nullptr) {
      program_name = entry->r_name;
    } else {
      std::snprintf(program_number, sizeof program_number, "%lu", program);
      program_name = program_number;
    }
  }
  char procedure_number[24];
  const char* procedure_text = nullptr;
  if (caller.version >= 3) {
    for (const procedure_name& known : rpcbind_procedure_names)
      if (known.number == procedure) procedure_text = known.name;
  } else {
    for (const procedure_name& known : procedure_names)
      if (known.number == procedure) procedure_text = known.name;
  }
  if (procedure_text == nullptr) {
    std::snprintf(procedure_number, sizeof procedure_number, "%lu", procedure);
    procedure_text = procedure_number;
  }
  syslog(severity, "connect from %s to %s(%s)%s", caller_text(caller).c_str(),
         procedure_text, program_name, text);
  _exit(0);
}

int allow_query(const request_origin& caller, unsigned long procedure,
                unsigned long program) {
  if (!is_local_address(caller) && !host_permitted(caller)) {
    log_request(deny_severity, caller, procedure, program,
                ": request from unauthorized host");
    return 0;
  }
  if (verbose_log) log_request(allow_severity, caller, procedure, program, "");
  return 1;
}

int allow_port(const request_origin& caller, unsigned long procedure,
               unsigned long program, unsigned long port) {
  if (requester_owner(caller) == "superuser" || port > 1023) return 1;
  log_request(deny_severity, caller, procedure, program,
              ": request from unprivileged port");
  return 0;
}

int allow_change(const request_origin& caller, unsigned long procedure,
                 unsigned long program, unsigned long port) {
  if (!is_local_address(caller)) {
    // Asked only so that a matching rule's options (a "severity", say)
    // take effect; the table is never changed from another host.
    host_permitted(caller);
    log_request(deny_severity, caller, procedure, program,
                ": request from non-local host");
    return 0;
  }
  if (port != 0 && !allow_port(caller, procedure, program, port)) return 0;
  if (verbose_log) log_request(allow_severity, caller, procedure, program, "");
  return 1;
}

int allow_forward(const request_origin& caller, unsigned long procedure,
                  unsigned long program, unsigned long target_procedure) {
  if (!is_local_address(caller) && !host_permitted(caller)) {
    log_request(deny_severity, caller, procedure, program,
                ": request from unauthorized host");
    return 0;
  }
  if (never_forwarded(program, target_procedure)) {
    log_request(deny_severity, caller, procedure, program,
                ": request not forwarded");
    return 0;
  }
  if (verbose_log) log_request(allow_severity, caller, procedure, program, "");
  return 1;
}
