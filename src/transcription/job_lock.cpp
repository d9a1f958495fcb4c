#include "transcription/job_lock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellora {

namespace {

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The holder's own name, for a person looking at the folder; the kernel's lock decides.
QByteArray holderText()
{
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    return QByteArray::number(qint64(::getpid())) + '\n' + QByteArray(host) + '\n';
}

} // namespace

JobLock::JobLock(int fd, QString path) : m_fd(fd), m_path(std::move(path)) {}

JobLock::~JobLock()
{
    // Removed while held: an instance that opened the old file meanwhile finds it unlinked once
    // it has it, and tries again on a new one.
    ::unlink(QFile::encodeName(m_path).constData());
    ::close(m_fd);
}

JobLock::Attempt JobLock::tryTake(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return {Outcome::Unusable, nullptr,
                QStringLiteral("%1 cannot be made").arg(QFileInfo(path).absolutePath())};
    // The file can be replaced between its opening and its locking by a holder that releases it;
    // a few rounds settle that, each ended by a holder letting go.
    for (int round = 0; round < 8; ++round) {
        const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return {Outcome::Unusable, nullptr, errnoText(errno)};
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK)
                return {Outcome::HeldElsewhere, nullptr, {}};
            return {Outcome::Unusable, nullptr, errnoText(error)};
        }
        struct stat held = {};
        struct stat named = {};
        if (::fstat(fd, &held) != 0 || ::stat(name.constData(), &named) != 0 ||
            held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
            ::close(fd);
            continue;
        }
        // Naming the holder is a courtesy: a full disk leaves the lock as good without it.
        const QByteArray holder = holderText();
        if (::ftruncate(fd, 0) == 0) {
            [[maybe_unused]] const ssize_t written =
                ::pwrite(fd, holder.constData(), size_t(holder.size()), 0);
        }
        return {Outcome::Taken, std::unique_ptr<JobLock>(new JobLock(fd, path)), {}};
    }
    return {Outcome::HeldElsewhere, nullptr, {}};
}

} // namespace vellora
