#include "app/app_menus.h"
#include "app/controls_view.h"
#include "app/export_progress_view.h"
#include "app/file_list_view.h"
#include "app/file_location_notice.h"
#include "app/main_window.h"
#include "app/project_row.h"
#include "app/qt_desktop_services.h"
#include "app/save_notice.h"
#include "app/top_bar.h"
#include "app/transcription_overlays.h"
#include "app/vellora_app.h"
#include "cloud/account_key_store.h"
#include "editor/transcript_column.h"
#include "model/edit_session.h"
#include "model/media_library.h"
#include "project/export_service.h"
#include "project/project_store.h"
#include "shell_fixture.h"
#include "support/log_capture.h"
#include "support/media_factory.h"
#include "support/project_save_wait.h"
#include "support/test_util.h"
#include "transcription/transcription_service.h"
#include "widgets/shell_widgets.h"

#include <QAbstractSlider>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace vellora {
namespace {

using test::ShellTest;
using namespace std::chrono_literals;

// The controls of `panel` a user reads or works that are not whole where `viewport` shows them.
QStringList faults(QWidget &panel, QWidget &viewport)
{
    QStringList found;
    const QRect shown = viewport.rect();
    for (QWidget *widget : panel.findChildren<QWidget *>()) {
        if (!widget->isVisibleTo(&panel))
            continue;
        const auto *label = qobject_cast<const QLabel *>(widget);
        const bool control = label || qobject_cast<QAbstractButton *>(widget) ||
                             qobject_cast<QAbstractSlider *>(widget);
        if (!control)
            continue;
        const QString name =
            label && !label->text().isEmpty()
                ? label->text()
                : widget->metaObject()->className() + (QStringLiteral(" ") + widget->objectName());
        const QRect place(widget->mapTo(&viewport, QPoint(0, 0)), widget->size());
        if (!shown.contains(place))
            found << name + QStringLiteral(" lies outside what is shown");
        const QSize needed = label && label->wordWrap()
                                 ? QSize(0, label->heightForWidth(label->width()))
                                 : widget->minimumSizeHint();
        const QSize wanted = label && !label->wordWrap() ? label->sizeHint() : needed;
        if (widget->width() < wanted.width() || widget->height() < wanted.height())
            found << name + QStringLiteral(" is squeezed");
    }
    return found;
}

// Where the panes the user works in lie in `window`: a notice shown over them leaves them there.
QList<QRect> paneGeometry(MainWindow &window)
{
    QList<QRect> places;
    for (QWidget *pane : std::initializer_list<QWidget *>{
             window.sidebar(), window.transcriptColumnSlot(), window.previewSlot(),
             window.timelineSlot(), window.controlsStrip()})
        places << QRect(pane->mapTo(&window, QPoint(0, 0)), pane->size());
    return places;
}

class MainWindowTest : public ShellTest
{};

TEST_F(MainWindowTest, RendersAThreeFileProjectToAPicture)
{
    const QString video = test::makeVideo(path("Interview.mp4"), 4.0);
    const QString audio = test::makeTone(path("Voice-over.m4a"), 3.0);
    const QString outro = test::makeVideo(path("Outro.mp4"), 5.0);
    ASSERT_FALSE(video.isEmpty());
    ASSERT_FALSE(audio.isEmpty());
    ASSERT_FALSE(outro.isEmpty());

    loadMedia({mediaRecord("Interview.mp4", test::ffprobeDuration(video), true),
               mediaRecord("Voice-over.m4a", test::ffprobeDuration(audio), false),
               mediaRecord("Outro.mp4", test::ffprobeDuration(outro), true)});
    const QUrl talk = writeProjectFile("Talk.vellora");
    const QUrl other = writeProjectFile("Podcast episode 12.vellora");
    m_viewModel->projectStore().setCurrentProjectPath(talk);
    m_viewModel->projectStore().setRecentProjects({talk, other});
    // Words with pauses between them in every file, so the timeline shows its gap bars.
    QHash<QUuid, QList<WordTimestamp>> words;
    for (const MediaFile &file : m_viewModel->media().mediaFiles()) {
        QList<WordTimestamp> list;
        for (double start = 0.2; start + 0.4 < file.duration; start += start < 2 ? 0.45 : 0.9)
            list.append({QUuid::createUuid(), QStringLiteral("word"), start, start + 0.35});
        words.insert(file.id, list);
    }
    m_viewModel->editSession().document().setTranscriptions(words);
    for (auto it = words.cbegin(); it != words.cend(); ++it)
        m_viewModel->editSession().document().detectGaps(it.key(), it.value());
    // A cut inside the first file and one across the border of the second and third.
    m_viewModel->editSession().document().setAiEditRegions(
        {RepetitionRegion{QUuid::createUuid(), 1.0, 2.5, QStringLiteral("Manual cut"), 1.0},
         RepetitionRegion{QUuid::createUuid(), 6.6, 7.4, QStringLiteral("Manual cut"), 1.0}});
    // A pause of the last file trimmed from its start. A live step: the edited duration is
    // computed below, not by a timer that would fire while the window is on screen.
    const MediaFile last = m_viewModel->media().mediaFiles().constLast();
    const QList<GapRegion> pauses = m_viewModel->transcripts().gapRegions()[last.id];
    const auto longPause = std::find_if(pauses.cbegin(), pauses.cend(), [](const GapRegion &g) {
        return g.previousWordId && g.duration > 0.5;
    });
    ASSERT_NE(longPause, pauses.cend());
    const GapRegion pause = *longPause;
    const double lastStart = fileOffset(m_viewModel->media().mediaFiles(), 2);
    m_viewModel->editSession().document().adjustGapTrimEdge(
        pause.id, CutEdgePosition::Start, lastStart + pause.startTime + 0.25, false);
    ASSERT_TRUE(m_viewModel->editSession().document().gapTrimRegion(pause.id));
    m_viewModel->editSession().transport().setPlayheadPosition(5.2);
    m_viewModel->editSession().tables().calculateEditedDuration();
    m_viewModel->projectStore().setHasUnsavedChanges(true);

    MainWindow window(*m_viewModel);
    window.resize(1280, 800);
    window.show();
    test::runEventLoopFor(std::chrono::milliseconds(100));

    const QDir output(QStringLiteral(VELLORA_TEST_OUTPUT_DIR));
    ASSERT_TRUE(window.grab().save(output.filePath("main_window.png")));
    // The transcript column in night mode.
    m_settings.settings().setBool(QStringLiteral("transcriptNightMode"), true);
    test::runEventLoopFor(std::chrono::milliseconds(50));
    ASSERT_TRUE(window.grab().save(output.filePath("main_window_night.png")));
    m_settings.settings().setBool(QStringLiteral("transcriptNightMode"), false);
    QMenu *exportMenu = window.topBar()->exportMenu();
    exportMenu->popup(window.topBar()->exportButton()->mapToGlobal(QPoint(0, 0)));
    test::runEventLoopFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(exportMenu->grab().save(
        QDir(QStringLiteral(VELLORA_TEST_OUTPUT_DIR)).filePath("export_menu.png")));
    exportMenu->hide();
    EXPECT_EQ(window.topBar()->projectNameLabel()->text(), QStringLiteral("Talk"));
    EXPECT_TRUE(window.topBar()->durationsPill()->isVisible());
    EXPECT_EQ(window.sidebar()->rows().size(), 2);
}

TEST_F(MainWindowTest, RendersTheControlsTabsAndTheProgressCard)
{
    const QString video = test::makeVideo(path("Interview.mp4"), 4.0);
    ASSERT_FALSE(video.isEmpty());
    loadMedia({mediaRecord("Interview.mp4", test::ffprobeDuration(video), true)});
    m_viewModel->setAccountKeyStore(std::make_unique<AccountKeyStore>(
        m_settings.settings(),
        QStringLiteral("com.vellora.app.test.") + QUuid::createUuid().toString(QUuid::Id128)));
    m_viewModel->editSession().document().setSilenceRegions(
        {SilenceRegion{QUuid::createUuid(), 1.0, 1.8}});
    m_viewModel->editSession().document().setAiEditRegions(
        {{QUuid::createUuid(), 2.0, 2.5, "Manual cut", 1.0}});
    const QDir output(QStringLiteral(VELLORA_TEST_OUTPUT_DIR));
    {
        MainWindow window(*m_viewModel);
        window.resize(1400, 860);
        window.show();
        auto *strip = static_cast<ControlsView *>(window.controlsStrip());
        test::runEventLoopFor(std::chrono::milliseconds(100));
        ASSERT_TRUE(window.grab().save(output.filePath("controls_premium_signed_out.png")));
        strip->selectTab(QStringLiteral("free"));
        test::runEventLoopFor(std::chrono::milliseconds(100));
        ASSERT_TRUE(window.grab().save(output.filePath("controls_free.png")));
    }
    ASSERT_TRUE(m_viewModel->accountKeyStore().setApiKey(QStringLiteral("vk_live_window_0123")));
    ASSERT_TRUE(m_viewModel->accountKeyStore().setUserEmail(QStringLiteral("ada@example.org")));
    MainWindow window(*m_viewModel);
    window.resize(1400, 860);
    window.show();
    test::runEventLoopFor(std::chrono::milliseconds(100));
    ASSERT_TRUE(window.grab().save(output.filePath("controls_premium_signed_in.png")));
    // The progress card over the blurred window.
    m_viewModel->transcriptionService().setShowTranscriptionModal(true);
    m_viewModel->transcriptionService().confirmTranscription();
    test::runEventLoopFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(window.modalLayer()->isModalUp());
    ASSERT_TRUE(window.grab().save(output.filePath("transcription_card.png")));
    m_viewModel->transcriptionService().setShowTranscriptionModal(false);
    m_viewModel->transcriptionService().setTranscriptionConfirmed(false);
    m_viewModel->accountKeyStore().clear();
}

// At the default size and at the smallest the window allows, each tab of the controls strip,
// signed out and signed in, shows every control whole: nothing scrolls, nothing lies outside
// what is shown, no text or button is squeezed below its size; the top bar's neither. The
// pictures are kept for a look.
TEST_F(MainWindowTest, ControlsStripFitsWithoutScrollingAtTheDefaultAndTheSmallestSize)
{
    loadMedia({mediaRecord("Interview.mp4", 60, true)});
    m_viewModel->editSession().document().setSilenceRegions(
        {SilenceRegion{QUuid::createUuid(), 1.0, 1.8}});
    m_viewModel->editSession().document().setAiEditRegions(
        {{QUuid::createUuid(), 2.0, 2.5, "Manual cut", 1.0}});
    m_viewModel->setAccountKeyStore(std::make_unique<AccountKeyStore>(
        m_settings.settings(),
        QStringLiteral("com.vellora.app.test.") + QUuid::createUuid().toString(QUuid::Id128)));
    const QDir output(QStringLiteral(VELLORA_TEST_OUTPUT_DIR));
    for (const bool signedIn : {false, true}) {
        if (signedIn) {
            ASSERT_TRUE(m_viewModel->accountKeyStore().setApiKey(QStringLiteral("vk_live_0123")));
        }
        for (const QSize size :
             {QSize(MainWindow::kMinimumWidth, MainWindow::kMinimumHeight), QSize(1280, 800)}) {
            MainWindow window(*m_viewModel);
            window.resize(size);
            window.show();
            auto *strip = static_cast<ControlsView *>(window.controlsStrip());
            for (const char *tab : {"premium", "free"}) {
                const QString what =
                    QStringLiteral("%1 %2 %3x%4")
                        .arg(QLatin1String(tab),
                             signedIn ? QStringLiteral("signed-in") : QStringLiteral("signed-out"))
                        .arg(size.width())
                        .arg(size.height());
                SCOPED_TRACE(what.toStdString());
                strip->selectTab(QString::fromLatin1(tab));
                ASSERT_EQ(window.size(), size);
                QScrollArea *scroller = strip->panelScroller();
                const auto problems = [&] {
                    QStringList found = faults(*strip->panel(), *scroller->viewport());
                    if (scroller->horizontalScrollBar()->maximum() > 0)
                        found << QStringLiteral("the strip scrolls sideways");
                    if (scroller->verticalScrollBar()->maximum() > 0)
                        found << QStringLiteral("the strip scrolls up and down");
                    // The bar above keeps its controls whole too.
                    found += faults(*window.topBar(), *window.topBar());
                    return found;
                };
                // Layouts settle over a few turns of the event loop once the window shows.
                test::waitUntil([&] { return problems().isEmpty(); });
                EXPECT_EQ(problems().join("; ").toStdString(), "");
                EXPECT_TRUE(window.grab().save(
                    output.filePath(QStringLiteral("controls %1.png").arg(what))));
            }
        }
    }
    m_viewModel->accountKeyStore().clear();
}

// At the smallest window a ten-minute project's timeline summary shows whole: every text at its
// full width, and the zoom controls side by side, none over another.
TEST_F(MainWindowTest, TimelineSummaryShowsWholeAtTheSmallestSize)
{
    loadMedia({mediaRecord("Talk.mp4", 600, true)});
    QList<RepetitionRegion> cuts;
    for (int i = 0; i < 153; ++i)
        cuts.append({QUuid::createUuid(), 2 + i * 3.85, 2.6 + i * 3.85, "Manual cut", 1.0});
    m_viewModel->editSession().document().setAiEditRegions(cuts);
    m_viewModel->editSession().tables().calculateEditedDuration();

    MainWindow window(*m_viewModel);
    window.resize(MainWindow::kMinimumWidth, MainWindow::kMinimumHeight);
    window.show();
    auto *bar = window.timelineSlot()->findChild<QWidget *>("timelineSummaryBar");
    ASSERT_NE(bar, nullptr);
    const auto problems = [&] {
        QStringList found = faults(*bar, *bar);
        QList<QWidget *> shown;
        for (QWidget *widget : bar->findChildren<QWidget *>()) {
            if (widget->isVisibleTo(bar))
                shown << widget;
        }
        for (QWidget *one : shown) {
            for (QWidget *other : shown) {
                if (one < other && one->geometry().intersects(other->geometry()))
                    found << QStringLiteral("%1 lies over %2")
                                 .arg(one->objectName(), other->objectName());
            }
        }
        return found;
    };
    test::waitUntil([&] { return problems().isEmpty(); });
    EXPECT_EQ(problems().join("; ").toStdString(), "");
    EXPECT_TRUE(window.grab().save(
        QDir(QStringLiteral(VELLORA_TEST_OUTPUT_DIR)).filePath("timeline_summary_smallest.png")));
}

// At the smallest window the transcript's footer shows every word of its hints.
TEST_F(MainWindowTest, TranscriptFooterHintsShowWholeAtTheSmallestSize)
{
    loadMedia({mediaRecord("Talk.mp4", 30, true)});
    m_viewModel->editSession().document().setTranscriptions(
        {{m_viewModel->media().mediaFiles()[0].id,
          {{QUuid::createUuid(), QStringLiteral("Hello"), 0.5, 0.9}}}});
    MainWindow window(*m_viewModel);
    window.resize(MainWindow::kMinimumWidth, MainWindow::kMinimumHeight);
    window.show();
    auto *column = static_cast<TranscriptColumn *>(window.transcriptColumnSlot());
    ASSERT_TRUE(test::waitUntil([&] { return column->footer()->isVisible(); }));
    const auto problems = [&] {
        QStringList found = faults(*column->footer(), *column);
        if (column->footer()->findChildren<QLabel *>().size() < 3)
            found << QStringLiteral("the hints are missing");
        return found;
    };
    test::waitUntil([&] { return problems().isEmpty(); });
    EXPECT_EQ(problems().join("; ").toStdString(), "");
    EXPECT_TRUE(window.grab().save(
        QDir(QStringLiteral(VELLORA_TEST_OUTPUT_DIR)).filePath("transcript_footer_smallest.png")));
}

// Every stop of the Tab key, round the whole window with a project open and listed in the sidebar,
// shows where it is: somewhere the control's focused look stands out from its unfocused one by
// 3:1 at least, as a ring does from what lies behind it, so that Space never acts on a control
// the user cannot see. So too while an export runs, while the notice of where a file went lies
// over the transcript's head, and while the notice of a failed autosave does: a control they
// cover is no Tab stop.
TEST_F(MainWindowTest, EveryTabStopShowsWhereTheFocusIs)
{
    // Long enough that the export still runs when the walk is done.
    ASSERT_FALSE(test::makeVideo(path("talk.mp4"), 600).isEmpty());
    loadMedia({mediaRecord("talk.mp4", 600, true)});
    QList<WordTimestamp> words;
    for (int i = 0; i < 10; ++i)
        words.append({QUuid::createUuid(), QStringLiteral("word"), i * 1.5, i * 1.5 + 0.8});
    m_viewModel->editSession().document().setTranscriptions(
        {{m_viewModel->media().mediaFiles()[0].id, words}});
    m_viewModel->editSession().document().setSilenceRegions(
        {SilenceRegion{QUuid::createUuid(), 1.0, 1.8}});
    // The projects folder outlives the test: the project leaves it with the test.
    const QString listed =
        QDir(ProjectStore::projectsDirectory().toLocalFile()).filePath("Talk.vellora");
    const auto unlist = qScopeGuard([&listed] { QFile::remove(listed); });
    m_viewModel->projectStore().saveProjectToURL(QUrl::fromLocalFile(listed), true);
    ASSERT_TRUE(test::waitForSaves(m_viewModel->projectStore()));
    ASSERT_EQ(m_viewModel->project().recentProjects().size(), 1);
    MainWindow window(*m_viewModel);
    window.resize(1280, 800);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(test::waitUntil([&] { return window.isActiveWindow(); }));
    settle();

    QStringList unmarked;
    // Walks every Tab stop once round; returns the stops.
    const auto walk = [&](const QString &state) {
        QList<QWidget *> stops;
        for (int press = 0; press < 80; ++press) {
            QWidget *from = QApplication::focusWidget();
            QTest::keyClick(from ? from : &window, Qt::Key_Tab);
            settle();
            QWidget *focus = QApplication::focusWidget();
            if (!focus) {
                unmarked << QStringLiteral("%1, press %2: no control has the focus")
                                .arg(state)
                                .arg(press + 1);
                continue;
            }
            if (stops.contains(focus))
                break;
            stops << focus;
            const auto *button = qobject_cast<QAbstractButton *>(focus);
            const QString name =
                QStringLiteral("%1: %2 \"%3\" (%4)")
                    .arg(state, QString::fromLatin1(focus->metaObject()->className()),
                         button ? button->text() : QString(), focus->objectName());
            if (!focus->isVisible()) {
                unmarked << name + QStringLiteral(" is hidden");
                continue;
            }
            // The control with a margin for a ring drawn round it.
            const QRect area =
                QRect(focus->mapTo(&window, QPoint(0, 0)), focus->size()).adjusted(-4, -4, 4, 4);
            const QImage focused = window.grab(area).toImage();
            focus->clearFocus();
            settle();
            const QImage unfocused = window.grab(area).toImage();
            focus->setFocus(Qt::TabFocusReason);
            settle();
            const double change = test::strongestContrast(focused, unfocused);
            if (change < 3.0)
                unmarked << name +
                                QStringLiteral(" shows its focus at %1:1").arg(change, 0, 'f', 2);
        }
        EXPECT_GT(stops.size(), 10) << state.toStdString();
        return stops;
    };

    auto *strip = static_cast<ControlsView *>(window.controlsStrip());
    for (const char *tab : {"premium", "free"}) {
        strip->selectTab(QString::fromLatin1(tab));
        settle();
        walk(QStringLiteral("%1 tab").arg(QLatin1String(tab)));
    }

    m_desktop.savePanelAnswers.enqueue(QUrl::fromLocalFile(path("out.mp4")));
    m_viewModel->exportService().exportVideo();
    ASSERT_TRUE(m_viewModel->exportService().isExportingMedia());
    settle();
    EXPECT_TRUE(walk(QStringLiteral("an export running"))
                    .contains(window.exportProgress()->findChild<QPushButton *>("exportStop")));
    m_viewModel->exportService().stopMediaExportsQuietly();
    ASSERT_TRUE(test::waitUntil([&] { return !m_viewModel->exportService().isExportingMedia(); }));

    QtDesktopServices desktop(QStringLiteral("org.vellora.test.NoFileManager"));
    desktop.setMainWindow(&window);
    desktop.revealInFileManager(QUrl::fromLocalFile(path("out.mp4")));
    FileLocationNotice *notice = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        notice = window.findChild<FileLocationNotice *>();
        return notice && notice->isVisible();
    }));
    settle();
    const QList<QWidget *> withNotice = walk(QStringLiteral("the file's location shown"));
    EXPECT_TRUE(withNotice.contains(notice->copyButton()));
    EXPECT_TRUE(withNotice.contains(notice->closeButton()));
    notice->closeButton()->click();

    test::ReadOnlyFolder readOnly(listed);
    m_viewModel->editSession().document().setCutBufferFramesAfter(3);
    m_viewModel->projectStore().setHasUnsavedChanges(true);
    m_viewModel->projectStore().runPendingAutosaveNow();
    ASSERT_TRUE(test::waitForSaves(m_viewModel->projectStore()));
    auto *saveNotice = window.findChild<SaveNotice *>();
    ASSERT_TRUE(saveNotice && saveNotice->isVisible());
    settle();
    EXPECT_TRUE(
        walk(QStringLiteral("the failed autosave shown")).contains(saveNotice->saveAsButton()));

    EXPECT_EQ(unmarked.join(QLatin1Char('\n')).toStdString(), "");
}

