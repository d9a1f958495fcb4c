/*
 * Builds an immutable snapshot of word positions for one revision. Each file's timeline offset is
 * the running sum of the durations before it. The word list and the time index are built from the
 * same lists, and the spans are copied and sorted by start, with their starts alone kept for
 * binary searches. isBuiltFrom tells a caller whether the snapshot still matches given lists
 * without rebuilding.
 */
#include "model/word_timeline.h"

#include <algorithm>
#include <cmath>

namespace vellora {

WordTimeline::WordTimeline(quint64 revision,
                           const QList<MediaFile> &mediaFiles,
                           const QHash<QUuid, QList<WordTimestamp>> &transcriptions)
    : m_revision(revision), m_transcriptions(transcriptions), m_words(mediaFiles, transcriptions),
      m_index(mediaFiles, transcriptions)
{
    m_files.reserve(size_t(mediaFiles.size()));
    double offset = 0;
    for (const MediaFile &file : mediaFiles) {
        // Offsets add up in media order: for durations 2.0, 3.5 and 1.0 the three files get
        // offsets 0, 2.0 and 5.5.
        m_files.push_back({file.id, offset, file.duration});
        offset += file.duration;
    }

    const QList<TimelineWord> &list = m_words.list();
    m_spansByStart.reserve(size_t(list.size()));
    for (const TimelineWord &word : list)
        m_spansByStart.push_back({word.absStart, word.absEnd, word.word->id});
    // Within a file the list is already by start; only words outside their file's span (or
    // files out of step) move.
    std::stable_sort(m_spansByStart.begin(), m_spansByStart.end(),
                     [](const WordSpan &a, const WordSpan &b) { return a.start < b.start; });
    m_sortedStarts.reserve(m_spansByStart.size());
    for (const WordSpan &span : m_spansByStart)
        m_sortedStarts.push_back(span.start);
}

bool WordTimeline::isBuiltFrom(const QList<MediaFile> &mediaFiles,
                               const QHash<QUuid, QList<WordTimestamp>> &transcriptions) const
{
    // isSharedWith compares the shared data, not the contents: an equal hash built separately
    // fails here and forces a rebuild.
    if (!m_transcriptions.isSharedWith(transcriptions) ||
        size_t(mediaFiles.size()) != m_files.size())
        return false;
    for (size_t i = 0; i < m_files.size(); ++i) {
        const MediaFile &file = mediaFiles.at(qsizetype(i));
        const double duration = m_files[i].duration;
        // A length that is not a number places the words alike each time.
        const bool sameLength =
            file.duration == duration || (std::isnan(file.duration) && std::isnan(duration));
        if (file.id != m_files[i].id || !sameLength)
            return false;
    }
    return true;
}

} // namespace vellora
