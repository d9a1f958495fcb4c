#pragma once

// The one-shot local HTTP endpoint that finishes the browser sign-in: it listens on port 8899 of
// both loopback addresses, reads one request per connection up to the end of its headers,
// answers with a small page, stores the e-mail, hands the token to its owner once and stops
// listening a second later. It never stores or logs the token. Main thread.

#include "platform/result.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTcpSocket;

namespace vellora {

class AccountKeyStore;

inline constexpr quint16 kOAuthCallbackPort = 8899;

// What a good callback request carries.
struct CallbackParams
{
    QString apiKey;
    QString state;
    std::optional<QString> email;
};

// Reads a callback request ("GET /callback?token=…&state=…[&email=…]"). Only the request line
// counts. Logs why a request is refused, never a parameter.
std::optional<CallbackParams> parseCallbackRequest(const QString &request);
// "%XX" escapes of UTF-8 bytes decoded; none when an escape is malformed or the bytes are not
// UTF-8. "+" stays "+".
std::optional<QString> percentDecodeCallbackValue(const QString &value);

// The whole replies, head and page, as sent.
QByteArray callbackSuccessResponse(const QString &dashboardBaseUrl);
QByteArray callbackErrorResponse(const QString &message);

class OAuthCallbackServer : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        quint16 port = kOAuthCallbackPort;
        // From a good callback to the end of listening.
        std::chrono::milliseconds stopDelay{1000};
        // How long a connection may take to deliver its request's headers.
        std::chrono::milliseconds readTimeout{5000};
    };

    OAuthCallbackServer(QString expectedState,
                        AccountKeyStore &keys,
                        QString dashboardBaseUrl,
                        std::function<void(const QString &token)> completion,
                        Options options,
                        QObject *parent = nullptr);
    OAuthCallbackServer(QString expectedState,
                        AccountKeyStore &keys,
                        QString dashboardBaseUrl,
                        std::function<void(const QString &token)> completion,
                        QObject *parent = nullptr)
        : OAuthCallbackServer(std::move(expectedState),
                              keys,
                              std::move(dashboardBaseUrl),
                              std::move(completion),
                              Options(),
                              parent)
    {}
    ~OAuthCallbackServer() override;

    // Listens on 127.0.0.1 and, where the machine has it, ::1. Fails when the port is taken.
    Result<void> start();
    // Ends listening; connections already accepted are left to finish. Repeatable.
    void stop();
    bool isListening() const;
    bool hasCompleted() const { return m_hasCompleted; }

signals:
    // After the delayed stop that follows a good callback.
    void stoppedAfterCompletion();

private:
    void accept(QTcpServer &server);
    void onReadable(QTcpSocket *socket);
    void handleRequest(QTcpSocket *socket, const QByteArray &bytes);
    void reply(QTcpSocket *socket, const QByteArray &response);

    QString m_expectedState;
    AccountKeyStore &m_keys;
    QString m_dashboardBaseUrl;
    std::function<void(const QString &)> m_completion;
    Options m_options;
    bool m_hasCompleted = false;
    std::vector<std::unique_ptr<QTcpServer>> m_listeners;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

} // namespace vellora
