/*
 * Paints the timeline's ruler, lanes and word strip, drawing only what falls inside each exposed
 * rectangle, and turns left-button drags into scrubbing, seeking or edge moves on the edit
 * document. setScene and setGeometryOf supply the data and zoom that both painting and hit-testing
 * read, and each re-runs the hover check when no drag is under way. A press picks one drag mode
 * (ruler scrub, lane scrub or handle), and the move and release events keep to it: scrubs end in a
 * seek, and a handle drag ends in a committing move. Wave heights and laid-out ruler labels are
 * kept in mutable members, so the const paint methods can reuse them across repaints.
 */
#include "editor/timeline_track.h"

#include "editor/gap_bar_painter.h"
#include "editor/timeline_colors.h"
#include "model/edit_session.h"
#include "platform/notification_bus.h"
#include "state/vellora_view_model.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStaticText>

#include <algorithm>
#include <cmath>

namespace vellora {

using namespace timeline;

namespace {

// Widest a handle gets; lookups around a point reach this far.
constexpr double kMaxHandleWidth = 12;
// How far a trim region may lie outside its gap, and a margin for rounding.
constexpr double kTrimReachSeconds = 0.05;

// Truncates a pixel coordinate into the widget size range, so the int cast cannot overflow and a
// time far off either side still yields a usable repaint rectangle.
int clampedInt(double value)
{
    return static_cast<int>(truncClamped(value, -QWIDGETSIZE_MAX, QWIDGETSIZE_MAX, 0));
}

} // namespace

TimelineTrack::TimelineTrack(VelloraViewModel &model, EditSession &edits, QWidget *parent)
    : QWidget(parent), m_model(model), m_edits(edits)
{
    setObjectName(QStringLiteral("timelineTrack"));
    // Move events then arrive with no button held, which is what drives updateHover and the resize
    // cursor.
    setMouseTracking(true);
    // paintEvent fills every exposed rectangle with the panel background first, so Qt need not
    // erase it beforehand.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The band constants are widget y coordinates, so the height is pinned to their total.
    setFixedHeight(kTrackAreaHeight);
    // From the announcement on: until the panel has drawn the opened project's scene, the old
    // scene's places would be applied to the new project.
    m_gate.followProject(m_model.project());
}

TimelineTrack::~TimelineTrack()
{
    // The override cursor is application-wide: a widget destroyed while hovering a handle would
    // otherwise leave the resize cursor behind.
    popCursor();
}

QSize TimelineTrack::sizeHint() const
{
    // The width is whatever setGeometryOf fixed; only the height is this widget's own.
    return QSize(width(), kTrackAreaHeight);
}

void TimelineTrack::setScene(TimelineScene scene)
{
    m_scene = std::move(scene);
    // A handle may have appeared or vanished under a pointer that has not moved, so it is
    // hit-tested again at the last hover point. During a drag, the cursor stays as the drag left
    // it.
    update();
    if (m_drag == Drag::None && m_hoverPos)
        updateHover(*m_hoverPos);
}

void TimelineTrack::setGeometryOf(double zoom, const TrackLayout &layout)
{
    m_zoom = zoom;
    m_layout = layout;
    // Rounded up so the last fractional pixel of content fits, and at least 1: a content width of
    // 1200.3 gives 1201.
    const int width =
        static_cast<int>(truncClamped(std::ceil(layout.contentWidth), 1, QWIDGETSIZE_MAX, 1));
    setFixedWidth(width);
    update();
    if (m_drag == Drag::None && m_hoverPos)
        updateHover(*m_hoverPos);
}

void TimelineTrack::updateStripsAt(double seconds, int halfWidth, int extraWidth)
{
    // The column the time falls in, less halfWidth and one spare pixel. Example: playhead at 2 s,
    // zoom 100, halfWidth 0 gives x = 199.
    const int x = clampedInt(std::floor(xForTime(seconds))) - halfWidth - 1;
    // Covers the lane area and the word strip, the two bands the playhead and the current-word
    // line cross. Width is extraWidth + 2·halfWidth + 3; for the current word (halfWidth 1,
    // extraWidth 0) at x 200 that is columns 198 to 202, around its 2 px line.
    update(QRect(x, kLaneAreaTop, extraWidth + 2 * halfWidth + 3, kLaneHeight + kWordStripHeight));
}

void TimelineTrack::setPlayhead(double seconds)
{
    // An unchanged time repaints nothing.
    if (seconds == m_playhead)
        return;
    // The old strip is invalidated before the time changes, and the new one after, so only two
    // narrow rectangles are repainted, never the whole track.
    updateStripsAt(m_playhead, 0, kPlayheadWidth);
    m_playhead = seconds;
    updateStripsAt(m_playhead, 0, kPlayheadWidth);
}

void TimelineTrack::setCurrentWordTime(std::optional<double> seconds)
{
    // Two empty optionals compare equal, so clearing an already cleared word does nothing.
    if (seconds == m_currentWordTime)
        return;
    if (m_currentWordTime)
        updateStripsAt(*m_currentWordTime, 1, 0);
    m_currentWordTime = seconds;
    if (m_currentWordTime)
        updateStripsAt(*m_currentWordTime, 1, 0);
}

// ---- Painting ----

void TimelineTrack::paintEvent(QPaintEvent *event)
{
    // The rectangle Qt asks for; every band below is painted only where it meets it.
    const QRect exposed = event->rect();
    QPainter painter(this);
    painter.fillRect(exposed, TimelineColors::panelBackground);
    const double left = exposed.left();
    // QRect::right() is inclusive, so one is added to get the exclusive right edge.
    const double right = exposed.right() + 1;
    // Lanes, waves and lines may be drawn wider than the exposed span; the clip keeps them from
    // touching pixels outside it.
    painter.setClipRect(QRectF(left, exposed.top(), right - left, exposed.height()));

    // Each band is painted only when the exposed rectangle meets its rows. bottom() is inclusive,
    // hence >= against a band's top.
    if (exposed.top() < kRulerHeight)
        paintRuler(painter, left, right);
    if (exposed.bottom() >= kLaneAreaTop && exposed.top() < kWordStripTop)
        paintLanes(painter, left, right);
    if (exposed.bottom() >= kWordStripTop && exposed.top() < kWordStripTop + kWordStripHeight)
        paintWordStrip(painter, left, right);
}

void TimelineTrack::paintRuler(QPainter &painter, double left, double right) const
{
    const double width = m_layout.timelineWidth;
    // The ruler's own background covers only 0 to timelineWidth; past the end, the panel
    // background shows.
    const double x0 = std::max(left, 0.0);
    const double x1 = std::min(right, width);
    if (x1 > x0)
        painter.fillRect(QRectF(x0, 0, x1 - x0, kRulerHeight), TimelineColors::rulerBackground);

    // Built once for all rulers, with a pixel size so the labels keep their height in ruler
    // pixels.
    static const QFont labelFont = [] {
        QFont font;
        font.setPixelSize(10);
        return font;
    }();
    painter.setFont(labelFont);
    painter.setPen(QPen(TimelineColors::rulerTick, 1));
    // Only the ticks between left and right are produced, so the cost follows the exposed width,
    // not the duration.
    const std::vector<RulerTick> ticks =
        rulerTicks(m_model.media().totalDuration(), m_zoom, width, left, right);
    std::vector<QLineF> lines;
    lines.reserve(ticks.size());
    for (const RulerTick &tick : ticks)
        lines.emplace_back(tick.x, 20, tick.x, kRulerHeight);
    painter.drawLines(lines.data(), static_cast<int>(lines.size()));
    painter.setPen(TimelineColors::rulerLabel);
    // Zoomed out over a long timeline, hundreds of labels show: each is laid out once and kept.
    if (m_rulerLabels.size() > 4096)
        m_rulerLabels.clear();
    for (const RulerTick &tick : ticks) {
        auto label = m_rulerLabels.find(tick.label);
        if (label == m_rulerLabels.end()) {
            // Laid out once with the identity transform and the label font; later paints only draw
            // it.
            label = m_rulerLabels.insert(tick.label, QStaticText(tick.label));
            label->setTextFormat(Qt::PlainText);
            label->prepare(QTransform(), labelFont);
        }
        // Centred on (x + 2, 10), inside the ruler.
        const QSizeF size = label->size();
        painter.drawStaticText(
            QPointF(rulerLabelLeft(tick.x, size.width(), width), 10 - size.height() / 2), *label);
    }
}

void TimelineTrack::paintLanes(QPainter &painter, double left, double right) const
{
    constexpr double top = kLaneAreaTop;
    constexpr double height = kLaneHeight;
    const double x0 = std::max(left, 0.0);
    const double x1 = std::min(right, m_layout.timelineWidth);
    if (x1 > x0)
        painter.fillRect(QRectF(x0, top, x1 - x0, height), TimelineColors::laneAreaBackground);

    // Recomputed on each paint from the file durations and the current zoom.
    const std::vector<Lane> lanes = layoutLanes(m_scene.fileDurations, m_zoom);
    // Lookups reach one pixel beyond the exposed span for overlays held at 1 px wide.
    const double fromSeconds = (left - 1) / m_zoom;
    const double toSeconds = (right + 1) / m_zoom;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        const Lane &lane = lanes[i];
        const double laneEnd = lane.fileStart + lane.duration;
        // Lanes wholly outside the exposed span, widened by a pixel on each side, are skipped.
        if (lane.x > right + 1 || lane.x + lane.width < left - 1)
            continue;

        painter.fillRect(QRectF(lane.x, top, lane.width, height), TimelineColors::laneBackground);

        // The level wave, built from the exposed columns only: the file's loudness, or a
        // placeholder shape while it is being measured.
        const QList<AmplitudeSample> *envelope =
            i < m_scene.laneEnvelopes.size() && m_scene.laneEnvelopes[i]
                ? &*m_scene.laneEnvelopes[i]
                : nullptr;
        const int columns = levelWaveColumns(lane.width);
        if (columns > 0) {
            // The exposed span in lane columns, with one spare column on each side, clamped to the
            // lane. Example: lane.x 100, left 150, right 250, 400 columns gives first 49 and last
            // 151.
            const int first =
                static_cast<int>(truncClamped(std::floor(left - lane.x) - 1, 0, columns - 1, 0));
            const int last = static_cast<int>(
                truncClamped(std::ceil(right - lane.x) + 1, 0, columns - 1, columns - 1));
            // heights[0] belongs to column first, hence the x - first index below.
            const double *heights = envelope ? waveColumns(i, *envelope, first, last) : nullptr;
            const auto amplitudeAt = [&](int x) {
                return heights ? heights[x - first] : levelWaveAmplitude(x, height);
            };
            const double mid = top + height * 0.5;
            // When the last column is the lane's final one, the shape closes at the lane's real
            // right edge, so a fractional lane width is filled to its end.
            const double endX = last == columns - 1 ? lane.x + lane.width : lane.x + last;
            // Two closed shapes mirrored about the lane's midline, each starting and ending on it.
            QPainterPath upper;
            QPainterPath lower;
            upper.moveTo(lane.x + first, mid);
            lower.moveTo(lane.x + first, mid);
            for (int x = first; x <= last; ++x) {
                const double a = amplitudeAt(x);
                upper.lineTo(lane.x + x, mid - a);
                lower.lineTo(lane.x + x, mid + a);
            }
            upper.lineTo(endX, mid);
            lower.lineTo(endX, mid);
            upper.closeSubpath();
            lower.closeSubpath();
            upper.setFillRule(Qt::WindingFill);
            lower.setFillRule(Qt::WindingFill);
            // Antialiasing is on only for the wave; it is turned off again so the rectangles after
            // it keep hard edges.
            painter.setRenderHint(QPainter::Antialiasing, true);
            painter.fillPath(upper, TimelineColors::levelWave);
            painter.fillPath(lower, TimelineColors::levelWave);
            painter.setRenderHint(QPainter::Antialiasing, false);
        }

        // The exposed time window, clipped to this lane's file.
        const double from = std::max(fromSeconds, lane.fileStart);
        const double to = std::min(toSeconds, laneEnd);
        // The half-open index range of cuts to test against that window.
        const auto [firstCut, lastCut] =
            overlappingRange(m_scene.cutStarts, m_scene.cutMaxEnds, from, to);
        for (std::size_t c = firstCut; c < lastCut; ++c) {
            const RepetitionRegion &cut = m_scene.cuts.at(static_cast<qsizetype>(c));
            // Yields the overlay's x and width within this lane, or nothing when the cut misses
            // the lane.
            if (const auto piece = cutOverlayInLane({cut.startTime, cut.endTime}, lane, m_zoom))
                painter.fillRect(QRectF(piece->first, top, piece->second, height),
                                 TimelineColors::cutOverlay);
        }

        const auto [firstGap, lastGap] =
            overlappingRange(m_scene.gapStarts(), m_scene.gapMaxEnds(), from - kTrimReachSeconds,
                             to + kTrimReachSeconds);
        GapBarPainter bars(painter, left, right);
        for (std::size_t g = firstGap; g < lastGap; ++g) {
            const TimelineScene::Gap &gap = m_scene.gaps()[g];
            // Only this lane's gaps; gapTrims shares its index with gaps.
            if (gap.lane == i)
                bars.add(gapBar(gap.fileStart, gap.start, gap.end, m_scene.gapTrims[g], m_zoom),
                         top);
        }
        // Before the next lane's background, which may share a column with these bars.
        bars.finish();
    }

