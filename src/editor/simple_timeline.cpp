/*
 * Builds the timeline panel: a horizontally scrolling track area above a summary bar with the two
 * durations, a count of removed spans, and the zoom buttons and slider. Change signals from the
 * model only request a refresh. The refresh takes a snapshot, compares it with the one last shown,
 * and redoes only what differs: the scene, the layout, the current word, the summary or the
 * playhead. The zoom lives in m_zoom, and relayout pushes it both to the track's geometry and back
 * to the slider. The width is measured on resize and on first show, and each measurement clamps
 * the zoom again against the fit zoom.
 */
#include "editor/simple_timeline.h"

#include "editor/timeline_colors.h"
#include "editor/timeline_scene.h"
#include "editor/timeline_track.h"
#include "model/edit_session.h"
#include "platform/texts.h"
#include "project/project_store.h"
#include "state/vellora_view_model.h"
#include "widgets/appearance.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>

namespace vellora {

namespace {

constexpr int kSummaryFontPixels = 12;
constexpr int kFitIconPixels = 12;
constexpr int kMagnifierIconPixels = 11;
// The slider gives up width before any text does, down to the least that still slides.
constexpr int kZoomSliderWidth = 150;
constexpr int kZoomSliderMinWidth = 48;
// A click on the magnifiers moves the slider a tenth of its way.
constexpr int kZoomButtonStep = SimpleTimeline::kZoomSliderSteps / 10;

// A horizontal scroll view: with nothing to scroll vertically, a plain mouse wheel scrolls
// sideways.
class HorizontalScrollArea : public QScrollArea
{
public:
    using QScrollArea::QScrollArea;

protected:
    // Scrolls by whichever wheel axis moved more, so a sideways trackpad swipe and a plain
    // vertical wheel both scroll horizontally. The delta is multiplied before the integer
    // division, so small trackpad deltas still move: a delta of 15 over an 800-wide viewport moves
    // 15*800/960 = 12 pixels. A positive delta (wheel up) lowers the value and scrolls left.
    // Accepting the event keeps it from reaching the parent.
    void wheelEvent(QWheelEvent *event) override
    {
        const QPoint angle = event->angleDelta();
        const int delta = std::abs(angle.x()) >= std::abs(angle.y()) ? angle.x() : angle.y();
        QScrollBar *bar = horizontalScrollBar();
        // One notch (120) moves an eighth of the visible width.
        bar->setValue(bar->value() - delta * viewport()->width() / (8 * 120));
        event->accept();
    }
};

enum class Glyph { Fit, ZoomOut, ZoomIn };

// The three small symbols of the zoom controls: a left-right arrow in a square, and a magnifier
// with minus or plus.
QPixmap glyphPixmap(Glyph glyph, int pixels, const QColor &colour)
{
    // Drawn at twice its size with a device pixel ratio of 2, so it stays sharp on dense screens
    // while laying out at `pixels` logical pixels. Every coordinate below is in those logical
    // units.
    const qreal ratio = 2;
    QPixmap pixmap(QSize(pixels, pixels) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const qreal s = pixels;
    // The square is inset by 0.6 so the 1.2-wide pen stays inside the pixmap. The shaft crosses
    // the middle, and two short strokes at each end form the arrowheads.
    if (glyph == Glyph::Fit) {
        p.drawRoundedRect(QRectF(0.6, 0.6, s - 1.2, s - 1.2), 2, 2);
        const qreal mid = s / 2;
        p.drawLine(QLineF(s * 0.22, mid, s * 0.78, mid));
        p.drawLine(QLineF(s * 0.22, mid, s * 0.36, mid - s * 0.14));
        p.drawLine(QLineF(s * 0.22, mid, s * 0.36, mid + s * 0.14));
        p.drawLine(QLineF(s * 0.78, mid, s * 0.64, mid - s * 0.14));
        p.drawLine(QLineF(s * 0.78, mid, s * 0.64, mid + s * 0.14));
    } else {
        // The lens has a radius of 0.34*s. The handle starts 0.24*s diagonally from the centre,
        // which is about 0.34*s away, so it begins at the rim and runs to the bottom-right corner.
        // The minus bar is 0.32*s wide, and the plus only adds a vertical bar of the same length.
        const QRectF lens(0.6, 0.6, s * 0.68, s * 0.68);
        p.drawEllipse(lens);
        p.drawLine(QLineF(lens.center() + QPointF(s * 0.24, s * 0.24), QPointF(s - 0.8, s - 0.8)));
        const QPointF c = lens.center();
        p.drawLine(QLineF(c.x() - s * 0.16, c.y(), c.x() + s * 0.16, c.y()));
        if (glyph == Glyph::ZoomIn)
            p.drawLine(QLineF(c.x(), c.y() - s * 0.16, c.x(), c.y() + s * 0.16));
    }
    return pixmap;
}

// Plain text, so the texts are shown as given and never parsed as rich text. Only the value labels
// take the 12-pixel font; the dashes keep the default size.
QLabel *summaryLabel(QWidget *parent, bool smallFont)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    if (smallFont) {
        QFont font = label->font();
        font.setPixelSize(kSummaryFontPixels);
        label->setFont(font);
    }
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, TimelineColors::summaryText);
    label->setPalette(palette);
    return label;
}

// A plain widget or viewport paints its palette's Window colour only when it fills its background
// automatically.
void fillBackground(QWidget *widget, const QColor &colour)
{
    widget->setAutoFillBackground(true);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    widget->setPalette(palette);
}

} // namespace

