/*
 * Exercises the SimpleTimeline panel and its TimelineTrack on top of the ShellTest fixture. SetUp
 * loads three files, gives two of them transcripts and detected gaps, adds two manual cuts, clears
 * the unsaved flag and then builds and shows the panel, so every test starts from a saved project
 * at zoom 10. The tests send synthesized mouse and leave events straight to the track and then
 * check the view model's cut regions, playback state, notification-bus signals, the
 * override-cursor stack, repaint regions, scrolling and zoom. After a model change they call
 * settle() before reading the track's scene, because the panel only catches up once pending events
 * have run.
 */
#include "editor/simple_timeline.h"
#include "editor/timeline_colors.h"
#include "editor/timeline_track.h"
#include "model/edit_session.h"
#include "model/media_library.h"
#include "project/project_store.h"
#include "shell_fixture.h"
#include "support/project_save_wait.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>

namespace vellora {
namespace {

using test::ShellTest;

// Words of `count` half-second words from `from`, one every `every` seconds.
QList<WordTimestamp> words(double from, int count, double every)
{
    QList<WordTimestamp> list;
    for (int i = 0; i < count; ++i) {
        // Each word gets a fresh id and the label "w0", "w1" and so on, and lasts half a second.
        // For example, words(0.5, 4, 0.6) starts words at 0.5, 1.1, 1.7 and 2.3, so the last one
        // ends at 2.8.
        const double start = from + i * every;
        list.append(
            WordTimestamp{QUuid::createUuid(), QStringLiteral("w%1").arg(i), start, start + 0.5});
    }
    return list;
}

RepetitionRegion manualCut(double start, double end)
{
    // Every call uses the same reason text, so regionWithReason cannot tell one manual cut from
    // another.
    return RepetitionRegion{QUuid::createUuid(), start, end, QStringLiteral("Manual cut"), 1.0};
}

// Records what the panel reads back from its repaint requests.
class PaintRecorder : public QObject
{
public:
    // Holds the union of all regions painted since the test last reset it, so one check covers
    // every paint event that arrived.
    QRegion painted;
    int paints = 0;

protected:
    // Returning false lets the paint still reach the track; the filter only watches.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            painted += static_cast<QPaintEvent *>(event)->region();
            ++paints;
        }
        return false;
    }
};

// A three-file project of 60, 30 and 90 s in a panel 1,000 px wide at the default zoom 10.
class TimelinePanelTest : public ShellTest
{
protected:
    void SetUp() override
    {
        // The durations add up to 180 s, so at zoom 10 the timeline is 1,800 px wide, and at the
        // fit zoom it fits 1,000 px.
        m_files = {mediaRecord("a.mp4", 60, true), mediaRecord("b.m4a", 30, false),
                   mediaRecord("c.mp4", 90, true)};
        loadMedia(m_files);
        // The first file: words from 0.5 s with a 3-second pause after the fourth word.
        QList<WordTimestamp> first = words(0.5, 4, 0.6);
        // The second run starts at 6.0 s while the fourth word of the first run ends at 2.8 s,
        // which leaves the 3.2 s pause that the gap-trim test searches for.
        first.append(words(6.0, 40, 1.0));
        QHash<QUuid, QList<WordTimestamp>> all{{m_files[0].id, first},
                                               {m_files[2].id, words(1.0, 60, 1.2)}};
        m_viewModel->editSession().document().setTranscriptions(all);
        // Gaps are detected only for the first and third files; the second file gets no transcript
        // here.
        m_viewModel->editSession().document().detectGaps(m_files[0].id, first);
        m_viewModel->editSession().document().detectGaps(m_files[2].id, all[m_files[2].id]);
        // Two 4-second cuts remove 8 of the 180 s, which is why the summary starts at "Edited
        // 2:52".
        m_viewModel->editSession().document().setAiEditRegions(
            {manualCut(20, 24), manualCut(88, 92)});
        m_viewModel->editSession().tables().calculateEditedDuration();
        // Clearing the flag lets later tests assert that a drag changes nothing saved until it is
        // released.
        m_viewModel->projectStore().setHasUnsavedChanges(false);

        m_panel = std::make_unique<SimpleTimeline>(*m_viewModel, m_viewModel->editSession(),
                                                   m_viewModel->projectStore());
        m_panel->resize(1000, 172);
        m_panel->show();
        settle();
        // The fit zoom for 1,000 px over 180 s is about 5.56, so the default zoom of 10 is not
        // raised.
        ASSERT_DOUBLE_EQ(m_panel->timelineZoom(), 10);
    }