    // Drawn after every lane, so it lies over overlays and bars.
    painter.fillRect(QRectF(m_playhead * m_zoom, top, kPlayheadWidth, height),
                     TimelineColors::playhead);
}

const double *TimelineTrack::waveColumns(std::size_t lane,
                                         const QList<AmplitudeSample> &envelope,
                                         int first,
                                         int last) const
{
    // One cache entry per lane index, grown on demand.
    if (m_waveColumns.size() <= lane)
        m_waveColumns.resize(lane + 1);
    WaveColumns &kept = m_waveColumns[lane];
    // Reused only when the envelope shares its data with the kept one, the zoom is unchanged and
    // [first, last] lies inside the kept columns; otherwise exactly [first, last] is measured
    // again.
    const bool current = kept.envelope.isSharedWith(envelope) && kept.zoom == m_zoom &&
                         first >= kept.first &&
                         last < kept.first + static_cast<int>(kept.heights.size());
    if (!current) {
        kept.envelope = envelope;
        kept.zoom = m_zoom;
        kept.first = first;
        kept.heights.resize(static_cast<std::size_t>(last - first + 1));
        for (int x = first; x <= last; ++x) {
            // Column x spans the times x/zoom to (x+1)/zoom counted from the lane's left edge. At
            // zoom 50, column 10 covers 0.20 to 0.22 s.
            kept.heights[static_cast<std::size_t>(x - first)] =
                envelopeWaveAmplitude(envelope, x / m_zoom, (x + 1) / m_zoom, kLaneHeight);
        }
    }
    // Offsets the pointer so its index 0 is column first, even when the kept range began earlier.
    return kept.heights.data() + (first - kept.first);
}

