#include "cloud/account_key_store.h"

#include "platform/log.h"
#include "platform/settings.h"

#include <QThread>

namespace vellora {

AccountKeyStore::AccountKeyStore(const Settings &settings, QString service, QObject *parent)
    : QObject(parent), m_settingsPath(settings.filePath()), m_store(std::move(service))
{
    m_watch = std::make_unique<CredentialStoreWatch>([this] { onStoreChanged(); });
    if (!m_watch->active())
        qCInfo(Log::app, "Account changes made by other programs are seen only on a restart: "
                         "the event loop does not run GLib's, which reports them");
}

AccountKeyStore::~AccountKeyStore() = default;

// ---- Without waiting ----

void AccountKeyStore::withApiKey(QObject *context, Answer done)
{
    withEntry(m_apiKey, context, std::move(done));
}

void AccountKeyStore::withUserEmail(QObject *context, Answer done)
{
    withEntry(m_userEmail, context, std::move(done));
}

std::optional<std::optional<QString>> AccountKeyStore::knownApiKey() const
{
    return known(m_apiKey);
}

std::optional<std::optional<QString>> AccountKeyStore::knownUserEmail() const
{
    return known(m_userEmail);
}

std::optional<std::optional<QString>> AccountKeyStore::known(const Entry &entry) const
{
    std::lock_guard lock(m_memoryMutex);
    if (!entry.known)
        return std::nullopt;
    return entry.value;
}

void AccountKeyStore::withEntry(Entry &entry, QObject *context, Answer done)
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (const std::optional<std::optional<QString>> value = known(entry)) {
        done(*value);
        return;
    }
    entry.waiting.emplace_back(QPointer<QObject>(context), std::move(done));
    startRead(entry);
}

void AccountKeyStore::startRead(Entry &entry)
{
    if (entry.reading)
        return;
    entry.reading = true;
    quint64 generation = 0;
    {
        std::lock_guard lock(m_memoryMutex);
        generation = entry.generation;
    }
    auto finish = [this, &entry, generation](Result<std::optional<QString>> value) {
        finishRead(entry, generation, std::move(value));
    };
    bool legacyChecked = false;
    if (std::unique_lock lock(m_storeMutex, std::try_to_lock); lock.owns_lock())
        legacyChecked = entry.legacyChecked;
    if (legacyChecked && CredentialStore::asyncReadsAvailable()) {
        m_store.readAsync(QLatin1String(entry.name), this, std::move(finish));
        return;
    }
    // Moving a value an earlier version left touches the settings file and writes the store.
    m_tasks.run(
        [this, &entry](std::stop_token) {
            std::lock_guard lock(m_storeMutex);
            return read(entry);
        },
        std::move(finish));
}

void AccountKeyStore::finishRead(Entry &entry,
                                 quint64 generation,
                                 Result<std::optional<QString>> value)
{
    entry.reading = false;
    bool changed = false;
    bool readAgain = false;
    std::optional<std::optional<QString>> answer;
    {
        std::lock_guard lock(m_memoryMutex);
        if (entry.generation == generation) {
            entry.reportedChange = false;
            if (value) {
                changed = !entry.known || entry.value != *value;
                entry.known = true;
                entry.value = *value;
            } else {
                qCWarning(Log::app, "Treating %s as absent: %s", entry.name,
                          qUtf8Printable(value.error()));
            }
        } else {
            // Written or reported changed while this read was under way.
            readAgain = entry.reportedChange || !entry.known;
        }
        if (entry.known)
            answer = entry.value;
    }
    if (readAgain) {
        startRead(entry);
        return;
    }
    std::vector<std::pair<QPointer<QObject>, Answer>> waiting;
    waiting.swap(entry.waiting);
    for (auto &[context, done] : waiting) {
        if (context)
            done(answer.value_or(std::nullopt));
    }
    if (changed)
        emit accountChanged();
}

void AccountKeyStore::onStoreChanged()
{
    for (Entry *entry : {&m_apiKey, &m_userEmail}) {
        bool wasKnown = false;
        {
            std::lock_guard lock(m_memoryMutex);
            ++entry->generation;
            entry->reportedChange = true;
            wasKnown = entry->known;
        }
        // An entry nobody has asked for is read when someone does.
        if (wasKnown || entry->reading)
            startRead(*entry);
    }
}

void AccountKeyStore::remember(Entry &entry, const std::optional<QString> &value)
{
    bool changed = false;
    {
        std::lock_guard lock(m_memoryMutex);
        changed = !entry.known || entry.value != value;
        entry.known = true;
        entry.value = value;
        ++entry.generation;
    }
    if (!changed)
        return;
    if (QThread::currentThread() == thread())
        emit accountChanged();
    else
        QMetaObject::invokeMethod(this, &AccountKeyStore::accountChanged, Qt::QueuedConnection);
}

// ---- Blocking ----

std::optional<QString> AccountKeyStore::readNow(Entry &entry)
{
    std::unique_lock lock(m_storeMutex);
    const Result<std::optional<QString>> value = read(entry);
    lock.unlock();
    if (!value) {
        qCWarning(Log::app, "Treating %s as absent: %s", entry.name, qUtf8Printable(value.error()));
        return std::nullopt;
    }
    remember(entry, *value);
    return *value;
}

std::optional<QString> AccountKeyStore::apiKey()
{
    return readNow(m_apiKey);
}

bool AccountKeyStore::setApiKey(const QString &key)
{
    std::unique_lock lock(m_storeMutex);
    if (!write(m_apiKey, key))
        return false;
    lock.unlock();
    remember(m_apiKey, key);
    return true;
}

std::optional<QString> AccountKeyStore::userEmail()
{
    return readNow(m_userEmail);
}

bool AccountKeyStore::setUserEmail(const QString &email)
{
    std::unique_lock lock(m_storeMutex);
    if (!write(m_userEmail, email))
        return false;
    lock.unlock();
    remember(m_userEmail, email);
    return true;
}

void AccountKeyStore::clear()
{
    std::unique_lock lock(m_storeMutex);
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
    lock.unlock();
    // A removal that failed leaves the entry in the store: the next read that asks says so.
    remember(m_apiKey, std::nullopt);
    remember(m_userEmail, std::nullopt);
}

Result<std::optional<QString>> AccountKeyStore::read(Entry &entry)
{
    if (!entry.legacyChecked)
        entry.legacyChecked = moveLegacyValue(entry);
    return m_store.read(QLatin1String(entry.name));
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
