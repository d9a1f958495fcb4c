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

// The project file in `folder` whose id is `projectId`; none when no project file there has it.
// Fails when the folder is missing.
Result<std::optional<QUrl>> findProjectById(const QString &folder, const QUuid &projectId)
{
    const QDir dir(folder);
    if (!dir.exists())
        return fail(QStringLiteral("%1 is missing").arg(folder));
    for (const QFileInfo &file : dir.entryInfoList({QStringLiteral("*.vellora")}, QDir::Files)) {
        const Result<ProjectState> project = readProjectFile(file.filePath());
        if (project && project->id == projectId)
            return std::optional<QUrl>(QUrl::fromLocalFile(file.filePath()));
    }
    return std::optional<QUrl>();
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
        }
    }

    bool polling() const { return firstPollTimer.isActive() || pollTimer.isActive(); }

    QObject *owner = nullptr;
    StoredServerJob record;
    QTimer firstPollTimer;
    QTimer pollTimer;
    QPointer<QNetworkReply> pollReply;
    // The poll waiting for its key; a stop of polling retires it.
    std::optional<quint64> pollKeyRead;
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
    StoredServerJob record = job;
    record.keptAt.reset();
    writeRecord(record);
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
                    // The instance that let it go finished it.
                    job->awaitingLock.reset();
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

void ServerJobs::stopPolling(const QUuid &projectId)
{
    m_openedReads.erase(projectId);
    Job *job = find(projectId);
    if (!job)
        return;
    ++job->pollingStops;
    job->firstPollTimer.stop();
    job->pollTimer.stop();
    job->pollKeyRead.reset();
    job->awaitingLock.reset();
    job->lockless = false;
    // The answer to a poll still under way is of no use any more.
    if (QPointer<QNetworkReply> reply = std::exchange(job->pollReply, nullptr))
        cancelApiRequest(*reply);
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
    const bool kept = hasKept(projectId);
    // The record goes before the lock: an instance that takes the lock then finds nothing to
    // poll, instead of asking for the result again.
    removeRecord(projectId);
    stopPolling(projectId);
    m_jobs.erase(projectId);
    if (kept) {
        m_tasks.run(
            [path = keptResultPath(projectId)](std::stop_token) { return QFile::remove(path); },
            [](bool) {});
    }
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
    if (job->pollReply || job->pollKeyRead) {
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
    jobFor(projectId).pollReply = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply, projectId] {
        reply->deleteLater();
        Job *job = find(projectId);
        if (!job || job->pollReply != reply)
            return; // polling ended meanwhile
        job->pollReply = nullptr;
        const CloudAnswer read = readCloudAnswer(*reply);
        if (!read.transportError)
            qCDebug(Log::transcription, "Poll response status code: %d", read.status);
        if (read.transportError && read.timedOut) {
            // One failed poll: the next tick asks again.
            qCCritical(Log::transcription, "Poll error: %s", qUtf8Printable(*read.transportError));
            return;
        }
        const ResultAnswer answer = classifyResultAnswer(read.transportError, read.status,
                                                         answerHasBody(read.status), read.body);
        if (answer.kind != ResultAnswerKind::Ready) {
            if (const std::optional<QString> text = resultAnswerTexts(answer, "Poll").pollText)
                failPoll(projectId, *text);
            return;
        }
        qCInfo(Log::transcription, "Transcription ready, processing results");
        if (answer.transcriptionId)
            qCDebug(Log::transcription, "Found transcription ID: %s",
                    qUtf8Printable(*answer.transcriptionId));
        else
            qCCritical(Log::transcription, "No transcription_id in response");
        const ServerJobResult result{projectId, answer.transcriptionId, answer.transcription,
                                     job->record.fileMapping};
        // Polling ends here; the lock goes with it once the service has placed the result.
        ++job->pollingStops;
        job->firstPollTimer.stop();
        job->pollTimer.stop();
        emit resultReady(result);
    });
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
    record.keptAt = result.keptAt;
    if (!record.fileMapping)
        record.fileMapping = result.fileMapping;
    writeRecord(record);
    stopPolling(projectId);
    qCInfo(Log::transcription, "Transcription for project %s is kept until that project is opened",
           qUtf8Printable(canonicalKey(projectId)));
    enum class Outcome { Written, ProjectGone, Failed };
    struct Kept
    {
        Outcome outcome = Outcome::Failed;
        // The project found by its id, for a record stored without its path.
        std::optional<QUrl> foundPath;
    };
    m_keeping.insert(projectId);
    m_tasks.run(
        [path = keptResultPath(projectId), folder = m_uses.folder, result, projectId,
         projectPath = record.projectPath, lookUp = record.fromEarlierVersion,
         projects = ProjectStore::projectsDirectory().toLocalFile()](std::stop_token) {
            Kept kept;
            if (!projectPath && lookUp) {
                // Stored by an earlier version, which kept no path: the project is looked for by
                // its id, and a folder that cannot be read drops nothing.
                const Result<std::optional<QUrl>> found = findProjectById(projects, projectId);
                if (found && !*found)
                    return Kept{Outcome::ProjectGone, {}};
                if (found)
                    kept.foundPath = **found;
            } else if (projectPath && !QFileInfo::exists(projectPath->toLocalFile())) {
                return Kept{Outcome::ProjectGone, {}};
            }
            QDir().mkpath(folder);
            // The whole result goes to disk before it replaces an earlier one: the same rule as a
            // project's save.
            const Result<void> written = writeProjectFile(path, encodeKeptServerResult(result));
            if (!written) {
                qCCritical(Log::transcription, "%s", qUtf8Printable(written.error()));
                return kept;
            }
            kept.outcome = Outcome::Written;
            return kept;
        },
        [this, projectId, name = record.projectName](const Kept &kept) {
            m_keeping.remove(projectId);
            switch (kept.outcome) {
            case Outcome::Written:
                if (std::optional<StoredServerJob> job = stored(projectId);
                    job && job->keptAt && !job->projectPath && kept.foundPath) {
                    job->projectPath = kept.foundPath;
                    writeRecord(*job);
                }
                emit resultKept(projectId);
                return;
            case Outcome::ProjectGone:
                qCInfo(Log::transcription,
                       "Transcription for project %s dropped: its project file is gone",
                       qUtf8Printable(canonicalKey(projectId)));
                removeRecord(projectId);
                emit keptResultDropped(name);
                return;
            case Outcome::Failed:
                // Still stored as a job to poll: the next start asks the server again.
                if (std::optional<StoredServerJob> job = stored(projectId); job && job->keptAt) {
                    job->keptAt.reset();
                    writeRecord(*job);
                }
                return;
            }
        });
}