void TimelineTrack::paintWordStrip(QPainter &painter, double left, double right) const
{
    constexpr double top = kWordStripTop;
    const double width = m_layout.timelineWidth;
    const double x0 = std::max(left, 0.0);
    const double x1 = std::min(right, width);
    if (x1 > x0)
        painter.fillRect(QRectF(x0, top, x1 - x0, kWordStripHeight),
                         TimelineColors::wordStripBackground);

    // Ticks only where 0 <= x <= width.
    if (x1 >= x0) {
        // Word starts within a pixel of the visible span.
        const auto [first, last] =
            valuesWithin(m_scene.wordStarts(), (x0 - 1) / m_zoom, (x1 + 1) / m_zoom);
        // An aliased one-pixel line fills the column floor(x): of the ticks sharing a column,
        // which are many when zoomed out, one is drawn.
        std::vector<QLineF> lines;
        // No column has been drawn yet.
        double drawnColumn = -1;
        for (std::size_t i = first; i < last; ++i) {
            const double x = m_scene.wordStarts()[i] * m_zoom;
            // The starts come in ascending order, so ticks sharing a column are adjacent. At zoom
            // 10, words at 1.00 and 1.05 s both fall in column 10, and only the first is drawn.
            if (x < 0 || x > width || std::floor(x) == drawnColumn)
                continue;
            drawnColumn = std::floor(x);
            lines.emplace_back(x, top + 2, x, top + 14);
        }
        painter.setPen(QPen(TimelineColors::wordTick, 1));
        painter.drawLines(lines.data(), static_cast<int>(lines.size()));
    }

    if (m_currentWordTime) {
        // A 2 px line through the whole strip height marks the current word.
        painter.setPen(QPen(TimelineColors::currentWord, 2));
        const double x = *m_currentWordTime * m_zoom;
        painter.drawLine(QLineF(x, top, x, top + kWordStripHeight));
    }

    // The playhead is painted last, over the ticks and the current-word line.
    painter.fillRect(QRectF(m_playhead * m_zoom, top, kPlayheadWidth, kWordStripHeight),
                     TimelineColors::playhead);
}

