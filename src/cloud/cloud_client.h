#pragma once

// The one way the cloud operations reach the maker's API server: builds each request from the
// service address setting (https, or http on loopback), the account's key headers and a transfer
// time-out, and sends it through the network access manager it is given. Main thread.

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QPair>
#include <QPointer>
#include <QString>

#include <chrono>
#include <optional>

class QNetworkReply;

namespace vellora {

class Settings;

// Percent-encodes every byte of `value`'s UTF-8 form outside RFC 3986's unreserved set
// (letters, digits, "-", ".", "_", "~"), so no value can add or split a query parameter.
QByteArray percentEncodeQueryValue(const QString &value);

// Which account headers a request carries.
enum class KeyHeaders {
    // "X-API-Key" only (transcript publishing).
    ApiKeyOnly,
    // "Authorization: Bearer" and "X-API-Key" (edit versions).
    BearerAndApiKey,
    // "Authorization: Bearer", "X-Vellora-API-Key" and "X-API-Key" (AI edit results).
    BearerVelloraAndApiKey,
};

// An HTTP answer as the cloud operations read it.
struct CloudAnswer
{
    // Set when the exchange failed without an HTTP answer (network, time-out, abort).
    std::optional<QString> transportError;
    // The HTTP status, or -1 without one.
    int status = -1;
    QByteArray body;
};

// Reads what `reply` brought once it has finished.
CloudAnswer readCloudAnswer(QNetworkReply &reply);

class CloudClient
{
public:
    // `network` outlives the client.
    CloudClient(const Settings &settings, QNetworkAccessManager &network);

    // GET of the API server's `path` with `query` (names as written, values percent-encoded).
    QNetworkReply *get(const QString &path,
                       const QList<QPair<QString, QString>> &query,
                       const QString &apiKey,
                       KeyHeaders headers,
                       std::chrono::milliseconds timeout,
                       bool noCache = false);
    // POST of a JSON body to the API server's `path`.
    QNetworkReply *postJson(const QString &path,
                            const QByteArray &body,
                            const QString &apiKey,
                            KeyHeaders headers,
                            std::chrono::milliseconds timeout);

    QNetworkAccessManager &network() { return m_network; }
    // The replies this client sent that still exist; the network may carry others' replies.
    QList<QNetworkReply *> liveReplies() const;

private:
    QNetworkReply *track(QNetworkReply *reply);

    const Settings &m_settings;
    QNetworkAccessManager &m_network;
    QList<QPointer<QNetworkReply>> m_sent;
};

} // namespace vellora
