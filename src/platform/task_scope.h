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
#include <QtConcurrent/QtConcurrentRun>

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
