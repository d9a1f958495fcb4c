#include "transcription/audio_join.h"

#include "media/aac_file_writer.h"
#include "media/audio_decoder.h"
#include "media/media_probe.h"
#include "platform/log.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <exception>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace vellora {

namespace {

constexpr char kFFmpegDomain[] = "FFmpeg";

AudioJoinError writerError(const AacFileWriter *writer, const QString &description)
{
    return AudioJoinError{QLatin1String(kFFmpegDomain), writer ? writer->lastErrorCode() : 0,
                          description};
}

struct DecodedInto
{
    int64_t frames = 0;
    // Set when the decode failed; the frames before the failure were written.
    std::optional<QString> decodeError;
    // Set when the writer failed; the output is unusable.
    std::optional<QString> writeError;
};

// Decodes the first audio stream of `path` at the writer's rate into `writer`, at most
// `maxFrames` frames. A stop request ends the decode as a failure.
DecodedInto decodeInto(const QString &path,
                       int sampleRate,
                       int64_t maxFrames,
                       bool fromFileStart,
                       AacFileWriter &writer,
                       const std::stop_token &stopToken)
{
    DecodedInto result;
    std::atomic<bool> stop = false;
    // The decoder watches a flag of its own; a stop request of the owner raises it.
    std::stop_callback onStop(stopToken, [&stop] { stop = true; });
    AudioDecodeOptions options;
    options.format = PcmFormat{sampleRate, 1, PcmSampleFormat::Float};
    options.maxFrames = maxFrames;
    options.cancel = &stop;
    options.fromFileStart = fromFileStart;
    const auto decoded =
        decodeAudio(path, options, [&](std::span<const uint8_t> bytes, int64_t frames) {
            if (result.writeError)
                return;
            const auto *samples = reinterpret_cast<const float *>(bytes.data());
            if (auto written = writer.write(std::span(samples, static_cast<size_t>(frames)));
                !written) {
                result.writeError = written.error();
                stop = true;
                return;
            }
            result.frames += frames;
        });
    if (!decoded && !result.writeError)
        result.decodeError = decoded.error();
    return result;
}

// `file`, left out because its media could not be read from `path`: gone, closed to us (a folder
// on its way that cannot be entered, a link that leads nowhere), or there but not readable as
// media. Only the system knows which: the file is opened again to ask it.
UnreadableMediaFile unreadable(const MediaFile &file, const QString &path)
{
    UnreadableMediaFile out{file.id, file.name, UnreadableMediaFile::Reason::Damaged};
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return out;
    }
    const int error = errno;
    if (error == ENOENT) {
        out.reason = UnreadableMediaFile::Reason::NotFound;
        return out;
    }
    out.reason = UnreadableMediaFile::Reason::NoAccess;
    out.systemReason = qt_error_string(error);
    return out;
}