// Without a file manager, the notice of where a file went lies over the transcript's head: the
// controls strip and the export progress at the transcript's foot stay uncovered.
TEST_F(MainWindowTest, TheFileLocationNoticeLiesOverTheTranscriptsHead)
{
    MainWindow window(*m_viewModel);
    window.resize(1280, 800);
    window.show();
    settle();
    QtDesktopServices desktop(QStringLiteral("org.vellora.test.NoFileManager"));
    desktop.setMainWindow(&window);
    desktop.revealInFileManager(QUrl::fromLocalFile(path("edited_video.mp4")));
    FileLocationNotice *notice = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        notice = window.findChild<FileLocationNotice *>();
        return notice && notice->isVisible();
    }));
    const auto place = [&](QWidget *widget) {
        return QRect(widget->mapTo(&window, QPoint(0, 0)), widget->size());
    };
    const QRect transcript = place(window.transcriptColumnSlot());
    EXPECT_EQ(place(notice).top(), transcript.top());
    EXPECT_EQ(place(notice).width(), transcript.width());
    EXPECT_TRUE(transcript.contains(place(notice)));
    EXPECT_FALSE(place(notice).intersects(place(window.controlsStrip())));
}

TEST_F(MainWindowTest, AcceptsDragsThatCarryVideoOrAudio)
{
    const QString video = test::makeVideo(path("clip.mp4"), 1.0);
    const QString audio = test::makeTone(path("voice.m4a"), 1.0);
    QFile text(path("notes.txt"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not media");
    text.close();
    const QUrl videoUrl = QUrl::fromLocalFile(video);
    const QUrl audioUrl = QUrl::fromLocalFile(audio);
    const QUrl textUrl = QUrl::fromLocalFile(path("notes.txt"));

    struct Case
    {
        const char *name;
        QList<QUrl> urls;
        bool accepted;
    };
    const Case cases[] = {
        {"video, audio and text", {videoUrl, audioUrl, textUrl}, true},
        {"audio alone", {audioUrl}, true},
        {"text alone", {textUrl}, false},
        {"a web address of a video", {QUrl("https://example.com/clip.mp4")}, false},
        {"nothing", {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QMimeData data;
        data.setUrls(c.urls);
        EXPECT_EQ(carriesMedia(data), c.accepted);
    }
}

TEST_F(MainWindowTest, DropIsAcceptedAndImportsTheVideoAndAudioFiles)
{
    const QString video = test::makeVideo(path("clip.mp4"), 1.0);
    const QString audio = test::makeTone(path("voice.m4a"), 1.0);
    QFile text(path("notes.txt"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not media");
    text.close();

    MainWindow window(*m_viewModel);
    window.show();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(video), QUrl::fromLocalFile(audio),
                  QUrl::fromLocalFile(path("notes.txt"))});
    const QPointF centre = QRectF(window.rect()).center();
    QDragEnterEvent enter(centre.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(centre, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &drop);
    EXPECT_TRUE(drop.isAccepted());

    ASSERT_TRUE(test::waitUntil([&] { return m_viewModel->media().mediaFiles().size() == 2; }));
    QStringList names;
    for (const MediaFile &file : m_viewModel->media().mediaFiles())
        names << file.name;
    names.sort();
    EXPECT_EQ(names, (QStringList{"clip.mp4", "voice.m4a"}));
    // Like the panel's import, a drop ends with the files' loudness for their lanes' waves.
    ASSERT_TRUE(
        test::waitUntil([&] { return m_viewModel->media().audioAmplitudeData().size() == 2; }));
}

class ExportWindowTest : public ShellTest
{
protected:
    // Starts a video export of `seconds` of video into out.mp4.
    void startExport(double seconds)
    {
        // A long video takes a while to make: one made for an earlier case serves again.
        if (m_videoSeconds != seconds) {
            ASSERT_FALSE(test::makeVideo(path("talk.mp4"), seconds).isEmpty());
            m_videoSeconds = seconds;
        }
        loadMedia({mediaRecord("talk.mp4", seconds, true)});
        m_viewModel->projectStore().setHasUnsavedChanges(false);
        m_desktop.savePanelAnswers.enqueue(QUrl::fromLocalFile(path("out.mp4")));
        m_viewModel->exportService().exportVideo();
        ASSERT_TRUE(m_viewModel->exportService().isExportingMedia());
    }
    bool exportOver()
    {
        return test::waitUntil([&] { return !m_viewModel->exportService().isExportingMedia(); },
                               std::chrono::seconds(120));
    }
    double m_videoSeconds = 0;
    // The files the export left in the folder besides its source.
    QStringList leftOver() const
    {
        QStringList names = QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden);
        names.removeAll("talk.mp4");
        return names;
    }
};

TEST_F(ExportWindowTest, ARunningExportShowsItsProgressAndStopEndsItWithoutAFile)
{
    MainWindow window(*m_viewModel);
    window.show();
    ExportProgressView *strip = window.exportProgress();
    EXPECT_FALSE(strip->isVisible());
    test::runEventLoopFor(std::chrono::milliseconds(50));
    const QList<QRect> panes = paneGeometry(window);
    startExport(600);
    EXPECT_TRUE(strip->isVisible());
    // The strip lies over the transcript's foot, whole, and moves no pane.
    test::runEventLoopFor(std::chrono::milliseconds(50));
    EXPECT_EQ(paneGeometry(window), panes);
    const QRect transcript(window.transcriptColumnSlot()->mapTo(&window, QPoint(0, 0)),
                           window.transcriptColumnSlot()->size());
    const QRect stripPlace(strip->mapTo(&window, QPoint(0, 0)), strip->size());
    EXPECT_EQ(stripPlace.bottom(), transcript.bottom());
    EXPECT_GE(strip->height(), strip->sizeHint().height());
    auto *bar = strip->findChild<QProgressBar *>("exportBar");
    auto *label = strip->findChild<QLabel *>("exportLabel");
    ASSERT_TRUE(bar && label);
    EXPECT_TRUE(label->text().contains(QString::fromUtf8("\u201cout.mp4\u201d")))
        << label->text().toStdString();
    ASSERT_TRUE(test::waitUntil([&] { return bar->value() > 0; }, std::chrono::seconds(60)));
    EXPECT_TRUE(label->text().endsWith(QStringLiteral("%1%").arg(bar->value() / 10)))
        << label->text().toStdString();

    strip->findChild<QPushButton *>("exportStop")->click();
    ASSERT_TRUE(exportOver());
    EXPECT_FALSE(strip->isVisible());
    EXPECT_TRUE(leftOver().isEmpty()) << leftOver().join(' ').toStdString();
    ASSERT_EQ(m_desktop.alerts.size(), 1);
    EXPECT_EQ(m_desktop.alerts[0].title, "Export Stopped");
    EXPECT_EQ(m_desktop.alerts[0].message,
              QString::fromUtf8("The export was stopped; \u201cout.mp4\u201d was not written."));
    EXPECT_TRUE(m_desktop.revealed.isEmpty());
}

// Closing while exports run asks first, in words that agree with how many run: waiting shows
// that the window will close and closes it once the files are written; stopping closes it at
// once and leaves no file, without a further word.
TEST_F(ExportWindowTest, ClosingDuringExportsAsksWhetherToWaitOrStop)
{
    struct Case
    {
        const char *name;
        int exports;
        int answer;
        double seconds;
        QStringList files;
        const char *message;
        const char *stopButton;
        const char *waiting;
    };
    const char *const one = "\u201cout.mp4\u201d is still being exported. Quitting now stops it, "
                            "and the file is not written.";
    const char *const two = "2 exports are still running. Quitting now stops them, and the files "
                            "are not written.";
    for (const Case &c :
         {Case{"wait",
               1,
               0,
               4,
               {"out.mp4"},
               one,
               "Stop Export and Quit",
               "Vellora quits when the export is done."},
          Case{"wait for two",
               2,
               0,
               4,
               {"out.m4a", "out.mp4"},
               two,
               "Stop Exports and Quit",
               "Vellora quits when the exports are done."},
          Case{"stop and quit", 1, 1, 600, {}, one, "Stop Export and Quit", nullptr},
          Case{"stop two and quit", 2, 1, 600, {}, two, "Stop Exports and Quit", nullptr}}) {
        SCOPED_TRACE(c.name);
        m_desktop.alerts.clear();
        m_desktop.holdAlertAnswers = false;
        MainWindow window(*m_viewModel);
        window.show();
        startExport(c.seconds);
        if (c.exports == 2) {
            m_desktop.savePanelAnswers.enqueue(QUrl::fromLocalFile(path("out.m4a")));
            m_viewModel->exportService().exportAudio();
            ASSERT_EQ(m_viewModel->exportService().mediaExports().size(), 2);
        }
        m_desktop.holdAlertAnswers = true;
        window.close();
        EXPECT_TRUE(window.isVisible());
        ASSERT_EQ(m_desktop.alerts.size(), 1);
        EXPECT_EQ(m_desktop.alerts[0].title, "Export in Progress");
        EXPECT_EQ(m_desktop.alerts[0].message, QString::fromUtf8(c.message));
        EXPECT_EQ(m_desktop.alerts[0].buttons,
                  QStringList({"Quit When Done", QString::fromUtf8(c.stopButton)}));
        // A second close while the question is open asks nothing more.
        window.close();
        ASSERT_EQ(m_desktop.heldAlertCompletions.size(), 1);
        auto *waiting = window.exportProgress()->findChild<QLabel *>("exportQuitWhenDone");
        ASSERT_NE(waiting, nullptr);
        EXPECT_FALSE(waiting->isVisible());
        // No turn of the event loop has passed since the exports started: they still run.
        ASSERT_TRUE(m_viewModel->exportService().isExportingMedia());
        m_desktop.heldAlertCompletions.takeFirst()(c.answer);
        if (c.waiting) {
            EXPECT_TRUE(waiting->isVisible());
            EXPECT_EQ(waiting->text(), QString::fromUtf8(c.waiting));
        }
        ASSERT_TRUE(exportOver());
        EXPECT_TRUE(test::waitUntil([&] { return !window.isVisible(); }));
        QStringList left = leftOver();
        left.sort();
        EXPECT_EQ(left, c.files);
        EXPECT_EQ(m_desktop.alerts.size(), 1);
        for (const QString &file : c.files)
            QFile::remove(path(file));
        m_desktop.revealed.clear();
    }
}

// Closing while an on-device transcription runs asks first: waiting closes the window once the
// words are in the transcript and saved with the project; stopping closes it at once without
// them.
TEST_F(MainWindowTest, ClosingDuringAnOnDeviceTranscriptionAsksWhetherToWaitOrStop)
{
    const QString speech = test::makeSpeech(path("hello.wav"), QStringLiteral("hello world"));
    ASSERT_FALSE(speech.isEmpty());
    m_desktop.openPanelAnswers.enqueue(QList<QUrl>{QUrl::fromLocalFile(speech)});
    m_viewModel->mediaLibrary().addFiles();
    // The file's bytes are read behind its listing, and their record is an edit to save: the
    // import ends first, so the saves below are the transcription's own.
    ASSERT_TRUE(test::waitUntil([&] {
        return !m_viewModel->media().mediaFiles().isEmpty() &&
               !m_viewModel->mediaLibrary().isImporting();
    }));
    ASSERT_TRUE(test::waitForSaves(m_viewModel->projectStore()));
    const auto words = [&] {
        qsizetype count = 0;
        for (const QList<WordTimestamp> &list : m_viewModel->transcripts().transcriptions())
            count += list.size();
        return count;
    };
    struct Case
    {
        const char *name;
        int answer;
        bool wordsLand;
    };
    for (const Case &c : {Case{"stop and quit", 1, false}, Case{"quit when done", 0, true}}) {
        SCOPED_TRACE(c.name);
        m_desktop.alerts.clear();
        m_desktop.holdAlertAnswers = false;
        m_viewModel->projectStore().setHasUnsavedChanges(false);
        MainWindow window(*m_viewModel);
        window.show();
        m_viewModel->transcriptionService().transcribeOnDevice();
        m_desktop.holdAlertAnswers = true;
        window.close();
        EXPECT_TRUE(window.isVisible());
        ASSERT_EQ(m_desktop.alerts.size(), 1);
        EXPECT_EQ(m_desktop.alerts[0].title, "Transcription in Progress");
        EXPECT_EQ(m_desktop.alerts[0].buttons,
                  QStringList({"Quit When Done", "Stop Transcription and Quit"}));
        // A second close while the question is open asks nothing more.
        window.close();
        ASSERT_EQ(m_desktop.heldAlertCompletions.size(), 1);
        // No turn of the event loop has passed since the run started: it still runs.
        ASSERT_TRUE(m_viewModel->transcriptionService().isTranscribingOnDevice());
        m_desktop.heldAlertCompletions.takeFirst()(c.answer);
        if (c.wordsLand) {
            EXPECT_TRUE(window.isVisible());
        }
        // Recognition is bound by the processor: on a loaded machine it takes long.
        EXPECT_TRUE(test::waitUntil([&] { return !window.isVisible(); }, std::chrono::minutes(25)));
        EXPECT_FALSE(m_viewModel->transcriptionService().isTranscribingOnDevice());
        EXPECT_EQ(words() > 0, c.wordsLand);
        // The words went to the project's file with the autosave that follows them.
        ASSERT_TRUE(test::waitForSaves(m_viewModel->projectStore()));
        EXPECT_FALSE(m_viewModel->project().hasUnsavedChanges());
        EXPECT_EQ(m_desktop.alerts.size(), 1);
    }
}

// Quitting writes what is pending instead of losing it.
TEST_F(MainWindowTest, ClosingTheWindowRunsThePendingAutosave)
{
    const QString video = test::makeVideo(path("clip.mp4"), 1.0);
    ASSERT_FALSE(video.isEmpty());
    loadMedia({mediaRecord("clip.mp4", 1.0, true)});
    const QUrl project = QUrl::fromLocalFile(path("Talk.vellora"));
    m_viewModel->projectStore().saveProjectToURL(project, false);
    ASSERT_TRUE(test::waitForSaves(m_viewModel->projectStore()));
    const RepetitionRegion cut{QUuid::createUuid(), 0.2, 0.4, QStringLiteral("Manual cut"), 1};
    m_viewModel->editSession().document().setAiEditRegions({cut});
    m_viewModel->projectStore().setHasUnsavedChanges(true);

    MainWindow window(*m_viewModel);
    window.show();
    window.menus()->quit->trigger();
    // The window closes once the file holds the edit.
    EXPECT_TRUE(test::waitUntil([&] { return !window.isVisible(); }));
    EXPECT_FALSE(m_viewModel->project().hasUnsavedChanges());
    QFile written(project.toLocalFile());
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_TRUE(
        written.readAll().contains(cut.id.toString(QUuid::WithoutBraces).toUpper().toUtf8()));
}

// When the autosave cannot write (a read-only folder), closing asks what to do with the edit.
TEST_F(MainWindowTest, ClosingAfterAFailedAutosaveAsksAndCancelKeepsTheWindow)
{
    loadMedia({mediaRecord("clip.mp4", 1.0, true)});
    const QUrl project = QUrl::fromLocalFile(path("Talk.vellora"));
    m_viewModel->projectStore().saveProjectToURL(project, false);
    ASSERT_TRUE(test::waitForSaves(m_viewModel->projectStore()));
    test::ReadOnlyFolder readOnly(project.toLocalFile());
    m_viewModel->editSession().document().setCutBufferFramesAfter(3);
    m_viewModel->projectStore().setHasUnsavedChanges(true);

    MainWindow window(*m_viewModel);
    window.show();
    m_desktop.alertAnswers.enqueue(2);
    window.menus()->quit->trigger();
    ASSERT_TRUE(test::waitForSaves(m_viewModel->projectStore()));
    ASSERT_EQ(m_desktop.alerts.size(), 1);
    EXPECT_EQ(m_desktop.alerts[0].title, "Unsaved Changes");
    EXPECT_EQ(m_desktop.alerts[0].message,
              "Do you want to save your current project before quitting?");
    EXPECT_EQ(m_desktop.alerts[0].buttons, QStringList({"Save", "Don't Save", "Cancel"}));
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(m_viewModel->project().currentProjectPath(), project);
    EXPECT_TRUE(m_viewModel->project().hasUnsavedChanges());

    // The window waits for the answer, and closes when it comes.
    m_desktop.holdAlertAnswers = true;
    window.close();
    EXPECT_TRUE(window.isVisible());
    ASSERT_EQ(m_desktop.heldAlertCompletions.size(), 1);
    m_desktop.heldAlertCompletions.takeFirst()(1);
    EXPECT_FALSE(window.isVisible());
}

// A failed autosave shows in the window at once, says why, and offers Save As; the notice goes
// once the edit is saved.
TEST_F(MainWindowTest, AFailedAutosaveShowsANoticeUntilTheEditIsSavedElsewhere)
{
    loadMedia({mediaRecord("clip.mp4", 1.0, true)});
    const QUrl project = QUrl::fromLocalFile(path("locked/Talk.vellora"));
    QDir().mkpath(path("locked"));
    m_viewModel->projectStore().saveProjectToURL(project, false);
    ASSERT_TRUE(test::waitForSaves(m_viewModel->projectStore()));

    MainWindow window(*m_viewModel);
    window.show();
    auto *notice = window.findChild<SaveNotice *>();
    ASSERT_TRUE(notice);
    EXPECT_FALSE(notice->isVisible());
    test::runEventLoopFor(std::chrono::milliseconds(50));
    const QList<QRect> panes = paneGeometry(window);

    test::ReadOnlyFolder readOnly(project.toLocalFile());
    m_viewModel->editSession().document().setCutBufferFramesAfter(3);
    m_viewModel->projectStore().setHasUnsavedChanges(true);
    m_viewModel->projectStore().runPendingAutosaveNow();
    ASSERT_TRUE(test::waitForSaves(m_viewModel->projectStore()));
    EXPECT_TRUE(notice->isVisible());
    // The notice lies over the transcript's head, whole, and moves no pane.
    test::runEventLoopFor(std::chrono::milliseconds(50));
    EXPECT_EQ(paneGeometry(window), panes);
    EXPECT_EQ(notice->mapTo(&window, QPoint(0, 0)),
              window.transcriptColumnSlot()->mapTo(&window, QPoint(0, 0)));
    EXPECT_GE(notice->height(), notice->heightForWidth(notice->width()));
    EXPECT_TRUE(notice->text().startsWith("Your changes are not saved. Could not "));
    EXPECT_TRUE(notice->text().contains("Talk.vellora")) << notice->text().toStdString();
    EXPECT_TRUE(m_desktop.alerts.isEmpty());

    const QUrl elsewhere = QUrl::fromLocalFile(path("Talk copy.vellora"));
    m_desktop.savePanelAnswers.enqueue(elsewhere);
    notice->saveAsButton()->click();
    ASSERT_TRUE(test::waitForSaves(m_viewModel->projectStore()));
    EXPECT_FALSE(notice->isVisible());
    EXPECT_EQ(m_viewModel->project().currentProjectPath(), elsewhere);
    EXPECT_FALSE(m_viewModel->project().hasUnsavedChanges());
}

// Runs in a child process whose D-Bus session bus accepts the connection and never answers, as
// a credential store stuck behind an unlock prompt does (see the test below). Quits a few
// seconds after importing a long recording, while its loudness is being read and the account's
// entries are being read from the store, and returns as a process ends.
TEST(Quitting, ChildProcess)
{
    if (qEnvironmentVariableIsEmpty("VELLORA_TEST_QUIT_CHILD"))
        GTEST_SKIP() << "runs only as the child of EveryJobStopsWithTheWindow";
    QTemporaryDir dir;
    const QString recording = test::makeTone(dir.filePath(QStringLiteral("Talk.m4a")), 960);
    ASSERT_FALSE(recording.isEmpty());
    test::LogCapture log;
    {
        test::ScriptedDesktopServices desktop;
        VelloraApp vellora(*qApp, &desktop);
        MainWindow &window = vellora.window();
        window.show();
        VelloraViewModel &model = vellora.viewModel();
        ASSERT_TRUE(test::waitForSaves(model.projectStore()));
        QObject context;
        model.accountKeyStore().withApiKey(&context, [](const std::optional<QString> &) {});
        model.accountKeyStore().withUserEmail(&context, [](const std::optional<QString> &) {});

        desktop.openPanelAnswers.enqueue(QList<QUrl>{QUrl::fromLocalFile(recording)});
        model.mediaLibrary().addFiles();
        ASSERT_TRUE(test::waitUntil([&] { return !model.media().mediaFiles().isEmpty(); }, 60s));
        ASSERT_TRUE(test::waitUntil([&] { return log.contains("Analyzing audio amplitude"); }));

        window.menus()->quit->trigger();
        ASSERT_TRUE(test::waitUntil([&] { return !window.isVisible(); }, 60s));
    }
    // Every job saw the stop: none was left running when its owner went.
    EXPECT_FALSE(log.contains(QStringLiteral("did not stop within")));
    EXPECT_FALSE(log.contains(QStringLiteral("Audio amplitude analysis complete")));
    std::fflush(stdout);
}

// The process ends with its window: a job left running would hold the process at its exit,
// which waits for the thread pool, for as long as the store does not answer.
TEST(Quitting, EveryJobStopsWithTheWindow)
{
    const test::ChildRun child = test::runWithStuckSessionBus(
        QStringLiteral("Quitting.ChildProcess"), QStringLiteral("VELLORA_TEST_QUIT_CHILD"), 120s);
    ASSERT_TRUE(child.ended) << "the process outlived its window\n" << child.output.constData();
    EXPECT_TRUE(child.exitedNormally) << child.output.constData();
    EXPECT_EQ(child.exitCode, 0) << child.output.constData();
}

constexpr char kTerminatedChild[] = "VELLORA_TEST_TERMINATED_PROJECT";
// How the autosave before the signal went: written ("" ), failed with its folder writable again
// since ("mended"), failed and failing still ("failing"), or failed with the question of Quit
// about the unsaved changes open ("asked").
constexpr char kAutosaveFailure[] = "VELLORA_TEST_AUTOSAVE_FAILURE";
constexpr char kRestartedChild[] = "VELLORA_TEST_RESTARTED";
// The home folder the program runs in, its own and its next start's: the settings, the projects
// folder and the recovery copies.
constexpr char kChildHome[] = "VELLORA_TEST_CHILD_HOME";

// The program, started as its entry point starts it, with an edit not yet written to its
// project when the system asks it to end; it ends as the entry point does, with the code its
// event loop returned.
TEST(Quitting, TerminatedChildProcess)
{
    if (qEnvironmentVariableIsEmpty(kTerminatedChild))
        GTEST_SKIP() << "runs only as the child of ASignalToEndSavesTheEditOrKeepsARecoveryCopy";
    qputenv("HOME", qgetenv(kChildHome));
    const QString project = qEnvironmentVariable(kTerminatedChild);
    const QString failure = qEnvironmentVariable(kAutosaveFailure);
    // Beside the project, so that the next start finds it too.
    const QString recording =
        test::makeTone(QFileInfo(project).dir().filePath(QStringLiteral("Talk.m4a")), 10);
    ASSERT_FALSE(recording.isEmpty());
    int code = -1;
    {
        test::ScriptedDesktopServices desktop;
        VelloraApp vellora(*qApp, &desktop);
        vellora.quitOnTerminationSignals();
        vellora.window().show();
        VelloraViewModel &model = vellora.viewModel();
        desktop.openPanelAnswers.enqueue(QList<QUrl>{QUrl::fromLocalFile(recording)});
        model.mediaLibrary().addFiles();
        ASSERT_TRUE(test::waitUntil([&] { return !model.media().mediaFiles().isEmpty(); }, 60s));
        ASSERT_TRUE(test::waitForSaves(model.projectStore()));
        model.projectStore().saveProjectToURL(QUrl::fromLocalFile(project), false);
        ASSERT_TRUE(test::waitForSaves(model.projectStore()));
        std::optional<test::ReadOnlyFolder> unwritable;
        if (!failure.isEmpty())
            unwritable.emplace(project);
        model.editSession().document().setCutBufferFramesAfter(7);
        if (!failure.isEmpty()) {
            model.projectStore().runPendingAutosaveNow();
            ASSERT_TRUE(test::waitForSaves(model.projectStore()));
            ASSERT_FALSE(model.project().saveProblem().isEmpty());
            ASSERT_FALSE(model.projectStore().isAutosavePending());
        }
        if (failure == QLatin1String("mended"))
            unwritable.reset();
        if (failure == QLatin1String("asked")) {
            desktop.holdAlertAnswers = true;
            vellora.window().menus()->quit->trigger();
            ASSERT_TRUE(test::waitUntil([&] {
                return !desktop.alerts.isEmpty() &&
                       desktop.alerts.last().title == "Unsaved Changes";
            }));
        }
        ASSERT_TRUE(model.project().hasUnsavedChanges());
        std::printf("READY\n");
        std::fflush(stdout);
        code = QApplication::exec();
    }
    std::fflush(stdout);
    std::_Exit(code);
}

// The program started again after an edit was kept in a recovery copy: it offers the copy, and
// restored, the copy opens from the projects folder.
TEST(Quitting, RestartedChildProcess)
{
    if (qEnvironmentVariableIsEmpty(kRestartedChild))
        GTEST_SKIP() << "runs only as the child of ASignalToEndSavesTheEditOrKeepsARecoveryCopy";
    qputenv("HOME", qgetenv(kChildHome));
    test::ScriptedDesktopServices desktop;
    desktop.alertAnswers.enqueue(0);
    VelloraApp vellora(*qApp, &desktop);
    VelloraViewModel &model = vellora.viewModel();
    const QString restored = QDir(ProjectStore::projectsDirectory().toLocalFile())
                                 .filePath(QStringLiteral("Talk (recovered).vellora"));
    ASSERT_TRUE(test::waitUntil([&] {
        return model.project().currentProjectPath() == QUrl::fromLocalFile(restored) &&
               !model.projectStore().isOpening();
    })) << (desktop.alerts.isEmpty() ? "no alert" : desktop.alerts.last().message.toStdString());
    ASSERT_FALSE(desktop.alerts.isEmpty());
    EXPECT_EQ(desktop.alerts.first().title, "Recovered Changes");
    EXPECT_EQ(desktop.alerts.first().buttons, QStringList({"Restore and Open", "Not Now"}));
    EXPECT_EQ(model.cuts().cutBufferFramesAfter(), 7);
    EXPECT_FALSE(model.project().hasUnsavedChanges());
}

// The project files under `folder`, at any depth.
QStringList projectFilesUnder(const QString &folder)
{
    QStringList files;
    QDirIterator it(folder, {QStringLiteral("*.vellora")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    return files;
}

qint64 framesAfterIn(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    return QJsonDocument::fromJson(file.readAll())
        .object()
        .value(QStringLiteral("cutBufferFramesAfter"))
        .toInteger(-1);
}

// SIGTERM ends the program as Quit does, without a question nobody is there to answer: the edit
// not yet written is in the project file when the process has ended, whether or not an autosave
// failed before, and the process ends normally. Where the file still cannot be written, the edit
// is in a recovery copy, the process ends with a failure, and the next start offers the copy.
TEST(Quitting, ASignalToEndSavesTheEditOrKeepsARecoveryCopy)
{
    struct Case
    {
        const char *failure;
        bool inProjectFile;
    };
    for (const Case &c :
         {Case{"", true}, Case{"mended", true}, Case{"failing", false}, Case{"asked", false}}) {
        SCOPED_TRACE(*c.failure ? c.failure : "no failure");
        QTemporaryDir dir;
        const QString project = dir.filePath(QStringLiteral("Talk.vellora"));
        const QString home = dir.filePath(QStringLiteral("home"));
        const QString temporary = dir.filePath(QStringLiteral("tmp"));
        ASSERT_TRUE(QDir().mkpath(home) && QDir().mkpath(temporary));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QLatin1String(kChildHome), home);
        // What the child leaves behind, ending as the program does, goes with this folder.
        env.insert(QStringLiteral("TMPDIR"), temporary);
        env.insert(QLatin1String(kTerminatedChild), project);
        env.insert(QLatin1String(kAutosaveFailure), QLatin1String(c.failure));
        QProcess child;
        test::startChildTest(child, QStringLiteral("Quitting.TerminatedChildProcess"), env);
        QByteArray output;
        ASSERT_TRUE(test::readChildUntil(child, output, "READY")) << output.constData();
        ASSERT_EQ(::kill(pid_t(child.processId()), SIGTERM), 0);
        ASSERT_TRUE(child.waitForFinished(120'000));
        output += child.readAll();
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.constData();
        const QStringList copies = projectFilesUnder(home + QStringLiteral("/.local/share"));
        if (c.inProjectFile) {
            EXPECT_EQ(child.exitCode(), 0) << output.constData();
            EXPECT_EQ(framesAfterIn(project), 7);
            EXPECT_TRUE(copies.isEmpty()) << copies.join(' ').toStdString();
            continue;
        }
        EXPECT_NE(child.exitCode(), 0) << output.constData();
        EXPECT_EQ(framesAfterIn(project), 0);
        ASSERT_EQ(copies.size(), 1) << output.constData();
        EXPECT_EQ(QFileInfo(copies[0]).fileName(), "Talk.vellora");
        EXPECT_EQ(framesAfterIn(copies[0]), 7);

        env.remove(QLatin1String(kTerminatedChild));
        env.insert(QLatin1String(kRestartedChild), QStringLiteral("1"));
        QProcess restart;
        test::startChildTest(restart, QStringLiteral("Quitting.RestartedChildProcess"), env);
        ASSERT_TRUE(restart.waitForFinished(120'000));
        const QByteArray restartOutput = restart.readAll();
        EXPECT_EQ(restart.exitCode(), 0) << restartOutput.constData();
        EXPECT_TRUE(restartOutput.contains("[  PASSED  ] 1 test")) << restartOutput.constData();
        EXPECT_TRUE(projectFilesUnder(home + QStringLiteral("/.local/share")).isEmpty());
    }
}

} // namespace
} // namespace vellora
