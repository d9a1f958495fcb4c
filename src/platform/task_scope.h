#pragma once

// The one owner of a group of background jobs: the stop source they watch, the futures it
// started, and the context object through which results come back to the main thread.
// Destroying the scope asks every job to stop, drops any result still on its way, and waits a
// bounded time for the jobs to return, so no job reports to an object that has gone and none
// keeps the process alive after its window. Created and used on the main thread; the jobs run
// on the global thread pool.

#include <QCoreApplication>
#include <QFuture>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace vellora {

class TaskScope
{
public:
    explicit TaskScope(std::chrono::milliseconds waitLimit = std::chrono::seconds(1))
        : m_waitLimit(waitLimit)
    {}
    TaskScope(const TaskScope &) = delete;
    TaskScope &operator=(const TaskScope &) = delete;
    ~TaskScope();

    // Runs `work(stop_token)` on the thread pool and hands its result to `done` on the main
    // thread, unless the scope was stopped or destroyed before the result arrived. A job started
    // after stop() watches a fresh token.
    template <typename Work, typename Done> void run(Work work, Done done)
    {
        using Value = std::invoke_result_t<Work, std::stop_token>;
        const std::stop_token token = m_stop.get_token();
        std::weak_ptr<QObject> context = m_context;
        QFuture<void> future = QtConcurrent::run(
            [work = std::move(work), done = std::move(done), token, context]() mutable {
                // Queued behind other work, a job can start after it was asked to stop: its
                // owner wants nothing from it any more.
                if (token.stop_requested())
                    return;
                auto value = std::make_shared<Value>(work(token));
                if (token.stop_requested())
                    return;
                // The application object outlives every scope; the weak context tells on the
                // main thread whether this scope still wants the result.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [done = std::move(done), value, token, context]() mutable {
                        if (!context.expired() && !token.stop_requested())
                            done(std::move(*value));
                    },
                    Qt::QueuedConnection);
            });
        track(std::move(future));
    }

    // How far a job run with progress got, 0 to 1: written by the job, read on the main thread.
    using Progress = std::atomic<double>;

    // As run(), for `work(stop_token, Progress &)`: every `interval` while the job runs,
    // `progress` receives the fraction it reached, on the main thread. The reports end with the
    // job: none comes after `done`, after stop() or once the scope has gone.
    template <typename Work, typename OnProgress, typename Done>
    void
    runWithProgress(std::chrono::milliseconds interval, Work work, OnProgress progress, Done done)
    {
        auto fraction = std::make_shared<Progress>(0.0);
        const std::stop_token token = m_stop.get_token();
        // A child of the context, so it goes with the scope.
        QPointer<QTimer> timer = new QTimer(m_context.get());
        timer->setInterval(interval);
        QObject::connect(timer, &QTimer::timeout, timer,
                         [ticking = timer.data(), fraction, token, progress]() mutable {
                             if (token.stop_requested()) {
                                 ticking->stop();
                                 ticking->deleteLater();
                                 return;
                             }
                             progress(fraction->load(std::memory_order_relaxed));
                         });
        timer->start();
        run([work = std::move(work),
             fraction](std::stop_token stop) mutable { return work(stop, *fraction); },
            [done = std::move(done), timer](auto value) mutable {
                // Later rather than now: the result may arrive while the timer is emitting, in an
                // event loop that a progress report runs.
                if (timer) {
                    timer->stop();
                    timer->deleteLater();
                }
                done(std::move(value));
            });
    }

    // Asks every job started so far to stop and drops their results; later jobs run normally.
    void stop();
    // Whether any job started here is still running.
    bool busy() const;
    // The token of the jobs started now, for work that is not started through run().
    std::stop_token token() const { return m_stop.get_token(); }
    // Counts `future`, a job started elsewhere on `token()`, among the jobs waited for when the
    // scope goes.
    void track(QFuture<void> future);

private:
    std::chrono::milliseconds m_waitLimit;
    std::stop_source m_stop;
    // Lives as long as the scope; only weak references leave the main thread, so a result that
    // arrives after the scope has gone is dropped.
    std::shared_ptr<QObject> m_context = std::make_shared<QObject>();
    QList<QFuture<void>> m_futures;
};

} // namespace vellora
