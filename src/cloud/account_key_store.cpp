#include "cloud/account_key_store.h"

#include "platform/log.h"
#include "platform/settings.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>

namespace vellora {

namespace {

struct EntryText
{
    const char *name;
    const char *label;
};
constexpr std::array<EntryText, 2> kEntries = {{
    {account_entry::kApiKey, "Vellora API key"},
    {account_entry::kUserEmail, "Vellora account e-mail"},
}};

// A write normally lands within milliseconds; only a store that does not answer (an unlock
// prompt nobody answers) holds the object's end this long.
constexpr std::chrono::seconds kWriteWaitLimit{5};

} // namespace

struct AccountKeyStore::Backend
{
    Backend(QString path, QString service)
        : settingsPath(std::move(path)), store(std::move(service))
    {}

    // Queues `job` behind the store's work asked for before; true when nobody runs the queue yet
    // and the caller must see that it is run.
    bool enqueue(std::function<void()> job)
    {
        std::lock_guard lock(queueMutex);
        queue.push_back(std::move(job));
        if (running)
            return false;
        running = true;
        return true;
    }

    void runQueue()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(queueMutex);
                if (queue.empty()) {
                    running = false;
                    idle.notify_all();
                    return;
                }
                job = std::move(queue.front());
                queue.pop_front();
            }
            job();
        }
    }

    // Under storeMutex. `stop` ends a wait for the store.
    Result<std::optional<QString>> read(int index, std::stop_token stop = {})
    {
        if (!legacyChecked[size_t(index)])
            legacyChecked[size_t(index)] = moveLegacyValue(index, stop);
        return store.read(QLatin1String(kEntries[size_t(index)].name), stop);
    }

    // Writes `value`, or removes the entry and what an earlier version left in the settings.
    bool write(int index, const std::optional<QString> &value)
    {
        std::lock_guard lock(storeMutex);
        const EntryText &entry = kEntries[size_t(index)];
        const QString name = QLatin1String(entry.name);
        if (value) {
            const Result<void> written = store.write(name, QLatin1String(entry.label), *value);
            if (!written)
                qCWarning(Log::app, "Could not store %s: %s", entry.name,
                          qUtf8Printable(written.error()));
            return bool(written);
        }
        const Result<void> removed = store.remove(name);
        if (!removed)
            qCWarning(Log::app, "Could not remove %s: %s", entry.name,
                      qUtf8Printable(removed.error()));
        Settings legacy(settingsPath);
        legacy.remove(name);
        legacy.sync();
        legacyChecked[size_t(index)] = true;
        return bool(removed);
    }

    // Moves a value left in the settings; false when the credential store could not take it.
    // Under storeMutex.
    bool moveLegacyValue(int index, std::stop_token stop)
    {
        const EntryText &entry = kEntries[size_t(index)];
        const QString name = QLatin1String(entry.name);
        Settings legacy(settingsPath);
        if (!legacy.contains(name))
            return true;
        if (const std::optional<QString> old = legacy.stringValue(name)) {
            const Result<std::optional<QString>> current = store.read(name, stop);
            if (!current) {
                qCWarning(Log::app, "Left %s in the settings for now: %s", entry.name,
                          qUtf8Printable(current.error()));
                return false;
            }
            if (!current->has_value()) {
                const Result<void> written = store.write(name, QLatin1String(entry.label), *old);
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

    const QString settingsPath;
    const CredentialStore store;
    // Held while the credential store is asked; never by the main thread's reads that do not
    // wait.
    std::mutex storeMutex;
    // Under storeMutex: whether what an earlier version left in the settings was dealt with.
    std::array<bool, 2> legacyChecked{};
    // The writes and blocking reads, in the order they were asked for; one runner at a time
    // works through them.
    std::mutex queueMutex;
    std::condition_variable idle;
    std::deque<std::function<void()>> queue;
    bool running = false;
    // Main thread only; none once the owner has gone.
    QPointer<AccountKeyStore> owner;
};

AccountKeyStore::AccountKeyStore(const Settings &settings, QString service, QObject *parent)
    : QObject(parent), m_backend(std::make_shared<Backend>(settings.filePath(), std::move(service)))
{
    m_backend->owner = this;
    m_watch = std::make_unique<CredentialStoreWatch>([this] { onStoreChanged(); });
    if (!m_watch->active())
        qCInfo(Log::app, "Account changes made by other programs are seen only on a restart: "
                         "the event loop does not run GLib's, which reports them");
}

AccountKeyStore::~AccountKeyStore()
{
    // The reads still waiting for the store stop now; the writes are waited for.
    m_tasks.stop();
    m_backend->owner = nullptr;
    {
        std::unique_lock lock(m_backend->queueMutex);
        if (!m_backend->idle.wait_for(lock, kWriteWaitLimit,
                                      [this] { return !m_backend->running; }))
            qCWarning(Log::app,
                      "The credential store has not taken the account's last changes within %lld "
                      "s; they are written when it answers, unless the program is ended first",
                      static_cast<long long>(kWriteWaitLimit.count()));
    }
    // While the watch waits for a bus that does not answer, every other call to that bus waits
    // behind it, stopped or not: it goes before the scope waits for the reads. Not earlier, for
    // its end fails the calls still connecting to the bus, and the writes were among them.
    m_watch.reset();
}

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
    const int index = entry.index;
    bool legacyChecked = false;
    if (std::unique_lock lock(m_backend->storeMutex, std::try_to_lock); lock.owns_lock())
        legacyChecked = m_backend->legacyChecked[size_t(index)];
    if (legacyChecked && CredentialStore::asyncReadsAvailable()) {
        m_backend->store.readAsync(QLatin1String(entry.name), this, std::move(finish));
        return;
    }
    // Moving a value an earlier version left touches the settings file and writes the store.
    m_tasks.run(
        // The object's end stops a read the store keeps waiting, so that the process can end.
        [backend = m_backend, index](std::stop_token stop) {
            std::lock_guard lock(backend->storeMutex);
            return backend->read(index, stop);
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
        if (entry.writesOnTheirWay > 0) {
            // Memory holds what the user did; once the writes have landed, a change reported
            // meanwhile is read again.
        } else if (entry.generation == generation) {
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

void AccountKeyStore::storeApiKey(const QString &key)
{
    storeLater(m_apiKey, key);
}

void AccountKeyStore::storeUserEmail(const QString &email)
{
    storeLater(m_userEmail, email);
}

void AccountKeyStore::forget()
{
    storeLater(m_apiKey, std::nullopt);
    storeLater(m_userEmail, std::nullopt);
}

void AccountKeyStore::storeLater(Entry &entry, const std::optional<QString> &value)
{
    Q_ASSERT(QThread::currentThread() == thread());
    ++entry.writesOnTheirWay;
    remember(entry, value);
    // Whoever waits for a read of the store hears what the user did now.
    std::vector<std::pair<QPointer<QObject>, Answer>> waiting;
    waiting.swap(entry.waiting);
    for (auto &[context, done] : waiting) {
        if (context)
            done(value);
    }
    const int index = entry.index;
    Backend *backend = m_backend.get();
    const std::weak_ptr<Backend> weak = m_backend;
    const bool startRunner = backend->enqueue([backend, weak, index, value] {
        // A refused write is logged there; the value in memory stays what the user did.
        backend->write(index, value);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak, index] {
                const std::shared_ptr<Backend> alive = weak.lock();
                if (alive && alive->owner)
                    alive->owner->writeLanded(index);
            },
            Qt::QueuedConnection);
    });
    if (startRunner)
        QThreadPool::globalInstance()->start([runner = m_backend] { runner->runQueue(); });
}

void AccountKeyStore::writeLanded(int index)
{
    Entry &entry = entryAt(index);
    if (--entry.writesOnTheirWay > 0)
        return;
    bool reported = false;
    {
        std::lock_guard lock(m_memoryMutex);
        // A read started while the writes were on their way may have seen the store before them.
        ++entry.generation;
        reported = entry.reportedChange;
    }
    // Changes reported meanwhile (ours among them) are read now; one under way reads again.
    if (reported)
        startRead(entry);
}

// ---- Blocking ----

std::optional<QString> AccountKeyStore::readNow(Entry &entry)
{
    auto answer = std::make_shared<std::promise<Result<std::optional<QString>>>>();
    std::future<Result<std::optional<QString>>> later = answer->get_future();
    Backend *backend = m_backend.get();
    const int index = entry.index;
    if (backend->enqueue([backend, index, answer] {
            std::lock_guard lock(backend->storeMutex);
            answer->set_value(backend->read(index));
        }))
        backend->runQueue();
    const Result<std::optional<QString>> value = later.get();
    if (!value) {
        qCWarning(Log::app, "Treating %s as absent: %s", entry.name, qUtf8Printable(value.error()));
        return std::nullopt;
    }
    // While the user's writes are on their way, memory keeps what the user did.
    if (QThread::currentThread() != thread() || entry.writesOnTheirWay == 0)
        remember(entry, *value);
    return *value;
}

bool AccountKeyStore::writeNow(Entry &entry, const std::optional<QString> &value)
{
    auto written = std::make_shared<std::promise<bool>>();
    std::future<bool> later = written->get_future();
    Backend *backend = m_backend.get();
    const int index = entry.index;
    if (backend->enqueue(
            [backend, index, value, written] { written->set_value(backend->write(index, value)); }))
        backend->runQueue();
    return later.get();
}

std::optional<QString> AccountKeyStore::apiKey()
{
    return readNow(m_apiKey);
}

bool AccountKeyStore::setApiKey(const QString &key)
{
    if (!writeNow(m_apiKey, key))
        return false;
    remember(m_apiKey, key);
    return true;
}

std::optional<QString> AccountKeyStore::userEmail()
{
    return readNow(m_userEmail);
}

bool AccountKeyStore::setUserEmail(const QString &email)
{
    if (!writeNow(m_userEmail, email))
        return false;
    remember(m_userEmail, email);
    return true;
}

void AccountKeyStore::clear()
{
    writeNow(m_apiKey, std::nullopt);
    writeNow(m_userEmail, std::nullopt);
    // A removal that failed leaves the entry in the store: the next read that asks says so.
    remember(m_apiKey, std::nullopt);
    remember(m_userEmail, std::nullopt);
}

} // namespace vellora
