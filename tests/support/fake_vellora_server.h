#pragma once

// A loopback stand-in for the maker's API server: it listens on 127.0.0.1, answers each path
// with the answers a test scripted for it, and records every request (method, path, query,
// headers, body) so that tests can check what the client sent. Main thread.

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTcpSocket>
#include <QUrlQuery>

#include <chrono>

namespace vellora::test {

struct RecordedRequest
{
    QByteArray method;
    QString path;
    QUrlQuery query;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // When the whole request had arrived.
    std::chrono::steady_clock::time_point receivedAt;

    // The value of the first header named `name` (case-insensitive), or a null array.
    QByteArray header(const QByteArray &name) const;
};

struct ScriptedAnswer
{
    enum class Kind {
        Respond,
        // Keep the connection open and never answer, like a server still receiving.
        Hang,
        // Close the connection without a word, like a server that crashed or a proxy that gave
        // up on the request.
        Close,
    };
    Kind kind = Kind::Respond;
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    // With Respond: the answer leaves this much later, after the client has moved on (or, past
    // the client's time-out, after it gave up).
    int delayMs = 0;
    // With Respond: the "Location" header of a redirect.
    QByteArray location;
    // With Respond and above zero: the body leaves one byte every this many milliseconds.
    int trickleMs = 0;
    // With Respond and above zero: the "Content-Length" announced, of which only `body` is sent.
    qint64 announcedLength = 0;
    // With Respond: no "Content-Length"; the body ends when the connection closes.
    bool unannounced = false;

    static ScriptedAnswer json(int status, const QByteArray &body)
    {
        return {Kind::Respond, status, body, "application/json", 0, {}, 0, 0, false};
    }
    static ScriptedAnswer html(int status, const QByteArray &body)
    {
        return {Kind::Respond, status, body, "text/html", 0, {}, 0, 0, false};
    }
    static ScriptedAnswer hang() { return {Kind::Hang, 0, {}, {}, 0, {}, 0, 0, false}; }
    static ScriptedAnswer closeWithoutAnswer()
    {
        return {Kind::Close, 0, {}, {}, 0, {}, 0, 0, false};
    }
    // Sends the client to `target` (for example another server's address and path).
    static ScriptedAnswer redirect(int status, const QString &target)
    {
        ScriptedAnswer answer = html(status, "<html>moved</html>");
        answer.location = target.toUtf8();
        return answer;
    }
    ScriptedAnswer delayed(int ms) const
    {
        ScriptedAnswer copy = *this;
        copy.delayMs = ms;
        return copy;
    }
    // The body sent one byte at a time, `ms` apart.
    ScriptedAnswer trickled(int ms) const
    {
        ScriptedAnswer copy = *this;
        copy.trickleMs = ms;
        return copy;
    }
    // Announces `length` bytes and sends only the body, then holds the connection.
    ScriptedAnswer announcing(qint64 length) const
    {
        ScriptedAnswer copy = *this;
        copy.announcedLength = length;
        return copy;
    }
    // The body without a length, ended by closing the connection.
    ScriptedAnswer withoutLength() const
    {
        ScriptedAnswer copy = *this;
        copy.unannounced = true;
        return copy;
    }
};

class FakeVelloraServer : public QAbstractHttpServer
{
public:
    FakeVelloraServer();

    // "http://127.0.0.1:<port>", the value for the API base address setting.
    QString baseUrl() const;
    // Adds an answer for `path` (for example "/api/upload", or "/api/result?id=..." for the
    // requests with exactly that query, which go before those of the path alone). Answers are
    // used in order; the last one repeats when they run out. A path without answers gets 404.
    void script(const QString &path, const ScriptedAnswer &answer);
    // Forgets the answers of `path` and uses `answer` from now on.
    void rescript(const QString &path, const ScriptedAnswer &answer);

    QList<RecordedRequest> requests() const { return m_requests; }
    QList<RecordedRequest> requests(const QString &path) const;
    // Requests that are being held open by a Hang answer and whose client is still connected.
    int openHangingRequests() const;

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    quint16 m_port = 0;
    QHash<QString, QList<ScriptedAnswer>> m_answers;
    QList<RecordedRequest> m_requests;
    QList<QPointer<QTcpSocket>> m_hanging;
};

// An address on which nothing listens, for transport failures.
QString unusedLoopbackUrl();

} // namespace vellora::test