// ---- Handles ----

std::optional<TimelineTrack::Handle> TimelineTrack::handleAt(const QPointF &pos) const
{
    // Handles exist only in the lane area.
    if (pos.y() < kLaneAreaTop || pos.y() >= kWordStripTop)
        return std::nullopt;
    // Lane-relative, like the bar and overlay rectangles tested below, whose y 0 is the lane's
    // top.
    const QPointF local(pos.x(), pos.y() - kLaneAreaTop);
    const double t = local.x() / m_zoom;
    // The widest handle plus a pixel, in seconds, so any overlay whose handle could reach the
    // point is looked up.
    const double reach = (kMaxHandleWidth + 1) / m_zoom;
    const std::vector<Lane> lanes = layoutLanes(m_scene.fileDurations, m_zoom);
    auto found = [&](Handle::Kind kind, const QUuid &id, CutEdgePosition edge, TimeSpan span,
                     double fileStart, const QRectF &rect) {
        return Handle{kind, id, edge, span, fileStart, rect.translated(0, kLaneAreaTop)};
    };

    // Gap bars lie over the cut overlays.
    const auto [firstGap, lastGap] = overlappingRange(m_scene.gapStarts(), m_scene.gapMaxEnds(),
                                                      t - reach - kTrimReachSeconds, t + reach);
    // Walks backwards, so a gap later in the list is hit before an earlier one.
    for (std::size_t g = lastGap; g-- > firstGap;) {
        const TimelineScene::Gap &gap = m_scene.gaps()[g];
        // The hit area is the untrimmed bar, whatever trim is currently set.
        const QRectF bar = gapBar(gap.fileStart, gap.start, gap.end, std::nullopt, m_zoom).bar;
        if (!bar.contains(local))
            continue;
        const HandlePair pair = handlePair(bar, kGapHandleFraction);
        const TimeSpan span{gap.start, gap.end};
        // End is tested before start, so where the two overlap the end handle wins.
        if (pair.end.contains(local))
            return found(Handle::Kind::GapTrim, gap.id, CutEdgePosition::End, span, gap.fileStart,
                         pair.end);
        if (pair.start.contains(local))
            return found(Handle::Kind::GapTrim, gap.id, CutEdgePosition::Start, span, gap.fileStart,
                         pair.start);
    }

    const auto [firstCut, lastCut] =
        overlappingRange(m_scene.cutStarts, m_scene.cutMaxEnds, t - reach, t + reach);
    // Also backwards. A cut may reach across several lanes, so each lane's piece of it is tested.
    for (std::size_t c = lastCut; c-- > firstCut;) {
        const RepetitionRegion &cut = m_scene.cuts.at(static_cast<qsizetype>(c));
        const TimeSpan span{cut.startTime, cut.endTime};
        for (const Lane &lane : lanes) {
            const auto piece = cutOverlayInLane(span, lane, m_zoom);
            if (!piece)
                continue;
            // A cut overlay takes the full lane height.
            const QRectF overlay(piece->first, 0, piece->second, kLaneHeight);
            if (!overlay.contains(local))
                continue;
            const HandlePair pair = handlePair(overlay, kCutHandleFraction);
            if (pair.end.contains(local))
                return found(Handle::Kind::CutEdge, cut.id, CutEdgePosition::End, span,
                             lane.fileStart, pair.end);
            if (pair.start.contains(local))
                return found(Handle::Kind::CutEdge, cut.id, CutEdgePosition::Start, span,
                             lane.fileStart, pair.start);
        }
    }
    return std::nullopt;
}

