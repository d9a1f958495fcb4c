#pragma once

// Tells when the main thread's event loop stops turning, for tests of work that must never hold
// it: a timer on the main thread beats every few milliseconds, and a thread of its own calls
// `onStuck` when no beat came for `limit`. Made, read and destroyed on the main thread.

#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace vellora::test {

class MainThreadWatchdog
{
public:
    // `onStuck` runs on the watchdog's thread, once for each stretch without a beat.
    MainThreadWatchdog(std::chrono::milliseconds limit, std::function<void()> onStuck);
    ~MainThreadWatchdog();
    MainThreadWatchdog(const MainThreadWatchdog &) = delete;
    MainThreadWatchdog &operator=(const MainThreadWatchdog &) = delete;

    // Beats so far: the turns of the event loop it saw.
    int beats() const { return m_beats; }
    // Whether a stretch without a beat was reported.
    bool fired() const { return m_fired; }
    // The most processor time the main thread spent between two beats: the longest piece of work
    // it did in one go, which, unlike a stretch without a beat, a loaded machine does not
    // lengthen.
    std::chrono::nanoseconds longestBusyStretch() const { return m_longestBusy; }

private:
    QTimer m_heartbeat;
    std::atomic<int> m_beats = 0;
    std::chrono::nanoseconds m_lastBeatCpu{0};
    std::chrono::nanoseconds m_longestBusy{0};
    std::atomic<bool> m_fired = false;
    std::atomic<bool> m_done = false;
    std::thread m_thread;
};

} // namespace vellora::test
