// Entry point of the widget tests: a QApplication on the offscreen platform with the program's
// dark appearance and texts, and GoogleTest.

#include "platform/texts.h"
#include "support/test_util.h"
#include "widgets/appearance.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    vellora::test::IsolatedHome home;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Closing a window in a test must not end the application.
    QApplication::setQuitOnLastWindowClosed(false);
    vellora::Appearance::apply(app);
    vellora::Texts::install(app);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