    TimelineTrack &track() const { return *m_panel->track(); }

    // A point of the lane area at timeline time `seconds`, `y` px below the area's top.
    QPointF lanePoint(double seconds, double y = 40) const
    {
        // Returns track coordinates, so it only matches events sent directly to the track, as
        // send() does.
        return QPointF(track().xForTime(seconds), TimelineTrack::kLaneAreaTop + y);
    }

    void send(QEvent::Type type, const QPointF &pos, Qt::MouseButtons buttons)
    {
        // Moves report no changed button but pass on the held `buttons`, which is what separates a
        // drag from a hover. Presses and releases report the left button.
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, pos, track().mapToGlobal(pos), button, buttons, Qt::NoModifier);
        // The event is delivered synchronously to the track itself, bypassing the scroll area, so
        // `pos` is in the track's own coordinates.
        QApplication::sendEvent(&track(), &event);
    }
    void press(const QPointF &pos) { send(QEvent::MouseButtonPress, pos, Qt::LeftButton); }
    void drag(const QPointF &pos) { send(QEvent::MouseMove, pos, Qt::LeftButton); }
    void hover(const QPointF &pos) { send(QEvent::MouseMove, pos, Qt::NoButton); }
    void release(const QPointF &pos) { send(QEvent::MouseButtonRelease, pos, Qt::NoButton); }

    std::optional<RepetitionRegion> regionWithReason(const QString &reason) const
    {
        // Returns the first region whose reason matches, or nothing if there is none.
        for (const RepetitionRegion &r : m_viewModel->cuts().aiEditRegions())
            if (r.reason == reason)
                return r;
        return std::nullopt;
    }

    QList<MediaFile> m_files;
    std::unique_ptr<SimpleTimeline> m_panel;
};

TEST_F(TimelinePanelTest, CutEdgeDragCommitsOnceFromTheBaseline)
{
    const QUuid cutId = m_viewModel->cuts().aiEditRegions().at(0).id;
    // The end handle of the 20-24 s overlay: 10 px wide at its right edge.
    const QPointF grab = lanePoint(23.5);
    ASSERT_TRUE(track().handleAt(grab));
    EXPECT_EQ(track().handleAt(grab)->edge, CutEdgePosition::End);

    press(grab);
    // The moves add up to 50 px, which is 5 s at zoom 10, so the end edge goes from 24 s to 29 s.
    for (double dx : {3.0, 12.0, 27.0, 41.0, 50.0})
        drag(grab + QPointF(dx, 0));
    // The live steps move the region but commit nothing.
    EXPECT_DOUBLE_EQ(m_viewModel->cuts().aiEditRegions().at(0).endTime, 29);
    EXPECT_FALSE(m_viewModel->project().hasUnsavedChanges());
    const double editedBefore = m_viewModel->media().editedDuration();
    release(grab + QPointF(50, 0));
    EXPECT_EQ(m_viewModel->cuts().aiEditRegions().at(0).id, cutId);
    EXPECT_DOUBLE_EQ(m_viewModel->cuts().aiEditRegions().at(0).endTime, 29);
    EXPECT_TRUE(m_viewModel->project().hasUnsavedChanges());
    // The cut grew from 4 s to 9 s, so the edited duration loses exactly 5 s when the drag is
    // committed.
    EXPECT_DOUBLE_EQ(m_viewModel->media().editedDuration(), editedBefore - 5);
    EXPECT_FALSE(m_viewModel->playback().isScrubbing());

    // The overlay follows the edge once the panel has caught up.
    settle();
    EXPECT_DOUBLE_EQ(track().scene().cuts.at(0).endTime, 29);
}