double TimelineTrack::handleBaseline() const
{
    // For a cut, the baseline is the drawn span's edge. For a gap, it is the current trim region's
    // edge, or else the gap's edge moved from file to timeline time: fileStart 60 and span.end 3.5
    // give 63.5.
    const bool end = m_dragHandle.edge == CutEdgePosition::End;
    if (m_dragHandle.kind == Handle::Kind::CutEdge)
        return end ? m_dragHandle.span.end : m_dragHandle.span.start;
    if (const auto trim = m_edits.document().gapTrimRegion(m_dragHandle.id))
        return end ? trim->endTime : trim->startTime;
    return m_dragHandle.fileStart + (end ? m_dragHandle.span.end : m_dragHandle.span.start);
}

void TimelineTrack::moveHandle(double translation, bool commit)
{
    // Read once, on the first move of a drag, and then held, so each move sets an absolute target
    // rather than adding deltas.
    if (!m_baseline)
        m_baseline = handleBaseline();
    // Always from the edge's time when the drag began and the whole movement since the press.
    const double target = *m_baseline + translation / m_zoom;
    // Cleared on commit, so the next drag reads the edge afresh.
    if (commit)
        m_baseline.reset();
    // commit is false for intermediate moves and true once, on release.
    if (m_dragHandle.kind == Handle::Kind::CutEdge)
        m_edits.document().adjustCutEdge(m_dragHandle.id, m_dragHandle.edge, target, commit);
    else
        m_edits.document().adjustGapTrimEdge(m_dragHandle.id, m_dragHandle.edge, target, commit);
}

