/*
 * Flattens each media file's words onto one timeline, ordered by file and then by start time, and
 * maps each word id to its position in that order. The constructor does all the work once;
 * positionOf only looks up the built table, and each TimelineWord points into the held copy of the
 * word tables.
 */
#include "model/timeline_words.h"

#include <algorithm>
#include <vector>

namespace vellora {

TimelineWords::TimelineWords(const QList<MediaFile> &mediaFiles,
                             const QHash<QUuid, QList<WordTimestamp>> &transcriptions)
    : m_transcriptions(transcriptions)
{
    // A file listed twice is counted twice, matching the loop below, which adds its words at each
    // of its offsets.
    qsizetype count = 0;
    for (const MediaFile &file : mediaFiles)
        count += transcriptions.value(file.id).size();
    m_list.reserve(count);
    m_positions.reserve(count);
    double offset = 0;
    std::vector<const WordTimestamp *> byStart;
    for (qsizetype fileIndex = 0; fileIndex < mediaFiles.size(); ++fileIndex) {
        const MediaFile &file = mediaFiles.at(fileIndex);
        // Read through the held copy, so that the pointers stay valid as long as the tables.
        const auto found = std::as_const(m_transcriptions).constFind(file.id);
        if (found != m_transcriptions.cend()) {
            byStart.clear();
            for (const WordTimestamp &word : *found)
                byStart.push_back(&word);
            std::stable_sort(byStart.begin(), byStart.end(),
                             [](const WordTimestamp *a, const WordTimestamp *b) {
                                 return a->startTime < b->startTime;
                             });
            for (const WordTimestamp *word : byStart) {
                // insert replaces an earlier position stored for the same id, so positionOf
                // answers with the later occurrence.
                m_positions.insert(word->id, m_list.size());
                m_list.append(TimelineWord{offset + word->startTime, offset + word->endTime,
                                           file.id, fileIndex, offset, word});
            }
        }
        offset += file.duration;
    }
}

std::optional<qsizetype> TimelineWords::positionOf(const QUuid &wordId) const
{
    const auto found = m_positions.constFind(wordId);
    if (found == m_positions.cend())
        return std::nullopt;
    return *found;
}

} // namespace vellora