TEST_F(TimelinePanelTest, DragBelowTheThresholdChangesNothing)
{
    const QList<RepetitionRegion> before = m_viewModel->cuts().aiEditRegions();
    // 20.5 s lies inside the start handle. The 4 px and 8 px moves stay under the drag threshold,
    // so the region list must compare equal afterwards.
    const QPointF grab = lanePoint(20.5);
    ASSERT_TRUE(track().handleAt(grab));
    QSignalSpy scrubs(&m_bus, &NotificationBus::scrubToTime);
    press(grab);
    drag(grab + QPointF(4, 0));
    drag(grab + QPointF(8, 0));
    release(grab + QPointF(8, 0));
    EXPECT_EQ(m_viewModel->cuts().aiEditRegions(), before);
    EXPECT_FALSE(m_viewModel->project().hasUnsavedChanges());
    // A press on a handle is not a scrub either.
    EXPECT_EQ(scrubs.count(), 0);
}

TEST_F(TimelinePanelTest, FirstDragOnAnUntrimmedGapCreatesTheTrim)
{
    // The pause from 2.8 s to 6.0 s of the first file: its bar lies 60 px down the lane.
    const auto gap = std::find_if(m_viewModel->transcripts().gapRegions()[m_files[0].id].cbegin(),
                                  m_viewModel->transcripts().gapRegions()[m_files[0].id].cend(),
                                  [](const GapRegion &g) { return g.duration > 3; });
    ASSERT_NE(gap, m_viewModel->transcripts().gapRegions()[m_files[0].id].cend());
    ASSERT_FALSE(m_viewModel->editSession().document().gapTrimRegion(gap->id));
    // 0.3 s is 3 px into the gap. y 67 lands inside the 14 px bar that starts 60 px down the lane.
    const QPointF grab = lanePoint(gap->startTime + 0.3, 67);
    const auto handle = track().handleAt(grab);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->kind, TimelineTrack::Handle::Kind::GapTrim);
    EXPECT_EQ(handle->edge, CutEdgePosition::Start);

    press(grab);
    // 10 px is 1 s, so the new trim starts 1 s into the pause and still ends at the pause's end.
    drag(grab + QPointF(10, 0));
    // The first step trims the whole pause and then moves the start edge.
    auto trim = regionWithReason(QStringLiteral("Manual gap trim"));
    ASSERT_TRUE(trim);
    EXPECT_NEAR(trim->startTime, gap->startTime + 1, 1e-9);
    EXPECT_NEAR(trim->endTime, gap->endTime, 1e-9);
    EXPECT_FALSE(m_viewModel->project().hasUnsavedChanges());
    drag(grab + QPointF(15, 0));
    release(grab + QPointF(15, 0));
    trim = regionWithReason(QStringLiteral("Manual gap trim"));
    ASSERT_TRUE(trim);
    // The total move of 15 px puts the start at 1.5 s into the pause. Only the release marks the
    // project unsaved.
    EXPECT_NEAR(trim->startTime, gap->startTime + 1.5, 1e-9);
    EXPECT_TRUE(m_viewModel->project().hasUnsavedChanges());
    // The list now holds the two manual cuts plus the new trim.
    EXPECT_EQ(m_viewModel->cuts().aiEditRegions().size(), 3);

    // The bar shows the trimmed part once the panel has caught up; the trim is also a cut.
    settle();
    EXPECT_EQ(track().scene().cuts.size(), 3);
}

