#pragma once

// A raw TCP client for the local callback server: sends a request in one or more writes and
// collects everything that comes back until the server closes. Also a scripted browser that
// follows a sign-in address by calling the callback server back. Main thread; both wait on the
// event loop.

#include "support/scripted_desktop_services.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

namespace vellora::test {

struct RawExchange
{
    // The connection was refused (nothing listens).
    bool refused = false;
    QByteArray received;

    // The status line, e.g. "HTTP/1.1 200 OK"; empty without an answer.
    QByteArray statusLine() const;
    QByteArray header(const QByteArray &name) const;
    QByteArray body() const;
};

// Connects to `address`:`port`, writes `chunks` with a pause of `gap` between two, and reads
// until the server closes the connection (at most `timeout`).
RawExchange rawExchange(const QHostAddress &address,
                        quint16 port,
                        const QList<QByteArray> &chunks,
                        std::chrono::milliseconds gap = std::chrono::milliseconds(100),
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// "GET <target> HTTP/1.1" with a Host header and the closing empty line.
QByteArray callbackRequest(const QByteArray &target);

// Whether the IPv6 loopback address can be bound on this machine.
bool hasIpv6Loopback();

// A desktop whose browser follows the sign-in address: it reads the redirect address and state
// from the query, then calls that address back with `token` (and `email` when set) from the
// event loop. Every opened address is recorded as in ScriptedDesktopServices.
class CallbackBrowser : public ScriptedDesktopServices
{
public:
    void openUrl(const QUrl &url) override;

    // Script: what the callback carries. Without a token the browser only records.
    std::optional<QString> token;
    std::optional<QString> email;
    // Record: the answers of the callbacks made.
    QList<RawExchange> exchanges;

private:
    // A callback still queued when this browser goes is dropped with it, never run against a
    // test fixture that no longer exists.
    QObject m_callbacks;
};

} // namespace vellora::test
