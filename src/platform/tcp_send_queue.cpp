/*
 * Scans /proc/self/fd for TCP sockets whose peer uses the given port, and names each by its
 * SO_COOKIE. With a cookie, only that socket matches; without one, the bytes acknowledged plus the
 * bytes still held must lie within the given range. A result needs exactly one match.
 */
#include "platform/tcp_send_queue.h"

#include <cstddef>
#include <cstdlib>
#include <dirent.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace vellora {

namespace {

// A socket with no peer, or of another family, gives nullopt and so never matches.
std::optional<quint16> peerPort(int fd)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0)
        return std::nullopt;
    if (peer.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(peer).sin_port);
    if (peer.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(peer).sin6_port);
    return std::nullopt;
}

// What was written to the connection `fd`: acknowledged by the peer, and still held.
struct Taken
{
    qint64 acknowledged = 0;
    qint64 unacknowledged = 0;
    qint64 all() const { return acknowledged + unacknowledged; }
};
std::optional<Taken> taken(int fd)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    // A kernel whose tcp_info ends before tcpi_bytes_acked returns a shorter length; that
    // connection is skipped rather than read as zero.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return std::nullopt;
    int queued = 0;
    // SIOCOUTQ gives the bytes the socket still holds, sent but unacknowledged or not yet sent.
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0)
        return std::nullopt;
    return Taken{qint64(info.tcpi_bytes_acked), queued};
}

} // namespace

RequestConnection findRequestConnection(quint16 remotePort,
                                        qint64 leastTaken,
                                        qint64 mostTaken,
                                        std::optional<quint64> cookie)
{
    DIR *folder = ::opendir("/proc/self/fd");
    if (!folder)
        return {RequestConnection::State::Unreadable};
    const int folderFd = ::dirfd(folder);
    RequestConnection found;
    int matches = 0;
    // The descriptors are other threads' and may close or be reused meanwhile: each is asked
    // directly, and one that changed answers as another socket or not at all.
    while (const dirent *entry = ::readdir(folder)) {
        char *end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        const int fd = int(number);
        // "." and ".." and any other non-numeric name fail the full-parse check; the scan's own
        // descriptor is skipped too.
        if (end == entry->d_name || *end != '\0' || fd == folderFd)
            continue;
        int protocol = 0;
        socklen_t length = sizeof protocol;
        if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0 ||
            protocol != IPPROTO_TCP || peerPort(fd) != remotePort)
            continue;
        quint64 name = 0;
        length = sizeof name;
        if (::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &name, &length) != 0)
            continue;
        if (cookie && name != *cookie)
            continue;
        const std::optional<Taken> bytes = taken(fd);
        // For example, with leastTaken 1000 and mostTaken 2000, a socket with 1500 acknowledged
        // and 300 held (1800) fits, while one with 2500 in all does not. With a cookie, the range
        // is not checked.
        if (!bytes || (!cookie && (bytes->all() < leastTaken || bytes->all() > mostTaken)))
            continue;
        ++matches;
        found.cookie = name;
        found.acknowledgedBytes = bytes->acknowledged;
        found.unacknowledgedBytes = bytes->unacknowledged;
        // Another descriptor of the same socket is no second connection.
        if (cookie)
            break;
    }
    ::closedir(folder);
    // Zero matches and several matches both give NotFound.
    if (matches != 1)
        return {RequestConnection::State::NotFound};
    found.state = RequestConnection::State::Found;
    return found;
}

} // namespace vellora