TEST_F(TimelinePanelTest, ScrubDragScrubsOnEveryMoveAndSeeksOnceClamped)
{
    QStringList calls;
    QObject::connect(&m_bus, &NotificationBus::scrubToTime, [&](double t) {
        calls << QStringLiteral("scrub %1 %2").arg(t).arg(m_viewModel->playback().isScrubbing());
    });
    QObject::connect(&m_bus, &NotificationBus::seekToTime, [&](double t) {
        calls << QStringLiteral("seek %1 %2").arg(t).arg(m_viewModel->playback().isScrubbing());
    });
    QSignalSpy scrolls(&m_bus, &NotificationBus::scrollTranscriptToTime);

    // A press in the lanes scrubs at once; the flag is already set when the first scrub signal
    // arrives.
    press(lanePoint(40, 10));
    EXPECT_TRUE(m_viewModel->playback().isScrubbing());
    drag(lanePoint(55, 10));
    EXPECT_DOUBLE_EQ(m_viewModel->playback().playheadPosition(), 55);
    // A point 300 px left of the start clamps to 0 s.
    drag(QPointF(track().xForTime(0) - 300, TimelineTrack::kLaneAreaTop + 10));
    // A point far past the end, and far below the lanes, still belongs to the held drag and clamps
    // to the 180 s end.
    drag(QPointF(track().xForTime(900), TimelineTrack::kLaneAreaTop + 200));
    release(QPointF(track().xForTime(900), TimelineTrack::kLaneAreaTop + 200));

    EXPECT_EQ(calls,
              (QStringList{"scrub 40 1", "scrub 55 1", "scrub 0 1", "scrub 180 1", "seek 180 0"}));
    EXPECT_FALSE(m_viewModel->playback().isScrubbing());
    EXPECT_DOUBLE_EQ(m_viewModel->playback().playheadPosition(), 180);
    // There are five scroll requests, one for each of the four scrubs and one for the seek.
    EXPECT_EQ(scrolls.count(), 5);
}

TEST_F(TimelinePanelTest, ClickWithoutMovementScrubsThenSeeks)
{
    QStringList calls;
    QObject::connect(&m_bus, &NotificationBus::scrubToTime,
                     [&](double t) { calls << QStringLiteral("scrub %1").arg(t); });
    QObject::connect(&m_bus, &NotificationBus::seekToTime,
                     [&](double t) { calls << QStringLiteral("seek %1").arg(t); });
    press(lanePoint(70, 10));
    release(lanePoint(70, 10));
    EXPECT_EQ(calls, (QStringList{"scrub 70", "seek 70"}));
    EXPECT_DOUBLE_EQ(m_viewModel->playback().playheadPosition(), 70);

    // The word-marker strip takes no pointer input.
    calls.clear();
    // A point 8 px into the word strip. Neither the press nor the release may scrub or seek.
    press(QPointF(track().xForTime(30), TimelineTrack::kWordStripTop + 8));
    release(QPointF(track().xForTime(30), TimelineTrack::kWordStripTop + 8));
    EXPECT_TRUE(calls.isEmpty());
}

TEST_F(TimelinePanelTest, RulerHoldsADragThatLeavesIt)
{
    QStringList calls;
    QObject::connect(&m_bus, &NotificationBus::scrubToTime,
                     [&](double t) { calls << QStringLiteral("scrub %1").arg(t); });
    QObject::connect(&m_bus, &NotificationBus::seekToTime,
                     [&](double t) { calls << QStringLiteral("seek %1").arg(t); });
    // y 15 is on the ruler, so the press starts a ruler scrub.
    press(QPointF(track().xForTime(10), 15));
    EXPECT_TRUE(m_viewModel->playback().isScrubbing());
    // Past the right edge clamps to the 180 s end of the timeline.
    drag(QPointF(track().width() + 500, 15));
    // Negative x and y leave the ruler entirely. The held drag still scrubs, clamped to 0 s.
    drag(QPointF(-300, -40));
    release(QPointF(-300, -40));
    EXPECT_EQ(calls, (QStringList{"scrub 10", "scrub 180", "scrub 0", "seek 0"}));
    EXPECT_FALSE(m_viewModel->playback().isScrubbing());
}

