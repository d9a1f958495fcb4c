#pragma once

// Turns libav error codes into messages, and opens local media files for reading.

#include "media/ff/ff_ptr.h"
#include "platform/result.h"

#include <QString>

namespace vellora::ff {

QString errorString(int averror);

// Opens `path` for demuxing and reads its stream information. Only the local file protocol is
// allowed, so a crafted file cannot make FFmpeg reach out to the network or other protocols.
Result<FormatInputPtr> openLocalInput(const QString &path);

} // namespace vellora::ff
