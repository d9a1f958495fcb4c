#include "cloud/cloud_client.h"

#include "cloud/service_addresses.h"
#include "platform/tcp_send_queue.h"

#include <QBuffer>
#include <QHash>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace vellora {

namespace {

// Set on a request that this program cancelled, to tell a cancellation from a time-out: both end
// with OperationCanceledError.
constexpr char kCancelledProperty[] = "vellora_cancelled";
// Set on a request ended because its answer was longer than kMaxAnswerBytes.
constexpr char kTooLargeProperty[] = "vellora_too_large";
// The key a request carried, to remove it from the answer.
constexpr char kKeyProperty[] = "vellora_key";
// What stands in an answer where the key was.
constexpr char kKeyPlaceholder[] = "[key removed]";

// The bytes `text` holds at `at` once a JSON escape there is read: one character, as UTF-8,
// with how many bytes of `text` it takes. A byte that starts no escape stands for itself.
struct ReadCharacter
{
    char bytes[4] = {};
    int byteCount = 0;
    qsizetype length = 0;
};

std::optional<char16_t> hexUnit(const QByteArray &text, qsizetype at)
{
    if (at + 4 > text.size())
        return std::nullopt;
    char16_t unit = 0;
    for (qsizetype i = at; i < at + 4; ++i) {
        const char c = text[i];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            return std::nullopt;
        unit = char16_t(unit * 16 + digit);
    }
    return unit;
}

ReadCharacter readCharacter(const QByteArray &text, qsizetype at)
{
    ReadCharacter read;
    read.bytes[0] = text[at];
    read.byteCount = 1;
    read.length = 1;
    if (text[at] != '\\' || at + 1 >= text.size())
        return read;
    static constexpr char kShortEscapes[] = "\"\"\\\\//b\bf\fn\nr\rt\t";
    for (const char *e = kShortEscapes; *e; e += 2) {
        if (text[at + 1] == e[0]) {
            read.bytes[0] = e[1];
            read.length = 2;
            return read;
        }
    }
    if (text[at + 1] != 'u')
        return read;
    const std::optional<char16_t> unit = hexUnit(text, at + 2);
    if (!unit)
        return read;
    char32_t codePoint = *unit;
    read.length = 6;
    if (QChar::isHighSurrogate(*unit) && at + 7 < text.size() && text[at + 6] == '\\' &&
        text[at + 7] == 'u') {
        if (const std::optional<char16_t> low = hexUnit(text, at + 8);
            low && QChar::isLowSurrogate(*low)) {
            codePoint = QChar::surrogateToUcs4(*unit, *low);
            read.length = 12;
        }
    }
    const QByteArray utf8 = QString::fromUcs4(&codePoint, 1).toUtf8();
    read.byteCount = int(std::min<qsizetype>(utf8.size(), 4));
    std::copy_n(utf8.constData(), read.byteCount, read.bytes);
    return read;
}

} // namespace

QByteArray withoutKey(const QByteArray &body, const QByteArray &key)
{
    if (key.isEmpty())
        return body;
    // Knuth-Morris-Pratt over the text as it reads with its escapes decoded, so a key written
    // with any mix of escapes is found in one pass. `starts` remembers where in `body` each of
    // the last key.size() decoded bytes began.
    std::vector<qsizetype> fallback(size_t(key.size()), 0);
    for (qsizetype i = 1, k = 0; i < key.size(); ++i) {
        while (k > 0 && key[i] != key[k])
            k = fallback[size_t(k - 1)];
        if (key[i] == key[k])
            ++k;
        fallback[size_t(i)] = k;
    }
    std::vector<qsizetype> starts(size_t(key.size()), 0);
    QByteArray out;
    qsizetype copied = 0;
    qsizetype matched = 0;
    qsizetype decoded = 0;
    for (qsizetype at = 0; at < body.size();) {
        const ReadCharacter read = readCharacter(body, at);
        for (int b = 0; b < read.byteCount; ++b) {
            starts[size_t(decoded % key.size())] = at;
            ++decoded;
            while (matched > 0 && read.bytes[b] != key[matched])
                matched = fallback[size_t(matched - 1)];
            if (read.bytes[b] == key[matched])
                ++matched;
            if (matched == key.size()) {
                const qsizetype start = starts[size_t((decoded - key.size()) % key.size())];
                if (out.isEmpty())
                    out.reserve(body.size());
                out.append(body.constData() + copied, start - copied);
                out.append(kKeyPlaceholder);
                copied = at + read.length;
                matched = 0;
                // The rest of this character went with the key.
                break;
            }
        }
        at += read.length;
    }
    if (copied == 0)
        return body;
    out.append(body.constData() + copied, body.size() - copied);
    return out;
}