TEST_F(TimelinePanelTest, ResizeCursorStackStaysBalanced)
{
    // Someone else's cursor below ours must survive every pop.
    QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    auto top = [] {
        const QCursor *cursor = QGuiApplication::overrideCursor();
        return cursor ? cursor->shape() : Qt::ArrowCursor;
    };
    const QPointF onHandle = lanePoint(23.5);
    const QPointF offHandle = lanePoint(35);

    hover(onHandle);
    EXPECT_EQ(top(), Qt::SizeHorCursor);
    // 23.2 s is still on the same end handle, so no second cursor may be pushed; otherwise a
    // single pop would leave the resize cursor behind.
    hover(lanePoint(23.2));
    hover(offHandle);
    EXPECT_EQ(top(), Qt::WaitCursor);
    // A second hover off the handle must not pop again, or it would remove the foreign cursor.
    hover(offHandle);
    EXPECT_EQ(top(), Qt::WaitCursor);

    hover(onHandle);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&track(), &leave);
    EXPECT_EQ(top(), Qt::WaitCursor);
    // A repeated Leave must not pop the foreign cursor either.
    QApplication::sendEvent(&track(), &leave);
    EXPECT_EQ(top(), Qt::WaitCursor);

    // The hovered handle goes away with its cut.
    hover(onHandle);
    EXPECT_EQ(top(), Qt::SizeHorCursor);
    // Keeping only the second cut removes the hovered handle, and the resize cursor has to go with
    // it.
    m_viewModel->editSession().document().setAiEditRegions(
        {m_viewModel->cuts().aiEditRegions().at(1)});
    settle();
    EXPECT_EQ(top(), Qt::WaitCursor);

    // The 88–92 s cut is now the only one, and 91.5 s lies on its end handle.
    hover(lanePoint(91.5));
    EXPECT_EQ(top(), Qt::SizeHorCursor);
    // Destroying the panel while a handle is hovered must pop its cursor.
    m_panel.reset();
    EXPECT_EQ(top(), Qt::WaitCursor);
    // Once the foreign cursor is restored, the stack is empty, so every push by the track was
    // matched by a pop.
    QGuiApplication::restoreOverrideCursor();
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

// The summary reads the durations as the top bar's pill does (whole seconds cut off, "0:33",
// never "34s") under the pill's names, and says what its count counts, in the singular for one.
TEST_F(TimelinePanelTest, SummaryLine)
{
    EXPECT_EQ(m_panel->summaryTexts(),
              (QStringList{"Original 3:00", "-", "Edited 2:52", "-", "2 spans removed"}));
    m_viewModel->editSession().document().setAiEditRegions(
        {manualCut(1, 2), manualCut(20, 24), manualCut(88, 92)});
    m_viewModel->editSession().tables().calculateEditedDuration();
    settle();
    EXPECT_EQ(m_panel->summaryTexts(),
              (QStringList{"Original 3:00", "-", "Edited 2:51", "-", "3 spans removed"}));

    // 33.6 s left: the pill's "0:33", in both places.
    m_viewModel->editSession().document().setAiEditRegions({manualCut(0, 146.4)});
    m_viewModel->editSession().tables().calculateEditedDuration();
    settle();
    EXPECT_EQ(m_panel->summaryTexts(),
              (QStringList{"Original 3:00", "-", "Edited 0:33", "-", "1 span removed"}));
    EXPECT_EQ(m_panel->summaryTexts().at(2),
              QStringLiteral("Edited ") + m_viewModel->media().editedDurationString());

    // With no files, both durations read 0:00 and the count uses the plural for zero.
    m_viewModel->mediaLibrary().clearAllFiles();
    settle();
    EXPECT_EQ(m_panel->summaryTexts().at(0), QStringLiteral("Original 0:00"));
    EXPECT_EQ(m_panel->summaryTexts().at(2), QStringLiteral("Edited 0:00"));
    EXPECT_EQ(m_panel->summaryTexts().at(4), QStringLiteral("0 spans removed"));
}

