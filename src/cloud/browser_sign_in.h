#pragma once

// The browser sign-in and the account actions of the account panel: starts a callback server,
// opens the dashboard's sign-in page, waits at most the time-out, and stores the token that
// comes back as the API key; cancels, signs out and shows the masked key. Holds the panel's
// state (waiting, status message, attempt number, signed in) and announces each change with
// changed(). Lives as long as the state object that owns it, not as long as a panel: a sign-in
// waiting for the browser goes on while the Premium tab is hidden. Main thread.

#include "cloud/oauth_callback_server.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <optional>

namespace vellora {

class AccountKeyStore;
class DesktopServices;
class Settings;

// What "View API Key" shows: the first seven and last four characters of a key of 16 or more
// characters; of a shorter key only the last four behind a mask, and of a key of eight or fewer
// the mask alone, so the text never gives away most of a key.
QString maskedApiKeyText(const QString &key);

// The connector link of the guide sheet: the API server's base address, "/mcp?api_key=" and the
// key with every character outside RFC 3986's unreserved set percent-encoded. None without a key
// or with an empty one.
std::optional<QString> connectorUrl(const QString &apiBaseUrl, const std::optional<QString> &key);

class BrowserSignIn : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        std::chrono::milliseconds timeout{900'000};
        OAuthCallbackServer::Options server;
    };

    BrowserSignIn(AccountKeyStore &keys,
                  DesktopServices &desktop,
                  const Settings &settings,
                  Options options,
                  QObject *parent = nullptr);
    BrowserSignIn(AccountKeyStore &keys,
                  DesktopServices &desktop,
                  const Settings &settings,
                  QObject *parent = nullptr)
        : BrowserSignIn(keys, desktop, settings, Options(), parent)
    {}

    // Connect: ends any waiting attempt, starts a new one and opens the browser.
    void startOAuthFlow();
    // Ends a waiting attempt and shows `message` (none clears the status line).
    void cancelOAuthFlow(std::optional<QString> message = std::nullopt);
    // "Switch Account" and "Logout".
    void signOut();
    // "View API Key": the masked key becomes the status message; nothing without a key.
    void viewApiKey();
    // After the error overlay cleared the account.
    void onApiKeyCleared();
    // A panel about to show the account: reads the key when it was never read. Never waits.
    void refreshAccount();

    bool isValidatingKey() const { return m_isValidatingKey; }
    const std::optional<QString> &validationMessage() const { return m_validationMessage; }
    bool hasApiKey() const { return m_hasApiKey; }
    qint64 attempt() const { return m_attempt; }
    // The e-mail as the store said last; none until it has answered (changed() follows).
    std::optional<QString> userEmail() const;
    // The callback server of the waiting attempt, or of a finished one that has not stopped yet.
    bool isCallbackServerListening() const;
    // The dashboard's address, for the "Get one at" link.
    QString dashboardBaseUrl() const;
    // Opens the dashboard's "/api-keys" page in the browser.
    void openApiKeysPage();

signals:
    void changed();

private:
    void finishSignIn(const QString &token, qint64 attempt);
    // The key store's values in memory changed (a read, a write, a sign-out elsewhere).
    void onAccountChanged();

    AccountKeyStore &m_keys;
    DesktopServices &m_desktop;
    const Settings &m_settings;
    Options m_options;
    bool m_isValidatingKey = false;
    std::optional<QString> m_validationMessage;
    QPointer<OAuthCallbackServer> m_server;
    // A finished attempt's server, left to stop itself a second after the callback.
    QPointer<OAuthCallbackServer> m_finishingServer;
    QTimer m_timeout;
    qint64 m_attempt = 0;
    bool m_hasApiKey = false;
};

} // namespace vellora
