/*
 * Tests TaskScope, which runs jobs on worker threads with a stop_token and hands results back on
 * the main thread. The tests cover what happens when the scope is destroyed or stop() is called.
 * In both cases running jobs are asked to stop and their results are dropped, and a queued job
 * never starts. Jobs started after stop() still run and deliver. runWithProgress also reports
 * progress values on the main thread, and those reports end with the result or with the stop.
 * workUntilStopped and workInSteps are the jobs; they poll their stop token so a stop request ends
 * them within milliseconds.
 */
#include "platform/task_scope.h"
#include "support/test_util.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

namespace vellora {
namespace {

using namespace std::chrono_literals;

// Works until asked to stop; reports whether it saw the request.
bool workUntilStopped(std::stop_token stop, std::atomic<bool> &started)
{
    // The flag is set before the loop, so the tests can wait until the job is really running
    // before they stop it.
    started = true;
    while (!stop.stop_requested())
        QThread::msleep(2);
    // The job returns only after a stop request, so its result is always true.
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
    // result is set only by the hand-back, so this waits for delivery, not merely for the job to
    // finish.
    ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, 42);
    // The test body runs on the main thread, so this proves delivery there.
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
        // The test waits for the start so the scope's end meets a running job, not a queued one.
        ASSERT_TRUE(test::waitUntil([&] { return started.load(); }));
        // The timer measures only the scope's destruction, which must wait for the job to see its
        // stop request.
        timer.start();
    }
    // The job saw the request and returned before the scope let go.
    EXPECT_LT(timer.elapsed(), 1000);
    // A hand-back would have been posted before the job returned.
    ASSERT_TRUE(test::flushPostedEvents());
    EXPECT_FALSE(delivered);
}

// Every thread of the pool is busy when the scope goes: its job, still queued, never starts.
TEST(TaskScope, AJobThatWaitedForAThreadDoesNotRunAfterItsScopeWent)
{
    QThreadPool &pool = *QThreadPool::globalInstance();
    std::atomic<bool> release = false;
    std::atomic<int> busy = 0;
    QList<QFuture<void>> blockers;
    // One blocker for each thread of the global pool, each spinning until release is set.
    for (int i = 0; i < pool.maxThreadCount(); ++i)
        blockers.append(QtConcurrent::run([&] {
            ++busy;
            while (!release)
                QThread::msleep(1);
        }));
    // With every pool thread busy, the scope's job can only sit in the queue.
    ASSERT_TRUE(test::waitUntil([&] { return busy == pool.maxThreadCount(); }));
    std::atomic<bool> ran = false;
    {
        TaskScope scope(1ms);
        scope.run([&](std::stop_token) { return ran = true; }, [](bool) {});
    }
    // The pool threads are freed only after the scope is gone, so a still-queued job would get a
    // thread now.
    release = true;
    for (QFuture<void> &blocker : blockers)
        blocker.waitForFinished();
    // waitForDone lets any queued work finish before ran is checked.
    pool.waitForDone();
    EXPECT_FALSE(ran);
}

TEST(TaskScope, StopDropsEarlierJobsAndLaterOnesRun)
{
    TaskScope scope;
    std::atomic<bool> started = false;
    QList<QString> delivered;
    scope.run([&](std::stop_token stop) { return workUntilStopped(stop, started); },
              [&](bool) { delivered.append("first"); });
    ASSERT_TRUE(test::waitUntil([&] { return started.load(); }));
    // stop() is called while the first job is running, so its result must be dropped.
    scope.stop();
    // The second job returns whether its token was already stopped when it ran, so "second,
    // stopped" would show it got the old request.
    scope.run([](std::stop_token stop) { return !stop.stop_requested(); },
              [&](bool fresh) { delivered.append(fresh ? "second" : "second, stopped"); });
    ASSERT_TRUE(test::waitUntil([&] { return !scope.busy() && !delivered.isEmpty(); }));
    // Flushing posted events would expose a late hand-back of the first job.
    ASSERT_TRUE(test::flushPostedEvents());
    EXPECT_EQ(delivered, QList<QString>{"second"});
}

// A job that tells how far it got in two steps, each once the main thread has seen the one
// before; until stopped when `untilStopped`.
int workInSteps(std::stop_token stop,
                TaskScope::Progress &fraction,
                const std::atomic<double> &seen,
                bool untilStopped)
{
    // Each step waits until the progress callback has stored that fraction in seen, so both 0.25
    // and 0.5 must be reported.
    for (double step : {0.25, 0.5}) {
        fraction = step;
        while (seen.load() < step && !stop.stop_requested())
            QThread::msleep(2);
    }
    while (untilStopped && !stop.stop_requested())
        QThread::msleep(2);
    return 7;
}

TEST(TaskScope, ReportsProgressOnTheMainThreadUntilTheResult)
{
    TaskScope scope;
    std::atomic<double> seen = 0;
    QList<double> reports;
    bool offMainThread = false;
    std::optional<int> result;
    scope.runWithProgress(
        5ms,
        [&](std::stop_token stop, TaskScope::Progress &fraction) {
            return workInSteps(stop, fraction, seen, false);
        },
        [&](double fraction) {
            offMainThread |= QThread::currentThread() != qApp->thread();
            reports.append(fraction);
            // Storing the reported value releases the job to its next step.
            seen = fraction;
        },
        [&](int value) { result = value; });
    ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, 7);
    EXPECT_FALSE(offMainThread);
    EXPECT_TRUE(reports.contains(0.25));
    EXPECT_TRUE(reports.contains(0.5));
    // Reports never go backwards: 0.25 comes before 0.5.
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    // The reports ended with the result.
    const qsizetype count = reports.size();
    // After the result, 50 ms more of the event loop must add no report.
    test::runEventLoopFor(50ms);
    EXPECT_EQ(reports.size(), count);
}

TEST(TaskScope, StoppingOrEndingTheScopeEndsTheProgressReports)
{
    // One pass ends the job with stop(), the other by destroying the scope.
    for (const bool endTheScope : {false, true}) {
        SCOPED_TRACE(endTheScope ? "the scope's end" : "stop()");
        auto scope = std::make_unique<TaskScope>();
        std::atomic<double> seen = 0;
        QList<double> reports;
        bool delivered = false;
        scope->runWithProgress(
            5ms,
            [&](std::stop_token stop, TaskScope::Progress &fraction) {
                // With untilStopped set, the job never returns on its own, so any result could
                // only come after the stop.
                return workInSteps(stop, fraction, seen, true);
            },
            [&](double fraction) {
                reports.append(fraction);
                seen = fraction;
            },
            [&](int) { delivered = true; });
        // Once 0.5 is reported, the job is looping until stopped, with no further progress.
        ASSERT_TRUE(test::waitUntil([&] { return reports.contains(0.5); }));
        if (endTheScope) {
            scope.reset();
        } else {
            scope->stop();
            // The test waits for busy to fall after stop() so the count below is taken once the
            // job has ended.
            ASSERT_TRUE(test::waitUntil([&] { return !scope->busy(); }));
        }
        const qsizetype count = reports.size();
        ASSERT_TRUE(test::flushPostedEvents());
        test::runEventLoopFor(50ms);
        // Neither already posted reports nor more loop time may add a report after the stop.
        EXPECT_EQ(reports.size(), count);
        // The stopped job still returns 7, but it must not be handed back.
        EXPECT_FALSE(delivered);
    }
}

} // namespace
} // namespace vellora
