/*
 * Plays the project's media through an mpv handle as one edit-decision list built from the media
 * files, cut to the kept ranges when auto-skip is on and otherwise whole, with tick() jumping over
 * cuts. Model changes are compared as a snapshot and rebuild at once when the media list changed,
 * after a delay otherwise; a rebuild carries the position over as timeline time. A clock anchored
 * at known player times gives the position that tick() publishes as playhead and marked word.
 * Loads, seeks, scrubs and property reads are matched to mpv's numbered requests, so answers to
 * superseded ones are dropped.
 */
#include "preview/inline_preview_player.h"

#include "model/edit_session.h"
#include "platform/log.h"
#include "platform/notification_bus.h"
#include "preview/glyphs.h"
#include "preview/mpv_video_widget.h"
#include "state/vellora_view_model.h"
#include "widgets/appearance.h"

#include <QLabel>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QProgressBar>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace vellora {

namespace {

constexpr int kButtonSize = 50;
constexpr int kButtonInset = 16;

// The icon names what a press does next: the pause glyph while playing, the play glyph while
// paused, drawn white at 24 pixels.
QIcon playIcon(bool playing)
{
    return QIcon(
        preview::glyphPixmap(playing ? preview::kPauseGlyph : preview::kPlayGlyph, 24, Qt::white));
}

} // namespace

