#pragma once

// The server jobs: each project whose audio went up to the maker's service has one, polled on its
// own schedule until its result comes, and stored so that a restart resumes it. Started by the
// façade when the program starts; it reports each job's result and failure to the transcription
// service, which decides where the result goes. Main thread.
//
// Every instance of the program on one settings file shares the jobs, so each is stored as a
// record of its own ("serverJobs/<project id>"), written and removed one at a time and never from
// a copy of all of them, and a job is polled by the one instance that holds its lock (JobLock);
// the others leave it alone and take it over once that instance lets it go or ends. A folder that
// cannot hold locks does not stop a job: each instance then polls it. A result that arrives while
// its project is not open is kept in a file of its own beside the lock files, written off the main
// thread, and taken (by the one instance that holds its job's lock) when the project opens again.
// Taking only reads it: the file and its record stay until the project file holds its words
// (end()), so a crash or a quit at any step finds the result again at the next start.
//
// A job belongs to its project's id. The path its record holds follows a rename, a move or Save
// As (projectMoved()); a project that is not at that path is looked for by its id in the projects
// folder and the recent list, and one that cannot be found keeps its result, which waits for the
// project to be opened from wherever it is now.

#include "platform/task_scope.h"
#include "transcription/job_lock.h"
#include "transcription/server_result.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QNetworkReply;

namespace vellora {

class AccountKeyStore;
class CloudClient;
class Settings;

// The result of a job's poll, as the server sent it.
struct ServerJobResult
{
    QUuid projectId;
    std::optional<QString> transcriptionId;
    QJsonObject transcription;
    // The mapping saved with the job's upload.
    std::optional<QList<FileMappingEntry>> fileMapping;
    // The words of `transcription`, read off the main thread.
    WhisperXResult words;
};

class ServerJobs : public QObject
{
    Q_OBJECT

public:
    struct Dependencies
    {
        Settings &settings;
        // Where the kept results and the lock files of the polled jobs lie: the same folder for
        // every instance on one settings file (folderFor()).
        QString folder;
        // Looked up on each use: the application may hand in shared ones later.
        std::function<AccountKeyStore &()> accountKeyStore;
        std::function<CloudClient &()> cloudClient;
        // The wait from an accepted upload to the first poll, between polls, and how long a poll
        // may go without data moving.
        std::chrono::milliseconds firstPollDelay{15000};
        std::chrono::milliseconds pollInterval{8000};
        std::chrono::milliseconds requestTimeout{60000};
    };

    // The folder of the jobs of the settings file `settings` uses: beside it, so that two
    // instances on one file share their jobs and another settings file has jobs of its own.
    static QString folderFor(const Settings &settings);

    explicit ServerJobs(Dependencies uses, QObject *parent = nullptr);
    ~ServerJobs() override;

    // The program has started: what an earlier version stored in the preferences moves into
    // records and files of their own, every stored job that is not kept is polled, results an
    // earlier version set aside while taking them are put back, a result file a crash left
    // without its record gets one again, and the projects of kept results that are not where
    // their records say are looked for (keptResultWaiting() for each one not found).
    void startUp();

    // A job whose upload the server accepted: stored, replacing one of its project, and polled
    // from the first delay on.
    void add(const StoredServerJob &job);
    // Polls the stored job of `projectId` again, first after `firstDelay`; false when none is
    // stored, its result is kept, or another instance polls it.
    bool resume(const QUuid &projectId, std::chrono::milliseconds firstDelay);
    // As resume(), for the project just opened: its record is read and its lock taken off the
    // main thread, since bringing the settings up to date writes them to disk. `done` learns
    // whether a result is kept for the project.
    void resumeOpened(const QUuid &projectId,
                      std::chrono::milliseconds firstDelay,
                      std::function<void(bool kept)> done);
    // The account was signed in: every stored job of it (or of no known account) is polled again.
    void resumeAccount(const std::optional<QString> &email);
    // One poll for the job of `projectId` now, unless one is under way.
    void pollNow(const QUuid &projectId);
    // Ends polling of the job; it stays stored, to be resumed.
    void stopPolling(const QUuid &projectId);
    void stopAllPolling();
    // Forgets the job of `projectId`: its record, its polling and a result kept for it.
    void end(const QUuid &projectId);

