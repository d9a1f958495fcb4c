#include "platform/termination_signals.h"

#include "platform/log.h"

#include <QObject>
#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vellora {

namespace {

// The end the handler writes to; a signal handler can reach nothing else.
int g_signalWrite = -1;

void onSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    // Without SIGPIPE: once the watch has gone, the byte has nowhere to go and is dropped.
    [[maybe_unused]] const ssize_t written =
        ::send(g_signalWrite, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    errno = saved;
}

} // namespace

bool onTerminationSignals(QObject *context, std::function<void()> quit)
{
    std::array<int, 2> ends{-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends.data()) != 0) {
        qCWarning(Log::app, "Quitting on SIGTERM and SIGINT is not possible: no socket pair");
        return false;
    }
    g_signalWrite = ends[1];
    auto *notifier = new QSocketNotifier(ends[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context,
                     [read = ends[0], quit = std::move(quit)] {
                         char bytes[16];
                         while (::read(read, bytes, sizeof bytes) > 0) {
                         }
                         qCInfo(Log::app, "Asked to end: quitting");
                         quit();
                     });
    // Once the watch has gone the signals end the process again, as they did before it.
    QObject::connect(notifier, &QObject::destroyed, [read = ends[0]] {
        for (const int signal : {SIGTERM, SIGINT})
            std::signal(signal, SIG_DFL);
        ::close(read);
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    bool installed = true;
    for (const int signal : {SIGTERM, SIGINT})
        installed = ::sigaction(signal, &action, nullptr) == 0 && installed;
    return installed;
}

} // namespace vellora
