// Project operations of VelloraViewModel: autosave, the recent list, the projects folder, new,
// open, save, save as, load and rename. Main thread.

#include "model/edit_session.h"
#include "model/media_facts.h"
#include "model/vellora_view_model.h"
#include "platform/desktop_services.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "project/project_file.h"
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

// The settings key under which saveRecentProjects stores the list as a compact JSON array of URL
// strings, and from which loadRecentProjects reads it back.
constexpr char kRecentProjectsKey[] = "recentProjects";
// Only addToRecentProjects applies this cap. It trims after putting the newest entry first, so the
// oldest entries are the ones dropped.
constexpr qsizetype kMaxRecentProjects = 10;
// The question leaveProject asks when openProject finds unsaved changes.
const QString kOpenAnotherQuestion =
    QStringLiteral("Do you want to save your current project before opening another one?");
// The name filter shared by the save panel in saveProjectAs and the open panel in openProject.
constexpr char kProjectNameFilter[] = "Vellora Projects (*.vellora *.vellora.json)";

// URLs are the same when their absolute forms are.
QString absoluteForm(const QUrl &url)
{
    // The fully encoded text is what saveRecentProjects stores and what sameUrl compares. A stored
    // entry and a URL built again from that text therefore give the same key.
    return url.toString(QUrl::FullyEncoded);
}

bool sameUrl(const QUrl &a, const QUrl &b)
{
    return absoluteForm(a) == absoluteForm(b);
}

QString projectFileName(const QString &stem)
{
    // The stem is taken as given. renameProject and autoCreateProject replace '/' and ':' before
    // calling this, so the name stays a single path part.
    return stem + QLatin1Char('.') + QLatin1String(kProjectFileExtension);
}

bool isProjectFileName(const QString &fileName)
{
    // The double ".vellora.json" ending needs its own test, because QFileInfo::suffix reports only
    // the part after the last dot, "json".
    return QFileInfo(fileName).suffix() == QLatin1String(kProjectFileExtension) ||
           fileName.endsWith(QLatin1String(".vellora.json"));
}

// The file name without its last extension; a name that is only an extension stays whole.
QString withoutExtension(const QString &fileName)
{
    // For example, "clip.take.mov" gives "clip.take". ".mov" has its dot at 0 and stays whole. A
    // name without a dot gives -1 and is also returned unchanged.
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? fileName.left(dot) : fileName;
}

// Hours, minutes and seconds in the locale's own order and separators: its long time format
// without the time zone.
QString timeOfDayText(const QTime &time, const QLocale &locale)
{
    // The long format can hold an unquoted 't', the time-zone letter in Qt formats. The loop drops
    // it and keeps quoted literal text together with its quote marks.
    const QString longFormat = locale.timeFormat(QLocale::LongFormat);
    QString format;
    bool quoted = false;
    // Each apostrophe toggles the quoted state. A 't' inside a quoted literal is therefore kept.
    for (const QChar c : longFormat) {
        if (c == QLatin1Char('\''))
            quoted = !quoted;
        else if (!quoted && c == QLatin1Char('t'))
            continue;
        format += c;
    }
    // trimmed removes the space left where the zone stood. For example, "HH:mm:ss t" becomes
    // "HH:mm:ss".
    return locale.toString(time, format.trimmed());
}

// QFileInfo::exists follows links, so a dangling symlink reports false while still occupying the
// name. isSymLink counts it as taken too.
bool pathIsTaken(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Every value written to a project file, gathered from the view model's parts. runAutosave
// captures the returned struct by value, so the write works on the state as it was when the
// autosave started.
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

// Only local files are written. Any other URL fails with a message, before anything is serialized.
// The serializer is given the current UTC time.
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

// One project file is written at a time, so an autosave running off the main thread and a save
// on it cannot interleave; each write checks under the lock that no later save was made.
std::mutex &projectWriteMutex()
{
    // A function-local static is initialised once, on first use, and the language makes that
    // initialisation thread-safe. saveProject and the autosave task lock this same mutex.
    static std::mutex mutex;
    return mutex;
}

// The read counterpart of writeProject: it refuses non-local URLs in the same way.
Result<ProjectState> readProject(const QUrl &url)
{
    if (!url.isLocalFile())
        return fail(QStringLiteral("%1 is not a local file.").arg(url.toDisplayString()));
    return readProjectFile(url.toLocalFile());
}

} // namespace

