/*
 * Detects a stalled main event loop. A 5 ms timer on the constructing thread counts beats and
 * records the thread CPU time spent between them. A polling thread checks the beat count every 10
 * ms and calls onStuck once the count has stood still longer than limit. The destructor stops and
 * joins that thread before the timer is destroyed.
 */
#include "support/main_thread_watchdog.h"

#include <algorithm>
#include <ctime>

namespace vellora::test {

namespace {

std::chrono::nanoseconds threadCpuTime()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

} // namespace

MainThreadWatchdog::MainThreadWatchdog(std::chrono::milliseconds limit,
                                       std::function<void()> onStuck)
{
    m_lastBeatCpu = threadCpuTime();
    QObject::connect(&m_heartbeat, &QTimer::timeout, [this] {
        ++m_beats;
        const std::chrono::nanoseconds cpu = threadCpuTime();
        // This is the CPU time of the timer's own thread, so time spent waiting for the scheduler
        // does not count: a 30 ms computation reads as about 30 ms however late the beat comes.
        m_longestBusy = std::max(m_longestBusy, cpu - m_lastBeatCpu);
        m_lastBeatCpu = cpu;
    });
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
