// Entry point of the preview tests: a QApplication (offscreen unless the test command chose a
// platform, as the GL tests under Xvfb do) and GoogleTest.

#include "support/test_util.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    vellora::test::IsolatedHome home;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
