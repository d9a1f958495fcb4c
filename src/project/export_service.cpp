/*
 * Turns the open project's edit into files. Video and audio exports start a background render,
 * while the timeline and transcript exports build text and write it at once. Each export runs a
 * save panel through askForDestination, and every export except the transcript first checks that
 * the project has media. Renders under way are kept in m_mediaExports under a rising id. Their
 * progress and completion callbacks look the entry up by that id, update or remove it, then alert
 * or reveal the file. Every destination is first compared with the project's own media files, and
 * text is written through a QSaveFile so a failed write leaves any existing file as it was.
 */
#include "project/export_service.h"

#include "model/edit_tables.h"
#include "model/media_state.h"
#include "model/transcript_state.h"
#include "platform/desktop_services.h"
#include "platform/log.h"
#include "project/fcpxml_writer.h"
#include "project/project_session.h"
#include "project/timeline_document.h"
#include "project/transcript_report.h"
#include "project/video_exporter.h"
#include "project/xmeml_writer.h"

#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace vellora {

namespace {

// Shared by every failure alert here, so all failed exports show the same title.
const QString kExportFailedTitle = QStringLiteral("Export Failed");

// The name exports are named after: the project file's, else the first media file's, without
// their extensions.
QString exportBaseName(const std::optional<QUrl> &projectPath, const QList<MediaFile> &files)
{
    if (projectPath) {
        QString name = projectPath->fileName();
        // The longer ending is tried first: "Talk.vellora.json" ends with ".vellora.json" and
        // yields "Talk"; trying ".vellora" first would never match it.
        for (const QLatin1String ending :
             {QLatin1String(".vellora.json"), QLatin1String(".vellora")}) {
            // The size check refuses to chop a name that is only the ending, which would leave an
            // empty base name.
            if (name.endsWith(ending) && name.size() > ending.size())
                return name.chopped(ending.size());
        }
        // A project file with another ending loses only its last suffix: "Talk.v2.json" gives
        // "Talk.v2".
        return QFileInfo(name).completeBaseName();
    }
    if (!files.isEmpty())
        return QFileInfo(files.first().url.fileName()).completeBaseName();
    // Reached with neither a project path nor media; the callers that check for media first never
    // get here.
    return QStringLiteral("Untitled");
}

// The tracks of each media file as the timeline documents describe them, from the facts probed
// when the file entered the project; no file is opened here. A file that could not be read then
// is described from the edit model alone.
QList<TimelineMedia> describeMedia(const QList<MediaFile> &files)
{
    QList<TimelineMedia> media;
    media.reserve(files.size());
    for (const MediaFile &file : files) {
        // Starts with no video track, no audio and zero channels and rate; the probed facts below
        // fill these in.
        TimelineMedia entry{file.id,      file.url, file.name, file.duration,
                            file.isVideo, {},       false,     0};
        // Facts exist only for files that could be probed; everything under this branch comes from
        // them.
        if (file.facts) {
            if (const std::optional<VideoTrackFacts> &video = file.facts->videoTrack) {
                entry.videoTrack = TimelineVideoTrack{static_cast<double>(video->width),
                                                      static_cast<double>(video->height),
                                                      static_cast<float>(file.facts->frameRate),
                                                      video->transformA,
                                                      video->transformB,
                                                      file.facts->frameRateNumerator,
                                                      file.facts->frameRateDenominator};
            }
            entry.hasAudioTrack = file.facts->hasAudioTrack;
            entry.audioChannels = file.facts->audioChannels;
            entry.audioSampleRate = file.facts->audioSampleRate;
            entry.startTimecode = file.facts->startTimecode;
        } else {
            // Tells the document writers that the missing tracks are unknown, not known to be
            // absent.
            entry.tracksUnknown = true;
        }
        media.append(entry);
    }
    return media;
}

// Writes UTF-8 text through QSaveFile, which replaces the destination only on commit, so a failed
// write leaves any existing file untouched.
Result<void> writeUtf8Atomically(const QUrl &url, const QString &text)
{
    // Only local paths can be written here; any other URL fails with its display form in the
    // message.
    if (!url.isLocalFile())
        return fail(QStringLiteral("%1 is not a local file").arg(url.toDisplayString()));
    QSaveFile file(url.toLocalFile());
    if (!file.open(QIODevice::WriteOnly))
        return fail(file.errorString());
    const QByteArray bytes = text.toUtf8();
    // A short write counts as a failure as well, so a partly written file is never committed.
    if (file.write(bytes) != bytes.size() || !file.commit())
        return fail(file.errorString());
    return {};
}

// Refuses a destination that is one of the edit's own media files, under any name or link: the
// export would replace the original it is made from. Alerts and returns true when refused.
bool refusedAsOwnMedia(DesktopServices &desktop, const QList<MediaFile> &files, const QUrl &url)
{
    // A non-local destination cannot be compared on disk, so it is not refused here;
    // writeUtf8Atomically rejects it later for text exports.
    if (!url.isLocalFile())
        return false;
    const std::filesystem::path destination(url.toLocalFile().toStdString());
    for (const MediaFile &file : files) {
        if (!file.url.isLocalFile())
            continue;
        std::error_code error;
        // False, without an error worth reporting, when either file does not exist.
        if (!std::filesystem::equivalent(
                destination, std::filesystem::path(file.url.toLocalFile().toStdString()), error))
            continue;
        qCWarning(Log::exporting, "Export refused: the destination is the media file %s",
                  qUtf8Printable(file.name));
        desktop.presentAlert(
            kExportFailedTitle,
            QStringLiteral("\u201c%1\u201d is one of this project's media files. Exporting onto it "
                           "would replace the original; choose another name or folder.")
                .arg(url.fileName()),
            AlertStyle::Critical, {QStringLiteral("OK")});
        // Stops at the first match: one alert, however many media files share the destination.
        return true;
    }
    return false;
}

} // namespace

