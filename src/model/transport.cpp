/*
 * Moves the playhead and current word in the playback part and relays seeks and scrubs to the
 * players through the notification bus. Every write goes through store(), which stores via the
 * shared announcements and reports whether the value changed. Seeks, scrubs and rewinds open a
 * batch so that their several stores announce the playback part once. Word lookups read the
 * word-time index of the tables' current word timeline.
 */
#include "model/transport.h"

#include "model/announcements.h"
#include "model/edit_tables.h"
#include "model/media_state.h"
#include "model/playback_state.h"
#include "model/word_time_index.h"
#include "model/word_timeline.h"
#include "platform/log.h"
#include "platform/notification_bus.h"
#include "platform/settings.h"

namespace vellora {

namespace {

double clampToTimeline(double t, double totalDuration)
{
    // Negative times and NaN become 0, and times past the end become the total: with a total of
    // 10, -3 gives 0 and 12 gives 10.
    double c = t > 0 ? t : 0;
    if (totalDuration < c)
        c = totalDuration;
    return c;
}

} // namespace

Transport::Transport(const Dependencies &uses, QObject *parent)
    : QObject(parent), m_playback(uses.playback), m_media(uses.media), m_tables(uses.tables),
      m_announcements(uses.announcements), m_settings(uses.settings),
      m_notificationBus(uses.notificationBus)
{
    // The stored preference is read without writing it back.
    m_playback.m_highlightLeadSeconds =
        m_settings.doubleValue(settings_key::kHighlightLead).value_or(0);
}

template <typename T> bool Transport::store(T &field, T value)
{
    return m_announcements.store(m_playback, field, std::move(value));
}

double Transport::movePlayhead(double time)
{
    const double c = clampToTimeline(time, m_media.totalDuration());
    setPlayheadPosition(c);
    // A time with no word under it keeps the previous current word rather than clearing it.
    if (auto word = wordId(c))
        setCurrentWordId(word);
    return c;
}

void Transport::seekToTime(double time)
{
    Announcements::Batch batch(m_announcements);
    const double c = movePlayhead(time);
    qCDebug(Log::app, "ViewModel seekToTime: %f (original: %f)", c, time);
    // Posted after the stores, with the clamped time, so the players seek to the position the
    // playhead shows.
    m_notificationBus.postSeekToTime(c);
}

void Transport::scrubToTime(double time)
{
    Announcements::Batch batch(m_announcements);
    m_notificationBus.postScrubToTime(movePlayhead(time));
}

std::optional<QUuid> Transport::wordId(double timelineSeconds) const
{
    return m_tables.wordTimeline()->index().wordAt(timelineSeconds);
}

std::optional<double> Transport::absoluteTime(const QUuid &wordId) const
{
    return m_tables.wordTimeline()->index().startOf(wordId);
}

void Transport::setPlayheadPosition(double value)
{
    store(m_playback.m_playheadPosition, value);
}

void Transport::setIsScrubbing(bool value)
{
    store(m_playback.m_isScrubbing, value);
}

void Transport::setIsAutoSkipEnabled(bool value)
{
    store(m_playback.m_isAutoSkipEnabled, value);
}

void Transport::setAutoScrollEnabled(bool value)
{
    store(m_playback.m_autoScrollEnabled, value);
}

void Transport::setCurrentWordId(std::optional<QUuid> value)
{
    store(m_playback.m_currentWordId, value);
}

void Transport::setPreviewLatencyCompensation(double value)
{
    if (store(m_playback.m_previewLatencyCompensation, value))
        emit m_playback.settingsChanged();
}

void Transport::setHighlightLeadSeconds(double value)
{
    if (store(m_playback.m_highlightLeadSeconds, value))
        emit m_playback.settingsChanged();
    // Written to the settings on every call, equal values included, using the stored field.
    m_settings.setDouble(settings_key::kHighlightLead, m_playback.m_highlightLeadSeconds);
}

void Transport::followMediaChange(const TimelineSpans &before)
{
    const double moved = sameMomentAfterMediaChange(before, timelineSpansOf(m_media.mediaFiles()),
                                                    m_playback.m_playheadPosition);
    // Only the playhead is stored; the current word is left as it was.
    setPlayheadPosition(clampToTimeline(moved, m_media.totalDuration()));
}

void Transport::rewind(bool autoSkip)
{
    Announcements::Batch batch(m_announcements);
    store(m_playback.m_isAutoSkipEnabled, autoSkip);
    // The current word is cleared along with the playhead, so no word id of the previous document
    // stays current.
    store(m_playback.m_currentWordId, std::optional<QUuid>{});
    store(m_playback.m_playheadPosition, 0.0);
}

} // namespace vellora
