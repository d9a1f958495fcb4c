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
#include "project/recovery_copies.h"
#include "project/removed_recent_projects.h"
#include "transcription/media_recheck.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QPointer>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTime>

#include <algorithm>
#include <climits>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

namespace vellora {

namespace {

constexpr char kRecentProjectsKey[] = "recentProjects";
constexpr qsizetype kMaxRecentProjects = 10;
const QString kOpenAnotherQuestion =
    QStringLiteral("Do you want to save your current project before opening another one?");
constexpr char kProjectNameFilter[] = "Vellora Projects (*.vellora *.vellora.json)";
// The least time between two tries to create a new project's file.
constexpr double kCreateRetrySeconds = 5.0;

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

// Why the project file `name` is not touched: another instance holds its lock, on this
// computer or, when `otherComputer` is given, on that one.
QString heldElsewhereText(const QString &name, const QString &otherComputer)
{
    if (otherComputer.isEmpty())
        return QStringLiteral("\"%1\" is open in another Vellora window.").arg(name);
    return QStringLiteral("\"%1\" is open in Vellora on the computer \"%2\".")
        .arg(name, otherComputer);
}

struct TakenLock
{
    std::shared_ptr<QLockFile> lock;
    // Another running instance holds it.
    bool heldElsewhere = false;
    // When it is held in the name of another computer: that computer's name, and since when.
    QString otherComputer;
    QDateTime since;
    // Held in the name of this very process.
    bool byThisProcess = false;

