#include "platform/task_scope.h"

#include "platform/log.h"

#include <QDeadlineTimer>
#include <QThread>

namespace vellora {

TaskScope::~TaskScope()
{
    m_stop.request_stop();
    // The jobs watch the token and return promptly; one that does not is left to finish on its
    // own after the deadline rather than holding up the window's close.
    QDeadlineTimer deadline(m_waitLimit);
    for (QFuture<void> &future : m_futures) {
        while (!future.isFinished() && !deadline.hasExpired())
            QThread::msleep(5);
        if (!future.isFinished())
            qCWarning(Log::app, "A background job did not stop within %lld ms",
                      static_cast<long long>(m_waitLimit.count()));
    }
}

void TaskScope::stop()
{
    m_stop.request_stop();
    m_stop = std::stop_source();
}

bool TaskScope::busy() const
{
    for (const QFuture<void> &future : m_futures) {
        if (!future.isFinished())
            return true;
    }
    return false;
}

void TaskScope::track(QFuture<void> future)
{
    m_futures.removeIf([](const QFuture<void> &f) { return f.isFinished(); });
    m_futures.append(std::move(future));
}

} // namespace vellora
