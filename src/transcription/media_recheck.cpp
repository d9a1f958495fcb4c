#include "transcription/media_recheck.h"

#include "media/media_probe.h"
#include "platform/log.h"

#include <QFile>
#include <QHash>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace vellora {

namespace {

std::optional<FileStamp> stampOf(const MediaFile &file)
{
    return file.url.isLocalFile() ? fileStampOf(file.url.toLocalFile()) : std::nullopt;
}

// The sound track the project recorded of `file`: with its bytes, else with the facts probed
// when it entered; absent when neither was recorded.
struct RecordedAudio
{
    bool hasAudioTrack = false;
    int channels = 0;
    int sampleRate = 0;
};
std::optional<RecordedAudio> recordedAudioOf(const MediaFile &file)
{
    if (file.recorded)
        return RecordedAudio{file.recorded->hasAudioTrack, file.recorded->audioChannels,
                             file.recorded->audioSampleRate};
    if (file.facts)
        return RecordedAudio{file.facts->hasAudioTrack, file.facts->audioChannels,
                             file.facts->audioSampleRate};
    return std::nullopt;
}

// What the project records of a file: `content` as read, the sound track `facts` describe and,
// where the file was seen unchanged before and after the read, its `stamp`.
RecordedMediaContent recordedContent(const FileContent &content,
                                     const std::optional<MediaFacts> &facts,
                                     const std::optional<FileStamp> &stamp = std::nullopt)
{
    RecordedMediaContent recorded{content.byteCount, content.sha1};
    recorded.stamp = stamp;
    if (facts) {
        recorded.hasAudioTrack = facts->hasAudioTrack;
        recorded.audioChannels = facts->audioChannels;
        recorded.audioSampleRate = facts->audioSampleRate;
    }
    return recorded;
}

// How `file` differs from what the project recorded of it, if it does. Bytes that are the
// recorded ones are the recording, whatever a probe measures of them now. A file without
// recorded bytes is judged by a probe, whose facts `probed` receives; one that cannot be probed
// is not judged here: the join that reads it says why it cannot be read.
std::optional<ChangedMediaFile> changeOf(const MediaFile &file,
                                         const std::optional<FileContent> &content,
                                         std::optional<MediaFacts> &probed)
{
    if (!file.url.isLocalFile())
        return std::nullopt;
    const bool recordedBytes = file.recorded && content;
    if (recordedBytes && sameBytes(*file.recorded, *content))
        return std::nullopt;
    const Result<MediaProbe> probe = probeMediaFile(file.url.toLocalFile());
    if (probe)
        probed = mediaFactsFrom(*probe);
    std::optional<ChangedMediaFile> changed =
        probe ? changeFromRecorded(file, *probe) : std::nullopt;
    if (!changed && recordedBytes)
        changed = ChangedMediaFile{file.id, file.name, ChangedMediaFile::Change::Bytes,
                                   file.duration, probe ? probe->durationSeconds : 0};
    return changed;
}

QString seconds(double value)
{
    return QString::number(value, 'f', 2) + QStringLiteral(" s");
}

QString describe(const ChangedMediaFile &file)
{
    const QString name = QStringLiteral("\u201c%1\u201d").arg(file.name);
    switch (file.change) {
    case ChangedMediaFile::Change::Length:
        return QStringLiteral("%1 changed since it was added (it is now %2 long, not %3)")
            .arg(name, seconds(file.nowSeconds), seconds(file.recordedSeconds));
    case ChangedMediaFile::Change::AudioGone:
        return QStringLiteral("%1 no longer has the sound track it was added with").arg(name);
    case ChangedMediaFile::Change::AudioChanged:
        return QStringLiteral("%1 has another sound track than the one it was added with")
            .arg(name);
    case ChangedMediaFile::Change::Bytes:
        return QStringLiteral("%1 changed since it was added").arg(name);
    case ChangedMediaFile::Change::WhileRead:
        return QStringLiteral("%1 changed while it was being read").arg(name);
    }
    return name;
}

} // namespace

