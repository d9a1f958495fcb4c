#include "project/start_timecode_probe.h"

#include "platform/log.h"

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
    return QLatin1Char('[') + quoted.join(QLatin1String(", ")) + QLatin1Char(']');
}

} // namespace

QString resolveFfprobeProgram(const QString &configured)
{
    if (!configured.isEmpty())
        return configured;
    return QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
}

qint64 probeStartTimecode(const QString &program,
                          const QString &filePath,
                          const QString &displayName,
                          float rate,
                          std::chrono::milliseconds timeout)
{
    qCDebug(Log::exporting, "Running ffprobe for: %s", qUtf8Printable(displayName));
    if (program.isEmpty()) {
        qCWarning(Log::exporting, "ffprobe execution failed: %s - asset.start=0",
                  "ffprobe was not found");
        return 0;
    }

    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    // "file:" keeps a name that begins with "-" or names a protocol from being read as one.
    process.start(program, {QStringLiteral("-v"), QStringLiteral("quiet"),
                            QStringLiteral("-protocol_whitelist"), QStringLiteral("file"),
                            QStringLiteral("-show_entries"),
                            QStringLiteral("format_tags=timecode:stream_tags=timecode"),
                            QStringLiteral("file:") + filePath});
    if (!process.waitForStarted(static_cast<int>(timeout.count()))) {
        qCWarning(Log::exporting, "ffprobe execution failed: %s - asset.start=0",
                  qUtf8Printable(process.errorString()));
        return 0;
    }
    if (!process.waitForFinished(static_cast<int>(timeout.count()))) {
        process.kill();
        process.waitForFinished();
        qCWarning(Log::exporting, "ffprobe execution failed: %s - asset.start=0",
                  "ffprobe did not finish in time");
        return 0;
    }
    const QByteArray bytes = process.readAllStandardOutput();

    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString output = decoder(bytes);
    if (decoder.hasError()) {
        qCWarning(Log::exporting, "No output from ffprobe - asset.start=0");
        return 0;
    }
    const qsizetype tag = timecodeTagPosition(output);
    if (tag < 0) {
        qCDebug(Log::exporting, "No TAG:timecode found - asset.start=0");
        return 0;
    }
    const qsizetype valueStart = tag + kTag.size();
    const qsizetype lineEnd = output.indexOf(QLatin1Char('\n'), valueStart);
    if (lineEnd < 0)
        return 0;
    const QString timecode = output.mid(valueStart, lineEnd - valueStart);
    qCDebug(Log::exporting, "Found timecode: '%s'", qUtf8Printable(timecode));

    const QStringList parts = timecode.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    static const QRegularExpression kInteger(QStringLiteral("^[+-]?[0-9]+$"));
    qint64 values[4] = {};
    bool valid = parts.size() == 4;
    for (qsizetype i = 0; valid && i < 4; ++i) {
        bool ok = false;
        values[i] = parts[i].toLongLong(&ok);
        valid = ok && kInteger.match(parts[i]).hasMatch();
    }
    if (!valid) {
        qCWarning(Log::exporting, "Failed to parse timecode components: %s",
                  qUtf8Printable(componentList(parts)));
        return 0;
    }
    const qint64 count = timecodeCount(values[0], values[1], values[2], values[3], rate);
    qCDebug(Log::exporting, "Parsed timecode for %s: startTimeFrames=%ld",
            qUtf8Printable(displayName), static_cast<long>(count));
    return count;
}

} // namespace vellora
