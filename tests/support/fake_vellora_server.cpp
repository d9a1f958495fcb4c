/*
 * Answers loopback HTTP requests from per-path queues of scripted answers and records every
 * request before answering. handleRequest picks the queue for the path with its query if one was
 * scripted, otherwise for the path alone, and then writes a raw HTTP/1.1 response on the socket
 * itself: hung, closed, delayed, trickled or ended by closing. Sockets that are hung, or that were
 * promised more body than they get, go into m_hanging, so openHangingRequests can count those
 * whose client is still connected.
 */
#include "support/fake_vellora_server.h"

#include <QHostAddress>
#include <QHttpServerRequest>
#include <QTcpServer>
#include <QTimer>

namespace vellora::test {

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

QByteArray methodName(QHttpServerRequest::Method method)
{
    switch (method) {
    case QHttpServerRequest::Method::Get:
        return "GET";
    case QHttpServerRequest::Method::Post:
        return "POST";
    case QHttpServerRequest::Method::Put:
        return "PUT";
    case QHttpServerRequest::Method::Delete:
        return "DELETE";
    default:
        return "OTHER";
    }
}

} // namespace

QByteArray RecordedRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

FakeVelloraServer::FakeVelloraServer()
{
    // Port 0 lets the system choose a free port; listen returns it and baseUrl builds the address
    // from it.
    m_port = listen(QHostAddress::LocalHost, 0);
}

QString FakeVelloraServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

void FakeVelloraServer::script(const QString &path, const ScriptedAnswer &answer)
{
    m_answers[path].append(answer);
}

void FakeVelloraServer::rescript(const QString &path, const ScriptedAnswer &answer)
{
    m_answers[path] = {answer};
}

QList<RecordedRequest> FakeVelloraServer::requests(const QString &path) const
{
    QList<RecordedRequest> matching;
    for (const RecordedRequest &r : m_requests) {
        if (r.path == path)
            matching.append(r);
    }
    return matching;
}

int FakeVelloraServer::openHangingRequests() const
{
    int open = 0;
    for (const QPointer<QTcpSocket> &socket : m_hanging) {
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            ++open;
    }
    return open;
}

bool FakeVelloraServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    RecordedRequest recorded;
    recorded.method = methodName(request.method());
    recorded.path = request.url().path();
    recorded.query = request.query();
    recorded.headers = request.headers();
    recorded.body = request.body();
    recorded.receivedAt = std::chrono::steady_clock::now();
    m_requests.append(recorded);

    // The '?' is always added, so a request "/api/result" with query "id=7" first looks for the
    // key "/api/result?id=7".
    const QString withQuery = recorded.path + QLatin1Char('?') + request.url().query();
    // When neither key was scripted, operator[] inserts an empty queue for the path, which leads
    // to the default 404 below.
    QList<ScriptedAnswer> &queue =
        m_answers.contains(withQuery) ? m_answers[withQuery] : m_answers[recorded.path];
    ScriptedAnswer answer = ScriptedAnswer::html(404, "<html>not found</html>");
    // Answers are taken off the front only while more than one is left, so the last one keeps
    // repeating.
    if (!queue.isEmpty())
        answer = queue.size() > 1 ? queue.takeFirst() : queue.first();

    if (answer.kind == ScriptedAnswer::Kind::Hang) {
        m_hanging.append(socket);
        return true;
    }
    if (answer.kind == ScriptedAnswer::Kind::Close) {
        socket->disconnectFromHost();
        return true;
    }
    // Codes without a listed phrase get the phrase "Status".
    QByteArray response = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' +
                          reasonPhrase(answer.status) + "\r\n";
    if (!answer.location.isEmpty())
        response += "Location: " + answer.location + "\r\n";
    // No Content-Length here: the body ends only when the connection closes.
    if (answer.unannounced) {
        response += "Content-Type: " + answer.contentType + "\r\nConnection: close\r\n\r\n";
        socket->write(response + answer.body);
        socket->disconnectFromHost();
        return true;
    }
    // A 204 gets neither content headers nor a body.
    if (answer.status != 204) {
        response += "Content-Type: " + answer.contentType + "\r\n";
        response += "Content-Length: " +
                    QByteArray::number(answer.announcedLength > 0 ? answer.announcedLength
                                                                  : answer.body.size()) +
                    "\r\n";
    }
    response += "\r\n";
    // Such sockets are counted by openHangingRequests, because the client is left waiting for
    // bytes that never come.
    if (answer.announcedLength > 0)
        m_hanging.append(socket);
    if (answer.trickleMs > 0) {
        // The head at once, then the body byte by byte.
        socket->write(response);
        // Parented to the socket, the timer is destroyed along with it, and using the socket as
        // context drops the connection too.
        auto *clock = new QTimer(socket);
        clock->setInterval(answer.trickleMs);
        QObject::connect(clock, &QTimer::timeout, socket,
                         [socket, clock, body = answer.body, sent = qsizetype(0)]() mutable {
                             // The timer stops once every byte has been sent; with an empty body
                             // it stops on the first tick.
                             if (sent >= body.size()) {
                                 clock->stop();
                                 return;
                             }
                             socket->write(body.mid(sent++, 1));
                         });
        clock->start();
        return true;
    }
    if (answer.status != 204)
        response += answer.body;
    if (answer.delayMs > 0) {
        // The client may have disconnected before the delay ends; QPointer then becomes null and
        // nothing is written.
        QPointer<QTcpSocket> target(socket);
        QTimer::singleShot(answer.delayMs, this, [target, response] {
            if (target)
                target->write(response);
        });
    } else {
        socket->write(response);
    }
    return true;
}

// Answers with an empty 404 and records nothing.
void FakeVelloraServer::missingHandler(const QHttpServerRequest &, QTcpSocket *socket)
{
    socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
}

QString unusedLoopbackUrl()
{
    // The system picks a free port; closing the probe right away leaves nothing listening at that
    // address.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

} // namespace vellora::test
