#pragma once

// The desktop's credential store: secrets kept by the Secret Service (gnome-keyring, KWallet),
// reached through libsecret. The plain calls block until the service answers (which a locked
// keyring's unlock prompt may make last indefinitely) and are safe from any thread but the main
// one; readAsync() and CredentialStoreWatch never wait and belong to the main thread. There is no
// fallback: when the service cannot be reached, each call fails with a message that never
// contains the secret.

#include "platform/result.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace vellora {

class CredentialStore
{
public:
    // Entries are told apart by `service` and then by their account name, so that separate
    // stores (the application's, a test's) never see each other's entries.
    explicit CredentialStore(QString service);

    // The secret stored under `account`, or none when there is no such entry. A stop asked
    // through `stop` ends the wait for the service at once, and the read fails.
    Result<std::optional<QString>> read(const QString &account, std::stop_token stop = {}) const;
    // Stores `secret` under `account`, replacing an earlier one. `label` is what keyring
    // managers show.
    Result<void> write(const QString &account, const QString &label, const QString &secret) const;
    // Removes the entry; removing an absent entry succeeds.
    Result<void> remove(const QString &account) const;

    using ReadDone = std::function<void(Result<std::optional<QString>>)>;
    // Whether readAsync() works on this thread: its answer comes through GLib's main context,
    // which only Qt's GLib event dispatcher turns (the default one on Linux).
    static bool asyncReadsAvailable();
    // Reads like read() without waiting: `done` runs on this thread once the service has
    // answered, unless `context` is gone by then. Only where asyncReadsAvailable().
    void readAsync(const QString &account, QObject *context, ReadDone done) const;

    const QString &service() const { return m_service; }

private:
    QString m_service;
};

// Tells when the Secret Service reports that a stored secret was created, changed or deleted,
// by any program, so that a secret kept in memory can be read again. The service names only the
// item, so every report counts, whichever entry it concerns. Main thread; reports arrive only
// where CredentialStore::asyncReadsAvailable().
class CredentialStoreWatch
{
public:
    explicit CredentialStoreWatch(std::function<void()> changed);
    ~CredentialStoreWatch();
    CredentialStoreWatch(const CredentialStoreWatch &) = delete;
    CredentialStoreWatch &operator=(const CredentialStoreWatch &) = delete;

    // Whether reports can arrive (false without GLib's event loop).
    bool active() const { return m_state != nullptr; }

    // What GLib's callbacks reach while the watch lives.
    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace vellora
