// Playhead and word lookup: operations of VelloraViewModel.

#include "model/vellora_view_model.h"
#include "model/word_time_index.h"
#include "platform/log.h"
#include "platform/notification_bus.h"

namespace vellora {

namespace {

// Clamps a time to the timeline: with a total of 10, -3 gives 0 and 12 gives 10; a NaN fails the
// `t > 0` test and also gives 0.
double clampToTimeline(double t, double totalDuration)
{
    double c = t > 0 ? t : 0;
    if (totalDuration < c)
        c = totalDuration;
    return c;
}

} // namespace

void VelloraViewModel::seekToTime(double time)
{
    AnnouncementBatch batch(*this);
    const double c = clampToTimeline(time, m_media.m_totalDuration);
    setPlayheadPosition(c);
    // When no word lies at the clamped time, the current word is left as it was rather than
    // cleared.
    if (auto word = wordId(c))
        setCurrentWordId(word);
    qCDebug(Log::app, "ViewModel seekToTime: %f (original: %f)", c, time);
    m_bus.postSeekToTime(c);
}

void VelloraViewModel::scrubToTime(double time)
{
    AnnouncementBatch batch(*this);
    const double c = clampToTimeline(time, m_media.m_totalDuration);
    setPlayheadPosition(c);
    if (auto word = wordId(c))
        setCurrentWordId(word);
    m_bus.postScrubToTime(c);
}

// The lists the tables were built from: held copies share the state object's data until it
// changes them, so unchanged lists are recognised without a walk.
struct VelloraViewModel::WordTimeTables
{
    QList<MediaFile> mediaFiles;
    QHash<QUuid, QList<WordTimestamp>> transcriptions;
    WordTimeIndex index;
};

const WordTimeIndex &VelloraViewModel::wordTimeIndex() const
{
    // `isSharedWith` compares data pointers, so the tables are rebuilt whenever either list has
    // been detached or replaced, even when the new contents are equal.
    if (!m_wordTimeTables || !m_wordTimeTables->mediaFiles.isSharedWith(m_media.m_mediaFiles) ||
        !m_wordTimeTables->transcriptions.isSharedWith(m_transcripts.m_transcriptions)) {
        m_wordTimeTables = std::make_shared<WordTimeTables>(
            WordTimeTables{m_media.m_mediaFiles, m_transcripts.m_transcriptions,
                           WordTimeIndex(m_media.m_mediaFiles, m_transcripts.m_transcriptions)});
    }
    // The reference points into the held tables, which the next call replaces after a list
    // changes, so callers must not keep it across changes.
    return m_wordTimeTables->index;
}

std::optional<QUuid> VelloraViewModel::wordId(double x) const
{
    return wordTimeIndex().wordAt(x);
}

std::optional<double> VelloraViewModel::absoluteTime(const QUuid &wordId) const
{
    return wordTimeIndex().startOf(wordId);
}

} // namespace vellora
