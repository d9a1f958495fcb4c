#pragma once

// The loudness analyses running on the thread pool for the state object: each can be cancelled,
// and all are cancelled and waited for before the state object goes away, so no run outlives
// the object it reports to. Main thread.

#include <QFuture>
#include <QList>

#include <atomic>
#include <memory>

namespace vellora {

class AmplitudeRuns
{
public:
    AmplitudeRuns() = default;
    AmplitudeRuns(const AmplitudeRuns &) = delete;
    AmplitudeRuns &operator=(const AmplitudeRuns &) = delete;
    ~AmplitudeRuns()
    {
        for (Run &run : m_runs)
            run.cancel->store(true);
        for (Run &run : m_runs)
            run.future.waitForFinished();
    }

    void track(QFuture<void> future, std::shared_ptr<std::atomic<bool>> cancel)
    {
        m_runs.removeIf([](const Run &run) { return run.future.isFinished(); });
        m_runs.append({std::move(future), std::move(cancel)});
    }

private:
    struct Run
    {
        QFuture<void> future;
        std::shared_ptr<std::atomic<bool>> cancel;
    };
    QList<Run> m_runs;
};

} // namespace vellora
