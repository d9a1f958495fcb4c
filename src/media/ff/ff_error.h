#pragma once

// Turns libav error codes into messages, and opens local media files for reading.

#include "media/ff/ff_ptr.h"
#include "platform/result.h"

#include <QString>

#include <atomic>
#include <stop_token>

namespace vellora::ff {

QString errorString(int averror);

// Opens `path` for demuxing and reads its stream information. Only the local file protocol is
// allowed, so a crafted file cannot make FFmpeg reach out to the network or other protocols,
// and only a regular file: a FIFO or a device could block the open or a read for ever.
Result<FormatInputPtr> openLocalInput(const QString &path);
// The same, with every open and read of the input giving up once `cancel` is raised or `stop` is
// requested. The flag or token must outlive the input.
Result<FormatInputPtr> openLocalInput(const QString &path, const std::atomic<bool> *cancel);
Result<FormatInputPtr> openLocalInput(const QString &path, const std::stop_token &stop);

} // namespace vellora::ff