// "a", "a and b", "a, b and c".
QString joinedForReading(const QStringList &items)
{
    if (items.size() < 2)
        return items.join(QString());
    return items.first(items.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") +
           items.last();
}

AudioJoinError stoppedError()
{
    return AudioJoinError{{}, 0, QStringLiteral("Stopped")};
}

AudioJoinOutcome
join(const QList<MediaFile> &mediaFiles, const QString &outputPath, const std::stop_token &stop)
{
    qCDebug(Log::transcription, "Combining %ld media files into compressed audio",
            static_cast<long>(mediaFiles.size()));
    AudioJoinOutcome outcome;
    auto writer =
        AacFileWriter::create(outputPath, {kCombinedAudioSampleRate, kCombinedAudioBitRate});
    if (!writer) {
        outcome.error = AudioJoinError{QLatin1String(kFFmpegDomain), 0, writer.error()};
        return outcome;
    }
    AacFileWriter &out = **writer;
    const double rate = kCombinedAudioSampleRate;
    int64_t cursor = 0;

    for (const MediaFile &file : mediaFiles) {
        if (stop.stop_requested()) {
            outcome.error = stoppedError();
            return outcome;
        }
        const QString path = file.url.toLocalFile();
        const QByteArray name = file.name.toUtf8();
        const auto probe = probeMediaFile(path);
        if (!probe) {
            qCCritical(Log::transcription, "Error adding audio from %s: %s", name.constData(),
                       qUtf8Printable(probe.error()));
            outcome.unreadable.append(unreadable(file, path));
            continue;
        }
        // Held to the length the file was imported with, which its words and the timeline
        // follow: a file that has grown since (replaced, or damaged into claiming more) is read
        // no further.
        const double seconds = file.duration > 0 ? std::min(probe->durationSeconds, file.duration)
                                                 : probe->durationSeconds;
        if (!std::isfinite(seconds) || seconds <= 0) {
            qCCritical(Log::transcription, "Skipping %s due to invalid duration: %f",
                       name.constData(), seconds);
            continue;
        }
        if (!probe->hasAudio) {
            qCCritical(Log::transcription, "Skipping %s because no audio track was found",
                       name.constData());
            continue;
        }
        const int64_t span = std::llround(seconds * rate);
        // Words are stored in file times: audio that starts late in its file starts as late
        // in the file's span.
        const DecodedInto decoded =
            decodeInto(path, kCombinedAudioSampleRate, span, true, out, stop);
        if (decoded.writeError) {
            outcome.error = writerError(&out, *decoded.writeError);
            return outcome;
        }
        if (stop.stop_requested()) {
            outcome.error = stoppedError();
            return outcome;
        }
        int64_t fileFrames = span;
        if (decoded.decodeError) {
            qCCritical(Log::transcription, "Error adding audio from %s: %s", name.constData(),
                       qUtf8Printable(*decoded.decodeError));
            // Nothing went in: leave the file out, as if it had no audio.
            if (decoded.frames == 0) {
                outcome.unreadable.append(unreadable(file, path));
                continue;
            }
            // The rest of a damaged file is not in it: padding up to the length its header
            // claims would make work (and a file) as large as the claim. Its part of the
            // mapping ends with the audio that arrived.
            fileFrames = decoded.frames;
        }
        // Audio that ends before the file does (a stream shorter than the video) is padded,
        // so the next file starts where the mapping says.
        if (auto padded = out.writeSilence(fileFrames - decoded.frames); !padded) {
            outcome.error = writerError(&out, padded.error());
            return outcome;
        }
        outcome.fileMapping.append({file.id, cursor / rate, (cursor + fileFrames) / rate});
        cursor += fileFrames;
    }

    if (outcome.fileMapping.isEmpty()) {
        // The user is told which files could not be read, not only that no audio was found.
        QString message = QStringLiteral("No media file has audio");
        if (!outcome.unreadable.isEmpty())
            message += QStringLiteral(": ") + describeUnreadableFiles(outcome.unreadable);
        outcome.error = AudioJoinError{{}, 0, message};
        return outcome;
    }
    if (auto finished = out.finish(); !finished) {
        outcome.error = writerError(&out, finished.error());
        return outcome;
    }
    outcome.totalSeconds = cursor / rate;
    return outcome;
}

} // namespace

QString describeUnreadableFiles(const QList<UnreadableMediaFile> &files)
{
    using Reason = UnreadableMediaFile::Reason;
    struct Group
    {
        Reason reason;
        const char *one;
        const char *many;
    };
    static constexpr Group kGroups[] = {
        {Reason::NotFound, "%1 was not found", "%1 were not found"},
        {Reason::NoAccess, "%1 could not be opened", "%1 could not be opened"},
        {Reason::Damaged, "%1 is damaged", "%1 are damaged"},
    };
    QStringList groups;
    for (const Group &group : kGroups) {
        // Files closed off for different reasons are named with each reason.
        QStringList systemReasons;
        for (const UnreadableMediaFile &file : files) {
            if (file.reason == group.reason && !systemReasons.contains(file.systemReason))
                systemReasons.append(file.systemReason);
        }
        for (const QString &systemReason : systemReasons) {
            QStringList names;
            for (const UnreadableMediaFile &file : files) {
                if (file.reason == group.reason && file.systemReason == systemReason)
                    names.append(QStringLiteral("\u201c%1\u201d").arg(file.name));
            }
            QString text = QString::fromLatin1(names.size() == 1 ? group.one : group.many)
                               .arg(joinedForReading(names));
            if (!systemReason.isEmpty())
                text += QStringLiteral(" (%1)").arg(systemReason);
            groups.append(text);
        }
    }
    return joinedForReading(groups);
}

