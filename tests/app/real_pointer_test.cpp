// The window's clicks and drags driven through the X server, as a hand on the mouse drives them:
// Qt delivers what the server sends in its own order and with its own stamps.

#include "app/controls_view.h"
#include "app/file_list_view.h"
#include "app/free_controls_view.h"
#include "app/main_window.h"
#include "app/project_row.h"
#include "editor/simple_timeline.h"
#include "editor/timeline_track.h"
#include "model/cut_state.h"
#include "model/edit_session.h"
#include "project/project_store.h"
#include "shell_fixture.h"
#include "support/project_save_wait.h"
#include "support/x_pointer.h"
#include "transcript_fixture.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QVBoxLayout>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <xcb/xcb.h>

namespace vellora {
namespace {

using test::ShellTest;

class RealPointerTest : public ShellTest
{
protected:
    void SetUp() override
    {
        if (QGuiApplication::platformName() != QStringLiteral("xcb") || !m_pointer.isReady())
            GTEST_SKIP() << "needs an X server with its test extension";
    }

    // Shows the window and waits until the X server maps it.
    void showWindow(MainWindow &window)
    {
        window.resize(1280, 800);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        settle();
    }

    // Saves the projects "First" and "Second" and lists both as recent.
    void saveTwoRecentProjects(QUrl &first, QUrl &second)
    {
        first = QUrl::fromLocalFile(path("First.vellora"));
        second = QUrl::fromLocalFile(path("Second.vellora"));
        ProjectStore &store = m_viewModel->projectStore();
        store.saveProjectToURL(second, false);
        store.saveProjectToURL(first, false);
        ASSERT_TRUE(test::waitForSaves(store));
        store.setRecentProjects({first, second});
    }

    // The row of `url` that the sidebar of `window` shows; null while none does.
    static ProjectRow *visibleRowOf(MainWindow &window, const QUrl &url)
    {
        ProjectRow *found = nullptr;
        for (ProjectRow *row : window.sidebar()->rows()) {
            if (row->projectUrl() == url && row->isVisible())
                found = row;
        }
        return found;
    }

    test::XPointer m_pointer;
};

// Counts the pointer's releases that reach a window: the X server's input has been delivered
// once its release has.
class ReleaseCounter : public QObject
{
public:
    ReleaseCounter() { QCoreApplication::instance()->installEventFilter(this); }
    int count() const { return m_count; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::MouseButtonRelease && watched->isWindowType())
            ++m_count;
        return false;
    }

private:
    int m_count = 0;
};

// A strip drawn after the view above it in the same frame: what it runs while it draws runs
// after the view has drawn and before the frame holding both reaches the screen, as when the
// main thread is held there.
class HoldingStrip : public QWidget
{
public:
    explicit HoldingStrip(QWidget *view) : m_view(view)
    {
        setFixedHeight(30);
        m_view->installEventFilter(this);
    }

    // Runs `run` while the strip draws in the first frame in which the view has drawn and
    // `ready` holds.
    void holdFrame(std::function<bool()> ready, std::function<void()> run)
    {
        m_ready = std::move(ready);
        m_run = std::move(run);
        m_viewDrawn = false;
        update();
    }
    bool held() const { return !m_run; }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            m_viewDrawn = true;
        return false;
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter(this).fillRect(rect(), Qt::darkGray);
        if (!m_run)
            return;
        if (std::exchange(m_viewDrawn, false) && m_ready()) {
            std::exchange(m_run, {})();
            return;
        }
        // Drawn in every frame until then, after the view.
        QMetaObject::invokeMethod(this, qOverload<>(&QWidget::update), Qt::QueuedConnection);
    }

private:
    QWidget *m_view;
    std::function<bool()> m_ready;
    std::function<void()> m_run;
    bool m_viewDrawn = false;
};

