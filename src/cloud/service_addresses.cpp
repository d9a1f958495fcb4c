#include "cloud/service_addresses.h"

#include "platform/log.h"
#include "platform/settings.h"

#include <QHostAddress>
#include <QUrl>

namespace vellora {

namespace {

bool isLoopbackHost(const QString &host)
{
    const QHostAddress address(host);
    return address == QHostAddress(QHostAddress::LocalHost) ||
           address == QHostAddress(QHostAddress::LocalHostIPv6);
}

// A rejected value as the log shows it: never its user-info part, which may hold a password,
// nor its query or fragment, which may hold a key; a value that does not read as an address
// with a host is not shown at all.
QString loggableAddress(const QString &value)
{
    const QUrl url(value.trimmed());
    if (!url.isValid() || url.host().isEmpty())
        return QStringLiteral("(not an address with a host)");
    return QLatin1Char('"') +
           url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment) +
           QLatin1Char('"');
}

QString configuredAddress(const Settings &settings, const char *key, const char *fallback)
{
    const std::optional<QString> stored = settings.stringValue(QLatin1String(key));
    if (!stored)
        return QLatin1String(fallback);
    if (std::optional<QString> accepted = acceptedBaseAddress(*stored))
        return *accepted;
    qCWarning(Log::network,
              "Ignoring %s %s: only https, or http on 127.0.0.1 or ::1, is "
              "accepted; using %s",
              key, qUtf8Printable(loggableAddress(*stored)), fallback);
    return QLatin1String(fallback);
}

} // namespace

std::optional<QString> acceptedBaseAddress(const QString &value)
{
    const QUrl url(value.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() ||
        url.hasFragment() || (!url.path().isEmpty() && url.path() != QLatin1String("/")))
        return std::nullopt;
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("https") &&
        !(scheme == QLatin1String("http") && isLoopbackHost(url.host())))
        return std::nullopt;
    return url.adjusted(QUrl::RemovePath).toString(QUrl::FullyEncoded);
}

QString apiServerBaseUrl(const Settings &settings)
{
    return configuredAddress(settings, settings_key::kApiBaseUrl, kDefaultApiBaseUrl);
}

QString dashboardBaseUrl(const Settings &settings)
{
    return configuredAddress(settings, settings_key::kDashboardBaseUrl, kDefaultDashboardBaseUrl);
}

} // namespace vellora