AudioJoinOutcome
joinAudioFiles(const QList<MediaFile> &mediaFiles, const QString &outputPath, std::stop_token stop)
{
    AudioJoinOutcome outcome;
    // Runs on a pool thread: nothing may unwind out of it.
    try {
        outcome = join(mediaFiles, outputPath, stop);
    } catch (const std::bad_alloc &) {
        outcome = {};
        outcome.error = AudioJoinError{{}, 0, QStringLiteral("Out of memory")};
    } catch (const std::exception &error) {
        outcome = {};
        outcome.error = AudioJoinError{{}, 0, QString::fromLocal8Bit(error.what())};
    }
    // A partial output (a full disk, a failed encoder) is of no use; the writer is closed by
    // now.
    if (outcome.error) {
        QFile::remove(outputPath);
        outcome.fileMapping.clear();
        outcome.totalSeconds = 0;
    }
    return outcome;
}

namespace {

TemporaryAudioFile reencode(const QString &inputPath,
                            double targetSampleRate,
                            int bitRate,
                            const std::stop_token &stop)
{
    const auto probe = probeMediaFile(inputPath);
    if (!probe) {
        qCCritical(Log::transcription, "Reader failed to start: %s", qUtf8Printable(probe.error()));
        return {};
    }
    if (!probe->hasAudio) {
        qCCritical(Log::transcription, "No audio track found for re-encode");
        return {};
    }
    auto output = TemporaryAudioFile::create(QLatin1String(kLowBandwidthAudioPrefix));
    if (!output) {
        qCCritical(Log::transcription, "Low-bandwidth re-encode error: %s",
                   qUtf8Printable(output.error()));
        return {};
    }
    const int rate = static_cast<int>(std::lround(targetSampleRate));
    auto writer = AacFileWriter::create(output->path(), {rate, bitRate});
    if (!writer) {
        qCCritical(Log::transcription, "Writer failed to start: %s",
                   qUtf8Printable(writer.error()));
        return {};
    }
    // The input's own length, not the decoder's: AAC decodes to a little more than it holds.
    const double seconds = probe->durationSeconds;
    const int64_t span = std::isfinite(seconds) && seconds > 0 ? std::llround(seconds * rate) : -1;
    const DecodedInto decoded = decodeInto(inputPath, rate, span, false, **writer, stop);
    if (decoded.writeError) {
        qCCritical(Log::transcription, "Failed to append audio sample");
        return {};
    }
    if (stop.stop_requested()) {
        qCInfo(Log::transcription, "Low-bandwidth re-encode stopped");
        return {};
    }
    // A read failure part-way is not the end of the data: a truncated file must not pass.
    if (decoded.decodeError) {
        qCCritical(Log::transcription, "Low-bandwidth re-encode error: %s",
                   qUtf8Printable(*decoded.decodeError));
        return {};
    }
    if (auto padded = (*writer)->writeSilence(std::max<int64_t>(0, span - decoded.frames));
        !padded) {
        qCCritical(Log::transcription, "Failed to append audio sample");
        return {};
    }
    if (auto finished = (*writer)->finish(); !finished) {
        qCCritical(Log::transcription, "Writer failed: %s", qUtf8Printable(finished.error()));
        return {};
    }
    return std::move(*output);
}

} // namespace

TemporaryAudioFile reencodeAudioLowBandwidth(const QString &inputPath,
                                             double targetSampleRate,
                                             int bitRate,
                                             std::stop_token stop)
{
    // The main thread waits on this; nothing may unwind out of it. A failure removes the
    // output with its owner.
    try {
        return reencode(inputPath, targetSampleRate, bitRate, stop);
    } catch (const std::exception &error) {
        qCCritical(Log::transcription, "Low-bandwidth re-encode error: %s", error.what());
        return {};
    }
}

} // namespace vellora