// ---- Projects folder and recent projects ----

QUrl VelloraViewModel::projectsDirectory()
{
    // The lambda runs once per process. Later calls return the first result even if the folder is
    // removed afterwards. When the platform reports no movies location, the fallback is ~/Videos.
    static const QUrl directory = [] {
        QString movies = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
        if (movies.isEmpty())
            movies = QDir::home().filePath(QStringLiteral("Videos"));
        const QString path = QDir(movies).filePath(QStringLiteral("Vellora/Projects"));
        // A folder that cannot be made shows up when it is listed.
        QDir().mkpath(path);
        return QUrl::fromLocalFile(path);
    }();
    return directory;
}

void VelloraViewModel::loadProjectsFromDirectory()
{
    // The project list is rebuilt from the contents of this folder, not from the list stored in
    // the settings.
    const QString path = projectsDirectory().toLocalFile();
    qCDebug(Log::project, "Loading projects from: %s", qUtf8Printable(path));

    const QFileInfo folder(path);
    // For a directory, isExecutable means it can be entered. If any check fails, the method logs
    // the reason and returns, leaving the current recent list as it was.
    if (!folder.isDir() || !folder.isReadable() || !folder.isExecutable()) {
        const QString reason = !folder.exists()
                                   ? QStringLiteral("The folder %1 does not exist.").arg(path)
                                   : QStringLiteral("The folder %1 cannot be read.").arg(path);
        qCWarning(Log::project, "Error loading projects from directory: %s",
                  qUtf8Printable(reason));
        return;
    }

    // Directories and system entries are listed too. Filtering is by name only, so such an entry
    // whose name ends in a project extension is kept.
    QFileInfoList entries = QDir(path).entryInfoList(
        QDir::Files | QDir::Dirs | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    entries.removeIf([](const QFileInfo &entry) { return !isProjectFileName(entry.fileName()); });
    // An entry with no valid modification time gets the lowest value, so it sorts last.
    const auto modified = [](const QFileInfo &entry) {
        const QDateTime date = entry.lastModified();
        return date.isValid() ? date.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min();
    };
    QList<std::pair<qint64, QUrl>> dated;
    dated.reserve(entries.size());
    for (const QFileInfo &entry : entries)
        dated.append({modified(entry), QUrl::fromLocalFile(entry.absoluteFilePath())});
    // Newest first. Because the sort is stable, entries with equal times keep the directory's
    // unsorted order.
    std::stable_sort(dated.begin(), dated.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });

    QList<QUrl> projects;
    projects.reserve(dated.size());
    for (const auto &[date, url] : dated)
        projects.append(url);
    // Entries the user removed with removeFromRecentProjects are filtered out before the list is
    // set.
    setRecentProjects(withoutRemovedRecentProjects(m_settings, std::move(projects)));
    // This count is taken before that filter, so it can exceed the number of entries shown.
    qCInfo(Log::project, "Loaded %ld projects into sidebar", static_cast<long>(dated.size()));
}

void VelloraViewModel::loadRecentProjects()
{
    // When the key is missing, the current list is left untouched.
    const std::optional<QByteArray> stored = m_settings.dataValue(kRecentProjectsKey);
    if (!stored)
        return;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(*stored, &error);
    // Unparsable data, or JSON that is not an array, also leaves the list untouched.
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return;

    QList<QUrl> urls;
    for (const QJsonValue &value : doc.array()) {
        // A single entry that is not a string, or not a valid URL, discards the whole stored list
        // rather than just that entry.
        if (!value.isString())
            return;
        const QUrl url(value.toString(), QUrl::StrictMode);
        if (!url.isValid() || url.isEmpty())
            return;
        urls.append(url);
    }
    // Non-local URLs and files that no longer exist, such as a deleted project, are dropped
    // without a message. The stored list is not rewritten here.
    urls.removeIf([](const QUrl &url) {
        return !url.isLocalFile() || !QFileInfo::exists(url.toLocalFile());
    });
    setRecentProjects(std::move(urls));
}

void VelloraViewModel::saveRecentProjects()
{
    QJsonArray array;
    // Entries are stored in list order, which addToRecentProjects keeps newest first.
    for (const QUrl &url : m_project.m_recentProjects)
        array.append(absoluteForm(url));
    m_settings.setData(kRecentProjectsKey, QJsonDocument(array).toJson(QJsonDocument::Compact));
}

