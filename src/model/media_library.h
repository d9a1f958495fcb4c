#pragma once

// The media of the open project: importing files and their facts.
// A service of the state object, owned by VelloraViewModel; the writer of the media list, its
// total length and the waveform. Main thread.

#include "model/records.h"
#include "platform/task_scope.h"

#include <QHash>
#include <QList>
#include <QMimeData>
#include <QObject>
#include <QUrl>
#include <QUuid>

#include <memory>
#include <optional>

namespace vellora {

class Announcements;
class DesktopServices;
class EditSession;
class MediaState;
class Settings;

class MediaLibrary : public QObject
{
    Q_OBJECT

public:
    // What the library works with, handed in by the façade that owns it; all of it outlives the
    // library.
    struct Dependencies
    {
        // The part this service writes.
        MediaState &media;
        // The edit that follows the media list: its cuts, undo history and loudness analysis.
        EditSession &editSession;
        Announcements &announcements;
        Settings &settings;
        DesktopServices &desktopServices;
    };

    explicit MediaLibrary(const Dependencies &uses, QObject *parent = nullptr);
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
    // an alert names it. Its bytes are read behind it and recorded when read whole. An import
    // whose project was cleared or replaced meanwhile is dropped.
    void addMediaFile(const QUrl &url);
    void clearAllFiles();
    // Whether an import is still probing its files or reading their bytes.
    bool isImporting() const { return m_importsRunning > 0; }
    // The project is being left: its imports stop, and none of their results lands.
    void onProjectClosing();

    // Replaces the list; also sets the total duration to the sum of the files'.
    void setMediaFiles(QList<MediaFile> value);
    // Gives each file of the list that has no recorded bytes those `contents` holds for it. No
    // edit: nothing to undo, nothing marked unsaved.
    void recordFileContents(const QHash<QUuid, RecordedMediaContent> &contents);

signals:
    // An import put the first file into an empty list; the façade gives a project that has no
    // file yet one to be saved in.
    void firstFileAdded();

private:
    // What the probe of one URL of an import found: the file ready to join the list, or why
    // it cannot.
    struct ProbedFile
    {
        QUrl url;
        std::optional<MediaFile> file;
        QString error;
        // The file as it was stated just before its probe.
        std::optional<FileStamp> stamp{};
    };
    enum class ImportKind { Everything, VideoAndAudioOnly };
    // Whether the import ends by starting the loudness analysis of the new media set, as every
    // import the user asks for does: without it the lanes keep their placeholder wave.
    enum class Analysis { Start, Leave };
    // The one road of every import: probes `urls` in the background; their files join the
    // list together on the main thread once all are probed, and each file's bytes are read
    // after that on their own, so that no file waits for the largest.
    void importFiles(QList<QUrl> urls, ImportKind kind, Analysis analysis);
    void finishImport(quint64 generation, const QList<ProbedFile> &probed, Analysis analysis);
    // Puts a probed file into its place by creation date.
    void insertFile(const MediaFile &file);
    // Reads the bytes of `file`, listed already, in the background and records them with it.
    void recordContent(const MediaFile &file, const std::optional<FileStamp> &probed);
    void finishRecording(quint64 generation,
                         const QUuid &fileId,
                         std::optional<RecordedMediaContent> recorded);

    void setTotalDuration(double value);
    void setWaveform(std::optional<QList<float>> value);

    MediaState &m_media;
    EditSession &m_editSession;
    Announcements &m_announcements;
    Settings &m_settings;
    DesktopServices &m_desktopServices;
    // Moves when the media are cleared (a new or another project); an import started before
    // is dropped when its probes or reads come back.
    quint64 m_importGeneration = 0;
    int m_importsRunning = 0;

    // The probes and reads of imports. Declared last so that it goes first.
    TaskScope m_tasks;
};

} // namespace vellora
