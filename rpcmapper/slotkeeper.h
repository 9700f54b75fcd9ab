// Process-wide state of the slotkeeper port mapper daemon, the registration
// table's operations and the access checks that guard every request.
#pragma once

#include <netinet/in.h>
#include <rpc/rpc.h>
#include <rpc/pmap_prot.h>

#include <csignal>

// XDR routines come in several shapes; the RPC calls take them all as one.
template <typename Routine>
inline xdrproc_t as_xdrproc(Routine routine) {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(routine));
}

// Set by -d: stay in the foreground and write debugging lines to stderr.
extern int debug_mode;

// Set by -v and flipped by SIGINT: log granted requests as well as refusals.
// Written from a signal handler, hence the type.
extern volatile sig_atomic_t verbose_log;

// Syslog levels for granted and refused requests.  libwrap requires the
// application to define both and its "severity" rule option writes them;
// every request starts again from LOG_INFO and LOG_WARNING.
extern int allow_severity;
extern int deny_severity;

// The registration table: a singly linked list in registration order, the
// daemon's own TCP and UDP entries first.  No two records share program,
// version and protocol.
extern pmaplist* mapping_list;

// The first record with all three equal; failing that, the last record with
// the same program and protocol, whatever its version; failing that, null.
pmaplist* lookup_mapping(unsigned long program, unsigned long version,
                         unsigned long protocol);

// Appends a record with the four values; false when no memory was to be had.
bool mapping_append(unsigned long program, unsigned long version,
                    unsigned long protocol, unsigned long port);

// Puts a record in front of the list; false when no memory was to be had.
bool mapping_prepend(unsigned long program, unsigned long version,
                     unsigned long protocol, unsigned long port);

// The caller's IPv4 address and source port as the transport reports them.
const sockaddr_in* request_caller(SVCXPRT* transport);

// The dispatch routine registered for program 100000 version 2.
void serve_request(svc_req* request, SVCXPRT* transport);

// CALLIT: decodes the indirect call and relays it from a forked child.
void forward_call(svc_req* request, SVCXPRT* transport);

// The four checks.  Each returns 1 to grant and 0 to refuse and writes its
// own "connect from" log line.
int allow_query(const sockaddr_in* caller, unsigned long procedure,
                unsigned long program);
int allow_change(const sockaddr_in* caller, unsigned long procedure,
                 unsigned long program, unsigned long port);
int allow_port(const sockaddr_in* caller, unsigned long procedure,
               unsigned long program, unsigned long port);
int allow_forward(const sockaddr_in* caller, unsigned long procedure,
                  unsigned long program, unsigned long target_procedure);

// libwrap's decision on the caller, by address or by a host name that a
// forward lookup confirms.
int host_permitted(const sockaddr_in* caller);

// Whether the caller's address belongs to one of this host's up IPv4
// interfaces, as collected on the first call.
int is_local_address(const sockaddr_in* caller);

// Writes one "connect from" line to syslog from a forked child.
void log_request(int severity, const sockaddr_in* caller,
                 unsigned long procedure, unsigned long program,
                 const char* text);