void VelloraViewModel::addToRecentProjects(const QUrl &url)
{
    // Moves the URL to the front. For example, [A, B, C] with B gives [B, A, C]. A new D added to
    // a full list of ten goes first, and the tenth entry falls off.
    QList<QUrl> list = m_project.m_recentProjects;
    list.removeIf([&url](const QUrl &entry) { return sameUrl(entry, url); });
    list.prepend(url);
    // A project that is saved or opened again no longer stays hidden because of an earlier
    // removal.
    forgetRemovedRecentProject(m_settings, url);
    if (list.size() > kMaxRecentProjects)
        list.resize(kMaxRecentProjects);
    setRecentProjects(std::move(list));
    saveRecentProjects();
}

// This only hides the entry; the file stays on disk. The stored settings list is not rewritten
// here. The removal is recorded separately, so loadProjectsFromDirectory keeps the entry out.
void VelloraViewModel::removeFromRecentProjects(const QUrl &url)
{
    QList<QUrl> list = m_project.m_recentProjects;
    list.removeIf([&url](const QUrl &entry) { return sameUrl(entry, url); });
    setRecentProjects(std::move(list));
    rememberRemovedRecentProject(m_settings, url);
}

// ---- Autosave ----

void VelloraViewModel::scheduleAutosave(double delaySeconds)
{
    // Only a project that has a file and media is autosaved. An untitled project waits until
    // autoCreateProject or Save As gives it a path.
    if (!m_project.m_currentProjectPath || m_media.m_mediaFiles.isEmpty())
        return;
    // The connection is made once, lazily. Connecting again on each call would run runAutosave
    // several times per timeout.
    if (!m_autosaveTimerConnected) {
        m_autosaveTimer.setSingleShot(true);
        connect(&m_autosaveTimer, &QTimer::timeout, this, &VelloraViewModel::runAutosave);
        m_autosaveTimerConnected = true;
    }
    const double ms = delaySeconds * 1000.0;
    // Clamps the delay to QTimer's int milliseconds. NaN and values of zero or less give 0,
    // because !(ms > 0) is true for NaN. For example, 1.5 s gives 1500, and anything at or above
    // INT_MAX gives INT_MAX.
    const int interval = !(ms > 0) ? 0 : ms >= INT_MAX ? INT_MAX : qRound(ms);
    // Starting an active timer re-arms it: a burst of changes ends in one save.
    m_autosaveTimer.start(interval);
}

void VelloraViewModel::runPendingAutosaveNow()
{
    // An autosave still being written counts as pending: it is written again here, so that the
    // edit is on disk when this returns.
    const bool writing = m_autosaveInFlight != 0 && m_autosaveInFlight == m_latestSave->load();
    if (!m_autosaveTimer.isActive() && !writing)
        return;
    // Stops the timer and clears the in-flight ticket. saveProject below bumps the counter, so the
    // background write either skips or has its result ignored by its completion.
    m_autosaveTimer.stop();
    m_autosaveInFlight = 0;
    if (!m_project.m_currentProjectPath || m_media.m_mediaFiles.isEmpty())
        return;
    const QUrl url = *m_project.m_currentProjectPath;
    // A non-interactive save: pending word cuts are not applied, no alert is shown, and the recent
    // list is not updated.
    saveProject(url, false);
    qCDebug(Log::project, "Autosaved %ld clip(s) to %s",
            static_cast<long>(m_media.m_mediaFiles.size()), qUtf8Printable(url.fileName()));
}

