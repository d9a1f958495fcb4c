#pragma once

// The value records of the edit: media files, words, gaps, cut regions, silences and the
// provenance of effective cuts. Plain values, safe to copy to any thread.
//
// Time bases: words and gaps are in seconds from the start of their media file; cut regions,
// silences and effective cuts are in timeline seconds, the media files lying end to end in
// media-list order.

#include "media/sound_shift.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <optional>
#include <utility>
#include <vector>

namespace vellora {

struct VideoTrackFacts
{
    // Stored (coded) frame size, before the orientation transform.
    int width = 0;
    int height = 0;
    // First row of the orientation transform: a = cos, b = sin of the turn; identity when the
    // file states no turn.
    double transformA = 1;
    double transformB = 0;

    friend bool operator==(const VideoTrackFacts &, const VideoTrackFacts &) = default;
};

// What the engines and the timeline writers need to know of a media file beyond its record,
// probed once when the file enters the project.
struct MediaFacts
{
    // The file's own timestamp of its first sample, in seconds; players that address the file by
    // its timestamps add it to file-relative times.
    double startTime = 0;
    // Nominal frame rate of the video; 0 when unknown or without video.
    double frameRate = 0;
    // The same rate as the fraction the file states (24000/1001); 0/0 when unknown. Frame
    // counts come from this, not from the rounded `frameRate`.
    int frameRateNumerator = 0;
    int frameRateDenominator = 0;
    // The first video track as editing timelines describe it; absent without video.
    std::optional<VideoTrackFacts> videoTrack{};
    // Whether the file has an audio track, and the channels of the first one (0 when the file
    // does not say).
    bool hasAudioTrack = false;
    int audioChannels = 0;
    // Samples per second of the first audio track; 0 when the file does not say.
    int audioSampleRate = 0;
    // The start timecode the file states ("01:00:00:00"), as its tags give it; absent when the
    // file states none.
    std::optional<QString> startTimecode{};
    // Where the file's sound plays away from its timestamps, as every reader of it places it.
    SoundShifts soundShifts{};

    friend bool operator==(const MediaFacts &, const MediaFacts &) = default;
};

// What the file system says of a file: where it lies, how large it is and when it or its
// entry was last changed. While all of it stays as it was when the file's bytes were read, the
// file still holds those bytes, as version control decides for its working trees: a write
// moves the status-change time, which no program can set back.
struct FileStamp
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 modifiedNanoseconds = 0;
    qint64 changedNanoseconds = 0;

    friend bool operator==(const FileStamp &, const FileStamp &) = default;
};

// What the project recorded of a file's contents when it entered the project: its bytes, which
// tell later whether the file on disk is still that recording whatever a newer reader measures
// of it, and the sound track it had then.
struct RecordedMediaContent
{
    qint64 byteCount = 0;
    // SHA-1 of every byte of the file. Empty when the file changed between its probe and the
    // end of the read of its bytes: no bytes on disk are then the recording that was added.
    QByteArray sha1;
    bool hasAudioTrack = false;
    int audioChannels = 0;
    int audioSampleRate = 0;
    // The file as the file system described it before and after its bytes were read; absent
    // when it changed meanwhile, or when a version that noted none recorded the bytes.
    std::optional<FileStamp> stamp{};

    friend bool operator==(const RecordedMediaContent &, const RecordedMediaContent &) = default;
};

struct MediaFile
{
    QUuid id;
    QUrl url;
    // Last path component of `url`, as shown to the user.
    QString name;
    double duration = 0;
    bool isVideo = false;
    QDateTime creationDate;
    // Absent when the file could not be probed when it entered the project.
    std::optional<MediaFacts> facts{};
    // Absent when the file could not be read when it entered the project, or was added by a
    // version that recorded none, until an opening or a transcription reads it and finds it
    // measuring as the project saved it.
    std::optional<RecordedMediaContent> recorded{};

    // Files are the same file when their ids are; no other field can change.
    friend bool operator==(const MediaFile &a, const MediaFile &b) { return a.id == b.id; }
};

// Whether two lists hold the same files with every field equal, facts included: what decides
// that a new media list changes nothing a view shows.
bool identicalMediaFiles(const QList<MediaFile> &a, const QList<MediaFile> &b);

