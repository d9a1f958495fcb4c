#pragma once

// The track area of the timeline panel: one wide custom-painted widget holding, top to bottom,
// the time ruler (30 px), the lane area (80 px: one lane per media file with its level wave, cut
// overlays and gap-trim bars, and the playhead) and the word-marker strip (16 px). It paints only
// the exposed rectangle, looking up what lies there by binary search in its scene, so a frame
// costs the same for a minute as for two hours. Input: scrubbing on the ruler and the lane area,
// and the invisible cut-edge and gap-trim handles as hit areas over overlays and bars, with the
// resize cursor on the application's cursor stack while one is hovered. It reads the state object
// and calls its operations. Input made before the open project's timeline reached the screen is
// dropped (see InputGate). Main thread.

#include "editor/input_gate.h"
#include "editor/timeline_geometry.h"
#include "editor/timeline_scene.h"
#include "model/records.h"

#include <QHash>
#include <QPointF>
#include <QStaticText>
#include <QUuid>
#include <QWidget>

#include <optional>

namespace vellora {

class EditSession;
class VelloraViewModel;

class TimelineTrack : public QWidget
{
    Q_OBJECT

public:
    // Vertical bands, in widget coordinates.
    static constexpr int kLaneAreaTop = timeline::kRulerHeight;
    static constexpr int kWordStripTop = kLaneAreaTop + timeline::kLaneHeight;

    TimelineTrack(VelloraViewModel &model, EditSession &edits, QWidget *parent = nullptr);
    ~TimelineTrack() override;

    // Replaces what is painted; repaints everything.
    void setScene(TimelineScene scene);
    const TimelineScene &scene() const { return m_scene; }
    // Zoom and horizontal layout; resizes the widget to the content width.
    void setGeometryOf(double zoom, const timeline::TrackLayout &layout);
    double zoom() const { return m_zoom; }
    const timeline::TrackLayout &trackLayout() const { return m_layout; }
    // Repaint only the strips the playhead leaves and enters.
    void setPlayhead(double seconds);
    void setCurrentWordTime(std::optional<double> seconds);
    // The scene now shows another project: a drag under way ends without a word, and input
    // made before the new scene reached the screen is dropped.
    void documentReplaced();
    const InputGate &inputGate() const { return m_gate; }

    // Widget x of a timeline time.
    double xForTime(double seconds) const { return seconds * m_zoom; }

    // A handle under a point, top-most first: gap-trim handles over cut handles, the end handle
    // over the start handle.
    struct Handle
    {
        enum class Kind { CutEdge, GapTrim };
        Kind kind = Kind::CutEdge;
        // The effective cut's id, or the gap's.
        QUuid id;
        CutEdgePosition edge = CutEdgePosition::Start;
        // The whole cut as drawn, for a cut handle; the gap relative to its file, for a gap.
        timeline::TimeSpan span;
        double fileStart = 0;
        QRectF rect;
    };
    std::optional<Handle> handleAt(const QPointF &pos) const;
    bool cursorPushed() const { return m_cursorPushed; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    enum class Drag { None, RulerScrub, LaneScrub, Handle };

    void paintRuler(QPainter &painter, double left, double right) const;
    void paintLanes(QPainter &painter, double left, double right) const;
    void paintWordStrip(QPainter &painter, double left, double right) const;
    // The level wave's height in the lane's columns [first, last] from its loudness envelope.
    const double *waveColumns(std::size_t lane,
                              const QList<AmplitudeSample> &envelope,
                              int first,
                              int last) const;
    void updateStripsAt(double seconds, int halfWidth, int extraWidth);

    double scrubTime(double widgetX) const;
    void scrubTo(double seconds);
    void seekTo(double seconds);
    double handleBaseline() const;
    void moveHandle(double translation, bool commit);

    void updateHover(const QPointF &pos);
    void pushCursor();
    void popCursor();

    VelloraViewModel &m_model;
    EditSession &m_edits;
    TimelineScene m_scene;
    double m_zoom = timeline::kDefaultZoom;
    timeline::TrackLayout m_layout;
    double m_playhead = 0;
    std::optional<double> m_currentWordTime;

    Drag m_drag = Drag::None;
    QPointF m_pressPos;
    Handle m_dragHandle;
    bool m_handleDragStarted = false;
    std::optional<double> m_baseline;

    bool m_cursorPushed = false;
    std::optional<QPointF> m_hoverPos;

    // Each lane's wave heights as last painted. Zoomed out, a column takes the loudest of
    // seconds of envelope points; repaints at the same zoom (the playhead, an edit) reuse them.
    struct WaveColumns
    {
        QList<AmplitudeSample> envelope;
        double zoom = 0;
        int first = 0;
        std::vector<double> heights;
    };
    mutable std::vector<WaveColumns> m_waveColumns;
    // The ruler's labels, laid out, by text.
    mutable QHash<QString, QStaticText> m_rulerLabels;
    InputGate m_gate{*this};
};

} // namespace vellora
