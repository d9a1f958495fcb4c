#include "cloud/cloud_client.h"

#include "cloud/service_addresses.h"

#include <QBuffer>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QTimer>
#include <QUrl>

#include <algorithm>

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

// `body` without `key`, in its plain form and as a JSON string writes it.
QByteArray withoutKey(QByteArray body, const QByteArray &key)
{
    if (key.isEmpty())
        return body;
    body.replace(key, kKeyPlaceholder);
    QByteArray escaped =
        QJsonDocument(QJsonArray{QString::fromUtf8(key)}).toJson(QJsonDocument::Compact);
    escaped = escaped.mid(2, escaped.size() - 4); // the text between [" and "]
    if (escaped != key)
        body.replace(escaped, kKeyPlaceholder);
    // JSON may also write a slash escaped.
    if (escaped.contains('/'))
        body.replace(QByteArray(escaped).replace("/", "\\/"), kKeyPlaceholder);
    return body;
}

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
    // large when its answer grows past kMaxAnswerBytes.
    void add(QNetworkReply *reply,
             std::chrono::milliseconds timeout,
             std::chrono::milliseconds deadline,
             bool hasBody)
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
        if (hasBody) {
            connect(reply, &QNetworkReply::uploadProgress, answerClock,
                    [answerClock](qint64 sent, qint64 total) {
                        if (sent == total && !answerClock->isActive())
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
};

} // namespace

QByteArray percentEncodeQueryValue(const QString &value)
{
    // QByteArray::toPercentEncoding leaves exactly the unreserved characters as they are.
    return value.toUtf8().toPercentEncoding();
}

CloudAnswer readCloudAnswer(QNetworkReply &reply)
{
    CloudAnswer answer;
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid())
        answer.status = status.toInt();
    if (const std::optional<TransportFailure> failure =
            transportFailure(reply, status.isValid() ? answer.status : 0)) {
        answer.transportError = failure->text;
        answer.timedOut = failure->timedOut;
        return answer;
    }
    answer.body =
        withoutKey(reply.read(kMaxAnswerBytes), reply.property(kKeyProperty).toByteArray());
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
    QNetworkReply *reply = m_network.sendCustomRequest(request, verb, once.get());
    once.release()->setParent(reply);
    reply->setProperty(kKeyProperty, apiKey.toUtf8());
    SendQueue::of(m_network).add(reply, timeout, timeout * kAnswerDeadlineTimeouts, hasBody);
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
