// Counters of every request, per protocol version, as GETSTAT reports them:
// calls per procedure, successful SETs and UNSETs, look-ups per program and
// forwarded calls per target.
#pragma once

#include <rpc/rpc.h>

// Versions are 2, 3 and 4; anything else is not counted.
void count_call(unsigned long version, unsigned long procedure);
// A SET or UNSET that changed the table.  Failed ones are the calls of the
// procedure that did not.
void count_change(unsigned long version, unsigned long procedure);
void count_lookup(unsigned long version, unsigned long program,
                  unsigned long program_version, const char* netid,
                  bool found);
void count_forward(unsigned long version, unsigned long program,
                   unsigned long program_version, unsigned long procedure,
                   const char* netid, bool forwarded, bool indirect);

// Encodes rpcb_stat_byvers: the counters of versions 2, 3 and 4, or all
// zero when `shown` points at false (a caller the access tables refuse).
bool_t xdr_statistics(XDR* xdrs, const bool* shown);
