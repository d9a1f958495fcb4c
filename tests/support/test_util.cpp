/*
 * Test helpers that change the process environment and drive the Qt event loop by polling. The
 * home, temp and settings classes redirect paths for their lifetime. waitUntil runs events until a
 * condition holds, and the flush and timer waits build on it. ReadOnlyFolder makes a file's path
 * unwritable, and the child helpers rerun this test binary under one gtest filter, optionally
 * against a session bus that never answers.
 */
#include "support/test_util.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QProcess>
#include <QThread>
#include <QTimer>

namespace vellora::test {

IsolatedHome::IsolatedHome()
    : m_home(QDir::tempPath() + QStringLiteral("/vellora-test-home-XXXXXX"))
{
    if (!m_home.isValid())
        qFatal("cannot create a temporary home folder");
    // With the XDG variables unset, config, data and cache locations fall back to folders under
    // this HOME.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    qunsetenv("XDG_CONFIG_HOME");
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("XDG_CACHE_HOME");
}

RedirectedTempDir::RedirectedTempDir() : m_previous(qgetenv("TMPDIR"))
{
    qputenv("TMPDIR", QFile::encodeName(m_dir.path()));
}

RedirectedTempDir::~RedirectedTempDir()
{
    // A TMPDIR that was unset before is unset again rather than left empty.
    if (m_previous.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", m_previous);
}

QStringList RedirectedTempDir::leftovers(const QStringList &nameFilters) const
{
    return QDir(m_dir.path()).entryList(nameFilters, QDir::Files | QDir::Hidden);
}

TempSettings::TempSettings()
    : m_settings(std::make_unique<Settings>(m_dir.filePath(QStringLiteral("settings.ini"))))
{}

QString TempSettings::path() const
{
    return m_dir.filePath(QStringLiteral("settings.ini"));
}

bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    QDeadlineTimer deadline(timeout);
    // The condition is checked before the deadline, so one that holds at expiry still returns
    // true.
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

bool flushPostedEvents(std::chrono::milliseconds timeout)
{
    // context owns the queued call. On timeout it is destroyed here and the call is dropped, so
    // nothing writes to arrived after the return.
    QObject context;
    bool arrived = false;
    QMetaObject::invokeMethod(
        &context, [&arrived] { arrived = true; }, Qt::QueuedConnection);
    // Posted events run in order, so when this one arrives, everything posted before it has been
    // delivered.
    return waitUntil([&arrived] { return arrived; }, timeout);
}

bool waitPastTimers(std::chrono::milliseconds interval, std::chrono::milliseconds timeout)
{
    // Flushing first lets pending events start their timers before the wait begins, and the last
    // flush delivers what those timers posted. Example: an interval of 100 ms waits for a 200 ms
    // timer.
    if (!flushPostedEvents(timeout))
        return false;
    QObject context;
    bool fired = false;
    // Twice the interval: a coarse timer may fire up to a twentieth of its interval late.
    QTimer::singleShot(2 * interval, Qt::PreciseTimer, &context, [&fired] { fired = true; });
    return waitUntil([&fired] { return fired; }, timeout) && flushPostedEvents(timeout);
}

void runEventLoopFor(std::chrono::milliseconds duration)
{
    QDeadlineTimer deadline(duration);
    // Always runs for the whole duration, with no early exit.
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

ReadOnlyFolder::ReadOnlyFolder(const QString &filePath)
    : m_file(filePath), m_folder(QFileInfo(filePath).absolutePath())
{
    QFile::setPermissions(m_folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                                        QFileDevice::ReadGroup | QFileDevice::ExeGroup);
    // If the probe can still be written, permissions do not bind here, for instance when run as
    // root. The file is then set aside and a folder of the same name takes its path, so writes to
    // it fail.
    QFile probe(QDir(m_folder).filePath(QStringLiteral(".write-probe")));
    if (!probe.open(QIODevice::WriteOnly))
        return;
    probe.close();
    probe.remove();
    if (QFileInfo::exists(m_file)) {
        m_setAside = m_file + QStringLiteral(".set-aside");
        QFile::rename(m_file, m_setAside);
    }
    QDir().mkdir(m_file);
}

ReadOnlyFolder::~ReadOnlyFolder()
{
    // Restores owner write first. rmdir removes the folder made in the file's place only when that
    // folder is empty, then the set-aside file comes back.
    QFile::setPermissions(m_folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                        QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                        QFileDevice::ExeGroup);
    if (QFileInfo(m_file).isDir())
        QDir().rmdir(m_file);
    if (!m_setAside.isEmpty())
        QFile::rename(m_setAside, m_file);
}

void startChildTest(QProcess &child, const QString &childTest, const QProcessEnvironment &env)
{
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Reruns this same test executable, limited by --gtest_filter to childTest.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=") + childTest});
}

bool readChildUntil(QProcess &child,
                    QByteArray &output,
                    const QByteArray &marker,
                    std::chrono::milliseconds timeout)
{
    // Reading inside the check stops at the marker or at the child's end, and the readAll after it
    // takes any output left over.
    waitUntil(
        [&] {
            output += child.readAll();
            return output.contains(marker) || child.state() == QProcess::NotRunning;
        },
        timeout);
    output += child.readAll();
    return output.contains(marker);
}

ChildRun runWithStuckSessionBus(const QString &childTest,
                                const QString &marker,
                                std::chrono::milliseconds timeout)
{
    ChildRun run;
    QTemporaryDir dir;
    // Listens and never reads: connecting succeeds, the handshake never ends.
    QLocalServer bus;
    const QString socket = dir.filePath(QStringLiteral("bus"));
    // Without a folder or a listening socket, the default ChildRun comes back.
    if (!dir.isValid() || !bus.listen(socket))
        return run;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The child finds the variable named by marker set to 1, and its session bus address points at
    // the silent server.
    env.insert(marker, QStringLiteral("1"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + socket);
    startChildTest(child, childTest, env);
    run.ended = child.waitForFinished(int(timeout.count()));
    // A child still running at the timeout is killed and reaped so its output can be read.
    // exitCode is meaningful only when exitedNormally is true.
    if (!run.ended) {
        child.kill();
        child.waitForFinished();
    }
    run.output = child.readAll();
    run.exitedNormally = run.ended && child.exitStatus() == QProcess::NormalExit;
    run.exitCode = child.exitCode();
    return run;
}

} // namespace vellora::test
