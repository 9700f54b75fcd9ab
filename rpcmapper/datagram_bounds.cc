// Datagram transports whose decoding ends where the datagram ends.
#include <sys/socket.h>

#include <algorithm>
#include <type_traits>

#include "slotkeeper.h"

#include <rpc/svc_dg.h>

namespace {

// libtirpc decodes a datagram's arguments from its whole receive buffer, so
// a truncated request would be completed with bytes left over from earlier
// ones.  The transport's receive step is wrapped so that decoding ends where
// the datagram ends, and short arguments get GARBAGE_ARGS; the stream gets
// the whole buffer back before the next receive and before each reply, which
// is encoded into the same buffer.
std::remove_cv_t<std::remove_pointer_t<decltype(SVCXPRT::xp_ops)>>
    bounded_udp_ops;
bool_t (*library_udp_recv)(SVCXPRT*, rpc_msg*) = nullptr;
bool_t (*library_udp_reply)(SVCXPRT*, rpc_msg*) = nullptr;

// Makes the stream end at `end` bytes from the start of the buffer.
void udp_stream_end(SVCXPRT* transport, size_t end) {
  auto* data = static_cast<svc_dg_data*>(transport->xp_p2);
  XDR* xdrs = &data->su_xdrs;
  u_int position = XDR_GETPOS(xdrs);
  end = std::min(end, data->su_iosz);
  xdrs->x_handy = end > position ? static_cast<u_int>(end - position) : 0;
}

size_t udp_buffer_size(SVCXPRT* transport) {
  return static_cast<svc_dg_data*>(transport->xp_p2)->su_iosz;
}

bool_t bounded_udp_recv(SVCXPRT* transport, rpc_msg* message) {
  ssize_t length =
      recv(transport->xp_fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  udp_stream_end(transport, udp_buffer_size(transport));
  if (!library_udp_recv(transport, message)) return FALSE;
  if (length < 0) return FALSE;
  udp_stream_end(transport, static_cast<size_t>(length));
  return TRUE;
}

bool_t whole_buffer_udp_reply(SVCXPRT* transport, rpc_msg* message) {
  udp_stream_end(transport, udp_buffer_size(transport));
  return library_udp_reply(transport, message);
}

}  // namespace

void bound_datagram_decoding(SVCXPRT* transport) {
  bounded_udp_ops = *transport->xp_ops;
  library_udp_recv = bounded_udp_ops.xp_recv;
  bounded_udp_ops.xp_recv = bounded_udp_recv;
  library_udp_reply = bounded_udp_ops.xp_reply;
  bounded_udp_ops.xp_reply = whole_buffer_udp_reply;
  transport->xp_ops = &bounded_udp_ops;
}

bool is_datagram_transport(const SVCXPRT* transport) {
  return transport->xp_ops == &bounded_udp_ops;
}
