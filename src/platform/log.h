#pragma once

// The log categories of the application, "com.vellora.app.<category>". Use them from any
// thread with qCDebug/qCInfo/qCWarning/qCCritical (critical stands for a fault). No key,
// token or e-mail address is ever logged.

#include <QLoggingCategory>

namespace vellora::Log {

Q_DECLARE_LOGGING_CATEGORY(app)
Q_DECLARE_LOGGING_CATEGORY(transcription)
Q_DECLARE_LOGGING_CATEGORY(ai)
Q_DECLARE_LOGGING_CATEGORY(exporting)
Q_DECLARE_LOGGING_CATEGORY(network)
Q_DECLARE_LOGGING_CATEGORY(player)
Q_DECLARE_LOGGING_CATEGORY(project)

} // namespace vellora::Log
