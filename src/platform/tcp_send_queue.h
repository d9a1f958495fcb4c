#pragma once

// What the kernel still holds of this process's outgoing TCP data: the bytes written to its
// sockets that the peer has not yet acknowledged. Qt tells a request's sender when its bytes
// went into the socket, not when they left it, so on a slow link a whole upload can sit in the
// socket's buffers while the request looks idle. Any thread.

#include <QtGlobal>

#include <optional>

namespace vellora {

// The sum of the unacknowledged bytes of this process's TCP connections to `remotePort` (IPv4
// and IPv6), from the kernel's connection tables; none where those tables cannot be read.
std::optional<qint64> queuedSendBytes(quint16 remotePort);

} // namespace vellora