struct WordTimestamp
{
    QUuid id;
    QString word;
    double startTime = 0;
    double endTime = 0;

    friend bool operator==(const WordTimestamp &, const WordTimestamp &) = default;
};

struct GapRegion
{
    QUuid id;
    double startTime = 0;
    double endTime = 0;
    double duration = 0;
    // Absent for the pause before the file's first word.
    std::optional<QUuid> previousWordId;
    // Absent for the pause after the file's last word.
    std::optional<QUuid> nextWordId;

    friend bool operator==(const GapRegion &, const GapRegion &) = default;

    static GapRegion make(QUuid id,
                          double startTime,
                          double endTime,
                          std::optional<QUuid> previousWordId,
                          std::optional<QUuid> nextWordId)
    {
        return GapRegion{id, startTime, endTime, endTime - startTime, previousWordId, nextWordId};
    }
};

// The one record of a removed time range: the assistant's cuts, the user's word, gap and trim
// cuts, and the effective cuts derived from them.
struct RepetitionRegion
{
    QUuid id;
    double startTime = 0;
    double endTime = 0;
    QString reason;
    double confidence = 1.0;

    friend bool operator==(const RepetitionRegion &, const RepetitionRegion &) = default;
};

struct SilenceRegion
{
    QUuid id;
    double startTime = 0;
    double endTime = 0;

    friend bool operator==(const SilenceRegion &, const SilenceRegion &) = default;
};

// Timeline seconds of a word the user restored: kept in every output. Snapping, the padding and
// blip removal never cut into it; only a cut region or silence over it does.
struct RestoredSpan
{
    double startTime = 0;
    double endTime = 0;

    friend bool operator==(const RestoredSpan &, const RestoredSpan &) = default;
};

struct EffectiveCutInfo
{
    QUuid id;
    double startTime = 0;
    double endTime = 0;
    // Ids of the cut regions and silences merged into the cut, in merge order.
    QList<QUuid> sourceRegionIDs;
};

enum class TranscriptionStage { Idle, ExtractingAudio, Uploading, Transcribing };

QString transcriptionStageText(TranscriptionStage stage);
// The stage whose text equals `text` exactly.
std::optional<TranscriptionStage> transcriptionStageFromText(const QString &text);
QList<TranscriptionStage> allTranscriptionStages();

enum class CutEdgePosition { Start, End };

// One sample of a loudness envelope: seconds within the file and the level.
struct AmplitudeSample
{
    double time = 0;
    float amplitude = 0;
};

// The 100-per-second loudness envelope of one media file.
struct AmplitudeEnvelope
{
    QUuid fileId;
    // Timeline seconds of the file's start.
    double timeOffset = 0;
    QList<AmplitudeSample> amplitudes;
};

// One edit version made by the assistant, as the service's history lists it.
struct AIEditVersion
{
    QString processingId;
    qint64 versionNumber = 0;
    qint64 cutsCount = 0;
    std::optional<double> removalPercentage;
    QString status;
    QString mode;
    QString promptVersion;
    // As the server writes it; never parsed.
    QString createdAt;

    // The processing id, "-" and the version number: unique within one list.
    QString id() const { return processingId + QLatin1Char('-') + QString::number(versionNumber); }

    friend bool operator==(const AIEditVersion &, const AIEditVersion &) = default;
};

// Timeline seconds of the start of the file at `index`: the summed durations before it.
double fileOffset(const QList<MediaFile> &mediaFiles, qsizetype index);

// Each file's id and length, in timeline order: what places a moment of the timeline on its
// file.
using TimelineSpans = std::vector<std::pair<QUuid, double>>;
TimelineSpans timelineSpansOf(const QList<MediaFile> &mediaFiles);
// Where the moment at `timelineSeconds` of the media list `before` lies in the list `after`:
// the same moment of the same file, so that a position moves on with its material when files
// are sorted in (or taken out) ahead of it. A file's start belongs to it; the end of the
// timeline to the last file. Unchanged at the start of the timeline, when its file is not in
// `after` or when nothing was before.
double sameMomentAfterMediaChange(const TimelineSpans &before,
                                  const TimelineSpans &after,
                                  double timelineSeconds);

// The word of `words` with id `wordId`, or null.
const WordTimestamp *findWord(const QList<WordTimestamp> &words, const QUuid &wordId);

} // namespace vellora
