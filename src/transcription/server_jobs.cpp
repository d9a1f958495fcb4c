#include "transcription/server_jobs.h"

#include "cloud/account_key_store.h"
#include "cloud/cloud_client.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "project/project_file.h"
#include "project/project_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace vellora {

namespace {

QString canonicalKey(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

QString recordKey(const QString &key)
{
    return QLatin1String(settings_key::kServerJobsGroup) + QLatin1Char('/') + key;
}

// The keys of the records in the group, as they are stored (of any form).
QStringList recordKeys(Settings &settings)
{
    QStringList keys;
    const QString prefix = QLatin1String(settings_key::kServerJobsGroup) + QLatin1Char('/');
    for (const QString &key : settings.allKeys()) {
        if (key.startsWith(prefix))
            keys.append(key.mid(prefix.size()));
    }
    return keys;
}

// The record of `projectId` as `settings` last read it, whatever the form of its key.
std::optional<StoredServerJob> readRecord(Settings &settings, const QUuid &projectId)
{
    for (const QString &key : recordKeys(settings)) {
        if (QUuid::fromString(key) != projectId)
            continue;
        if (const std::optional<QByteArray> data = settings.dataValue(recordKey(key))) {
            if (std::optional<StoredServerJob> job = decodeStoredServerJob(projectId, *data))
                return job;
        }
    }
    return std::nullopt;
}

// Every record `settings` last read, each with its key as stored.
std::vector<std::pair<QString, StoredServerJob>> readRecords(Settings &settings)
{
    std::vector<std::pair<QString, StoredServerJob>> records;
    for (const QString &key : recordKeys(settings)) {
        const QUuid id = QUuid::fromString(key);
        if (const std::optional<QByteArray> data = settings.dataValue(recordKey(key))) {
            if (std::optional<StoredServerJob> job = decodeStoredServerJob(id, *data))
                records.emplace_back(key, std::move(*job));
        }
    }
    return records;
}

// A lock taken on a pool thread, with the job's record read once it was held: the instance that
// let it go removed or rewrote the record first.
struct TakenLock
{
    QUuid projectId;
    JobLock::Outcome outcome = JobLock::Outcome::Unusable;
    QString problem;
    // Shared so that a hand-back dropped on the way still lets the lock go.
    std::shared_ptr<JobLock> lock;
    std::optional<StoredServerJob> record;
};

// The ending of the names under which an earlier version set a kept result aside while it took
// it: "<project id>.json.taken-<random>".
const QString kTakenInfix = QStringLiteral(".json.taken-");

// Where the project of `projectId` is: at `recorded` while a file is there, else the project file
// with that id in the recent list or the projects folder; none when it is in neither (a project
// deleted, or on a drive that is not mounted now). Any thread.
std::optional<QUrl> locateProject(const QUuid &projectId,
                                  const std::optional<QUrl> &recorded,
                                  const QString &projectsFolder,
                                  const QList<QUrl> &recent)
{
    if (recorded && QFileInfo::exists(recorded->toLocalFile()))
        return recorded;
    QStringList candidates;
    for (const QUrl &url : recent) {
        if (url.isLocalFile())
            candidates.append(QDir::cleanPath(url.toLocalFile()));
    }
    for (const QFileInfo &file :
         QDir(projectsFolder).entryInfoList({QStringLiteral("*.vellora")}, QDir::Files))
        candidates.append(QDir::cleanPath(file.filePath()));
    candidates.removeDuplicates();
    for (const QString &path : std::as_const(candidates)) {
        if (!QFileInfo::exists(path))
            continue;
        const Result<ProjectState> project = readProjectFile(path);
        if (project && project->id == projectId)
            return QUrl::fromLocalFile(path);
    }
    return std::nullopt;
}

// Makes the entries of `folder` (a file renamed into it) safe on disk, as a file's own sync does
// not.
void syncFolder(const QString &folder)
{
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

// A job in memory: its record, its polling schedule, the poll under way and the lock that makes
// this instance the one that polls it.
struct ServerJobs::Job
{
    ~Job()
    {
        if (pollReply) {
            QObject::disconnect(pollReply, nullptr, owner, nullptr);
            cancelApiRequest(*pollReply);
            pollReply->deleteLater();
        }
    }

    bool polling() const { return firstPollTimer.isActive() || pollTimer.isActive(); }

    QObject *owner = nullptr;
    StoredServerJob record;
    QTimer firstPollTimer;
    QTimer pollTimer;
    QPointer<QNetworkReply> pollReply;
    // What the poll under way has brought so far, and whether the read of its next slice waits
    // for the next turn of the event loop.
    QByteArrayList pollBody;
    bool pollDrainQueued = false;
    // The poll waiting for its key; a stop of polling retires it.
    std::optional<quint64> pollKeyRead;
    // The poll whose answer is being read off the main thread; a stop of polling retires it.
    std::optional<quint64> pollRead;
    // Counts the ends of polling.
    quint64 pollingStops = 0;
    // Held while this instance polls the job.
    std::shared_ptr<JobLock> lock;
    // Polled without a lock: the folder cannot hold one.
    bool lockless = false;
    // Another instance holds the lock: the first delay to poll with once it is free.
    std::optional<std::chrono::milliseconds> awaitingLock;
};

QString ServerJobs::folderFor(const Settings &settings)
{
    const QFileInfo file(settings.filePath());
    return file.dir().filePath(file.completeBaseName() + QStringLiteral(" server jobs"));
}

ServerJobs::ServerJobs(Dependencies uses, QObject *parent)
    : QObject(parent), m_uses(std::move(uses))
{
    m_lockWatch.setInterval(m_uses.pollInterval);
    connect(&m_lockWatch, &QTimer::timeout, this, &ServerJobs::retryHeldLocks);
}

ServerJobs::~ServerJobs() = default;

QString ServerJobs::keptResultPath(const QUuid &projectId) const
{
    return QDir(m_uses.folder).filePath(canonicalKey(projectId) + QStringLiteral(".json"));
}

// ---- Records ----

QString ServerJobs::lockPath(const QUuid &projectId) const
{
    return QDir(m_uses.folder).filePath(canonicalKey(projectId) + QStringLiteral(".lock"));
}

std::optional<StoredServerJob> ServerJobs::stored(const QUuid &projectId) const
{
    // Another instance may have written it meanwhile.
    m_uses.settings.sync();
    return readStored(projectId);
}

std::optional<StoredServerJob> ServerJobs::readStored(const QUuid &projectId) const
{
    return readRecord(m_uses.settings, projectId);
}

void ServerJobs::writeRecord(const StoredServerJob &job)
{
    // Only this job's record is written: the settings merge it into what is on disk, so a job
    // another instance stored meanwhile stays. A key of another form for the same project goes.
    m_uses.settings.sync();
    for (const QString &key : recordKeys(m_uses.settings)) {
        if (QUuid::fromString(key) == job.projectId && key != canonicalKey(job.projectId))
            m_uses.settings.remove(recordKey(key));
    }
    m_uses.settings.setData(recordKey(canonicalKey(job.projectId)), encodeStoredServerJob(job));
    m_uses.settings.sync();
}

void ServerJobs::removeRecord(const QUuid &projectId)
{
    m_uses.settings.sync();
    bool removed = false;
    for (const QString &key : recordKeys(m_uses.settings)) {
        if (QUuid::fromString(key) == projectId) {
            m_uses.settings.remove(recordKey(key));
            removed = true;
        }
    }
    if (removed)
        m_uses.settings.sync();
}

void ServerJobs::moveEarlierVersionsData()
{
    Settings &settings = m_uses.settings;
    settings.sync();
    const QString jobsKey = QLatin1String(settings_key::kServerTranscriptionJobs);
    if (const std::optional<QByteArray> data = settings.dataValue(jobsKey)) {
        const QJsonObject all = QJsonDocument::fromJson(*data).object();
        for (auto it = all.begin(); it != all.end(); ++it) {
            const QUuid id = QUuid::fromString(it.key());
            std::optional<StoredServerJob> job = decodeStoredServerJob(
                id, QJsonDocument(it.value().toObject()).toJson(QJsonDocument::Compact));
            if (job && it.value().isObject() && !readStored(id)) {
                job->fromEarlierVersion = true;
                writeRecord(*job);
            }
        }
        settings.remove(jobsKey);
    }
    const QString keptPrefix = QLatin1String(settings_key::kKeptServerResultPrefix);
    for (const QString &key : settings.allKeys()) {
        if (!key.startsWith(keptPrefix))
            continue;
        const QUuid id = QUuid::fromString(key.mid(keptPrefix.size()));
        const std::optional<QByteArray> data = settings.dataValue(key);
        settings.remove(key);
        const std::optional<KeptServerResult> result =
            data ? decodeKeptServerResult(*data) : std::nullopt;
        if (id.isNull() || !result)
            continue;
        if (!readStored(id)) {
            StoredServerJob job{id, {}, {}, {}, {}, {}};
            job.fromEarlierVersion = true;
            writeRecord(job);
        }
        qCInfo(Log::transcription, "Moving the transcription kept for project %s into its file",
               qUtf8Printable(canonicalKey(id)));
        keep(id, *result);
    }
    settings.sync();
}

// ---- Polling ----

ServerJobs::Job *ServerJobs::find(const QUuid &projectId) const
{
    const auto found = m_jobs.find(projectId);
    return found == m_jobs.end() ? nullptr : found->second.get();
}

ServerJobs::Job &ServerJobs::jobFor(const QUuid &projectId, const StoredServerJob *record)
{
    if (Job *job = find(projectId)) {
        if (record)
            job->record = *record;
        return *job;
    }
    auto job = std::make_unique<Job>();
    job->owner = this;
    job->record = record
                      ? *record
                      : stored(projectId).value_or(StoredServerJob{projectId, {}, {}, {}, {}, {}});
    job->firstPollTimer.setSingleShot(true);
    job->pollTimer.setInterval(m_uses.pollInterval);
    // Coarse timers may fire up to 5 % early; the schedule is 15 s, then every 8 s.
    job->firstPollTimer.setTimerType(Qt::PreciseTimer);
    job->pollTimer.setTimerType(Qt::PreciseTimer);
    Job *raw = job.get();
    connect(&raw->firstPollTimer, &QTimer::timeout, this, [this, projectId] {
        Job *polled = find(projectId);
        if (!polled)
            return;
        const quint64 stops = polled->pollingStops;
        poll(projectId);
        // The poll may have ended polling already (a failure of the poll).
        if (Job *after = find(projectId); after && after->pollingStops == stops)
            after->pollTimer.start();
    });
    connect(&raw->pollTimer, &QTimer::timeout, this, [this, projectId] { poll(projectId); });
    m_jobs.emplace(projectId, std::move(job));
    return *raw;
}

void ServerJobs::add(const StoredServerJob &job)
{
    stopPolling(job.projectId);
    m_keeping.erase(job.projectId);
    StoredServerJob record = job;
    record.keptAt.reset();
    writeRecord(record);
    // A result of the project's earlier upload, kept or being written, goes with its job.
    removeKeptFile(job.projectId);
    resumeWith(record, m_uses.firstPollDelay);
}

bool ServerJobs::resume(const QUuid &projectId, std::chrono::milliseconds firstDelay)
{
    const std::optional<StoredServerJob> record = stored(projectId);
    if (!record || record->keptAt)
        return false;
    return resumeWith(*record, firstDelay);
}

bool ServerJobs::resumeWith(const StoredServerJob &record, std::chrono::milliseconds firstDelay)
{
    // Its result is being written: the record says kept once it is whole.
    if (m_keeping.contains(record.projectId))
        return false;
    Job &job = jobFor(record.projectId, &record);
    if (!job.lock && !job.lockless &&
        !adoptLock(job, JobLock::tryTake(lockPath(record.projectId)), firstDelay))
        return false;
    startPolling(job, firstDelay);
    return true;
}

bool ServerJobs::adoptLock(Job &job, JobLock::Attempt attempt, std::chrono::milliseconds firstDelay)
{
    const QByteArray id = canonicalKey(job.record.projectId).toUtf8();
    switch (attempt.outcome) {
    case JobLock::Outcome::Taken:
        job.lock = std::move(attempt.lock);
        job.awaitingLock.reset();
        return true;
    case JobLock::Outcome::Unusable:
        // Polled by each instance rather than by none: a result applied twice is the same words.
        qCWarning(Log::transcription,
                  "The lock of project %s cannot be kept in %s (%s); it is polled without one",
                  id.constData(), qUtf8Printable(m_uses.folder), qUtf8Printable(attempt.problem));
        job.lockless = true;
        job.awaitingLock.reset();
        return true;
    case JobLock::Outcome::HeldElsewhere:
        qCInfo(Log::transcription,
               "Project %s is polled by another instance; it is taken over when that one ends",
               id.constData());
        job.awaitingLock = firstDelay;
        if (!m_lockWatch.isActive())
            m_lockWatch.start();
        return false;
    }
    return false;
}

void ServerJobs::startPolling(Job &job, std::chrono::milliseconds firstDelay)
{
    ++job.pollingStops;
    job.awaitingLock.reset();
    job.pollTimer.stop();
    job.firstPollTimer.setInterval(firstDelay);
    job.firstPollTimer.start();
}

void ServerJobs::retryHeldLocks()
{
    QList<std::pair<QUuid, QString>> waiting;
    for (const auto &[id, job] : m_jobs) {
        if (job->awaitingLock)
            waiting.append({id, lockPath(id)});
    }
    if (waiting.isEmpty()) {
        m_lockWatch.stop();
        return;
    }
    // Each tick tries once; a slow disk makes the next tick wait for this one.
    if (m_lockRetryRunning)
        return;
    m_lockRetryRunning = true;
    m_tasks.run(
        [waiting, settingsPath = m_uses.settings.filePath()](std::stop_token) {
            std::vector<TakenLock> taken;
            std::unique_ptr<Settings> settings;
            for (const auto &[id, path] : waiting) {
                JobLock::Attempt attempt = JobLock::tryTake(path);
                if (attempt.outcome == JobLock::Outcome::HeldElsewhere)
                    continue;
                TakenLock lock{id, attempt.outcome, attempt.problem, std::move(attempt.lock), {}};
                if (!settings) {
                    // This thread's own copy, read from disk now.
                    settings = std::make_unique<Settings>(settingsPath);
                    settings->sync();
                }
                lock.record = readRecord(*settings, id);
                taken.push_back(std::move(lock));
            }
            return taken;
        },
        [this](std::vector<TakenLock> taken) {
            m_lockRetryRunning = false;
            for (TakenLock &lock : taken) {
                Job *job = find(lock.projectId);
                if (!job || !job->awaitingLock)
                    continue; // no longer wanted here; the lock goes with `lock`
                const std::chrono::milliseconds firstDelay = *job->awaitingLock;
                if (!lock.record || lock.record->keptAt) {
                    // The instance that let it go finished it, or kept its result, which is
                    // taken here when its project is open.
                    job->awaitingLock.reset();
                    const bool kept = lock.record.has_value();
                    lock.lock.reset();
                    if (kept)
                        emit resultKept(lock.projectId);
                    continue;
                }
                job->record = *lock.record;
                adoptLock(*job, {lock.outcome, nullptr, lock.problem}, firstDelay);
                if (lock.lock)
                    job->lock = std::move(lock.lock);
                qCInfo(Log::transcription,
                       "Taking over the server transcription of project %s from an instance "
                       "that ended",
                       qUtf8Printable(canonicalKey(lock.projectId)));
                startPolling(*job, firstDelay);
                emit pollingStarted(lock.projectId);
            }
        });
}

void ServerJobs::resumeOpened(const QUuid &projectId,
                              std::chrono::milliseconds firstDelay,
                              std::function<void(bool kept)> done)
{
    if (isPolling(projectId)) {
        done(false);
        return;
    }
    const quint64 read = ++m_openedReadCount;
    m_openedReads[projectId] = read;
    m_tasks.run(
        [projectId, settingsPath = m_uses.settings.filePath()](std::stop_token) {
            // This thread's own copy of the settings, read from disk now.
            Settings settings(settingsPath);
            settings.sync();
            return readRecord(settings, projectId);
        },
        [this, projectId, read, firstDelay,
         done = std::move(done)](std::optional<StoredServerJob> record) {
            const auto wanted = m_openedReads.find(projectId);
            if (wanted == m_openedReads.end() || wanted->second != read)
                return; // stopped or asked again meanwhile
            m_openedReads.erase(wanted);
            if (!record || record->keptAt) {
                done(record.has_value());
                return;
            }
            // Resumed meanwhile, or waiting for another instance's lock.
            if (const Job *job = find(projectId);
                job && (job->polling() || job->lock || job->awaitingLock)) {
                done(false);
                return;
            }
            if (resumeWith(*record, firstDelay))
                emit pollingStarted(projectId);
            done(false);
        });
}

void ServerJobs::resumeAccount(const std::optional<QString> &email)
{
    m_uses.settings.sync();
    for (const auto &[key, job] : readRecords(m_uses.settings)) {
        const QUuid id = job.projectId;
        if (job.keptAt || isPolling(id))
            continue;
        if (job.account && email && *job.account != *email)
            continue;
        qCInfo(Log::transcription, "Resuming the server transcription of project %s",
               qUtf8Printable(canonicalKey(id)));
        resumeWith(job, m_uses.firstPollDelay);
    }
}

void ServerJobs::stopSchedule(Job &job)
{
    ++job.pollingStops;
    job.firstPollTimer.stop();
    job.pollTimer.stop();
    job.pollKeyRead.reset();
    job.pollRead.reset();
    // The answer to a poll still under way is of no use any more.
    if (QPointer<QNetworkReply> reply = std::exchange(job.pollReply, nullptr)) {
        // A finished reply whose answer was still being read has no finished() to come.
        const bool finished = reply->isFinished();
        cancelApiRequest(*reply);
        if (finished)
            reply->deleteLater();
    }
    job.pollBody.clear();
    job.pollDrainQueued = false;
}

void ServerJobs::stopPolling(const QUuid &projectId)
{
    m_openedReads.erase(projectId);
    Job *job = find(projectId);
    if (!job)
        return;
    stopSchedule(*job);
    job->awaitingLock.reset();
    job->lockless = false;
    // Another instance may take it up now. The job stays in memory: this may run inside its
    // timer's signal.
    job->lock.reset();
}

void ServerJobs::stopAllPolling()
{
    m_openedReads.clear();
    QList<QUuid> ids;
    for (const auto &[id, job] : m_jobs)
        ids.append(id);
    for (const QUuid &id : ids)
        stopPolling(id);
}

void ServerJobs::end(const QUuid &projectId)
{
    m_keeping.erase(projectId);
    // The record goes before the lock: an instance that takes the lock then finds nothing to
    // poll, instead of asking for the result again.
    removeRecord(projectId);
    stopPolling(projectId);
    m_jobs.erase(projectId);
    // Whatever the record said: a file whose record a crash did not write, or one being written
    // now (it goes after the write), is of an ended job too.
    removeKeptFile(projectId);
}

bool ServerJobs::isPolling(const QUuid &projectId) const
{
    const Job *job = find(projectId);
    return job && job->polling();
}

bool ServerJobs::isPollingAny() const
{
    for (const auto &[id, job] : m_jobs) {
        if (job->polling())
            return true;
    }
    return false;
}

void ServerJobs::pollNow(const QUuid &projectId)
{
    jobFor(projectId);
    poll(projectId);
}

void ServerJobs::poll(const QUuid &projectId)
{
    Job *job = find(projectId);
    if (!job)
        return;
    // A poll the server has not answered yet holds a connection; polls piling up behind it would
    // take every connection to the server and hold back the user's own requests.
    if (job->pollReply || job->pollKeyRead || job->pollRead) {
        qCDebug(Log::transcription, "The previous poll is still waiting; this tick sends none");
        return;
    }
    const quint64 keyRead = ++m_keyReads;
    job->pollKeyRead = keyRead;
    m_uses.accountKeyStore().withApiKey(
        this, [this, keyRead, projectId](const std::optional<QString> &key) {
            Job *polled = find(projectId);
            if (!polled || polled->pollKeyRead != keyRead)
                return; // polling ended while the key was read
            polled->pollKeyRead.reset();
            if (!key) {
                qCCritical(Log::transcription, "No API key configured");
                failPoll(projectId, QString::fromUtf8(kNoApiKeyText));
                return;
            }
            qCDebug(Log::transcription, "Polling for transcription results, project ID: %s",
                    qUtf8Printable(canonicalKey(projectId)));
            sendPoll(projectId, *key);
        });
}

void ServerJobs::sendPoll(const QUuid &projectId, const QString &key)
{
    QNetworkReply *reply = m_uses.cloudClient().get(
        QStringLiteral("/api/result"), {{QStringLiteral("id"), canonicalKey(projectId)}}, key,
        KeyHeaders::BearerVelloraAndApiKey, m_uses.requestTimeout);
    Job &sent = jobFor(projectId);
    sent.pollReply = reply;
    sent.pollBody.clear();
    sent.pollDrainQueued = false;
    connect(reply, &QIODevice::readyRead, this,
            [this, reply, projectId] { drainPoll(projectId, reply); });
    connect(reply, &QNetworkReply::finished, this, [this, reply, projectId] {
        const Job *job = find(projectId);
        if (!job || job->pollReply != reply) {
            reply->deleteLater(); // polling ended meanwhile
            return;
        }
        drainPoll(projectId, reply);
    });
}

void ServerJobs::drainPoll(const QUuid &projectId, QNetworkReply *reply)
{
    Job *job = find(projectId);
    if (!job || job->pollReply != reply)
        return;
    // A slice per turn of the event loop, the rest on the next: the window stays free however
    // large the answer is.
    if (readAnswerSlice(*reply, job->pollBody)) {
        if (!std::exchange(job->pollDrainQueued, true)) {
            QTimer::singleShot(0, this, [this, projectId, guard = QPointer(reply)] {
                Job *drained = find(projectId);
                if (!drained || !guard || drained->pollReply != guard)
                    return;
                drained->pollDrainQueued = false;
                drainPoll(projectId, guard);
            });
        }
        return;
    }
    if (!reply->isFinished() || job->pollDrainQueued)
        return;
    reply->deleteLater();
    job->pollReply = nullptr;
    // Checking, scrubbing and parsing an answer of tens of MB would hold the window for
    // seconds: they run on the pool. The poll counts as under way until it is read.
    const quint64 reading = ++m_pollReads;
    job->pollRead = reading;
    m_tasks.run(
        [taken =
             takeCloudAnswer(*reply, std::exchange(job->pollBody, {}))](std::stop_token) mutable {
            return std::make_shared<PolledAnswer>(
                readPolledAnswer(finishCloudAnswer(std::move(taken))));
        },
        [this, projectId, reading](std::shared_ptr<PolledAnswer> read) {
            if (Job *polled = find(projectId); polled && polled->pollRead == reading) {
                polled->pollRead.reset();
                takePollAnswer(projectId, *read);
            }
            // A large answer's words are millions of small blocks: they are freed on the pool
            // too.
            m_tasks.run(
                [read = std::move(read)](std::stop_token) mutable {
                    read.reset();
                    return true;
                },
                [](bool) {});
        });
}

void ServerJobs::takePollAnswer(const QUuid &projectId, PolledAnswer &read)
{
    Job *job = find(projectId);
    if (!job)
        return;
    if (!read.transportError)
        qCDebug(Log::transcription, "Poll response status code: %d", read.status);
    if (read.transportError && read.timedOut) {
        // One failed poll: the next tick asks again.
        qCCritical(Log::transcription, "Poll error: %s", qUtf8Printable(*read.transportError));
        return;
    }
    const ResultAnswer &answer = read.answer;
    if (answer.kind != ResultAnswerKind::Ready) {
        if (const std::optional<QString> text = resultAnswerTexts(answer, "Poll").pollText)
            failPoll(projectId, *text);
        return;
    }
    if (!read.words) {
        // The server still holds the result: the job stays, as after a failed poll, for Try
        // Again, the next opening of its project or the next start.
        qCCritical(Log::transcription, "Failed to parse transcription: %s",
                   qUtf8Printable(read.unreadable));
        failPoll(projectId, unreadableResultText(read.unreadable));
        return;
    }
    qCInfo(Log::transcription, "Transcription ready, processing results");
    if (answer.transcriptionId)
        qCDebug(Log::transcription, "Found transcription ID: %s",
                qUtf8Printable(*answer.transcriptionId));
    else
        qCCritical(Log::transcription, "No transcription_id in response");
    // Shared with `read`, not copied: the last of them goes on the pool.
    const ServerJobResult result{projectId, answer.transcriptionId, answer.transcription,
                                 job->record.fileMapping, *read.words};
    // Polling ends here; the lock goes with it once the service has placed the result.
    ++job->pollingStops;
    job->firstPollTimer.stop();
    job->pollTimer.stop();
    emit resultReady(result);
}

void ServerJobs::failPoll(const QUuid &projectId, const QString &message)
{
    const Job *job = find(projectId);
    const QString name = job ? job->record.projectName : QString();
    stopPolling(projectId);
    emit pollFailed(projectId, name, message);
}

// ---- Kept results ----

bool ServerJobs::hasKept(const QUuid &projectId) const
{
    const std::optional<StoredServerJob> job = stored(projectId);
    return job && job->keptAt;
}

void ServerJobs::keep(const QUuid &projectId, const KeptServerResult &result)
{
    StoredServerJob record =
        stored(projectId).value_or(StoredServerJob{projectId, {}, {}, {}, {}, {}});
    if (!record.fileMapping)
        record.fileMapping = result.fileMapping;
    // Polling ends, but the lock stays until the record says kept: no other instance polls the
    // job (downloading the result again) while its file is written.
    if (Job *job = find(projectId))
        stopSchedule(*job);
    const quint64 keeping = ++m_keepCount;
    m_keeping[projectId] = keeping;
    struct Kept
    {
        bool written = false;
        // Where the project is now; none when it was not found.
        std::optional<QUrl> place;
    };
    // The result moves on into the pool task: the queued work must not hold the last reference
    // to a transcription of millions of words, which would be freed on this thread.
    queueFileWork(projectId, [this, projectId, keeping, result = KeptServerResult(result),
                              record]() mutable {
        m_tasks.run(
            [path = keptResultPath(projectId), folder = m_uses.folder, result = std::move(result),
             record, projects = ProjectStore::projectsDirectory().toLocalFile(),
             recent = recentProjects()](std::stop_token) {
                Kept kept;
                kept.place = locateProject(record.projectId, record.projectPath, projects, recent);
                qCInfo(Log::transcription,
                       "Transcription for project %s is kept until that project is opened",
                       qUtf8Printable(canonicalKey(record.projectId)));
                QDir().mkpath(folder);
                // The whole result goes to disk, and its name into the folder, before the record
                // says it is kept: a take never finds a record without its file.
                const Result<void> written = writeProjectFile(path, encodeKeptServerResult(result));
                if (!written) {
                    qCCritical(Log::transcription, "%s", qUtf8Printable(written.error()));
                    return kept;
                }
                syncFolder(folder);
                kept.written = true;
                return kept;
            },
            [this, projectId, keeping, keptAt = result.keptAt, record](const Kept &kept) {
                const auto it = m_keeping.find(projectId);
                const bool current = it != m_keeping.end() && it->second == keeping;
                if (current)
                    m_keeping.erase(it);
                fileWorkEnded(projectId);
                // Ended or replaced while it was written: what followed owns the file.
                if (!current)
                    return;
                if (!kept.written) {
                    // Still stored as a job to poll: the next start or opening asks again.
                    stopPolling(projectId);
                    return;
                }
                StoredServerJob job = stored(projectId).value_or(record);
                job.keptAt = keptAt.value_or(QDateTime::currentDateTimeUtc());
                // A rename or Save As meanwhile said where the project is better than the look.
                const bool movedMeanwhile = job.projectPath != record.projectPath;
                if (kept.place && !movedMeanwhile)
                    job.projectPath = kept.place;
                writeRecord(job);
                if (Job *held = find(projectId))
                    held->record = job;
                // Another instance may take it from now on.
                stopPolling(projectId);
                emit resultKept(projectId);
                if (!kept.place && !movedMeanwhile && (job.projectPath || job.fromEarlierVersion)) {
                    qCInfo(Log::transcription,
                           "The project of the transcription kept for project %s was not found",
                           qUtf8Printable(canonicalKey(projectId)));
                    emit keptResultWaiting(job.projectName, job.projectPath,
                                           keptResultPath(projectId));
                }
            });
    });
}

void ServerJobs::queueFileWork(const QUuid &projectId, std::function<void()> start)
{
    std::deque<std::function<void()>> &queue = m_fileWork[projectId];
    queue.push_back(std::move(start));
    if (queue.size() == 1)
        queue.front()();
}

void ServerJobs::fileWorkEnded(const QUuid &projectId)
{
    const auto it = m_fileWork.find(projectId);
    if (it == m_fileWork.end())
        return;
    it->second.pop_front();
    if (it->second.empty()) {
        m_fileWork.erase(it);
        return;
    }
    it->second.front()();
}

void ServerJobs::removeKeptFile(const QUuid &projectId)
{
    queueFileWork(projectId, [this, projectId] {
        m_tasks.run(
            [path = keptResultPath(projectId)](std::stop_token) {
                return !QFileInfo::exists(path) || QFile::remove(path);
            },
            [this, projectId](bool) { fileWorkEnded(projectId); });
    });
}

QList<QUrl> ServerJobs::recentProjects() const
{
    return ProjectStore::storedRecentProjects(m_uses.settings).value_or(QList<QUrl>());
}

void ServerJobs::takeKept(const QUuid &projectId,
                          const std::optional<QUrl> &projectPath,
                          TakeDone done)
{
    const std::optional<StoredServerJob> record = stored(projectId);
    // A result being written here is taken once it is whole (resultKept()).
    if (!record || !record->keptAt || m_keeping.contains(projectId)) {
        done(Taken{});
        return;
    }
    // The job's lock makes this instance the one that takes it, as it makes one instance the one
    // that polls it; the kernel frees it when its holder ends, so a crash leaves nothing another
    // start cannot take over. A kept job is not polled: holding its lock already means that a take
    // of it is under way here.
    Job &job = jobFor(projectId);
    if (job.lock || job.lockless) {
        done(Taken{});
        return;
    }
    JobLock::Attempt attempt = JobLock::tryTake(lockPath(projectId));
    switch (attempt.outcome) {
    case JobLock::Outcome::Taken:
        job.lock = std::move(attempt.lock);
        break;
    case JobLock::Outcome::HeldElsewhere:
        qCInfo(Log::transcription,
               "The transcription kept for project %s is taken by another instance",
               qUtf8Printable(canonicalKey(projectId)));
        done(Taken{});
        return;
    case JobLock::Outcome::Unusable:
        // Taken by each instance rather than by none: applying it twice gives the same words.
        qCWarning(
            Log::transcription,
            "The lock of project %s cannot be kept in %s (%s); its result is taken without one",
            qUtf8Printable(canonicalKey(projectId)), qUtf8Printable(m_uses.folder),
            qUtf8Printable(attempt.problem));
        job.lockless = true;
        break;
    }
    m_tasks.run(
        [path = keptResultPath(projectId), projectPath, projectId](std::stop_token) {
            qCInfo(Log::transcription, "Reading the transcription kept for project %s",
                   qUtf8Printable(canonicalKey(projectId)));
            Taken taken;
            Result<TakenServerResult> read = readKeptServerResult(path);
            if (!read) {
                taken.outcome = Taken::Outcome::Unreadable;
                taken.problem = read.error();
                return taken;
            }
            taken.outcome = Taken::Outcome::Read;
            // A result of unknown date is not compared with the project's (editedSince then
            // says nothing; the service asks without a date).
            if (projectPath && read->keptAt) {
                const QFileInfo project(projectPath->toLocalFile());
                taken.editedSince = project.exists() && project.lastModified() > *read->keptAt;
            }
            taken.result = std::move(*read);
            return taken;
        },
        [projectName = record->projectName, done = std::move(done)](Taken taken) {
            taken.projectName = projectName;
            done(std::move(taken));
        });
}

void ServerJobs::releaseKept(const QUuid &projectId)
{
    // Only the lock is let go: the record still says the result is kept.
    stopPolling(projectId);
}

void ServerJobs::fetchAgain(const QUuid &projectId)
{
    std::optional<StoredServerJob> record = stored(projectId);
    if (!record)
        return;
    // The record is a job to poll again before the file goes, so that a crash in between still
    // finds the job.
    record->keptAt.reset();
    writeRecord(*record);
    jobFor(projectId).record = *record;
    // In its turn: a result the new polls bring is written after it.
    removeKeptFile(projectId);
    qCInfo(Log::transcription, "Asking the server again for the transcription of project %s",
           qUtf8Printable(canonicalKey(projectId)));
    resume(projectId, std::chrono::milliseconds(0));
}

// A result an earlier version set aside while it took it: the file's name, and the record it
// gets back.
struct ServerJobs::SetAside
{
    QString name;
    StoredServerJob job;
};

void ServerJobs::checkKeptResults()
{
    // An earlier version renamed a result to "<id>.json.taken-<random>" before reading it, and
    // lost it when it stopped in between (its next start dropped the record too); it was never
    // applied. Each is put back: its record is written first, then the file is renamed, so that
    // the process dying in between leaves the set-aside file to the next start. A result file
    // whose record does not say kept was whole before the process died short of writing that
    // record: the record says so now. One without any record belongs to an ended job.
    struct Found
    {
        QList<SetAside> setAside;
        QList<std::pair<QUuid, QDateTime>> results;
    };
    m_tasks.run(
        [folder = QDir(m_uses.folder)](std::stop_token) {
            Found found;
            for (const QString &name : folder.entryList(
                     {QStringLiteral("*") + kTakenInfix + QLatin1Char('*')}, QDir::Files)) {
                const QUuid id = QUuid::fromString(name.left(name.indexOf(kTakenInfix)));
                if (id.isNull())
                    continue;
                const Result<TakenServerResult> read = readKeptServerResult(folder.filePath(name));
                StoredServerJob job{id, {}, {}, {}, {}, {}};
                job.fromEarlierVersion = true;
                // An unreadable one is asked for again when its project opens.
                job.keptAt = read && read->keptAt ? *read->keptAt : QDateTime::currentDateTimeUtc();
                if (read)
                    job.fileMapping = read->fileMapping;
                found.setAside.append({name, job});
            }
            for (const QFileInfo &file :
                 folder.entryInfoList({QStringLiteral("*.json")}, QDir::Files)) {
                const QUuid id = QUuid::fromString(file.completeBaseName());
                if (!id.isNull())
                    found.results.append({id, file.lastModified().toUTC()});
            }
            return found;
        },
        [this](const Found &found) {
            for (const SetAside &setAside : found.setAside) {
                if (!stored(setAside.job.projectId))
                    writeRecord(setAside.job);
            }
            for (const auto &[id, written] : found.results) {
                if (m_keeping.contains(id) || m_fileWork.contains(id))
                    continue;
                std::optional<StoredServerJob> job = stored(id);
                if (!job) {
                    removeKeptFile(id);
                    continue;
                }
                if (job->keptAt)
                    continue;
                qCInfo(Log::transcription,
                       "The transcription of project %s was kept without its record saying so",
                       qUtf8Printable(canonicalKey(id)));
                job->keptAt = written;
                writeRecord(*job);
                stopPolling(id);
                if (Job *held = find(id))
                    held->record = *job;
                emit resultKept(id);
            }
            checkKeptResultsProjects(found.setAside, true);
        });
}

void ServerJobs::checkKeptResultsProjects(const QList<SetAside> &setAside, bool tell)
{
    // A result still being written is checked by its own write.
    QList<StoredServerJob> kept;
    for (const QString &key : recordKeys(m_uses.settings)) {
        if (std::optional<StoredServerJob> job = readStored(QUuid::fromString(key));
            job && job->keptAt && !m_keeping.contains(job->projectId))
            kept.append(*job);
    }
    QStringList setAsideNames;
    for (const SetAside &file : setAside)
        setAsideNames.append(file.name);
    if (kept.isEmpty() && setAsideNames.isEmpty())
        return;
    struct Checked
    {
        // Kept results whose project was found elsewhere than its record said.
        QList<StoredServerJob> moved;
        QList<StoredServerJob> missing;
    };
    m_lookRunning = true;
    m_tasks.run(
        [kept, setAsideNames, folder = QDir(m_uses.folder),
         projects = ProjectStore::projectsDirectory().toLocalFile(),
         recent = recentProjects()](std::stop_token) {
            for (const QString &name : setAsideNames) {
                const QUuid id = QUuid::fromString(name.left(name.indexOf(kTakenInfix)));
                const QString keptPath =
                    folder.filePath(canonicalKey(id) + QStringLiteral(".json"));
                // A newer result of the project is kept in its place.
                if (QFileInfo::exists(keptPath))
                    QFile::remove(folder.filePath(name));
                else if (QFile::rename(folder.filePath(name), keptPath))
                    qCInfo(Log::transcription, "Put back the transcription kept for project %s",
                           qUtf8Printable(canonicalKey(id)));
            }
            Checked checked;
            for (StoredServerJob job : kept) {
                // A project without a file when its audio went up has nowhere it must be; it is
                // still looked for, as it may have been saved since.
                const std::optional<QUrl> place =
                    locateProject(job.projectId, job.projectPath, projects, recent);
                if (place && place != job.projectPath) {
                    job.projectPath = place;
                    checked.moved.append(job);
                } else if (!place && (job.projectPath || job.fromEarlierVersion)) {
                    checked.missing.append(job);
                }
            }
            return checked;
        },
        [this, tell](const Checked &checked) {
            m_lookRunning = false;
            for (const StoredServerJob &job : checked.moved) {
                if (std::optional<StoredServerJob> record = stored(job.projectId);
                    record && record->keptAt) {
                    qCInfo(Log::transcription,
                           "The project of the transcription kept for project %s was found at "
                           "%s",
                           qUtf8Printable(canonicalKey(job.projectId)),
                           qUtf8Printable(job.projectPath->toLocalFile()));
                    record->projectPath = job.projectPath;
                    writeRecord(*record);
                }
            }
            for (const StoredServerJob &job : checked.missing) {
                qCInfo(Log::transcription,
                       "The project of the transcription kept for project %s was not found",
                       qUtf8Printable(canonicalKey(job.projectId)));
                if (tell)
                    emit keptResultWaiting(job.projectName, job.projectPath,
                                           keptResultPath(job.projectId));
            }
            if (std::exchange(m_lookAgain, false))
                lookForMissingProjects();
        });
}

void ServerJobs::lookForMissingProjects()
{
    if (m_lookRunning) {
        m_lookAgain = true;
        return;
    }
    checkKeptResultsProjects({}, false);
}

void ServerJobs::projectMoved(const QUrl &from,
                              const QUrl &to,
                              const std::optional<QUuid> &projectId)
{
    const auto samePath = [](const QUrl &x, const QUrl &y) {
        return x.isLocalFile() && y.isLocalFile() &&
               QDir::cleanPath(x.toLocalFile()) == QDir::cleanPath(y.toLocalFile());
    };
    m_uses.settings.sync();
    for (auto &[key, job] : readRecords(m_uses.settings)) {
        if (projectId != job.projectId && !(job.projectPath && samePath(*job.projectPath, from)))
            continue;
        if (job.projectPath && samePath(*job.projectPath, to))
            continue;
        qCInfo(Log::transcription, "The job of project %s follows its project to %s",
               qUtf8Printable(canonicalKey(job.projectId)), qUtf8Printable(to.toLocalFile()));
        job.projectPath = to;
        job.projectName = QFileInfo(to.toLocalFile()).completeBaseName();
        writeRecord(job);
        if (Job *held = find(job.projectId))
            held->record = job;
    }
}

void ServerJobs::startUp()
{
    // The records are read once, as the migration left the settings in step with the disk.
    moveEarlierVersionsData();
    for (const auto &[key, job] : readRecords(m_uses.settings)) {
        const QUuid id = job.projectId;
        if (job.keptAt || isPolling(id))
            continue;
        if (key != canonicalKey(id))
            writeRecord(job);
        qCInfo(Log::transcription, "Resuming the server transcription of project %s",
               qUtf8Printable(canonicalKey(id)));
        resumeWith(job, m_uses.firstPollDelay);
    }
    checkKeptResults();
}

} // namespace vellora
