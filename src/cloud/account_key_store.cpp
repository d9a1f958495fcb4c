#include "cloud/account_key_store.h"

#include "platform/log.h"
#include "platform/settings.h"

namespace vellora {

AccountKeyStore::AccountKeyStore(const Settings &settings, QString service)
    : m_settingsPath(settings.filePath()), m_store(std::move(service))
{}

std::optional<QString> AccountKeyStore::apiKey()
{
    std::lock_guard lock(m_mutex);
    return read(m_apiKey);
}

bool AccountKeyStore::setApiKey(const QString &key)
{
    std::lock_guard lock(m_mutex);
    return write(m_apiKey, key);
}

std::optional<QString> AccountKeyStore::userEmail()
{
    std::lock_guard lock(m_mutex);
    return read(m_userEmail);
}

bool AccountKeyStore::setUserEmail(const QString &email)
{
    std::lock_guard lock(m_mutex);
    return write(m_userEmail, email);
}

void AccountKeyStore::clear()
{
    std::lock_guard lock(m_mutex);
    Settings legacy(m_settingsPath);
    for (Entry *entry : {&m_apiKey, &m_userEmail}) {
        const QString name = QLatin1String(entry->name);
        if (const Result<void> removed = m_store.remove(name); !removed)
            qCWarning(Log::app, "Could not remove %s: %s", entry->name,
                      qUtf8Printable(removed.error()));
        legacy.remove(name);
        entry->legacyChecked = true;
    }
    legacy.sync();
}

std::optional<QString> AccountKeyStore::read(Entry &entry)
{
    if (!entry.legacyChecked)
        entry.legacyChecked = moveLegacyValue(entry);
    const Result<std::optional<QString>> value = m_store.read(QLatin1String(entry.name));
    if (!value) {
        qCWarning(Log::app, "Treating %s as absent: %s", entry.name, qUtf8Printable(value.error()));
        return std::nullopt;
    }
    return *value;
}

bool AccountKeyStore::write(Entry &entry, const QString &value)
{
    const Result<void> written =
        m_store.write(QLatin1String(entry.name), QLatin1String(entry.label), value);
    if (!written) {
        qCWarning(Log::app, "Could not store %s: %s", entry.name, qUtf8Printable(written.error()));
        return false;
    }
    return true;
}

bool AccountKeyStore::moveLegacyValue(const Entry &entry)
{
    const QString name = QLatin1String(entry.name);
    Settings legacy(m_settingsPath);
    if (!legacy.contains(name))
        return true;
    if (const std::optional<QString> old = legacy.stringValue(name)) {
        const Result<std::optional<QString>> current = m_store.read(name);
        if (!current) {
            qCWarning(Log::app, "Left %s in the settings for now: %s", entry.name,
                      qUtf8Printable(current.error()));
            return false;
        }
        if (!current->has_value()) {
            const Result<void> written = m_store.write(name, QLatin1String(entry.label), *old);
            if (!written) {
                qCWarning(Log::app, "Left %s in the settings for now: %s", entry.name,
                          qUtf8Printable(written.error()));
                return false;
            }
        }
        qCInfo(Log::app, "Moved %s from the settings to the credential store", entry.name);
    }
    legacy.remove(name);
    legacy.sync();
    return true;
}

} // namespace vellora