TEST_F(TimelinePanelTest, PlayheadMoveRepaintsOnlyThePlayhead)
{
    const QList<RepetitionRegion> sceneCuts = track().scene().cuts;
    PaintRecorder recorder;
    track().installEventFilter(&recorder);
    track().repaint();
    settle();
    // Clears what the full repaint recorded, so only the paints caused by the playhead move are
    // counted.
    recorder.painted = QRegion();
    recorder.paints = 0;
    m_viewModel->editSession().transport().setPlayheadPosition(30);
    ASSERT_TRUE(test::waitUntil([&] { return recorder.paints > 0; }));
    settle();
    // Two narrow strips: where the playhead was and where it is.
    EXPECT_LE(recorder.painted.boundingRect().width(), 320);
    EXPECT_LE(recorder.painted.rectCount(), 2);
    for (const QRect &r : recorder.painted)
        EXPECT_LE(r.width(), 8);
    // The scene was not rebuilt.
    EXPECT_TRUE(track().scene().cuts.isSharedWith(sceneCuts));
    track().removeEventFilter(&recorder);
}

TEST_F(TimelinePanelTest, LaneWaveIsTheFilesLoudness)
{
    // The second file (60-90 s on the timeline, 600-900 px) is silent for 10 s, then loud.
    QList<AmplitudeSample> loudness;
    // 3,000 points at 100 per second cover the file's 30 s. The first 1,000 points are silent.
    for (int i = 0; i < 3000; ++i)
        loudness.append({i / 100.0, i < 1000 ? 0.0f : 0.3f});
    m_viewModel->editSession().loudness().setAudioAmplitudeData(
        {AmplitudeEnvelope{m_files[1].id, 60, loudness}});
    settle();

    const QImage image = track().grab().toImage();
    // Samples 6 px above the lane's middle. A silent column leaves the lane background there, and
    // a loud one covers it.
    const int aboveMiddle = TimelineTrack::kLaneAreaTop + timeline::kLaneHeight / 2 - 6;
    const QRgb lane = TimelineColors::laneBackground.rgb();
    // Over the silence the lane stays bare; over the sound the wave stands well above the middle.
    for (const double seconds : {61.0, 65.0, 69.5})
        EXPECT_EQ(image.pixel(int(track().xForTime(seconds)), aboveMiddle), lane) << seconds;
    for (const double seconds : {70.5, 75.0, 85.0}) {
        const int x = int(track().xForTime(seconds));
        EXPECT_NE(image.pixel(x, aboveMiddle), lane) << seconds;
        EXPECT_NE(image.pixel(x, aboveMiddle - 20), lane) << seconds;
    }
}

TEST_F(TimelinePanelTest, FollowScrollsInTwoSecondSteps)
{
    QScrollBar *bar = m_panel->scrollArea()->horizontalScrollBar();
    // Follow cells are 2 s wide and their index is floor((t + 1) / 2). For 101.2 s that is
    // floor(51.1) = 51, and cells are 20 px wide at zoom 10.
    m_viewModel->editSession().transport().setPlayheadPosition(101.2);
    settle();
    EXPECT_EQ(m_panel->lastFollowAnchor(), 51);
    // Cell 51 centred: (51.5 * 20) - 500.
    QTRY_COMPARE(bar->value(), 530);
    // floor((102.8 + 1) / 2) is still 51, so the view does not move.
    m_viewModel->editSession().transport().setPlayheadPosition(102.8);
    settle();
    EXPECT_EQ(m_panel->lastFollowAnchor(), 51);
    m_viewModel->editSession().transport().setPlayheadPosition(103.0);
    settle();
    EXPECT_EQ(m_panel->lastFollowAnchor(), 52);
    // Cell 52 is centred at 52.5 × 20 − 500 = 550.
    QTRY_COMPARE(bar->value(), 550);
}

