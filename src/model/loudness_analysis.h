#pragma once

// The loudness envelopes of the media list, measured in the pool file by file, and the silence
// detection that waits for them. Owns the analysis job: a media list replaced or emptied, or
// leaving the project, stops it, and a result of an earlier list never lands; an import lets it
// go on, and only the new file is measured next. Main thread.

#include "model/records.h"
#include "model/silence_detector.h"
#include "platform/task_scope.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QUuid>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace vellora {

class Announcements;
class CutState;
class EditDocument;
class EditTables;
class MediaState;

class LoudnessAnalysis : public QObject
{
    Q_OBJECT

public:
    struct Dependencies
    {
        // Written: the envelopes, and whether silences are being detected.
        MediaState &media;
        CutState &cuts;
        // The silences found go into the document; the cuts snap to the envelopes.
        EditDocument &document;
        EditTables &tables;
        Announcements &announcements;
    };

    explicit LoudnessAnalysis(const Dependencies &uses, QObject *parent = nullptr);
    ~LoudnessAnalysis() override;

    // The media list was replaced or emptied: the envelopes go, and the silences found in them,
    // outside the history (as the media change itself).
    void invalidateSilenceAnalysis();
    // `fileId` joined the media list in its place: the envelopes of the other files stay true and
    // move with their files. The new file is measured when envelopes are next asked for, and
    // then the silences detected before are found in it too.
    void onFileInserted(const QUuid &fileId);
    // Runs `completion` once every file of the current media list has been measured, measuring
    // those that were not first. Requests while a measurement runs wait for it.
    void ensureAmplitudeData(std::function<void()> completion = {});
    // The user's "Detect": the silences of the envelopes, measured first when needed.
    void detectSilence();
    // Envelopes from elsewhere (normally the analysis).
    void setAudioAmplitudeData(QList<AmplitudeEnvelope> value);
    // The project is being left: the analysis stops, and what waited for it (a silence
    // detection) is not carried over to the next project.
    void onProjectClosing();

private:
    // One loudness analysis of the files of one media list that were not measured yet.
    struct AmplitudeRun
    {
        quint64 generation = 0;
        QList<QUuid> fileIds;
        std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    };
    // The files of the media list that have neither an envelope nor a failed measurement.
    QList<AmplitudeAnalysisFile> unmeasuredFiles() const;
    // Starts the analysis of the unmeasured files unless one runs (its end comes back here);
    // with every file measured, serves the requests waiting.
    void measureUnmeasuredFiles();
    void finishAmplitudeRun(const std::shared_ptr<AmplitudeRun> &run, AmplitudeAnalysis analysis);
    void stopRun();
    void setIsDetectingSilence(bool value);

    MediaState &m_media;
    CutState &m_cuts;
    EditDocument &m_document;
    EditTables &m_tables;
    Announcements &m_announcements;

    // Moves when the media list is replaced or emptied; results of an analysis of an earlier
    // list are dropped.
    quint64 m_mediaGeneration = 0;
    // The analysis of the current media list while it runs.
    std::shared_ptr<AmplitudeRun> m_amplitudeRun;
    // The requests waiting for every file to be measured (a request without a completion
    // holds an empty one).
    std::vector<std::function<void()>> m_waiting;
    // Files of the current list whose measurement failed: asking again does not measure them.
    QSet<QUuid> m_unmeasurable;
    // Files inserted into the current list and not measured yet: once they are, the silences
    // detected before are found in them too.
    QSet<QUuid> m_insertedFiles;

    // The owner of the analysis. Declared last so that it goes first: its end stops the job and
    // waits a bounded time for it before anything it reports to is gone.
    TaskScope m_tasks;
};

} // namespace vellora