// ---- Pointer input ----

double TimelineTrack::scrubTime(double widgetX) const
{
    const double x = widgetX;
    const double total = m_model.media().totalDuration();
    // m_drag picks the mapping, which is why mouseReleaseEvent briefly restores it before asking.
    if (m_drag == Drag::RulerScrub)
        return rulerScrubTime(x, m_layout.timelineWidth, m_zoom, total);
    return laneScrubTime(x, m_zoom, total);
}

void TimelineTrack::scrubTo(double seconds)
{
    // Scrubbing stays flagged through a drag; seekTo clears it on release.
    m_edits.transport().setIsScrubbing(true);
    // The transcript is asked to scroll before the transport moves, in scrubbing and seeking
    // alike.
    m_model.notificationBus().postScrollTranscriptToTime(seconds);
    m_edits.transport().scrubToTime(seconds);
}

void TimelineTrack::seekTo(double seconds)
{
    m_edits.transport().setIsScrubbing(false);
    m_model.notificationBus().postScrollTranscriptToTime(seconds);
    m_edits.transport().seekToTime(seconds);
}

void TimelineTrack::documentReplaced()
{
    // Clears any drag; only if one was under way are scrubbing and the handle state reset, and no
    // edge move is committed.
    if (std::exchange(m_drag, Drag::None) != Drag::None) {
        m_edits.transport().setIsScrubbing(false);
        m_handleDragStarted = false;
        m_baseline.reset();
    }
    m_gate.replaced();
}