// The recovery limiter is given recoveriesPerMinute and a 60-second span; the watchdog asks it
// before each rebuild.
InlinePreviewPlayer::InlinePreviewPlayer(VelloraViewModel &viewModel,
                                         EditSession &edits,
                                         PreviewPlayerOptions options,
                                         QWidget *parent)
    : QWidget(parent), m_viewModel(viewModel), m_edits(edits), m_timings(options.timings),
      m_recoveries(options.timings.recoveriesPerMinute, 60)
{
    m_clock.start();
    setAutoFillBackground(true);
    // A black window background fills whatever no overlay or video covers; the cover reuses the
    // same palette.
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);

    // The output choice has to be settled before the handle is made, because the engine options
    // are handed to MpvPlayer at construction.
    const bool video = drawsVideo(options);
    // Without GL mpv plays on without video.
    if (!video && options.engine.videoOutput == QStringLiteral("libmpv"))
        options.engine.videoOutput = QStringLiteral("null");
    m_player = std::make_unique<MpvPlayer>(options.engine);

    // Without a working GL context or a valid handle there is no video widget, and every use of
    // m_video checks for null.
    if (video && m_player->valid())
        m_video = new MpvVideoWidget(*m_player, this);

    // The spinner shown until a build exists.
    m_loading = new QWidget(this);
    auto *loadingLayout = new QVBoxLayout(m_loading);
    loadingLayout->setAlignment(Qt::AlignCenter);
    auto *spinner = new QProgressBar(m_loading);
    // A range of 0 to 0 makes the bar a busy indicator rather than a percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(60, 6);
    loadingLayout->addWidget(spinner, 0, Qt::AlignHCenter);
    auto *loadingText = new QLabel(QStringLiteral("Setting up preview..."), m_loading);
    loadingText->setStyleSheet(QStringLiteral("color: rgba(255,255,255,179); padding-top: 10px;"));
    loadingLayout->addWidget(loadingText, 0, Qt::AlignHCenter);

    // The cover hides the video surface over audio-only pieces and, with its label, when
    // everything is cut; updateCover decides when it shows.
    m_cover = new QWidget(this);
    m_cover->setObjectName(QStringLiteral("previewVideoCover"));
    m_cover->setAutoFillBackground(true);
    m_cover->setPalette(black);
    auto *coverLayout = new QVBoxLayout(m_cover);
    coverLayout->setAlignment(Qt::AlignCenter);
    m_nothingToPlay = new QLabel(QStringLiteral("Nothing to play"), m_cover);
    m_nothingToPlay->setObjectName(QStringLiteral("previewNothingToPlay"));
    m_nothingToPlay->setStyleSheet(QStringLiteral("color: rgba(255,255,255,179);"));
    m_nothingToPlay->hide();
    coverLayout->addWidget(m_nothingToPlay, 0, Qt::AlignHCenter);
    m_cover->hide();

    // The freeze frame holds a grab of the last picture while a seek runs, until
    // clearFreezeFrameWhenReady sees a new picture drawn.
    m_freeze = new QLabel(this);
    m_freeze->setObjectName(QStringLiteral("previewFreezeFrame"));
    m_freeze->setAlignment(Qt::AlignCenter);
    m_freeze->setStyleSheet(QStringLiteral("background: black;"));
    m_freeze->hide();

    m_playButton = new QToolButton(this);
    m_playButton->setObjectName(QStringLiteral("previewPlayButton"));
    m_playButton->setAutoRaise(true);
    m_playButton->setFixedSize(kButtonSize, kButtonSize);
    m_playButton->setIconSize(QSize(22, 22));
    m_playButton->setIcon(playIcon(false));
    // The ring shows the keyboard's focus, where Space would press the button.
    m_playButton->setStyleSheet(
        QStringLiteral("QToolButton { background: rgba(0,0,0,128); border: 2px solid transparent;"
                       " border-radius: 25px; } QToolButton:focus { border-color: %1; }")
            .arg(Appearance::kFocusRing.name()));
    connect(m_playButton, &QToolButton::clicked, this, &InlinePreviewPlayer::togglePlayPause);

    // Each scheduleRebuild restarts this single-shot timer, so a burst of changes within the delay
    // ends in one rebuild.
    m_rebuildTimer.setSingleShot(true);
    connect(&m_rebuildTimer, &QTimer::timeout, this, [this] { rebuild(); });
    m_tickTimer.setInterval(m_timings.tickInterval);
    connect(&m_tickTimer, &QTimer::timeout, this, &InlinePreviewPlayer::tick);
    m_freezeTimer.setSingleShot(true);
    connect(&m_freezeTimer, &QTimer::timeout, this, &InlinePreviewPlayer::pollFreezeFrame);
    m_stallTimer.setSingleShot(true);
    // The stall check fires only after stallTimeout of unbroken cache waiting, since
    // pausedForCacheChanged stops the timer when the wait ends; playing and waiting are checked
    // again when it fires.
    connect(&m_stallTimer, &QTimer::timeout, this, [this] {
        if (m_isPlaying && m_player->pausedForCache())
            handlePlaybackIssue(QStringLiteral("playback stalled"));
    });

    MpvPlayer *player = m_player.get();
    connect(player, &MpvPlayer::fileLoaded, this, [this] {
        // An acknowledged number below the latest load means mpv has not yet taken that load in,
        // so this event belongs to an earlier file.
        if (m_player->acknowledged() < m_loadRequest)
            return;
        m_loaded = true;
        // A fresh file gets an audio check at once, bypassing the interval and any check still
        // pending.
        ensureAudioOutputActive(true);
    });
    connect(player, &MpvPlayer::playbackRestarted, this, &InlinePreviewPlayer::onPlaybackRestarted);
    connect(player, &MpvPlayer::requestFailed, this, &InlinePreviewPlayer::onRequestFailed);
    connect(player, &MpvPlayer::propertyRead, this, &InlinePreviewPlayer::onPropertyRead);
    connect(player, &MpvPlayer::timePositionChanged, this, [this](double seconds) {
        // mpv's reported position is trusted only once the file is loaded and its first frame
        // shown, and not over audio-only pieces where it reports the next video's position.
        if (m_loaded && !m_awaitingFirstFrame && !inAudioOnlyPiece(currentPlayerTime()))
            anchorClock(seconds);
    });
    connect(player, &MpvPlayer::endOfFileReachedChanged, this, [this](bool reached) {
        if (reached && m_loaded)
            onEndOfFile();
    });
    // Each change of cache waiting restarts or stops the stall timer; waiting while paused starts
    // nothing.
    connect(player, &MpvPlayer::pausedForCacheChanged, this, [this](bool waiting) {
        if (waiting && m_isPlaying)
            m_stallTimer.start(m_timings.stallTimeout);
        else
            m_stallTimer.stop();
    });
    // A file ending by error counts as a playback issue for the watchdog.
    connect(player, &MpvPlayer::fileEnded, this, [this](bool byError, const QString &error) {
        if (byError)
            handlePlaybackIssue(QStringLiteral("failed to play to end: ") + error);
    });
    // The warning and the signal go out once for the lifetime of this view.
    connect(player, &MpvPlayer::soundOutputMissing, this, [this] {
        if (m_soundOutputMissingSaid)
            return;
        m_soundOutputMissingSaid = true;
        qCWarning(Log::player, "No sound output could be opened: playing without sound");
        emit soundOutputMissing();
    });
    connect(player, &MpvPlayer::errorLogged, this, [](const QString &prefix, const QString &text) {
        // Logged only: a decoder's complaint about one packet is no reason to rebuild.
        qCWarning(Log::player, "mpv [%s]: %s", qUtf8Printable(prefix), qUtf8Printable(text));
    });

    NotificationBus &bus = m_viewModel.notificationBus();
    // Seeks from the rest of the program may pause playback while they run; completeSeek resumes
    // it.
    connect(&bus, &NotificationBus::seekToTime, this,
            [this](double seconds) { seekToTime(seconds, true); });
    connect(&bus, &NotificationBus::scrubToTime, this,
            [this](double seconds) { scrubToTime(seconds); });
    connect(&bus, &NotificationBus::transcriptionsUpdated, this,
            [this] { scheduleRebuild(m_timings.wordsRebuildDelay); });
    // Any change in media, transcripts, cuts or playback only asks for a snapshot comparison,
    // which decides whether a rebuild is needed.
    connectToParts({&m_viewModel.media(), &m_viewModel.transcripts(), &m_viewModel.cuts(),
                    &m_viewModel.playback()},
                   this, &InlinePreviewPlayer::onModelChanged);

    layoutOverlays();
    // The first snapshot is taken here so that later changes are compared with the state the first
    // build sees.
    m_snapshot = takeSnapshot();
    // The first build: the preview area creates this view once media exist.
    QMetaObject::invokeMethod(
        this, [this] { rebuild(); }, Qt::QueuedConnection);
}

bool InlinePreviewPlayer::drawsVideo(const PreviewPlayerOptions &options)
{
    // Only the libmpv output draws into a widget, and it needs OpenGL: creating a throwaway
    // context tests whether one is available.
    if (options.engine.videoOutput != QStringLiteral("libmpv"))
        return false;
    QOpenGLContext context;
    return context.create();
}

InlinePreviewPlayer::~InlinePreviewPlayer()
{
    // The render context goes before the handle, and the handle with this view: nothing plays
    // on after the view has gone.
    delete m_video;
    m_video = nullptr;
    m_player.reset();
}

