#pragma once

// The inline preview: plays every media file end to end, either the edited result (only the
// kept pieces) or everything while jumping over the cuts live; keeps the state object's
// playhead and current word in step, follows its seek and scrub requests with a freeze frame,
// and recovers by itself when playback breaks. One mpv player per view, destroyed with it.
// Main thread.

#include "model/records.h"
#include "platform/next_turn.h"
#include "preview/mpv_player.h"
#include "preview/preview_logic.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QUuid>
#include <QWidget>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QToolButton;

namespace vellora {

class EditSession;
class MpvVideoWidget;
class VelloraViewModel;

// Delays and intervals of the preview; tests shorten them.
struct PreviewPlayerTimings
{
    std::chrono::milliseconds cutRebuildDelay{150};
    std::chrono::milliseconds wordsRebuildDelay{50};
    std::chrono::milliseconds tickInterval{16};
    double audioCheckInterval = 1.0;
    std::chrono::milliseconds freezePollInterval{16};
    // Waiting for data this long while playing counts as a stall.
    std::chrono::milliseconds stallTimeout{3000};
    int recoveriesPerMinute = 3;
    // How long the preview area says that there is no sound output.
    std::chrono::milliseconds soundNoticeDuration{8000};
};

struct PreviewPlayerOptions
{
    MpvPlayerOptions engine;
    PreviewPlayerTimings timings;
};

class InlinePreviewPlayer : public QWidget
{
    Q_OBJECT

public:
    InlinePreviewPlayer(VelloraViewModel &viewModel,
                        EditSession &edits,
                        PreviewPlayerOptions options = {},
                        QWidget *parent = nullptr);
    ~InlinePreviewPlayer() override;

    // Whether a player made with `options` draws its picture through a GL surface: it asks for
    // video and this session can make GL contexts (the offscreen platform cannot).
    static bool drawsVideo(const PreviewPlayerOptions &options);

    void togglePlayPause();
    bool isPlaying() const { return m_isPlaying; }
    bool isSeeking() const { return m_isSeeking; }
    // A composition is loaded and its first frame is ready.
    bool isReady() const { return m_hasBuild && m_loaded && !m_awaitingFirstFrame; }
    bool usingEditedComposition() const { return m_usingEditedComposition; }
    // The kept ranges the current build plays, back to back.
    const std::vector<KeptRange> &buildSegments() const { return m_composition.pieces; }
    double buildDuration() const { return m_composition.playerDuration; }
    // How many times a composition was loaded into the player.
    int loadCount() const { return m_loadCount; }
    bool freezeFrameShown() const;
    // The picture is covered in black: the position lies in sound without a picture, or
    // nothing is left to play.
    bool videoCovered() const;
    MpvPlayer *player() const { return m_player.get(); }
    MpvVideoWidget *videoWidget() const { return m_video; }

    // Rebuilds the composition at once; `force` reloads it even when it did not change.
    void rebuild(bool force = false);

signals:
    // A composition was loaded and its first frame is ready.
    void buildReady();
    // An exact seek ended; `finished` is false for a seek that a later one replaced.
    void seekCompleted(bool finished);
    // No sound output could be opened: the preview plays on in silence. Said once per player.
    void soundOutputMissing();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Snapshot
    {
        std::vector<std::pair<QUuid, double>> media;
        quint64 cutVersion = 0;
        bool autoSkip = true;
        friend bool operator==(const Snapshot &, const Snapshot &) = default;
    };
    // The reads of one audio check, in the order mute, volume, track, output.
    struct AudioCheck
    {
        // The load it checks; the answers say nothing about a later one.
        quint64 load = 0;
        std::array<quint64, 4> reads{};
        std::array<QVariant, 4> values;
        int answered = 0;
    };
    struct PendingSeek
    {
        quint64 generation = 0;
        // The player's number of the seek request.
        quint64 request = 0;
        double timelineTarget = 0;
        double playerTarget = 0;
        bool allowPausing = false;
        bool wasPlaying = false;
    };

    Snapshot takeSnapshot() const;
    void onModelChanged();
    void checkSnapshot();
    void scheduleRebuild(std::chrono::milliseconds delay);
    // The start time and video flag of each media file; none while a probe still runs.
    std::vector<preview::CompositionSource> compositionSources() const;
    double currentPlayerTime() const;
    bool inAudioOnlyPiece(double playerSeconds) const;
    void anchorClock(double playerSeconds);

