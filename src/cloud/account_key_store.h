#pragma once

// The signed-in account: its API key and e-mail address, kept in the desktop's credential store
// and nowhere else. Being signed in means that an API key is stored. Lives on the main thread.
//
// The main thread never waits for the store: withApiKey() and withUserEmail() hand the value on
// at once when it is in memory and otherwise once the store has answered a read that does not
// wait. The value stays in memory while the store says it is unchanged: this object's writes
// replace it, and when the store reports a change by any program it is read again (until that
// read lands, the value in memory is what the store said last). accountChanged() tells when a
// value in memory changed.
//
// The user's sign-in and sign-out (storeApiKey(), storeUserEmail(), forget()) change the value in
// memory at once; the store is written later, off the main thread, one write after the other in
// the order they were asked for. While a write of an entry is on its way, the value in memory
// is what the user did: answers of the store that were read meanwhile do not replace it. A write
// the store refuses is logged and leaves the value in memory as the user made it. Destroying
// this object waits a bounded time for the writes still on their way; the log says when some
// were left to the store after that.
//
// The blocking calls (apiKey(), setApiKey(), ...) take effect before they return and may be
// called from any thread; they wait for the store, so the application never calls them on the
// main thread (tests do, to look at the store). They are served after every write asked for
// before them, so a read sees the user's last sign-in or sign-out.
//
// Earlier versions kept both values in the plain settings under the same names. The first read
// of an entry moves such a value into the credential store (an entry already there wins) and
// removes it from the settings; this happens once per entry, also when several threads read at
// the same moment. Without a reachable credential store the account counts as signed out (a
// sign-in made meanwhile holds in memory until the program ends), the log says why, and a value
// left in the settings stays there untouched until the store is back.

#include "platform/credential_store.h"
#include "platform/task_scope.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vellora {

class Settings;

namespace account_entry {
inline constexpr char kApiKey[] = "vellora_api_key";
inline constexpr char kUserEmail[] = "vellora_user_email";
} // namespace account_entry

class AccountKeyStore : public QObject
{
    Q_OBJECT

public:
    // The application's entries in the credential store.
    static constexpr char kDefaultService[] = "com.vellora.app";

    // `settings` names the settings file where earlier versions left the values; it is reopened
    // for each move, so the caller's instance is never used off its own thread. `service` keeps
    // separate stores apart (tests use their own).
    explicit AccountKeyStore(const Settings &settings,
                             QString service = kDefaultService,
                             QObject *parent = nullptr);
    ~AccountKeyStore() override;

    // ---- Without waiting (main thread) ----

    using Answer = std::function<void(std::optional<QString>)>;
    // Hands the stored key (none when nothing is stored or the store cannot be reached) to
    // `done`: at once when it is in memory, else once the store has answered or a sign-in or
    // sign-out here has put a value in memory; never when `context` is gone by then.
    void withApiKey(QObject *context, Answer done);
    void withUserEmail(QObject *context, Answer done);
    // What the store said last, when it has said anything since this object was made (outer
    // none: not known yet; withApiKey() reads it).
    std::optional<std::optional<QString>> knownApiKey() const;
    std::optional<std::optional<QString>> knownUserEmail() const;
    // Whether the store's reports of changes by other programs reach this object.
    bool watchesChanges() const { return m_watch && m_watch->active(); }
    // The sign-in's key and the callback's e-mail: in memory now, in the store later.
    void storeApiKey(const QString &key);
    void storeUserEmail(const QString &email);
    // The sign-out: removes both entries and whatever earlier versions left in the settings.
    void forget();

    // ---- Blocking (off the main thread) ----

    // The stored key; an empty key is a stored key. None when nothing is stored or the
    // credential store cannot be reached.
    std::optional<QString> apiKey();
    // Replaces the stored key; false when the credential store refused it (logged).
    bool setApiKey(const QString &key);
    std::optional<QString> userEmail();
    bool setUserEmail(const QString &email);
    // Removes both entries and whatever earlier versions left in the settings.
    void clear();

signals:
    // A value in memory changed: a write or clear through this object, or a read that found
    // another value than the one in memory. Main thread.
    void accountChanged();

private:
    // What the store's writes need; it outlives this object while a write is on its way.
    struct Backend;

    struct Entry
    {
        // Index into the entries' names.
        int index;
        const char *name;
        // Under m_memoryMutex.
        bool known = false;
        std::optional<QString> value{};
        // Moves with each write and each reported change; a read that started before is stale.
        quint64 generation = 0;
        bool reportedChange = false;
        // Main thread only.
        bool reading = false;
        // Writes through storeApiKey(), storeUserEmail() or forget() not yet in the store.
        int writesOnTheirWay = 0;
        std::vector<std::pair<QPointer<QObject>, Answer>> waiting{};
    };

    void withEntry(Entry &entry, QObject *context, Answer done);
    std::optional<std::optional<QString>> known(const Entry &entry) const;
    void startRead(Entry &entry);
    void finishRead(Entry &entry, quint64 generation, Result<std::optional<QString>> value);
    void onStoreChanged();
    // Puts `value` in memory (a write, clear or blocking read) and tells when it changed.
    void remember(Entry &entry, const std::optional<QString> &value);
    // Puts `value` (none: removal) in memory now and queues its write.
    void storeLater(Entry &entry, const std::optional<QString> &value);
    // A write queued by storeLater() is in the store, or was refused (logged).
    void writeLanded(int index);
    Entry &entryAt(int index) { return index == 0 ? m_apiKey : m_userEmail; }

    // Reads the entry from the store, blocking, after the writes queued before; keeps the answer
    // in memory. A failed read is logged and taken as absent.
    std::optional<QString> readNow(Entry &entry);
    // Writes `value` (none: removal), blocking, after the writes queued before.
    bool writeNow(Entry &entry, const std::optional<QString> &value);

    std::shared_ptr<Backend> m_backend;
    mutable std::mutex m_memoryMutex;
    Entry m_apiKey{0, account_entry::kApiKey};
    Entry m_userEmail{1, account_entry::kUserEmail};
    std::unique_ptr<CredentialStoreWatch> m_watch;
    // Reads that move a value left by an earlier version, or that cannot be made without waiting.
    TaskScope m_tasks;
};

} // namespace vellora
