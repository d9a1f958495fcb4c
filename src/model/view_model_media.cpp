// Media import: operations of VelloraViewModel.

#include "media/media_probe.h"
#include "model/edit_session.h"
#include "model/media_facts.h"
#include "model/vellora_view_model.h"
#include "platform/desktop_services.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "project/project_store.h"

#include <QDir>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>

namespace vellora {

namespace {

const QStringList kMediaNameFilters{QStringLiteral(
    "Video and audio files (*.mp4 *.mov *.m4v *.mkv *.webm *.avi *.m4a *.mp3 *.wav *.aac *.flac "
    "*.ogg *.opus)")};

bool isVideoOrAudio(const QMimeType &type)
{
    auto mediaName = [](const QString &name) {
        return name.startsWith(QLatin1String("video/")) || name.startsWith(QLatin1String("audio/"));
    };
    if (mediaName(type.name()))
        return true;
    const QStringList ancestors = type.allAncestors();
    return std::any_of(ancestors.begin(), ancestors.end(), mediaName);
}

// The recording date of a file: its "creation_time" tag, else the file system's birth time
// (Qt reads it with statx), else now.
QDateTime creationDateOf(const MediaProbe &probe, const QString &path)
{
    if (probe.creationTime)
        return *probe.creationTime;
    const QDateTime born = QFileInfo(path).birthTime();
    if (born.isValid())
        return born;
    return QDateTime::currentDateTime();
}

// The folder the import panel opened last in; it opens there again.
constexpr char kLastImportDirectoryKey[] = "lastImportDirectory";

// The folder of the last import while it exists, else the user's Videos folder.
QString importPanelDirectory(const Settings &settings)
{
    const std::optional<QString> last =
        settings.stringValue(QString::fromLatin1(kLastImportDirectoryKey));
    if (last && !last->isEmpty() && QFileInfo(*last).isDir())
        return *last;
    const QString movies = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    return movies.isEmpty() ? QDir::home().filePath(QStringLiteral("Videos")) : movies;
}

} // namespace

void VelloraViewModel::addFiles()
{
    OpenPanelOptions options;
    options.title = QStringLiteral("Import Media Files");
    options.message = QStringLiteral("Select video or audio files to import");
    options.nameFilters = kMediaNameFilters;
    options.allowsMultipleSelection = true;
    options.canChooseDirectories = false;
    options.directory = importPanelDirectory(m_settings);
    const std::optional<QList<QUrl>> chosen = m_desktop.runOpenPanel(options);
    if (!chosen)
        return;
    if (!chosen->isEmpty() && chosen->first().isLocalFile()) {
        m_settings.setString(QString::fromLatin1(kLastImportDirectoryKey),
                             QFileInfo(chosen->first().toLocalFile()).absolutePath());
    }
    bool added = false;
    for (const QUrl &url : *chosen)
        added = addMediaFile(url) || added;
    // Rejected files change nothing, so a panel of only rejected files leaves the edit clean.
    if (!added)
        return;
    projectStore().setHasUnsavedChanges(true);
    editSession().ensureAmplitudeData();
}

void VelloraViewModel::handleDrop(const QMimeData &data)
{
    const QMimeDatabase mimeDatabase;
    for (const QUrl &url : data.urls()) {
        if (!url.isLocalFile())
            continue;
        const QString path = url.toLocalFile();
        if (!isVideoOrAudio(mimeDatabase.mimeTypeForFile(path)))
            continue;
        addMediaFile(url);
    }
}

bool VelloraViewModel::addMediaFile(const QUrl &url)
{
    AnnouncementBatch batch(*this);
    const QString name = url.fileName();
    Result<MediaProbe> probe = url.isLocalFile()
                                   ? probeMediaFile(url.toLocalFile())
                                   : Result<MediaProbe>(fail(QStringLiteral("not a local file")));
    // A file with neither stream, or without a length, cannot take a place on the timeline.
    if (probe && !probe->hasAudio && !probe->hasVideo)
        probe = fail(QStringLiteral("no audio or video stream"));
    else if (probe && !(probe->durationSeconds > 0 && std::isfinite(probe->durationSeconds)))
        probe = fail(QStringLiteral("unknown duration"));
    if (!probe) {
        qCWarning(Log::app, "Cannot import %s: %s", qUtf8Printable(url.toString()),
                  qUtf8Printable(probe.error()));
        m_desktop.presentAlert(
            QStringLiteral("Cannot Import File"),
            QStringLiteral("\u201c%1\u201d is not a readable video or audio file.")
                .arg(name.isEmpty() ? url.toString() : name),
            AlertStyle::Warning, {QStringLiteral("OK")});
        return false;
    }

    MediaFile file;
    file.id = QUuid::createUuid();
    file.url = url;
    file.name = name;
    file.duration = probe->durationSeconds;
    file.isVideo = probe->hasVideo;
    file.creationDate = creationDateOf(*probe, url.toLocalFile());
    file.facts = mediaFactsFrom(*probe);

    const bool needsProject =
        m_media.m_mediaFiles.isEmpty() && !m_project.m_currentProjectPath.has_value();

    // The new file goes after every file of the same or an earlier date: a stable sort of the
    // appended list, without moving any file already placed, whose cuts could not follow.
    QList<MediaFile> files = m_media.m_mediaFiles;
    qsizetype index = files.size();
    while (index > 0 && file.creationDate < files[index - 1].creationDate)
        --index;
    files.insert(index, file);
    const double insertedAt = fileOffset(files, index);
    const bool filesFollow = index + 1 < files.size();
    setMediaFiles(std::move(files));

    double total = 0;
    for (const MediaFile &each : std::as_const(m_media.m_mediaFiles))
        total += each.duration;
    setTotalDuration(total);

    if (filesFollow)
        shiftCutsForInsertion(insertedAt, file.duration);

    editSession().invalidateSilenceAnalysis();
    projectStore().setHasUnsavedChanges(true);
    if (m_media.m_mediaFiles.size() == 1)
        setWaveform(std::nullopt);
    // The total changed, so the edited length shown beside it must follow.
    editSession().recalcEditedDurationSoon();
    if (needsProject)
        projectStore().autoCreateProject();
    return true;
}

void VelloraViewModel::shiftCutsForInsertion(double timelineSeconds, double length)
{
    AnnouncementBatch batch(*this);
    QList<RepetitionRegion> shifted;
    shifted.reserve(m_cuts.m_aiEditRegions.size() + 1);
    bool moved = false;
    for (const RepetitionRegion &region : std::as_const(m_cuts.m_aiEditRegions)) {
        if (region.startTime >= timelineSeconds) {
            shifted.append({region.id, region.startTime + length, region.endTime + length,
                            region.reason, region.confidence});
            moved = true;
        } else if (region.endTime > timelineSeconds) {
            // The part before the new file stays; the rest follows its audio.
            shifted.append(
                {region.id, region.startTime, timelineSeconds, region.reason, region.confidence});
            shifted.append({QUuid::createUuid(), timelineSeconds + length, region.endTime + length,
                            region.reason, region.confidence});
            moved = true;
        } else {
            shifted.append(region);
        }
    }
    if (!moved)
        return;
    editSession().setAiEditRegions(std::move(shifted));
    // The undo steps hold cut lists on the timeline as it was; undoing one now would cut the
    // wrong audio.
    editSession().clearCutsHistory();
}

void VelloraViewModel::clearAllFiles()
{
    AnnouncementBatch batch(*this);
    // Word-cut requests still waiting name words of the timeline that is about to go, and undo
    // steps hold cut lists in that timeline's seconds: neither may outlive it.
    editSession().applyPendingWordCutsNow();
    editSession().clearCutsHistory();
    setMediaFiles({});
    setTotalDuration(0);
    editSession().setEditedDuration(0);
    setWaveform(std::nullopt);
    editSession().invalidateSilenceAnalysis();
    projectStore().setHasUnsavedChanges(true);
}

} // namespace vellora