void VelloraViewModel::runAutosave()
{
    if (!m_project.m_currentProjectPath || m_media.m_mediaFiles.isEmpty())
        return;
    const QUrl url = *m_project.m_currentProjectPath;
    // The id is assigned before the snapshot is taken, so the file written carries it.
    if (!m_project.m_currentProjectId)
        setCurrentProjectId(QUuid::createUuid());
    // The document of a long edit takes tens of milliseconds to build and write: the pool does
    // it from a copy of the state taken now.
    const quint64 ticket = ++*m_latestSave;
    m_autosaveInFlight = ticket;
    const auto clips = static_cast<long>(m_media.m_mediaFiles.size());
    m_tasks.run(
        [state = projectStateOf(*this), url, ticket, latest = m_latestSave](std::stop_token) {
            // Under the lock, the task compares tickets. If any save has bumped the counter since,
            // it writes nothing and returns an empty optional, so the newer state is never
            // overwritten by this older one.
            const std::lock_guard<std::mutex> lock(projectWriteMutex());
            if (latest->load() != ticket)
                return std::optional<Result<void>>();
            return std::optional<Result<void>>(writeProject(state, url));
        },
        [this, url, ticket, clips](std::optional<Result<void>> written) {
            // A later save wrote a newer state and set the flags itself.
            if (!written || m_latestSave->load() != ticket)
                return;
            // A failed write also clears the ticket. The unsaved flag then stays set, so leaving
            // the project still asks.
            m_autosaveInFlight = 0;
            if (!*written) {
                qCWarning(Log::project, "Error saving project: %s",
                          qUtf8Printable(written->error()));
                return;
            }
            qCDebug(Log::project, "Autosaved %ld clip(s) to %s", clips,
                    qUtf8Printable(url.fileName()));
            // An edit made while the file was written is not in it: its own autosave is armed.
            if (m_project.m_currentProjectPath == url && !m_autosaveTimer.isActive())
                setHasUnsavedChanges(false);
        });
}

void VelloraViewModel::flushEditBeforeLeavingProject()
{
    // The word cuts first: applying them marks the edit unsaved, which arms the autosave.
    editSession().applyPendingWordCutsNow();
    // The autosave armed by applying the cuts is written synchronously here instead of waiting for
    // the timer.
    runPendingAutosaveNow();
}

// ---- Save ----

bool VelloraViewModel::saveProject(const QUrl &url, bool interactive)
{
    // A command saves what the user sees, including word cuts still waiting for their batch.
    if (interactive)
        editSession().applyPendingWordCutsNow();
    // A project without an id gets one before its first write.
    if (!m_project.m_currentProjectId)
        setCurrentProjectId(QUuid::createUuid());

    // Bumping the counter before taking the lock has two effects. An autosave that has not yet
    // taken the lock skips its older state. One that has already written has its completion ignore
    // the result.
    ++*m_latestSave;
    const Result<void> written = [&] {
        // The lock keeps this write from interleaving with a background autosave write of the same
        // or another file.
        const std::lock_guard<std::mutex> lock(projectWriteMutex());
        return writeProject(projectStateOf(*this), url);
    }();
    // On failure, the current path and the unsaved flag are left unchanged. Only an interactive
    // save shows the alert.
    if (!written) {
        qCWarning(Log::project, "Error saving project: %s", qUtf8Printable(written.error()));
        if (interactive) {
            m_desktop.presentAlert(QStringLiteral("Save Failed"),
                                   QStringLiteral("Failed to save project: ") + written.error(),
                                   AlertStyle::Critical, {QStringLiteral("OK")});
        }
        return false;
    }

    // The path is set only after a successful write. Save As to a new place therefore switches the
    // open project to that file, and later autosaves go there.
    setCurrentProjectPath(url);
    setHasUnsavedChanges(false);
    // The file now holds the state; a pending autosave would write the same again.
    m_autosaveTimer.stop();
    if (interactive) {
        addToRecentProjects(url);
        // When the projects folder can be read, the sidebar list is rebuilt from it. That rebuild
        // replaces what addToRecentProjects set, though the stored settings list keeps the new
        // entry.
        loadProjectsFromDirectory();
    }
    qCInfo(Log::project, "Project saved to: %s", qUtf8Printable(url.toLocalFile()));
    return true;
}

void VelloraViewModel::saveProjectToURL(const QUrl &url, bool interactive)
{
    AnnouncementBatch batch(*this);
    saveProject(url, interactive);
}

void VelloraViewModel::saveProjectAs(std::function<void()> completion)
{
    SavePanelOptions options;
    options.title = QStringLiteral("Save Project");
    options.message = QStringLiteral("Enter a name for your project");
    // Every occurrence of ".MP4" or ".mp4" is removed. For example, "Interview.mp4" gives
    // "Interview", while "Interview.mov" stays as it is in the stem.
    QString stem = QStringLiteral("Untitled Project");
    if (!m_media.m_mediaFiles.isEmpty()) {
        stem = m_media.m_mediaFiles.first().name;
        stem.remove(QStringLiteral(".MP4"));
        stem.remove(QStringLiteral(".mp4"));
    }
    options.suggestedName = projectFileName(stem);
    options.defaultSuffix = QStringLiteral("vellora");
    options.nameFilters = {QString::fromLatin1(kProjectNameFilter)};
    options.directory = projectsDirectory().toLocalFile();

    // An empty optional or an empty URL means the panel was cancelled, and nothing is saved.
    const std::optional<QUrl> chosen = m_desktop.runSavePanel(options);
    if (!chosen || chosen->isEmpty())
        return;
    const bool saved = saveProject(*chosen, true);
    // The folder list is refreshed even when the save failed.
    loadProjectsFromDirectory();
    // Whatever follows (a new project) would discard the edit if the save had failed.
    if (saved && completion)
        completion();
}

