#include "platform/credential_store.h"

#include <QByteArray>

// Qt's keywords clash with field names in the GLib headers that libsecret pulls in.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <memory>

namespace vellora {

namespace {

const SecretSchema *schema()
{
    static const SecretSchema kSchema = {
        "com.vellora.app.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &kSchema;
}

struct ErrorFree
{
    void operator()(GError *e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Secrets handed out by libsecret are wiped before they are freed.
struct PasswordFree
{
    void operator()(gchar *p) const { secret_password_free(p); }
};
using PasswordPtr = std::unique_ptr<gchar, PasswordFree>;

Failure failureFrom(const char *action, GError *error)
{
    return fail(QStringLiteral("Credential store %1 failed: %2")
                    .arg(QLatin1String(action),
                         error ? QString::fromUtf8(error->message) : QStringLiteral("unknown")));
}

} // namespace

CredentialStore::CredentialStore(QString service) : m_service(std::move(service)) {}

Result<std::optional<QString>> CredentialStore::read(const QString &account) const
{
    const QByteArray service = m_service.toUtf8();
    const QByteArray name = account.toUtf8();
    GError *raw = nullptr;
    PasswordPtr secret(secret_password_lookup_sync(schema(), nullptr, &raw, "service",
                                                   service.constData(), "account", name.constData(),
                                                   nullptr));
    ErrorPtr error(raw);
    if (error)
        return failureFrom("read", error.get());
    if (!secret)
        return std::optional<QString>();
    return std::optional<QString>(QString::fromUtf8(secret.get()));
}

Result<void>
CredentialStore::write(const QString &account, const QString &label, const QString &secret) const
{
    const QByteArray service = m_service.toUtf8();
    const QByteArray name = account.toUtf8();
    const QByteArray labelText = label.toUtf8();
    QByteArray value = secret.toUtf8();
    GError *raw = nullptr;
    const gboolean ok = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, labelText.constData(), value.constData(), nullptr,
        &raw, "service", service.constData(), "account", name.constData(), nullptr);
    value.fill('\0');
    ErrorPtr error(raw);
    if (!ok || error)
        return failureFrom("write", error.get());
    return {};
}

Result<void> CredentialStore::remove(const QString &account) const
{
    const QByteArray service = m_service.toUtf8();
    const QByteArray name = account.toUtf8();
    GError *raw = nullptr;
    // False without an error only means that there was nothing to remove.
    secret_password_clear_sync(schema(), nullptr, &raw, "service", service.constData(), "account",
                               name.constData(), nullptr);
    ErrorPtr error(raw);
    if (error)
        return failureFrom("remove", error.get());
    return {};
}

} // namespace vellora
