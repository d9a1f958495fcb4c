/*
 * Reads, writes and removes secrets kept by libsecret under a schema of two string attributes,
 * service and account, and watches the session bus for item changes. The synchronous calls turn
 * GError results into Failure values and free the returned secret and error through unique_ptr
 * deleters. Reads take a stop_token that cancels the lookup through a GCancellable. Asynchronous
 * reads and the watch need a GLib-based Qt event dispatcher on the current thread, because their
 * callbacks come from the GLib main context. The watch keeps its state behind a shared_ptr and
 * hands GLib weak references, so callbacks that arrive after the watch is gone find nothing to
 * call.
 */
#include "platform/credential_store.h"

#include <QAbstractEventDispatcher>
#include <QByteArray>
#include <QThread>

// Qt's keywords clash with field names in the GLib headers that libsecret pulls in.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>

#include <gio/gio.h>
#pragma pop_macro("signals")

#include <memory>

namespace vellora {

namespace {

const SecretSchema *schema()
{
    // The attribute list ends with a null name; every call passes service then account as varargs
    // ending with nullptr.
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

struct CancellableUnref
{
    void operator()(GCancellable *p) const { g_object_unref(p); }
};
using CancellablePtr = std::unique_ptr<GCancellable, CancellableUnref>;

Failure failureFrom(const char *action, GError *error)
{
    return fail(QStringLiteral("Credential store %1 failed: %2")
                    .arg(QLatin1String(action),
                         error ? QString::fromUtf8(error->message) : QStringLiteral("unknown")));
}

} // namespace

CredentialStore::CredentialStore(QString service) : m_service(std::move(service)) {}

Result<std::optional<QString>> CredentialStore::read(const QString &account,
                                                     std::stop_token stop) const
{
    const QByteArray service = m_service.toUtf8();
    const QByteArray name = account.toUtf8();
    // A service behind an unlock prompt, or a bus that never answers, holds the call as long as
    // it likes: a job that must end when its owner goes cancels the wait.
    const CancellablePtr cancellable(g_cancellable_new());
    // The callback cancels the lookup if a stop is requested while it waits. It is declared after
    // the cancellable, so it is destroyed first and never touches a freed object.
    const std::stop_callback onStop(stop, [raw = cancellable.get()] { g_cancellable_cancel(raw); });
    GError *raw = nullptr;
    PasswordPtr secret(secret_password_lookup_sync(schema(), cancellable.get(), &raw, "service",
                                                   service.constData(), "account", name.constData(),
                                                   nullptr));
    ErrorPtr error(raw);
    if (error)
        return failureFrom("read", error.get());
    // No error and no secret means that no item matches: an empty optional, not a failure.
    if (!secret)
        return std::optional<QString>();
    return std::optional<QString>(QString::fromUtf8(secret.get()));
}

bool CredentialStore::asyncReadsAvailable()
{
    const QAbstractEventDispatcher *dispatcher =
        QAbstractEventDispatcher::instance(QThread::currentThread());
    // The check is by class name: the async lookup's callback only runs when a GLib main loop
    // drives this thread.
    return dispatcher && dispatcher->inherits("QEventDispatcherGlib");
}

namespace {

struct AsyncRead
{
    QPointer<QObject> context;
    CredentialStore::ReadDone done;
};

void finishAsyncRead(GObject *, GAsyncResult *result, gpointer data)
{
    // Takes ownership of the heap record made by readAsync, so it is freed on every return. The
    // secret and the error are taken before the context check, so they are freed even when the
    // context is gone.
    std::unique_ptr<AsyncRead> call(static_cast<AsyncRead *>(data));
    GError *raw = nullptr;
    PasswordPtr secret(secret_password_lookup_finish(result, &raw));
    ErrorPtr error(raw);
    // When the context is destroyed before the reply, the result is dropped and done is never
    // called.
    if (!call->context)
        return;
    if (error)
        call->done(failureFrom("read", error.get()));
    else if (!secret)
        call->done(std::optional<QString>());
    else
        call->done(std::optional<QString>(QString::fromUtf8(secret.get())));
}

} // namespace

void CredentialStore::readAsync(const QString &account, QObject *context, ReadDone done) const
{
    Q_ASSERT(asyncReadsAvailable());
    const QByteArray service = m_service.toUtf8();
    const QByteArray name = account.toUtf8();
    // The lookup copies the attributes; its callback runs on this thread's GLib main context.
    secret_password_lookup(schema(), nullptr, &finishAsyncRead,
                           new AsyncRead{QPointer<QObject>(context), std::move(done)}, "service",
                           service.constData(), "account", name.constData(), nullptr);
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
    // Overwrites the local UTF-8 copy of the secret once the store call has returned, whether it
    // succeeded or not.
    value.fill('\0');
    ErrorPtr error(raw);
    // A false result with no GError still fails, and the message then reads "unknown".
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

// ---- Change reports ----

struct CredentialStoreWatch::State
{
    std::function<void()> changed;
    // Created with the state and released by the watch's destructor, which cancels it first so
    // that a pending bus lookup ends.
    GCancellable *cancellable = g_cancellable_new();
    GDBusConnection *bus = nullptr;
    guint subscription = 0;
};

namespace {

// The data of GLib's callbacks: the watch's state while the watch lives.
using WatchRef = std::weak_ptr<CredentialStoreWatch::State>;

void onItemSignal(GDBusConnection *,
                  const gchar *,
                  const gchar *,
                  const gchar *,
                  const gchar *signal,
                  GVariant *,
                  gpointer data)
{
    // The subscription's data is a weak reference, so a signal that arrives once the state is gone
    // finds nothing and is ignored.
    const std::shared_ptr<CredentialStoreWatch::State> state =
        static_cast<WatchRef *>(data)->lock();
    const QLatin1String name(signal);
    if (state && (name == QLatin1String("ItemCreated") || name == QLatin1String("ItemChanged") ||
                  name == QLatin1String("ItemDeleted")))
        state->changed();
}

void onBus(GObject *, GAsyncResult *result, gpointer data)
{
    // Takes ownership of the WatchRef allocated by the constructor, so it is freed on every path.
    std::unique_ptr<WatchRef> ref(static_cast<WatchRef *>(data));
    GError *raw = nullptr;
    GDBusConnection *bus = g_bus_get_finish(result, &raw);
    ErrorPtr error(raw);
    const std::shared_ptr<CredentialStoreWatch::State> state = ref->lock();
    if (!bus)
        return;
    // The watch went away during the bus lookup, so the connection it was handed is released
    // instead of stored.
    if (!state) {
        g_object_unref(bus);
        return;
    }
    // The subscription gets its own WatchRef, which the destroy notify deletes when the
    // subscription is dropped.
    state->bus = bus;
    // Any sender: the service's well-known name is matched by the bus, not here, and a report
    // from elsewhere only costs a read.
    state->subscription = g_dbus_connection_signal_subscribe(
        bus, nullptr, "org.freedesktop.Secret.Collection", nullptr, nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &onItemSignal, new WatchRef(state),
        [](gpointer p) { delete static_cast<WatchRef *>(p); });
}

} // namespace

CredentialStoreWatch::CredentialStoreWatch(std::function<void()> changed)
{
    // Without a GLib dispatcher no state is made, the watch never reports, and the destructor does
    // nothing.
    if (!CredentialStore::asyncReadsAvailable())
        return;
    m_state = std::make_shared<State>();
    m_state->changed = std::move(changed);
    g_bus_get(G_BUS_TYPE_SESSION, m_state->cancellable, &onBus, new WatchRef(m_state));
}

CredentialStoreWatch::~CredentialStoreWatch()
{
    if (!m_state)
        return;
    // Cancelling before the unref makes a bus lookup still in flight finish without a connection,
    // and its callback then returns.
    g_cancellable_cancel(m_state->cancellable);
    g_object_unref(m_state->cancellable);
    if (m_state->bus) {
        if (m_state->subscription != 0)
            g_dbus_connection_signal_unsubscribe(m_state->bus, m_state->subscription);
        g_object_unref(m_state->bus);
    }
}

} // namespace vellora
