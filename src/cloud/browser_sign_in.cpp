/*
 * Runs the browser sign-in and shows the account's state. startOAuthFlow() starts a local callback
 * server, opens the dashboard's authorize page with a fresh random state and arms a timeout. The
 * server's token comes back queued to finishSignIn(), which hands it to AccountKeyStore. An
 * attempt counter drops completions from flows that were cancelled or replaced. m_hasApiKey
 * follows the key store's memory through accountChanged, and every change of shown state emits
 * changed().
 */
#include "cloud/browser_sign_in.h"

#include "cloud/account_key_store.h"
#include "cloud/cloud_client.h"
#include "cloud/service_addresses.h"
#include "platform/desktop_services.h"
#include "platform/log.h"

#include <QUrl>
#include <QUuid>

namespace vellora {

// Example: a 20-character key "abcdefghijklmnopqrst" shows as "abcdefg...qrst". A 10-character key
// shows the mask and its last four. A key of 8 or fewer shows only the mask.
QString maskedApiKeyText(const QString &key)
{
    const QString mask = QStringLiteral("••••");
    QString shown;
    if (key.size() >= 16)
        shown = key.left(7) + QStringLiteral("...") + key.right(4);
    else if (key.size() > 8)
        shown = mask + key.right(4);
    else
        shown = mask;
    return QStringLiteral("Current key: ") + shown;
}

// An absent or empty key gives none; otherwise the key is percent-encoded as a query value.
std::optional<QString> connectorUrl(const QString &apiBaseUrl, const std::optional<QString> &key)
{
    if (!key || key->isEmpty())
        return std::nullopt;
    return apiBaseUrl + QStringLiteral("/mcp?api_key=") +
           QString::fromLatin1(percentEncodeQueryValue(*key));
}

BrowserSignIn::BrowserSignIn(AccountKeyStore &keys,
                             DesktopServices &desktop,
                             const Settings &settings,
                             Options options,
                             QObject *parent)
    : QObject(parent), m_keys(keys), m_desktop(desktop), m_settings(settings), m_options(options)
{
    connect(&m_keys, &AccountKeyStore::accountChanged, this, &BrowserSignIn::onAccountChanged);
    // When the key has not been read yet, this starts a read whose answer arrives through
    // accountChanged.
    refreshAccount();
    m_timeout.setSingleShot(true);
    connect(&m_timeout, &QTimer::timeout, this, [this] {
        // Only a flow still waiting is cancelled; finishSignIn() stops the timer itself.
        if (m_isValidatingKey)
            cancelOAuthFlow(QStringLiteral("Sign-in timed out. Click Connect to try again."));
    });
}

std::optional<QString> BrowserSignIn::userEmail() const
{
    const std::optional<std::optional<QString>> email = m_keys.knownUserEmail();
    // Shown once the store has answered; the answer announces itself.
    if (!email)
        m_keys.withUserEmail(nullptr, [](const std::optional<QString> &) {});
    return email.value_or(std::nullopt);
}

QString BrowserSignIn::dashboardBaseUrl() const
{
    return vellora::dashboardBaseUrl(m_settings);
}

void BrowserSignIn::openApiKeysPage()
{
    m_desktop.openUrl(QUrl(dashboardBaseUrl() + QStringLiteral("/api-keys")));
}

// Both count: the flow's own server, and the one kept after a completed sign-in until its delayed
// stop.
bool BrowserSignIn::isCallbackServerListening() const
{
    return (m_server && m_server->isListening()) ||
           (m_finishingServer && m_finishingServer->isListening());
}

void BrowserSignIn::startOAuthFlow()
{
    // Stops any earlier server and timer first. The attempt number then moves, so a token queued
    // by the old server is ignored.
    cancelOAuthFlow();
    const qint64 attempt = ++m_attempt;
    m_isValidatingKey = true;
    m_validationMessage.reset();

    // The same state goes to the server and into the authorize address.
    const QString state = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QString dashboard = dashboardBaseUrl();
    // The completion is queued, so it runs after the server has finished with the request.
    auto *server = new OAuthCallbackServer(
        state, m_keys, dashboard,
        [self = QPointer(this), attempt](const QString &token) {
            QMetaObject::invokeMethod(
                self,
                [self, token, attempt] {
                    if (self)
                        self->finishSignIn(token, attempt);
                },
                Qt::QueuedConnection);
        },
        m_options.server, this);
    // A finished server removes itself once its delayed stop has run.
    connect(server, &OAuthCallbackServer::stoppedAfterCompletion, server, &QObject::deleteLater);
    m_server = server;
    // cancelOAuthFlow() deletes the server and sets the message, so the browser is never opened.
    if (Result<void> started = server->start(); !started) {
        qCCritical(Log::network, "OAuth callback server failed: %s",
                   qUtf8Printable(started.error()));
        cancelOAuthFlow(QStringLiteral("Failed to start authentication server: ") +
                        started.error());
        return;
    }

    const QUrl address(dashboard + QStringLiteral("/oauth/authorize?client_id=vellora-desktop"
                                                  "&redirect_uri=http://localhost:%1/callback"
                                                  "&state=%2&response_type=token")
                                       .arg(m_options.server.port)
                                       .arg(state),
                       QUrl::StrictMode);
    // An address that fails strict parsing is only logged; the timer still runs, and the flow ends
    // by timing out.
    if (address.isValid())
        m_desktop.openUrl(address);
    else
        qCCritical(Log::network, "Could not form the sign-in address");
    m_timeout.start(m_options.timeout);
    emit changed();
}

void BrowserSignIn::cancelOAuthFlow(std::optional<QString> message)
{
    m_timeout.stop();
    if (m_server) {
        m_server->stop();
        m_server->deleteLater();
        m_server = nullptr;
    }
    m_isValidatingKey = false;
    m_validationMessage = std::move(message);
    emit changed();
}

void BrowserSignIn::finishSignIn(const QString &token, qint64 attempt)
{
    // A completion from a cancelled or replaced flow changes nothing.
    if (attempt != m_attempt)
        return;
    m_keys.storeApiKey(token);
    m_timeout.stop();
    m_validationMessage = QStringLiteral("Successfully connected to your Vellora account!");
    m_isValidatingKey = false;
    // The server stops itself a second after the callback.
    m_finishingServer = m_server;
    m_server = nullptr;
    // storeApiKey() has already put the key in memory, so this can be set before the store is
    // written.
    m_hasApiKey = true;
    emit changed();
}

void BrowserSignIn::signOut()
{
    // forget() clears memory at once; the accountChanged it emits also reaches onAccountChanged().
    m_keys.forget();
    m_validationMessage.reset();
    m_hasApiKey = false;
    emit changed();
}

void BrowserSignIn::viewApiKey()
{
    // The callback runs only while this object lives; with no stored key the message stays as it
    // was.
    m_keys.withApiKey(this, [this](const std::optional<QString> &key) {
        if (!key)
            return;
        m_validationMessage = maskedApiKeyText(*key);
        emit changed();
    });
}

void BrowserSignIn::onApiKeyCleared()
{
    m_validationMessage.reset();
    // A key not read yet counts as no key.
    m_hasApiKey = m_keys.knownApiKey().value_or(std::nullopt).has_value();
    emit changed();
}

void BrowserSignIn::refreshAccount()
{
    // The store keeps what it read in memory and reads again when told of a change; only a key
    // never read yet is asked for, and its answer comes as accountChanged.
    if (const std::optional<std::optional<QString>> key = m_keys.knownApiKey())
        m_hasApiKey = key->has_value();
    else
        m_keys.withApiKey(this, [](const std::optional<QString> &) {});
}

void BrowserSignIn::onAccountChanged()
{
    m_hasApiKey = m_keys.knownApiKey().value_or(std::nullopt).has_value();
    emit changed();
}

} // namespace vellora