bool InlinePreviewPlayer::freezeFrameShown() const
{
    return !m_freeze->isHidden();
}

bool InlinePreviewPlayer::videoCovered() const
{
    return !m_cover->isHidden();
}

void InlinePreviewPlayer::updateCover()
{
    const bool nothingToPlay = m_hasBuild && m_edl.isEmpty();
    // Before the first build nothing is covered; afterwards the cover shows over an empty list or
    // an audio-only piece at the current position.
    const bool covered = nothingToPlay || (m_hasBuild && inAudioOnlyPiece(currentPlayerTime()));
    // Visibility changes only when the wanted state differs, as this runs on every anchor and
    // tick: isHidden() equal to nothingToPlay means the label is in the wrong state.
    if (m_nothingToPlay->isHidden() == nothingToPlay)
        m_nothingToPlay->setVisible(nothingToPlay);
    if (m_cover->isHidden() == covered)
        m_cover->setVisible(covered);
}

void InlinePreviewPlayer::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutOverlays();
}

void InlinePreviewPlayer::layoutOverlays()
{
    if (m_video != nullptr)
        m_video->setGeometry(rect());
    m_loading->setGeometry(rect());
    m_cover->setGeometry(rect());
    m_freeze->setGeometry(rect());
    // The button sits kButtonInset from the left and bottom edges: in a 400-pixel-high view its
    // top is at 400 - 16 - 50 = 334.
    m_playButton->move(kButtonInset, height() - kButtonInset - kButtonSize);
    // Raise order sets stacking from the video up: cover, freeze frame, spinner, then the button
    // on top of everything.
    m_cover->raise();
    m_freeze->raise();
    m_loading->raise();
    m_playButton->raise();
}

// ---- Rebuild triggers ----

InlinePreviewPlayer::Snapshot InlinePreviewPlayer::takeSnapshot() const
{
    // The snapshot holds what decides the composition: media ids with durations, the cut cache
    // version and the auto-skip flag.
    Snapshot snapshot;
    for (const MediaFile &file : m_viewModel.media().mediaFiles())
        snapshot.media.emplace_back(file.id, file.duration);
    snapshot.cutVersion = m_viewModel.cuts().cutRegionCacheVersion();
    snapshot.autoSkip = m_viewModel.playback().isAutoSkipEnabled();
    return snapshot;
}

void InlinePreviewPlayer::onModelChanged()
{
    // One operation may announce several parts: compare once per turn of the event loop.
    m_snapshotCheck.request();
}

void InlinePreviewPlayer::checkSnapshot()
{
    m_snapshotCheck.cancel();
    Snapshot now = takeSnapshot();
    if (now == m_snapshot)
        return;
    // A new, dropped or re-timed file rebuilds at once; a cut or auto-skip change waits
    // cutRebuildDelay so a run of edits makes one build.
    const bool mediaChanged = now.media != m_snapshot.media;
    m_snapshot = std::move(now);
    if (mediaChanged) {
        qCDebug(Log::player, "InlinePreviewPlayer: mediaFiles changed, rebuilding composition");
        rebuild();
    } else {
        scheduleRebuild(m_timings.cutRebuildDelay);
    }
}

void InlinePreviewPlayer::scheduleRebuild(std::chrono::milliseconds delay)
{
    m_rebuildTimer.start(delay);
}

std::vector<preview::CompositionSource> InlinePreviewPlayer::compositionSources() const
{
    std::vector<preview::CompositionSource> sources;
    // One source per media file in list order, unusable ones included, so the list stays aligned
    // with the media files.
    for (const MediaFile &file : m_viewModel.media().mediaFiles()) {
        preview::CompositionSource source;
        // A file that is not local gets an empty path and so counts as unusable.
        source.path = file.url.isLocalFile() ? file.url.toLocalFile() : QString();
        source.duration = file.duration;
        source.hasVideo = file.isVideo;
        // The facts probed when the file entered the project give its start time; a file that
        // could not be read then is left out.
        source.usable = !source.path.isEmpty() && file.facts.has_value();
        if (source.usable) {
            source.startTime = file.facts->startTime;
            source.soundShifts = file.facts->soundShifts;
        } else
            qCCritical(Log::player, "Error adding track for file %s: the file could not be read",
                       qUtf8Printable(file.name));
        sources.push_back(source);
    }
    return sources;
}

// ---- Building ----

