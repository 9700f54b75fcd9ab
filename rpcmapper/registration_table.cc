// The registration table: one list of entries for every protocol version,
// kept in registration order.  Version 2 sees the "tcp" and "udp" entries
// as (program, version, protocol, port) mappings.
#include "slotkeeper.h"
#include "universal_address.h"

// Every entry of every protocol version, in the order added; duplicates are not rejected here.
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
  // Only the exact netids "tcp" and "udp" map to a version 2 protocol; "udp6", "local" and any
  // other netid give 0.
  if (entry.netid == "tcp") return IPPROTO_TCP;
  if (entry.netid == "udp") return IPPROTO_UDP;
  return 0;
}

unsigned long registration_port(const registration& entry) {
  // The port taken from the universal address, or 0 when it does not parse.
  return uaddr_port(entry.address).value_or(0);
}

const registration* lookup_mapping(unsigned long program,
                                   unsigned long version,
                                   unsigned long protocol) {
  const registration* candidate = nullptr;
  for (const registration& entry : registrations) {
    // Protocol 0 never matches, so entries with other netids stay invisible to version 2.
    // Otherwise the exact version wins, and the last entry with the same program and protocol is
    // the fallback.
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
  // The state file is rewritten after every single addition.
  state_file_save();
}

bool registration_unset(const request_origin& caller, unsigned long procedure,
                        unsigned long program, const entry_test& selected,
                        const entry_test& port_allowed) {
  int removed = 0;
  int kept_for_owner = 0;
  bool stopped = false;
  for (auto entry = registrations.begin(); entry != registrations.end();) {
    if (!selected(*entry)) {
      ++entry;
      continue;
    }
    // An entry whose port may not be touched ends the whole walk; entries already erased stay
    // erased and are saved, yet the call returns false.
    if (!port_allowed(*entry)) {
      stopped = true;
      break;
    }
    if (!owns_entry(caller, *entry)) {
      ++kept_for_owner;
      ++entry;
      continue;
    }
    // erase returns the element after the removed one, so the loop goes on without skipping it.
    entry = registrations.erase(entry);
    ++removed;
  }
  if (removed > 0) state_file_save();
  // One line however many entries stayed: the request is what was refused.
  if (kept_for_owner > 0)
    log_request(deny_severity, caller, procedure, program,
                ": request from non-owner");
  return removed > 0 && !stopped;
}