namespace {

void setKeyHeaders(QNetworkRequest &request, const QString &apiKey, KeyHeaders headers)
{
    QByteArray key = apiKey.toUtf8();
    // A stored empty key is still sent; Qt drops a header whose value is a null array.
    if (key.isNull())
        key = QByteArray("");
    if (headers != KeyHeaders::ApiKeyOnly)
        request.setRawHeader("Authorization", "Bearer " + key);
    if (headers == KeyHeaders::BearerVelloraAndApiKey)
        request.setRawHeader("X-Vellora-API-Key", key);
    request.setRawHeader("X-API-Key", key);
}

// A request body that Qt cannot rewind. Qt rewinds a body only to send its request once more
// (after a dropped connection, or to follow a redirect or an authentication challenge), so
// refusing turns that second attempt into a failure of the request.
class SendOnceBody : public QIODevice
{
public:
    // `content` may be none: an empty body.
    explicit SendOnceBody(std::unique_ptr<QIODevice> content) : m_content(std::move(content))
    {
        open(QIODevice::ReadOnly);
    }
    ~SendOnceBody() override { close(); }

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_content ? m_content->size() : 0; }
    bool reset() override { return false; }
    bool seek(qint64 position) override { return position == pos() && QIODevice::seek(position); }
    void close() override
    {
        if (m_content)
            m_content->close();
        QIODevice::close();
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        return m_content ? m_content->read(data, maxSize) : 0;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    std::unique_ptr<QIODevice> m_content;
};

// Qt's HTTP/1 layer keeps at most this many requests to one host under way and queues the rest.
constexpr qsizetype kConnectionsPerHost = 6;
constexpr char kSendQueueName[] = "vellora_api_send_queue";

// A body of this size or more goes on a connection of its own, whose bytes in the kernel are
// watched once Qt has handed the body over; a smaller one fits in the socket's buffers and counts
// as gone then.
constexpr qint64 kWatchedBodyBytes = 256 * 1024;

// The requests to each host on one network access manager, in the order they were made, so that
// a request's time-out starts when it can have left: Qt's own transfer time-out starts with the
// call, and a request queued behind hung ones would run out of time before it was ever sent. Qt
// tells a reply neither when it leaves the queue nor when it was sent, so a request counts as
// sent once fewer than six earlier ones to its host are still under way. Lives on the main
// thread as a child of the network access manager, shared by every client on it.
class SendQueue : public QObject
{
public:
    explicit SendQueue(QNetworkAccessManager &network) : QObject(&network)
    {
        setObjectName(QLatin1String(kSendQueueName));
        m_looks.setMaxThreadCount(1);
    }

    static SendQueue &of(QNetworkAccessManager &network)
    {
        if (auto *queue = network.findChild<QObject *>(QLatin1String(kSendQueueName),
                                                       Qt::FindDirectChildrenOnly))
            return *static_cast<SendQueue *>(queue);
        return *new SendQueue(network);
    }