// Only references are kept, so each dependency must outlive the service, as the header's
// Dependencies requires.
ExportService::ExportService(const Dependencies &uses, QObject *parent)
    : QObject(parent), m_media(uses.media), m_transcripts(uses.transcripts),
      m_project(uses.project), m_tables(uses.tables), m_desktopServices(uses.desktopServices)
{}

ExportService::~ExportService() = default;

bool ExportService::hasMediaToExport() const
{
    if (!m_media.mediaFiles().isEmpty())
        return true;
    // The menus offer no export then; a caller that asks anyway gets no panel and no file.
    qCInfo(Log::exporting, "Nothing to export: the project has no media files");
    return false;
}

void ExportService::onProjectClosing()
{
    // Clears every kind's folder, so the next project's panels open beside its own first media
    // file.
    m_lastFolders.fill(QString());
}

std::optional<QUrl> ExportService::askForDestination(PanelKind kind,
                                                     const QString &nameEnding,
                                                     const QString &nameFilter,
                                                     const QString &title,
                                                     const QString &message)
{
    const QList<MediaFile> &files = m_media.mediaFiles();
    SavePanelOptions options;
    // For a project "Talk.vellora" and the video ending " edited.mp4", the panel suggests "Talk
    // edited.mp4".
    options.suggestedName = exportBaseName(m_project.currentProjectPath(), files) + nameEnding;
    // The suffix is read from the suggested name: "Talk edited.mp4" gives "mp4", and "Talk.fcpxml"
    // gives "fcpxml".
    options.defaultSuffix = QFileInfo(options.suggestedName).suffix();
    options.nameFilters = {nameFilter};
    options.title = title;
    options.message = message;
    // One slot per PanelKind, cast to an index into the four-element array. This is a reference,
    // so the assignment below updates the remembered folder. The Timeline kind is shared by the
    // FCP, Premiere and Resolve exports.
    QString &lastFolder = m_lastFolders.at(static_cast<std::size_t>(kind));
    options.directory = lastFolder;
    // The first media file's folder is used only while nothing was chosen for this kind in this
    // project.
    if (options.directory.isEmpty() && !files.isEmpty() && files.first().url.isLocalFile())
        options.directory = QFileInfo(files.first().url.toLocalFile()).absolutePath();
    std::optional<QUrl> chosen = m_desktopServices.runSavePanel(options);
    // A cancelled panel or a non-local choice leaves the remembered folder as it was.
    if (chosen && chosen->isLocalFile())
        lastFolder = QFileInfo(chosen->toLocalFile()).absolutePath();
    return chosen;
}

