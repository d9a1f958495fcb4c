#pragma once

// The loudness envelopes of the media list, measured in the pool, and the silence detection that
// waits for them. Owns the analysis job: a new media list or leaving the project stops it, and a
// result of an earlier list never lands. Main thread.

#include "model/records.h"
#include "model/silence_detector.h"
#include "platform/task_scope.h"

#include <QList>
#include <QObject>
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

    // The media list changed: the envelopes go, and the silences found in them, outside the
    // history (as the media change itself).
    void invalidateSilenceAnalysis();
    // Runs `completion` once the envelopes of the current media list are there, measuring them
    // first when they are not. Requests while a measurement runs wait for it.
    void ensureAmplitudeData(std::function<void()> completion = {});
    // The user's "Detect": the silences of the envelopes, measured first when needed.
    void detectSilence();
    // Envelopes from elsewhere (normally the analysis).
    void setAudioAmplitudeData(QList<AmplitudeEnvelope> value);
    // The project is being left: the analysis stops, and what waited for it (a silence
    // detection) is not carried over to the next project.
    void onProjectClosing();

private:
    // One loudness analysis of one media list.
    struct AmplitudeRun
    {
        quint64 generation = 0;
        QList<QUuid> fileIds;
        std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
        std::vector<std::function<void()>> completions;
    };
    void finishAmplitudeRun(const std::shared_ptr<AmplitudeRun> &run, AmplitudeAnalysis analysis);
    void stopRun();
    void setIsDetectingSilence(bool value);

    MediaState &m_media;
    CutState &m_cuts;
    EditDocument &m_document;
    EditTables &m_tables;
    Announcements &m_announcements;

    // Moves with every change of the media list; results of an analysis of an earlier list are
    // dropped.
    quint64 m_mediaGeneration = 0;
    // The analysis of the current media list while it runs.
    std::shared_ptr<AmplitudeRun> m_amplitudeRun;

    // The owner of the analysis. Declared last so that it goes first: its end stops the job and
    // waits a bounded time for it before anything it reports to is gone.
    TaskScope m_tasks;
};

} // namespace vellora