void InlinePreviewPlayer::rebuild(bool force)
{
    // A direct rebuild supersedes any delayed one still waiting.
    m_rebuildTimer.stop();
    const QList<MediaFile> &media = m_viewModel.media().mediaFiles();
    qCDebug(Log::player, "Setting up inline preview player with %lld files",
            static_cast<long long>(media.size()));

    // With no media the current build, position and play state are left exactly as they were.
    if (media.isEmpty()) {
        qCDebug(Log::player, "No media files to setup player");
        return;
    }
    std::vector<preview::CompositionSource> sources = compositionSources();

    // Auto-skip selects the edited build, where mpv plays only the kept ranges; in the whole build
    // tick() seeks over each cut itself.
    const bool edited = m_viewModel.playback().isAutoSkipEnabled();
    std::vector<double> durations;
    durations.reserve(sources.size());
    for (const preview::CompositionSource &source : sources)
        durations.push_back(source.duration);
    // The same kept ranges the media export renders; the unedited build keeps everything.
    const std::vector<KeptRange> kept = keptRanges(
        edited ? m_edits.tables().getEffectiveCutRegions(true) : QList<RepetitionRegion>{},
        durations);
    preview::Composition composition = preview::buildComposition(kept, sources);
    // The EDL text is the build's identity: the same text, edit mode and source count skip the
    // reload below unless force is set, which the watchdog uses to reload anyway.
    const QString edl = preview::writeEdl(composition, sources);

    // Nothing to reload when the composition came out the same (new words only, or a cut
    // change that a buffer or merge absorbs).
    if (!force && m_hasBuild && edl == m_edl && edited == m_usingEditedComposition &&
        sources.size() == m_sources.size())
        return;

    // The position survives as timeline time, mapped through the new build, so that a cut
    // before the playhead does not move the preview onto other material.
    double savedTimeline = m_viewModel.playback().playheadPosition();
    // Only a loaded build has a meaningful player position; otherwise the published playhead
    // stands.
    if (m_hasBuild && m_loaded) {
        // The position the last tick recorded wins over the clock; at 0 the clock is asked
        // instead.
        const double playerTime =
            m_lastKnownPlayerTime > 0 ? m_lastKnownPlayerTime : currentPlayerTime();
        savedTimeline = preview::playerToTimelineTime(m_composition.pieces, playerTime);
        // That moment is of the media list the build was made from: a file sorted in ahead of
        // it moves it on, as it moves the playhead.
        savedTimeline =
            sameMomentAfterMediaChange(m_builtSpans, timelineSpansOf(media), savedTimeline);
    }
    const bool wasPlaying = m_isPlaying;
    qCDebug(Log::player, "Saving position: %f, wasPlaying: %d", savedTimeline, wasPlaying);

    // Seeks and scrubs sent against the old file can no longer land anywhere meaningful, so all
    // their bookkeeping is dropped with playback paused.
    m_player->setPaused(true);
    setPlaying(false);
    m_isSeeking = false;
    m_seeks.clear();
    m_pendingSeeks.clear();
    m_scrub.reset();
    m_stallTimer.stop();

    m_usingEditedComposition = edited;
    m_composition = std::move(composition);
    m_sources = std::move(sources);
    // The media spans this build was made from are kept so the next rebuild can map its position
    // through a changed list.
    m_builtSpans = timelineSpansOf(media);
    m_edl = edl;
    m_hasBuild = true;
    // The build counts as made but not loaded until fileLoaded reports the new request taken in.
    m_loaded = false;
    m_awaitingFirstFrame = false;
    m_seekAfterLoad.reset();
    m_playWhenReady.reset();
    m_landedSeekTarget.reset();
    m_loading->hide();

    if (edl.isEmpty()) {
        // Everything is cut: nothing to play, and no picture of what was there before.
        m_player->stop();
        updateCover();
        return;
    }
    double start = preview::timelineToPlayerTime(m_composition.pieces, savedTimeline);
    // A saved position at or past the end, or one that maps to NaN, restarts the build from 0: the
    // negated comparison also catches NaN.
    if (!(start < m_composition.playerDuration))
        start = 0;
    m_lastKnownPlayerTime = start;
    // The clock stands at the load target until mpv reports a position.
    anchorClock(start);
    ++m_loadCount;
    m_awaitingFirstFrame = true;
    auto loaded = m_player->loadFile(edl, start, !wasPlaying);
    if (!loaded) {
        qCCritical(Log::player, "Loading the preview failed: %s", qUtf8Printable(loaded.error()));
        return;
    }
    // Every later load, restart and seek event is measured against this request number.
    m_loadRequest = *loaded;
    m_recoveryInFlight = false;
    if (wasPlaying) {
        setPlaying(true);
        qCDebug(Log::player, "Resumed playback after seek");
    }
    qCDebug(Log::player, "Inline preview player setup completed with time tracking");
}

// The revision check keeps the per-tick call cheap: the word ranges are rebuilt only when the
// timeline changed.
void InlinePreviewPlayer::refreshWordRanges()
{
    // Every lookup reads the words where the edit session places them now, not where they were
    // at the last build: words landing rebuild the composition only after a delay.
    std::shared_ptr<const WordTimeline> timeline = m_edits.tables().wordTimeline();
    if (m_wordsRevision == timeline->revision())
        return;
    m_wordsRevision = timeline->revision();
    m_words.setRanges(timeline);
}

// ---- Play and pause ----

void InlinePreviewPlayer::setPlaying(bool playing)
{
    // Only the view's state changes here: callers pause or resume mpv themselves. Re-anchoring on
    // play starts the clock from the last known position, so time spent paused is not counted.
    m_isPlaying = playing;
    m_playButton->setIcon(playIcon(playing));
    if (playing) {
        anchorClock(m_lastKnownPlayerTime);
        m_tickTimer.start();
    } else {
        m_tickTimer.stop();
    }
}

