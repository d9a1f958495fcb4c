#pragma once

// The desktop's credential store: secrets kept by the Secret Service (gnome-keyring, KWallet),
// reached through libsecret's synchronous calls. Every call blocks until the service answers and
// is safe from any thread. There is no fallback: when the service cannot be reached, each call
// fails with a message that never contains the secret.

#include "platform/result.h"

#include <QString>

#include <optional>

namespace vellora {

class CredentialStore
{
public:
    // Entries are told apart by `service` and then by their account name, so that separate
    // stores (the application's, a test's) never see each other's entries.
    explicit CredentialStore(QString service);

    // The secret stored under `account`, or none when there is no such entry.
    Result<std::optional<QString>> read(const QString &account) const;
    // Stores `secret` under `account`, replacing an earlier one. `label` is what keyring
    // managers show.
    Result<void> write(const QString &account, const QString &label, const QString &secret) const;
    // Removes the entry; removing an absent entry succeeds.
    Result<void> remove(const QString &account) const;

    const QString &service() const { return m_service; }

private:
    QString m_service;
};

} // namespace vellora
