#include "platform/termination_signals.h"
#include "support/test_util.h"

#include <QCoreApplication>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

namespace vellora {
namespace {

using namespace std::chrono_literals;

constexpr char kChild[] = "VELLORA_TEST_TERMINATION_CHILD";

// The program as a signal finds it: in its event loop, with what quitting saves still to do.
TEST(TerminationSignalsChild, ChildProcess)
{
    if (qEnvironmentVariableIsEmpty(kChild))
        GTEST_SKIP() << "runs only as the child of TerminationSignals.QuitAsTheQuitCommandDoes";
    ASSERT_TRUE(onTerminationSignals(qApp, [] { QCoreApplication::quit(); }));
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] {
        std::printf("SAVED\n");
        std::fflush(stdout);
    });
    std::printf("READY\n");
    std::fflush(stdout);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    std::printf("RETURNED\n");
    std::fflush(stdout);
}

// SIGTERM and SIGINT end the event loop the way Quit does: what runs on quitting runs, and the
// program returns from its loop and ends normally instead of dying where it stood.
TEST(TerminationSignals, QuitAsTheQuitCommandDoes)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QLatin1String(kChild), QStringLiteral("1"));
        test::startChildTest(child, QStringLiteral("TerminationSignalsChild.ChildProcess"), env);
        QByteArray output;
        ASSERT_TRUE(test::readChildUntil(child, output, "READY")) << output.constData();
        ASSERT_EQ(::kill(pid_t(child.processId()), signal), 0);
        ASSERT_TRUE(child.waitForFinished(60'000));
        output += child.readAll();
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.constData();
        EXPECT_EQ(child.exitCode(), 0) << output.constData();
        EXPECT_TRUE(output.contains("SAVED\nRETURNED")) << output.constData();
    }
}

} // namespace
} // namespace vellora