// A view over the state object with a holding strip under it, in a window of its own.
struct HeldWindow
{
    HeldWindow(QWidget *shownView, QWidget *drawn, QSize size = {900, 500})
        : view(shownView), strip(drawn)
    {
        auto *column = new QVBoxLayout(&window);
        column->addWidget(shownView);
        column->addWidget(&strip);
        window.resize(size);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    // The view belongs to the test.
    ~HeldWindow() { view->setParent(nullptr); }

    QWidget *view;
    QWidget window;
    HoldingStrip strip;
};

// Runs a step when the X server's first answer to a request sent after the hook was made, telling
// that a frame is on screen, reaches the program, before the program reads it: there, a frame
// handed over meanwhile asks again, as the next frames do while the main thread runs behind the
// server.
class FrameAnswerHook : public QAbstractNativeEventFilter
{
public:
    explicit FrameAnswerHook(std::function<void()> step) : m_step(std::move(step))
    {
        auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        m_connection = x11->connection();
        const char name[] = "_VELLORA_FRAME_SHOWN";
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, std::strlen(name), name), nullptr);
        m_atom = reply ? reply->atom : 0;
        std::free(reply);
        m_since = quint16(xcb_no_operation(m_connection).sequence);
        xcb_flush(m_connection);
        // Filters installed last run first: this one runs before the program's.
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~FrameAnswerHook() override { QCoreApplication::instance()->removeNativeEventFilter(this); }
    bool ran() const { return !m_step; }

    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        if (!m_step || type != "xcb_generic_event_t" ||
            (event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
            return false;
        const auto *notify = reinterpret_cast<const xcb_property_notify_event_t *>(event);
        if (notify->atom != m_atom || qint16(quint16(notify->sequence - m_since)) <= 0)
            return false;
        std::exchange(m_step, {})();
        return false;
    }

private:
    std::function<void()> m_step;
    xcb_connection_t *m_connection = nullptr;
    xcb_atom_t m_atom = 0;
    // Answers to requests sent before this one tell of earlier frames.
    quint16 m_since = 0;
};

class RealPointerViewTest : public test::TranscriptTest
{
protected:
    void SetUp() override
    {
        if (QGuiApplication::platformName() != QStringLiteral("xcb") || !m_pointer.isReady())
            GTEST_SKIP() << "needs an X server with its test extension";
    }

    // Waits until the X server's input sent so far, ending in `releases` releases, has been
    // delivered and handled.
    bool delivered(int releases)
    {
        return test::waitUntil([&] { return m_releases.count() >= releases; }) &&
               test::flushPostedEvents();
    }