    // Ends `reply` as timed out when nothing moves for `timeout` after it has left, or when its
    // answer has not ended within `deadline` after the request was sent in full; ends it as too
    // large when its answer grows past kMaxAnswerBytes. `watchKernel`: the body goes on a
    // connection of its own, whose bytes in the kernel tell when it was sent in full.
    void add(QNetworkReply *reply,
             std::chrono::milliseconds timeout,
             std::chrono::milliseconds deadline,
             bool hasBody,
             bool watchKernel)
    {
        auto *clock = new QTimer(reply);
        clock->setSingleShot(true);
        clock->setInterval(timeout);
        auto *answerClock = new QTimer(reply);
        answerClock->setSingleShot(true);
        answerClock->setInterval(deadline);
        // Not marked as cancelled, so the abort reads as a time-out.
        connect(clock, &QTimer::timeout, reply, [reply] { reply->abort(); });
        connect(answerClock, &QTimer::timeout, reply, [reply] { reply->abort(); });
        // Data moving either way restarts the clock.
        const auto restart = [clock] { clock->start(); };
        connect(reply, &QNetworkReply::uploadProgress, clock, restart);
        connect(reply, &QNetworkReply::metaDataChanged, clock, restart);
        connect(reply, &QNetworkReply::downloadProgress, clock, restart);
        connect(reply, &QNetworkReply::finished, clock, &QTimer::stop);
        connect(reply, &QNetworkReply::finished, answerClock, &QTimer::stop);
        // The answer's deadline starts once the body has gone; without a body, when it leaves.
        if (watchKernel) {
            watchDrain(reply, timeout, clock, answerClock);
        } else if (hasBody) {
            connect(reply, &QNetworkReply::uploadProgress, answerClock,
                    [answerClock](qint64 sent, qint64 total) {
                        if (sent == total && total > 0 && !answerClock->isActive())
                            answerClock->start();
                    });
        }
        const auto tooLarge = [reply] {
            reply->setProperty(kTooLargeProperty, true);
            reply->abort();
        };
        connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, tooLarge] {
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid() && length.toLongLong() > kMaxAnswerBytes)
                tooLarge();
        });
        connect(reply, &QNetworkReply::downloadProgress, reply,
                [tooLarge](qint64 received, qint64) {
                    if (received > kMaxAnswerBytes)
                        tooLarge();
                });

        const QString host = hostOf(reply->url());
        m_underWay[host].append({reply, clock, hasBody ? nullptr : answerClock});
        connect(reply, &QNetworkReply::finished, this, [this, host] { startSent(host); });
        connect(reply, &QObject::destroyed, this, [this, host] { startSent(host); });
        startSent(host);
    }

