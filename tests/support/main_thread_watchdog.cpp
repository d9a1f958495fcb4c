#include "support/main_thread_watchdog.h"

namespace vellora::test {

MainThreadWatchdog::MainThreadWatchdog(std::chrono::milliseconds limit,
                                       std::function<void()> onStuck)
{
    QObject::connect(&m_heartbeat, &QTimer::timeout, [this] { ++m_beats; });
    m_heartbeat.start(5);
    m_thread = std::thread([this, limit, onStuck = std::move(onStuck)] {
        int seen = m_beats;
        auto lastBeat = std::chrono::steady_clock::now();
        bool reported = false;
        while (!m_done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (m_beats != seen) {
                seen = m_beats;
                lastBeat = std::chrono::steady_clock::now();
                reported = false;
            } else if (!reported && std::chrono::steady_clock::now() - lastBeat > limit) {
                reported = true;
                m_fired = true;
                onStuck();
            }
        }
    });
}

MainThreadWatchdog::~MainThreadWatchdog()
{
    m_done = true;
    m_thread.join();
}

} // namespace vellora::test
