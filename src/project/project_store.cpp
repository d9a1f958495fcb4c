#include "project/project_store.h"

#include "model/cut_editing.h"
#include "model/edit_document.h"
#include "model/media_facts.h"
#include "model/media_state.h"
#include "platform/desktop_services.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "project/project_file.h"
#include "project/project_session.h"
#include "project/removed_recent_projects.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QPointer>
#include <QStandardPaths>
#include <QTime>

#include <algorithm>
#include <climits>
#include <limits>
#include <mutex>

namespace vellora {

namespace {

constexpr char kRecentProjectsKey[] = "recentProjects";
constexpr qsizetype kMaxRecentProjects = 10;
const QString kOpenAnotherQuestion =
    QStringLiteral("Do you want to save your current project before opening another one?");
constexpr char kProjectNameFilter[] = "Vellora Projects (*.vellora *.vellora.json)";

// URLs are the same when their absolute forms are.
QString absoluteForm(const QUrl &url)
{
    return url.toString(QUrl::FullyEncoded);
}

bool sameUrl(const QUrl &a, const QUrl &b)
{
    return absoluteForm(a) == absoluteForm(b);
}

QString projectFileName(const QString &stem)
{
    return stem + QLatin1Char('.') + QLatin1String(kProjectFileExtension);
}

bool isProjectFileName(const QString &fileName)
{
    return QFileInfo(fileName).suffix() == QLatin1String(kProjectFileExtension) ||
           fileName.endsWith(QLatin1String(".vellora.json"));
}

// The file name without its last extension; a name that is only an extension stays whole.
QString withoutExtension(const QString &fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? fileName.left(dot) : fileName;
}

// Hours, minutes and seconds in the locale's own order and separators: its long time format
// without the time zone.
QString timeOfDayText(const QTime &time, const QLocale &locale)
{
    const QString longFormat = locale.timeFormat(QLocale::LongFormat);
    QString format;
    bool quoted = false;
    for (const QChar c : longFormat) {
        if (c == QLatin1Char('\''))
            quoted = !quoted;
        else if (!quoted && c == QLatin1Char('t'))
            continue;
        format += c;
    }
    return locale.toString(time, format.trimmed());
}

bool pathIsTaken(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// The stamp of what was written.
Result<ProjectFileStamp> writeProject(const ProjectState &state, const QUrl &url)
{
    if (!url.isLocalFile())
        return fail(QStringLiteral("%1 is not a local file.").arg(url.toDisplayString()));
    const Result<QByteArray> bytes =
        serializeProject(makeProjectData(state, QDateTime::currentDateTimeUtc()));
    if (!bytes)
        return fail(bytes.error());
    if (const Result<void> written = writeProjectFile(url.toLocalFile(), *bytes); !written)
        return fail(written.error());
    return stampOf(*bytes);
}

// Copies the project file at `path` to the first free name "NAME (original).vellora" beside it
// (then "(original 2)"...); the copy's path, empty when there is no file to keep.
Result<QString> keepOriginalBeside(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return QString();
    QString stem = info.fileName();
    stem.chop(stem.endsWith(QLatin1String(".vellora.json")) ? 13 : info.suffix().size() + 1);
    const QDir folder = info.dir();
    QString copy = folder.filePath(projectFileName(stem + QStringLiteral(" (original)")));
    for (int n = 2; pathIsTaken(copy); ++n)
        copy = folder.filePath(projectFileName(stem + QStringLiteral(" (original %1)").arg(n)));
    QFile file(path);
    if (!file.copy(copy)) {
        return fail(QStringLiteral("Could not keep a copy of the original %1: %2")
                        .arg(QDir::toNativeSeparators(path), file.errorString()));
    }
    return copy;
}

// The lock file beside a project file; hidden, and not a project file to the listing.
QString lockPathFor(const QString &projectPath)
{
    const QFileInfo info(projectPath);
    return info.dir().filePath(QLatin1Char('.') + info.fileName() + QStringLiteral(".lock"));
}

struct TakenLock
{
    std::shared_ptr<QLockFile> lock;
    // Another running instance holds it.
    bool heldElsewhere = false;
};

// A lock whose owner has gone (a crash) is taken over: only a dead process, never the lock's
// age, makes it stale, since a project stays open for hours. A folder where no lock file can be
// made (read-only) leaves the project unlocked rather than unopenable.
TakenLock takeProjectLock(const QString &projectPath)
{
    auto lock = std::make_shared<QLockFile>(lockPathFor(projectPath));
    lock->setStaleLockTime(0);
    if (lock->tryLock(0))
        return {std::move(lock), false};
    return {nullptr, lock->error() == QLockFile::LockFailedError};
}

// One project file is written at a time, also by the stores of two windows; each write checks
// under the lock that no later save of its file was made.
std::mutex &projectWriteMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The project files of the folder at `path`, newest first; an error when it cannot be listed.
Result<QList<QUrl>> listProjectFiles(const QString &path)
{
    const QFileInfo folder(path);
    if (!folder.isDir() || !folder.isReadable() || !folder.isExecutable()) {
        return fail(!folder.exists() ? QStringLiteral("The folder %1 does not exist.").arg(path)
                                     : QStringLiteral("The folder %1 cannot be read.").arg(path));
    }

    QFileInfoList entries = QDir(path).entryInfoList(
        QDir::Files | QDir::Dirs | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    entries.removeIf([](const QFileInfo &entry) { return !isProjectFileName(entry.fileName()); });
    const auto modified = [](const QFileInfo &entry) {
        const QDateTime date = entry.lastModified();
        return date.isValid() ? date.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min();
    };
    QList<std::pair<qint64, QUrl>> dated;
    dated.reserve(entries.size());
    for (const QFileInfo &entry : entries)
        dated.append({modified(entry), QUrl::fromLocalFile(entry.absoluteFilePath())});
    std::stable_sort(dated.begin(), dated.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });

    QList<QUrl> projects;
    projects.reserve(dated.size());
    for (const auto &[date, url] : dated)
        projects.append(url);
    return projects;
}

// The projects folder, made by the first job of a store that needs it: a folder that cannot be
// made shows up when it is listed. Any thread.
QString projectsFolderMadeOnce(std::once_flag &made)
{
    const QString path = ProjectStore::projectsDirectory().toLocalFile();
    std::call_once(made, [&path] { QDir().mkpath(path); });
    return path;
}

// The pauses of every file's words, as the edit session finds them for a file of `mediaFiles`.
QHash<QUuid, QList<GapRegion>> findGaps(const QHash<QUuid, QList<WordTimestamp>> &transcriptions,
                                        const QList<MediaFile> &mediaFiles)
{
    QHash<QUuid, QList<GapRegion>> gaps;
    for (auto it = transcriptions.cbegin(); it != transcriptions.cend(); ++it) {
        if (it->isEmpty()) {
            gaps.insert(it.key(), {});
            continue;
        }
        std::optional<double> duration;
        const auto file = std::find_if(mediaFiles.cbegin(), mediaFiles.cend(),
                                       [&](const MediaFile &f) { return f.id == it.key(); });
        if (file != mediaFiles.cend())
            duration = file->duration;
        gaps.insert(it.key(), detectGapsInWords(*it, duration));
    }
    return gaps;
}

void logDroppedOpen(const QUrl &url)
{
    qCInfo(Log::project, "Dropped the project read from %s: another project came after it",
           qUtf8Printable(url.toLocalFile()));
}

Result<ProjectState> readProject(const QUrl &url)
{
    if (!url.isLocalFile())
        return fail(QStringLiteral("%1 is not a local file.").arg(url.toDisplayString()));
    return readProjectFile(url.toLocalFile());
}

} // namespace

struct ProjectStore::WriteOrder
{
    std::mutex mutex;
    // The ticket of the last write started, by the absolute form of the file's URL.
    QHash<QString, quint64> latest;
    // What each file held when it was last read or written here, by the same key: a write finds
    // out under the project write lock whether another writer has replaced it since.
    QHash<QString, ProjectFileStamp> stamps;
};

ProjectStore::ProjectStore(Dependencies uses, QObject *parent)
    : QObject(parent), m_uses(std::move(uses)), m_writeOrder(std::make_shared<WriteOrder>())
{
    loadRecentProjects();
    loadProjectsFromDirectory();
}

ProjectStore::~ProjectStore() = default;

// ---- The project part ----

void ProjectStore::setCurrentProjectPath(std::optional<QUrl> value)
{
    ProjectSession &part = m_uses.project;
    m_uses.announcements.store(part, part.m_currentProjectPath, std::move(value));
}

void ProjectStore::setCurrentProjectId(std::optional<QUuid> value)
{
    ProjectSession &part = m_uses.project;
    m_uses.announcements.store(part, part.m_currentProjectId, value);
}

void ProjectStore::setHasUnsavedChanges(bool value)
{
    ProjectSession &part = m_uses.project;
    if (value)
        ++m_edits;
    m_uses.announcements.store(part, part.m_hasUnsavedChanges, value);
    onHasUnsavedChangesAssigned();
}

void ProjectStore::setSaveProblem(QString value)
{
    ProjectSession &part = m_uses.project;
    m_uses.announcements.store(part, part.m_saveProblem, std::move(value));
}

void ProjectStore::setRecentProjects(QList<QUrl> value)
{
    ++m_recentProjectsAssigned;
    ProjectSession &part = m_uses.project;
    m_uses.announcements.store(part, part.m_recentProjects, std::move(value));
}

void ProjectStore::onHasUnsavedChangesAssigned()
{
    if (m_uses.project.hasUnsavedChanges())
        scheduleAutosave(m_uses.autosaveDelaySeconds);
}

// ---- Projects folder and recent projects ----

QUrl ProjectStore::projectsDirectory()
{
    // The Videos folder comes from the user's folder settings, a file: the store's first listing
    // asks first, off the main thread.
    static const QUrl directory = [] {
        QString movies = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
        if (movies.isEmpty())
            movies = QDir::home().filePath(QStringLiteral("Videos"));
        return QUrl::fromLocalFile(QDir(movies).filePath(QStringLiteral("Vellora/Projects")));
    }();
    return directory;
}

void ProjectStore::loadProjectsFromDirectory()
{
    // Every save, open and rename lists the folder again: a folder of many projects, or a slow
    // disk, must not hold up the window.
    const quint64 ticket = ++m_lastListing;
    m_listingTicket = ticket;
    struct Listing
    {
        Result<QList<QUrl>> projects;
        // The removals from the recent list whose file is gone.
        QStringList goneRemovals;
    };
    m_tasks.run(
        [made = m_projectsFolderMade,
         removals = removedRecentProjects(m_uses.settings)](std::stop_token) {
            const QString path = projectsFolderMadeOnce(*made);
            qCDebug(Log::project, "Loading projects from: %s", qUtf8Printable(path));
            return Listing{listProjectFiles(path), goneRemovedRecentProjects(removals)};
        },
        [this, ticket](Listing listing) {
            // A later listing is on its way and sees the folder as it is now.
            if (ticket != m_lastListing)
                return;
            m_listingTicket = 0;
            if (!listing.projects) {
                qCWarning(Log::project, "Error loading projects from directory: %s",
                          qUtf8Printable(listing.projects.error()));
                return;
            }
            const auto count = static_cast<long>(listing.projects->size());
            setRecentProjects(withoutRemovedRecentProjects(
                m_uses.settings, std::move(*listing.projects), listing.goneRemovals));
            qCInfo(Log::project, "Loaded %ld projects into sidebar", count);
        });
}

void ProjectStore::loadRecentProjects()
{
    const std::optional<QByteArray> stored = m_uses.settings.dataValue(kRecentProjectsKey);
    if (!stored)
        return;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(*stored, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return;

    QList<QUrl> urls;
    for (const QJsonValue &value : doc.array()) {
        if (!value.isString())
            return;
        const QUrl url(value.toString(), QUrl::StrictMode);
        if (!url.isValid() || url.isEmpty())
            return;
        urls.append(url);
    }
    // Each entry is a file to look for, on whatever disk it was saved to.
    const quint64 ticket = ++m_lastRecentCheck;
    m_recentCheckTicket = ticket;
    const quint64 assigned = m_recentProjectsAssigned;
    m_tasks.run(
        [urls = std::move(urls)](std::stop_token) mutable {
            urls.removeIf([](const QUrl &url) {
                return !url.isLocalFile() || !QFileInfo::exists(url.toLocalFile());
            });
            return urls;
        },
        [this, ticket, assigned](QList<QUrl> existing) {
            if (ticket != m_lastRecentCheck)
                return;
            m_recentCheckTicket = 0;
            // The folder's listing, or a save, landed first: it shows the projects as they are
            // now, and the stored list is older.
            if (assigned != m_recentProjectsAssigned)
                return;
            setRecentProjects(std::move(existing));
        });
}

void ProjectStore::saveRecentProjects()
{
    QJsonArray array;
    for (const QUrl &url : std::as_const(m_uses.project.m_recentProjects))
        array.append(absoluteForm(url));
    m_uses.settings.setData(kRecentProjectsKey,
                            QJsonDocument(array).toJson(QJsonDocument::Compact));
}

void ProjectStore::addToRecentProjects(const QUrl &url)
{
    QList<QUrl> list = m_uses.project.m_recentProjects;
    list.removeIf([&url](const QUrl &entry) { return sameUrl(entry, url); });
    list.prepend(url);
    forgetRemovedRecentProject(m_uses.settings, url);
    if (list.size() > kMaxRecentProjects)
        list.resize(kMaxRecentProjects);
    setRecentProjects(std::move(list));
    saveRecentProjects();
}

void ProjectStore::removeFromRecentProjects(const QUrl &url)
{
    QList<QUrl> list = m_uses.project.m_recentProjects;
    list.removeIf([&url](const QUrl &entry) { return sameUrl(entry, url); });
    setRecentProjects(std::move(list));
    rememberRemovedRecentProject(m_uses.settings, url);
}

// ---- Autosave ----

void ProjectStore::scheduleAutosave(double delaySeconds)
{
    if (!m_uses.project.m_currentProjectPath || m_uses.media.mediaFiles().isEmpty())
        return;
    if (!m_autosaveTimerConnected) {
        m_autosaveTimer.setSingleShot(true);
        connect(&m_autosaveTimer, &QTimer::timeout, this, &ProjectStore::runAutosave);
        m_autosaveTimerConnected = true;
    }
    const double ms = delaySeconds * 1000.0;
    const int interval = !(ms > 0) ? 0 : ms >= INT_MAX ? INT_MAX : qRound(ms);
    // Starting an active timer re-arms it: a burst of changes ends in one save.
    m_autosaveTimer.start(interval);
}

void ProjectStore::runPendingAutosaveNow()
{
    // An autosave already being written holds the last edit: an edit since would have armed the
    // timer again.
    if (!m_autosaveTimer.isActive())
        return;
    m_autosaveTimer.stop();
    runAutosave();
}

void ProjectStore::runAutosave()
{
    if (!m_uses.project.m_currentProjectPath || m_uses.media.mediaFiles().isEmpty())
        return;
    if (!m_uses.project.m_currentProjectId)
        setCurrentProjectId(QUuid::createUuid());
    startWrite(*m_uses.project.m_currentProjectPath, false, true, {});
}

void ProjectStore::flushEditBeforeLeavingProject()
{
    // The word cuts first: applying them marks the edit unsaved, which arms the autosave.
    m_uses.document.wordCuts().applyNow();
    runPendingAutosaveNow();
}

void ProjectStore::whenLeftEditIsWritten(std::function<void()> next)
{
    {
        Announcements::Batch batch(m_uses.announcements);
        flushEditBeforeLeavingProject();
    }
    if (m_writes.isEmpty()) {
        next();
        return;
    }
    // The window stays responsive while the file is written: an edit made meanwhile is flushed
    // in turn before the way out is taken.
    QPointer<ProjectStore> self(this);
    m_writes.last().then.append([self, next = std::move(next)](bool) mutable {
        if (self)
            self->whenLeftEditIsWritten(std::move(next));
    });
}

void ProjectStore::afterWrites(std::function<void()> next)
{
    if (m_writes.isEmpty()) {
        next();
        return;
    }
    // Writes end in order: the last one ends after all the others.
    m_writes.last().then.append([next = std::move(next)](bool) { next(); });
}

// ---- Save ----

void ProjectStore::saveProject(const QUrl &url,
                               bool interactive,
                               std::function<void(bool)> then,
                               bool force)
{
    // A command saves what the user sees, including word cuts still waiting for their batch.
    if (interactive)
        m_uses.document.wordCuts().applyNow();
    if (!m_uses.project.m_currentProjectId)
        setCurrentProjectId(QUuid::createUuid());
    // The write holds the edit as it is now: a pending autosave of the same file would write
    // the same again.
    if (m_uses.project.m_currentProjectPath && sameUrl(*m_uses.project.m_currentProjectPath, url))
        m_autosaveTimer.stop();
    startWrite(url, interactive, false, std::move(then), {}, force);
}

void ProjectStore::startWrite(const QUrl &url,
                              bool interactive,
                              bool autosave,
                              std::function<void(bool)> then,
                              const QString &newProjectStem,
                              bool force)
{
    Write write;
    write.ticket = ++m_lastWrite;
    write.url = url;
    write.force = force;
    write.newProjectStem = newProjectStem;
    write.interactive = interactive;
    write.autosave = autosave;
    write.clips = static_cast<long>(m_uses.media.mediaFiles().size());
    write.edits = m_edits;
    write.session = m_session;
    // The document of a long edit takes tens of milliseconds to build and write: the pool does
    // it from a copy of the state taken now (the lists are shared, not copied).
    write.state = m_uses.projectState();
    m_uses.document.markSaveStarted();
    if (then)
        write.then.append(std::move(then));
    m_writes.append(std::move(write));
    startSaveUnlessHeld(m_writes.size() - 1);
}

void ProjectStore::startSaveUnlessHeld(qsizetype index)
{
    Write &write = m_writes[index];
    const auto moving = [&write](const Write &w) {
        return w.kind == Write::Kind::Rename && !write.url.isEmpty() &&
               (sameUrl(w.url, write.url) || sameUrl(w.target, write.url));
    };
    // Written now, the file could land at the old name after the move and stand beside the
    // renamed one.
    if (std::any_of(m_writes.cbegin(), m_writes.cbegin() + index, moving))
        return;
    startSaveJob(write);
}

void ProjectStore::startSaveJob(Write &write)
{
    write.started = true;
    const quint64 ticket = write.ticket;

    if (!write.newProjectStem.isEmpty()) {
        const QString idText = write.state.id
                                   ? write.state.id->toString(QUuid::WithoutBraces).toUpper()
                                   : QStringLiteral("nil");
        m_tasks.run(
            [state = std::move(write.state), stem = write.newProjectStem,
             made = m_projectsFolderMade, order = m_writeOrder](std::stop_token) {
                const QDir folder(projectsFolderMadeOnce(*made));
                // The name holds no date, so it can meet an earlier project's; that one must
                // survive. Finding the name and writing the file under one lock keeps any other
                // write or rename from taking the name in between.
                const std::lock_guard<std::mutex> lock(projectWriteMutex());
                QString fileName = projectFileName(stem);
                for (int n = 2; pathIsTaken(folder.filePath(fileName)); ++n)
                    fileName = projectFileName(stem + QLatin1Char(' ') + QString::number(n));
                const QUrl url = QUrl::fromLocalFile(folder.filePath(fileName));
                Result<ProjectFileStamp> stamp = writeProject(state, url);
                if (!stamp)
                    return std::make_pair(url, Result<void>(fail(stamp.error())));
                {
                    const std::lock_guard<std::mutex> orderLock(order->mutex);
                    order->stamps.insert(absoluteForm(url), *stamp);
                }
                return std::make_pair(url, Result<void>());
            },
            [this, ticket, idText](std::pair<QUrl, Result<void>> written) {
                qCInfo(Log::project, "Auto-created project: %s with ID: %s",
                       qUtf8Printable(written.first.fileName()), qUtf8Printable(idText));
                if (!written.second)
                    onWriteEnded(ticket, Write::Outcome::Failed, written.second.error(),
                                 written.first);
                else
                    onWriteEnded(ticket, Write::Outcome::Written, {}, written.first);
            });
        return;
    }

    const QUrl url = write.url;
    const QString key = absoluteForm(url);
    {
        const std::lock_guard<std::mutex> lock(m_writeOrder->mutex);
        m_writeOrder->latest.insert(key, ticket);
    }
    // The first write over a document whose reader left records out keeps the original.
    const bool keepOriginal =
        write.session == m_session && m_keepOriginal && sameUrl(*m_keepOriginal, url);
    struct Ended
    {
        Write::Outcome outcome = Write::Outcome::Written;
        QString error;
        QString kept;
    };
    m_tasks.run(
        [state = std::move(write.state), url, key, ticket, order = m_writeOrder,
         force = write.force, keepOriginal](std::stop_token) -> Ended {
            // A write is never abandoned half-way: the file is replaced whole or not at all.
            const std::lock_guard<std::mutex> lock(projectWriteMutex());
            std::optional<ProjectFileStamp> expected;
            {
                const std::lock_guard<std::mutex> orderLock(order->mutex);
                if (order->latest.value(key) != ticket)
                    return {Write::Outcome::Superseded, {}, {}};
                if (const auto it = order->stamps.constFind(key);
                    !force && it != order->stamps.cend())
                    expected = *it;
            }
            Ended ended;
            if (url.isLocalFile()) {
                const QString path = url.toLocalFile();
                // A file that has gone is written again: nobody's work is in it.
                if (expected) {
                    const Result<std::optional<ProjectFileStamp>> now = stampProjectFile(path);
                    if (!now)
                        return {Write::Outcome::Failed, now.error(), {}};
                    if (*now && **now != *expected)
                        return {Write::Outcome::Changed, {}, {}};
                }
                if (keepOriginal) {
                    const Result<QString> kept = keepOriginalBeside(path);
                    if (!kept)
                        return {Write::Outcome::Failed, kept.error(), {}};
                    ended.kept = *kept;
                }
            }
            const Result<ProjectFileStamp> written = writeProject(state, url);
            if (!written)
                return {Write::Outcome::Failed, written.error(), ended.kept};
            const std::lock_guard<std::mutex> orderLock(order->mutex);
            order->stamps.insert(key, *written);
            return ended;
        },
        [this, ticket](Ended ended) {
            const auto it = std::find_if(m_writes.begin(), m_writes.end(),
                                         [ticket](const Write &w) { return w.ticket == ticket; });
            if (it != m_writes.end())
                it->kept = ended.kept;
            onWriteEnded(ticket, ended.outcome, ended.error, {});
        });
}

void ProjectStore::startRenameJob(Write &rename)
{
    rename.started = true;
    const quint64 ticket = rename.ticket;
    m_tasks.run(
        [source = rename.url.toLocalFile(), target = rename.target.toLocalFile(),
         order = m_writeOrder](std::stop_token) -> std::pair<Write::Outcome, QString> {
            // Not while the store of another window writes a project file.
            const std::lock_guard<std::mutex> lock(projectWriteMutex());
            if (pathIsTaken(target))
                return {Write::Outcome::NameTaken, QString()};
            QFile file(source);
            // QFile::rename never replaces an existing target, so a file appearing meanwhile
            // survives.
            if (!file.rename(target))
                return {Write::Outcome::Failed, file.errorString()};
            // What was read or written here moved with the file.
            const std::lock_guard<std::mutex> orderLock(order->mutex);
            const QString sourceKey = absoluteForm(QUrl::fromLocalFile(source));
            if (order->stamps.contains(sourceKey))
                order->stamps.insert(absoluteForm(QUrl::fromLocalFile(target)),
                                     order->stamps.take(sourceKey));
            return {Write::Outcome::Written, QString()};
        },
        [this, ticket](std::pair<Write::Outcome, QString> moved) {
            onWriteEnded(ticket, moved.first, moved.second, {});
        });
}

void ProjectStore::onWriteEnded(quint64 ticket,
                                Write::Outcome outcome,
                                const QString &error,
                                const QUrl &url)
{
    const auto it = std::find_if(m_writes.begin(), m_writes.end(),
                                 [ticket](const Write &w) { return w.ticket == ticket; });
    Q_ASSERT(it != m_writes.end());
    if (it == m_writes.end())
        return;
    it->outcome = outcome;
    it->error = error;
    if (!url.isEmpty())
        it->url = url;
    advanceWrites();
}

void ProjectStore::advanceWrites()
{
    // Jobs may finish out of order; their outcomes reach the state in the order of the saves.
    while (!m_writes.isEmpty()) {
        Write &head = m_writes.first();
        if (head.outcome == Write::Outcome::Running) {
            // A rename moves its file once every write before it has ended, so that none of
            // them lands at the old name afterwards.
            if (head.kind == Write::Kind::Rename && !head.started)
                startRenameJob(head);
            return;
        }
        Write ended = m_writes.takeFirst();
        if (ended.kind == Write::Kind::Rename)
            applyRename(std::move(ended));
        else
            applyWrite(std::move(ended));
    }
}

void ProjectStore::applyWrite(Write write)
{
    if (write.outcome == Write::Outcome::Superseded) {
        // A later save of the same file wrote a newer state: what this save promised (the
        // recent list, an alert, what waits for it) goes with that write.
        const auto later = std::find_if(m_writes.begin(), m_writes.end(), [&](const Write &w) {
            return w.kind == Write::Kind::Save && sameUrl(w.url, write.url);
        });
        Q_ASSERT(later != m_writes.end());
        if (later != m_writes.end()) {
            later->interactive = later->interactive || write.interactive;
            later->then = write.then + later->then;
            return;
        }
        write.outcome = Write::Outcome::Failed;
        write.error = QStringLiteral("The write was dropped.");
    }

    const bool written = write.outcome == Write::Outcome::Written;
    {
        Announcements::Batch batch(m_uses.announcements);
        if (!written) {
            const bool changed = write.outcome == Write::Outcome::Changed;
            if (changed) {
                write.error = QStringLiteral("\"%1\" was changed by another program or "
                                             "window since it was opened here, and was left as "
                                             "it is.")
                                  .arg(write.url.fileName());
            }
            qCWarning(Log::project, "Error saving project: %s", qUtf8Printable(write.error));
            // Until a save succeeds the window says so: a crash meanwhile would lose the edit.
            if (write.session == m_session && m_uses.project.m_hasUnsavedChanges)
                setSaveProblem(write.error);
            if (write.interactive && changed) {
                askAboutChangedFile(write.url);
            } else if (write.interactive) {
                m_uses.desktopServices.presentAlert(QStringLiteral("Save Failed"),
                                                    QStringLiteral("Failed to save project: ") +
                                                        write.error,
                                                    AlertStyle::Critical, {QStringLiteral("OK")});
            }
        } else {
            // A project opened or started since is not the one written.
            if (write.session == m_session) {
                setSaveProblem({});
                if (m_keepOriginal && sameUrl(*m_keepOriginal, write.url)) {
                    m_keepOriginal.reset();
                    if (!write.kept.isEmpty())
                        qCInfo(Log::project, "Kept the original project as %s",
                               qUtf8Printable(write.kept));
                }
                // Saved elsewhere, the project is no longer the file its lock guards.
                if (m_lock && !sameUrl(m_lockedUrl, write.url))
                    replaceLock(nullptr, {});
                setCurrentProjectPath(write.url);
                if (write.edits == m_edits) {
                    m_uses.document.markSaved();
                    // The file now holds the state; a pending autosave would write the same.
                    m_autosaveTimer.stop();
                } else if (m_uses.project.m_hasUnsavedChanges && !m_autosaveTimer.isActive()) {
                    // An edit made while the file was written is not in it; without a path it
                    // could not arm its autosave.
                    scheduleAutosave(m_uses.autosaveDelaySeconds);
                }
            }
            if (write.interactive) {
                addToRecentProjects(write.url);
                loadProjectsFromDirectory();
            }
            if (write.autosave)
                qCDebug(Log::project, "Autosaved %ld clip(s) to %s", write.clips,
                        qUtf8Printable(write.url.fileName()));
            qCInfo(Log::project, "Project saved to: %s", qUtf8Printable(write.url.toLocalFile()));
        }
    }
    for (const std::function<void(bool)> &then : std::as_const(write.then))
        then(written);
    emit saveEnded(write.url, written);
}

void ProjectStore::askAboutChangedFile(const QUrl &url)
{
    QPointer<ProjectStore> self(this);
    m_uses.desktopServices.presentAlert(
        QStringLiteral("Project Changed on Disk"),
        QStringLiteral("\"%1\" was changed by another program or window since it was "
                       "opened here. Replace it with this edit, or save this edit as a copy?")
            .arg(url.fileName()),
        AlertStyle::Warning,
        {QStringLiteral("Replace"), QStringLiteral("Save as Copy…"), QStringLiteral("Cancel")},
        [self, url](int answer) {
            if (!self)
                return;
            if (answer == 0)
                self->saveProject(url, true, {}, true);
            else if (answer == 1)
                self->saveProjectAs();
        });
}

void ProjectStore::saveProjectToURL(const QUrl &url, bool interactive)
{
    Announcements::Batch batch(m_uses.announcements);
    saveProject(url, interactive);
}

void ProjectStore::saveProjectAs(std::function<void()> completion)
{
    SavePanelOptions options;
    options.title = QStringLiteral("Save Project");
    options.message = QStringLiteral("Enter a name for your project");
    QString stem = QStringLiteral("Untitled Project");
    options.directory = projectsDirectory().toLocalFile();
    if (const std::optional<QUrl> &path = m_uses.project.m_currentProjectPath;
        path && path->isLocalFile()) {
        // A project with a file is saved again under its own name, beside itself.
        stem = path->fileName();
        for (const QLatin1String ending :
             {QLatin1String(".vellora.json"), QLatin1String(".vellora")}) {
            if (stem.endsWith(ending) && stem.size() > ending.size()) {
                stem.chop(ending.size());
                break;
            }
        }
        options.directory = QFileInfo(path->toLocalFile()).absolutePath();
    } else if (!m_uses.media.mediaFiles().isEmpty()) {
        stem = m_uses.media.mediaFiles().first().name;
        stem.remove(QStringLiteral(".MP4"));
        stem.remove(QStringLiteral(".mp4"));
    }
    options.suggestedName = projectFileName(stem);
    options.defaultSuffix = QStringLiteral("vellora");
    options.nameFilters = {QString::fromLatin1(kProjectNameFilter)};

    const std::optional<QUrl> chosen = m_uses.desktopServices.runSavePanel(options);
    if (!chosen || chosen->isEmpty())
        return;
    QPointer<ProjectStore> self(this);
    saveProject(*chosen, true, [self, completion = std::move(completion)](bool saved) {
        if (!self)
            return;
        self->loadProjectsFromDirectory();
        // Whatever follows (a new project) would discard the edit if the save had failed.
        if (saved && completion)
            completion();
    });
}

// ---- New project ----

void ProjectStore::autoCreateProject()
{
    setCurrentProjectId(QUuid::createUuid());
    const QString base = m_uses.media.mediaFiles().isEmpty()
                             ? QStringLiteral("Untitled")
                             : withoutExtension(m_uses.media.mediaFiles().first().url.fileName());
    QString time = timeOfDayText(QTime::currentTime(), QLocale());
    time.replace(QLatin1Char(':'), QLatin1Char('-'));
    time.replace(QLatin1Char('/'), QLatin1Char('-'));
    const QString stem = base + QLatin1Char(' ') + time;

    // Which names are free shows only on disk: the write's job finds the name. It is a save of
    // the open edit like any other, so leaving waits for it and later edits follow it.
    m_uses.document.wordCuts().applyNow();
    startWrite(QUrl(), true, false, {}, stem);
}

void ProjectStore::leaveProject(const QString &question, std::function<void()> leave)
{
    // Once the last edits are on disk, the question only comes when they could not be written.
    QPointer<ProjectStore> self(this);
    whenLeftEditIsWritten([self, question, leave = std::move(leave)]() mutable {
        if (self)
            self->askBeforeLeaving(question, std::move(leave));
    });
}

void ProjectStore::askBeforeLeaving(const QString &question, std::function<void()> leave)
{
    if (!m_uses.project.m_hasUnsavedChanges || m_uses.media.mediaFiles().isEmpty()) {
        if (leave)
            leave();
        return;
    }
    QPointer<ProjectStore> self(this);
    m_uses.desktopServices.presentAlert(
        QStringLiteral("Unsaved Changes"), question, AlertStyle::Warning,
        {QStringLiteral("Save"), QStringLiteral("Don't Save"), QStringLiteral("Cancel")},
        [self, leave = std::move(leave)](int answer) {
            if (!self)
                return;
            if (answer == 0) {
                if (const std::optional<QUrl> path = self->m_uses.project.currentProjectPath()) {
                    self->saveProject(*path, true, [leave](bool saved) {
                        if (saved && leave)
                            leave();
                    });
                } else {
                    self->saveProjectAs([self, leave] {
                        if (self && leave)
                            leave();
                    });
                }
            } else if (answer == 1 && leave) {
                leave();
            }
        });
}

void ProjectStore::newProject()
{
    Announcements::Batch batch(m_uses.announcements);
    QPointer<ProjectStore> self(this);
    leaveProject(
        QStringLiteral("Do you want to save your current project before creating a new one?"),
        [self] {
            if (self)
                self->startNewProject();
        });
}

void ProjectStore::startNewProject()
{
    Announcements::Batch batch(m_uses.announcements);
    // A document still being read belongs to the project the user just left.
    ++m_lastOpen;
    m_openingTicket = 0;
    emit projectClosing();
    ++m_session;
    m_uses.replaceProject({}, {});
    setCurrentProjectPath(std::nullopt);
    setCurrentProjectId(std::nullopt);
    setHasUnsavedChanges(false);
    setSaveProblem({});
    m_keepOriginal.reset();
    replaceLock(nullptr, {});
    emit projectOpened();
    emit newProjectStarted();
}

// ---- Open and load ----

void ProjectStore::openProject()
{
    OpenPanelOptions options;
    options.title = QStringLiteral("Open Project");
    options.message = QStringLiteral("Open a Vellora project");
    options.nameFilters = {QString::fromLatin1(kProjectNameFilter)};
    options.allowsMultipleSelection = false;
    options.canChooseDirectories = false;
    const std::optional<QList<QUrl>> chosen = m_uses.desktopServices.runOpenPanel(options);
    if (!chosen || chosen->isEmpty())
        return;
    QPointer<ProjectStore> self(this);
    leaveProject(kOpenAnotherQuestion, [self, url = chosen->first()] {
        if (self)
            self->loadProjectFromURL(url);
    });
}

void ProjectStore::loadProjectFromURL(const QUrl &url)
{
    const quint64 ticket = ++m_lastOpen;
    m_openingTicket = ticket;
    m_openingUrl = url;
    // Before reading: reopening the open project must see its last edits.
    whenLeftEditIsWritten([this, url, ticket] {
        if (ticket != m_lastOpen) {
            logDroppedOpen(url);
            return;
        }
        readProjectInScope(url, ticket);
    });
}

void ProjectStore::readProjectInScope(const QUrl &url, quint64 ticket)
{
    // The user was asked about the edit being left before the read started; an edit made while
    // the document is read is asked about when it lands, if it could not be written.
    const quint64 editsBeforeRead = m_edits;
    // Reopening the open project keeps the lock this instance holds.
    std::shared_ptr<QLockFile> held = sameUrl(m_lockedUrl, url) ? m_lock : nullptr;
    struct ReadEnd
    {
        Result<LoadedProject> loaded;
        bool inUse = false;
    };
    // A long project's document takes tens of milliseconds to read and parse, and each of its
    // media files is opened to be probed: the pool does it, and the window goes on meanwhile.
    m_tasks.run(
        [url, held](std::stop_token stop) -> ReadEnd {
            TakenLock lock{held, false};
            if (!lock.lock && url.isLocalFile())
                lock = takeProjectLock(url.toLocalFile());
            if (lock.heldElsewhere)
                return {fail(QString()), true};
            ProjectFileStamp stamp;
            Result<ProjectState> read =
                url.isLocalFile() ? readProjectFile(url.toLocalFile(), &stamp) : readProject(url);
            if (!read)
                return {fail(read.error()), false};
            LoadedProject loaded{std::move(*read), {}, std::move(stamp), std::move(lock.lock)};
            // The project file keeps no facts: each file is probed once as it comes back.
            for (MediaFile &file : loaded.doc.mediaFiles) {
                if (stop.stop_requested())
                    break;
                file.facts = probeMediaFacts(file.url);
            }
            // The pauses of 20,000 words are found here rather than when the project lands.
            if (loaded.doc.transcriptions)
                loaded.gaps = findGaps(*loaded.doc.transcriptions, loaded.doc.mediaFiles);
            return {std::move(loaded), false};
        },
        [this, url, ticket, editsBeforeRead](ReadEnd end) {
            Result<LoadedProject> &read = end.loaded;
            // Another open, or a new project, came after this one.
            if (ticket != m_lastOpen) {
                logDroppedOpen(url);
                return;
            }
            if (end.inUse) {
                m_openingTicket = 0;
                qCWarning(Log::project, "Project is open in another instance: %s",
                          qUtf8Printable(url.toLocalFile()));
                m_uses.desktopServices.presentAlert(
                    QStringLiteral("Project Already Open"),
                    QStringLiteral("\"%1\" is open in another Vellora window. Close it "
                                   "there first, then open it here.")
                        .arg(url.fileName()),
                    AlertStyle::Warning, {QStringLiteral("OK")});
                return;
            }
            if (!read) {
                m_openingTicket = 0;
                qCWarning(Log::project, "Error loading project: %s", qUtf8Printable(read.error()));
                m_uses.desktopServices.presentAlert(QStringLiteral("Load Failed"),
                                                    QStringLiteral("Failed to load project: ") +
                                                        read.error(),
                                                    AlertStyle::Critical, {QStringLiteral("OK")});
                return;
            }
            // Edits made while the document was read belong to the project being left: the
            // project lands once they are on disk.
            auto doc = std::make_shared<LoadedProject>(std::move(*read));
            whenLeftEditIsWritten([this, url, ticket, doc, editsBeforeRead] {
                if (ticket != m_lastOpen) {
                    logDroppedOpen(url);
                    return;
                }
                m_openingTicket = 0;
                const bool editNotWritten = m_uses.project.m_hasUnsavedChanges &&
                                            m_edits != editsBeforeRead &&
                                            !m_uses.media.mediaFiles().isEmpty();
                if (!editNotWritten) {
                    applyLoadedProject(url, std::move(*doc));
                    return;
                }
                askBeforeLeaving(kOpenAnotherQuestion, [this, url, ticket, doc] {
                    if (ticket != m_lastOpen) {
                        logDroppedOpen(url);
                        return;
                    }
                    applyLoadedProject(url, std::move(*doc));
                });
            });
        });
}

void ProjectStore::applyLoadedProject(const QUrl &url, LoadedProject loaded)
{
    ProjectState &doc = loaded.doc;
    Announcements::Batch batch(m_uses.announcements);
    emit projectClosing();
    ++m_session;
    setSaveProblem({});
    replaceLock(std::move(loaded.lock), url);
    {
        const std::lock_guard<std::mutex> lock(m_writeOrder->mutex);
        m_writeOrder->stamps.insert(absoluteForm(url), loaded.stamp);
    }
    const ProjectState::LeftOut leftOut = doc.leftOut;
    m_keepOriginal.reset();
    if (leftOut.any())
        m_keepOriginal = url;
    const std::optional<QUuid> id = doc.id;
    if (doc.transcriptions) {
        long wordCount = 0;
        for (const QList<WordTimestamp> &words : std::as_const(*doc.transcriptions))
            wordCount += static_cast<long>(words.size());
        qCDebug(Log::project, "Loaded %ld words and the gaps of %ld files from project", wordCount,
                static_cast<long>(loaded.gaps.size()));
    }
    m_uses.replaceProject(std::move(doc), std::move(loaded.gaps));
    setCurrentProjectId(id);

    setCurrentProjectPath(url);
    setHasUnsavedChanges(false);
    m_autosaveTimer.stop();
    addToRecentProjects(url);
    loadProjectsFromDirectory();

    emit projectOpened();
    emit projectLoaded();
    qCInfo(Log::project, "Project loaded from: %s", qUtf8Printable(url.toLocalFile()));
    if (leftOut.any())
        announceLeftOut(url, leftOut);
}

void ProjectStore::announceLeftOut(const QUrl &url, const ProjectState::LeftOut &leftOut)
{
    QStringList parts;
    const auto count = [&parts](int n, const char *one, const char *many) {
        if (n > 0)
            parts.append(QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many)));
    };
    count(leftOut.mediaFiles, "media file", "media files");
    count(leftOut.words, "word", "words");
    count(leftOut.cuts, "cut", "cuts");
    count(leftOut.silences, "silence", "silences");
    count(leftOut.other, "other damaged entry", "other damaged entries");
    const QString what = QLocale().createSeparatedList(parts);
    qCWarning(Log::project, "Left out of %s: %s", qUtf8Printable(url.toLocalFile()),
              qUtf8Printable(what));
    m_uses.desktopServices.presentAlert(
        QStringLiteral("Part of the Project Could Not Be Read"),
        QStringLiteral("Some of \"%1\" is damaged and was left out: %2. Before the "
                       "project is saved, the original file is kept beside it, with "
                       "\"(original)\" added to its name.")
            .arg(url.fileName(), what),
        AlertStyle::Warning, {QStringLiteral("OK")});
}

void ProjectStore::replaceLock(std::shared_ptr<QLockFile> lock, const QUrl &url)
{
    if (lock == m_lock)
        return;
    // Letting go removes the lock file: the pool does it.
    if (m_lock)
        m_tasks.run(
            [old = std::move(m_lock)](std::stop_token) mutable {
                old.reset();
                return 0;
            },
            [](int) {});
    m_lock = std::move(lock);
    m_lockedUrl = m_lock ? url : QUrl();
}

void ProjectStore::lockOpenProjectFile(const QUrl &url)
{
    if (!url.isLocalFile() || sameUrl(m_lockedUrl, url))
        return;
    replaceLock(nullptr, {});
    const quint64 session = m_session;
    m_tasks.run([path = url.toLocalFile()](std::stop_token) { return takeProjectLock(path).lock; },
                [this, url, session](std::shared_ptr<QLockFile> lock) {
                    const std::optional<QUrl> &open = m_uses.project.m_currentProjectPath;
                    if (lock && session == m_session && !m_lock && open && sameUrl(*open, url))
                        replaceLock(std::move(lock), url);
                });
}

void ProjectStore::closeProject()
{
    emit projectClosing();
}

// ---- Rename ----

void ProjectStore::renameProject(const QUrl &url, const QString &newName)
{
    QString name = newName.trimmed();
    if (name.isEmpty())
        return;
    name.replace(QLatin1Char('/'), QLatin1Char('-'));
    name.replace(QLatin1Char(':'), QLatin1Char('-'));

    const QString source = url.toLocalFile();
    const QString target = QDir(QFileInfo(source).path()).filePath(projectFileName(name));
    if (QDir::cleanPath(target) == QDir::cleanPath(source))
        return;
    // Its document is being read: it would land under the name it had, and its saves would
    // write the old file again beside the renamed one.
    if (m_openingTicket != 0 && sameUrl(m_openingUrl, url)) {
        m_uses.desktopServices.presentAlert(
            QStringLiteral("Project Is Opening"),
            QStringLiteral("\"%1\" is being opened. Rename it once it has opened.")
                .arg(url.fileName()),
            AlertStyle::Warning, {QStringLiteral("OK")});
        return;
    }

    Write rename;
    rename.kind = Write::Kind::Rename;
    rename.ticket = ++m_lastWrite;
    rename.url = url;
    rename.target = QUrl::fromLocalFile(target);
    rename.newName = name;
    m_writes.append(std::move(rename));
    // Otherwise it starts when the writes before it have ended.
    if (m_writes.size() == 1)
        startRenameJob(m_writes.first());
}

void ProjectStore::applyRename(Write rename)
{
    const bool moved = rename.outcome == Write::Outcome::Written;
    const bool wasOpen = m_uses.project.m_currentProjectPath &&
                         sameUrl(*m_uses.project.m_currentProjectPath, rename.url);
    {
        Announcements::Batch batch(m_uses.announcements);
        if (rename.outcome == Write::Outcome::NameTaken) {
            m_uses.desktopServices.presentAlert(
                QStringLiteral("Name Already Used"),
                QStringLiteral("A project named \"%1\" already exists.").arg(rename.newName),
                AlertStyle::Warning, {QStringLiteral("OK")});
        } else if (!moved) {
            m_uses.desktopServices.presentAlert(QStringLiteral("Rename Failed"), rename.error,
                                                AlertStyle::Critical, {QStringLiteral("OK")});
        } else {
            if (wasOpen) {
                setCurrentProjectPath(rename.target);
                if (m_lock && sameUrl(m_lockedUrl, rename.url))
                    lockOpenProjectFile(rename.target);
                if (m_keepOriginal && sameUrl(*m_keepOriginal, rename.url))
                    m_keepOriginal = rename.target;
            }
            loadProjectsFromDirectory();
            qCInfo(Log::project, "Renamed project to %s", qUtf8Printable(rename.target.fileName()));
        }
    }
    // The saves that waited for the move start now, in the order they were made, before
    // anything waiting for the rename can start a newer one; those of the open project write to
    // where its file is now.
    for (qsizetype i = 0; i < m_writes.size(); ++i) {
        Write &write = m_writes[i];
        if (write.kind != Write::Kind::Save || write.started)
            continue;
        if (moved && wasOpen && sameUrl(write.url, rename.url))
            write.url = rename.target;
        startSaveUnlessHeld(i);
    }
    for (const std::function<void(bool)> &then : std::as_const(rename.then))
        then(moved);
}

} // namespace vellora
