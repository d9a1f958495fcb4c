#pragma once

// The notifications that subsystems exchange: one signal per notification name. One bus is
// created by the application and handed by reference to whoever posts or observes; it lives on
// the main thread, and every signal is emitted there.

#include <QList>
#include <QObject>
#include <QUuid>

#include <optional>

namespace vellora {

namespace notification {
inline constexpr char kTranscriptionsUpdated[] = "VelloraTranscriptionsUpdated";
inline constexpr char kApiKeyCleared[] = "VelloraApiKeyCleared";
inline constexpr char kTranscriptCutsChanged[] = "VelloraTranscriptCutsChanged";
inline constexpr char kSeekToTime[] = "seekToTime";
inline constexpr char kScrubToTime[] = "scrubToTime";
inline constexpr char kSeekCompleted[] = "seekCompleted";
inline constexpr char kScrollTranscriptToTime[] = "scrollTranscriptToTime";
// Key of the word ids that a word-cut change attaches.
inline constexpr char kWordIdsKey[] = "wordIds";
} // namespace notification

class NotificationBus : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Posting is a plain call so that callers need not know Qt's emit keyword.
    void postTranscriptionsUpdated() { emit transcriptionsUpdated(); }
    void postApiKeyCleared() { emit apiKeyCleared(); }
    // Word-cut changes pass the ids of the words whose state changed; undo, redo and applied
    // assistant results pass nothing.
    void postTranscriptCutsChanged(std::optional<QList<QUuid>> wordIds = std::nullopt)
    {
        emit transcriptCutsChanged(wordIds);
    }
    void postSeekToTime(double timelineSeconds) { emit seekToTime(timelineSeconds); }
    void postScrubToTime(double timelineSeconds) { emit scrubToTime(timelineSeconds); }
    void postSeekCompleted(double seconds) { emit seekCompleted(seconds); }
    void postScrollTranscriptToTime(double seconds) { emit scrollTranscriptToTime(seconds); }

signals:
    void transcriptionsUpdated();
    void apiKeyCleared();
    void transcriptCutsChanged(const std::optional<QList<QUuid>> &wordIds);
    void seekToTime(double timelineSeconds);
    void scrubToTime(double timelineSeconds);
    void seekCompleted(double seconds);
    void scrollTranscriptToTime(double seconds);
};

} // namespace vellora