std::optional<ChangedMediaFile> changeFromRecorded(const MediaFile &file, const MediaProbe &probe)
{
    ChangedMediaFile changed{file.id, file.name, ChangedMediaFile::Change::Length, file.duration,
                             probe.durationSeconds};
    const double tolerance =
        std::max(kRecordedLengthTolerance, kRemeasuredLengthShare * std::abs(file.duration));
    if (!(std::abs(probe.durationSeconds - file.duration) <= tolerance))
        return changed;
    const std::optional<RecordedAudio> recorded = recordedAudioOf(file);
    if (!recorded)
        return std::nullopt;
    const bool hasAudio = probe.hasAudio && probe.audioTrack.has_value();
    if (recorded->hasAudioTrack && !hasAudio) {
        changed.change = ChangedMediaFile::Change::AudioGone;
        return changed;
    }
    if (hasAudio && (!recorded->hasAudioTrack || probe.audioTrack->channels != recorded->channels ||
                     probe.audioTrack->sampleRate != recorded->sampleRate)) {
        changed.change = ChangedMediaFile::Change::AudioChanged;
        return changed;
    }
    return std::nullopt;
}

std::optional<RecordedMediaContent> contentToRecord(const MediaFile &file, std::stop_token stop)
{
    if (file.recorded || !file.url.isLocalFile())
        return std::nullopt;
    // The stamp first: a write after it shows once the file has been read.
    const std::optional<FileStamp> stamp = stampOf(file);
    if (!stamp)
        return std::nullopt;
    const QString path = file.url.toLocalFile();
    const Result<MediaProbe> probe = probeMediaFile(path);
    if (!probe)
        return std::nullopt;
    if (const std::optional<ChangedMediaFile> changed = changeFromRecorded(file, *probe)) {
        qCWarning(Log::project, "The bytes of %s are not recorded: %s", qUtf8Printable(file.name),
                  qUtf8Printable(describe(*changed)));
        return std::nullopt;
    }
    const std::optional<FileContent> content = readFileContent(path, std::move(stop));
    if (!content)
        return std::nullopt;
    if (stampOf(file) != stamp) {
        qCWarning(Log::project, "The bytes of %s are not recorded: it changed while they were read",
                  qUtf8Printable(file.name));
        return std::nullopt;
    }
    return recordedContent(*content, mediaFactsFrom(*probe), stamp);
}

MediaRecheck recheckMediaFiles(const QList<MediaFile> &files, std::stop_token stop)
{
    MediaRecheck checked;
    for (const MediaFile &file : files) {
        // The stamp first: a write after it shows as a change once the file has been read.
        const std::optional<FileStamp> stamp = stampOf(file);
        if (stop.stop_requested()) {
            checked.stopped = true;
            return checked;
        }
        // A file as it was when its bytes were recorded still holds them: reading it again would
        // cost seconds a gigabyte and tell nothing new.
        if (unchangedSinceRecorded(file, stamp)) {
            checked.unchanged.append(file);
            checked.read.push_back(
                ReadMediaFile{*stamp, FileContent{file.recorded->byteCount, file.recorded->sha1}});
            continue;
        }
        const std::optional<FileContent> content =
            file.url.isLocalFile() ? readFileContent(file.url.toLocalFile(), stop) : std::nullopt;
        if (stop.stop_requested()) {
            checked.stopped = true;
            return checked;
        }
        std::optional<MediaFacts> probed;
        if (std::optional<ChangedMediaFile> changed = changeOf(file, content, probed)) {
            qCWarning(Log::transcription, "%s changed since it was added: %s",
                      qUtf8Printable(file.name), qUtf8Printable(describe(*changed)));
            checked.changed.append(*changed);
            continue;
        }
        checked.unchanged.append(file);
        checked.read.push_back(stamp && content ? std::optional(ReadMediaFile{*stamp, *content})
                                                : std::nullopt);
        // Measured as the project holds it: the bytes read now are the recording from here on.
        if (!file.recorded && stamp && content && probed)
            checked.toRecord.insert(file.id, recordedContent(*content, probed));
    }
    return checked;
}