    void tick();
    void updateCurrentWord(double timelineSeconds);
    void refreshWordRanges();
    void seekToTime(double timelineSeconds, bool allowPausing);
    void scrubToTime(double timelineSeconds);
    void onPlaybackRestarted();
    void onRequestFailed(quint64 request, const QString &error);
    // Completes the waiting seeks up to `generation`; `failed` names a request that ended
    // without reaching its target.
    void completeSeeksUpTo(quint64 generation, std::optional<quint64> failed = std::nullopt);
    void completeSeek(const PendingSeek &seek, bool finished);
    void captureFreezeFrame();
    void clearFreezeFrameWhenReady();
    void pollFreezeFrame();
    void setPlaying(bool playing);

    void handlePlaybackIssue(const QString &reason);
    // Keeps the sound on: unmuted, at full volume, with a track. Asks mpv for the state and
    // acts on the answer once it is in; the window never waits for mpv, which answers only
    // once it has opened a composition.
    void ensureAudioOutputActive(bool force);
    void onPropertyRead(quint64 request, const QVariant &value);
    void onEndOfFile();
    double monotonicSeconds() const { return static_cast<double>(m_clock.nsecsElapsed()) / 1e9; }
    void layoutOverlays();
    // Covers the video where the composition has no picture of its own, so that the last
    // frame of another clip or project does not stay on screen.
    void updateCover();

    VelloraViewModel &m_viewModel;
    EditSession &m_edits;
    PreviewPlayerTimings m_timings;
    QElapsedTimer m_clock;
    std::unique_ptr<MpvPlayer> m_player;
    MpvVideoWidget *m_video = nullptr;
    QWidget *m_loading = nullptr;
    QLabel *m_freeze = nullptr;
    QWidget *m_cover = nullptr;
    QLabel *m_nothingToPlay = nullptr;
    QToolButton *m_playButton = nullptr;

    // The current build.
    bool m_hasBuild = false;
    bool m_loaded = false;
    // Set from a load until its first frame is ready.
    bool m_awaitingFirstFrame = false;
    bool m_usingEditedComposition = false;
    preview::Composition m_composition;
    std::vector<preview::CompositionSource> m_sources;
    // The files of the media list the build was made from, in its order.
    TimelineSpans m_builtSpans;
    QString m_edl;
    int m_loadCount = 0;
    // The player's number of the latest load request; events of earlier files are stale.
    quint64 m_loadRequest = 0;
    // The player's number of the running scrub seek.
    quint64 m_scrubRequest = 0;
    std::optional<double> m_seekAfterLoad;
    std::optional<bool> m_playWhenReady;

    bool m_isPlaying = false;
    bool m_isSeeking = false;
    double m_lastKnownPlayerTime = 0;
    // The player time last reported, and when; the clock runs on from it during audio-only
    // pieces, where the player stops reporting.
    double m_anchorPlayerTime = 0;
    double m_anchorMonotonic = 0;

    preview::CurrentWordFinder m_words;
    // The revision of the word snapshot `m_words` reads; none before the first.
    std::optional<quint64> m_wordsRevision;
    preview::PublishThrottle m_publish;
    preview::SeekGenerations m_seeks;
    std::vector<PendingSeek> m_pendingSeeks;
    preview::ScrubChain m_scrub;
    preview::FreezeFrameClearing m_freezeClearing;
    quint64 m_framesAtSeekEnd = 0;
    preview::RecoveryLimiter m_recoveries;
    bool m_recoveryInFlight = false;
    bool m_soundOutputMissingSaid = false;
    std::optional<double> m_lastAudioCheck;
    // Only the latest check acts: an answer to an earlier one describes an older state.
    std::optional<AudioCheck> m_audioCheck;
    // The read of the position after a restart, and the latest load or seek when it was sent:
    // a later request makes its answer stale.
    quint64 m_positionRead = 0;
    quint64 m_positionReadRequest = 0;
    // The timeline target of the seek that completed last, to compare with where it landed.
    std::optional<double> m_landedSeekTarget;

    Snapshot m_snapshot;
    NextTurn m_snapshotCheck{this, [this] { checkSnapshot(); }};
    QTimer m_rebuildTimer;
    QTimer m_tickTimer;
    QTimer m_freezeTimer;
    QTimer m_stallTimer;
};

} // namespace vellora