// Containers match only when they share the same data, so an equal but separately built list
// counts as changed and costs one rebuild. The edited duration, playhead, current word and project
// id are left out because refresh handles each of them without rebuilding the scene.
bool SimpleTimeline::Snapshot::sameScene(const Snapshot &other) const
{
    return mediaFiles.isSharedWith(other.mediaFiles) && totalDuration == other.totalDuration &&
           cutVersion == other.cutVersion && gapRegions.isSharedWith(other.gapRegions) &&
           transcriptions.isSharedWith(other.transcriptions);
}

SimpleTimeline::SimpleTimeline(VelloraViewModel &model,
                               EditSession &edits,
                               ProjectStore &projects,
                               QWidget *parent)
    : QWidget(parent), m_model(model), m_edits(edits)
{
    setObjectName(QStringLiteral("simpleTimeline"));
    fillBackground(this, TimelineColors::panelBackground);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_scrollArea = new HorizontalScrollArea(this);
    m_scrollArea->setObjectName(QStringLiteral("timelineTrackArea"));
    m_scrollArea->setFrameShape(QFrame::NoFrame);
    // Nothing in it acts on keys: a Tab stop there would show nothing and do nothing.
    m_scrollArea->setFocusPolicy(Qt::NoFocus);
    m_scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The track keeps the width relayout gives it from the zoom, not the viewport's width. Both
    // scroll bars are hidden, but the horizontal bar's value is still what the wheel and follow()
    // move.
    m_scrollArea->setWidgetResizable(false);
    m_scrollArea->setFixedHeight(timeline::kTrackAreaHeight);
    fillBackground(m_scrollArea->viewport(), TimelineColors::panelBackground);
    m_track = new TimelineTrack(m_model, m_edits);
    m_scrollArea->setWidget(m_track);
    column->addWidget(m_scrollArea);
    column->addWidget(makeSummaryBar());
    column->addStretch(1);

    // The first scene is built unconditionally: m_shown now equals the current state, so a later
    // refresh would see no difference to rebuild for.
    m_shown = takeSnapshot();
    TimelineScene scene = m_sceneBuilder.build(m_model, m_edits);
    m_cutCount = scene.cuts.size();
    m_track->setScene(std::move(scene));
    m_track->setPlayhead(m_shown.playheadPosition);
    if (m_shown.currentWordId)
        m_track->setCurrentWordTime(m_edits.transport().absoluteTime(*m_shown.currentWordId));
    relayout();
    updateSummary();

    // Any change from these five parts only schedules a refresh, so a burst of changes in one turn
    // costs a single refresh.
    connectToParts({&m_model.media(), &m_model.transcripts(), &m_model.cuts(), &m_model.playback(),
                    &m_model.project()},
                   this, &SimpleTimeline::scheduleRefresh);
    // The zoom and the scroll are the last project's view of its own length: the next project
    // opens at the default zoom, from its start.
    connect(&projects, &ProjectStore::projectOpened, this, [this] {
        // Refreshes first, so m_shown holds the new project's duration before clampZoom computes
        // the fit. The running animation is stopped so it cannot keep scrolling toward the old
        // target after the reset to 0. The anchor is set to -1 so the first playhead move in the
        // new project scrolls, even if it lands on the old anchor.
        refresh();
        if (m_followAnimation)
            m_followAnimation->stop();
        m_zoom = timeline::kDefaultZoom;
        m_lastFollowAnchor = -1;
        clampZoom();
        relayout();
        m_scrollArea->horizontalScrollBar()->setValue(0);
    });
}