void InlinePreviewPlayer::togglePlayPause()
{
    if (!m_hasBuild) {
        qCCritical(Log::player, "togglePlayPause: no player exists");
        return;
    }
    if (m_edl.isEmpty()) {
        // The cover says why; the button stays on play.
        qCDebug(Log::player, "togglePlayPause: everything is cut, nothing to play");
        return;
    }
    if (!isReady()) {
        // The composition is still opening: play or stay paused once it is there.
        m_playWhenReady = !m_playWhenReady.value_or(m_isPlaying);
        return;
    }
    if (m_isPlaying) {
        // The position is kept before pausing so the clock stands where playback stopped.
        m_lastKnownPlayerTime = currentPlayerTime();
        m_player->setPaused(true);
        setPlaying(false);
        qCDebug(Log::player, "Preview paused");
        return;
    }
    const double current = currentPlayerTime();
    const double expected = preview::timelineToPlayerTime(
        m_composition.pieces, m_viewModel.playback().playheadPosition());
    setPlaying(true);
    // A playhead moved while paused without a seek leaves mpv elsewhere: at 10.0 s against an
    // expected 12.3 s, playing first seeks to 12.3.
    if (std::abs(current - expected) > 0.5) {
        qCDebug(Log::player, "Player out of sync, seeking from %f to %f", current, expected);
        m_lastKnownPlayerTime = expected;
        anchorClock(expected);
        if (auto sought = m_player->seekExact(expected); !sought)
            qCWarning(Log::player, "%s", qUtf8Printable(sought.error()));
    }
    m_player->setPaused(false);
    qCDebug(Log::player, "Preview playing");
}

// ---- Clock and tick ----

void InlinePreviewPlayer::anchorClock(double playerSeconds)
{
    // Each anchor also updates the cover, since the new position may lie in an audio-only piece.
    m_anchorPlayerTime = playerSeconds;
    m_anchorMonotonic = monotonicSeconds();
    updateCover();
}

bool InlinePreviewPlayer::inAudioOnlyPiece(double playerSeconds) const
{
    const std::vector<double> &starts = m_composition.playerStarts;
    // playerStarts holds each piece's start in player time, sorted; the piece holding x begins at
    // the last start not above it. With starts 0, 5 and 9, x = 6 finds 9 and steps back to the
    // piece starting at 5; x below 0 has no piece.
    const auto it = std::upper_bound(starts.begin(), starts.end(), playerSeconds);
    if (it == starts.begin())
        return false;
    const KeptRange &piece = m_composition.pieces[static_cast<size_t>(it - starts.begin() - 1)];
    return !m_sources[static_cast<size_t>(piece.source)].hasVideo;
}

double InlinePreviewPlayer::currentPlayerTime() const
{
    double x = m_anchorPlayerTime;
    // Over video, paused, seeking or unloaded, the anchor itself is the answer; over video mpv's
    // time-pos events move it.
    if (!m_isPlaying || m_isSeeking || !m_loaded || !inAudioOnlyPiece(x))
        return x;
    // Over a piece without video mpv reports the position of the next video instead of moving:
    // our own clock runs on from the last known position there.
    if (m_player->pausedForCache())
        return x;
    // Anchored at 12.0 s, 1.5 s of monotonic time later gives 13.5 s, clamped at the build's
    // duration.
    x += monotonicSeconds() - m_anchorMonotonic;
    return std::min(x, m_composition.playerDuration);
}

void InlinePreviewPlayer::tick()
{
    const double x = currentPlayerTime();
    // The position each tick records is also what a rebuild or pause falls back on.
    m_lastKnownPlayerTime = x;
    updateCover();
    // With the media list emptied only the cover is updated; the playhead stays where it was.
    if (m_viewModel.media().mediaFiles().isEmpty()) {
        qCCritical(Log::player, "No media files during time observation - stopping");
        return;
    }
    const double t = preview::playerToTimelineTime(m_composition.pieces, x);
    // A playhead more than 0.5 s ahead of the build's position outside a seek is only logged.
    if (m_viewModel.playback().playheadPosition() > t + 0.5 && !m_isSeeking)
        qCWarning(Log::player, "Time jumped backwards: was %f, now %f",
                  m_viewModel.playback().playheadPosition(), t);
    // While the user scrubs, the playhead follows the pointer, so neither it nor the marked word
    // is published here.
    if (!m_viewModel.playback().isScrubbing()) {
        const double p = std::max(0.0, t);
        // The publish throttle decides from the time and both positions whether this change goes
        // to the transport.
        if (p != m_viewModel.playback().playheadPosition() &&
            m_publish.shouldPublish(monotonicSeconds(), p,
                                    m_viewModel.playback().playheadPosition()))
            m_edits.transport().setPlayheadPosition(p);
        // The word is looked up ahead of the playhead by the highlight lead, a negative lead
        // counting as none.
        updateCurrentWord(p + std::max(0.0, m_viewModel.playback().highlightLeadSeconds()));
    }
    ensureAudioOutputActive(false);

    // The whole-timeline build jumps over the cuts as it plays. The cuts lie on the timeline,
    // which runs ahead of the player's time after a file the composition left out.
    if (m_isPlaying && !m_isSeeking && !m_usingEditedComposition) {
        // pickBoundary gets the timeline position and a non-negative latency lead and returns the
        // index of the cut to jump over, if any; the seek lands on the cut's end without pausing.
        const double lead = std::max(0.0, m_viewModel.playback().previewLatencyCompensation());
        const QList<RepetitionRegion> cuts = m_edits.tables().getEffectiveCutRegions(true);
        if (const auto i = preview::pickBoundary(cuts, t, lead)) {
            const RepetitionRegion &cut = cuts[*i];
            qCDebug(Log::player, "Executing skip from %.3fs to %.3fs (reason: %s)", t, cut.endTime,
                    qUtf8Printable(cut.reason));
            seekToTime(cut.endTime, false);
        }
    }
}