private:
    // Qt counts a byte as sent once it is in the socket, and on a slow link the socket's buffers
    // hold megabytes of the body that Qt reports no progress on while they drain, also once it
    // has handed over the last byte. So while a body goes, the peer acknowledging more of the
    // request's own connection counts as data moving (the bytes the kernel holds can stay level
    // while Qt tops them up), and the answer's deadline waits until it holds none. The kernel is
    // asked on a thread of this queue's, as listing the process's sockets takes a while on a busy
    // machine. Where it cannot be asked, the body counts as gone when Qt has handed it over.
    void watchDrain(QNetworkReply *reply,
                    std::chrono::milliseconds timeout,
                    QTimer *clock,
                    QTimer *answerClock)
    {
        using namespace std::chrono_literals;
        struct Drain
        {
            // What Qt reported handed over, of how much.
            qint64 sent = 0;
            qint64 total = 0;
            // The request's connection once the kernel has shown which it is.
            std::optional<quint64> connection;
            std::optional<qint64> acknowledged;
            bool looking = false;
        };
        auto drain = std::make_shared<Drain>();
        auto *watch = new QTimer(reply);
        watch->setInterval(std::clamp<std::chrono::milliseconds>(timeout / 4, 20ms, 500ms));
        const quint16 port =
            quint16(reply->url().port(reply->url().scheme() == QLatin1String("https") ? 443 : 80));
        const auto gone = [watch, answerClock] {
            watch->stop();
            if (!answerClock->isActive())
                answerClock->start();
        };
        const auto seen = [drain, watch = QPointer<QTimer>(watch), clock = QPointer<QTimer>(clock),
                           gone](RequestConnection kernel) {
            drain->looking = false;
            if (!watch || !watch->isActive())
                return;
            const bool handedOver = drain->sent == drain->total;
            if (kernel.state == RequestConnection::State::Unreadable) {
                if (handedOver)
                    gone();
                return;
            }
            // Not yet told apart from another upload to the server, or closed.
            if (kernel.state == RequestConnection::State::NotFound)
                return;
            drain->connection = kernel.cookie;
            if (handedOver && kernel.unacknowledgedBytes == 0) {
                gone();
                return;
            }
            if (drain->acknowledged && *drain->acknowledged != kernel.acknowledgedBytes && clock &&
                clock->isActive())
                clock->start();
            drain->acknowledged = kernel.acknowledgedBytes;
        };
        const auto look = [this, drain, port, seen] {
            if (drain->looking)
                return;
            drain->looking = true;
            // The connection has taken at least what Qt reported, less what Qt's socket and TLS
            // may hold back, and at most the body with its head and TLS's framing (a handshake,
            // about 30 bytes a 16 KiB record).
            const qint64 leastTaken = drain->sent - 256 * 1024;
            const qint64 mostTaken = drain->total + drain->total / 64 + 64 * 1024;
            m_looks.start(
                [this, port, leastTaken, mostTaken, connection = drain->connection, seen] {
                    const RequestConnection kernel =
                        findRequestConnection(port, leastTaken, mostTaken, connection);
                    // This queue outlives the pool's work, which its destruction waits for.
                    QMetaObject::invokeMethod(
                        this, [seen, kernel] { seen(kernel); }, Qt::QueuedConnection);
                });
        };
        connect(watch, &QTimer::timeout, reply, look);
        connect(reply, &QNetworkReply::uploadProgress, watch,
                [drain, watch, look](qint64 sent, qint64 total) {
                    if (total <= 0)
                        return;
                    drain->sent = sent;
                    drain->total = total;
                    if (!watch->isActive()) {
                        watch->start();
                        look();
                    }
                });
        // An answer that has begun was sent after the whole request arrived.
        connect(reply, &QNetworkReply::metaDataChanged, watch, gone);
        connect(reply, &QNetworkReply::finished, watch, &QTimer::stop);
    }

    struct Entry
    {
        QPointer<QNetworkReply> reply;
        QPointer<QTimer> clock;
        // Started with `clock` when the request has no body to send first.
        QPointer<QTimer> answerClock;
        bool started = false;
    };

    static QString hostOf(const QUrl &url)
    {
        return url.scheme() + QLatin1String("://") + url.host() + QLatin1Char(':') +
               QString::number(url.port());
    }

    // Starts the clocks of the requests that have left by now.
    void startSent(const QString &host)
    {
        QList<Entry> &entries = m_underWay[host];
        entries.removeIf([](const Entry &e) { return !e.reply || e.reply->isFinished(); });
        for (qsizetype i = 0; i < std::min(entries.size(), kConnectionsPerHost); ++i) {
            Entry &entry = entries[i];
            if (!entry.started && entry.clock) {
                entry.started = true;
                entry.clock->start();
                if (entry.answerClock)
                    entry.answerClock->start();
            }
        }
        if (entries.isEmpty())
            m_underWay.remove(host);
    }

    QHash<QString, QList<Entry>> m_underWay;
    // Declared last, so that it is destroyed first: it waits for a look under way, whose result
    // is handed back to this object.
    QThreadPool m_looks;
};

} // namespace

QByteArray percentEncodeQueryValue(const QString &value)
{
    // QByteArray::toPercentEncoding leaves exactly the unreserved characters as they are.
    return value.toUtf8().toPercentEncoding();
}

CloudAnswer readCloudAnswer(QNetworkReply &reply)
{
    return finishCloudAnswer(takeCloudAnswer(reply));
}