SimpleTimeline::~SimpleTimeline() = default;

QWidget *SimpleTimeline::makeSummaryBar()
{
    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("timelineSummaryBar"));
    fillBackground(bar, TimelineColors::summaryBackground);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(4);

    m_durationLabel = summaryLabel(bar, true);
    m_firstDash = summaryLabel(bar, false);
    m_firstDash->setText(QStringLiteral("-"));
    m_editedLabel = summaryLabel(bar, true);
    m_secondDash = summaryLabel(bar, false);
    m_secondDash->setText(QStringLiteral("-"));
    m_cutsLabel = summaryLabel(bar, true);
    m_cutsLabel->setToolTip(QStringLiteral(
        "Stretches the edit leaves out: cuts, silences and trimmed pauses, with touching ones "
        "joined"));
    for (QLabel *label : {m_durationLabel, m_firstDash, m_editedLabel, m_secondDash, m_cutsLabel})
        row->addWidget(label);
    row->addStretch(1);

    // The zoom group takes stretch 1, so the slider grows up to its maximum width while the labels
    // keep their natural size on the left.
    auto *zoom = new QHBoxLayout;
    zoom->setSpacing(6);
    // The three small buttons of the zoom, each a glyph without a frame.
    const auto glyphButton = [bar](const char *name, Glyph glyph, int pixels, const QString &tip) {
        auto *button = new QToolButton(bar);
        button->setObjectName(QString::fromLatin1(name));
        button->setAutoRaise(true);
        button->setToolTip(tip);
        button->setIcon(QIcon(glyphPixmap(glyph, pixels, TimelineColors::gray(1))));
        button->setIconSize(QSize(pixels, pixels));
        // The frame is there only to show the keyboard's focus.
        button->setStyleSheet(QStringLiteral("QToolButton { border: 2px solid transparent;"
                                             " border-radius: 4px; padding: 0; }"
                                             " QToolButton:focus { border-color: %1; }")
                                  .arg(Appearance::kFocusRing.name()));
        button->setCursor(Qt::PointingHandCursor);
        return button;
    };
    m_fitButton = glyphButton("timelineFitButton", Glyph::Fit, kFitIconPixels,
                              QStringLiteral("Fit whole video"));
    connect(m_fitButton, &QToolButton::clicked, this, &SimpleTimeline::fitWholeTimeline);
    zoom->addWidget(m_fitButton);

    m_zoomOutButton = glyphButton("timelineZoomOutButton", Glyph::ZoomOut, kMagnifierIconPixels,
                                  QStringLiteral("Zoom Out"));
    connect(m_zoomOutButton, &QToolButton::clicked, this,
            [this] { m_zoomSlider->setValue(m_zoomSlider->value() - kZoomButtonStep); });
    zoom->addWidget(m_zoomOutButton);

    m_zoomSlider = new QSlider(Qt::Horizontal, bar);
    m_zoomSlider->setObjectName(QStringLiteral("timelineZoomSlider"));
    m_zoomSlider->setMinimumWidth(kZoomSliderMinWidth);
    m_zoomSlider->setMaximumWidth(kZoomSliderWidth);
    m_zoomSlider->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_zoomSlider->setRange(0, kZoomSliderSteps);
    QPalette tint = m_zoomSlider->palette();
    tint.setColor(QPalette::Highlight, TimelineColors::zoomSliderTint);
    m_zoomSlider->setPalette(tint);
    connect(m_zoomSlider, &QSlider::valueChanged, this, [this](int value) {
        // Writes made by updateSlider return here, so only user moves set m_zoom; otherwise
        // rounding would feed back into the zoom. For example, with a fit of 2 and a maximum of
        // 60, a value of 5000 gives 2 + 58 * 0.5 = 31.
        if (m_updatingSlider)
            return;
        // The slider is linear over [fitZoom, 60].
        const double fit = fitZoom();
        m_zoom = fit + (timeline::kMaxZoom - fit) * value / kZoomSliderSteps;
        relayout();
    });
    zoom->addWidget(m_zoomSlider, 1);

    m_zoomInButton = glyphButton("timelineZoomInButton", Glyph::ZoomIn, kMagnifierIconPixels,
                                 QStringLiteral("Zoom In"));
    connect(m_zoomInButton, &QToolButton::clicked, this,
            [this] { m_zoomSlider->setValue(m_zoomSlider->value() + kZoomButtonStep); });
    zoom->addWidget(m_zoomInButton);
    row->addLayout(zoom, 1);
    return bar;
}

