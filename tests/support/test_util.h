#pragma once

// Small helpers shared by the tests: a private settings file, waiting on the event loop.

#include "platform/settings.h"

#include <QByteArray>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>

namespace vellora::test {

// Gives the test process a home folder of its own for as long as it exists: the state object
// creates and lists the projects folder under it, and parallel test processes must neither meet
// there nor touch the user's own folders. Create it first thing in main().
class IsolatedHome
{
public:
    IsolatedHome();

private:
    QTemporaryDir m_home;
};

// Points the temporary folder (TMPDIR) at a fresh folder for as long as it exists, so a test sees
// every temporary file the code under test leaves behind.
class RedirectedTempDir
{
public:
    RedirectedTempDir();
    ~RedirectedTempDir();
    RedirectedTempDir(const RedirectedTempDir &) = delete;
    RedirectedTempDir &operator=(const RedirectedTempDir &) = delete;

    QString path() const { return m_dir.path(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }
    // The files left in the folder, matching `nameFilters` when given.
    QStringList leftovers(const QStringList &nameFilters = {}) const;

private:
    QTemporaryDir m_dir;
    QByteArray m_previous;
};

// A settings file of its own in a temporary folder, so tests never touch the user's.
class TempSettings
{
public:
    TempSettings();
    Settings &settings() { return *m_settings; }
    QString path() const;

private:
    QTemporaryDir m_dir;
    std::unique_ptr<Settings> m_settings;
};

// Makes the folder of `filePath` read-only for as long as it exists, so that writing the file
// there fails. The super-user writes into read-only folders, so for it a folder also takes the
// file's place, which no save can replace either. Everything is put back at the end.
class ReadOnlyFolder
{
public:
    explicit ReadOnlyFolder(const QString &filePath);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder &) = delete;
    ReadOnlyFolder &operator=(const ReadOnlyFolder &) = delete;

private:
    QString m_file;
    QString m_folder;
    QString m_setAside;
};

// Runs the event loop until `done` holds or `timeout` passes; returns whether it held. The default
// is far beyond what any wait of the suite needs, so that a machine loaded with other work (or a
// sanitizer build beside it) fails a test only for a real fault; a test about time passes its own.
bool waitUntil(const std::function<bool()> &done,
               std::chrono::milliseconds timeout = std::chrono::seconds(90));

// Runs the event loop for `duration`.
void runEventLoopFor(std::chrono::milliseconds duration);

// Sentinels, for showing that something did not happen without waiting a fixed time.
// Runs the event loop until an event posted now arrives: every event posted before it (queued
// calls, results handed back from other threads, zero-time timers) has been handled by then.
bool flushPostedEvents(std::chrono::milliseconds timeout = std::chrono::seconds(90));
// Runs the event loop until a timer of twice `interval`, started once the posted events are
// flushed, has fired and the events its predecessors posted are flushed too: every timer of at
// most `interval` started before has fired and its work is done, however slow the machine.
bool waitPastTimers(std::chrono::milliseconds interval,
                    std::chrono::milliseconds timeout = std::chrono::seconds(90));

// Starts this test binary again as `child`, running only `childTest` (a gtest name) with `env` as
// its environment and its output on one channel.
void startChildTest(QProcess &child,
                    const QString &childTest,
                    const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());
// Reads what `child` prints into `output` until it holds `marker`; false when the child ended or
// `timeout` passed first.
bool readChildUntil(QProcess &child,
                    QByteArray &output,
                    const QByteArray &marker,
                    std::chrono::milliseconds timeout = std::chrono::seconds(120));

// What a child process of this test binary did: whether it ended in time, how, and what it
// printed.
struct ChildRun
{
    bool ended = false;
    bool exitedNormally = false;
    int exitCode = -1;
    QByteArray output;
};
// Runs this test binary again with only `childTest` (a gtest name), `marker` set in its
// environment, and a session bus that accepts the connection and never answers, as a keyring
// that hangs does. A child still running after `timeout` is killed.
ChildRun runWithStuckSessionBus(const QString &childTest,
                                const QString &marker,
                                std::chrono::milliseconds timeout);

} // namespace vellora::test
