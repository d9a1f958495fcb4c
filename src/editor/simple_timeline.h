#pragma once

// The timeline panel under the preview: the horizontally scrolling track area (ruler, lanes,
// word strip; see TimelineTrack) over a summary bar with the full and edited durations, the
// number of cuts and the zoom controls. It keeps only view state (zoom, last follow anchor,
// measured width) and follows the playhead in steps of two seconds with an animated scroll.
//
// It hears the state object's changes, coalesces them to one refresh per event-loop turn and
// compares cheap snapshots: the scene is rebuilt only when files, cuts, gaps or words changed; a
// playhead move repaints the playhead's strips alone. Main thread.

#include "editor/timeline_geometry.h"
#include "editor/timeline_scene.h"
#include "model/records.h"
#include "platform/next_turn.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <optional>

class QLabel;
class QPropertyAnimation;
class QScrollArea;
class QSlider;
class QToolButton;

namespace vellora {

class EditSession;
class ProjectStore;
class TimelineTrack;
class VelloraViewModel;

class SimpleTimeline : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kZoomSliderSteps = 10000;
    static constexpr int kFollowAnimationMs = 180;

    // `projects` says when another project opens: it opens at the default zoom, from its start.
    SimpleTimeline(VelloraViewModel &model,
                   EditSession &edits,
                   ProjectStore &projects,
                   QWidget *parent = nullptr);
    ~SimpleTimeline() override;

    double timelineZoom() const { return m_zoom; }
    // Stores `zoom` as the slider does: unchanged.
    void setTimelineZoom(double zoom);
    double fitZoom() const;
    // What the fit button does.
    void fitWholeTimeline();
    int lastFollowAnchor() const { return m_lastFollowAnchor; }
    double viewportWidth() const { return m_viewportWidth; }

    TimelineTrack *track() const { return m_track; }
    QScrollArea *scrollArea() const { return m_scrollArea; }
    QSlider *zoomSlider() const { return m_zoomSlider; }
    QToolButton *fitButton() const { return m_fitButton; }
    // The magnifiers either side of the slider: each click steps the slider a tenth of its way.
    QToolButton *zoomOutButton() const { return m_zoomOutButton; }
    QToolButton *zoomInButton() const { return m_zoomInButton; }
    // The summary texts left to right: original, "-", edited, "-", the spans removed.
    QStringList summaryTexts() const;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // The parts of the state object the panel shows, compared cheaply: containers by shared
    // data, so an unchanged list costs nothing to compare.
    struct Snapshot
    {
        std::optional<QUuid> projectId;
        QList<MediaFile> mediaFiles;
        double totalDuration = 0;
        quint64 cutVersion = 0;
        QHash<QUuid, QList<GapRegion>> gapRegions;
        QHash<QUuid, QList<WordTimestamp>> transcriptions;
        double editedDuration = 0;
        double playheadPosition = 0;
        std::optional<QUuid> currentWordId;

        bool sameScene(const Snapshot &other) const;
    };
    Snapshot takeSnapshot() const;

    void scheduleRefresh();
    void refresh();
    void measureWidth(double width);
    void clampZoom();
    void relayout();
    void updateSlider();
    void updateSummary();
    void follow(double playheadSeconds);
    QWidget *makeSummaryBar();

    VelloraViewModel &m_model;
    EditSession &m_edits;
    double m_zoom = timeline::kDefaultZoom;
    int m_lastFollowAnchor = -1;
    double m_viewportWidth = 800;
    bool m_measured = false;

    Snapshot m_shown;
    TimelineSceneBuilder m_sceneBuilder;
    qsizetype m_cutCount = 0;
    NextTurn m_refreshSoon{this, [this] { refresh(); }};
    bool m_updatingSlider = false;

    QScrollArea *m_scrollArea = nullptr;
    TimelineTrack *m_track = nullptr;
    QLabel *m_durationLabel = nullptr;
    QLabel *m_firstDash = nullptr;
    QLabel *m_editedLabel = nullptr;
    QLabel *m_secondDash = nullptr;
    QLabel *m_cutsLabel = nullptr;
    QToolButton *m_fitButton = nullptr;
    QToolButton *m_zoomOutButton = nullptr;
    QToolButton *m_zoomInButton = nullptr;
    QSlider *m_zoomSlider = nullptr;
    QPointer<QPropertyAnimation> m_followAnimation;
};

} // namespace vellora
