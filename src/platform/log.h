#pragma once

// The log categories of the application, "com.vellora.app.<category>". Use them from any
// thread with qCDebug/qCInfo/qCWarning/qCCritical (critical stands for a fault). Info and above
// are shown by default; debug lines only when asked for, for example with
// QT_LOGGING_RULES="com.vellora.app.*.debug=true". No key, token or e-mail address is ever
// logged.

#include <QLoggingCategory>

namespace vellora::Log {

Q_DECLARE_LOGGING_CATEGORY(app)
Q_DECLARE_LOGGING_CATEGORY(transcription)
Q_DECLARE_LOGGING_CATEGORY(ai)
Q_DECLARE_LOGGING_CATEGORY(exporting)
Q_DECLARE_LOGGING_CATEGORY(network)
Q_DECLARE_LOGGING_CATEGORY(player)
Q_DECLARE_LOGGING_CATEGORY(project)
// FFmpeg's own lines.
Q_DECLARE_LOGGING_CATEGORY(media)

} // namespace vellora::Log
