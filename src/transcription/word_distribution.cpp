#include "transcription/word_distribution.h"

#include <algorithm>
#include <vector>

namespace vellora {

namespace {

bool hasDecimalDigit(const QString &text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); });
}

// A recogniser may write a percentage as "50%" in the phrase text while its word timing holds
// only "50"; the first segment that holds the word's start decides.
QString
withRestoredPercent(const QString &word, double start, const QList<WhisperXSegment> &segments)
{
    if (!hasDecimalDigit(word) || word.contains(QLatin1Char('%')))
        return word;
    const auto segment = std::find_if(segments.begin(), segments.end(), [start](const auto &s) {
        return s.start <= start && start <= s.end;
    });
    if (segment == segments.end())
        return word;
    const QString withSign = word + QLatin1Char('%');
    return segment->text.contains(withSign) ? withSign : word;
}

} // namespace

DistributedWords distributeWords(const QList<WhisperXWord> &words,
                                 const QList<WhisperXSegment> &segments,
                                 const QList<FileMappingEntry> &fileMapping)
{
    QList<WordTimestamp> kept;
    kept.reserve(words.size());
    for (const WhisperXWord &word : words) {
        // The comparison is false for a NaN on either side, which drops it too.
        if (!word.start || !word.end || !(*word.start < *word.end))
            continue;
        kept.append({QUuid::createUuid(), withRestoredPercent(word.word, *word.start, segments),
                     *word.start, *word.end});
    }

    DistributedWords result;
    result.keptCount = kept.size();
    std::vector<bool> placed(static_cast<size_t>(kept.size()), false);
    for (const FileMappingEntry &entry : fileMapping) {
        QList<WordTimestamp> fileWords;
        for (qsizetype i = 0; i < kept.size(); ++i) {
            const WordTimestamp &word = kept[i];
            // The recogniser's starts run a little early, so a file that opens with speech would
            // lose its first word to the file before it if the start decided. The middle lies in
            // the file that holds most of the word.
            const double middle = (word.startTime + word.endTime) / 2;
            if (entry.startTime <= middle && middle < entry.endTime) {
                // A stored word stays within its file; with the middle inside, the clamped word
                // still has a start before its end.
                const double start = std::max(word.startTime, entry.startTime);
                const double end = std::min(word.endTime, entry.endTime);
                fileWords.append(
                    {word.id, word.word, start - entry.startTime, end - entry.startTime});
                placed[static_cast<size_t>(i)] = true;
            }
        }
        result.perEntry.append({entry.fileID, std::move(fileWords)});
    }
    result.outsideCount = std::count(placed.begin(), placed.end(), false);
    return result;
}

QList<FileMappingEntry> fileMappingFromDurations(const QList<MediaFile> &mediaFiles)
{
    QList<FileMappingEntry> mapping;
    double total = 0;
    for (const MediaFile &file : mediaFiles) {
        mapping.append({file.id, total, total + file.duration});
        total += file.duration;
    }
    return mapping;
}

} // namespace vellora
