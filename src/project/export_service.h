#pragma once

// Exports of the edit: video, audio, FCPXML, xmeml and the transcript report.
// A service of the state object, owned by VelloraViewModel. Main thread.

#include "platform/task_scope.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>

namespace vellora {

class VelloraViewModel;

class ExportService : public QObject
{
    Q_OBJECT

public:
    explicit ExportService(VelloraViewModel &model, QObject *parent = nullptr);
    // Stops a media export under way and waits a bounded time for it; it leaves no file.
    ~ExportService() override;

    void exportVideo();
    void exportAudio();
    void exportToFCP();
    void exportToPremiere();
    void exportToDaVinciResolve();
    void exportTranscript();
    // The edit as an FCPXML 1.8 document (Final Cut Pro, DaVinci Resolve); empty without media.
    // Start timecodes come from the reads made as the files entered the project; a file whose
    // read is still running is written as starting at 0 (the export commands wait for them).
    QString generateFCPXML();
    // The edit as an xmeml version 5 document (Premiere).
    QString generatePremiereXML();
    // Writes the edited-transcript report to `url` and reveals it; alerts on failure.
    void generateAndSaveTranscript(const QUrl &url);
    // The clock that dates the transcript report; the system clock (UTC) by default.
    void setReportClock(std::function<QDateTime()> clock);
    // The project is being left: a timeline export still waiting for start timecodes is written
    // now, from the project it was asked for, rather than later from the next one.
    void onProjectClosing();

private:
    enum class ExportType { Video, Audio };
    // False, and logged, when there is nothing to export.
    bool hasMediaToExport() const;
    void performExport(const QUrl &url, ExportType type);
    // Writes a timeline document atomically; alerts "Export Failed" when that fails.
    void writeTimelineDocument(const QUrl &url, const QString &text);
    // Writes the FCPXML document to `url` once no start-timecode read runs any more, or the
    // timings' wait is over.
    void writeFcpxmlWhenTimecodesAreRead(const QUrl &url);
    // Writes the waiting FCPXML exports if nothing holds them any longer.
    void writeWaitingFcpxml(bool waitOver);

    VelloraViewModel &m_model;
    QList<QUrl> m_fcpxmlWaiting;
    QTimer m_fcpxmlWaitTimer;
    std::function<QDateTime()> m_reportClock;

    // The media exports under way. Declared last so that it goes first: its end stops the
    // renders and waits a bounded time for them, before anything they report to is gone.
    TaskScope m_tasks;
};

} // namespace vellora
