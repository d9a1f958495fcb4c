// The main window's size and place on a screen lower than its ideal size, on a real X server of
// 1366 by 768 pixels: where it opens, and what the next run keeps of where the user left it.

#include "app/main_window.h"
#include "shell_fixture.h"

#include <QGuiApplication>
#include <QScreen>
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

} // namespace
} // namespace vellora
