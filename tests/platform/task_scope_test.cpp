#include "platform/task_scope.h"
#include "support/test_util.h"

#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>

namespace vellora {
namespace {

using namespace std::chrono_literals;

// Works until asked to stop; reports whether it saw the request.
bool workUntilStopped(std::stop_token stop, std::atomic<bool> &started)
{
    started = true;
    while (!stop.stop_requested())
        QThread::msleep(2);
    return true;
}

TEST(TaskScope, HandsTheResultBackOnTheMainThread)
{
    TaskScope scope;
    std::optional<int> result;
    QThread *deliveredOn = nullptr;
    scope.run([](std::stop_token) { return 42; },
              [&](int value) {
                  result = value;
                  deliveredOn = QThread::currentThread();
              });
    ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, 42);
    EXPECT_EQ(deliveredOn, QThread::currentThread());
    EXPECT_TRUE(test::waitUntil([&] { return !scope.busy(); }));
}

TEST(TaskScope, DestroyingTheScopeStopsItsJobsAndDropsTheirResults)
{
    std::atomic<bool> started = false;
    bool delivered = false;
    QElapsedTimer timer;
    {
        TaskScope scope;
        scope.run([&](std::stop_token stop) { return workUntilStopped(stop, started); },
                  [&](bool) { delivered = true; });
        ASSERT_TRUE(test::waitUntil([&] { return started.load(); }));
        timer.start();
    }
    // The job saw the request and returned before the scope let go.
    EXPECT_LT(timer.elapsed(), 1000);
    // A hand-back would have been posted before the job returned.
    ASSERT_TRUE(test::flushPostedEvents());
    EXPECT_FALSE(delivered);
}

TEST(TaskScope, StopDropsEarlierJobsAndLaterOnesRun)
{
    TaskScope scope;
    std::atomic<bool> started = false;
    QList<QString> delivered;
    scope.run([&](std::stop_token stop) { return workUntilStopped(stop, started); },
              [&](bool) { delivered.append("first"); });
    ASSERT_TRUE(test::waitUntil([&] { return started.load(); }));
    scope.stop();
    scope.run([](std::stop_token stop) { return !stop.stop_requested(); },
              [&](bool fresh) { delivered.append(fresh ? "second" : "second, stopped"); });
    ASSERT_TRUE(test::waitUntil([&] { return !scope.busy() && !delivered.isEmpty(); }));
    ASSERT_TRUE(test::flushPostedEvents());
    EXPECT_EQ(delivered, QList<QString>{"second"});
}

} // namespace
} // namespace vellora
