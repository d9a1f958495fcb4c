#pragma once

// Exports of the edit: video, audio, FCPXML, xmeml and the transcript report.
// A service of the state object, owned by VelloraViewModel. Main thread.

#include "platform/task_scope.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <array>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

namespace vellora {

class DesktopServices;
class EditTables;
class MediaState;
class ProjectSession;
class TranscriptState;

class ExportService : public QObject
{
    Q_OBJECT

public:
    // A media export (video or audio) under way, as the window shows it.
    struct MediaExport
    {
        quint64 id = 0;
        // The name of the file being written.
        QString name;
        // How far the render is, from 0 to 1.
        double fraction = 0;
    };

    // What the exports read, handed in by the façade that owns the service; all of it outlives
    // the service.
    struct Dependencies
    {
        const MediaState &media;
        const TranscriptState &transcripts;
        const ProjectSession &project;
        // The effective cuts of the edit.
        const EditTables &tables;
        DesktopServices &desktopServices;
    };

    explicit ExportService(const Dependencies &uses, QObject *parent = nullptr);
    // Stops a media export under way and waits a bounded time for it; it leaves no file.
    ~ExportService() override;

    void exportVideo();
    void exportAudio();
    void exportToFCP();
    void exportToPremiere();
    void exportToDaVinciResolve();
    void exportTranscript();
    // The edit as an FCPXML 1.8 document (Final Cut Pro, DaVinci Resolve); empty without media.
    // Start timecodes come from the facts probed as the files entered the project.
    QString generateFCPXML();
    // The edit as an xmeml version 5 document (Premiere).
    QString generatePremiereXML();
    // Writes the edited-transcript report to `url` and reveals it; alerts on failure.
    void generateAndSaveTranscript(const QUrl &url);
    // The clock that dates the transcript report; the system clock (UTC) by default.
    void setReportClock(std::function<QDateTime()> clock);

    // The media exports under way, oldest first.
    QList<MediaExport> mediaExports() const;
    bool isExportingMedia() const { return !m_mediaExports.empty(); }
    // Stops the export `id`: it ends promptly, leaves no file, and an alert tells the user so.
    void stopMediaExport(quint64 id);
    // Stops every export under way without a word, for a quit the user chose knowing it.
    void stopMediaExportsQuietly();
    // The project is being left: the folders chosen for its exports are not where the next
    // project's work is.
    void onProjectClosing();

signals:
    // An export started, moved on or ended.
    void mediaExportsChanged();
    // An export ended, with its file written or not (failed or stopped); comes before the
    // change that removes it from the list.
    void mediaExportEnded(bool written);

private:
    enum class ExportType { Video, Audio };
    // The kinds of export whose panels each remember their folder.
    enum class PanelKind { Video, Audio, Timeline, Transcript };
    // Runs the save panel of an export of `kind`: in the folder last chosen for that kind in
    // this project, else in the folder of the project's first media file, suggesting the
    // project's name followed by `nameEnding`. Remembers the folder chosen.
    std::optional<QUrl> askForDestination(PanelKind kind,
                                          const QString &nameEnding,
                                          const QString &nameFilter,
                                          const QString &title = {},
                                          const QString &message = {});
    // False, and logged, when there is nothing to export.
    bool hasMediaToExport() const;
    void performExport(const QUrl &url, ExportType type);
    // Writes a timeline document atomically; alerts "Export Failed" when that fails.
    void writeTimelineDocument(const QUrl &url, const QString &text);

    struct RunningExport
    {
        quint64 id = 0;
        QUrl url;
        double fraction = 0;
        std::stop_source stop;
        // Stopped without a word: no alert when it ends.
        bool quiet = false;
    };
    RunningExport *findMediaExport(quint64 id);
    void finishMediaExport(quint64 id, bool success, const std::optional<QString> &error);

    const MediaState &m_media;
    const TranscriptState &m_transcripts;
    const ProjectSession &m_project;
    const EditTables &m_tables;
    DesktopServices &m_desktopServices;
    std::vector<RunningExport> m_mediaExports;
    quint64 m_lastMediaExportId = 0;
    QList<QUrl> m_fcpxmlWaiting;
    QTimer m_fcpxmlWaitTimer;
    std::function<QDateTime()> m_reportClock;
    // The folders last chosen per kind in the open project.
    std::array<QString, 4> m_lastFolders;

    // The media exports under way. Declared last so that it goes first: its end stops the
    // renders and waits a bounded time for them, before anything they report to is gone.
    TaskScope m_tasks;
};

} // namespace vellora
