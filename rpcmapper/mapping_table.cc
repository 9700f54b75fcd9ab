// The registration table: records allocated one at a time, kept in
// registration order.
#include <cstdlib>

#include "slotkeeper.h"

// Head of a singly linked list of malloc'd records; null while the table is empty.
pmaplist* mapping_list = nullptr;

pmaplist* lookup_mapping(unsigned long program, unsigned long version,
                         unsigned long protocol) {
  // Returns the record matching program, protocol and version exactly, else the last record
  // matching program and protocol, else null. With udp records for versions 2 then 3 in that
  // order, a request for version 4 returns the version 3 record.
  pmaplist* candidate = nullptr;
  for (pmaplist* record = mapping_list; record != nullptr;
       record = record->pml_next) {
    if (record->pml_map.pm_prog != program ||
        record->pml_map.pm_prot != protocol)
      continue;
    candidate = record;
    if (record->pml_map.pm_vers == version) break;
  }
  return candidate;
}

static pmaplist* mapping_new(unsigned long program, unsigned long version,
                             unsigned long protocol, unsigned long port) {
  // malloc rather than new: the records are handed to the XDR routines,
  // which release with free.
  auto* record = static_cast<pmaplist*>(std::malloc(sizeof(pmaplist)));
  if (record == nullptr) return nullptr;
  record->pml_map.pm_prog = program;
  record->pml_map.pm_vers = version;
  record->pml_map.pm_prot = protocol;
  record->pml_map.pm_port = port;
  record->pml_next = nullptr;
  return record;
}

bool mapping_append(unsigned long program, unsigned long version,
                    unsigned long protocol, unsigned long port) {
  pmaplist* record = mapping_new(program, version, protocol, port);
  if (record == nullptr) return false;
  // Walking a pointer to each next-link lets the empty list need no special case; appending costs
  // one pass over the list and keeps registration order.
  pmaplist** link = &mapping_list;
  while (*link != nullptr) link = &(*link)->pml_next;
  *link = record;
  return true;
}

bool mapping_prepend(unsigned long program, unsigned long version,
                     unsigned long protocol, unsigned long port) {
  pmaplist* record = mapping_new(program, version, protocol, port);
  if (record == nullptr) return false;
  // A prepended record is seen first by lookup_mapping, so an exact-version duplicate added this
  // way shadows older ones.
  record->pml_next = mapping_list;
  mapping_list = record;
  return true;
}
