// Entry point of the test executables that need no window: an event loop for timers and
// queued calls, and GoogleTest.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    // A home folder of this process's own: the state object creates and lists the projects
    // folder under it, and parallel test processes must neither meet there nor touch the
    // user's own folders.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/vellora-test-home-XXXXXX"));
    if (home.isValid()) {
        qputenv("HOME", QFile::encodeName(home.path()));
        qunsetenv("XDG_CONFIG_HOME");
    }

    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
