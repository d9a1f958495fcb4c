/*
 * Runs a loopback HTTP listener for the browser's sign-in redirect. Each connection's bytes are
 * buffered until a blank line, the size cap or the read timeout. handleRequest then checks for
 * strict UTF-8, parses a GET /callback carrying token and state, and answers with an HTML page.
 * The first request whose state matches stores the e-mail, passes the token to the completion and,
 * after stopDelay, closes the listeners; every later request is aborted without an answer.
 */
#include "cloud/oauth_callback_server.h"

#include "cloud/account_key_store.h"
#include "platform/log.h"

#include <QHostAddress>
#include <QStringDecoder>
#include <QTcpSocket>

namespace vellora {

namespace {

// Caps the bytes of one request. Reads never grow a buffer past it, and reaching it counts as a
// complete request, so a client that never sends a blank line still gets handled.
constexpr qsizetype kMaxRequestBytes = 65536;

std::optional<QString> strictUtf8(const QByteArray &bytes)
{
    // Decodes the whole buffer at once; any invalid or truncated sequence sets hasError, so the
    // result is all or nothing.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

int hexDigit(QChar c)
{
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
        return c.unicode() - '0';
    if (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
        return c.unicode() - 'a' + 10;
    if (c >= QLatin1Char('A') && c <= QLatin1Char('F'))
        return c.unicode() - 'A' + 10;
    return -1;
}

QByteArray response(const char *statusLine, const QString &page)
{
    const QByteArray body = page.toUtf8();
    // Content-Length counts the page's UTF-8 bytes, not its characters, so pages holding ✓ or ❌
    // are measured correctly.
    return QByteArray(statusLine) +
           "\r\nContent-Type: text/html\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

std::optional<QString> percentDecodeCallbackValue(const QString &value)
{
    QByteArray bytes;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (c != QLatin1Char('%')) {
            bytes += QString(c).toUtf8();
            continue;
        }
        // An escape needs two characters after '%': "a%2" yields none, and parseCallbackRequest
        // then keeps the raw text. Example: "a%20b" decodes to "a b".
        if (i + 2 >= value.size())
            return std::nullopt;
        const int high = hexDigit(value[i + 1]);
        const int low = hexDigit(value[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return strictUtf8(bytes);
}

std::optional<CallbackParams> parseCallbackRequest(const QString &request)
{
    const QStringList lines = request.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    if (lines.isEmpty()) {
        qCCritical(Log::network, "No first line in request");
        return std::nullopt;
    }
    const QStringList pieces = lines.first().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (pieces.size() < 2 || pieces[0] != QLatin1String("GET")) {
        qCCritical(Log::network, "Not a GET request");
        return std::nullopt;
    }
    const QString path = pieces[1];
    // cut marks where the query or fragment begins. It is used only for the log line, which keeps
    // the token and state out of the log.
    qsizetype cut = path.size();
    for (const QChar separator : {QLatin1Char('?'), QLatin1Char('#')}) {
        const qsizetype at = path.indexOf(separator);
        if (at >= 0)
            cut = std::min(cut, at);
    }
    qCDebug(Log::network, "Request path: %s", qUtf8Printable(path.left(cut)));
    if (!path.startsWith(QLatin1String("/callback"))) {
        qCCritical(Log::network, "Not a callback path");
        return std::nullopt;
    }
    // A bare "/callback" has no parameters and is rejected here, before the token lookup.
    if (!path.contains(QLatin1Char('?')) && !path.contains(QLatin1Char('#'))) {
        qCCritical(Log::network, "No query parameters or fragments found");
        return std::nullopt;
    }
    // Drops the ten characters of "/callback" and the separator after it:
    // "/callback?token=a&state=b" leaves "token=a&state=b".
    const QString parameterText = path.mid(10);
    QHash<QString, QString> parameters;
    for (const QString &piece : parameterText.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        // A piece that doesn't split into exactly one name and one non-empty value is skipped, so
        // "token=" and "x=a=b" are ignored. A repeated name keeps its last value, because insert
        // replaces it.
        const QStringList parts = piece.split(QLatin1Char('='), Qt::SkipEmptyParts);
        if (parts.size() != 2)
            continue;
        parameters.insert(parts[0], percentDecodeCallbackValue(parts[1]).value_or(parts[1]));
    }
    const auto token = parameters.constFind(QStringLiteral("token"));
    const auto state = parameters.constFind(QStringLiteral("state"));
    if (token == parameters.cend() || state == parameters.cend()) {
        qCCritical(Log::network, "Missing token or state in callback params");
        return std::nullopt;
    }
    CallbackParams params{*token, *state, std::nullopt};
    const auto email = parameters.constFind(QStringLiteral("email"));
    if (email != parameters.cend())
        params.email = *email;
    qCInfo(Log::network, "Successfully parsed OAuth callback (e-mail: %s)",
           params.email ? "present" : "none");
    return params;
}

QByteArray callbackSuccessResponse(const QString &dashboardBaseUrl)
{
    // The page tries to close its window and, 100 ms later, moves to the dashboard's "/api-keys"
    // page.
    const QString page =
        QStringLiteral(
            "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"UTF-8\">\n"
            "<title>Success - Vellora</title>\n<style>\n"
            "body { font-family: -apple-system, system-ui; display: flex; "
            "justify-content: center; align-items: center; height: 100vh; margin: 0; "
            "background: #f0f0f0; }\n"
            ".message { text-align: center; color: #333; }\n</style>\n<script>\n"
            "window.close();\nsetTimeout(function() { window.location.href = '%1/api-keys'; "
            "}, 100);\n</script>\n</head>\n<body>\n<div class=\"message\">\n"
            "<p>\u2713 Connected! Returning to Vellora...</p>\n</div>\n</body>\n</html>\n")
            .arg(dashboardBaseUrl);
    return response("HTTP/1.1 200 OK", page);
}

QByteArray callbackErrorResponse(const QString &message)
{
    const QString page =
        QStringLiteral(
            "<!DOCTYPE html>\n<html>\n<head>\n<title>Vellora - Authentication Error</title>\n"
            "<style>\nbody { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', "
            "Roboto, sans-serif; display: flex; justify-content: center; align-items: center; "
            "height: 100vh; margin: 0; background: linear-gradient(135deg, #f5576c 0%, "
            "#f093fb 100%); color: white; }\n"
            ".container { text-align: center; padding: 40px; background: rgba(255, 255, 255, "
            "0.1); border-radius: 20px; backdrop-filter: blur(10px); }\n"
            ".icon { font-size: 60px; margin-bottom: 20px; }\n"
            "h1 { margin: 0 0 10px 0; font-size: 28px; }\n"
            "p { margin: 10px 0; opacity: 0.9; font-size: 16px; }\n</style>\n</head>\n<body>\n"
            "<div class=\"container\">\n<div class=\"icon\">\u274C</div>\n"
            "<h1>Authentication Failed</h1>\n<p>") +
        message.toHtmlEscaped() +
        QStringLiteral("</p>\n<p style=\"font-size: 14px; opacity: 0.7;\">Please close this "
                       "window and try again.</p>\n</div>\n</body>\n</html>\n");
    return response("HTTP/1.1 400 Bad Request", page);
}

OAuthCallbackServer::OAuthCallbackServer(QString expectedState,
                                         AccountKeyStore &keys,
                                         QString dashboardBaseUrl,
                                         std::function<void(const QString &)> completion,
                                         Options options,
                                         QObject *parent)
    : QObject(parent), m_expectedState(std::move(expectedState)), m_keys(keys),
      m_dashboardBaseUrl(std::move(dashboardBaseUrl)), m_completion(std::move(completion)),
      m_options(options)
{}

OAuthCallbackServer::~OAuthCallbackServer()
{
    stop();
}

Result<void> OAuthCallbackServer::start()
{
    // When already listening, a second start succeeds without doing anything.
    if (!m_listeners.empty())
        return {};
    auto ipv4 = std::make_unique<QTcpServer>();
    // The IPv4 loopback is required: failing to bind it fails the whole start with the server's
    // error text.
    if (!ipv4->listen(QHostAddress::LocalHost, m_options.port))
        return fail(ipv4->errorString());
    auto ipv6 = std::make_unique<QTcpServer>();
    if (!ipv6->listen(QHostAddress::LocalHostIPv6, m_options.port)) {
        // A machine without IPv6 loopback is served on 127.0.0.1 alone; a taken port is not.
        if (ipv6->serverError() == QAbstractSocket::AddressInUseError)
            return fail(ipv6->errorString());
        qCInfo(Log::network, "No IPv6 loopback for the OAuth callback server: %s",
               qUtf8Printable(ipv6->errorString()));
        ipv6.reset();
    }
    // Listeners are stored only once both binds are settled, so a failed start leaves isListening
    // false.
    m_listeners.push_back(std::move(ipv4));
    if (ipv6)
        m_listeners.push_back(std::move(ipv6));
    for (const std::unique_ptr<QTcpServer> &listener : m_listeners) {
        QTcpServer *server = listener.get();
        connect(server, &QTcpServer::newConnection, this, [this, server] { accept(*server); });
        connect(server, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
            qCCritical(Log::network, "OAuth callback server failed: accept error");
        });
    }
    qCInfo(Log::network, "Starting OAuth callback server on port %hu", m_options.port);
    qCInfo(Log::network, "OAuth callback server ready on port %hu", m_options.port);
    return {};
}

void OAuthCallbackServer::stop()
{
    if (m_listeners.empty())
        return;
    // Only the listeners close; accepted connections stay parented to this object and can still be
    // answered.
    for (const std::unique_ptr<QTcpServer> &listener : m_listeners)
        listener->close();
    m_listeners.clear();
    qCDebug(Log::network, "OAuth callback server cancelled");
}

bool OAuthCallbackServer::isListening() const
{
    return !m_listeners.empty();
}

void OAuthCallbackServer::accept(QTcpServer &server)
{
    while (QTcpSocket *socket = server.nextPendingConnection()) {
        qCDebug(Log::network, "New connection received");
        // The connection outlives its listener: a stop leaves it to finish.
        socket->setParent(this);
        m_buffers.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (m_buffers.contains(socket)) {
                // Closed before the headers ended: nothing to answer.
                m_buffers.remove(socket);
            }
            socket->deleteLater();
        });
        // The timer is tied to the socket, so it is dropped if the socket goes first. On timeout,
        // a connection that sent nothing is aborted, while partial bytes are still handed to
        // handleRequest.
        QTimer::singleShot(m_options.readTimeout, socket, [this, socket] {
            if (!m_buffers.contains(socket))
                return;
            const QByteArray bytes = m_buffers.take(socket);
            if (bytes.isEmpty())
                socket->abort();
            else
                handleRequest(socket, bytes);
        });
        // Bytes already buffered when the connection is taken are read at once, instead of waiting
        // for the next readyRead.
        if (socket->bytesAvailable() > 0)
            onReadable(socket);
    }
}

void OAuthCallbackServer::onReadable(QTcpSocket *socket)
{
    const auto found = m_buffers.find(socket);
    if (found == m_buffers.end()) {
        // A socket missing from m_buffers has been handled already; any further bytes are read and
        // discarded.
        socket->readAll(); // answered already
        return;
    }
    // Reads at most the room left under the cap: with 65000 bytes buffered, at most 536 more are
    // taken.
    found->append(socket->read(kMaxRequestBytes - found->size()));
    const bool complete = found->contains("\r\n\r\n") || found->size() >= kMaxRequestBytes;
    if (!complete)
        return;
    // Taking the buffer out marks the socket as handled, so its read timeout and any later
    // readyRead do nothing.
    const QByteArray bytes = m_buffers.take(socket);
    handleRequest(socket, bytes);
}

void OAuthCallbackServer::handleRequest(QTcpSocket *socket, const QByteArray &bytes)
{
    const std::optional<QString> text = strictUtf8(bytes);
    // After a completed sign-in, or for empty or non-UTF-8 bytes, the connection is dropped
    // without any HTTP answer.
    if (m_hasCompleted || bytes.isEmpty() || !text) {
        socket->abort();
        return;
    }
    qCDebug(Log::network, "Received OAuth callback request");
    const std::optional<CallbackParams> params = parseCallbackRequest(*text);
    if (!params) {
        reply(socket, callbackErrorResponse(QStringLiteral("Invalid callback request")));
        return;
    }
    // A state mismatch gets an error page but does not complete, so the server keeps waiting for
    // the right callback.
    if (params->state != m_expectedState) {
        reply(socket, callbackErrorResponse(QStringLiteral("Invalid state parameter")));
        return;
    }
    // The reply goes out before the completion runs, and m_hasCompleted is set before calling the
    // completion, so every request handled from then on is aborted.
    reply(socket, callbackSuccessResponse(m_dashboardBaseUrl));
    if (params->email)
        m_keys.storeUserEmail(*params->email);
    m_hasCompleted = true;
    if (m_completion)
        m_completion(params->apiKey);
    // The listeners close only after stopDelay; stoppedAfterCompletion then tells the owner.
    QTimer::singleShot(m_options.stopDelay, this, [this] {
        stop();
        emit stoppedAfterCompletion();
    });
}

void OAuthCallbackServer::reply(QTcpSocket *socket, const QByteArray &response)
{
    socket->write(response);
    // Closes once the reply has been handed to the network stack.
    socket->disconnectFromHost();
}

} // namespace vellora
