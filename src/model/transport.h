#pragma once

// The playhead and how playback follows the edit: seeking and scrubbing, the word under the
// playhead, and the playback settings. The only writer of the playback part. Main thread.

#include "model/records.h"

#include <QObject>
#include <QUuid>

#include <optional>

namespace vellora {

namespace settings_key {
inline constexpr char kHighlightLead[] = "vellora_highlight_lead";
} // namespace settings_key

class Announcements;
class EditTables;
class MediaState;
class NotificationBus;
class PlaybackState;
class Settings;

class Transport : public QObject
{
    Q_OBJECT

public:
    struct Dependencies
    {
        PlaybackState &playback;
        // Read: the timeline's length and where its words lie.
        const MediaState &media;
        const EditTables &tables;
        Announcements &announcements;
        Settings &settings;
        NotificationBus &notificationBus;
    };

    explicit Transport(const Dependencies &uses, QObject *parent = nullptr);

    // Moves the playhead to `time` (clamped to the timeline) and tells the players to seek;
    // a scrub tells them it is one step of a drag.
    void seekToTime(double time);
    void scrubToTime(double time);
    // The word at a timeline position, and where a word starts on the timeline.
    std::optional<QUuid> wordId(double timelineSeconds) const;
    std::optional<double> absoluteTime(const QUuid &wordId) const;

    // What the players report and the user sets. Each announces the playback part when the
    // value changed; the two settings also announce settingsChanged().
    void setPlayheadPosition(double value);
    void setIsScrubbing(bool value);
    void setIsAutoSkipEnabled(bool value);
    void setAutoScrollEnabled(bool value);
    void setCurrentWordId(std::optional<QUuid> value);
    void setPreviewLatencyCompensation(double value);
    // Kept in the settings.
    void setHighlightLeadSeconds(double value);

    // Another document is in place: the playhead goes to its start with no current word, and
    // skipping cuts follows the document's choice.
    void rewind(bool autoSkip);
    // The media list changed from `before`: the playhead stays on the moment of its file it was
    // on, so that a file sorted in ahead of it moves it on with its word; the word under it
    // stays current. The players follow the media list themselves.
    void followMediaChange(const TimelineSpans &before);

private:
    template <typename T> bool store(T &field, T value);
    // Moves the playhead and the current word; returns the clamped time.
    double movePlayhead(double time);

    PlaybackState &m_playback;
    const MediaState &m_media;
    const EditTables &m_tables;
    Announcements &m_announcements;
    Settings &m_settings;
    NotificationBus &m_notificationBus;
};

} // namespace vellora