void InlinePreviewPlayer::updateCurrentWord(double timelineSeconds)
{
    refreshWordRanges();
    // Between words nothing is found and the previously marked word stays.
    const auto id = m_words.find(timelineSeconds);
    if (id && m_viewModel.playback().currentWordId() != id)
        m_edits.transport().setCurrentWordId(id);
}

// ---- Seek and scrub ----

void InlinePreviewPlayer::seekToTime(double x, bool allowPausing)
{
    if (!m_hasBuild || m_edl.isEmpty())
        return;
    // While a build opens, only the latest requested target is kept, and seekToTime runs with it
    // after the first frame.
    if (!m_loaded || m_awaitingFirstFrame) {
        // The composition is still opening: seek once it is there.
        m_seekAfterLoad = x;
        return;
    }
    const double b = preview::timelineToPlayerTime(m_composition.pieces, x);
    // In the edited build timeline and player times differ once cuts lie before the target.
    if (m_usingEditedComposition && std::abs(b - x) > 0.0005)
        qCDebug(Log::player, "map original->condensed: %.3f -> %.3f", x, b);
    qCDebug(Log::player, "Seek request: from current %f to target %f (input was %f)",
            currentPlayerTime(), b, x);
    const bool wasPlaying = m_isPlaying;
    // allowPausing holds playback still while mpv seeks; completeSeek resumes it only if it was
    // playing before and still is.
    if (allowPausing && wasPlaying)
        m_player->setPaused(true);
    m_landedSeekTarget.reset();
    // The grab happens before the seek goes out, while the old picture is still on the surface.
    captureFreezeFrame();
    m_isSeeking = true;
    // No word is marked until the seek lands and completeSeek picks the word at the target.
    m_edits.transport().setCurrentWordId(std::nullopt);
    const quint64 generation = m_seeks.begin();
    m_lastKnownPlayerTime = b;
    anchorClock(b);
    auto sought = m_player->seekExact(b);
    // A seek that could not be sent is still recorded, with request 0, and completed straight away
    // as failed: 0 matches the failed request passed along.
    m_pendingSeeks.push_back({generation, sought ? *sought : 0, x, b, allowPausing, wasPlaying});
    if (!sought) {
        qCCritical(Log::player, "Seek failed: %s", qUtf8Printable(sought.error()));
        completeSeeksUpTo(generation, 0);
    }
}

void InlinePreviewPlayer::scrubToTime(double x)
{
    // Scrubbing is ignored until a non-empty build has shown its first frame; unlike a seek it is
    // not held back for later.
    if (!m_hasBuild || !m_loaded || m_awaitingFirstFrame || m_edl.isEmpty())
        return;
    // At most one scrub seek is out at a time: request() yields a target only when one may go, and
    // completed() hands on a held one after mpv restarts.
    const auto now = m_scrub.request(x);
    if (!now)
        return;
    m_isSeeking = true;
    const double a = preview::timelineToPlayerTime(m_composition.pieces, *now);
    m_lastKnownPlayerTime = a;
    anchorClock(a);
    if (auto sought = m_player->seekExact(a); sought) {
        m_scrubRequest = *sought;
    } else {
        qCWarning(Log::player, "%s", qUtf8Printable(sought.error()));
        m_scrub.reset();
        // Seeking stays set only while ordinary seeks are still in flight.
        m_isSeeking = m_seeks.inFlight();
    }
}

void InlinePreviewPlayer::onPlaybackRestarted()
{
    // mpv reports a restart with no word of the request it ends: one sent before a later load
    // or seek was taken in may still wait in the queue, and belongs to the earlier request.
    const quint64 acknowledged = m_player->acknowledged();
    if (acknowledged < m_loadRequest)
        return;
    // After a load or seek the clock stands at the target already; mpv's own time is good only
    // over video.
    const bool settled = acknowledged >= m_player->latestRequest();
    if (settled && m_loaded && !inAudioOnlyPiece(m_anchorPlayerTime)) {
        m_positionRead = m_player->readProperty("time-pos");
        m_positionReadRequest = m_player->latestRequest();
    }
    // The first restart after a load ends the opening: a play wish made meanwhile is applied,
    // buildReady is emitted, and a seek held back runs now.
    if (m_awaitingFirstFrame) {
        m_awaitingFirstFrame = false;
        if (m_playWhenReady && *m_playWhenReady != m_isPlaying) {
            setPlaying(*m_playWhenReady);
            m_player->setPaused(!*m_playWhenReady);
        }
        m_playWhenReady.reset();
        emit buildReady();
        if (m_seekAfterLoad) {
            // Clearing first lets seekToTime hold the target again if the file is still not marked
            // loaded.
            const double target = *m_seekAfterLoad;
            m_seekAfterLoad.reset();
            seekToTime(target, true);
        }
        return;
    }
    quint64 reached = 0;
    // The highest generation whose mpv request has been acknowledged completes, with all earlier
    // ones: generations 3 and 4 sent as requests 40 and 42, acknowledgement 41 completes 3 and
    // leaves 4 waiting.
    for (const PendingSeek &seek : m_pendingSeeks) {
        if (seek.request <= acknowledged)
            reached = std::max(reached, seek.generation);
    }
    completeSeeksUpTo(reached);
    // A scrub target held back while the last scrub seek ran goes out now; if it cannot be sent
    // the scrub ends.
    if (m_scrub.inProgress() && acknowledged >= m_scrubRequest) {
        if (const auto next = m_scrub.completed()) {
            const double a = preview::timelineToPlayerTime(m_composition.pieces, *next);
            anchorClock(a);
            if (auto sought = m_player->seekExact(a); sought) {
                m_scrubRequest = *sought;
                return;
            }
            m_scrub.reset();
        }
    }
    if (!m_seeks.inFlight() && !m_scrub.inProgress())
        m_isSeeking = false;
}

