#include "project/project_store.h"

#include "cloud/cloud_service.h"
#include "model/cut_editing.h"
#include "model/edit_session.h"
#include "model/media_facts.h"
#include "model/media_library.h"
#include "model/vellora_view_model.h"
#include "platform/desktop_services.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "project/project_file.h"
#include "project/removed_recent_projects.h"
#include "transcription/transcription_service.h"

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

ProjectState projectStateOf(const VelloraViewModel &model)
{
    ProjectState state;
    state.id = model.project().currentProjectId();
    state.mediaFiles = model.media().mediaFiles();
    state.transcriptions = model.transcripts().transcriptions();
    state.isAutoSkipEnabled = model.playback().isAutoSkipEnabled();
    state.cutBufferFramesBefore = model.cuts().cutBufferFramesBefore();
    state.cutBufferFramesAfter = model.cuts().cutBufferFramesAfter();
    state.aiEditRegions = model.cuts().aiEditRegions();
    state.transcriptionId = model.transcription().currentTranscriptionId();
    state.publishedTranscriptionId = model.cloud().publishedTranscriptionId();
    state.silenceRegions = model.cuts().silenceRegions();
    state.silenceThreshold = model.cuts().silenceThreshold();
    state.minimumSilenceDuration = model.cuts().minimumSilenceDuration();
    return state;
}

Result<void> writeProject(const ProjectState &state, const QUrl &url)
{
    if (!url.isLocalFile())
        return fail(QStringLiteral("%1 is not a local file.").arg(url.toDisplayString()));
    const Result<QByteArray> bytes =
        serializeProject(makeProjectData(state, QDateTime::currentDateTimeUtc()));
    if (!bytes)
        return fail(bytes.error());
    return writeProjectFile(url.toLocalFile(), *bytes);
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
};

ProjectStore::ProjectStore(VelloraViewModel &model, QObject *parent)
    : QObject(parent), m_model(model), m_writeOrder(std::make_shared<WriteOrder>())
{
    loadRecentProjects();
    loadProjectsFromDirectory();
}

ProjectStore::~ProjectStore() = default;

// ---- The project part ----

void ProjectStore::setCurrentProjectPath(std::optional<QUrl> value)
{
    ProjectSession &part = m_model.project();
    m_model.announcements().store(part, part.m_currentProjectPath, std::move(value));
}

void ProjectStore::setCurrentProjectId(std::optional<QUuid> value)
{
    ProjectSession &part = m_model.project();
    m_model.announcements().store(part, part.m_currentProjectId, value);
}

void ProjectStore::setHasUnsavedChanges(bool value)
{
    ProjectSession &part = m_model.project();
    if (value)
        ++m_edits;
    m_model.announcements().store(part, part.m_hasUnsavedChanges, value);
    onHasUnsavedChangesAssigned();
}

void ProjectStore::setRecentProjects(QList<QUrl> value)
{
    ++m_recentProjectsAssigned;
    ProjectSession &part = m_model.project();
    m_model.announcements().store(part, part.m_recentProjects, std::move(value));
}

void ProjectStore::onHasUnsavedChangesAssigned()
{
    if (m_model.project().hasUnsavedChanges())
        scheduleAutosave(m_model.timings().autosaveDelaySeconds);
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
         removals = removedRecentProjects(m_model.settings())](std::stop_token) {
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
                m_model.settings(), std::move(*listing.projects), listing.goneRemovals));
            qCInfo(Log::project, "Loaded %ld projects into sidebar", count);
        });
}

void ProjectStore::loadRecentProjects()
{
    const std::optional<QByteArray> stored = m_model.settings().dataValue(kRecentProjectsKey);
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
    for (const QUrl &url : std::as_const(m_model.project().m_recentProjects))
        array.append(absoluteForm(url));
    m_model.settings().setData(kRecentProjectsKey,
                               QJsonDocument(array).toJson(QJsonDocument::Compact));
}

void ProjectStore::addToRecentProjects(const QUrl &url)
{
    QList<QUrl> list = m_model.project().m_recentProjects;
    list.removeIf([&url](const QUrl &entry) { return sameUrl(entry, url); });
    list.prepend(url);
    forgetRemovedRecentProject(m_model.settings(), url);
    if (list.size() > kMaxRecentProjects)
        list.resize(kMaxRecentProjects);
    setRecentProjects(std::move(list));
    saveRecentProjects();
}

void ProjectStore::removeFromRecentProjects(const QUrl &url)
{
    QList<QUrl> list = m_model.project().m_recentProjects;
    list.removeIf([&url](const QUrl &entry) { return sameUrl(entry, url); });
    setRecentProjects(std::move(list));
    rememberRemovedRecentProject(m_model.settings(), url);
}

