#pragma once

// The signed-in account: its API key and e-mail address, kept in the desktop's credential store
// and nowhere else. Being signed in means that an API key is stored. Every operation takes effect
// at once and may be called from any thread.
//
// Earlier versions kept both values in the plain settings under the same names. The first read
// of an entry moves such a value into the credential store (an entry already there wins) and
// removes it from the settings; this happens once per entry, also when several threads read at
// the same moment. Without a reachable credential store the account counts as signed out, the log
// says why, and a value left in the settings stays there untouched until the store is back.

#include "platform/credential_store.h"

#include <QString>

#include <mutex>
#include <optional>

namespace vellora {

class Settings;

namespace account_entry {
inline constexpr char kApiKey[] = "vellora_api_key";
inline constexpr char kUserEmail[] = "vellora_user_email";
} // namespace account_entry

class AccountKeyStore
{
public:
    // The application's entries in the credential store.
    static constexpr char kDefaultService[] = "com.vellora.app";

    // `settings` names the settings file where earlier versions left the values; it is reopened
    // for each move, so the caller's instance is never used off its own thread. `service` keeps
    // separate stores apart (tests use their own).
    explicit AccountKeyStore(const Settings &settings, QString service = kDefaultService);

    AccountKeyStore(const AccountKeyStore &) = delete;
    AccountKeyStore &operator=(const AccountKeyStore &) = delete;

    // The stored key; an empty key is a stored key. None when nothing is stored or the
    // credential store cannot be reached.
    std::optional<QString> apiKey();
    // Replaces the stored key; false when the credential store refused it (logged).
    bool setApiKey(const QString &key);
    std::optional<QString> userEmail();
    bool setUserEmail(const QString &email);
    // Removes both entries and whatever earlier versions left in the settings.
    void clear();

private:
    struct Entry
    {
        const char *name;
        const char *label;
        bool legacyChecked = false;
    };

    std::optional<QString> read(Entry &entry);
    bool write(Entry &entry, const QString &value);
    // Moves a value left in the settings; false when the credential store could not take it.
    bool moveLegacyValue(const Entry &entry);

    QString m_settingsPath;
    CredentialStore m_store;
    std::mutex m_mutex;
    Entry m_apiKey{account_entry::kApiKey, "Vellora API key"};
    Entry m_userEmail{account_entry::kUserEmail, "Vellora account e-mail"};
};

} // namespace vellora