namespace {

qint64 sizeOf(const QByteArrayList &pieces)
{
    qint64 size = 0;
    for (const QByteArray &piece : pieces)
        size += piece.size();
    return size;
}

} // namespace

TakenCloudAnswer takeCloudAnswer(QNetworkReply &reply, QByteArrayList readSoFar)
{
    TakenCloudAnswer taken;
    CloudAnswer &answer = taken.answer;
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid())
        answer.status = status.toInt();
    if (const std::optional<TransportFailure> failure =
            transportFailure(reply, status.isValid() ? answer.status : 0)) {
        answer.transportError = failure->text;
        answer.timedOut = failure->timedOut;
        return taken;
    }
    // An answer without a length can end at the cap and a byte past it before the progress
    // signal that would have stopped it has been seen.
    if (const qint64 room = kMaxAnswerBytes + 1 - sizeOf(readSoFar);
        room > 0 && reply.bytesAvailable() > 0)
        readSoFar.append(reply.read(room));
    taken.pieces = std::move(readSoFar);
    taken.key = reply.property(kKeyProperty).toByteArray();
    return taken;
}

bool readAnswerSlice(QNetworkReply &reply, QByteArrayList &readSoFar)
{
    const qint64 room = kMaxAnswerBytes + 1 - sizeOf(readSoFar);
    const qint64 available = reply.bytesAvailable();
    if (room <= 0 || available <= 0)
        return false;
    // Only what is there: asking for more makes Qt allocate the whole of the request first.
    const qint64 slice = std::min({room, available, kAnswerSliceBytes});
    readSoFar.append(reply.read(slice));
    return available > slice && room > slice;
}

CloudAnswer finishCloudAnswer(TakenCloudAnswer taken)
{
    CloudAnswer answer = std::move(taken.answer);
    if (answer.transportError)
        return answer;
    if (sizeOf(taken.pieces) > kMaxAnswerBytes) {
        answer.transportError = QLatin1String(kAnswerTooLargeText);
        return answer;
    }
    QByteArray body = taken.pieces.size() == 1 ? taken.pieces.first() : taken.pieces.join();
    taken.pieces.clear();
    answer.body = withoutKey(body, taken.key);
    return answer;
}

bool answerHasBody(int status)
{
    return status != 204 && status != 304;
}

QString limitedServerText(const QString &text)
{
    if (text.size() <= kMaxServerTextLength)
        return text;
    return text.left(kMaxServerTextLength) + QChar(0x2026);
}

std::optional<QString> serverIdentifier(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    QString text = value.toString();
    // Characters, not UTF-16 units: an emoji is one.
    if (text.isEmpty() || text.toUcs4().size() > kMaxServerIdLength)
        return std::nullopt;
    // A key taken out of the answer leaves its placeholder: what is left is not the server's id.
    if (text.contains(QLatin1String(kKeyPlaceholder)))
        return std::nullopt;
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            return std::nullopt;
    }
    return text;
}

void cancelApiRequest(QNetworkReply &reply)
{
    reply.setProperty(kCancelledProperty, true);
    reply.abort();
}

std::optional<TransportFailure> transportFailure(const QNetworkReply &reply, int httpStatus)
{
    // An HTTP error status still brings its answer (Qt reports it in the 200 and 400 ranges);
    // network, proxy and protocol failures, a time-out and a cancellation have no usable answer.
    const QNetworkReply::NetworkError error = reply.error();
    const int code = int(error);
    if (error == QNetworkReply::NoError ||
        (httpStatus != 0 && code >= 200 && !(code >= 300 && code < 400)))
        return std::nullopt;
    if (reply.property(kTooLargeProperty).toBool())
        return TransportFailure{QLatin1String(kAnswerTooLargeText), false};
    const bool cancelled = reply.property(kCancelledProperty).toBool();
    // A request whose time-out ran out is aborted without the cancellation mark.
    if (error == QNetworkReply::TimeoutError ||
        (error == QNetworkReply::OperationCanceledError && !cancelled))
        return TransportFailure{QLatin1String(kServerTimeoutText), true};
    // ContentReSendError: Qt wanted to send the request again after the connection dropped.
    if (error == QNetworkReply::RemoteHostClosedError || error == QNetworkReply::ContentReSendError)
        return TransportFailure{QLatin1String(kServerClosedText), false};
    return TransportFailure{reply.errorString(), false};
}