QList<ChangedMediaFile> filesChangedSince(const MediaRecheck &checked,
                                          const QList<UnreadableMediaFile> &leftOut,
                                          std::stop_token stop)
{
    QList<ChangedMediaFile> changed;
    for (qsizetype i = 0; i < checked.unchanged.size(); ++i) {
        const MediaFile &file = checked.unchanged[i];
        const std::optional<ReadMediaFile> &before = checked.read[static_cast<std::size_t>(i)];
        // A file that could not be read was not read by the join either, and one the join could
        // not read it has named already.
        if (!before ||
            std::any_of(leftOut.cbegin(), leftOut.cend(),
                        [&file](const UnreadableMediaFile &out) { return out.fileId == file.id; }))
            continue;
        const std::optional<FileStamp> now = stampOf(file);
        if (now == before->stamp)
            continue;
        if (!now) {
            qCInfo(Log::transcription,
                   "%s cannot be stated since it was read; the bytes it was read with stand",
                   qUtf8Printable(file.name));
            continue;
        }
        // Touched, linked or given other permissions meanwhile: only the bytes tell.
        if (readFileContent(file.url.toLocalFile(), stop) == before->content) {
            qCDebug(Log::transcription,
                    "%s was touched while it was being read; its bytes are "
                    "as they were",
                    qUtf8Printable(file.name));
            continue;
        }
        qCWarning(Log::transcription, "%s changed while it was being read",
                  qUtf8Printable(file.name));
        changed.append({file.id, file.name, ChangedMediaFile::Change::WhileRead, file.duration,
                        file.duration});
    }
    return changed;
}

QString describeChangedFiles(const QList<ChangedMediaFile> &files)
{
    QStringList parts;
    for (const ChangedMediaFile &file : files)
        parts.append(describe(file));
    if (parts.size() < 2)
        return parts.value(0);
    const QString last = parts.takeLast();
    return parts.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

CheckedAudioJoin
joinRecordedAudio(const QList<MediaFile> &files, const QString &outputPath, std::stop_token stop)
{
    CheckedAudioJoin join;
    const MediaRecheck checked = recheckMediaFiles(files, stop);
    if (checked.stopped) {
        join.outcome.error = AudioJoinError{{}, 0, QStringLiteral("Stopped")};
        return join;
    }
    join.changed = checked.changed;
    const auto nothingLeft = [&join] {
        join.outcome.fileMapping.clear();
        join.outcome.error = AudioJoinError{{},
                                            0,
                                            QStringLiteral("No media file is as it was added: ") +
                                                describeChangedFiles(join.changed)};
    };
    if (checked.unchanged.isEmpty()) {
        nothingLeft();
        return join;
    }
    join.outcome = joinAudioFiles(checked.unchanged, outputPath, stop);
    if (join.outcome.error) {
        // The user learns of the files left out before the join along with why it failed.
        if (join.outcome.error->code == 0 && !join.changed.isEmpty())
            join.outcome.error->description +=
                QStringLiteral("; ") + describeChangedFiles(join.changed);
        return join;
    }

    // What was read of a file written to meanwhile may be neither the old recording nor the
    // new one: none of its words are placed.
    const QList<ChangedMediaFile> duringRead =
        filesChangedSince(checked, join.outcome.unreadable, stop);
    QHash<QUuid, double> recorded;
    for (const MediaFile &file : checked.unchanged)
        recorded.insert(file.id, file.duration);
    for (const ChangedMediaFile &file : duringRead)
        recorded.remove(file.fileId);
    join.changed.append(duringRead);
    join.recorded = checked.toRecord;
    for (const ChangedMediaFile &file : std::as_const(join.changed))
        join.recorded.remove(file.fileId);
    for (const UnreadableMediaFile &file : std::as_const(join.outcome.unreadable))
        join.recorded.remove(file.fileId);
    QList<FileMappingEntry> &mapping = join.outcome.fileMapping;
    mapping.removeIf(
        [&](const FileMappingEntry &entry) { return !recorded.contains(entry.fileID); });
    // The recorded length bounds what a file's words may cover, whatever the read handed out.
    for (FileMappingEntry &entry : mapping)
        entry.endTime = std::min(entry.endTime, entry.startTime + recorded.value(entry.fileID));
    if (mapping.isEmpty())
        nothingLeft();
    return join;
}

} // namespace vellora