void ServerJobs::takeKept(const QUuid &projectId,
                          const std::optional<QUrl> &projectPath,
                          TakeDone done)
{
    const std::optional<StoredServerJob> record = stored(projectId);
    if (!record || !record->keptAt) {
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
            if (projectPath) {
                const QFileInfo project(projectPath->toLocalFile());
                taken.editedSince = project.exists() && project.lastModified() > read->keptAt;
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
    m_tasks.run([path = keptResultPath(projectId)](
                    std::stop_token) { return !QFileInfo::exists(path) || QFile::remove(path); },
                [](bool) {});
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
    // the process dying in between leaves the set-aside file to the next start.
    m_tasks.run(
        [folder = QDir(m_uses.folder)](std::stop_token) {
            QList<SetAside> found;
            for (const QString &name : folder.entryList(
                     {QStringLiteral("*") + kTakenInfix + QLatin1Char('*')}, QDir::Files)) {
                const QUuid id = QUuid::fromString(name.left(name.indexOf(kTakenInfix)));
                if (id.isNull())
                    continue;
                const Result<TakenServerResult> read = readKeptServerResult(folder.filePath(name));
                StoredServerJob job{id, {}, {}, {}, {}, {}};
                job.fromEarlierVersion = true;
                // An unreadable one is asked for again when its project opens.
                job.keptAt = read ? read->keptAt : QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
                if (read)
                    job.fileMapping = read->fileMapping;
                found.append({name, job});
            }
            return found;
        },
        [this](const QList<SetAside> &found) {
            for (const SetAside &setAside : found) {
                if (!stored(setAside.job.projectId))
                    writeRecord(setAside.job);
            }
            checkKeptResultsProjects(found);
        });
}

void ServerJobs::checkKeptResultsProjects(const QList<SetAside> &setAside)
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
    struct Checked
    {
        // Kept results whose project was found by its id.
        QList<StoredServerJob> found;
        QList<StoredServerJob> gone;
    };
    m_tasks.run(
        [kept, setAsideNames, folder = QDir(m_uses.folder),
         projects = ProjectStore::projectsDirectory().toLocalFile()](std::stop_token) {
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
                // A project without a file when its audio went up has no path to check.
                if (!job.projectPath && !job.fromEarlierVersion)
                    continue;
                if (!job.projectPath) {
                    // Stored by an earlier version, which kept no path: the project is found by
                    // its id; a folder that cannot be read drops nothing.
                    const Result<std::optional<QUrl>> path =
                        findProjectById(projects, job.projectId);
                    if (!path)
                        continue;
                    if (*path) {
                        job.projectPath = **path;
                        checked.found.append(job);
                        continue;
                    }
                } else if (QFileInfo::exists(job.projectPath->toLocalFile())) {
                    continue;
                }
                QFile::remove(
                    folder.filePath(canonicalKey(job.projectId) + QStringLiteral(".json")));
                checked.gone.append(job);
            }
            return checked;
        },
        [this](const Checked &checked) {
            for (const StoredServerJob &job : checked.found) {
                if (std::optional<StoredServerJob> record = stored(job.projectId);
                    record && !record->projectPath) {
                    record->projectPath = job.projectPath;
                    writeRecord(*record);
                }
            }
            for (const StoredServerJob &job : checked.gone) {
                qCInfo(Log::transcription,
                       "Transcription for project %s dropped: its project file is gone",
                       qUtf8Printable(canonicalKey(job.projectId)));
                removeRecord(job.projectId);
                emit keptResultDropped(job.projectName);
            }
        });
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
