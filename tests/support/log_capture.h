#pragma once

// Collects the messages logged while it exists, for tests that check a log line word for word.
// Main thread; one at a time.

#include <QList>
#include <QString>
#include <QtGlobal>

namespace vellora::test {

struct LoggedMessage
{
    QString category;
    QtMsgType type = QtDebugMsg;
    QString text;
};

class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QList<LoggedMessage> messages() const;
    // Texts logged under `category` (for example "com.vellora.app.app").
    QStringList texts(const QString &category) const;
    void clear();
    // True when any captured text contains `needle`.
    bool contains(const QString &needle) const;
};

} // namespace vellora::test
