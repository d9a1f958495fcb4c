#pragma once

// Shared set-up of the fuzz targets: quiet logs, and a scratch file for readers that take a path.

#include <QString>

#include <cstddef>
#include <cstdint>

namespace vellora::fuzz {

// Drops Qt's and FFmpeg's log output, which would otherwise bury the fuzzer's own report.
void silenceLogs();

// Writes `size` bytes to this process's scratch file and returns its path.
QString writeScratchFile(const uint8_t *data, size_t size);

} // namespace vellora::fuzz