void ExportService::exportVideo()
{
    if (!hasMediaToExport())
        return;
    if (auto url = askForDestination(PanelKind::Video, QStringLiteral(" edited.mp4"),
                                     QStringLiteral("MPEG-4 movie (*.mp4)")))
        performExport(*url, ExportType::Video);
}

void ExportService::exportAudio()
{
    if (!hasMediaToExport())
        return;
    if (auto url = askForDestination(PanelKind::Audio, QStringLiteral(" edited.m4a"),
                                     QStringLiteral("MPEG-4 audio (*.m4a)")))
        performExport(*url, ExportType::Audio);
}

void ExportService::exportToFCP()
{
    if (!hasMediaToExport())
        return;
    // The FCPXML is generated only after the panel returns a destination, so a cancelled panel
    // builds nothing.
    if (auto url = askForDestination(PanelKind::Timeline, QStringLiteral(".fcpxml"),
                                     QStringLiteral("XML (*.fcpxml *.xml)")))
        writeTimelineDocument(*url, generateFCPXML());
}

void ExportService::exportToPremiere()
{
    qCInfo(Log::exporting, "Export to Premiere called with %ld media files",
           static_cast<long>(m_media.mediaFiles().size()));
    if (!hasMediaToExport())
        return;
    // The xmeml writer serves Premiere, while the Resolve export below writes the same FCPXML as
    // the Final Cut export under a different name.
    auto url = askForDestination(PanelKind::Timeline, QStringLiteral(" Premiere.xml"),
                                 QStringLiteral("XML (*.xml)"));
    if (!url) {
        qCDebug(Log::exporting, "User cancelled save panel");
        return;
    }
    qCDebug(Log::exporting, "User selected save location: %s", qUtf8Printable(url->toLocalFile()));
    writeTimelineDocument(*url, generatePremiereXML());
}

void ExportService::exportToDaVinciResolve()
{
    if (!hasMediaToExport())
        return;
    if (auto url = askForDestination(PanelKind::Timeline, QStringLiteral(" Resolve.xml"),
                                     QStringLiteral("XML (*.xml)"),
                                     QStringLiteral("Export for DaVinci Resolve")))
        writeTimelineDocument(*url, generateFCPXML());
}

void ExportService::exportTranscript()
{
    // Asks for a destination even when there is no transcript; generateAndSaveTranscript checks
    // for transcriptions only after the panel returns.
    if (auto url = askForDestination(PanelKind::Transcript, QStringLiteral(" transcript.txt"),
                                     QStringLiteral("Plain text (*.txt)"),
                                     QStringLiteral("Export Edited Transcript"),
                                     QStringLiteral("Save the cleaned transcript (after AI "
                                                    "editing)")))
        generateAndSaveTranscript(*url);
}

