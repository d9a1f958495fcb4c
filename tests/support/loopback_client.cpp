/*
 * Drives a local HTTP server over a raw socket. rawExchange connects, writes the request pieces
 * with pauses between them, then reads until the server hangs up, and RawExchange splits the
 * collected bytes into status line, headers and body. CallbackBrowser builds a callback request
 * from the redirect_uri and state of an opened sign-in address, sends it through rawExchange from
 * a zero-delay timer, and appends each answer to exchanges.
 */
#include "support/loopback_client.h"

#include "support/test_util.h"

#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

namespace vellora::test {

QByteArray RawExchange::statusLine() const
{
    const qsizetype end = received.indexOf("\r\n");
    return end < 0 ? received : received.left(end);
}

QByteArray RawExchange::header(const QByteArray &name) const
{
    const qsizetype headEnd = received.indexOf("\r\n\r\n");
    // Lines are split on the newline alone; trimming drops the carriage return and spaces, so
    // "Content-Type: text/html\r" yields the name "Content-Type" and the value "text/html".
    const QList<QByteArray> lines = received.left(headEnd).split('\n');
    for (QByteArray line : lines) {
        line = line.trimmed();
        const qsizetype colon = line.indexOf(':');
        // colon > 0 skips lines with no name before the colon, and the status line holds no colon,
        // so it never matches.
        if (colon > 0 && line.left(colon).compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

QByteArray RawExchange::body() const
{
    const qsizetype headEnd = received.indexOf("\r\n\r\n");
    return headEnd < 0 ? QByteArray() : received.mid(headEnd + 4);
}

RawExchange rawExchange(const QHostAddress &address,
                        quint16 port,
                        const QList<QByteArray> &chunks,
                        std::chrono::milliseconds gap,
                        std::chrono::milliseconds timeout)
{
    RawExchange exchange;
    QTcpSocket socket;
    socket.connectToHost(address, port);
    waitUntil(
        [&] {
            return socket.state() == QAbstractSocket::ConnectedState ||
                   socket.state() == QAbstractSocket::UnconnectedState;
        },
        timeout);
    // A socket still connecting when the wait timed out also counts as refused.
    if (socket.state() != QAbstractSocket::ConnectedState) {
        exchange.refused = true;
        return exchange;
    }
    for (qsizetype i = 0; i < chunks.size(); ++i) {
        socket.write(chunks[i]);
        socket.flush();
        // The pause goes only between writes, so a single chunk is sent with no delay.
        if (i + 1 < chunks.size())
            runEventLoopFor(gap);
    }
    // With nothing to send, closing our side lets the connection end, so the read wait below can
    // finish.
    if (chunks.isEmpty())
        socket.disconnectFromHost();
    waitUntil(
        [&] {
            // Reading inside the check keeps bytes that arrive before the close, and the readAll
            // after the wait takes whatever came in with it.
            exchange.received += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        timeout);
    exchange.received += socket.readAll();
    return exchange;
}

QByteArray callbackRequest(const QByteArray &target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: localhost:8899\r\nAccept: text/html\r\n\r\n";
}

bool hasIpv6Loopback()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHostIPv6, 0);
}

void CallbackBrowser::openUrl(const QUrl &url)
{
    ScriptedDesktopServices::openUrl(url);
    if (!token)
        return;
    const QUrlQuery query(url);
    const QUrl redirect(query.queryItemValue(QStringLiteral("redirect_uri")));
    QByteArray target = redirect.path().toUtf8() + "?token=" + token->toUtf8().toPercentEncoding() +
                        "&state=" + query.queryItemValue(QStringLiteral("state")).toUtf8();
    if (email)
        target += "&email=" + email->toUtf8().toPercentEncoding();
    // The request goes to the port named in redirect_uri, on the IPv4 loopback address.
    const quint16 port = static_cast<quint16>(redirect.port());
    // Like a browser, the callback comes later, from the event loop.
    QTimer::singleShot(0, &m_callbacks, [this, target, port] {
        exchanges.append(rawExchange(QHostAddress::LocalHost, port, {callbackRequest(target)}));
    });
}

} // namespace vellora::test