TEST_F(TimelinePanelTest, ZoomKeepsToTheFitRule)
{
    // 1,000 px over three minutes fits at 5.56 px/s: the zoom 10 stays, the fit button fits.
    EXPECT_NEAR(m_panel->fitZoom(), 1000.0 / 180, 1e-9);
    m_panel->fitButton()->click();
    EXPECT_NEAR(m_panel->timelineZoom(), 1000.0 / 180, 1e-9);
    EXPECT_NEAR(track().trackLayout().timelineWidth, 1000, 1e-9);
    // The slider's zero position stands for the fit zoom, and its last step stands for 60.
    EXPECT_EQ(m_panel->zoomSlider()->value(), 0);
    m_panel->zoomSlider()->setValue(SimpleTimeline::kZoomSliderSteps);
    EXPECT_NEAR(m_panel->timelineZoom(), 60, 1e-9);

    // The magnifiers either side of the slider step it by a tenth, held at its ends.
    EXPECT_EQ(m_panel->zoomOutButton()->toolTip(), QStringLiteral("Zoom Out"));
    EXPECT_EQ(m_panel->zoomInButton()->toolTip(), QStringLiteral("Zoom In"));
    m_panel->fitButton()->click();
    const double fit = 1000.0 / 180;
    m_panel->zoomInButton()->click();
    m_panel->zoomInButton()->click();
    // Each magnifier click moves a tenth of the way between the fit zoom and 60.
    EXPECT_NEAR(m_panel->timelineZoom(), fit + (60 - fit) * 0.2, 1e-9);
    m_panel->zoomOutButton()->click();
    EXPECT_NEAR(m_panel->timelineZoom(), fit + (60 - fit) * 0.1, 1e-9);
    m_panel->zoomOutButton()->click();
    m_panel->zoomOutButton()->click();
    EXPECT_NEAR(m_panel->timelineZoom(), fit, 1e-9);

    // Widening the panel raises a zoom that no longer fits.
    m_panel->fitButton()->click();
    // At 1,800 px the fit zoom is 1800 / 180 = 10, so the earlier fit value of about 5.56 no
    // longer fits and is raised.
    m_panel->resize(1800, 172);
    settle();
    EXPECT_NEAR(m_panel->timelineZoom(), 10, 1e-9);

    // Media removed: the duration shrinks and the zoom is raised to fit the rest.
    QList<MediaFile> one{m_files[1]};
    // Only the 30 s file is left. 1800 / 30 = 60, which is capped at 40.
    m_viewModel->mediaLibrary().setMediaFiles(one);
    settle();
    EXPECT_NEAR(m_panel->timelineZoom(), 40, 1e-9);
}

TEST_F(TimelinePanelTest, TheNextProjectOpensAtTheDefaultZoomFromItsStart)
{
    const QUrl saved = QUrl::fromLocalFile(path("Three.vellora"));
    m_viewModel->projectStore().saveProjectToURL(saved, false);
    ASSERT_TRUE(test::waitForSaves(m_viewModel->projectStore()));
    const auto zoomIn = [&] {
        m_panel->zoomSlider()->setValue(SimpleTimeline::kZoomSliderSteps);
        // Scrolls deep into the zoomed timeline, so the test can see the next project open from
        // its start.
        m_panel->scrollArea()->horizontalScrollBar()->setValue(3000);
        ASSERT_NEAR(m_panel->timelineZoom(), 60, 1e-9);
        ASSERT_EQ(m_panel->scrollArea()->horizontalScrollBar()->value(), 3000);
    };
    // A new project, and a project opened from its file.
    ASSERT_NO_FATAL_FAILURE(zoomIn());
    // A new project has to drop the zoom and scroll left from the previous one.
    m_viewModel->projectStore().startNewProject();
    settle();
    EXPECT_NEAR(m_panel->timelineZoom(), 10, 1e-9);
    // Reloads the files so that zooming in again has a timeline to act on.
    ASSERT_NO_FATAL_FAILURE(loadMedia(m_files));
    settle();
    ASSERT_NO_FATAL_FAILURE(zoomIn());
    QSignalSpy loaded(&m_viewModel->projectStore(), &ProjectStore::projectLoaded);
    m_viewModel->projectStore().loadProjectFromURL(saved);
    // Loading runs asynchronously, so the test waits up to 60 s for projectLoaded before it checks
    // the zoom.
    ASSERT_TRUE(test::waitUntil([&] { return !loaded.isEmpty(); }, std::chrono::seconds(60)));
    settle();
    EXPECT_NEAR(m_panel->timelineZoom(), 10, 1e-9);
    EXPECT_EQ(m_panel->scrollArea()->horizontalScrollBar()->value(), 0);
}

} // namespace
} // namespace vellora