// ---- New project ----

void VelloraViewModel::autoCreateProject()
{
    // A fresh id is created every time, so an auto-created project never shares the previous one's
    // id.
    setCurrentProjectId(QUuid::createUuid());
    // The base is the first media file's URL name without its last extension, or "Untitled" when
    // there is no media.
    const QString base = m_media.m_mediaFiles.isEmpty()
                             ? QStringLiteral("Untitled")
                             : withoutExtension(m_media.m_mediaFiles.first().url.fileName());
    // Separators are replaced so the time stays inside a single file name. For example, "14:05:09"
    // becomes "14-05-09", giving a stem such as "clip 14-05-09".
    QString time = timeOfDayText(QTime::currentTime(), QLocale());
    time.replace(QLatin1Char(':'), QLatin1Char('-'));
    time.replace(QLatin1Char('/'), QLatin1Char('-'));
    const QString stem = base + QLatin1Char(' ') + time;

    // The name holds no date, so it can meet an earlier project's; that one must survive.
    const QDir folder(projectsDirectory().toLocalFile());
    QString fileName = projectFileName(stem);
    // Numbering starts at 2. If "clip 14-05-09" is taken, the next try is "clip 14-05-09 2", then
    // " 3", and so on, until a name is free, counting dangling links as taken.
    for (int n = 2; pathIsTaken(folder.filePath(fileName)); ++n)
        fileName = projectFileName(stem + QLatin1Char(' ') + QString::number(n));

    // An interactive save: it also updates the recent list, and on failure it shows the alert.
    saveProject(QUrl::fromLocalFile(folder.filePath(fileName)), true);
    const QString idText =
        m_project.m_currentProjectId
            ? m_project.m_currentProjectId->toString(QUuid::WithoutBraces).toUpper()
            : QStringLiteral("nil");
    qCInfo(Log::project, "Auto-created project: %s with ID: %s", qUtf8Printable(fileName),
           qUtf8Printable(idText));
}