CloudClient::CloudClient(const Settings &settings, QNetworkAccessManager &network)
    : m_settings(settings), m_network(network)
{}

QString CloudClient::apiBaseUrl() const
{
    return apiServerBaseUrl(m_settings);
}

QList<QNetworkReply *> CloudClient::liveReplies() const
{
    QList<QNetworkReply *> replies;
    for (const QPointer<QNetworkReply> &reply : m_sent) {
        if (reply)
            replies.append(reply.data());
    }
    return replies;
}

QNetworkReply *CloudClient::send(QNetworkRequest request,
                                 const QByteArray &verb,
                                 const QString &apiKey,
                                 KeyHeaders headers,
                                 std::chrono::milliseconds timeout,
                                 std::unique_ptr<QIODevice> body)
{
    setKeyHeaders(request, apiKey, headers);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    // No transfer time-out of Qt's own: it would start now, not when the request leaves.
    request.setTransferTimeout(0);
    auto once = std::make_unique<SendOnceBody>(std::move(body));
    request.setHeader(QNetworkRequest::ContentLengthHeader, once->size());
    const bool hasBody = once->size() > 0;
    // A large body goes through a network access manager of its own, which opens a connection
    // for it alone: its bytes in the kernel are then the body's, not those of other requests to
    // the same server kept alive on the same connection or sharing it (HTTP/2).
    QNetworkAccessManager *network = &m_network;
    const bool ownConnection = once->size() >= kWatchedBodyBytes;
    if (ownConnection) {
        network = new QNetworkAccessManager(&m_network);
        network->setProxy(m_network.proxy());
    }
    QNetworkReply *reply = network->sendCustomRequest(request, verb, once.get());
    once.release()->setParent(reply);
    if (ownConnection)
        QObject::connect(reply, &QObject::destroyed, network, &QObject::deleteLater);
    reply->setProperty(kKeyProperty, apiKey.toUtf8());
    SendQueue::of(*network).add(reply, timeout, timeout * kAnswerDeadlineTimeouts, hasBody,
                                ownConnection);
    m_sent.removeIf([](const QPointer<QNetworkReply> &sent) { return sent.isNull(); });
    m_sent.append(reply);
    return reply;
}

QNetworkReply *CloudClient::get(const QString &path,
                                const QList<QPair<QString, QString>> &query,
                                const QString &apiKey,
                                KeyHeaders headers,
                                std::chrono::milliseconds timeout,
                                bool noCache)
{
    QByteArray address = apiBaseUrl().toUtf8() + path.toUtf8();
    for (qsizetype i = 0; i < query.size(); ++i) {
        address += (i == 0 ? '?' : '&');
        address += query[i].first.toUtf8() + '=' + percentEncodeQueryValue(query[i].second);
    }
    QNetworkRequest request(QUrl::fromEncoded(address, QUrl::StrictMode));
    if (noCache)
        request.setRawHeader("Cache-Control", "no-cache");
    return send(request, "GET", apiKey, headers, timeout);
}

QNetworkReply *CloudClient::postJson(const QString &path,
                                     const QByteArray &body,
                                     const QString &apiKey,
                                     KeyHeaders headers,
                                     std::chrono::milliseconds timeout)
{
    QNetworkRequest request(QUrl(apiBaseUrl() + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    auto content = std::make_unique<QBuffer>();
    content->setData(body);
    content->open(QIODevice::ReadOnly);
    return send(request, "POST", apiKey, headers, timeout, std::move(content));
}

} // namespace vellora
