#include "model/timeline_words.h"

#include <algorithm>

namespace vellora {

TimelineWords::TimelineWords(const QList<MediaFile> &mediaFiles,
                             const QHash<QUuid, QList<WordTimestamp>> &transcriptions)
    : m_mediaFiles(mediaFiles), m_transcriptions(transcriptions)
{
    qsizetype count = 0;
    for (const MediaFile &file : mediaFiles)
        count += transcriptions.value(file.id).size();
    m_list.reserve(count);
    m_positions.reserve(count);
    double offset = 0;
    for (const MediaFile &file : mediaFiles) {
        const auto found = transcriptions.constFind(file.id);
        if (found != transcriptions.cend()) {
            QList<WordTimestamp> words = *found;
            std::stable_sort(words.begin(), words.end(),
                             [](const WordTimestamp &a, const WordTimestamp &b) {
                                 return a.startTime < b.startTime;
                             });
            for (const WordTimestamp &word : std::as_const(words)) {
                m_positions.insert(word.id, m_list.size());
                m_list.append(TimelineWord{offset + word.startTime, offset + word.endTime, file.id,
                                           offset, word});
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

bool TimelineWords::isBuiltFrom(const QList<MediaFile> &mediaFiles,
                                const QHash<QUuid, QList<WordTimestamp>> &transcriptions) const
{
    return m_mediaFiles.isSharedWith(mediaFiles) && m_transcriptions.isSharedWith(transcriptions);
}

std::shared_ptr<const TimelineWords>
timelineWordsFor(std::shared_ptr<const TimelineWords> &held,
                 const QList<MediaFile> &mediaFiles,
                 const QHash<QUuid, QList<WordTimestamp>> &transcriptions)
{
    if (!held || !held->isBuiltFrom(mediaFiles, transcriptions))
        held = std::make_shared<const TimelineWords>(mediaFiles, transcriptions);
    return held;
}

} // namespace vellora
