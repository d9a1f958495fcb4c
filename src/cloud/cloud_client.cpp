#include "cloud/cloud_client.h"

#include "cloud/service_addresses.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace vellora {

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
    else
        answer.transportError = reply.errorString();
    answer.body = reply.readAll();
    return answer;
}

CloudClient::CloudClient(const Settings &settings, QNetworkAccessManager &network)
    : m_settings(settings), m_network(network)
{}

QList<QNetworkReply *> CloudClient::liveReplies() const
{
    QList<QNetworkReply *> replies;
    for (const QPointer<QNetworkReply> &reply : m_sent) {
        if (reply)
            replies.append(reply.data());
    }
    return replies;
}

QNetworkReply *CloudClient::track(QNetworkReply *reply)
{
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
    QByteArray address = apiServerBaseUrl(m_settings).toUtf8() + path.toUtf8();
    for (qsizetype i = 0; i < query.size(); ++i) {
        address += (i == 0 ? '?' : '&');
        address += query[i].first.toUtf8() + '=' + percentEncodeQueryValue(query[i].second);
    }
    QNetworkRequest request(QUrl::fromEncoded(address, QUrl::StrictMode));
    request.setTransferTimeout(static_cast<int>(timeout.count()));
    setKeyHeaders(request, apiKey, headers);
    if (noCache)
        request.setRawHeader("Cache-Control", "no-cache");
    return track(m_network.get(request));
}

QNetworkReply *CloudClient::postJson(const QString &path,
                                     const QByteArray &body,
                                     const QString &apiKey,
                                     KeyHeaders headers,
                                     std::chrono::milliseconds timeout)
{
    QNetworkRequest request(QUrl(apiServerBaseUrl(m_settings) + path));
    request.setTransferTimeout(static_cast<int>(timeout.count()));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    setKeyHeaders(request, apiKey, headers);
    return track(m_network.post(request, body));
}

} // namespace vellora
