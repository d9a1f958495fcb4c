/*
 * Runs ffprobe on a media file to read its start timecode tag, and turns a timecode text into a
 * count through timecodeCount. readStartTimecode starts the program, polls it so that a stop
 * request or the timeout kills it, decodes its output as UTF-8, and takes the text after the
 * chosen "TAG:timecode=" up to the line end. Every failure gives no value. StartTimecodeRead holds
 * one result behind a mutex and condition variable: finish stores it and wakes waiters, waitUntil
 * blocks until then or a deadline, and timecode reads it.
 */
#include "project/start_timecode_probe.h"

#include "platform/log.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringDecoder>

namespace vellora {

namespace {

constexpr QLatin1String kTag("TAG:timecode=");

// Where the timecode text starts: in the [FORMAT] section if it has one, else the first one
// (the streams precede the format in ffprobe's output).
qsizetype timecodeTagPosition(const QString &output)
{
    // With "TAG:timecode=01:00:00:00" in a stream and "TAG:timecode=10:00:00:00" inside
    // [FORMAT]...[/FORMAT], the format's "10:00:00:00" is chosen. A tag found only after [/FORMAT]
    // falls back to the first tag anywhere.
    const qsizetype format = output.indexOf(QLatin1String("[FORMAT]"));
    if (format >= 0) {
        const qsizetype formatEnd = output.indexOf(QLatin1String("[/FORMAT]"), format);
        const qsizetype tag = output.indexOf(kTag, format);
        if (tag >= 0 && (formatEnd < 0 || tag < formatEnd))
            return tag;
    }
    return output.indexOf(kTag);
}

QString componentList(const QStringList &parts)
{
    QStringList quoted;
    for (const QString &part : parts)
        quoted << QLatin1Char('"') + part + QLatin1Char('"');
    // Builds the logged form; for example, parts "01" and "xx" give ["01", "xx"].
    return QLatin1Char('[') + quoted.join(QLatin1String(", ")) + QLatin1Char(']');
}

} // namespace

QString resolveFfprobeProgram(const QString &configured)
{
    // A configured path is used as given. Otherwise ffprobe is looked up on the executable search
    // path, and an empty result makes readStartTimecode fail at once.
    if (!configured.isEmpty())
        return configured;
    return QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
}

std::optional<QString> readStartTimecode(const QString &program,
                                         const QString &filePath,
                                         const QString &displayName,
                                         const std::stop_token &stop,
                                         std::chrono::milliseconds timeout)
{
    qCDebug(Log::exporting, "Running ffprobe for: %s", qUtf8Printable(displayName));
    if (program.isEmpty()) {
        qCWarning(Log::exporting, "ffprobe execution failed: %s - asset.start=0",
                  "ffprobe was not found");
        return std::nullopt;
    }

    // Checked before launching, so a read already stopped starts no process.
    if (stop.stop_requested())
        return std::nullopt;
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // Standard input comes from the null device, so the program cannot wait on input.
    process.setStandardInputFile(QProcess::nullDevice());
    // "file:" keeps a name that begins with "-" or names a protocol from being read as one.
    process.start(program, {QStringLiteral("-v"), QStringLiteral("quiet"),
                            QStringLiteral("-protocol_whitelist"), QStringLiteral("file"),
                            QStringLiteral("-show_entries"),
                            QStringLiteral("format_tags=timecode:stream_tags=timecode"),
                            QStringLiteral("file:") + filePath});
    // This wait is bounded by the full timeout, and the finishing deadline below starts only
    // afterwards.
    if (!process.waitForStarted(static_cast<int>(timeout.count()))) {
        qCWarning(Log::exporting, "ffprobe execution failed: %s - asset.start=0",
                  qUtf8Printable(process.errorString()));
        return std::nullopt;
    }
    // Waits in short steps so that a stop request (the file left the project, or its owner is
    // going) ends the program within one step; the program is killed and reaped, never left
    // running.
    constexpr int kStepMs = 25;
    const QDeadlineTimer deadline(timeout);
    // The state check ends the loop when the process had already exited, a case in which
    // waitForFinished also returns false.
    while (!process.waitForFinished(kStepMs) && process.state() != QProcess::NotRunning) {
        const bool stopped = stop.stop_requested();
        if (!stopped && !deadline.hasExpired())
            continue;
        process.kill();
        // Reaps the killed process so that it is not left as a zombie.
        process.waitForFinished();
        // A stop is the owner's decision (the file left, or the application quits), no failure.
        if (stopped)
            qCDebug(Log::exporting, "ffprobe stopped for: %s", qUtf8Printable(displayName));
        else
            qCWarning(Log::exporting, "ffprobe execution failed: %s - asset.start=0",
                      "ffprobe did not finish in time");
        return std::nullopt;
    }
    // A crash gives no value. A normal exit with a nonzero code still goes on to parse the output.
    if (process.exitStatus() != QProcess::NormalExit) {
        qCWarning(Log::exporting, "ffprobe execution failed: %s - asset.start=0",
                  qUtf8Printable(process.errorString()));
        return std::nullopt;
    }
    const QByteArray bytes = process.readAllStandardOutput();

    // Stateless decoding means invalid UTF-8 anywhere rejects the whole output. Empty output
    // decodes without error and then finds no tag.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString output = decoder(bytes);
    if (decoder.hasError()) {
        qCWarning(Log::exporting, "No output from ffprobe - asset.start=0");
        return std::nullopt;
    }
    const qsizetype tag = timecodeTagPosition(output);
    if (tag < 0) {
        qCDebug(Log::exporting, "No TAG:timecode found - asset.start=0");
        return std::nullopt;
    }
    const qsizetype valueStart = tag + kTag.size();
    const qsizetype lineEnd = output.indexOf(QLatin1Char('\n'), valueStart);
    // A value not followed by a newline is rejected, as when the output ends mid-line.
    if (lineEnd < 0)
        return std::nullopt;
    const QString timecode = output.mid(valueStart, lineEnd - valueStart);
    qCDebug(Log::exporting, "Found timecode: '%s'", qUtf8Printable(timecode));
    return timecode;
}

void StartTimecodeRead::finish(std::optional<QString> timecode)
{
    {
        const std::lock_guard lock(m_mutex);
        m_timecode = std::move(timecode);
        m_finished = true;
    }
    // Notified after the lock is released, so woken waiters do not block on the mutex.
    m_over.notify_all();
}

bool StartTimecodeRead::waitUntil(const QDeadlineTimer &deadline)
{
    std::unique_lock lock(m_mutex);
    // Returns true only if finish ran before the deadline. The predicate also covers a finish that
    // happened before the wait began, and spurious wakeups.
    return m_over.wait_until(lock, deadline.deadline<std::chrono::steady_clock>(),
                             [this] { return m_finished; });
}

std::optional<QString> StartTimecodeRead::timecode() const
{
    const std::lock_guard lock(m_mutex);
    return m_timecode;
}

qint64 startTimecodeCount(const QString &timecode, const QString &displayName, float rate)
{
    // "01:00:00:00" gives values 1, 0, 0, 0 for timecodeCount. "01:00:00;00" splits into 3 parts
    // and is rejected. Empty parts are dropped, so "01::00:00:00" still counts as 4 parts.
    const QStringList parts = timecode.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    static const QRegularExpression kInteger(QStringLiteral("^[+-]?[0-9]+$"));
    qint64 values[4] = {};
    bool valid = parts.size() == 4;
    for (qsizetype i = 0; valid && i < 4; ++i) {
        bool ok = false;
        values[i] = parts[i].toLongLong(&ok);
        // A part must both convert to a number and match the pattern, which allows only an
        // optional sign followed by digits.
        valid = ok && kInteger.match(parts[i]).hasMatch();
    }
    if (!valid) {
        qCWarning(Log::exporting, "Failed to parse timecode components: %s",
                  qUtf8Printable(componentList(parts)));
        // An unparsable timecode gives a start count of 0.
        return 0;
    }
    const qint64 count = timecodeCount(values[0], values[1], values[2], values[3], rate);
    qCDebug(Log::exporting, "Parsed timecode for %s: startTimeFrames=%ld",
            qUtf8Printable(displayName), static_cast<long>(count));
    return count;
}

} // namespace vellora
