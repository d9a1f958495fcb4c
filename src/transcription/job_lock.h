#pragma once

// The lock that makes one instance of the program the poller of a server job: a file beside the
// job's records, locked through the kernel (flock), so that the end of its holder, however it
// ends, frees it at once. Nothing the file holds decides who holds it: an empty file left by a
// power cut, garbage or a holder of another host never keeps a job from being polled. The file
// names its holder (process and host) for a person to read. Taking and releasing touch the disk:
// take on a pool thread where the main thread would wait; any thread may own one.

#include <QString>

#include <memory>

namespace vellora {

class JobLock
{
public:
    enum class Outcome {
        Taken,
        // A live holder has it.
        HeldElsewhere,
        // The folder cannot hold a lock (read-only, full, not a folder, no locking).
        Unusable,
    };
    struct Attempt
    {
        Outcome outcome = Outcome::Unusable;
        std::unique_ptr<JobLock> lock;
        // Why the folder cannot hold it (Unusable only).
        QString problem;
    };

    // Takes the lock at `path` without waiting, making its folder first.
    static Attempt tryTake(const QString &path);

    JobLock(const JobLock &) = delete;
    JobLock &operator=(const JobLock &) = delete;
    // Removes the file while still holding it, then lets it go.
    ~JobLock();

private:
    JobLock(int fd, QString path);

    int m_fd = -1;
    QString m_path;
};

} // namespace vellora
