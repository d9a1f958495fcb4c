#include "platform/log.h"

namespace vellora::Log {

Q_LOGGING_CATEGORY(app, "com.vellora.app.app")
Q_LOGGING_CATEGORY(transcription, "com.vellora.app.transcription")
Q_LOGGING_CATEGORY(ai, "com.vellora.app.ai")
// "export" is a keyword, hence the longer name of this one.
Q_LOGGING_CATEGORY(exporting, "com.vellora.app.export")
Q_LOGGING_CATEGORY(network, "com.vellora.app.network")
Q_LOGGING_CATEGORY(player, "com.vellora.app.player")
Q_LOGGING_CATEGORY(project, "com.vellora.app.project")

} // namespace vellora::Log