SimpleTimeline::Snapshot SimpleTimeline::takeSnapshot() const
{
    Snapshot s;
    s.projectId = m_model.project().currentProjectId();
    s.mediaFiles = m_model.media().mediaFiles();
    s.totalDuration = m_model.media().totalDuration();
    s.cutVersion = m_model.cuts().cutRegionCacheVersion();
    s.gapRegions = m_model.transcripts().gapRegions();
    s.transcriptions = m_model.transcripts().transcriptions();
    s.editedDuration = m_model.media().editedDuration();
    s.playheadPosition = m_model.playback().playheadPosition();
    s.currentWordId = m_model.playback().currentWordId();
    return s;
}

void SimpleTimeline::scheduleRefresh()
{
    m_refreshSoon.request();
}

void SimpleTimeline::refresh()
{
    // Cancels any pending turn, so a direct call such as the one on project open does not run a
    // second time in the next turn.
    m_refreshSoon.cancel();
    Snapshot now = takeSnapshot();
    // Every flag compares against the previous snapshot, so all of them must be computed before
    // m_shown is replaced.
    const bool sceneChanged = !now.sameScene(m_shown);
    const bool totalChanged = now.totalDuration != m_shown.totalDuration;
    const bool editedChanged = now.editedDuration != m_shown.editedDuration;
    const bool playheadChanged = now.playheadPosition != m_shown.playheadPosition;
    const bool wordChanged = now.currentWordId != m_shown.currentWordId;
    const bool projectChanged = now.projectId != m_shown.projectId;
    m_shown = std::move(now);

    if (sceneChanged) {
        TimelineScene scene = m_sceneBuilder.build(m_model, m_edits);
        m_cutCount = scene.cuts.size();
        m_track->setScene(std::move(scene));
        // The zoom is clamped only when the total length changed, and before relayout, so the
        // layout uses the zoom against the new fit.
        if (totalChanged)
            clampZoom();
        relayout();
    }
    if (projectChanged)
        m_track->documentReplaced();
    // The word's time is looked up again after every scene rebuild, not only when the word itself
    // changes.
    if (sceneChanged || wordChanged) {
        std::optional<double> wordTime;
        if (m_shown.currentWordId)
            wordTime = m_edits.transport().absoluteTime(*m_shown.currentWordId);
        m_track->setCurrentWordTime(wordTime);
    }
    // The summary follows scene changes too, because m_cutCount comes from the rebuilt scene.
    if (sceneChanged || editedChanged)
        updateSummary();
    if (playheadChanged) {
        m_track->setPlayhead(m_shown.playheadPosition);
        follow(m_shown.playheadPosition);
    }
}

// Before the first measurement this uses the default width of 800.
double SimpleTimeline::fitZoom() const
{
    return timeline::fitZoom(m_viewportWidth, m_shown.totalDuration);
}

