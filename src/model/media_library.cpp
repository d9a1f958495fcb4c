#include "model/media_library.h"

#include "media/media_probe.h"
#include "model/announcements.h"
#include "model/edit_session.h"
#include "model/media_facts.h"
#include "model/media_state.h"
#include "platform/desktop_services.h"
#include "platform/log.h"
#include "platform/settings.h"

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

// The record of the file at `url`, from one probe, without its bytes, which take far longer to
// read; fails when it cannot take a place on the timeline. Opens the file: pool threads only.
Result<MediaFile> probeImportedFile(const QUrl &url)
{
    Result<MediaProbe> probe = url.isLocalFile()
                                   ? probeMediaFile(url.toLocalFile())
                                   : Result<MediaProbe>(fail(QStringLiteral("not a local file")));
    if (!probe)
        return fail(probe.error());
    // A file with neither stream, or without a length, cannot take a place on the timeline.
    if (!probe->hasAudio && !probe->hasVideo)
        return fail(QStringLiteral("no audio or video stream"));
    if (!(probe->durationSeconds > 0 && std::isfinite(probe->durationSeconds)))
        return fail(QStringLiteral("unknown duration"));

    MediaFile file;
    file.id = QUuid::createUuid();
    file.url = url;
    file.name = url.fileName();
    file.duration = probe->durationSeconds;
    file.isVideo = probe->hasVideo;
    file.creationDate = creationDateOf(*probe, url.toLocalFile());
    file.facts = mediaFactsFrom(*probe);
    return file;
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

MediaLibrary::MediaLibrary(const Dependencies &uses, QObject *parent)
    : QObject(parent), m_media(uses.media), m_editSession(uses.editSession),
      m_announcements(uses.announcements), m_settings(uses.settings),
      m_desktopServices(uses.desktopServices)
{}

MediaLibrary::~MediaLibrary() = default;

// ---- Import ----

void MediaLibrary::addFiles()
{
    OpenPanelOptions options;
    options.title = QStringLiteral("Import Media Files");
    options.message = QStringLiteral("Select video or audio files to import");
    options.nameFilters = kMediaNameFilters;
    options.allowsMultipleSelection = true;
    options.canChooseDirectories = false;
    options.directory = importPanelDirectory(m_settings);
    const std::optional<QList<QUrl>> chosen = m_desktopServices.runOpenPanel(options);
    if (!chosen)
        return;
    if (!chosen->isEmpty() && chosen->first().isLocalFile()) {
        m_settings.setString(QString::fromLatin1(kLastImportDirectoryKey),
                             QFileInfo(chosen->first().toLocalFile()).absolutePath());
    }
    importFiles(*chosen, ImportKind::Everything, Analysis::Start);
}

void MediaLibrary::handleDrop(const QMimeData &data)
{
    QList<QUrl> local;
    for (const QUrl &url : data.urls()) {
        if (url.isLocalFile())
            local.append(url);
    }
    // Telling video and audio from the rest may read the file, so the import's job does it.
    if (!local.isEmpty())
        importFiles(std::move(local), ImportKind::VideoAndAudioOnly, Analysis::Start);
}

void MediaLibrary::addMediaFile(const QUrl &url)
{
    importFiles({url}, ImportKind::Everything, Analysis::Leave);
}

void MediaLibrary::importFiles(QList<QUrl> urls, ImportKind kind, Analysis analysis)
{
    ++m_importsRunning;
    m_tasks.run(
        [urls = std::move(urls), kind](std::stop_token stop) {
            const QMimeDatabase mimeDatabase;
            QList<ProbedFile> probed;
            for (const QUrl &url : urls) {
                if (stop.stop_requested())
                    break;
                // Other files are passed over without a word.
                if (kind == ImportKind::VideoAndAudioOnly &&
                    !isVideoOrAudio(mimeDatabase.mimeTypeForFile(url.toLocalFile())))
                    continue;
                // Stated first: a change after it shows when the bytes are read.
                std::optional<FileStamp> stamp =
                    url.isLocalFile() ? fileStampOf(url.toLocalFile()) : std::nullopt;
                Result<MediaFile> file = probeImportedFile(url);
                probed.append(file ? ProbedFile{url, std::move(*file), {}, std::move(stamp)}
                                   : ProbedFile{url, std::nullopt, file.error()});
            }
            return probed;
        },
        [this, generation = m_importGeneration, analysis](QList<ProbedFile> probed) {
            finishImport(generation, probed, analysis);
        });
}

void MediaLibrary::finishImport(quint64 generation,
                                const QList<ProbedFile> &probed,
                                Analysis analysis)
{
    --m_importsRunning;
    if (generation != m_importGeneration) {
        qCInfo(Log::app, "Dropped an import started before the media were cleared (%ld files)",
               static_cast<long>(probed.size()));
        return;
    }
    // The files of one import join the list together: each view wakes once.
    Announcements::Batch batch(m_announcements);
    bool added = false;
    for (const ProbedFile &each : probed) {
        if (each.file) {
            insertFile(*each.file);
            added = true;
            continue;
        }
        qCWarning(Log::app, "Cannot import %s: %s", qUtf8Printable(each.url.toString()),
                  qUtf8Printable(each.error));
        const QString name = each.url.fileName();
        m_desktopServices.presentAlert(
            QStringLiteral("Cannot Import File"),
            QStringLiteral("\u201c%1\u201d is not a readable video or audio file.")
                .arg(name.isEmpty() ? each.url.toString() : name),
            AlertStyle::Warning, {QStringLiteral("OK")});
    }
    // Rejected files change nothing, so an import of only rejected files leaves the edit clean
    // and the envelopes as they were.
    if (added && analysis == Analysis::Start)
        m_editSession.loudness().ensureAmplitudeData();
    for (const ProbedFile &each : probed) {
        if (each.file)
            recordContent(*each.file, each.stamp);
    }
}

void MediaLibrary::recordContent(const MediaFile &file, const std::optional<FileStamp> &probed)
{
    ++m_importsRunning;
    m_tasks.run(
        [url = file.url, facts = file.facts, probed](std::stop_token stop) {
            return recordMediaContent(url, facts, std::move(stop), probed);
        },
        [this, generation = m_importGeneration,
         id = file.id](std::optional<RecordedMediaContent> recorded) {
            finishRecording(generation, id, std::move(recorded));
        });
}

void MediaLibrary::finishRecording(quint64 generation,
                                   const QUuid &fileId,
                                   std::optional<RecordedMediaContent> recorded)
{
    --m_importsRunning;
    if (generation != m_importGeneration || !recorded)
        return;
    QList<MediaFile> files = m_media.mediaFiles();
    const auto file = std::find_if(files.begin(), files.end(),
                                   [&fileId](const MediaFile &each) { return each.id == fileId; });
    if (file == files.end())
        return;
    file->recorded = std::move(recorded);
    Announcements::Batch batch(m_announcements);
    setMediaFiles(std::move(files));
    // The project file holds what identifies the file from now on.
    m_editSession.document().markChangedOutsideHistory();
}

void MediaLibrary::insertFile(const MediaFile &file)
{
    Announcements::Batch batch(m_announcements);
    const MediaState &media = m_media;
    const bool firstFile = media.m_mediaFiles.isEmpty();

    // The new file goes after every file of the same or an earlier date: a stable sort of the
    // appended list, without moving any file already placed, whose cuts could not follow.
    const TimelineSpans before = timelineSpansOf(media.m_mediaFiles);
    QList<MediaFile> files = media.m_mediaFiles;
    qsizetype index = files.size();
    while (index > 0 && file.creationDate < files[index - 1].creationDate)
        --index;
    files.insert(index, file);
    const double insertedAt = fileOffset(files, index);
    const bool filesFollow = index + 1 < files.size();
    setMediaFiles(std::move(files));

    if (filesFollow)
        m_editSession.document().shiftCutsForInsertion(insertedAt, file.duration);
    m_editSession.transport().followMediaChange(before);

    m_editSession.loudness().onFileInserted(file.id);
    m_editSession.document().markChangedOutsideHistory();
    if (media.m_mediaFiles.size() == 1)
        setWaveform(std::nullopt);
    // The total changed, so the edited length shown beside it must follow.
    m_editSession.tables().recalcEditedDurationSoon();
    if (firstFile)
        emit firstFileAdded();
}

void MediaLibrary::clearAllFiles()
{
    Announcements::Batch batch(m_announcements);
    // An import still probing or reading belongs to the media that are going: a read of a
    // large file would go on for seconds.
    ++m_importGeneration;
    m_importsRunning = 0;
    m_tasks.stop();
    // Word-cut requests still waiting name words of the timeline that is about to go, and undo
    // steps hold cut lists in that timeline's seconds: neither may outlive it.
    m_editSession.wordCuts().applyNow();
    m_editSession.document().clearCutsHistory();
    setMediaFiles({});
    setTotalDuration(0);
    m_editSession.tables().setEditedDuration(0);
    setWaveform(std::nullopt);
    m_editSession.loudness().invalidateSilenceAnalysis();
    m_editSession.document().markChangedOutsideHistory();
}

void MediaLibrary::onProjectClosing()
{
    ++m_importGeneration;
    m_importsRunning = 0;
    // Stopping the scope stops the probes and drops every result still on its way.
    m_tasks.stop();
}

// ---- The media list ----

void MediaLibrary::setMediaFiles(QList<MediaFile> value)
{
    double total = 0;
    for (const MediaFile &file : value)
        total += file.duration;
    MediaState &media = m_media;
    Announcements::Batch batch(m_announcements);
    m_announcements.store(media, media.m_mediaFiles, std::move(value));
    setTotalDuration(total);
}

void MediaLibrary::recordFileContents(const QHash<QUuid, RecordedMediaContent> &contents)
{
    QList<MediaFile> files = m_media.m_mediaFiles;
    bool recorded = false;
    for (MediaFile &file : files) {
        const auto content = contents.constFind(file.id);
        if (!file.recorded && content != contents.cend()) {
            file.recorded = *content;
            recorded = true;
        }
    }
    if (recorded)
        setMediaFiles(std::move(files));
}

void MediaLibrary::setWaveform(std::optional<QList<float>> value)
{
    MediaState &media = m_media;
    m_announcements.store(media, media.m_waveform, std::move(value));
}

void MediaLibrary::setTotalDuration(double value)
{
    MediaState &media = m_media;
    m_announcements.store(media, media.m_totalDuration, value);
}

} // namespace vellora
