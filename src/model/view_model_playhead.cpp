// Playhead and word lookup: operations of VelloraViewModel.

#include "model/vellora_view_model.h"
#include "platform/log.h"
#include "platform/notification_bus.h"

#include <cmath>

namespace vellora {

namespace {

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

std::optional<QUuid> VelloraViewModel::wordId(double x) const
{
    // A word contains the times from its start up to, not including, its end.
    double offset = 0;
    for (const MediaFile &file : m_media.m_mediaFiles) {
        if (offset <= x && x < offset + file.duration) {
            const auto words = m_transcripts.m_transcriptions.constFind(file.id);
            if (words != m_transcripts.m_transcriptions.cend()) {
                for (const WordTimestamp &word : *words) {
                    if (offset + word.startTime <= x && x < offset + word.endTime)
                        return word.id;
                }
            }
        }
        offset += file.duration;
    }

    // Otherwise the word whose midpoint is nearest; the first in timeline order wins a tie.
    std::optional<QUuid> best;
    double bestDistance = 0;
    offset = 0;
    for (const MediaFile &file : m_media.m_mediaFiles) {
        const auto words = m_transcripts.m_transcriptions.constFind(file.id);
        if (words != m_transcripts.m_transcriptions.cend()) {
            for (const WordTimestamp &word : *words) {
                // The mean of the word's two timeline ends, so that a time exactly between two
                // words ties whatever the file's offset, and the tie goes to the earlier word.
                const double midpoint = ((offset + word.startTime) + (offset + word.endTime)) / 2;
                const double distance = std::abs(midpoint - x);
                if (!best || distance < bestDistance) {
                    best = word.id;
                    bestDistance = distance;
                }
            }
        }
        offset += file.duration;
    }
    return best;
}

std::optional<double> VelloraViewModel::absoluteTime(const QUuid &wordId) const
{
    for (auto it = m_transcripts.m_transcriptions.cbegin();
         it != m_transcripts.m_transcriptions.cend(); ++it) {
        for (const WordTimestamp &word : it.value()) {
            if (word.id != wordId)
                continue;
            double offset = 0;
            for (const MediaFile &file : m_media.m_mediaFiles) {
                if (file.id == it.key())
                    return offset + word.startTime;
                offset += file.duration;
            }
            // The file is gone from the media list: look on in the other files.
            break;
        }
    }
    return std::nullopt;
}

} // namespace vellora