void InlinePreviewPlayer::onRequestFailed(quint64 request, const QString &error)
{
    if (request == m_loadRequest)
        qCCritical(Log::player, "Loading the preview failed: %s", qUtf8Printable(error));
    else
        qCWarning(Log::player, "Seek failed: %s", qUtf8Printable(error));
    // The failed request's generation and everything before it complete, with only the seek
    // carrying that request reported unfinished.
    const auto failed =
        std::find_if(m_pendingSeeks.begin(), m_pendingSeeks.end(),
                     [request](const PendingSeek &seek) { return seek.request == request; });
    if (failed != m_pendingSeeks.end())
        completeSeeksUpTo(failed->generation, request);
    if (m_scrub.inProgress() && request == m_scrubRequest)
        m_scrub.reset();
    if (!m_seeks.inFlight() && !m_scrub.inProgress())
        m_isSeeking = false;
}

void InlinePreviewPlayer::completeSeeksUpTo(quint64 generation, std::optional<quint64> failed)
{
    // Generation 0 stands for no seek reached.
    if (generation == 0)
        return;
    const auto completions = m_seeks.restart(generation);
    std::vector<PendingSeek> done;
    std::vector<PendingSeek> waiting;
    for (PendingSeek &seek : m_pendingSeeks)
        (seek.generation <= generation ? done : waiting).push_back(std::move(seek));
    m_pendingSeeks = std::move(waiting);
    // Each done seek completes in the order the generation tracker reports, finished as it says
    // unless it carries the failed request.
    for (const auto &completion : completions) {
        for (const PendingSeek &seek : done) {
            if (seek.generation == completion.generation)
                completeSeek(seek, completion.finished && seek.request != failed);
        }
    }
    if (!m_seeks.inFlight() && !m_scrub.inProgress())
        m_isSeeking = false;
}

void InlinePreviewPlayer::completeSeek(const PendingSeek &seek, bool finished)
{
    // An exact seek lands on its target; where mpv says it landed arrives with the position
    // read after the restart, which corrects the clock.
    const double reached = seek.playerTarget;
    const double r = preview::playerToTimelineTime(m_composition.pieces, reached);
    qCDebug(Log::player, "Seek completed: finished=%d, target=%f", finished, seek.timelineTarget);
    refreshWordRanges();
    // The word at the target is marked whether or not the seek finished.
    if (const auto word = m_words.find(r))
        m_edits.transport().setCurrentWordId(word);
    if (!finished)
        qCWarning(Log::player, "Seek failed");
    if (finished) {
        // The landed target is compared later with mpv's reported position, which is read only
        // over video, so an audio-only target leaves nothing to compare.
        m_landedSeekTarget =
            inAudioOnlyPiece(reached) ? std::nullopt : std::optional(seek.timelineTarget);
        m_lastKnownPlayerTime = reached;
        anchorClock(reached);
        // Playback resumes only when this seek paused it and the user has not paused since.
        if (seek.allowPausing && seek.wasPlaying && m_isPlaying)
            m_player->setPaused(false);
        clearFreezeFrameWhenReady();
    }
    emit seekCompleted(finished);
}

// ---- Freeze frame ----

