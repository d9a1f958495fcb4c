/*
 * Helpers over the value records. One table turns transcription stages into texts and back. A
 * comparison checks media lists field by field. The timeline helpers place seconds on files laid
 * end to end, summing durations from the front of the list.
 */
#include "model/records.h"

#include <algorithm>

namespace vellora {

namespace {

struct StageText
{
    TranscriptionStage stage;
    const char *text;
};

// All three stage functions read this table, so a stage missing here sends transcriptionStageText
// to Q_UNREACHABLE.
constexpr StageText kStageTexts[] = {
    {TranscriptionStage::Idle, "idle"},
    {TranscriptionStage::ExtractingAudio, "extractingAudio"},
    {TranscriptionStage::Uploading, "uploading"},
    {TranscriptionStage::Transcribing, "transcribing"},
};

} // namespace

bool identicalMediaFiles(const QList<MediaFile> &a, const QList<MediaFile> &b)
{
    // The four-iterator std::equal is false when the sizes differ; every field is compared because
    // MediaFile's operator== looks at ids only.
    return std::equal(
        a.cbegin(), a.cend(), b.cbegin(), b.cend(), [](const MediaFile &x, const MediaFile &y) {
            return x.id == y.id && x.url == y.url && x.name == y.name && x.duration == y.duration &&
                   x.isVideo == y.isVideo && x.creationDate == y.creationDate &&
                   x.facts == y.facts && x.recorded == y.recorded;
        });
}

QString transcriptionStageText(TranscriptionStage stage)
{
    for (const auto &entry : kStageTexts) {
        if (entry.stage == stage)
            return QString::fromLatin1(entry.text);
    }
    Q_UNREACHABLE();
}

std::optional<TranscriptionStage> transcriptionStageFromText(const QString &text)
{
    for (const auto &entry : kStageTexts) {
        if (text == QLatin1String(entry.text))
            return entry.stage;
    }
    return std::nullopt;
}

QList<TranscriptionStage> allTranscriptionStages()
{
    QList<TranscriptionStage> stages;
    for (const auto &entry : kStageTexts)
        stages.append(entry.stage);
    return stages;
}

double fileOffset(const QList<MediaFile> &mediaFiles, qsizetype index)
{
    double offset = 0;
    // An index past the end gives the whole length; zero or a negative index gives 0.
    for (qsizetype i = 0; i < index && i < mediaFiles.size(); ++i)
        offset += mediaFiles[i].duration;
    return offset;
}

TimelineSpans timelineSpansOf(const QList<MediaFile> &mediaFiles)
{
    TimelineSpans spans;
    spans.reserve(static_cast<std::size_t>(mediaFiles.size()));
    for (const MediaFile &file : mediaFiles)
        spans.emplace_back(file.id, file.duration);
    return spans;
}

double sameMomentAfterMediaChange(const TimelineSpans &before,
                                  const TimelineSpans &after,
                                  double timelineSeconds)
{
    // A rewound playhead stays at the start, whatever comes first now.
    if (!(timelineSeconds > 0))
        return timelineSeconds;
    // The file holding the moment, and how far into it the moment lies.
    std::optional<std::pair<QUuid, double>> anchor;
    double offset = 0;
    for (const auto &[id, duration] : before) {
        // The test is strictly less, so a file's end belongs to the next file: with files of 10 s
        // and 5 s, 12 s anchors 2 s into the second.
        if (timelineSeconds < offset + duration) {
            anchor.emplace(id, timelineSeconds - offset);
            break;
        }
        offset += duration;
    }
    if (!anchor && !before.empty())
        anchor.emplace(before.back().first, timelineSeconds - (offset - before.back().second));
    if (!anchor)
        return timelineSeconds;
    offset = 0;
    for (const auto &[id, duration] : after) {
        // If that second file now comes first, the 2 s anchor returns 2.
        if (id == anchor->first)
            return offset + anchor->second;
        offset += duration;
    }
    return timelineSeconds;
}

const WordTimestamp *findWord(const QList<WordTimestamp> &words, const QUuid &wordId)
{
    // The result points into `words` and lasts only as long as that list stays unchanged.
    for (const WordTimestamp &word : words) {
        if (word.id == wordId)
            return &word;
    }
    return nullptr;
}

} // namespace vellora