void TimelineTrack::mousePressEvent(QMouseEvent *event)
{
    // Other buttons, and any press during a drag, go to the base class.
    if (event->button() != Qt::LeftButton || m_drag != Drag::None) {
        QWidget::mousePressEvent(event);
        return;
    }
    const QPointF pos = event->position();
    const double x = pos.x();
    // Ignored, so the press can go to the parent.
    if (x < 0 || x > m_layout.timelineWidth || pos.y() >= kWordStripTop) {
        // Outside the ruler and the lane area nothing takes the pointer.
        event->ignore();
        return;
    }
    event->accept();
    // A ruler press scrubs at once.
    if (pos.y() < kRulerHeight) {
        m_drag = Drag::RulerScrub;
        scrubTo(scrubTime(pos.x()));
        return;
    }
    // A handle press moves nothing until the pointer passes the drag threshold.
    if (const auto handle = handleAt(pos)) {
        m_drag = Drag::Handle;
        m_dragHandle = *handle;
        m_pressPos = pos;
        m_handleDragStarted = false;
        m_baseline.reset();
        return;
    }
    // Any other press in the lane area scrubs.
    m_drag = Drag::LaneScrub;
    scrubTo(scrubTime(pos.x()));
}

void TimelineTrack::mouseMoveEvent(QMouseEvent *event)
{
    const QPointF pos = event->position();
    switch (m_drag) {
    case Drag::None:
        // Hover only matters with no drag under way.
        updateHover(pos);
        return;
    case Drag::RulerScrub:
    case Drag::LaneScrub:
        scrubTo(scrubTime(pos.x()));
        return;
    case Drag::Handle: {
        const QPointF moved = pos - m_pressPos;
        if (!m_handleDragStarted) {
            // Measured as a straight-line distance from the press point, on both axes.
            if (std::hypot(moved.x(), moved.y()) < kHandleDragThreshold)
                return;
            m_handleDragStarted = true;
        }
        // Only horizontal movement changes the time.
        moveHandle(moved.x(), false);
        return;
    }
    }
}

void TimelineTrack::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || m_drag == Drag::None) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    const QPointF pos = event->position();
    // The drag ends here, whatever happens below.
    const Drag drag = std::exchange(m_drag, Drag::None);
    switch (drag) {
    case Drag::None:
        break;
    case Drag::RulerScrub:
    case Drag::LaneScrub:
        // scrubTime needs the drag mode to pick the ruler or lane mapping, so it is put back for
        // the call.
        m_drag = drag;
        seekTo(scrubTime(pos.x()));
        m_drag = Drag::None;
        break;
    case Drag::Handle: {
        const QPointF moved = pos - m_pressPos;
        if (!m_handleDragStarted && std::hypot(moved.x(), moved.y()) >= kHandleDragThreshold) {
            // The pointer jumped past the threshold straight into the release.
            m_handleDragStarted = true;
            moveHandle(moved.x(), false);
        }
        if (m_handleDragStarted)
            moveHandle(moved.x(), true);
        m_handleDragStarted = false;
        m_baseline.reset();
        break;
    }
    }
    // After a release, the handle under the pointer decides the cursor again.
    updateHover(pos);
}

// ---- Cursor ----

void TimelineTrack::updateHover(const QPointF &pos)
{
    // Kept, so scene and geometry changes can hit-test the same point again.
    m_hoverPos = pos;
    if (handleAt(pos))
        pushCursor();
    else
        popCursor();
}

void TimelineTrack::leaveEvent(QEvent *event)
{
    m_hoverPos.reset();
    // While a handle is dragged, the pointer may leave the widget; the resize cursor stays until
    // the drag ends.
    if (m_drag != Drag::Handle)
        popCursor();
    QWidget::leaveEvent(event);
}

void TimelineTrack::hideEvent(QHideEvent *event)
{
    m_hoverPos.reset();
    // Hidden, it receives no leave event, so the cursor is restored unconditionally.
    popCursor();
    QWidget::hideEvent(event);
}

void TimelineTrack::pushCursor()
{
    // Qt's override cursors form a stack: the flag keeps this widget at one push and one matching
    // restore.
    if (m_cursorPushed)
        return;
    QGuiApplication::setOverrideCursor(QCursor(Qt::SizeHorCursor));
    m_cursorPushed = true;
}

void TimelineTrack::popCursor()
{
    if (!m_cursorPushed)
        return;
    QGuiApplication::restoreOverrideCursor();
    m_cursorPushed = false;
}

} // namespace vellora
