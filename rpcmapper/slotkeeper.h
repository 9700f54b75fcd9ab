// Process-wide state of the slotkeeper port mapper daemon, the registration
// table's operations and the access checks that guard every request.
#pragma once

#include <netinet/in.h>
#include <rpc/rpc.h>
#include <rpc/pmap_prot.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

// XDR routines come in several shapes; the RPC calls take them all as one.
template <typename Routine>
inline xdrproc_t as_xdrproc(Routine routine) {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(routine));
}

constexpr unsigned long PORT_MAPPER_PROGRAM = 100000;
constexpr unsigned short PORT_MAPPER_PORT = 111;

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

// One registration: where a version of a program is served on one
// transport, and who registered it ("superuser", a uid in decimal, or
// "unknown").
struct registration {
  unsigned long program = 0;
  unsigned long version = 0;
  std::string netid;    // "udp", "tcp", "udp6", "tcp6", "local", ...
  std::string address;  // universal address
  std::string owner;
};

// The one table all protocol versions read and change, in registration
// order, the daemon's own entries first.  No two entries share program,
// version and network id.
extern std::vector<registration> registrations;

// The entry of exactly this program, version and network id, or null.
const registration* find_registration(unsigned long program,
                                      unsigned long version,
                                      const std::string& netid);

// The version 2 view of an entry: its protocol (6 for "tcp", 17 for "udp",
// 0 for the transports version 2 cannot name) and its port.
unsigned long registration_protocol(const registration& entry);
unsigned long registration_port(const registration& entry);

// Version 2's look-up over the "tcp" and "udp" entries: the first entry with
// all three equal; failing that, the last entry with the same program and
// protocol, whatever its version; failing that, null.
const registration* lookup_mapping(unsigned long program,
                                   unsigned long version,
                                   unsigned long protocol);

// Adds an entry at the end of the table and saves the table.
void registration_add(registration entry);

// Called after every change: writes the state file (a no-op until
// state_file_enable).
void state_file_save();

// Where a request came from: the transport it arrived on, the caller's
// address (IPv4 or IPv6 with its source port) and, over the local socket,
// the caller's credentials.
struct request_origin {
  const char* netid = "";  // the transport: "udp", "tcp", "udp6", ...
  int family = AF_UNSPEC;  // AF_INET, AF_INET6 or AF_LOCAL
  sockaddr_storage caller{};
  uid_t uid = static_cast<uid_t>(-1);  // local socket only
  bool credentials_known = false;
  unsigned long version = 2;  // of the port mapper protocol asked
};

request_origin request_origin_of(SVCXPRT* transport);

// Makes a datagram transport decode each request only up to the end of its
// datagram; every datagram transport of the daemon is made so.
void bound_datagram_decoding(SVCXPRT* transport);
bool is_datagram_transport(const SVCXPRT* transport);

// The caller as log lines and libwrap see it: the address as text, or
// "local" for the local socket.
std::string caller_text(const request_origin& origin);

// "superuser" for root over the local socket or a privileged source port on
// this host, the uid in decimal for other local-socket callers, else
// "unknown".
std::string requester_owner(const request_origin& origin);

// The owner rule for every change, whatever the version and transport: a
// caller may change its own entries, and the superuser every entry.
bool owns_entry(const request_origin& caller, const registration& entry);

using entry_test = std::function<bool(const registration&)>;

// UNSET, whatever the version: removes, in table order, the entries
// `selected` picks that the caller may change (owns_entry), and saves the
// table if any went.  `port_allowed` is asked first for every entry
// selected, another owner's too; its refusal stops the walk, and entries
// removed before it stay removed.  Entries kept for another owner are
// logged once, as a refusal.  True when something was removed and the walk
// was not stopped.
bool registration_unset(const request_origin& caller, unsigned long procedure,
                        unsigned long program, const entry_test& selected,
                        const entry_test& port_allowed);

// The address of this host that the request was sent to, for the answers
// that turn a wildcard registration into an address the caller can use.
sockaddr_storage request_local_address(SVCXPRT* transport,
                                       const request_origin& origin);

// The address to give a caller for an entry: a registration on a wildcard
// host (0.0.0.0 or ::) becomes the address the caller reached this host at,
// or the loopback address of its family when the caller came over another
// family or the local socket.
std::string merged_address(const registration& entry, SVCXPRT* transport,
                           const request_origin& caller);

// Sends an answer; a failure (the caller has gone) ends the request, with a
// debugging line in debug mode.
void send_reply(SVCXPRT* transport, xdrproc_t encode, const void* result);
void send_boolean(SVCXPRT* transport, bool answer);

// The dispatch routines registered for program 100000: version 2, and
// versions 3 and 4.
void serve_request(svc_req* request, SVCXPRT* transport);
void serve_rpcbind_request(svc_req* request, SVCXPRT* transport);

// Indirect calls: version 2's CALLIT, versions 3 and 4's CALLIT, BCAST and
// INDIRECT.  Decodes the call and relays it from a forked child.
void forward_call(svc_req* request, SVCXPRT* transport,
                  const request_origin& origin);

// The four checks.  Each returns 1 to grant and 0 to refuse and writes its
// own "connect from" log line.
int allow_query(const request_origin& caller, unsigned long procedure,
                unsigned long program);
int allow_change(const request_origin& caller, unsigned long procedure,
                 unsigned long program, unsigned long port);
int allow_port(const request_origin& caller, unsigned long procedure,
               unsigned long program, unsigned long port);
int allow_forward(const request_origin& caller, unsigned long procedure,
                  unsigned long program, unsigned long target_procedure);

// libwrap's decision on the caller, by address or by a host name that a
// forward lookup confirms.
int host_permitted(const request_origin& caller);

// Whether the caller is on this host: the local socket, or an address of
// one of this host's up interfaces as collected on the first call.
int is_local_address(const request_origin& caller);

// Writes one "connect from" line to syslog from a forked child.
void log_request(int severity, const request_origin& caller,
                 unsigned long procedure, unsigned long program,
                 const char* text);

