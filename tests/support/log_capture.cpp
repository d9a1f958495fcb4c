/*
 * Installs a Qt message handler that appends each message, with its category, to one global list;
 * the constructor turns on every com.vellora.app category, clears earlier messages and keeps the
 * previous handler, which the destructor restores.
 */
#include "support/log_capture.h"

#include <QLoggingCategory>
#include <QMutex>

namespace vellora::test {

namespace {

QMutex g_mutex;
QList<LoggedMessage> g_messages;
QtMessageHandler g_previous = nullptr;

void capture(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // Messages can come from any thread, so every access to the list takes the mutex.
    QMutexLocker lock(&g_mutex);
    g_messages.append({QString::fromUtf8(context.category), type, text});
}

} // namespace

LogCapture::LogCapture()
{
    QLoggingCategory::setFilterRules(QStringLiteral("com.vellora.app.*=true"));
    QMutexLocker lock(&g_mutex);
    g_messages.clear();
    g_previous = qInstallMessageHandler(capture);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(g_previous);
}

QList<LoggedMessage> LogCapture::messages() const
{
    QMutexLocker lock(&g_mutex);
    return g_messages;
}

QStringList LogCapture::texts(const QString &category) const
{
    QStringList result;
    // messages() returns a copy made under the lock, so the loop runs without holding it.
    for (const LoggedMessage &m : messages()) {
        if (m.category == category)
            result.append(m.text);
    }
    return result;
}

void LogCapture::clear()
{
    QMutexLocker lock(&g_mutex);
    g_messages.clear();
}

bool LogCapture::contains(const QString &needle) const
{
    for (const LoggedMessage &m : messages()) {
        if (m.text.contains(needle))
            return true;
    }
    return false;
}

} // namespace vellora::test