// leave runs at most once, and only when the edit is on disk, was discarded, or there was nothing
// to keep. Cancel, or a save that fails, never calls it.
void VelloraViewModel::leaveProject(const QString &question, std::function<void()> leave)
{
    // Once the last edits are on disk, the question only comes when they could not be written.
    flushEditBeforeLeavingProject();
    // A project without media counts as having nothing worth asking about.
    if (!m_project.m_hasUnsavedChanges || m_media.m_mediaFiles.isEmpty()) {
        if (leave)
            leave();
        return;
    }
    QPointer<VelloraViewModel> self(this);
    m_desktop.presentAlert(
        QStringLiteral("Unsaved Changes"), question, AlertStyle::Warning,
        {QStringLiteral("Save"), QStringLiteral("Don't Save"), QStringLiteral("Cancel")},
        [self, leave = std::move(leave)](int answer) {
            // The alert answers through a callback. If the view model was destroyed before the
            // answer came, the QPointer is null and nothing happens.
            if (!self)
                return;
            // The answer is the index of the chosen button: 0 is Save, 1 is Don't Save, and 2
            // (Cancel) falls through and does nothing.
            if (answer == 0) {
                if (const std::optional<QUrl> path = self->m_project.m_currentProjectPath) {
                    if (self->saveProject(*path, true) && leave)
                        leave();
                } else {
                    // An untitled project goes through the save panel instead. The completion runs
                    // only when that save succeeds.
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

void VelloraViewModel::newProject()
{
    AnnouncementBatch batch(*this);
    QPointer<VelloraViewModel> self(this);
    // The new project starts only after the current one has been saved, discarded, or found to
    // have no unsaved changes.
    leaveProject(
        QStringLiteral("Do you want to save your current project before creating a new one?"),
        [self] {
            if (self)
                self->startNewProject();
        });
}

void VelloraViewModel::startNewProject()
{
    AnnouncementBatch batch(*this);
    resetEditStateForProject();
    // With no path, scheduleAutosave does nothing. The new project's edits cannot be written into
    // the previous file; they wait until autoCreateProject or Save As gives the project a path.
    setCurrentProjectPath(std::nullopt);
    setCurrentProjectId(std::nullopt);
    setHasUnsavedChanges(false);
    addFiles();
}

void VelloraViewModel::resetEditStateForProject()
{
    AnnouncementBatch batch(*this);
    clearAllFiles();
    // Set here as well, whatever clearing the media does: nothing of the previous project may
    // reach the next one, or its autosave would write it into the new file.
    setMediaFiles({});
    setTotalDuration(0);
    editSession().setEditedDuration(0);
    setWaveform(std::nullopt);
    editSession().setAudioAmplitudeData({});
    editSession().setSilenceRegions({});
    editSession().setTranscriptions({});
    editSession().setGapRegions({});
    editSession().setAiEditRegions({});
    editSession().setSelectedWords({});
    editSession().setSelectedGaps({});
    editSession().setCurrentWordId(std::nullopt);
    editSession().setPlayheadPosition(0);
    setCurrentTranscriptionId(std::nullopt);
    setPublishedTranscriptionId(std::nullopt);
    setAiEditProcessingId(std::nullopt);
    setEditVersions({});
    setActiveVersionProcessingId(std::nullopt);
    setNewVersionAvailable(false);
    // The values a fresh project starts from: auto-skip on and both cut buffers at zero frames.
    editSession().setIsAutoSkipEnabled(true);
    editSession().setCutBufferFramesBefore(0);
    editSession().setCutBufferFramesAfter(0);
    // Steps hold the previous project's cut lists; undone here they would replace this one's.
    editSession().clearCutsHistory();
}

// ---- Open and load ----

void VelloraViewModel::openProject()
{
    OpenPanelOptions options;
    options.title = QStringLiteral("Open Project");
    options.message = QStringLiteral("Open a Vellora project");
    options.nameFilters = {QString::fromLatin1(kProjectNameFilter)};
    // Only a single project file can be chosen, and the first URL of the list is the one used.
    options.allowsMultipleSelection = false;
    options.canChooseDirectories = false;
    const std::optional<QList<QUrl>> chosen = m_desktop.runOpenPanel(options);
    if (!chosen || chosen->isEmpty())
        return;
    QPointer<VelloraViewModel> self(this);
    // The URL is captured now, but it is loaded only after the current project has been saved or
    // discarded.
    leaveProject(kOpenAnotherQuestion, [self, url = chosen->first()] {
        if (self)
            self->loadProjectFromURL(url);
    });
}

void VelloraViewModel::loadProjectFromURL(const QUrl &url)
{
    AnnouncementBatch batch(*this);
    // Before reading: reopening the open project must see its last edits.
    flushEditBeforeLeavingProject();

    // The file is read before any reset. A failed read therefore leaves the current project open
    // and intact.
    Result<ProjectState> read = readProject(url);
    if (!read) {
        qCWarning(Log::project, "Error loading project: %s", qUtf8Printable(read.error()));
        m_desktop.presentAlert(QStringLiteral("Load Failed"),
                               QStringLiteral("Failed to load project: ") + read.error(),
                               AlertStyle::Critical, {QStringLiteral("OK")});
        return;
    }
    ProjectState &doc = *read;

    // The previous project's state is cleared only after the new file has been read.
    resetEditStateForProject();
    setCurrentProjectId(doc.id);
    // The project file keeps no facts: each file is probed once as it comes back.
    for (MediaFile &file : doc.mediaFiles)
        file.facts = probeMediaFacts(file.url);
    setMediaFiles(std::move(doc.mediaFiles));

    if (doc.transcriptions) {
        editSession().setTranscriptions(std::move(*doc.transcriptions));
        long wordCount = 0;
        // For example, two files with 120 and 80 words log 200.
        for (const QList<WordTimestamp> &words : std::as_const(m_transcripts.m_transcriptions))
            wordCount += static_cast<long>(words.size());
        qCDebug(Log::project, "Loaded %ld words from project", wordCount);
        // The loop iterates over a copy of the map, so it stays valid if detectGaps changes the
        // model's transcript state.
        const QHash<QUuid, QList<WordTimestamp>> transcriptions = m_transcripts.m_transcriptions;
        for (auto it = transcriptions.cbegin(); it != transcriptions.cend(); ++it)
            editSession().detectGaps(it.key(), it.value());
        qCDebug(Log::project, "Detected gaps for %ld files",
                static_cast<long>(m_transcripts.m_gapRegions.size()));
    }

    // These fields are always assigned. The optional ones below are assigned only when present;
    // otherwise, for example, the AI edit regions and silence regions keep the empty lists set by
    // resetEditStateForProject.
    editSession().setIsAutoSkipEnabled(doc.isAutoSkipEnabled);
    editSession().setCutBufferFramesBefore(doc.cutBufferFramesBefore);
    editSession().setCutBufferFramesAfter(doc.cutBufferFramesAfter);
    if (doc.aiEditRegions)
        editSession().setAiEditRegions(std::move(*doc.aiEditRegions));
    setCurrentTranscriptionId(doc.transcriptionId);
    if (doc.transcriptionId) {
        qCDebug(Log::project, "Loaded transcription ID: %s", qUtf8Printable(*doc.transcriptionId));
    }
    setPublishedTranscriptionId(doc.publishedTranscriptionId);
    // The settings first: the silences were detected with them, and assigning them later could
    // detect again over the restored list once the loudness envelopes exist.
    if (doc.silenceThreshold)
        editSession().setSilenceThreshold(static_cast<float>(*doc.silenceThreshold));
    if (doc.minimumSilenceDuration)
        editSession().setMinimumSilenceDuration(*doc.minimumSilenceDuration);
    if (doc.silenceRegions)
        editSession().setSilenceRegions(std::move(*doc.silenceRegions));

    // The total is the sum of all clip durations. For example, 60.0 and 30.5 give 90.5.
    double total = 0;
    for (const MediaFile &file : std::as_const(m_media.m_mediaFiles))
        total += file.duration;
    setTotalDuration(total);
    editSession().calculateEditedDuration();

    setCurrentProjectPath(url);
    // The loaded state counts as saved. Stopping the timer cancels any autosave that the setters
    // above may have armed, which would otherwise rewrite the file just read.
    setHasUnsavedChanges(false);
    m_autosaveTimer.stop();
    addToRecentProjects(url);
    loadProjectsFromDirectory();

    startVersionSync();
    editSession().ensureAmplitudeData();
    publishLocalTranscriptIfNeeded(false);
    qCInfo(Log::project, "Project loaded from: %s", qUtf8Printable(url.toLocalFile()));
}

// ---- Rename ----

void VelloraViewModel::renameProject(const QUrl &url, const QString &newName)
{
    // Surrounding whitespace is removed first. A name that is empty after trimming is ignored,
    // with no message.
    QString name = newName.trimmed();
    if (name.isEmpty())
        return;
    // For example, "A/B: C" becomes "A-B- C", so the new name stays in the same folder.
    name.replace(QLatin1Char('/'), QLatin1Char('-'));
    name.replace(QLatin1Char(':'), QLatin1Char('-'));

    const QString source = url.toLocalFile();
    // The target sits in the source's folder, with the project extension appended to the cleaned
    // name.
    const QString target = QFileInfo(source).dir().filePath(projectFileName(name));
    // Renaming a project to its current name does nothing. Both paths are normalised before they
    // are compared.
    if (QDir::cleanPath(target) == QDir::cleanPath(source))
        return;

    if (pathIsTaken(target)) {
        m_desktop.presentAlert(QStringLiteral("Name Already Used"),
                               QStringLiteral("A project named \"%1\" already exists.").arg(name),
                               AlertStyle::Warning, {QStringLiteral("OK")});
        return;
    }
    QFile file(source);
    // QFile::rename never replaces an existing target, so a file appearing meanwhile survives.
    if (!file.rename(target)) {
        m_desktop.presentAlert(QStringLiteral("Rename Failed"), file.errorString(),
                               AlertStyle::Critical, {QStringLiteral("OK")});
        return;
    }

    const QUrl renamed = QUrl::fromLocalFile(target);
    // Only the open project's path follows the rename. Otherwise its autosave would write the file
    // again under the old name.
    if (m_project.m_currentProjectPath && sameUrl(*m_project.m_currentProjectPath, url))
        setCurrentProjectPath(renamed);
    loadProjectsFromDirectory();
    qCInfo(Log::project, "Renamed project to %s", qUtf8Printable(renamed.fileName()));
}

} // namespace vellora
