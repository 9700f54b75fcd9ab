// GETSTAT's counters.  The per-program lists are capped so that neither
// memory nor the answer grows with the number of distinct programs callers
// ask about; past the cap only the per-procedure counts go on.
#include <rpc/rpc.h>
#include <rpc/rpcb_prot.h>
#include "statistics.h"


#include <string>
#include <vector>

namespace {

// Once a version's list is full, look-ups with a new key are not recorded at all, while keys
// already in the list keep counting.
constexpr size_t MAX_LOOKUP_RECORDS = 32;
constexpr size_t MAX_FORWARD_RECORDS = 16;

// One entry for each distinct program, version and netid looked up, with separate counts for found
// and not found.
struct lookup_record {
  u_int32_t program, version;
  std::string netid;
  int success = 0, failure = 0;
};

// Keyed like lookup_record with the procedure added. indirect is counted alongside success or
// failure, not instead of them.
struct forward_record {
  u_int32_t program, version, procedure;
  std::string netid;
  int success = 0, failure = 0, indirect = 0;
};

struct version_counters {
  // Indexed by procedure number; procedures at or above RPCBSTAT_HIGHPROC have no slot.
  int calls[RPCBSTAT_HIGHPROC] = {};
  int sets = 0;
  int unsets = 0;
  std::vector<lookup_record> lookups;
  std::vector<forward_record> forwards;
};

// Index 0 holds version 2; counters_of maps a version number to its slot.
version_counters counters[RPCBVERS_STAT];  // versions 2, 3 and 4

version_counters* counters_of(unsigned long version) {
  // Version 3, for example, gives counters[1]; versions 0, 1 and 5 or more give nullptr and are
  // not counted.
  if (version < 2 || version > 4) return nullptr;
  return &counters[version - 2];
}

}  // namespace

void count_call(unsigned long version, unsigned long procedure) {
  version_counters* counter = counters_of(version);
  // Procedure numbers out of range are ignored without any error.
  if (counter != nullptr && procedure < RPCBSTAT_HIGHPROC)
    ++counter->calls[procedure];
}

void count_change(unsigned long version, unsigned long procedure) {
  version_counters* counter = counters_of(version);
  if (counter == nullptr) return;
  // Any procedure other than SET or UNSET leaves both counts unchanged.
  if (procedure == RPCBPROC_SET) ++counter->sets;
  if (procedure == RPCBPROC_UNSET) ++counter->unsets;
}

void count_lookup(unsigned long version, unsigned long program,
                  unsigned long program_version, const char* netid,
                  bool found) {
  // netid is compared with a std::string and copied into one, so it must point to a valid
  // NUL-terminated string.
  version_counters* counter = counters_of(version);
  if (counter == nullptr) return;
  lookup_record* record = nullptr;
  // Keys are appended only when no match exists, so at most one record matches.
  for (lookup_record& known : counter->lookups)
    if (known.program == program && known.version == program_version &&
        known.netid == netid)
      record = &known;
  if (record == nullptr) {
    if (counter->lookups.size() >= MAX_LOOKUP_RECORDS) return;
    counter->lookups.push_back({static_cast<u_int32_t>(program),
                                static_cast<u_int32_t>(program_version),
                                netid});
    // The pointer into the vector is used at once, before anything else can append and move the
    // records.
    record = &counter->lookups.back();
  }
  // The conditional selects which counter to increment: success when found, failure otherwise.
  ++(found ? record->success : record->failure);
}

void count_forward(unsigned long version, unsigned long program,
                   unsigned long program_version, unsigned long procedure,
                   const char* netid, bool forwarded, bool indirect) {
  version_counters* counter = counters_of(version);
  if (counter == nullptr) return;
  forward_record* record = nullptr;
  for (forward_record& known : counter->forwards)
    if (known.program == program && known.version == program_version &&
        known.procedure == procedure && known.netid == netid)
      record = &known;
  if (record == nullptr) {
    if (counter->forwards.size() >= MAX_FORWARD_RECORDS) return;
    counter->forwards.push_back({static_cast<u_int32_t>(program),
                                 static_cast<u_int32_t>(program_version),
                                 static_cast<u_int32_t>(procedure), netid});
    record = &counter->forwards.back();
  }
  ++(forwarded ? record->success : record->failure);
  // A forward can count as indirect whether or not it succeeded.
  if (indirect) ++record->indirect;
}

namespace {

bool_t xdr_netid(XDR* xdrs, const std::string& netid) {
  // xdr_string takes a non-const char**, hence the cast. xdr_statistics only encodes, so the
  // string's buffer is read but never written.
  char* text = const_cast<char*>(netid.c_str());
  // The maximum length passed is the string's own length, so encoding never refuses on length.
  return xdr_string(xdrs, &text, static_cast<u_int>(netid.size()));
}

// The lists travel as optional-data chains: each record preceded by TRUE,
// the end by FALSE.
bool_t xdr_version_counters(XDR* xdrs, version_counters* counter) {
  // The per-procedure counts come first, in procedure order, followed by the SET and UNSET totals.
  for (int& calls : counter->calls)
    if (!xdr_int(xdrs, &calls)) return FALSE;
  if (!xdr_int(xdrs, &counter->sets) || !xdr_int(xdrs, &counter->unsets))
    return FALSE;
  // TRUE is sent before each record; the FALSE sent after the loop ends the look-up list.
  bool_t more = TRUE;
  for (lookup_record& record : counter->lookups)
    if (!xdr_bool(xdrs, &more) || !xdr_u_int32_t(xdrs, &record.program) ||
        !xdr_u_int32_t(xdrs, &record.version) ||
        !xdr_int(xdrs, &record.success) || !xdr_int(xdrs, &record.failure) ||
        !xdr_netid(xdrs, record.netid))
      return FALSE;
  bool_t end = FALSE;
  if (!xdr_bool(xdrs, &end)) return FALSE;
  for (forward_record& record : counter->forwards)
    if (!xdr_bool(xdrs, &more) || !xdr_u_int32_t(xdrs, &record.program) ||
        !xdr_u_int32_t(xdrs, &record.version) ||
        !xdr_u_int32_t(xdrs, &record.procedure) ||
        !xdr_int(xdrs, &record.success) || !xdr_int(xdrs, &record.failure) ||
        !xdr_int(xdrs, &record.indirect) || !xdr_netid(xdrs, record.netid))
      return FALSE;
  // The same FALSE ends the forward list.
  return xdr_bool(xdrs, &end);
}

}  // namespace

bool_t xdr_statistics(XDR* xdrs, const bool* shown) {
  // Decoding and freeing are refused, so the buffers behind xdr_netid are never written through.
  if (xdrs->x_op != XDR_ENCODE) return FALSE;
  // A default version_counters has all counts at zero and empty lists, so each version encodes as
  // zeros followed by two FALSE ends. The same one serves all three versions.
  version_counters nothing;
  for (version_counters& counter : counters)
    if (!xdr_version_counters(xdrs, *shown ? &counter : &nothing))
      return FALSE;
  return TRUE;
}
