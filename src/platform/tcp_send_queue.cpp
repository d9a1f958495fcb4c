#include "platform/tcp_send_queue.h"

#include <QByteArray>
#include <QFile>
#include <QSet>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace vellora {

namespace {

// The inodes of this process's sockets, as their /proc/self/fd links name them
// ("socket:[12345]").
QSet<quint64> ownSocketInodes()
{
    QSet<quint64> inodes;
    DIR *folder = ::opendir("/proc/self/fd");
    if (!folder)
        return inodes;
    const int folderFd = ::dirfd(folder);
    while (const dirent *entry = ::readdir(folder)) {
        char target[64] = {};
        const ssize_t length = ::readlinkat(folderFd, entry->d_name, target, sizeof target - 1);
        if (length <= 0)
            continue;
        const QByteArray link(target, qsizetype(length));
        if (!link.startsWith("socket:[") || !link.endsWith(']'))
            continue;
        bool ok = false;
        const quint64 inode = link.mid(8, link.size() - 9).toULongLong(&ok);
        if (ok)
            inodes.insert(inode);
    }
    ::closedir(folder);
    return inodes;
}

// A table holds a line per connection of this network namespace; on a busy machine it is a few
// MB at most.
constexpr qint64 kMaxTableBytes = qint64(64) * 1024 * 1024;

// Adds to `sum` the send queues of the connections in `table` (the text of /proc/net/tcp or
// tcp6) to `remotePort` whose inode is in `inodes`. False when the table cannot be read.
bool addQueued(const QString &table, quint16 remotePort, const QSet<quint64> &inodes, qint64 &sum)
{
    QFile file(table);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = file.read(kMaxTableBytes);
    const QList<QByteArray> lines = text.split('\n');
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode"
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].simplified().split(' ');
        if (fields.size() < 10)
            continue;
        const QByteArray &remote = fields[2];
        const qsizetype colon = remote.lastIndexOf(':');
        bool ok = false;
        if (colon < 0 || remote.mid(colon + 1).toUInt(&ok, 16) != remotePort || !ok)
            continue;
        if (!inodes.contains(fields[9].toULongLong()))
            continue;
        const QByteArray &queues = fields[4];
        const qsizetype split = queues.indexOf(':');
        if (split < 0)
            continue;
        sum += queues.left(split).toLongLong(&ok, 16);
    }
    return true;
}

} // namespace

std::optional<qint64> queuedSendBytes(quint16 remotePort)
{
    const QSet<quint64> inodes = ownSocketInodes();
    qint64 sum = 0;
    const bool v4 = addQueued(QStringLiteral("/proc/net/tcp"), remotePort, inodes, sum);
    const bool v6 = addQueued(QStringLiteral("/proc/net/tcp6"), remotePort, inodes, sum);
    if (!v4 && !v6)
        return std::nullopt;
    return sum;
}

} // namespace vellora