// ---- Autosave ----

void ProjectStore::scheduleAutosave(double delaySeconds)
{
    if (!m_model.project().m_currentProjectPath || m_model.media().mediaFiles().isEmpty())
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
    if (!m_model.project().m_currentProjectPath || m_model.media().mediaFiles().isEmpty())
        return;
    if (!m_model.project().m_currentProjectId)
        setCurrentProjectId(QUuid::createUuid());
    startWrite(*m_model.project().m_currentProjectPath, false, true, {});
}

void ProjectStore::flushEditBeforeLeavingProject()
{
    // The word cuts first: applying them marks the edit unsaved, which arms the autosave.
    m_model.editSession().applyPendingWordCutsNow();
    runPendingAutosaveNow();
}

void ProjectStore::whenLeftEditIsWritten(std::function<void()> next)
{
    {
        Announcements::Batch batch(m_model.announcements());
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

void ProjectStore::saveProject(const QUrl &url, bool interactive, std::function<void(bool)> then)
{
    // A command saves what the user sees, including word cuts still waiting for their batch.
    if (interactive)
        m_model.editSession().applyPendingWordCutsNow();
    if (!m_model.project().m_currentProjectId)
        setCurrentProjectId(QUuid::createUuid());
    // The write holds the edit as it is now: a pending autosave of the same file would write
    // the same again.
    if (m_model.project().m_currentProjectPath &&
        sameUrl(*m_model.project().m_currentProjectPath, url))
        m_autosaveTimer.stop();
    startWrite(url, interactive, false, std::move(then));
}

void ProjectStore::startWrite(const QUrl &url,
                              bool interactive,
                              bool autosave,
                              std::function<void(bool)> then,
                              const QString &newProjectStem)
{
    Write write;
    write.ticket = ++m_lastWrite;
    write.url = url;
    write.newProjectStem = newProjectStem;
    write.interactive = interactive;
    write.autosave = autosave;
    write.clips = static_cast<long>(m_model.media().mediaFiles().size());
    write.edits = m_edits;
    write.session = m_session;
    // The document of a long edit takes tens of milliseconds to build and write: the pool does
    // it from a copy of the state taken now (the lists are shared, not copied).
    write.state = projectStateOf(m_model);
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
             made = m_projectsFolderMade](std::stop_token) {
                const QDir folder(projectsFolderMadeOnce(*made));
                // The name holds no date, so it can meet an earlier project's; that one must
                // survive. Finding the name and writing the file under one lock keeps any other
                // write or rename from taking the name in between.
                const std::lock_guard<std::mutex> lock(projectWriteMutex());
                QString fileName = projectFileName(stem);
                for (int n = 2; pathIsTaken(folder.filePath(fileName)); ++n)
                    fileName = projectFileName(stem + QLatin1Char(' ') + QString::number(n));
                const QUrl url = QUrl::fromLocalFile(folder.filePath(fileName));
                return std::make_pair(url, writeProject(state, url));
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
    m_tasks.run(
        [state = std::move(write.state), url, key, ticket, order = m_writeOrder](std::stop_token) {
            // A write is never abandoned half-way: the file is replaced whole or not at all.
            const std::lock_guard<std::mutex> lock(projectWriteMutex());
            {
                const std::lock_guard<std::mutex> orderLock(order->mutex);
                if (order->latest.value(key) != ticket)
                    return std::optional<Result<void>>();
            }
            return std::optional<Result<void>>(writeProject(state, url));
        },
        [this, ticket](std::optional<Result<void>> written) {
            if (!written)
                onWriteEnded(ticket, Write::Outcome::Superseded, {}, {});
            else if (!*written)
                onWriteEnded(ticket, Write::Outcome::Failed, written->error(), {});
            else
                onWriteEnded(ticket, Write::Outcome::Written, {}, {});
        });
}

void ProjectStore::startRenameJob(Write &rename)
{
    rename.started = true;
    const quint64 ticket = rename.ticket;
    m_tasks.run(
        [source = rename.url.toLocalFile(), target = rename.target.toLocalFile()](
            std::stop_token) -> std::pair<Write::Outcome, QString> {
            // Not while the store of another window writes a project file.
            const std::lock_guard<std::mutex> lock(projectWriteMutex());
            if (pathIsTaken(target))
                return {Write::Outcome::NameTaken, QString()};
            QFile file(source);
            // QFile::rename never replaces an existing target, so a file appearing meanwhile
            // survives.
            if (!file.rename(target))
                return {Write::Outcome::Failed, file.errorString()};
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
        Announcements::Batch batch(m_model.announcements());
        if (!written) {
            qCWarning(Log::project, "Error saving project: %s", qUtf8Printable(write.error));
            if (write.interactive) {
                m_model.desktopServices().presentAlert(
                    QStringLiteral("Save Failed"),
                    QStringLiteral("Failed to save project: ") + write.error, AlertStyle::Critical,
                    {QStringLiteral("OK")});
            }
        } else {
            // A project opened or started since is not the one written.
            if (write.session == m_session) {
                setCurrentProjectPath(write.url);
                if (write.edits == m_edits) {
                    setHasUnsavedChanges(false);
                    // The file now holds the state; a pending autosave would write the same.
                    m_autosaveTimer.stop();
                } else if (m_model.project().m_hasUnsavedChanges && !m_autosaveTimer.isActive()) {
                    // An edit made while the file was written is not in it; without a path it
                    // could not arm its autosave.
                    scheduleAutosave(m_model.timings().autosaveDelaySeconds);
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

void ProjectStore::saveProjectToURL(const QUrl &url, bool interactive)
{
    Announcements::Batch batch(m_model.announcements());
    saveProject(url, interactive);
}

void ProjectStore::saveProjectAs(std::function<void()> completion)
{
    SavePanelOptions options;
    options.title = QStringLiteral("Save Project");
    options.message = QStringLiteral("Enter a name for your project");
    QString stem = QStringLiteral("Untitled Project");
    if (!m_model.media().mediaFiles().isEmpty()) {
        stem = m_model.media().mediaFiles().first().name;
        stem.remove(QStringLiteral(".MP4"));
        stem.remove(QStringLiteral(".mp4"));
    }
    options.suggestedName = projectFileName(stem);
    options.defaultSuffix = QStringLiteral("vellora");
    options.nameFilters = {QString::fromLatin1(kProjectNameFilter)};
    options.directory = projectsDirectory().toLocalFile();

    const std::optional<QUrl> chosen = m_model.desktopServices().runSavePanel(options);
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
    const QString base =
        m_model.media().mediaFiles().isEmpty()
            ? QStringLiteral("Untitled")
            : withoutExtension(m_model.media().mediaFiles().first().url.fileName());
    QString time = timeOfDayText(QTime::currentTime(), QLocale());
    time.replace(QLatin1Char(':'), QLatin1Char('-'));
    time.replace(QLatin1Char('/'), QLatin1Char('-'));
    const QString stem = base + QLatin1Char(' ') + time;

    // Which names are free shows only on disk: the write's job finds the name. It is a save of
    // the open edit like any other, so leaving waits for it and later edits follow it.
    m_model.editSession().applyPendingWordCutsNow();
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
    if (!m_model.project().m_hasUnsavedChanges || m_model.media().mediaFiles().isEmpty()) {
        if (leave)
            leave();
        return;
    }
    QPointer<ProjectStore> self(this);
    m_model.desktopServices().presentAlert(
        QStringLiteral("Unsaved Changes"), question, AlertStyle::Warning,
        {QStringLiteral("Save"), QStringLiteral("Don't Save"), QStringLiteral("Cancel")},
        [self, leave = std::move(leave)](int answer) {
            if (!self)
                return;
            if (answer == 0) {
                if (const std::optional<QUrl> path = self->m_model.project().currentProjectPath()) {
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
    Announcements::Batch batch(m_model.announcements());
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
    Announcements::Batch batch(m_model.announcements());
    // A document still being read belongs to the project the user just left.
    ++m_lastOpen;
    m_openingTicket = 0;
    emit projectClosing();
    ++m_session;
    m_model.resetEditStateForProject();
    setCurrentProjectPath(std::nullopt);
    setCurrentProjectId(std::nullopt);
    setHasUnsavedChanges(false);
    emit projectOpened();
    m_model.mediaLibrary().addFiles();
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
    const std::optional<QList<QUrl>> chosen = m_model.desktopServices().runOpenPanel(options);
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
    // A long project's document takes tens of milliseconds to read and parse, and each of its
    // media files is opened to be probed: the pool does it, and the window goes on meanwhile.
    m_tasks.run(
        [url](std::stop_token stop) -> Result<LoadedProject> {
            Result<ProjectState> read = readProject(url);
            if (!read)
                return fail(read.error());
            LoadedProject loaded{std::move(*read), {}};
            // The project file keeps no facts: each file is probed once as it comes back.
            for (MediaFile &file : loaded.doc.mediaFiles) {
                if (stop.stop_requested())
                    break;
                file.facts = probeMediaFacts(file.url);
            }
            // The pauses of 20,000 words are found here rather than when the project lands.
            if (loaded.doc.transcriptions)
                loaded.gaps = findGaps(*loaded.doc.transcriptions, loaded.doc.mediaFiles);
            return loaded;
        },
        [this, url, ticket](Result<LoadedProject> read) {
            // Another open, or a new project, came after this one.
            if (ticket != m_lastOpen) {
                logDroppedOpen(url);
                return;
            }
            if (!read) {
                m_openingTicket = 0;
                qCWarning(Log::project, "Error loading project: %s", qUtf8Printable(read.error()));
                m_model.desktopServices().presentAlert(
                    QStringLiteral("Load Failed"),
                    QStringLiteral("Failed to load project: ") + read.error(), AlertStyle::Critical,
                    {QStringLiteral("OK")});
                return;
            }
            // Edits made while the document was read belong to the project being left: the
            // project lands once they are on disk.
            auto doc = std::make_shared<LoadedProject>(std::move(*read));
            whenLeftEditIsWritten([this, url, ticket, doc] {
                if (ticket != m_lastOpen) {
                    logDroppedOpen(url);
                    return;
                }
                m_openingTicket = 0;
                applyLoadedProject(url, std::move(*doc));
            });
        });
}

void ProjectStore::applyLoadedProject(const QUrl &url, LoadedProject loaded)
{
    ProjectState &doc = loaded.doc;
    Announcements::Batch batch(m_model.announcements());
    emit projectClosing();
    ++m_session;
    m_model.resetEditStateForProject();
    setCurrentProjectId(doc.id);
    m_model.mediaLibrary().setMediaFiles(std::move(doc.mediaFiles));

    if (doc.transcriptions) {
        m_model.editSession().setTranscriptions(std::move(*doc.transcriptions));
        const QHash<QUuid, QList<WordTimestamp>> &transcriptions =
            m_model.transcripts().transcriptions();
        long wordCount = 0;
        for (const QList<WordTimestamp> &words : transcriptions)
            wordCount += static_cast<long>(words.size());
        qCDebug(Log::project, "Loaded %ld words from project", wordCount);
        m_model.editSession().setGapRegions(std::move(loaded.gaps));
        qCDebug(Log::project, "Detected gaps for %ld files",
                static_cast<long>(m_model.transcripts().gapRegions().size()));
    }

    m_model.editSession().setIsAutoSkipEnabled(doc.isAutoSkipEnabled);
    m_model.editSession().setCutBufferFramesBefore(doc.cutBufferFramesBefore);
    m_model.editSession().setCutBufferFramesAfter(doc.cutBufferFramesAfter);
    if (doc.aiEditRegions)
        m_model.editSession().setAiEditRegions(std::move(*doc.aiEditRegions));
    m_model.transcriptionService().setCurrentTranscriptionId(doc.transcriptionId);
    if (doc.transcriptionId) {
        qCDebug(Log::project, "Loaded transcription ID: %s", qUtf8Printable(*doc.transcriptionId));
    }
    m_model.cloudService().setPublishedTranscriptionId(doc.publishedTranscriptionId);
    // The settings first: the silences were detected with them, and assigning them later could
    // detect again over the restored list once the loudness envelopes exist.
    if (doc.silenceThreshold)
        m_model.editSession().setSilenceThreshold(static_cast<float>(*doc.silenceThreshold));
    if (doc.minimumSilenceDuration)
        m_model.editSession().setMinimumSilenceDuration(*doc.minimumSilenceDuration);
    if (doc.silenceRegions)
        m_model.editSession().setSilenceRegions(std::move(*doc.silenceRegions));

    // Replacing the media list set the total duration to the sum of the files'.
    m_model.editSession().calculateEditedDuration();

    setCurrentProjectPath(url);
    setHasUnsavedChanges(false);
    m_autosaveTimer.stop();
    addToRecentProjects(url);
    loadProjectsFromDirectory();

    emit projectOpened();
    m_model.cloudService().startVersionSync();
    m_model.editSession().ensureAmplitudeData();
    m_model.cloudService().publishLocalTranscriptIfNeeded(false);
    qCInfo(Log::project, "Project loaded from: %s", qUtf8Printable(url.toLocalFile()));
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
    const bool wasOpen = m_model.project().m_currentProjectPath &&
                         sameUrl(*m_model.project().m_currentProjectPath, rename.url);
    {
        Announcements::Batch batch(m_model.announcements());
        if (rename.outcome == Write::Outcome::NameTaken) {
            m_model.desktopServices().presentAlert(
                QStringLiteral("Name Already Used"),
                QStringLiteral("A project named \"%1\" already exists.").arg(rename.newName),
                AlertStyle::Warning, {QStringLiteral("OK")});
        } else if (!moved) {
            m_model.desktopServices().presentAlert(QStringLiteral("Rename Failed"), rename.error,
                                                   AlertStyle::Critical, {QStringLiteral("OK")});
        } else {
            if (wasOpen)
                setCurrentProjectPath(rename.target);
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
