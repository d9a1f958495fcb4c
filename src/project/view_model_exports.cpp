// Export operations of VelloraViewModel: the edited video and audio, FCPXML, Premiere XML and
// the edited-transcript report. Main thread.

#include "media/track_probe.h"
#include "model/vellora_view_model.h"
#include "platform/desktop_services.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "project/fcpxml_writer.h"
#include "project/start_timecode_probe.h"
#include "project/timeline_document.h"
#include "project/transcript_report.h"
#include "project/video_exporter.h"
#include "project/xmeml_writer.h"

#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>

#include <filesystem>
#include <system_error>

namespace vellora {

namespace {

// Title shared by every alert the exports in this file raise.
const QString kExportFailedTitle = QStringLiteral("Export Failed");

// Derives the panel's default suffix from the suggested name, so "timeline.fcpxml" gives "fcpxml"
// and "edited_audio.m4a" gives "m4a". The result is whatever runSavePanel returns; each caller
// treats an absent value as nothing to export.
std::optional<QUrl> askForDestination(DesktopServices &desktop,
                                      const QString &suggestedName,
                                      const QString &nameFilter,
                                      const QString &title = {},
                                      const QString &message = {})
{
    SavePanelOptions options;
    options.suggestedName = suggestedName;
    options.defaultSuffix = QFileInfo(suggestedName).suffix();
    options.nameFilters = {nameFilter};
    options.title = title;
    options.message = message;
    return desktop.runSavePanel(options);
}

// The tracks of each media file as the timeline documents describe them. Only local files are
// opened; a file that cannot be read is described from the edit model alone.
QList<TimelineMedia> describeMedia(const QList<MediaFile> &files)
{
    QList<TimelineMedia> media;
    media.reserve(files.size());
    for (const MediaFile &file : files) {
        // The braces fill the first eight fields in declaration order: no video track yet, no
        // audio track, 0 channels. The sample rate, tracksUnknown and startTimecode keep their
        // defaults.
        TimelineMedia entry{file.id,      file.url, file.name, file.duration,
                            file.isVideo, {},       false,     0};
        if (file.url.isLocalFile()) {
            if (auto tracks = probeTracks(file.url.toLocalFile())) {
                if (tracks->video) {
                    // Only size, rounded rate and the transform row are filled. The rate's
                    // fraction stays 0/0, so renderFrameRateOf falls back to the nominal rate:
                    // 29.97 becomes 29970/1000.
                    entry.videoTrack =
                        TimelineVideoTrack{static_cast<double>(tracks->video->width),
                                           static_cast<double>(tracks->video->height),
                                           static_cast<float>(tracks->video->frameRate()),
                                           tracks->video->transformA, tracks->video->transformB};
                }
                if (tracks->audio) {
                    entry.hasAudioTrack = true;
                    entry.audioChannels = tracks->audio->channels;
                }
            }
        }
        media.append(entry);
    }
    return media;
}

// QSaveFile writes to a separate file and puts it in place only on commit, so a write that fails
// leaves any earlier file at the destination as it was.
Result<void> writeUtf8Atomically(const QUrl &url, const QString &text)
{
    if (!url.isLocalFile())
        return fail(QStringLiteral("%1 is not a local file").arg(url.toDisplayString()));
    QSaveFile file(url.toLocalFile());
    if (!file.open(QIODevice::WriteOnly))
        return fail(file.errorString());
    const QByteArray bytes = text.toUtf8();
    // A short write counts as a failure too, and so does a failed commit; both report the file's
    // own error text.
    if (file.write(bytes) != bytes.size() || !file.commit())
        return fail(file.errorString());
    return {};
}

// Refuses a destination that is one of the edit's own media files, under any name or link: the
// export would replace the original it is made from. Alerts and returns true when refused.
bool refusedAsOwnMedia(DesktopServices &desktop, const QList<MediaFile> &files, const QUrl &url)
{
    if (!url.isLocalFile())
        return false;
    const std::filesystem::path destination(url.toLocalFile().toStdString());
    for (const MediaFile &file : files) {
        if (!file.url.isLocalFile())
            continue;
        // The error_code overload reports failure through `error` instead of throwing. Any failure
        // leaves equivalent() false, so that file is simply not matched.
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
        return true;
    }
    return false;
}

} // namespace

void VelloraViewModel::exportVideo()
{
    if (auto url = askForDestination(m_desktop, QStringLiteral("edited_video.mp4"),
                                     QStringLiteral("MPEG-4 movie (*.mp4)")))
        performExport(*url, ExportType::Video);
}

void VelloraViewModel::exportAudio()
{
    if (auto url = askForDestination(m_desktop, QStringLiteral("edited_audio.m4a"),
                                     QStringLiteral("MPEG-4 audio (*.m4a)")))
        performExport(*url, ExportType::Audio);
}

// Final Cut Pro and DaVinci Resolve get the same FCPXML text; only the panel's suggested name and
// title differ.
void VelloraViewModel::exportToFCP()
{
    if (auto url = askForDestination(m_desktop, QStringLiteral("timeline.fcpxml"),
                                     QStringLiteral("XML (*.fcpxml *.xml)")))
        writeTimelineDocument(*url, generateFCPXML());
}

void VelloraViewModel::exportToPremiere()
{
    qCInfo(Log::exporting, "Export to Premiere called with %ld media files",
           static_cast<long>(m_media.m_mediaFiles.size()));
    auto url =
        askForDestination(m_desktop, QStringLiteral("timeline.xml"), QStringLiteral("XML (*.xml)"));
    if (!url) {
        qCDebug(Log::exporting, "User cancelled save panel");
        return;
    }
    qCDebug(Log::exporting, "User selected save location: %s", qUtf8Printable(url->toLocalFile()));
    writeTimelineDocument(*url, generatePremiereXML());
}

void VelloraViewModel::exportToDaVinciResolve()
{
    if (auto url = askForDestination(m_desktop, QStringLiteral("timeline_resolve.xml"),
                                     QStringLiteral("XML (*.xml)"),
                                     QStringLiteral("Export for DaVinci Resolve")))
        writeTimelineDocument(*url, generateFCPXML());
}

void VelloraViewModel::exportTranscript()
{
    if (auto url = askForDestination(m_desktop, QStringLiteral("edited_transcript.txt"),
                                     QStringLiteral("Plain text (*.txt)"),
                                     QStringLiteral("Export Edited Transcript"),
                                     QStringLiteral("Save the cleaned transcript (after AI "
                                                    "editing)")))
        generateAndSaveTranscript(*url);
}

void VelloraViewModel::performExport(const QUrl &url, ExportType type)
{
    // With no media there is nothing to render. The refusal check raises its own alert, so both
    // cases just return.
    if (m_media.m_mediaFiles.isEmpty() || refusedAsOwnMedia(m_desktop, m_media.m_mediaFiles, url))
        return;
    // Each effective cut is passed on with a fresh id and its own start and end times.
    QList<SilenceRegion> removing;
    for (const RepetitionRegion &cut : getEffectiveCutRegions(true))
        removing.append({QUuid::createUuid(), cut.startTime, cut.endTime});
    QList<VideoExporter::SourceFile> files;
    for (const MediaFile &file : m_media.m_mediaFiles)
        files.append({file.url, file.duration});

    // Becomes null if the view model is destroyed before the completion runs. The log lines still
    // appear, but no reveal or alert is attempted.
    QPointer<VelloraViewModel> self(this);
    QFuture<void> render = VideoExporter::exportMedia(
        files, url, removing, type == ExportType::Audio,
        [](double fraction) {
            // Progress is only logged, as a whole percentage truncated toward zero: 0.4567 logs
            // 45%.
            qCDebug(Log::exporting, "Export progress: %ld%%",
                    static_cast<long>(truncatedCount(fraction * 100, 0)));
        },
        [self, url](bool success, std::optional<QString> error) {
            if (success) {
                qCInfo(Log::exporting, "Export completed successfully");
                if (self)
                    self->desktopServices().revealInFileManager(url);
                return;
            }
            // A failure that carries no description is reported nowhere, neither in the log nor in
            // an alert.
            if (!error)
                return;
            qCWarning(Log::exporting, "Export failed: %s", qUtf8Printable(*error));
            if (self)
                self->desktopServices().presentAlert(kExportFailedTitle, *error,
                                                     AlertStyle::Critical, {QStringLiteral("OK")});
        },
        {std::chrono::milliseconds(200), m_tasks.token()});
    // The render stops and is waited for when this object's task scope ends.
    m_tasks.track(std::move(render));
}

// The refusal comes first, so a project's own media file is never opened for writing.
void VelloraViewModel::writeTimelineDocument(const QUrl &url, const QString &text)
{
    if (refusedAsOwnMedia(m_desktop, m_media.m_mediaFiles, url))
        return;
    // A timeline the user believes saved but is not would be found missing only later.
    if (auto written = writeUtf8Atomically(url, text); !written) {
        qCWarning(Log::exporting, "Export failed: %s", qUtf8Printable(written.error()));
        m_desktop.presentAlert(kExportFailedTitle, written.error(), AlertStyle::Critical,
                               {QStringLiteral("OK")});
    }
}

QString VelloraViewModel::generateFCPXML()
{
    // Without media the document is the empty string, and the caller writes that text as it is.
    if (m_media.m_mediaFiles.isEmpty())
        return {};
    TimelineDocumentInputs inputs;
    inputs.media = describeMedia(m_media.m_mediaFiles);
    inputs.cuts = getEffectiveCutRegions(true);
    inputs.projectPath = m_project.m_currentProjectPath;
    inputs.editedDuration = m_media.m_editedDuration;

    // One rate serves the whole document; every file's start timecode is counted in its units.
    const FcpxmlRate rate = fcpxmlRate(inputs.media);
    // An absent or empty setting resolves to ffprobe found on PATH.
    const QString program = resolveFfprobeProgram(
        m_settings.stringValue(QString::fromLatin1(settings_key::kFfprobePath))
            .value_or(QString()));
    QHash<QUuid, qint64> startCounts;
    // Files that are not local are not probed and start at 0. Each entry is keyed by the media id
    // the document writer looks up.
    for (const TimelineMedia &file : inputs.media) {
        startCounts.insert(
            file.id, file.url.isLocalFile()
                         ? probeStartTimecode(program, file.url.toLocalFile(), file.name, rate.rate)
                         : 0);
    }
    // Two fresh UUIDs are made on every call, so two exports of the same edit carry different
    // identifiers.
    return generateFcpxmlDocument(inputs, startCounts, QUuid::createUuid(), QUuid::createUuid());
}

// Unlike the FCPXML path, this one has no empty-media check and no start-timecode probing.
QString VelloraViewModel::generatePremiereXML()
{
    TimelineDocumentInputs inputs;
    inputs.media = describeMedia(m_media.m_mediaFiles);
    inputs.cuts = getEffectiveCutRegions(true);
    inputs.projectPath = m_project.m_currentProjectPath;
    inputs.editedDuration = m_media.m_editedDuration;
    return generatePremiereXmlDocument(inputs);
}

void VelloraViewModel::setReportClock(std::function<QDateTime()> clock)
{
    m_reportClock = std::move(clock);
}

void VelloraViewModel::generateAndSaveTranscript(const QUrl &url)
{
    // This case is only logged; the user sees no alert and no file is written.
    if (m_transcripts.m_transcriptions.isEmpty()) {
        qCWarning(Log::exporting, "No transcriptions available to export");
        return;
    }
    if (refusedAsOwnMedia(m_desktop, m_media.m_mediaFiles, url))
        return;
    // The braces follow TranscriptReportInputs' field order: files, transcriptions, cuts, total
    // duration text, edited duration text.
    TranscriptReportInputs inputs{m_media.m_mediaFiles, m_transcripts.m_transcriptions,
                                  getEffectiveCutRegions(true), m_media.totalDurationString(),
                                  m_media.editedDurationString()};
    // A clock set through setReportClock fixes the report's date; without one the current UTC time
    // is used.
    const QDateTime now = m_reportClock ? m_reportClock() : QDateTime::currentDateTimeUtc();
    const QString report = buildEditedTranscriptReport(inputs, now);

    if (auto written = writeUtf8Atomically(url, report); !written) {
        qCWarning(Log::exporting, "Error saving transcript: %s", qUtf8Printable(written.error()));
        m_desktop.presentAlert(kExportFailedTitle,
                               QStringLiteral("Failed to save transcript: ") + written.error(),
                               AlertStyle::Critical, {QStringLiteral("OK")});
        return;
    }
    qCInfo(Log::exporting, "Transcript exported to: %s", qUtf8Printable(url.toLocalFile()));
    // Reached only after a successful write, so the file manager is never asked to show a missing
    // file.
    m_desktop.revealInFileManager(url);
}

} // namespace vellora