void ExportService::performExport(const QUrl &url, ExportType type)
{
    // Media is checked again because the list can have changed while the panel was open.
    if (m_media.mediaFiles().isEmpty() ||
        refusedAsOwnMedia(m_desktopServices, m_media.mediaFiles(), url))
        return;
    // The exporter gets only each file's URL and duration; the cuts travel separately.
    QList<VideoExporter::SourceFile> files;
    for (const MediaFile &file : m_media.mediaFiles())
        files.append({file.url, file.duration});

    // Ids start at 1 and only rise, so a late callback for an ended export can never match a newer
    // one.
    const quint64 id = ++m_lastMediaExportId;
    RunningExport started;
    started.id = id;
    started.url = url;
    // The token is taken before the entry is moved into the vector. It shares the stop source's
    // state, so request_stop on the stored entry still reaches the render.
    const std::stop_token stop = started.stop.get_token();
    m_mediaExports.push_back(std::move(started));
    emit mediaExportsChanged();

    // The completion reaches this service only while its task scope lives; the scope's end stops
    // the render, which then leaves no file behind.
    VideoExporter::Options options;
    options.stop = stop;
    // The callbacks capture only the id, never a pointer to the entry. A pointer would be
    // invalidated when push_back or erase moves the vector's contents.
    VideoExporter::exportMedia(
        m_tasks, files, url, m_tables.getEffectiveCutRegions(true), type == ExportType::Audio,
        [this, id](double fraction) {
            qCDebug(Log::exporting, "Export progress: %ld%%",
                    static_cast<long>(truncatedCount(fraction * 100, 0)));
            // A progress report that arrives after the export was removed finds nothing and is
            // dropped.
            if (RunningExport *running = findMediaExport(id)) {
                running->fraction = fraction;
                emit mediaExportsChanged();
            }
        },
        [this, id](bool success, std::optional<QString> error) {
            // The exporter owns the error text; it is passed on by reference to the bookkeeping
            // below.
            finishMediaExport(id, success, error);
        },
        options);
}

QList<ExportService::MediaExport> ExportService::mediaExports() const
{
    QList<MediaExport> result;
    for (const RunningExport &running : m_mediaExports)
        result.append({running.id, running.url.fileName(), running.fraction});
    return result;
}

ExportService::RunningExport *ExportService::findMediaExport(quint64 id)
{
    const auto found = std::find_if(m_mediaExports.begin(), m_mediaExports.end(),
                                    [id](const RunningExport &each) { return each.id == id; });
    // The pointer stays valid only until the vector is next changed by a push_back or erase.
    return found == m_mediaExports.end() ? nullptr : &*found;
}

void ExportService::stopMediaExport(quint64 id)
{
    // An unknown or already finished id is ignored.
    if (RunningExport *running = findMediaExport(id)) {
        qCInfo(Log::exporting, "Stopping the export of %s",
               qUtf8Printable(running->url.fileName()));
        running->stop.request_stop();
    }
}

void ExportService::stopMediaExportsQuietly()
{
    for (RunningExport &running : m_mediaExports) {
        // The quiet flag is set before the stop, so the completion that follows finds it and shows
        // no alert.
        running.quiet = true;
        running.stop.request_stop();
    }
}

void ExportService::finishMediaExport(quint64 id, bool success, const std::optional<QString> &error)
{
    // A completion for an id that is no longer listed does nothing.
    RunningExport *running = findMediaExport(id);
    if (!running)
        return;
    // Copied before the erase below, which destroys the entry that running points to.
    const QUrl url = running->url;
    const bool stopped = running->stop.stop_requested();
    const bool quiet = running->quiet;
    // The index is the pointer's distance from the vector's start. For example, the third entry
    // gives begin() + 2.
    m_mediaExports.erase(m_mediaExports.begin() + (running - m_mediaExports.data()));
    // Emitted before the list change, as the header promises, while the ended export's outcome is
    // still at hand.
    emit mediaExportEnded(success);
    emit mediaExportsChanged();

    // Success is checked first, so an export that completed just as a stop was asked for is still
    // revealed.
    if (success) {
        qCInfo(Log::exporting, "Export completed successfully");
        m_desktopServices.revealInFileManager(url);
        return;
    }
    // A stopped export shows an informational alert, not a failure, and only when the user stopped
    // that one export.
    if (stopped) {
        qCInfo(Log::exporting, "Export of %s stopped", qUtf8Printable(url.fileName()));
        if (!quiet)
            m_desktopServices.presentAlert(
                QStringLiteral("Export Stopped"),
                QStringLiteral("The export was stopped; \u201c%1\u201d was not written.")
                    .arg(url.fileName()),
                AlertStyle::Informational, {QStringLiteral("OK")});
        return;
    }
    // A failure with no message ends silently, with neither a log entry nor an alert.
    if (!error)
        return;
    qCWarning(Log::exporting, "Export failed: %s", qUtf8Printable(*error));
    m_desktopServices.presentAlert(kExportFailedTitle, *error, AlertStyle::Critical,
                                   {QStringLiteral("OK")});
}

