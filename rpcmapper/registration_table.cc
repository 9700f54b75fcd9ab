// The registration table: one list of entries for every protocol version,
// kept in registration order.  Version 2 sees the "tcp" and "udp" entries
// as (program, version, protocol, port) mappings.
#include "slotkeeper.h"
#include "universal_address.h"

std::vector<registration> registrations;

const registration* find_registration(unsigned long program,
                                      unsigned long version,
                                      const std::string& netid) {
  for (const registration& entry : registrations)
    if (entry.program == program && entry.version == version &&
        entry.netid == netid)
      return &entry;
  return nullptr;
}

unsigned long registration_protocol(const registration& entry) {
  if (entry.netid == "tcp") return IPPROTO_TCP;
  if (entry.netid == "udp") return IPPROTO_UDP;
  return 0;
}

unsigned long registration_port(const registration& entry) {
  return uaddr_port(entry.address).value_or(0);
}

const registration* lookup_mapping(unsigned long program,
                                   unsigned long version,
                                   unsigned long protocol) {
  const registration* candidate = nullptr;
  for (const registration& entry : registrations) {
    if (entry.program != program || registration_protocol(entry) != protocol ||
        protocol == 0)
      continue;
    candidate = &entry;
    if (entry.version == version) break;
  }
  return candidate;
}

void registration_add(registration entry) {
  registrations.push_back(std::move(entry));
  state_file_save();
}
