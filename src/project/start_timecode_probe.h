#pragma once

// Reads a media file's start timecode with the external ffprobe program, for the FCPXML
// writer. Runs the program directly (an argument list, never a shell) and waits for it, so it
// blocks its thread for as long as ffprobe runs (at most the time-out).

#include "project/fcpxml_writer.h"

#include <QString>

#include <chrono>

namespace vellora {

namespace settings_key {
// Path of the ffprobe program; absent or empty: "ffprobe" found on PATH.
inline constexpr char kFfprobePath[] = "vellora_ffprobe_path";
} // namespace settings_key

// The program to run: `configured` when it is not empty, else ffprobe on PATH; empty when
// there is none.
QString resolveFfprobeProgram(const QString &configured);

// The start timecode of the local file `filePath` in the document's units at `rate`; 0 when
// the program is missing or fails, or the file has no readable timecode. The format's tag is
// read first, then the first stream tag that carries one (MP4 and MOV keep it there).
// `displayName` is what the log calls the file.
qint64 probeStartTimecode(const QString &program,
                          const QString &filePath,
                          const QString &displayName,
                          float rate,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

} // namespace vellora