void ExportService::writeTimelineDocument(const QUrl &url, const QString &text)
{
    // An empty document is no timeline; it would only replace whatever the user picked.
    if (text.isEmpty() || refusedAsOwnMedia(m_desktopServices, m_media.mediaFiles(), url))
        return;
    // A timeline the user believes saved but is not would be found missing only later.
    if (auto written = writeUtf8Atomically(url, text); !written) {
        qCWarning(Log::exporting, "Export failed: %s", qUtf8Printable(written.error()));
        m_desktopServices.presentAlert(kExportFailedTitle, written.error(), AlertStyle::Critical,
                                       {QStringLiteral("OK")});
    }
}

QString ExportService::generateFCPXML()
{
    // Empty text makes writeTimelineDocument write nothing.
    if (m_media.mediaFiles().isEmpty())
        return {};
    TimelineDocumentInputs inputs;
    inputs.media = describeMedia(m_media.mediaFiles());
    // Before the edited length: reading the cuts brings in the word cuts still waiting.
    inputs.cuts = m_tables.getEffectiveCutRegions(true);
    inputs.projectPath = m_project.currentProjectPath();
    inputs.editedDuration = m_media.editedDuration();

    // Fresh identifiers on every call, so two exports of the same edit name their event and
    // project differently.
    return generateFcpxmlDocument(inputs, QUuid::createUuid(), QUuid::createUuid());
}

QString ExportService::generatePremiereXML()
{
    // Unlike generateFCPXML this does not check for media; its only caller here has already
    // checked through hasMediaToExport.
    TimelineDocumentInputs inputs;
    inputs.media = describeMedia(m_media.mediaFiles());
    // Before the edited length: reading the cuts brings in the word cuts still waiting.
    inputs.cuts = m_tables.getEffectiveCutRegions(true);
    inputs.projectPath = m_project.currentProjectPath();
    inputs.editedDuration = m_media.editedDuration();
    return generatePremiereXmlDocument(inputs);
}

void ExportService::setReportClock(std::function<QDateTime()> clock)
{
    // Setting an empty function restores the system clock, because the check below tests whether
    // it is set.
    m_reportClock = std::move(clock);
}

void ExportService::generateAndSaveTranscript(const QUrl &url)
{
    // Without transcriptions nothing is written or revealed, and only a warning is logged.
    if (m_transcripts.transcriptions().isEmpty()) {
        qCWarning(Log::exporting, "No transcriptions available to export");
        return;
    }
    if (refusedAsOwnMedia(m_desktopServices, m_media.mediaFiles(), url))
        return;
    // The cuts first: reading them brings in the word cuts still waiting, which the edited
    // length then follows.
    QList<RepetitionRegion> cuts = m_tables.getEffectiveCutRegions(true);
    TranscriptReportInputs inputs{m_media.mediaFiles(), m_transcripts.transcriptions(),
                                  std::move(cuts), m_media.totalDurationString(),
                                  m_media.editedDurationString()};
    // Passed in rather than read inside the report builder, so a set clock fixes the report's
    // date.
    const QDateTime now = m_reportClock ? m_reportClock() : QDateTime::currentDateTimeUtc();
    const QString report = buildEditedTranscriptReport(inputs, now);

    if (auto written = writeUtf8Atomically(url, report); !written) {
        qCWarning(Log::exporting, "Error saving transcript: %s", qUtf8Printable(written.error()));
        m_desktopServices.presentAlert(
            kExportFailedTitle, QStringLiteral("Failed to save transcript: ") + written.error(),
            AlertStyle::Critical, {QStringLiteral("OK")});
        return;
    }
    qCInfo(Log::exporting, "Transcript exported to: %s", qUtf8Printable(url.toLocalFile()));
    // Reached only after the write committed, so the file manager shows the finished report.
    m_desktopServices.revealInFileManager(url);
}

} // namespace vellora