void SimpleTimeline::setTimelineZoom(double zoom)
{
    // The zoom is not clamped here. Only the slider's position is bounded: a zoom above the
    // maximum shows the slider at its end while m_zoom keeps the value given.
    m_zoom = zoom;
    relayout();
}

void SimpleTimeline::fitWholeTimeline()
{
    setTimelineZoom(fitZoom());
}

void SimpleTimeline::clampZoom()
{
    m_zoom = timeline::clampZoom(m_zoom, fitZoom());
}

void SimpleTimeline::measureWidth(double width)
{
    // m_measured makes showEvent measure only when no resize came first; after that, resizeEvent
    // keeps the width current. The panel's own width is used, not the viewport's.
    m_viewportWidth = width;
    m_measured = true;
    clampZoom();
    relayout();
}

void SimpleTimeline::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    measureWidth(width());
}

void SimpleTimeline::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_measured)
        measureWidth(width());
}

void SimpleTimeline::relayout()
{
    m_track->setGeometryOf(m_zoom,
                           timeline::trackLayout(m_viewportWidth, m_shown.totalDuration, m_zoom));
    updateSlider();
}

void SimpleTimeline::updateSlider()
{
    // Maps the zoom back onto the slider. With a fit of 2, a maximum of 60 and a zoom of 31, the
    // share is 0.5 and the value is 5000. A zoom below the fit shows 0, and the result is bound to
    // 0..kZoomSliderSteps.
    const double fit = fitZoom();
    const double shown = std::min(std::max(m_zoom, fit), timeline::kMaxZoom);
    const double share = (shown - fit) / (timeline::kMaxZoom - fit);
    const auto value =
        timeline::truncClamped(std::round(share * kZoomSliderSteps), 0, kZoomSliderSteps, 0);
    // The flag makes the valueChanged handler ignore this write, so a rounded slider position
    // never overwrites m_zoom.
    m_updatingSlider = true;
    m_zoomSlider->setValue(static_cast<int>(value));
    m_updatingSlider = false;
}

void SimpleTimeline::updateSummary()
{
    // The durations read as the top bar's pill names and writes them; the count is of the
    // stretches the edit leaves out, which is not the number of cuts listed under the scissors.
    m_durationLabel->setText(QStringLiteral("Original ") + durationText(m_shown.totalDuration));
    m_editedLabel->setText(QStringLiteral("Edited ") + durationText(m_shown.editedDuration));
    m_cutsLabel->setText(Texts::countText("%n span(s) removed", m_cutCount));
}

QStringList SimpleTimeline::summaryTexts() const
{
    // The same order as the labels in the summary row.
    return {m_durationLabel->text(), m_firstDash->text(), m_editedLabel->text(),
            m_secondDash->text(), m_cutsLabel->text()};
}

void SimpleTimeline::follow(double playheadSeconds)
{
    const int anchor = timeline::followAnchorIndex(playheadSeconds);
    // During steady playback, an animation starts only when the playhead crosses into a new
    // anchor, not on every position update.
    if (anchor == m_lastFollowAnchor)
        return;
    m_lastFollowAnchor = anchor;

    QScrollBar *bar = m_scrollArea->horizontalScrollBar();
    const double target = timeline::followScrollValue(m_track->trackLayout(), anchor, m_zoom,
                                                      m_scrollArea->viewport()->width());
    // Rounded and bound to 0..INT_MAX. The scroll bar then limits the value to its own range.
    const int end = static_cast<int>(timeline::truncClamped(std::round(target), 0, INT_MAX, 0));
    // A stopped animation deletes itself, and the QPointer then reads null. Starting from the
    // bar's current value lets an interrupted scroll continue from where it stopped.
    if (m_followAnimation)
        m_followAnimation->stop();
    auto *animation = new QPropertyAnimation(bar, "value", this);
    animation->setDuration(kFollowAnimationMs);
    animation->setEasingCurve(QEasingCurve::Linear);
    animation->setStartValue(bar->value());
    animation->setEndValue(end);
    m_followAnimation = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

} // namespace vellora