    static TakenLock taken(std::shared_ptr<QLockFile> lock)
    {
        return {std::move(lock), false, {}, {}, false};
    }
    static TakenLock held(QString otherComputer = {}, QDateTime since = {})
    {
        return {nullptr, true, std::move(otherComputer), std::move(since), false};
    }
};

// How long a lock file may stay empty before it counts as left by a crash: a lock being taken is
// written right after it is made.
constexpr qint64 kLockWriteGraceMsecs = 5000;

// Who a lock file names, from the lines QLockFile writes: the process id, the application, the
// host name, and the ids of the machine and of its boot.
struct LockHolder
{
    qint64 pid = 0;
    QString host;
    QByteArray machineId;
};

std::optional<LockHolder> lockHolderOf(const QString &lockPath)
{
    QFile file(lockPath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // A lock file holds a few short lines; more is not one.
    const QList<QByteArray> lines = file.read(4096).split('\n');
    bool ok = false;
    LockHolder holder;
    holder.pid = lines.value(0).toLongLong(&ok);
    if (!ok || holder.pid <= 0)
        return std::nullopt;
    holder.host = QString::fromUtf8(lines.value(2));
    holder.machineId = lines.value(3);
    return holder;
}

// Whether the lock was made on another computer, where its process cannot be checked from here.
// The machine id decides where both sides know it, since two computers may share a host name;
// the host name decides otherwise.
bool isOfAnotherComputer(const LockHolder &holder)
{
    const QByteArray ourMachine = QSysInfo::machineUniqueId();
    if (!holder.machineId.isEmpty() && !ourMachine.isEmpty())
        return holder.machineId != ourMachine;
    return !holder.host.isEmpty() && holder.host != QSysInfo::machineHostName();
}

// Whether a QLockFile still holds the lock file at `lockPath`: each keeps a native lock on the
// file for as long as it holds it, under whatever name the file has since been given. One that
// cannot be told counts as held.
bool isNativelyLocked(const QString &lockPath)
{
    const int fd = ::open(QFile::encodeName(lockPath).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno != ENOENT;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return locked;
}

// A lock whose owner has gone (a crash) is taken over: only a dead process, or one that no
// longer holds the lock (it let go of it under the name it had before its folder was moved),
// never the lock's age, makes it stale, since a project stays open for hours. A lock file left
// empty or unreadable by a crash while it was written names nobody and is taken over too, unless
// it was written just now. A lock of another computer (a shared or synced folder) cannot be
// checked from here: it is taken over only when `overOtherComputer` says the user chose so. A
// folder where no lock file can be made (read-only) leaves the project unlocked rather than
// unopenable.
TakenLock takeProjectLock(const QString &projectPath, bool overOtherComputer = false)
{
    const QString lockPath = lockPathFor(projectPath);
    auto lock = std::make_shared<QLockFile>(lockPath);
    lock->setStaleLockTime(0);
    if (lock->tryLock(0))
        return TakenLock::taken(std::move(lock));
    if (lock->error() != QLockFile::LockFailedError)
        return TakenLock::taken(nullptr);
    const QDateTime since = QFileInfo(lockPath).lastModified();
    const std::optional<LockHolder> holder = lockHolderOf(lockPath);
    if (!holder) {
        // Dated in the future (a clock set back, a folder synced from a computer whose clock is
        // ahead), it was not written just now either.
        if (since.isValid() &&
            std::abs(since.msecsTo(QDateTime::currentDateTime())) < kLockWriteGraceMsecs)
            return TakenLock::held();
        qCInfo(Log::project, "Taking over the unreadable lock %s", qUtf8Printable(lockPath));
    } else if (isOfAnotherComputer(*holder)) {
        if (!overOtherComputer)
            return TakenLock::held(
                holder->host.isEmpty() ? QStringLiteral("unknown") : holder->host, since);
        qCInfo(Log::project, "Taking over the lock of %s held by %s", qUtf8Printable(lockPath),
               qUtf8Printable(holder->host));
    } else if (!isNativelyLocked(lockPath)) {
        qCInfo(Log::project, "Taking over the lock %s, which process %lld no longer holds",
               qUtf8Printable(lockPath), holder->pid);
    } else {
        TakenLock held = TakenLock::held();
        held.byThisProcess = holder->pid == QCoreApplication::applicationPid();
        return held;
    }
    if (lock->removeStaleLockFile() && lock->tryLock(0))
        return TakenLock::taken(std::move(lock));
    return lock->error() == QLockFile::LockFailedError ? TakenLock::held()
                                                       : TakenLock::taken(nullptr);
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

// The projects folder, made again by each job that needs it when it is missing (the user may
// delete it while the program runs): a folder that cannot be made shows up when it is listed or
// written to. Any thread.
QString projectsFolderMade()
{
    const QString path = ProjectStore::projectsDirectory().toLocalFile();
    QDir().mkpath(path);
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
    // The lock files this store holds, by the path of their project file, so that its own jobs
    // share a lock rather than find it held by another instance.
    QHash<QString, std::weak_ptr<QLockFile>> locks;

    // The lock of the project file at `path`: the one this store holds already, or taken now.
    // A lock this store holds whose file has left its name went with its project's folder
    // when the folder was moved: found under the new name, it is this store's own, and is
    // taken anew there. The one held under the old name removes nothing there when let go.
    TakenLock lockOf(const QString &path, bool overOtherComputer = false)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (std::shared_ptr<QLockFile> held = locks.value(path).lock())
            return TakenLock::taken(std::move(held));
        TakenLock taken = takeProjectLock(path, overOtherComputer);
        if (taken.heldElsewhere && taken.byThisProcess && holdsAMovedLock()) {
            const QString lockPath = lockPathFor(path);
            qCInfo(Log::project, "Taking over the lock %s, moved here with its folder",
                   qUtf8Printable(lockPath));
            QFile::remove(lockPath);
            taken = takeProjectLock(path, overOtherComputer);
        }
        if (taken.lock)
            locks.insert(path, taken.lock);
        return taken;
    }

    bool holdsAMovedLock() const
    {
        for (const std::weak_ptr<QLockFile> &weak : locks) {
            const std::shared_ptr<QLockFile> held = weak.lock();
            if (held && !QFileInfo::exists(held->fileName()))
                return true;
        }
        return false;
    }
};

ProjectStore::ProjectStore(Dependencies uses, QObject *parent)
    : QObject(parent), m_uses(std::move(uses)), m_writeOrder(std::make_shared<WriteOrder>())
{
    // The bytes being read belong to the project being left.
    connect(this, &ProjectStore::projectClosing, this, [this] {
        m_contentReads.stop();
        m_readingContents = false;
    });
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
        [removals = removedRecentProjects(m_uses.settings)](std::stop_token) {
            const QString path = projectsFolderMade();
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

std::optional<QList<QUrl>> ProjectStore::storedRecentProjects(const Settings &settings)
{
    const std::optional<QByteArray> stored = settings.dataValue(kRecentProjectsKey);
    if (!stored)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(*stored, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;

    QList<QUrl> urls;
    for (const QJsonValue &value : doc.array()) {
        if (!value.isString())
            return std::nullopt;
        const QUrl url(value.toString(), QUrl::StrictMode);
        if (!url.isValid() || url.isEmpty())
            return std::nullopt;
        urls.append(url);
    }
    return urls;
}

void ProjectStore::loadRecentProjects()
{
    std::optional<QList<QUrl>> stored = storedRecentProjects(m_uses.settings);
    if (!stored)
        return;
    QList<QUrl> urls = std::move(*stored);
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

bool ProjectStore::hasPlaceToSave() const
{
    return (m_uses.project.m_currentProjectPath || !m_newProjectStem.isEmpty()) &&
           !m_uses.media.mediaFiles().isEmpty();
}

void ProjectStore::scheduleAutosave(double delaySeconds)
{
    if (!hasPlaceToSave())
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
    if (!hasPlaceToSave())
        return;
    if (!m_uses.project.m_currentProjectId)
        setCurrentProjectId(QUuid::createUuid());
    if (const std::optional<QUrl> &path = m_uses.project.m_currentProjectPath) {
        startWrite(*path, false, true, {});
        return;
    }
    // A new project whose file could not be made yet. A creation still being written saves the
    // edits made meanwhile once it has ended, under the name it found.
    const bool creating = std::any_of(m_writes.cbegin(), m_writes.cend(), [this](const Write &w) {
        return !w.newProjectStem.isEmpty() && w.session == m_session;
    });
    if (!creating)
        startWrite(QUrl(), false, true, {}, m_newProjectStem);
}

void ProjectStore::flushEditBeforeLeavingProject()
{
    // The word cuts first: applying them marks the edit unsaved, which arms the autosave.
    m_uses.document.wordCuts().applyNow();
    // A pending retry of a new project's file holds no edit that was not tried already: leaving
    // asks about it rather than trying again and again.
    if (m_retryAtEdits == m_edits)
        return;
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

// ---- Ending on a signal ----

void ProjectStore::saveBeforeEnding(std::function<void(bool)> done)
{
    writeBeforeEnding(std::move(done), std::nullopt);
}

void ProjectStore::writeBeforeEnding(std::function<void(bool)> done, std::optional<quint64> tried)
{
    {
        Announcements::Batch batch(m_uses.announcements);
        m_uses.document.wordCuts().applyNow();
    }
    if (!m_uses.project.m_hasUnsavedChanges || m_uses.media.mediaFiles().isEmpty()) {
        afterWrites([done = std::move(done)] { done(true); });
        return;
    }
    // Tried and failed, or with no file to try: the edit goes to a copy rather than be lost.
    if (tried == m_edits || !hasPlaceToSave()) {
        afterWrites([self = QPointer<ProjectStore>(this), done = std::move(done)]() mutable {
            if (self)
                self->keepRecoveryCopy(std::move(done));
        });
        return;
    }
    const quint64 edits = m_edits;
    {
        Announcements::Batch batch(m_uses.announcements);
        m_autosaveTimer.stop();
        runAutosave();
    }
    // A write already running holds an earlier edit, or makes the new project's file that this
    // edit then goes to: the next round writes what is still unsaved once every write has ended.
    afterWrites([self = QPointer<ProjectStore>(this), done = std::move(done), edits]() mutable {
        if (self)
            self->writeBeforeEnding(std::move(done), edits);
    });
}

void ProjectStore::keepRecoveryCopy(std::function<void(bool)> done)
{
    QString fileName;
    if (const std::optional<QUrl> &path = m_uses.project.m_currentProjectPath)
        fileName = path->fileName();
    else if (!m_newProjectStem.isEmpty())
        fileName = projectFileName(m_newProjectStem);
    m_tasks.run([state = stateToWrite(),
                 fileName](std::stop_token) { return writeRecoveryCopy(state, fileName); },
                [done = std::move(done)](Result<QString> kept) {
                    if (kept)
                        qCWarning(Log::project, "The unsaved edit was kept in the recovery copy %s",
                                  qUtf8Printable(*kept));
                    else
                        qCCritical(Log::project, "The unsaved edit could not be kept: %s",
                                   qUtf8Printable(kept.error()));
                    done(false);
                });
}

void ProjectStore::offerRecoveryCopy()
{
    m_tasks.run([](std::stop_token) { return newestRecoveryCopy(); },
                [this](std::optional<QString> copy) {
                    if (!copy)
                        return;
                    const QString name = QFileInfo(*copy).fileName();
                    QPointer<ProjectStore> self(this);
                    m_uses.desktopServices.presentAlert(
                        QStringLiteral("Recovered Changes"),
                        QStringLiteral("When Vellora last ended, it could not save the changes "
                                       "to \"%1\" and kept them in a recovery copy. Do you "
                                       "want to restore the copy to the projects folder and "
                                       "open it?")
                            .arg(name),
                        AlertStyle::Warning,
                        {QStringLiteral("Restore and Open"), QStringLiteral("Not Now")},
                        [self, path = *copy](int answer) {
                            if (self && answer == 0)
                                self->restoreRecoveryCopyAndOpen(path);
                        });
                });
}

void ProjectStore::restoreRecoveryCopyAndOpen(const QString &path)
{
    m_tasks.run(
        [path](std::stop_token) {
            const QString folder = projectsFolderMade();
            // No write or rename of the projects folder takes the name in between.
            const std::lock_guard<std::mutex> lock(projectWriteMutex());
            return restoreRecoveryCopy(path, folder);
        },
        [this, path](Result<QString> restored) {
            if (!restored) {
                qCWarning(Log::project, "%s", qUtf8Printable(restored.error()));
                m_uses.desktopServices.presentAlert(
                    QStringLiteral("Restore Failed"),
                    QStringLiteral("The recovery copy \"%1\" could not be restored: %2. It "
                                   "is offered again at the next start.")
                        .arg(QFileInfo(path).fileName(), restored.error()),
                    AlertStyle::Critical, {QStringLiteral("OK")});
                return;
            }
            qCInfo(Log::project, "Restored the recovery copy as %s", qUtf8Printable(*restored));
            loadProjectFromURL(QUrl::fromLocalFile(*restored));
        });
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
    write.state = stateToWrite();
    m_uses.document.markSaveStarted();
    if (then)
        write.then.append(std::move(then));
    m_writes.append(std::move(write));
    startSaveUnlessHeld(m_writes.size() - 1);
}

ProjectState ProjectStore::stateToWrite()
{
    ProjectState state = m_uses.projectState();
    state.unknownMembers = m_unknownMembers;
    state.unknownMediaMembers = m_unknownMediaMembers;
    state.newerVersion = m_newerVersion;
    // A project never saved is created by its first write; every later one keeps that date.
    if (!m_createdDate)
        m_createdDate = QDateTime::currentDateTimeUtc();
    state.createdDate = m_createdDate;
    return state;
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
             order = m_writeOrder](std::stop_token) {
                const QDir folder(projectsFolderMade());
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
    // The open project's file was read or written here: when it has gone, another program or
    // instance moved or deleted it, and writing it again would leave two copies.
    const std::optional<QUrl> &open = m_uses.project.m_currentProjectPath;
    const bool mustExist = write.session == m_session && open && sameUrl(*open, url);
    struct Ended
    {
        Write::Outcome outcome = Write::Outcome::Written;
        QString error;
        QString kept;
        QString otherComputer;
    };
    m_tasks.run(
        [state = std::move(write.state), url, key, ticket, order = m_writeOrder,
         force = write.force, keepOriginal, mustExist](std::stop_token) -> Ended {
            // A write is never abandoned half-way: the file is replaced whole or not at all.
            const std::lock_guard<std::mutex> lock(projectWriteMutex());
            std::optional<ProjectFileStamp> expected;
            {
                const std::lock_guard<std::mutex> orderLock(order->mutex);
                if (order->latest.value(key) != ticket)
                    return {Write::Outcome::Superseded, {}, {}, {}};
                if (const auto it = order->stamps.constFind(key);
                    !force && it != order->stamps.cend())
                    expected = *it;
            }
            Ended ended;
            // Held while the file is written, and let go here unless this store holds it.
            TakenLock fileLock;
            if (url.isLocalFile()) {
                const QString path = url.toLocalFile();
                // A project another instance has open is not replaced under it.
                fileLock = order->lockOf(path);
                if (fileLock.heldElsewhere)
                    return {Write::Outcome::HeldElsewhere, {}, {}, fileLock.otherComputer};
                if (expected) {
                    const Result<std::optional<ProjectFileStamp>> now = stampProjectFile(path);
                    if (!now)
                        return {Write::Outcome::Failed, now.error(), {}, {}};
                    if (*now && **now != *expected)
                        return {Write::Outcome::Changed, {}, {}, {}};
                    if (!*now && mustExist)
                        return {Write::Outcome::Gone, {}, {}, {}};
                }
                if (keepOriginal) {
                    const Result<QString> kept = keepOriginalBeside(path);
                    if (!kept)
                        return {Write::Outcome::Failed, kept.error(), {}, {}};
                    ended.kept = *kept;
                }
            }
            const Result<ProjectFileStamp> written = writeProject(state, url);
            if (!written) {
                ended.outcome = Write::Outcome::Failed;
                ended.error = written.error();
                return ended;
            }
            const std::lock_guard<std::mutex> orderLock(order->mutex);
            order->stamps.insert(key, *written);
            return ended;
        },
        [this, ticket](Ended ended) {
            const auto it = std::find_if(m_writes.begin(), m_writes.end(),
                                         [ticket](const Write &w) { return w.ticket == ticket; });
            if (it != m_writes.end()) {
                it->kept = ended.kept;
                it->otherComputer = ended.otherComputer;
            }
            onWriteEnded(ticket, ended.outcome, ended.error, {});
        });
}

void ProjectStore::startRenameJob(Write &rename)
{
    rename.started = true;
    const quint64 ticket = rename.ticket;
    struct Moved
    {
        Write::Outcome outcome = Write::Outcome::Written;
        QString error;
        // The lock of the file under its new name, or the one held by another instance.
        TakenLock lock;
    };
    m_tasks.run(
        [source = rename.url.toLocalFile(), target = rename.target.toLocalFile(),
         order = m_writeOrder](std::stop_token) -> Moved {
            // Not while the store of another window writes a project file.
            const std::lock_guard<std::mutex> lock(projectWriteMutex());
            if (pathIsTaken(target))
                return {Write::Outcome::NameTaken, {}, {}};
            // A project another instance has open keeps its name: that instance would write
            // its edits to the old name again, beside the renamed file.
            TakenLock sourceLock = order->lockOf(source);
            if (sourceLock.heldElsewhere)
                return {Write::Outcome::HeldElsewhere, {}, std::move(sourceLock)};
            TakenLock targetLock = order->lockOf(target);
            if (targetLock.heldElsewhere)
                return {Write::Outcome::HeldElsewhere, {}, std::move(targetLock)};
            QFile file(source);
            // QFile::rename never replaces an existing target, so a file appearing meanwhile
            // survives.
            if (!file.rename(target))
                return {Write::Outcome::Failed, file.errorString(), {}};
            // What was read or written here moved with the file.
            const std::lock_guard<std::mutex> orderLock(order->mutex);
            const QString sourceKey = absoluteForm(QUrl::fromLocalFile(source));
            if (order->stamps.contains(sourceKey))
                order->stamps.insert(absoluteForm(QUrl::fromLocalFile(target)),
                                     order->stamps.take(sourceKey));
            return {Write::Outcome::Written, {}, std::move(targetLock)};
        },
        [this, ticket](Moved moved) {
            const auto it = std::find_if(m_writes.begin(), m_writes.end(),
                                         [ticket](const Write &w) { return w.ticket == ticket; });
            if (it != m_writes.end()) {
                it->lock = std::move(moved.lock.lock);
                it->otherComputer = moved.lock.otherComputer;
            }
            onWriteEnded(ticket, moved.outcome, moved.error, {});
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
            const Write::Outcome outcome = write.outcome;
            const QString name = write.url.fileName();
            if (outcome == Write::Outcome::Changed) {
                write.error = QStringLiteral("\"%1\" was changed by another program or "
                                             "window since it was opened here, and was left as "
                                             "it is.")
                                  .arg(name);
            } else if (outcome == Write::Outcome::Gone) {
                write.error = QStringLiteral("\"%1\" was moved or deleted by another program "
                                             "or window since it was opened here, and was not "
                                             "made again.")
                                  .arg(name);
            } else if (outcome == Write::Outcome::HeldElsewhere) {
                write.error = heldElsewhereText(name, write.otherComputer) +
                              QStringLiteral(" It was left as it is.");
            } else if (!write.newProjectStem.isEmpty()) {
                write.error = QStringLiteral("The new project could not be created in the "
                                             "projects folder; it is tried again. ") +
                              write.error;
            }
            qCWarning(Log::project, "Error saving project: %s", qUtf8Printable(write.error));
            // Until a save succeeds the window says so: a crash meanwhile would lose the edit.
            const bool current = write.session == m_session;
            if (current && m_uses.project.m_hasUnsavedChanges)
                setSaveProblem(write.error);
            if (current && outcome == Write::Outcome::Changed)
                m_changedOnDisk = write.url;
            // A new project has no file for the next edit to be saved to: it keeps trying,
            // never sooner than an autosave would.
            if (current && !write.newProjectStem.isEmpty() && !m_autosaveTimer.isActive()) {
                scheduleAutosave(std::max(m_uses.autosaveDelaySeconds, kCreateRetrySeconds));
                m_retryAtEdits = m_edits;
            }
            if (write.interactive &&
                (outcome == Write::Outcome::Changed || outcome == Write::Outcome::Gone)) {
                askAboutChangedFile(write.url, outcome == Write::Outcome::Gone);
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
                if (m_changedOnDisk && sameUrl(*m_changedOnDisk, write.url))
                    m_changedOnDisk.reset();
                if (!write.newProjectStem.isEmpty()) {
                    m_newProjectStem.clear();
                    m_retryAtEdits.reset();
                }
                if (m_keepOriginal && sameUrl(*m_keepOriginal, write.url)) {
                    m_keepOriginal.reset();
                    if (!write.kept.isEmpty())
                        qCInfo(Log::project, "Kept the original project as %s",
                               qUtf8Printable(write.kept));
                }
                // Saved elsewhere, the project is no longer the file its lock guards.
                if (m_lock && !sameUrl(m_lockedUrl, write.url))
                    replaceLock(nullptr, {});
                const std::optional<QUrl> before = m_uses.project.m_currentProjectPath;
                setCurrentProjectPath(write.url);
                if (before && !sameUrl(*before, write.url))
                    emit projectFileMoved(*before, write.url, m_uses.project.m_currentProjectId);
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
            // A new project's file made by a later try is listed as the first try's would be.
            if (write.interactive || !write.newProjectStem.isEmpty()) {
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

void ProjectStore::askAboutChangedFile(const QUrl &url, bool gone)
{
    QPointer<ProjectStore> self(this);
    m_uses.desktopServices.presentAlert(
        gone ? QStringLiteral("Project Missing on Disk")
             : QStringLiteral("Project Changed on Disk"),
        gone ? QStringLiteral("\"%1\" was moved or deleted by another program or window since "
                              "it was opened here. Save this edit there again, or save it as a "
                              "copy?")
                   .arg(url.fileName())
             : QStringLiteral("\"%1\" was changed by another program or window since it was "
                              "opened here. Replace it with this edit, or save this edit as a "
                              "copy?")
                   .arg(url.fileName()),
        AlertStyle::Warning,
        {gone ? QStringLiteral("Save Again") : QStringLiteral("Replace"),
         QStringLiteral("Save as Copy…"), QStringLiteral("Cancel")},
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
    m_newProjectStem = base + QLatin1Char(' ') + time;

    // Which names are free shows only on disk: the write's job finds the name. It is a save of
    // the open edit like any other, so leaving waits for it and later edits follow it; until
    // one succeeds, the autosave tries again.
    m_uses.document.wordCuts().applyNow();
    startWrite(QUrl(), true, false, {}, m_newProjectStem);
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
    m_changedOnDisk.reset();
    m_newProjectStem.clear();
    m_retryAtEdits.reset();
    m_unknownMembers.clear();
    m_unknownMediaMembers.clear();
    m_newerVersion.reset();
    m_createdDate.reset();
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
    openChosenProject(chosen->first());
}

bool ProjectStore::isOpenProject(const QUrl &url) const
{
    const std::optional<QUrl> &open = m_uses.project.m_currentProjectPath;
    return open && sameUrl(*open, url);
}

void ProjectStore::openChosenProject(const QUrl &url)
{
    if (isOpenProject(url)) {
        if (m_changedOnDisk && sameUrl(*m_changedOnDisk, url))
            askAboutOpenProjectChangedOnDisk(url);
        else
            loadProjectFromURL(url);
        return;
    }
    QPointer<ProjectStore> self(this);
    leaveProject(kOpenAnotherQuestion, [self, url] {
        if (self)
            self->loadProjectFromURL(url);
    });
}

void ProjectStore::askAboutOpenProjectChangedOnDisk(const QUrl &url)
{
    QPointer<ProjectStore> self(this);
    m_uses.desktopServices.presentAlert(
        QStringLiteral("Project Changed on Disk"),
        QStringLiteral("\"%1\" was changed by another program or window since it was opened "
                       "here, and this window's edits are not in it. Reload it to work on the "
                       "version on disk (this window's edits are dropped), or keep this version "
                       "and write it over the one on disk?")
            .arg(url.fileName()),
        AlertStyle::Warning,
        {QStringLiteral("Reload"), QStringLiteral("Keep This Version"), QStringLiteral("Cancel")},
        [self, url](int answer) {
            if (!self || !self->isOpenProject(url))
                return;
            if (answer == 0)
                self->reloadOpenProject(url);
            else if (answer == 1)
                self->saveProject(url, true, {}, true);
        });
}

void ProjectStore::reloadOpenProject(const QUrl &url)
{
    // The edit is dropped: nothing of it is written first. Only the edit the user saw when
    // choosing is dropped: one made later is asked about when the file lands.
    {
        Announcements::Batch batch(m_uses.announcements);
        m_uses.document.wordCuts().applyNow();
    }
    m_autosaveTimer.stop();
    const quint64 ticket = ++m_lastOpen;
    m_openingTicket = ticket;
    m_openingUrl = url;
    afterWrites([this, url, ticket, editsDropped = m_edits] {
        if (ticket != m_lastOpen) {
            logDroppedOpen(url);
            return;
        }
        readProjectInScope(url, ticket, false, editsDropped);
    });
}

void ProjectStore::loadProjectFromURL(const QUrl &url)
{
    startOpen(url, false);
}

void ProjectStore::startOpen(const QUrl &url, bool overOtherComputer)
{
    const quint64 ticket = ++m_lastOpen;
    // The user's last choice is the project already open: an open started before it is
    // dropped, and nothing is read. A read would land with the document as it was before the
    // edits made while it was read, and take the place of those edits.
    if (isOpenProject(url)) {
        m_openingTicket = 0;
        return;
    }
    m_openingTicket = ticket;
    m_openingUrl = url;
    whenLeftEditIsWritten([this, url, ticket, overOtherComputer] {
        if (ticket != m_lastOpen) {
            logDroppedOpen(url);
            return;
        }
        readProjectInScope(url, ticket, overOtherComputer, std::nullopt);
    });
}

void ProjectStore::readProjectInScope(const QUrl &url,
                                      quint64 ticket,
                                      bool overOtherComputer,
                                      std::optional<quint64> reloadDropping)
{
    // The user was asked about the edit being left before the read started; an edit made while
    // the document is read is asked about when it lands, if it could not be written.
    const bool reload = reloadDropping.has_value();
    const quint64 editsBeforeRead = reloadDropping.value_or(m_edits);
    struct ReadEnd
    {
        Result<LoadedProject> loaded;
        bool inUse = false;
        // The computer whose instance holds the lock, and since when.
        QString otherComputer;
        QDateTime since;
    };
    // A long project's document takes tens of milliseconds to read and parse, and each of its
    // media files is opened to be probed: the pool does it, and the window goes on meanwhile.
    m_tasks.run(
        [url, order = m_writeOrder, overOtherComputer](std::stop_token stop) -> ReadEnd {
            TakenLock lock;
            if (url.isLocalFile())
                lock = order->lockOf(url.toLocalFile(), overOtherComputer);
            if (lock.heldElsewhere)
                return {fail(QString()), true, lock.otherComputer, lock.since};
            ProjectFileStamp stamp;
            Result<ProjectState> read =
                url.isLocalFile() ? readProjectFile(url.toLocalFile(), &stamp) : readProject(url);
            if (!read)
                return {fail(read.error()), false, {}, {}};
            LoadedProject loaded{std::move(*read), {}, std::move(stamp), std::move(lock.lock)};
            // A file as it was when its bytes were recorded keeps the facts the project file
            // holds of it (a probe may walk every packet of a long file); any other is probed
            // again as it comes back.
            for (MediaFile &file : loaded.doc.mediaFiles) {
                if (stop.stop_requested())
                    break;
                if (!file.facts || !unchangedSinceRecorded(file))
                    file.facts = probeMediaFacts(file.url);
            }
            // The pauses of 20,000 words are found here rather than when the project lands.
            if (loaded.doc.transcriptions)
                loaded.gaps = findGaps(*loaded.doc.transcriptions, loaded.doc.mediaFiles);
            return {std::move(loaded), false, {}, {}};
        },
        [this, url, ticket, editsBeforeRead, reload](ReadEnd end) {
            Result<LoadedProject> &read = end.loaded;
            // Another open, or a new project, came after this one.
            if (ticket != m_lastOpen) {
                logDroppedOpen(url);
                return;
            }
            if (end.inUse) {
                m_openingTicket = 0;
                qCWarning(Log::project, "Project is open in another instance%s%s: %s",
                          end.otherComputer.isEmpty() ? "" : " on ",
                          qUtf8Printable(end.otherComputer), qUtf8Printable(url.toLocalFile()));
                const QString held = heldElsewhereText(url.fileName(), end.otherComputer);
                if (end.otherComputer.isEmpty()) {
                    m_uses.desktopServices.presentAlert(
                        QStringLiteral("Project Already Open"),
                        held + QStringLiteral(" Close it there first, then open it here."),
                        AlertStyle::Warning, {QStringLiteral("OK")});
                    return;
                }
                // Whether that instance still runs cannot be told from here: after a crash
                // there, only the user knows.
                QPointer<ProjectStore> self(this);
                m_uses.desktopServices.presentAlert(
                    QStringLiteral("Project Already Open"),
                    held + QStringLiteral(" It was opened there on %1. If Vellora no longer runs "
                                          "there, you can open it here anyway; edits made in both "
                                          "places would replace each other.")
                               .arg(QLocale().toString(end.since, QLocale::LongFormat)),
                    AlertStyle::Warning, {QStringLiteral("Open Anyway"), QStringLiteral("Cancel")},
                    [self, url](int answer) {
                        if (self && answer == 0)
                            self->startOpen(url, true);
                    });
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
            auto land = [this, url, ticket, doc, editsBeforeRead, reload] {
                // A save of the edit being left made this file the open project meanwhile:
                // its edit stays.
                if (ticket != m_lastOpen || (!reload && isOpenProject(url))) {
                    if (ticket == m_lastOpen)
                        m_openingTicket = 0;
                    logDroppedOpen(url);
                    return;
                }
                m_openingTicket = 0;
                if (reload) {
                    // Word cuts still in their batch are edits made while the file was read.
                    Announcements::Batch batch(m_uses.announcements);
                    m_uses.document.wordCuts().applyNow();
                }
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
            };
            // A reload drops the edit of this window: nothing of it is written first.
            if (reload)
                afterWrites(std::move(land));
            else
                whenLeftEditIsWritten(std::move(land));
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
    const std::optional<QString> newerVersion = doc.newerVersion;
    m_keepOriginal.reset();
    m_changedOnDisk.reset();
    if (leftOut.any() || newerVersion)
        m_keepOriginal = url;
    m_newProjectStem.clear();
    m_retryAtEdits.reset();
    m_unknownMembers = std::move(doc.unknownMembers);
    m_unknownMediaMembers = std::move(doc.unknownMediaMembers);
    m_newerVersion = newerVersion;
    m_createdDate = doc.createdDate;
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
    recordMissingContents();
    if (newerVersion) {
        qCWarning(Log::project, "%s was written in the newer project format %s",
                  qUtf8Printable(url.toLocalFile()), qUtf8Printable(*newerVersion));
        m_uses.desktopServices.presentAlert(
            QStringLiteral("Project From a Newer Version"),
            QStringLiteral("\"%1\" was saved by a newer version of Vellora (project format %2). "
                           "What this version does not know of it is kept as it is, but may no "
                           "longer fit the rest once the project is saved here. Before the "
                           "project is saved, the original file is kept beside it, with "
                           "\"(original)\" added to its name.")
                .arg(url.fileName(), *newerVersion),
            AlertStyle::Warning, {QStringLiteral("OK")});
    }
    if (leftOut.any())
        announceLeftOut(url, leftOut);
}

void ProjectStore::recordMissingContents()
{
    QList<MediaFile> unrecorded;
    for (const MediaFile &file : m_uses.media.mediaFiles()) {
        if (!file.recorded && file.url.isLocalFile())
            unrecorded.append(file);
    }
    if (unrecorded.isEmpty())
        return;
    // Reading a file of gigabytes whole takes seconds: the project is open meanwhile, and a file
    // written to during the read is not recorded.
    m_readingContents = true;
    m_contentReads.run(
        [unrecorded](std::stop_token stop) {
            QHash<QUuid, RecordedMediaContent> recorded;
            for (const MediaFile &file : unrecorded) {
                if (stop.stop_requested())
                    break;
                if (std::optional<RecordedMediaContent> content = contentToRecord(file, stop)) {
                    qCInfo(Log::project, "Recorded the bytes of %s", qUtf8Printable(file.name));
                    recorded.insert(file.id, std::move(*content));
                }
            }
            return recorded;
        },
        [this](QHash<QUuid, RecordedMediaContent> recorded) {
            m_readingContents = false;
            if (recorded.isEmpty())
                return;
            Announcements::Batch batch(m_uses.announcements);
            m_uses.recordFileContents(recorded);
            // Not the user's edit: nothing to undo and nothing unsaved, but the file holds the
            // bytes from now on, so that the next opening neither reads them again nor takes
            // another file's for them.
            if (const std::optional<QUrl> &path = m_uses.project.m_currentProjectPath)
                saveProject(*path, false);
        });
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
    count(leftOut.fields, "unreadable value", "unreadable values");
    count(leftOut.unknownInRecords, "word, cut or silence with data this version does not know",
          "words, cuts or silences with data this version does not know");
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
    releaseLock(std::move(m_lock));
    m_lock = std::move(lock);
    m_lockedUrl = m_lock ? url : QUrl();
}

void ProjectStore::releaseLock(std::shared_ptr<QLockFile> lock)
{
    // Letting go of the last holder removes the lock file: the pool does it.
    if (lock)
        m_tasks.run(
            [old = std::move(lock)](std::stop_token) mutable {
                old.reset();
                return 0;
            },
            [](int) {});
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
        } else if (rename.outcome == Write::Outcome::HeldElsewhere) {
            m_uses.desktopServices.presentAlert(
                QStringLiteral("Project Already Open"),
                heldElsewhereText(rename.url.fileName(), rename.otherComputer) +
                    QStringLiteral(" Close it there first, then rename it here."),
                AlertStyle::Warning, {QStringLiteral("OK")});
        } else if (!moved) {
            m_uses.desktopServices.presentAlert(QStringLiteral("Rename Failed"), rename.error,
                                                AlertStyle::Critical, {QStringLiteral("OK")});
        } else {
            if (wasOpen) {
                setCurrentProjectPath(rename.target);
                // The lock follows the file to its new name.
                replaceLock(std::move(rename.lock), rename.target);
                if (m_keepOriginal && sameUrl(*m_keepOriginal, rename.url))
                    m_keepOriginal = rename.target;
            }
            loadProjectsFromDirectory();
            qCInfo(Log::project, "Renamed project to %s", qUtf8Printable(rename.target.fileName()));
            emit projectFileMoved(rename.url, rename.target,
                                  wasOpen ? m_uses.project.m_currentProjectId : std::nullopt);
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
    releaseLock(std::move(rename.lock));
    for (const std::function<void(bool)> &then : std::as_const(rename.then))
        then(moved);
}

} // namespace vellora
