// The main window's size and place on screens smaller than its ideal size, on a real X server
// under a real window manager: where it opens, and what the next run keeps of where the user
// left it.

#include "app/controls_view.h"
#include "app/main_window.h"
#include "shell_fixture.h"

#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace vellora {
namespace {

using test::ShellTest;

QString describe(const QRect &rect)
{
    return QStringLiteral("%1,%2 %3x%4")
        .arg(rect.x())
        .arg(rect.y())
        .arg(rect.width())
        .arg(rect.height());
}

class WindowPlaceTest : public ShellTest
{};

TEST_F(WindowPlaceTest, OpensWithinTheScreenAndTheNextRunKeepsSizePlaceAndMaximisedState)
{
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The screen this is about: lower than the window's ideal 800 pixels.
    ASSERT_LT(area.height(), 800);
    const QRect left(area.topLeft() + QPoint(40, 30), QSize(1210, 705));
    {
        MainWindow window(*m_viewModel);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        EXPECT_TRUE(area.contains(window.frameGeometry()))
            << describe(window.frameGeometry()).toStdString() << " on "
            << describe(area).toStdString();
        // The user moves and sizes it, then quits.
        window.setGeometry(left);
        ASSERT_TRUE(test::waitUntil([&] { return window.geometry() == left; }));
        ASSERT_TRUE(window.close());
    }
    {
        MainWindow window(*m_viewModel);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        EXPECT_EQ(describe(window.geometry()).toStdString(), describe(left).toStdString());
        window.showMaximized();
        ASSERT_TRUE(test::waitUntil([&] { return window.isMaximized(); }));
        ASSERT_TRUE(window.close());
    }
    MainWindow window(*m_viewModel);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(window.isMaximized());
    // Back from maximised, it returns to where the user left it.
    window.showNormal();
    EXPECT_TRUE(test::waitUntil([&] { return window.geometry() == left; }))
        << describe(window.geometry()).toStdString();
}

// The user maximises the window through the window manager (its title bar's button, or a tool
// such as wmctrl that asks it to), and quits: the next run opens maximised, and back from
// maximised it returns to where it was before.
TEST_F(WindowPlaceTest, AWindowMaximisedByTheWindowManagerOpensMaximisedNextRun)
{
    ASSERT_EQ(QProcess::execute(QStringLiteral("wmctrl"), {QStringLiteral("-m")}), 0)
        << "no window manager runs on this display";
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect left(area.topLeft() + QPoint(60, 40), QSize(1210, 700));
    QRect normal;
    {
        MainWindow window(*m_viewModel);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.setGeometry(left);
        ASSERT_TRUE(test::waitUntil([&] { return window.geometry().size() == left.size(); }));
        normal = window.geometry();
        ASSERT_EQ(QProcess::execute(QStringLiteral("wmctrl"),
                                    {QStringLiteral("-i"), QStringLiteral("-r"),
                                     QString::number(window.winId()), QStringLiteral("-b"),
                                     QStringLiteral("add,maximized_vert,maximized_horz")}),
                  0);
        ASSERT_TRUE(test::waitUntil([&] { return window.isMaximized(); }));
        ASSERT_TRUE(window.close());
    }
    MainWindow window(*m_viewModel);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(test::waitUntil([&] { return window.isMaximized(); }))
        << describe(window.geometry()).toStdString();
    window.showNormal();
    EXPECT_TRUE(test::waitUntil([&] { return window.geometry() == normal; }))
        << describe(window.geometry()).toStdString() << " instead of "
        << describe(normal).toStdString();
}

// On the smallest screen the window is made for, 1024 by 768 pixels (its own X server), the
// window opens whole within the screen, title bar and borders included, and neither tab of the
// controls strip has to scroll sideways to show its controls.
TEST_F(WindowPlaceTest, OpensWholeOnTheSmallestScreen)
{
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_LE(area.width(), 1024);
    ASSERT_LE(area.height(), 768);
    MainWindow window(*m_viewModel);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The window manager frames the window once it is shown.
    EXPECT_TRUE(test::waitUntil([&] {
        return window.frameGeometry() != window.geometry() && area.contains(window.frameGeometry());
    })) << describe(window.frameGeometry()).toStdString()
        << " on " << describe(area).toStdString();
    auto *strip = static_cast<ControlsView *>(window.controlsStrip());
    for (const char *tab : {"premium", "free"}) {
        SCOPED_TRACE(tab);
        strip->selectTab(QString::fromLatin1(tab));
        EXPECT_TRUE(test::waitUntil(
            [&] { return strip->panelScroller()->horizontalScrollBar()->maximum() == 0; }));
    }
}

} // namespace
} // namespace vellora
