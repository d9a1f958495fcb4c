// The whole road as a user walks it: the application object with its real window, state object
// and engines, on speech made at test time, from an empty home folder through import,
// transcription, cuts, preview and exports to a restart. Only the file panels and alerts are
// answered by a script. Runs on an X server of its own; a picture of the window at each step is
// written to the build folder.

#include "app/app_menus.h"
#include "app/control_widgets.h"
#include "app/controls_view.h"
#include "app/file_list_view.h"
#include "app/free_controls_view.h"
#include "app/main_window.h"
#include "app/project_row.h"
#include "app/top_bar.h"
#include "app/vellora_app.h"
#include "editor/simple_timeline.h"
#include "editor/timeline_track.h"
#include "editor/transcript_column.h"
#include "model/edit_session.h"
#include "preview/inline_preview_player.h"
#include "preview/preview_area.h"
#include "state/vellora_view_model.h"
#include "support/media_factory.h"
#include "support/scripted_desktop_services.h"
#include "support/test_util.h"
#include "transcript_driving.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>

QT_BEGIN_NAMESPACE
// Readable failure messages for word lists.
void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace vellora {
namespace {

using test::waitUntil;
using namespace std::chrono_literals;

// Spoken with pauses between the sentences.
const QStringList kVideoSentences{QStringLiteral("the quick brown fox jumps over the lazy dog"),
                                  QStringLiteral("seven children watch from a wooden bridge"),
                                  QStringLiteral("the river bank is quiet tonight")};
const QString kAudioText =
    QStringLiteral("we walked home slowly after the long meeting in the city "
                   "and talked about the garden we plan to build next spring");

QString picturePath(const QString &name)
{
    return QDir(QStringLiteral(VELLORA_TEST_OUTPUT_DIR)).filePath(name + QStringLiteral(".png"));
}

void picture(QWidget &window, const QString &name)
{
    // A change of size travels up the nested layouts one event-loop pass per level.
    for (int pass = 0; pass < 6; ++pass)
        QCoreApplication::processEvents();
    EXPECT_TRUE(window.grab().save(picturePath(name))) << name.toStdString();
}

// The timeline seconds of `cuts` that a moment of playback may not fall into: their inside, less
// a margin for the player's clock and the publishing of the playhead.
bool insideACut(double seconds, const QList<RepetitionRegion> &cuts, double margin)
{
    return std::any_of(cuts.cbegin(), cuts.cend(), [&](const RepetitionRegion &cut) {
        return seconds > cut.startTime + margin && seconds < cut.endTime - margin;
    });
}

QList<std::pair<double, double>> spans(const QList<RepetitionRegion> &cuts)
{
    QList<std::pair<double, double>> list;
    for (const RepetitionRegion &cut : cuts)
        list.append({cut.startTime, cut.endTime});
    return list;
}

class Journey : public ::testing::Test
{
protected:
    static inline QTemporaryDir *media = nullptr;
    static inline QString video, audio;

    static void SetUpTestSuite()
    {
        media = new QTemporaryDir;
        const QString speech =
            test::makeSentenceRecording(media->filePath("speech.wav"), kVideoSentences, {0.4, 1.0})
                .path;
        // Speech over a moving test pattern, as a camera recording would hold it.
        video = test::makeMedia(media->filePath("Interview.mp4"),
                                {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-i", speech,
                                 "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                 "-c:a", "aac", "-shortest"});
        audio = test::makeSpeech(media->filePath("Voice-over.m4a"), kAudioText);
    }
    static void TearDownTestSuite()
    {
        delete media;
        media = nullptr;
    }

    void startApp()
    {
        m_app = std::make_unique<VelloraApp>(*qApp, &m_desktop);
        window().resize(1500, 950);
        window().show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
    }

    MainWindow &window() { return m_app->window(); }
    VelloraViewModel &model() { return m_app->viewModel(); }
    TranscriptColumn &column()
    {
        return *qobject_cast<TranscriptColumn *>(window().transcriptColumnSlot());
    }
    PreviewArea &previewArea() { return *qobject_cast<PreviewArea *>(window().previewSlot()); }
    SimpleTimeline &timeline() { return *qobject_cast<SimpleTimeline *>(window().timelineSlot()); }
    FreeControlsView &freeControls()
    {
        auto *controls = qobject_cast<ControlsView *>(window().controlsStrip());
        controls->selectTab(QStringLiteral("free"));
        return *qobject_cast<FreeControlsView *>(controls->panel());
    }

    // Answers the next save panel with `name` in the output folder and runs `action`; true when
    // the file is written (a media export is finished when it is shown in the file manager).
    bool exportTo(const QString &name, const std::function<void()> &action, bool revealed = false)
    {
        const QUrl url = QUrl::fromLocalFile(m_out.filePath(name));
        m_desktop.savePanelAnswers.enqueue(url);
        action();
        if (revealed && !waitUntil([&] { return m_desktop.revealed.contains(url); }, 180s))
            return false;
        return QFile::exists(url.toLocalFile());
    }

    // The words the pane shows and whether the state object cuts each.
    std::vector<bool> cutStates()
    {
        auto &pane = column().editor()->coordinator();
        std::vector<bool> states;
        for (const auto &word : pane.words()) {
            const auto context = model().editSession().document().wordContext(word.id);
            states.push_back(context && model().editSession().document().isWordCurrentlyCut(
                                            word.id, context->fileId, context->fileOffset));
        }
        return states;
    }

    QTemporaryDir m_out;
    test::ScriptedDesktopServices m_desktop;
    std::unique_ptr<VelloraApp> m_app;
};

TEST_F(Journey, FromAnEmptyHomeThroughImportTranscriptCutsPreviewAndExportToARestart)
{
    ASSERT_FALSE(video.isEmpty());
    ASSERT_FALSE(audio.isEmpty());
    ASSERT_TRUE(m_out.isValid());

    // 1. A first start: the drop prompt and the empty transcript.
    startApp();
    EXPECT_TRUE(previewArea().dropPrompt()->isVisible());
    EXPECT_TRUE(column().emptyState()->isVisible());
    EXPECT_EQ(column().editor(), nullptr);
    EXPECT_TRUE(window().sidebar()->rows().isEmpty());
    picture(window(), QStringLiteral("journey-1-empty"));

    // 2. Both files dropped on the window.
    {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(video), QUrl::fromLocalFile(audio)});
        const QPointF centre = QRectF(window().rect()).center();
        QDragEnterEvent enter(centre.toPoint(), Qt::CopyAction, &data, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(&window(), &enter);
        ASSERT_TRUE(enter.isAccepted());
        QDropEvent drop(centre, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&window(), &drop);
    }
    ASSERT_TRUE(waitUntil([&] { return model().media().mediaFiles().size() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return model().project().currentProjectPath().has_value(); }));
    const QUrl projectUrl = *model().project().currentProjectPath();
    const QList<MediaFile> files = model().media().mediaFiles();
    const double total = model().media().totalDuration();
    EXPECT_NEAR(total, test::ffprobeDuration(video) + test::ffprobeDuration(audio), 0.1);
    ASSERT_TRUE(waitUntil([&] {
        const auto rows = window().sidebar()->rows();
        return std::any_of(rows.cbegin(), rows.cend(), [&](ProjectRow *row) {
            return row->projectUrl() == projectUrl && row->isCurrentProject();
        });
    }));
    ASSERT_TRUE(waitUntil([&] {
        return window().topBar()->originalDurationText() == model().media().totalDurationString() &&
               timeline().track()->scene().fileDurations.size() == 2;
    }));
    EXPECT_TRUE(waitUntil([&] {
        return window().topBar()->editedDurationText() == model().media().totalDurationString();
    }));
    EXPECT_NEAR(timeline().track()->scene().totalDuration, total, 1e-9);
    EXPECT_FALSE(previewArea().dropPrompt()->isVisible());
    picture(window(), QStringLiteral("journey-2-imported"));

    // 3. On-device transcription from the Free tab: the busy box, then the words of both files
    // in the pane and on the timeline's word strip.
    FreeControlsView &free = freeControls();
    QTest::mouseClick(free.transcribeButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return free.transcribeProgress()->isVisible(); }));
    picture(window(), QStringLiteral("journey-3-transcribing"));
    ASSERT_TRUE(waitUntil(
        [&] {
            return column().editor() != nullptr && !free.transcribeProgress()->isVisible() &&
                   !column().editor()->coordinator().words().isEmpty();
        },
        300s));
    auto *pane = &column().editor()->coordinator();
    const QList<TranscriptEditorCoordinator::WordRange> words = pane->words();
    const double secondStart = files[0].duration;
    const auto firstOfSecond = std::find_if(
        words.cbegin(), words.cend(), [&](const auto &w) { return w.absStart >= secondStart; });
    const qsizetype inFirst = firstOfSecond - words.cbegin();
    const qsizetype inSecond = words.size() - inFirst;
    ASSERT_GE(inFirst, 10);
    ASSERT_GE(inSecond, 10);
    EXPECT_TRUE(std::is_sorted(words.cbegin(), words.cend(), [](const auto &a, const auto &b) {
        return a.absStart < b.absStart;
    }));
    EXPECT_EQ(column().totalWordCount(), words.size());
    ASSERT_TRUE(waitUntil([&] {
        return timeline().track()->scene().wordStarts().size() == std::size_t(words.size());
    }));
    picture(window(), QStringLiteral("journey-3-transcribed"));

    // 4. Three words cut with right clicks in the first file, a run of three deleted in the
    // second: after the commit delay the state object holds them, the pane strikes them through,
    // the timeline draws their overlays and the edited duration drops.
    // The cut later dragged is the one of the word before `dragOver`, the word followed by the
    // longest pause of the first file; the other two right-clicked words touch neither.
    const auto pauseAfter = [&](qsizetype i) { return words[i + 1].absStart - words[i].absEnd; };
    qsizetype dragOver = 2;
    for (qsizetype i = 2; i + 1 < inFirst; ++i) {
        if (pauseAfter(i) > pauseAfter(dragOver))
            dragOver = i;
    }
    std::set<qsizetype> cutWords{dragOver - 1};
    for (qsizetype i = 0; i < inFirst && cutWords.size() < 3; ++i) {
        if (std::none_of(cutWords.cbegin(), cutWords.cend(),
                         [&](qsizetype cut) { return std::abs(cut - i) < 2; }) &&
            std::abs(dragOver - i) > 1)
            cutWords.insert(i);
    }
    ASSERT_EQ(cutWords.size(), 3u);
    EditorTextView &view = *column().editor()->textView();
    for (const qsizetype i : cutWords)
        test::rightClick(view, words[i].location + 1);
    const qsizetype run = inFirst + 3;
    test::select(view, words[run].location, words[run + 2].location + words[run + 2].length);
    view.setFocus();
    QTest::keyClick(&view, Qt::Key_Delete);
    cutWords.insert({run, run + 1, run + 2});
    const auto expectedStates = [&] {
        std::vector<bool> states(std::size_t(words.size()), false);
        for (const qsizetype i : cutWords)
            states[std::size_t(i)] = true;
        return states;
    }();
    ASSERT_TRUE(waitUntil([&] { return !model().editSession().wordCuts().hasPending(); }, 10s));
    EXPECT_EQ(cutStates(), expectedStates);
    double cutLength = 0;
    for (const qsizetype i : cutWords) {
        EXPECT_TRUE(test::lookOf(*column().editor(), i).struck) << i;
        cutLength += words[i].absEnd - words[i].absStart;
    }
    EXPECT_FALSE(test::lookOf(*column().editor(), dragOver).struck);
    ASSERT_TRUE(waitUntil([&] {
        return window().topBar()->editedDurationText() == model().media().editedDurationString() &&
               model().media().editedDuration() < total - cutLength + 1e-6;
    }));
    const QList<RepetitionRegion> cutsAfterWords =
        model().editSession().tables().getEffectiveCutRegions(true);
    ASSERT_TRUE(waitUntil(
        [&] { return spans(timeline().track()->scene().cuts) == spans(cutsAfterWords); }));
    for (const qsizetype i : cutWords) {
        const double middle = (words[i].absStart + words[i].absEnd) / 2;
        EXPECT_TRUE(insideACut(middle, timeline().track()->scene().cuts, 0)) << i;
    }
    picture(window(), QStringLiteral("journey-4-cut"));

    // 5. The end of a cut dragged later on the timeline over the next word, into the pause
    // after it; undone and redone from the Edit menu.
    timeline().setTimelineZoom(100);
    QCoreApplication::processEvents();
    TimelineTrack &track = *timeline().track();
    const double dragged = (words[dragOver - 1].absStart + words[dragOver - 1].absEnd) / 2;
    const auto cutOfDragged =
        std::find_if(track.scene().cuts.cbegin(), track.scene().cuts.cend(),
                     [&](const RepetitionRegion &cut) { return insideACut(dragged, {cut}, 0); });
    ASSERT_NE(cutOfDragged, track.scene().cuts.cend());
    const RepetitionRegion draggedCut = *cutOfDragged;
    // The stored cut covers the word whole; with its buffer it stops short of the next word.
    const double buffer = double(model().cuts().cutBufferFramesAfter()) /
                          model().editSession().tables().projectFrameRate();
    const double dragTarget = words[dragOver].absEnd + buffer + pauseAfter(dragOver) / 3;
    ASSERT_LT(dragTarget, words[dragOver + 1].absStart - 0.01);
    const double dragPixels = (dragTarget - draggedCut.endTime) * timeline().timelineZoom();
    const QPointF grab(track.xForTime(draggedCut.endTime) - 2,
                       TimelineTrack::kLaneAreaTop + timeline::kLaneHeight / 2.0);
    ASSERT_TRUE(track.handleAt(grab));
    ASSERT_EQ(track.handleAt(grab)->edge, CutEdgePosition::End);
    const auto send = [&](QEvent::Type type, const QPointF &pos, Qt::MouseButtons buttons) {
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, pos, track.mapToGlobal(pos), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(&track, &event);
    };
    send(QEvent::MouseButtonPress, grab, Qt::LeftButton);
    for (const double share : {0.1, 0.4, 0.7, 1.0})
        send(QEvent::MouseMove, grab + QPointF(dragPixels * share, 0), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, grab + QPointF(dragPixels, 0), Qt::NoButton);
    const QList<RepetitionRegion> cutsAfterDrag =
        model().editSession().tables().getEffectiveCutRegions(true);
    EXPECT_TRUE(std::any_of(cutsAfterDrag.cbegin(), cutsAfterDrag.cend(), [&](const auto &cut) {
        return std::abs(cut.startTime - draggedCut.startTime) < 1e-9 &&
               std::abs(cut.endTime - dragTarget) < 0.02;
    }));
    std::vector<bool> editedStates = expectedStates;
    editedStates[std::size_t(dragOver)] = true;
    EXPECT_EQ(cutStates(), editedStates);
    ASSERT_TRUE(window().menus()->undo->isEnabled());
    window().menus()->undo->trigger();
    EXPECT_EQ(spans(model().editSession().tables().getEffectiveCutRegions(true)),
              spans(cutsAfterWords));
    EXPECT_EQ(cutStates(), expectedStates);
    ASSERT_TRUE(window().menus()->redo->isEnabled());
    window().menus()->redo->trigger();
    EXPECT_EQ(spans(model().editSession().tables().getEffectiveCutRegions(true)),
              spans(cutsAfterDrag));
    EXPECT_EQ(cutStates(), editedStates);
    ASSERT_TRUE(waitUntil([&] { return test::lookOf(*column().editor(), dragOver).struck; }));
    timeline().fitWholeTimeline();
    picture(window(), QStringLiteral("journey-5-dragged"));

    // 6. A few seconds of the edited preview from the start: the playhead moves, the current
    // word follows it, and no moment of a cut is played.
    ASSERT_TRUE(waitUntil([&] {
        InlinePreviewPlayer *player = previewArea().player();
        return player && player->isReady() && !player->isSeeking();
    }));
    InlinePreviewPlayer &player = *previewArea().player();
    EXPECT_TRUE(player.usingEditedComposition());
    // The build follows the last redo.
    EXPECT_TRUE(waitUntil([&] {
        return std::abs(player.buildDuration() - model().media().editedDuration()) < 0.01 &&
               player.isReady();
    }));
    model().editSession().transport().seekToTime(0);
    ASSERT_TRUE(waitUntil([&] { return !player.isSeeking(); }));
    const QList<RepetitionRegion> playedCuts =
        model().editSession().tables().getEffectiveCutRegions(true);
    std::vector<double> playhead;
    std::set<QUuid> currentWords;
    const auto record = QObject::connect(&model().playback(), &StatePart::changed, [&] {
        playhead.push_back(model().playback().playheadPosition());
        if (const auto id = model().playback().currentWordId())
            currentWords.insert(*id);
    });
    player.togglePlayPause();
    const double playUntil = std::max(playedCuts.first().endTime, dragTarget) + 1.5;
    ASSERT_TRUE(waitUntil([&] { return model().playback().playheadPosition() > playUntil; }, 60s));
    player.togglePlayPause();
    QObject::disconnect(record);
    // A slow machine publishes fewer positions; a handful are enough to show the motion.
    ASSERT_GE(playhead.size(), 5u);
    EXPECT_TRUE(std::is_sorted(playhead.cbegin(), playhead.cend()));
    for (const double seconds : playhead)
        EXPECT_FALSE(insideACut(seconds, playedCuts, 0.05)) << seconds;
    EXPECT_GE(currentWords.size(), 3u);
    for (qsizetype i = 0; i < words.size(); ++i) {
        if (editedStates[std::size_t(i)]) {
            EXPECT_EQ(currentWords.count(words[i].id), 0u) << "cut word " << i << " was current";
        }
    }
    picture(window(), QStringLiteral("journey-6-played"));

    // 7. Exports: the video and the audio from the strip, the timelines and the report from the
    // menu bar.
    const double kept = model().media().editedDuration();
    ExportBlock &exports = *free.exportBlock();
    ASSERT_TRUE(exportTo(
        QStringLiteral("edit.mp4"),
        [&] { exports.entry(QStringLiteral("Export Video"))->trigger(); }, true));
    EXPECT_NEAR(test::ffprobeDuration(m_out.filePath("edit.mp4")), kept, 1.0 / 25);
    ASSERT_TRUE(exportTo(
        QStringLiteral("edit.m4a"),
        [&] { exports.entry(QStringLiteral("Export Audio"))->trigger(); }, true));
    EXPECT_NEAR(test::ffprobeDuration(m_out.filePath("edit.m4a")), kept, 1.0 / 25);
    ASSERT_TRUE(exportTo(QStringLiteral("edit.fcpxml"),
                         [&] { window().menus()->exportFinalCut->trigger(); }));
    EXPECT_TRUE(test::runTool("xmllint", {"--noout", m_out.filePath("edit.fcpxml")}));
    ASSERT_TRUE(
        exportTo(QStringLiteral("edit.xml"), [&] { window().menus()->exportPremiere->trigger(); }));
    EXPECT_TRUE(test::runTool("xmllint", {"--noout", m_out.filePath("edit.xml")}));
    ASSERT_TRUE(exportTo(
        QStringLiteral("edit.txt"), [&] { window().menus()->exportTranscript->trigger(); }, true));
    {
        QFile report(m_out.filePath("edit.txt"));
        ASSERT_TRUE(report.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(report.readAll());
        const QString document = column().editor()->textView()->document()->toPlainText();
        // The detailed timing lists every kept word of the pane in order, and no struck one.
        // Besides the words cut here, snapping may have struck a short word beside a cut.
        QStringList listed;
        for (const QString &line :
             text.section(QStringLiteral("--- DETAILED WORD TIMING ---"), 1).split('\n')) {
            if (line.startsWith('['))
                listed << line.section(' ', 1);
        }
        QStringList keptWords;
        for (qsizetype i = 0; i < words.size(); ++i) {
            const bool struck = test::lookOf(*column().editor(), i).struck;
            EXPECT_TRUE(struck || !editedStates[std::size_t(i)]) << i;
            if (!struck)
                keptWords << document.mid(words[i].location, words[i].length);
        }
        EXPECT_EQ(listed, keptWords);
        EXPECT_TRUE(text.contains(QStringLiteral("Words removed: %1 of %2")
                                      .arg(words.size() - keptWords.size())
                                      .arg(words.size())));
    }
    EXPECT_TRUE(m_desktop.alerts.isEmpty()) << m_desktop.alerts.first().message.toStdString();
    picture(window(), QStringLiteral("journey-7-exported"));

    // 8. One more word cut and the program quit before the cut is applied; a new start reopens
    // the project from the sidebar with every cut.
    const qsizetype lastCut = inFirst + inSecond - 2;
    test::rightClick(view, words[lastCut].location + 1);
    std::vector<bool> finalStates = editedStates;
    finalStates[std::size_t(lastCut)] = true;
    window().menus()->quit->trigger();
    // The window closes once the project file holds the cut.
    EXPECT_TRUE(waitUntil([&] { return !window().isVisible(); }));
    m_app.reset();

    startApp();
    FileListView &sidebar = *window().sidebar();
    ProjectRow *row = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (ProjectRow *each : sidebar.rows())
            if (each->projectUrl() == projectUrl)
                row = each;
        return row != nullptr;
    }));
    picture(window(), QStringLiteral("journey-8-restarted"));
    QTest::mouseClick(row, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] {
        return model().project().currentProjectPath() == projectUrl && column().editor() &&
               column().editor()->coordinator().words().size() == words.size();
    }));
    pane = &column().editor()->coordinator();
    EXPECT_EQ(cutStates(), finalStates);
    EXPECT_EQ(model().media().mediaFiles().size(), 2);
    ASSERT_TRUE(waitUntil([&] {
        return window().topBar()->editedDurationText() == model().media().editedDurationString();
    }));
    picture(window(), QStringLiteral("journey-8-reopened"));
}

} // namespace
} // namespace vellora

int main(int argc, char **argv)
{
    // An empty home folder: no settings, no projects, no keys of an earlier run.
    vellora::test::IsolatedHome home;
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Vellora"));
    QCoreApplication::setApplicationName(QStringLiteral("Vellora"));
    // The test quits the window and starts a new one in the same process.
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
