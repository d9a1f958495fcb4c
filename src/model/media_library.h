#pragma once

// The media of the open project: importing files, their facts and start timecodes.
// A service of the state object, owned by VelloraViewModel; the writer of the media list, its
// total length and the waveform. Main thread.

#include "model/records.h"
#include "platform/task_scope.h"

#include <QHash>
#include <QList>
#include <QMimeData>
#include <QObject>
#include <QSet>
#include <QUrl>
#include <QUuid>

#include <memory>
#include <optional>

namespace vellora {

class StartTimecodeRead;
class VelloraViewModel;

class MediaLibrary : public QObject
{
    Q_OBJECT

public:
    explicit MediaLibrary(VelloraViewModel &model, QObject *parent = nullptr);
    ~MediaLibrary() override;

    // Asks for media files with the open panel and imports them (the panel and the menu).
    // Like a drop, once the files are in it starts the loudness analysis of the new media set.
    void addFiles();
    // Imports the dropped local files that are video or audio; other items are skipped. The
    // same import as the panel's, loudness analysis included.
    void handleDrop(const QMimeData &data);
    // Imports one file into its place by creation date, without starting the loudness analysis
    // (its caller asks for it when it wants it). The file is probed in the background and joins
    // the list on a later turn; a file that cannot be read as video or audio is not added, and
    // an alert names it. An import whose project was cleared or replaced meanwhile is dropped.
    void addMediaFile(const QUrl &url);
    void clearAllFiles();
    // Whether an import is still probing its files.
    bool isImporting() const { return m_importsRunning > 0; }

    // Replaces the list; also sets the total duration to the sum of the files'. A file enters
    // the project when its id joins the list: its start timecode is then read in the background
    // (files with facts only); a file that leaves stops its read.
    void setMediaFiles(QList<MediaFile> value);

    // Whether a start-timecode read of any file, or of `fileId`, is still running.
    bool isReadingStartTimecodes() const { return !m_timecodeReads.isEmpty(); }
    bool isReadingStartTimecode(const QUuid &fileId) const
    {
        return m_timecodeReads.contains(fileId);
    }

signals:
    // A start-timecode read ended or was stopped; an export waiting for the reads may go on.
    void startTimecodeReadEnded();

private:
    // What the probe of one URL of an import found: the file ready to join the list, or why
    // it cannot.
    struct ProbedFile
    {
        QUrl url;
        std::optional<MediaFile> file;
        QString error;
    };
    enum class ImportKind { Everything, VideoAndAudioOnly };
    // Whether the import ends by starting the loudness analysis of the new media set, as every
    // import the user asks for does: without it the lanes keep their placeholder wave.
    enum class Analysis { Start, Leave };
    // The one road of every import: probes `urls` in the background; their files join the
    // list together on the main thread once all are probed.
    void importFiles(QList<QUrl> urls, ImportKind kind, Analysis analysis);
    void finishImport(quint64 generation, const QList<ProbedFile> &probed, Analysis analysis);
    // Puts a probed file into its place by creation date.
    void insertFile(const MediaFile &file);

    void setTotalDuration(double value);
    void setWaveform(std::optional<QList<float>> value);

    // Moves the cut regions at or after `timelineSeconds` later by `length`, splitting one that
    // spans it, so every cut keeps removing the audio it removed before a file was inserted.
    void shiftCutsForInsertion(double timelineSeconds, double length);

    // Starts the start-timecode read of each file that joined the list (its id not in
    // `previousIds`) and stops those of files that left it.
    void followStartTimecodeReads(const QSet<QUuid> &previousIds);
    void finishStartTimecodeRead(const QUuid &fileId,
                                 const std::shared_ptr<StartTimecodeRead> &read,
                                 std::optional<QString> timecode);

    VelloraViewModel &m_model;
    // Moves when the media are cleared (a new or another project); an import started before
    // is dropped when its probes come back.
    quint64 m_importGeneration = 0;
    int m_importsRunning = 0;
    // The start-timecode reads not yet handed to their file's facts, by file id; a result whose
    // read is no longer here (its file left, or the project changed) is dropped.
    QHash<QUuid, std::shared_ptr<StartTimecodeRead>> m_timecodeReads;

    // The probes of imports and the start-timecode reads. Declared last so that it goes first.
    TaskScope m_tasks;
};

} // namespace vellora