    bool isPolling(const QUuid &projectId) const;
    bool isPollingAny() const;
    // What is stored of the job of `projectId`, whatever the form of its record's key.
    std::optional<StoredServerJob> stored(const QUuid &projectId) const;

    // ---- Results kept for a project that is not open ----

    // Keeps `result` of the job of `projectId` in its own file (written off the main thread),
    // and its job stops being polled; its record says kept once the file is whole on disk, and
    // resultKept() tells so. Until then this instance holds the job, so that no other polls it.
    // A project that is not at its recorded path is looked for by its id; one not found keeps
    // the result all the same (keptResultWaiting()).
    void keep(const QUuid &projectId, const KeptServerResult &result);
    // Whether a result is kept for `projectId` (from its record).
    bool hasKept(const QUuid &projectId) const;
    // What takeKept() found.
    struct Taken
    {
        enum class Outcome {
            // Nothing is kept, or another instance holds the job.
            NotKept,
            // The result, held by this instance until end(), fetchAgain() or releaseKept().
            Read,
            // The file is missing or holds nothing readable; the job is held as with Read.
            Unreadable,
        };
        Outcome outcome = Outcome::NotKept;
        std::optional<TakenServerResult> result;
        // Whether the project file was written after the result arrived.
        bool editedSince = false;
        // Why an unreadable result could not be read, for the log.
        QString problem;
        // The project's name when its audio went up.
        QString projectName;
    };
    // Reads the result kept for `projectId` off the main thread, holding its job so that no other
    // instance takes it too; the file and the record stay. `projectPath` is the project file
    // whose time tells whether the project was edited after the result came.
    using TakeDone = std::function<void(Taken)>;
    void takeKept(const QUuid &projectId, const std::optional<QUrl> &projectPath, TakeDone done);
    // The taken result was not applied (the user kept the edit, or the project was left before
    // its words were saved): it stays kept for the next opening, and another instance may take
    // it.
    void releaseKept(const QUuid &projectId);
    // The kept result could not be read: the job is polled again from now on, as before its
    // result came (the server still holds it), and the unreadable file goes.
    void fetchAgain(const QUuid &projectId);

    // The file a result kept for `projectId` lies in.
    QString keptResultPath(const QUuid &projectId) const;

    // ---- Where the projects are ----