    test::XPointer m_pointer;
    ReleaseCounter m_releases;
};

// A right click made on the opened project's transcript after the pane drew it, while the frame
// holding it had not reached the screen (the main thread held in between), was made on the
// transcript shown before: it is dropped, however long it then waits. One made once the frame
// is on screen cuts its word.
TEST_F(RealPointerViewTest, TranscriptInputMadeBeforeTheFrameReachedTheScreenIsDropped)
{
    QTemporaryDir folder;
    const QUrl first = test::writeProject(folder.filePath("first.vellora"), QUuid::createUuid(),
                                          10.0, makeWords({"alpha", "beta", "gamma", "delta"}));
    const QUrl second = test::writeProject(folder.filePath("second.vellora"), QUuid::createUuid(),
                                           10.0, makeWords({"one", "two", "three", "four"}));
    test::openAndWait(*m_viewModel, first);
    TranscriptEditor editor(*m_viewModel, m_viewModel->editSession());
    EditorTextView &view = *editor.textView();
    HeldWindow shown(&editor, view.viewport());
    settle();
    auto &pane = editor.coordinator();
    EditSession &edits = m_viewModel->editSession();

    QPoint onTwo;
    QUuid two;
    const auto rightClickOnTwo = [&] {
        const auto &word = pane.words().at(1);
        two = word.id;
        onTwo = view.viewport()->mapToGlobal(
            view.textAreas(word.location, word.length).value(0).center());
        m_pointer.click(onTwo, 3);
        m_pointer.sync();
    };
    // Once the pane has drawn the second project's words; the hand still sees the first's.
    shown.strip.holdFrame(
        [&] { return view.document()->toPlainText().startsWith(QStringLiteral("one")); },
        [&] {
            QThread::msleep(100);
            rightClickOnTwo();
        });
    m_viewModel->projectStore().loadProjectFromURL(second);
    ASSERT_TRUE(test::waitUntil([&] { return shown.strip.held(); }));
    ASSERT_TRUE(delivered(1));
    EXPECT_FALSE(edits.wordCuts().pendingTarget(two).has_value());
    EXPECT_FALSE(pane.isCut(two));

    ASSERT_TRUE(test::waitUntil([&] { return !pane.dropsInput(); }));
    m_pointer.click(onTwo, 3);
    m_pointer.sync();
    ASSERT_TRUE(delivered(2));
    EXPECT_EQ(edits.wordCuts().pendingTarget(two), true);
}

// The mark is the first frame that held the opened project's transcript: input made once the
// server told it was on screen applies to it, also when later frames were handed over before the
// program heard the answer and their answers come after the input.
TEST_F(RealPointerViewTest, TranscriptInputMadeAfterTheFirstFrameHoldingItShowedIsKept)
{
    QTemporaryDir folder;
    const QUrl first = test::writeProject(folder.filePath("first.vellora"), QUuid::createUuid(),
                                          10.0, makeWords({"alpha", "beta", "gamma", "delta"}));
    const QStringList words{"So", "Today", "we", "are", "talking", "about"};
    TranscriptEditor editor(*m_viewModel, m_viewModel->editSession());
    EditorTextView &view = *editor.textView();
    HeldWindow shown(&editor, view.viewport());
    shown.window.activateWindow();
    auto &pane = editor.coordinator();
    const auto onWord = [&](qsizetype index) {
        const auto &word = pane.words().at(index);
        return view.viewport()->mapToGlobal(
            view.textAreas(word.location, word.length).value(0).center());
    };

    struct Case
    {
        const char *name;
        // Made once the first frame is on screen, then later.
        std::function<void()> first;
        std::function<void()> then;
        int releases;
        QStringList cut;
    };
    const Case cases[] = {
        {"a right click on a word", [&] { m_pointer.click(onWord(2), 3); }, [] {}, 1, {"we"}},
        // The click sets where the selection starts: without it, the shift-click selects from
        // the text's start.
        {"a click, a shift-click 0.3 s later and Delete",
         [&] { m_pointer.click(onWord(1)); },
         [&] {
             QThread::msleep(300);
             m_pointer.pressKey(XK_Shift_L);
             m_pointer.click(onWord(4));
             m_pointer.releaseKey(XK_Shift_L);
             m_pointer.pressKey(XK_Delete);
             m_pointer.releaseKey(XK_Delete);
         },
         2,
         {"Today", "we", "are", "talking"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QUrl second =
            test::writeProject(folder.filePath(QStringLiteral("%1.vellora").arg(c.name)),
                               QUuid::createUuid(), 10.0, makeWords(words));
        test::openAndWait(*m_viewModel, first);
        ASSERT_TRUE(test::waitUntil([&] {
            return view.document()->toPlainText().startsWith(QStringLiteral("alpha")) &&
                   !pane.dropsInput();
        }));
        FrameAnswerHook hook([&] {
            // Made after the answer's time on the server's clock, which counts milliseconds.
            QThread::msleep(5);
            c.first();
            m_pointer.sync();
            // The next frame, handed over before the program reads the answer.
            shown.strip.update();
            QEvent frame(QEvent::UpdateRequest);
            QCoreApplication::sendEvent(&shown.window, &frame);
        });
        const int released = m_releases.count();
        m_viewModel->projectStore().loadProjectFromURL(second);
        ASSERT_TRUE(test::waitUntil([&] { return hook.ran(); }));
        c.then();
        m_pointer.sync();
        ASSERT_TRUE(delivered(released + c.releases));
        const auto cut = [&] {
            QStringList texts;
            for (qsizetype i = 0; i < pane.words().size(); ++i) {
                if (pane.isCut(pane.words().at(i).id))
                    texts.append(words.value(i));
            }
            return texts.join(' ').toStdString();
        };
        // The key follows the last release.
        test::waitUntil([&] { return cut() == c.cut.join(' ').toStdString(); });
        EXPECT_EQ(cut(), c.cut.join(' ').toStdString());
    }
}

// A drag on the timeline made while the previous project's timeline was on screen, delivered
// once the opened project's timeline has been drawn, moves no cut edge of the opened project. A
// drag made once the frame is on screen does.
TEST_F(RealPointerViewTest, TimelineInputMadeBeforeTheFrameReachedTheScreenIsDropped)
{
    QTemporaryDir folder;
    const QUrl first = test::writeProject(folder.filePath("first.vellora"), QUuid::createUuid(),
                                          10.0, makeWords({"alpha", "beta"}));
    const RepetitionRegion cut{QUuid::createUuid(), 2.0, 6.0, QStringLiteral("Manual cut"), 1};
    const QUrl second = test::writeProject(folder.filePath("second.vellora"), QUuid::createUuid(),
                                           10.0, makeWords({"one", "two"}), {cut});
    test::openAndWait(*m_viewModel, first);
    SimpleTimeline panel(*m_viewModel, m_viewModel->editSession(), m_viewModel->projectStore());
    TimelineTrack &track = *panel.track();
    HeldWindow shown(&panel, &track);
    settle();

    // The end handle of the second project's cut, and a drag of it 30 px to the right.
    const auto grab = [&] {
        return QPoint(qRound(track.xForTime(6.0)) - 3, TimelineTrack::kLaneAreaTop + 40);
    };
    const auto dragEndHandle = [&] {
        const QPoint from = track.mapToGlobal(grab());
        m_pointer.moveTo(from);
        m_pointer.press();
        for (int dx : {5, 15, 30})
            m_pointer.moveTo(from + QPoint(dx, 0));
        m_pointer.release();
        m_pointer.sync();
    };
    const auto cutEnd = [&] { return m_viewModel->cuts().aiEditRegions().value(0).endTime; };
    // Once the panel has drawn the second project's cut; the hand still sees the first's
    // timeline.
    shown.strip.holdFrame([&] { return track.handleAt(grab()).has_value(); }, dragEndHandle);
    m_viewModel->projectStore().loadProjectFromURL(second);
    ASSERT_TRUE(test::waitUntil([&] { return shown.strip.held(); }));
    ASSERT_TRUE(delivered(1));
    EXPECT_DOUBLE_EQ(cutEnd(), 6.0);

    ASSERT_TRUE(test::waitUntil([&] { return !track.inputGate().dropsInput(); }));
    dragEndHandle();
    ASSERT_TRUE(delivered(2));
    EXPECT_NEAR(cutEnd(), 6.0 + 30 / track.zoom(), 0.01);
}

// A click on a control made while the previous project's settings were on screen, delivered once
// the opened project's have been drawn, changes no setting of the opened project. One made once
// the frame is on screen does.
TEST_F(RealPointerViewTest, ControlsInputMadeBeforeTheFrameReachedTheScreenIsDropped)
{
    QTemporaryDir folder;
    const QUrl first = test::writeProject(folder.filePath("first.vellora"), QUuid::createUuid(),
                                          10.0, makeWords({"alpha", "beta"}));
    const QUuid secondId = QUuid::createUuid();
    const QUrl second = test::writeProject(folder.filePath("second.vellora"), secondId, 10.0,
                                           makeWords({"one", "two"}));
    test::openAndWait(*m_viewModel, first);
    ControlsView controls(*m_viewModel,
                          {m_viewModel->editSession(), m_viewModel->transcriptionService(),
                           m_viewModel->cloudService(), m_viewModel->exportService()});
    controls.selectTab(QStringLiteral("free"));
    // The strip at the window's width, all its controls in view.
    HeldWindow shown(&controls, &controls, {1500, 400});
    settle();
    auto *panel = qobject_cast<FreeControlsView *>(controls.panel());
    ASSERT_NE(panel, nullptr);

    // A click near the right end of the padding slider's groove.
    const auto clickSlider = [&] {
        QSlider *slider = panel->paddingAfterSlider();
        m_pointer.click(slider->mapToGlobal(QPoint(slider->width() - 4, slider->height() / 2)));
        m_pointer.sync();
    };
    const auto framesAfter = [&] { return m_viewModel->cuts().cutBufferFramesAfter(); };
    const qint64 before = framesAfter();
    shown.strip.holdFrame([&] { return m_viewModel->project().currentProjectId() == secondId; },
                          clickSlider);
    m_viewModel->projectStore().loadProjectFromURL(second);
    ASSERT_TRUE(test::waitUntil([&] { return shown.strip.held(); }));
    ASSERT_TRUE(delivered(1));
    EXPECT_EQ(framesAfter(), before);

    ASSERT_TRUE(test::waitUntil([&] { return !controls.inputGate().dropsInput(); }));
    clickSlider();
    ASSERT_TRUE(delivered(2));
    EXPECT_NE(framesAfter(), before);
}

// A click on a project's row opens the project, also when the hand moves on at once or clicks
// elsewhere right after the release: under a window manager, Qt hands such a release on at the
// later place. A press on the row released outside it opens nothing, whether the move off the row
// reached the server long before the release or together with it (the server then may stamp both
// alike).
TEST_F(RealPointerTest, ARowClickOpensItsProjectAndAReleaseOutsideItDoesNot)
{
    QUrl first;
    QUrl second;
    saveTwoRecentProjects(first, second);
    ASSERT_FALSE(HasFatalFailure());
    ProjectStore &store = m_viewModel->projectStore();

    MainWindow window(*m_viewModel);
    showWindow(window);
    ReleaseCounter releases;
    const QPoint elsewhere = window.mapToGlobal(QPoint(window.width() / 2, 20));
    QWidget *transcript = window.transcriptColumnSlot();
    const QPoint inTranscript = transcript->mapToGlobal(transcript->rect().center());

    struct Case
    {
        const char *name;
        // From a press on the row's centre, `inside`, to the last release.
        std::function<void(QPoint inside)> hand;
        int releases;
        bool opens;
    };
    const Case cases[] = {
        {"nothing follows", [&](QPoint) { m_pointer.release(); }, 1, true},
        {"a move away",
         [&](QPoint) {
             m_pointer.release();
             m_pointer.moveTo(elsewhere);
         },
         1, true},
        {"a shake, then a move away",
         [&](QPoint inside) {
             m_pointer.moveTo(inside + QPoint(3, 1));
             m_pointer.release();
             m_pointer.moveTo(elsewhere);
         },
         1, true},
        {"a left click elsewhere",
         [&](QPoint) {
             m_pointer.release();
             m_pointer.click(elsewhere, 1);
         },
         2, true},
        {"a right click elsewhere",
         [&](QPoint) {
             m_pointer.release();
             m_pointer.click(elsewhere, 3);
         },
         2, true},
        {"released in the transcript, moved there with the release",
         [&](QPoint) {
             m_pointer.moveTo(inTranscript);
             m_pointer.release();
         },
         1, false},
        {"released in the transcript 30 ms after moving there",
         [&](QPoint) {
             m_pointer.moveTo(inTranscript);
             m_pointer.sync();
             QThread::msleep(30);
             m_pointer.release();
         },
         1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        store.setRecentProjects({first, second});
        ProjectRow *target = nullptr;
        ASSERT_TRUE(test::waitUntil([&] { return (target = visibleRowOf(window, second)); }));
        QSignalSpy tapped(target, &ProjectRow::tapped);
        const int released = releases.count();
        const QPoint inside = target->mapToGlobal(target->rect().center());
        m_pointer.moveTo(inside);
        m_pointer.press();
        c.hand(inside);
        m_pointer.sync();
        ASSERT_TRUE(test::waitUntil([&] { return releases.count() >= released + c.releases; }));
        ASSERT_TRUE(test::flushPostedEvents());
        if (c.opens) {
            EXPECT_TRUE(test::waitUntil(
                [&] { return m_viewModel->project().currentProjectPath() == second; }));
            store.loadProjectFromURL(first);
            ASSERT_TRUE(test::waitUntil(
                [&] { return m_viewModel->project().currentProjectPath() == first; }));
            settle();
        } else {
            EXPECT_EQ(tapped.count(), 0);
            EXPECT_EQ(m_viewModel->project().currentProjectPath(), first);
        }
    }
}

} // namespace
} // namespace vellora
