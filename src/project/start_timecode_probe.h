#pragma once

// Reads a media file's start timecode with the external ffprobe program, for the FCPXML
// writer, and converts it to the document's units. The read runs the program directly (an
// argument list, never a shell) and waits for it, so it blocks its thread for as long as ffprobe
// runs; the state object runs it on the thread pool when a file enters the project.

#include "project/fcpxml_writer.h"

#include <QDeadlineTimer>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

namespace vellora {

namespace settings_key {
// Path of the ffprobe program; absent or empty: "ffprobe" found on PATH.
inline constexpr char kFfprobePath[] = "vellora_ffprobe_path";
} // namespace settings_key

// The program to run: `configured` when it is not empty, else ffprobe on PATH; empty when
// there is none.
QString resolveFfprobeProgram(const QString &configured);

// The start timecode text ("01:00:00:00") of the local file `filePath`; absent when the
// program is missing, fails, takes longer than `timeout` or is stopped through `stop`, or the
// file states none. The format's tag is read first, then the first stream tag that carries one
// (MP4 and MOV keep it there). Blocks its thread while the program runs; never call it on the
// main thread. `displayName` is what the log calls the file.
std::optional<QString>
readStartTimecode(const QString &program,
                  const QString &filePath,
                  const QString &displayName,
                  const std::stop_token &stop = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

// One background read of one file's start timecode, shared by the pool job that runs it and
// the state object, which hands its result to the file's facts or, at an FCPXML export, waits
// a bounded time for it. Any thread.
class StartTimecodeRead
{
public:
    // Asks the read to stop; the running program is killed.
    void stop() { m_stop.request_stop(); }
    std::stop_token stopToken() const { return m_stop.get_token(); }
    // Called once by the job when the read is over.
    void finish(std::optional<QString> timecode);
    // Waits until the read is over or `deadline` passes; whether it is over.
    bool waitUntil(const QDeadlineTimer &deadline);
    // The result; meaningful once the read is over.
    std::optional<QString> timecode() const;

private:
    std::stop_source m_stop;
    mutable std::mutex m_mutex;
    std::condition_variable m_over;
    bool m_finished = false;
    std::optional<QString> m_timecode;
};

// A timecode text in the document's units at `rate`; 0 (and a warning) unless it is four
// integer components. Pure.
qint64 startTimecodeCount(const QString &timecode, const QString &displayName, float rate);

} // namespace vellora
