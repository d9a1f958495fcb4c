#pragma once

// What this process has read so far, as the kernel counts it: the way a test sees whether a
// file was read, and how much of it, without a hook in the reader. Any thread.

#include <QFile>

#include <gtest/gtest.h>

namespace vellora::test {

// The bytes this process's threads have read from files, pipes and sockets since it started.
inline qint64 bytesReadByThisProcess()
{
    QFile io(QStringLiteral("/proc/self/io"));
    EXPECT_TRUE(io.open(QIODevice::ReadOnly));
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    ADD_FAILURE() << "/proc/self/io has no rchar";
    return 0;
}

} // namespace vellora::test
