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
// The blocking calls (apiKey(), setApiKey(), ...) take effect at once and may be called from any
// thread; a read always asks the store. Writes and clear() are the user's sign-in and sign-out.
//
// Earlier versions kept both values in the plain settings under the same names. The first read
// of an entry moves such a value into the credential store (an entry already there wins) and
// removes it from the settings; this happens once per entry, also when several threads read at
// the same moment. Without a reachable credential store the account counts as signed out, the log
// says why, and a value left in the settings stays there untouched until the store is back.

#include "platform/credential_store.h"
#include "platform/task_scope.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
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
    // `done`: at once when it is in memory, else once the store has answered; never when
    // `context` is gone by then.
    void withApiKey(QObject *context, Answer done);
    void withUserEmail(QObject *context, Answer done);
    // What the store said last, when it has said anything since this object was made (outer
    // none: not known yet; withApiKey() reads it).
    std::optional<std::optional<QString>> knownApiKey() const;
    std::optional<std::optional<QString>> knownUserEmail() const;
    // Whether the store's reports of changes by other programs reach this object.
    bool watchesChanges() const { return m_watch && m_watch->active(); }

    // ---- Blocking (any thread) ----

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
    struct Entry
    {
        const char *name;
        const char *label;
        // Under m_storeMutex.
        bool legacyChecked = false;
        // Under m_memoryMutex.
        bool known = false;
        std::optional<QString> value{};
        // Moves with each write and each reported change; a read that started before is stale.
        quint64 generation = 0;
        bool reportedChange = false;
        // Main thread only.
        bool reading = false;
        std::vector<std::pair<QPointer<QObject>, Answer>> waiting{};
    };

    void withEntry(Entry &entry, QObject *context, Answer done);
    std::optional<std::optional<QString>> known(const Entry &entry) const;
    void startRead(Entry &entry);
    void finishRead(Entry &entry, quint64 generation, Result<std::optional<QString>> value);
    void onStoreChanged();
    // Puts `value` in memory (a write, clear or blocking read) and tells when it changed.
    void remember(Entry &entry, const std::optional<QString> &value);

    Result<std::optional<QString>> read(Entry &entry);
    // Reads the entry from the store, blocking, and keeps the answer in memory; a failed read is
    // logged and taken as absent.
    std::optional<QString> readNow(Entry &entry);
    bool write(Entry &entry, const QString &value);
    // Moves a value left in the settings; false when the credential store could not take it.
    bool moveLegacyValue(const Entry &entry);

    QString m_settingsPath;
    CredentialStore m_store;
    // Held while the credential store is asked; never by the main thread's reads that do not
    // wait.
    std::mutex m_storeMutex;
    mutable std::mutex m_memoryMutex;
    Entry m_apiKey{account_entry::kApiKey, "Vellora API key"};
    Entry m_userEmail{account_entry::kUserEmail, "Vellora account e-mail"};
    std::unique_ptr<CredentialStoreWatch> m_watch;
    // Reads that move a value left by an earlier version, or that cannot be made without waiting.
    TaskScope m_tasks;
};

} // namespace vellora
