#include "platform/log.h"

namespace vellora::Log {

Q_LOGGING_CATEGORY(app, "com.vellora.app.app", QtInfoMsg)
Q_LOGGING_CATEGORY(transcription, "com.vellora.app.transcription", QtInfoMsg)
Q_LOGGING_CATEGORY(ai, "com.vellora.app.ai", QtInfoMsg)
// "export" is a keyword, hence the longer name of this one.
Q_LOGGING_CATEGORY(exporting, "com.vellora.app.export", QtInfoMsg)
Q_LOGGING_CATEGORY(network, "com.vellora.app.network", QtInfoMsg)
Q_LOGGING_CATEGORY(player, "com.vellora.app.player", QtInfoMsg)
Q_LOGGING_CATEGORY(project, "com.vellora.app.project", QtInfoMsg)
Q_LOGGING_CATEGORY(media, "com.vellora.app.media", QtInfoMsg)

} // namespace vellora::Log