void InlinePreviewPlayer::captureFreezeFrame()
{
    // Under the cover the surface still holds another clip's picture.
    if (m_video == nullptr || !m_video->rendering() || m_video->framesDrawn() == 0 ||
        videoCovered())
        return;
    const QImage frame = m_video->grabFramebuffer();
    if (frame.isNull())
        return;
    // The grab is scaled to the view keeping its aspect ratio; the freeze frame and the button are
    // then raised above the cover and spinner.
    m_freeze->setPixmap(
        QPixmap::fromImage(frame).scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    m_freeze->show();
    m_freeze->raise();
    m_playButton->raise();
}

void InlinePreviewPlayer::clearFreezeFrameWhenReady()
{
    // Without a video widget no new picture can be awaited, so the frame goes at once.
    if (m_video == nullptr) {
        m_freeze->hide();
        return;
    }
    m_freezeClearing.start();
    // The frame count at the seek's end is the mark a newer picture must pass.
    m_framesAtSeekEnd = m_video->framesDrawn();
    pollFreezeFrame();
}

void InlinePreviewPlayer::pollFreezeFrame()
{
    const bool newPicture = m_video != nullptr && m_video->framesDrawn() > m_framesAtSeekEnd;
    // Polling continues at freezePollInterval until the clearing rule answers Clear; whether a
    // frame was drawn since the seek ended is what it is told.
    if (m_freezeClearing.check(newPicture) == preview::FreezeFrameClearing::Step::Clear) {
        m_freeze->hide();
        return;
    }
    m_freezeTimer.start(m_timings.freezePollInterval);
}

// ---- Health ----

void InlinePreviewPlayer::onEndOfFile()
{
    // An end reached while paused leaves everything as it is.
    if (!m_isPlaying)
        return;
    // mpv pauses by itself at the end only once its sound output has played out: the seek back
    // to the start can come first, and mpv would then play the edit again.
    m_player->setPaused(true);
    setPlaying(false);
    // A seek, not a bare playhead move: the picture and the marked word go back to the start
    // with the playhead, and a rebuild after it starts where the playhead stands.
    QMetaObject::invokeMethod(
        this, [this] { m_edits.transport().seekToTime(0); }, Qt::QueuedConnection);
}

void InlinePreviewPlayer::handlePlaybackIssue(const QString &reason)
{
    // One recovery at a time: issues arriving before the queued rebuild runs are dropped.
    if (m_recoveryInFlight)
        return;
    // Past the limiter's allowance the issue is only logged.
    if (!m_recoveries.allow(monotonicSeconds())) {
        qCCritical(
            Log::player, "Player watchdog: %s",
            qUtf8Printable(QStringLiteral("not recovering again within a minute: ") + reason));
        return;
    }
    m_recoveryInFlight = true;
    qCCritical(Log::player, "Player watchdog: %s",
               qUtf8Printable(QStringLiteral("detected playback issue: ") + reason));
    // The rebuild is queued to run after the handler that reported the issue returns, and forced
    // so the same EDL reloads anyway.
    QMetaObject::invokeMethod(
        this,
        [this] {
            qCInfo(Log::player, "Rebuilding player to recover audio");
            rebuild(true);
            m_recoveryInFlight = false;
        },
        Qt::QueuedConnection);
}

void InlinePreviewPlayer::ensureAudioOutputActive(bool force)
{
    if (!m_loaded)
        return;
    const double now = monotonicSeconds();
    // Unless forced, a check runs at most once per audioCheckInterval seconds.
    if (!force && m_lastAudioCheck && now - *m_lastAudioCheck < m_timings.audioCheckInterval)
        return;
    // A check still waiting for mpv is answered as soon as mpv is free: a second one would only
    // queue behind it.
    if (!force && m_audioCheck)
        return;
    m_lastAudioCheck = now;
    // A forced check drops one still pending; its late answers then match no read and are ignored.
    m_audioCheck.reset();
    AudioCheck check;
    // The load number ties the answers to this build; a reload before they all arrive discards
    // them.
    check.load = m_loadRequest;
    const char *const names[] = {"mute", "volume", "aid", "current-ao"};
    for (size_t i = 0; i < check.reads.size(); ++i) {
        check.reads[i] = m_player->readProperty(names[i]);
        // A read that could not be sent returns 0: the check is abandoned unstored, and a new one
        // starts after the interval.
        if (check.reads[i] == 0)
            return;
    }
    m_audioCheck = check;
}

void InlinePreviewPlayer::onPropertyRead(quint64 request, const QVariant &value)
{
    // Two kinds of answer arrive here: the position read after a settled restart, and the four
    // reads of an audio check.
    if (request != 0 && request == m_positionRead) {
        m_positionRead = 0;
        // Any request sent since the read, a reload, an opening or a seek in progress makes the
        // answer stale.
        const bool stale = m_player->latestRequest() != m_positionReadRequest || !m_loaded ||
                           m_awaitingFirstFrame || m_isSeeking;
        if (stale || !value.canConvert<double>() || inAudioOnlyPiece(m_anchorPlayerTime))
            return;
        const double landed = value.toDouble();
        anchorClock(landed);
        if (m_landedSeekTarget) {
            const double r = preview::playerToTimelineTime(m_composition.pieces, landed);
            // A landing more than 0.5 s of timeline away from the seek's target is only logged.
            if (std::abs(r - *m_landedSeekTarget) > 0.5)
                qCWarning(Log::player, "Seek inaccurate: wanted %f but got %f", *m_landedSeekTarget,
                          r);
            m_landedSeekTarget.reset();
        }
        return;
    }
    if (!m_audioCheck)
        return;
    AudioCheck &check = *m_audioCheck;
    // The request number finds the answer's slot; answers are counted until all four are in.
    const auto slot = std::find(check.reads.begin(), check.reads.end(), request);
    if (request == 0 || slot == check.reads.end())
        return;
    check.values[static_cast<size_t>(slot - check.reads.begin())] = value;
    if (++check.answered < static_cast<int>(check.reads.size()))
        return;
    const AudioCheck answered = std::move(check);
    m_audioCheck.reset();
    if (!m_loaded || answered.load != m_loadRequest)
        return;
    const QVariant &mute = answered.values[0];
    const QVariant &volume = answered.values[1];
    const QVariant &track = answered.values[2];
    const QVariant &output = answered.values[3];
    // The changes go out together, so that mpv takes them in one after the other.
    if (mute.toBool())
        m_player->setFlag("mute", false);
    // Volume below 95 is raised to 100; an unanswered volume is left alone.
    if (volume.isValid() && volume.toDouble() < 95)
        m_player->setNumber("volume", 100);
    // Without any audio output (no device) mpv drops the track itself; enabling it again would
    // only retry the device every second.
    const bool noTrack = track.typeId() == QMetaType::Bool
                             ? !track.toBool()
                             : track.toString() == QStringLiteral("no");
    // The track counts as off when aid reads false or the text no; it is switched back to auto
    // only while an audio output exists.
    if (noTrack && output.isValid()) {
        m_player->setText("aid", QStringLiteral("auto"));
        qCCritical(Log::player, "Audio watchdog: %s",
                   qUtf8Printable(
                       QStringLiteral("re-enabled audio tracks; status=%1").arg(m_loaded ? 1 : 0)));
    }
}

} // namespace vellora
