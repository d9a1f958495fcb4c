#pragma once

// What the kernel knows of a request this process sends over TCP: how much of what was written to
// the request's connection the peer has acknowledged, and how much it still holds. Qt tells a
// request's sender when its bytes went into the socket, not when they left it, so on a slow link a
// whole upload can sit in the socket's buffers while the request looks idle. Qt does not show which
// socket carries a request, so its connection is first known by the bytes it has taken, then by the
// kernel's lasting name for it. Any thread but the main one: it lists this process's descriptors.

#include <QtGlobal>

#include <optional>

namespace vellora {

struct RequestConnection
{
    enum class State {
        // Exactly one connection fits: it is `cookie`; the peer has acknowledged
        // `acknowledgedBytes` of what was written to it, and not yet `unacknowledgedBytes`.
        Found,
        // None fits, or more than one does; a later look may tell.
        NotFound,
        // This process's descriptors cannot be listed.
        Unreadable,
    };
    State state = State::NotFound;
    quint64 cookie = 0;
    qint64 acknowledgedBytes = 0;
    qint64 unacknowledgedBytes = 0;
};

// Of this process's TCP connections to `remotePort` (IPv4 and IPv6): the one named `cookie` when
// given, else the one that has taken, in all, from `leastTaken` to `mostTaken` bytes.
RequestConnection findRequestConnection(quint16 remotePort,
                                        qint64 leastTaken,
                                        qint64 mostTaken,
                                        std::optional<quint64> cookie);

} // namespace vellora
