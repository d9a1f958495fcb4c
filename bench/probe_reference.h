#pragma once

// The import probe as it read lengths before they were read from the data: the reference the
// probe benchmark times today's probe against. Safe on any thread.

#include "media/media_probe.h"

namespace vellora::bench {

Result<MediaProbe> probeByClaims(const QString &path);

} // namespace vellora::bench
