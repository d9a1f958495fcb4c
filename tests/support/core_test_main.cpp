// Entry point of the test executables that need no window: a home folder of their own, an event
// loop for timers and queued calls, the program's texts, and GoogleTest.

#include "platform/texts.h"
#include "support/test_util.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    vellora::test::IsolatedHome home;
    QCoreApplication app(argc, argv);
    vellora::Texts::install(app);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