    // The project file at `from` is now at `to` (a rename, a move, Save As): the jobs of
    // `projectId`, and those whose record names `from`, follow it.
    void projectMoved(const QUrl &from, const QUrl &to, const std::optional<QUuid> &projectId);
    // Looks, off the main thread, for the projects of kept results that are not at their
    // recorded path, and records where each found one is now.
    void lookForMissingProjects();

signals:
    // A job this instance could not poll before (another instance held it, or its record was
    // still being read) is polled now.
    void pollingStarted(const QUuid &projectId);
    // A poll found the job's result; the job is no longer polled but stays stored until the
    // service ends it or keeps the result.
    void resultReady(const vellora::ServerJobResult &result);
    // A poll failed for good: the job is no longer polled and stays stored.
    void pollFailed(const QUuid &projectId, const QString &projectName, const QString &message);
    // A result is on disk for `projectId`.
    void resultKept(const QUuid &projectId);
    // A result is kept for a project that is neither at `lastPath` (none when it had no file)
    // nor anywhere else it was looked for; it waits in `keptFile` until the project is opened.
    void keptResultWaiting(const QString &projectName,
                           const std::optional<QUrl> &lastPath,
                           const QString &keptFile);

private:
    struct Job;
    Job *find(const QUuid &projectId) const;
    // The job of `projectId` in memory, made from `record`, or else from what is stored.
    Job &jobFor(const QUuid &projectId, const StoredServerJob *record = nullptr);
    // Polls the job of `record` from `firstDelay` on once this instance holds its lock.
    bool resumeWith(const StoredServerJob &record, std::chrono::milliseconds firstDelay);
    // Takes what an attempt at the job's lock found: false while another instance holds it, and
    // the job then waits for it (m_lockWatch).
    bool adoptLock(Job &job, JobLock::Attempt attempt, std::chrono::milliseconds firstDelay);
    void startPolling(Job &job, std::chrono::milliseconds firstDelay);
    // Tries again, off the main thread, the locks of the jobs that another instance holds.
    void retryHeldLocks();
    QString lockPath(const QUuid &projectId) const;
    // What the settings hold of the job of `projectId` as last read, without reading them again.
    std::optional<StoredServerJob> readStored(const QUuid &projectId) const;
    void poll(const QUuid &projectId);
    void sendPoll(const QUuid &projectId, const QString &key);
    // Reads the next slice of the answer to the job's poll, and hands the whole of it to the pool
    // once the reply has finished.
    void drainPoll(const QUuid &projectId, QNetworkReply *reply);
    // What a poll's answer, read off the main thread, means for its job.
    void takePollAnswer(const QUuid &projectId, PolledAnswer &read);
    void failPoll(const QUuid &projectId, const QString &message);
    // Ends the job's polling schedule and the poll under way; its lock stays.
    static void stopSchedule(Job &job);
    void moveEarlierVersionsData();
    // Puts back results an earlier version set aside while taking them and results a crash left
    // without their record, then looks for the projects of the kept results.
    void checkKeptResults();
    struct SetAside;
    // Looks for the projects of the kept results that are not at their recorded path; with
    // `tell`, each one not found is said (keptResultWaiting()).
    void checkKeptResultsProjects(const QList<SetAside> &setAside, bool tell);
    // The recent list, as stored, for a search off the main thread.
    QList<QUrl> recentProjects() const;
    // The kept file of a project is written and removed by one piece of work at a time, in the
    // order asked, so that a removal asked before a write never lands after it. `start` runs
    // when the work before it has ended, and its hand-back calls fileWorkEnded().
    void queueFileWork(const QUuid &projectId, std::function<void()> start);
    void fileWorkEnded(const QUuid &projectId);
    // Removes the kept file of `projectId` in its turn.
    void removeKeptFile(const QUuid &projectId);
    void writeRecord(const StoredServerJob &job);
    void removeRecord(const QUuid &projectId);

    Dependencies m_uses;
    std::map<QUuid, std::unique_ptr<Job>> m_jobs;
    // Each poll's key read has its own number; a stop of polling retires it.
    quint64 m_keyReads = 0;
    // The projects whose result is being written by keep(), each write with its own number; an
    // end() meanwhile retires it, and the written file then goes.
    std::map<QUuid, quint64> m_keeping;
    quint64 m_keepCount = 0;
    // Each poll's answer, read off the main thread, has its own number; a stop of polling
    // retires it.
    quint64 m_pollReads = 0;
    std::map<QUuid, std::deque<std::function<void()>>> m_fileWork;
    // Whether a look for missing projects is under way, and whether another was asked meanwhile.
    bool m_lookRunning = false;
    bool m_lookAgain = false;
    // While a job waits for the lock another instance holds, its lock is tried again on each
    // tick; a holder that quit or died leaves it free.
    QTimer m_lockWatch;
    bool m_lockRetryRunning = false;
    // The opened projects whose records are being read, each read with its own number.
    std::map<QUuid, quint64> m_openedReads;
    quint64 m_openedReadCount = 0;
    // Writes and takes of kept results. Declared last so that it goes first.
    TaskScope m_tasks;
};

} // namespace vellora
