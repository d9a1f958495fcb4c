#include "model/loudness_analysis.h"

#include "model/announcements.h"
#include "model/cut_state.h"
#include "model/edit_document.h"
#include "model/edit_tables.h"
#include "model/media_state.h"
#include "platform/log.h"

#include <QHash>
#include <QPointer>

#include <utility>

namespace vellora {

namespace {

// The envelopes of the files of `files`, in the files' order and each at its file's timeline
// start; an envelope of a file not in the list is left out.
QList<AmplitudeEnvelope> placedEnvelopes(const QList<AmplitudeEnvelope> &envelopes,
                                         const QList<MediaFile> &files)
{
    QHash<QUuid, qsizetype> byFile;
    for (qsizetype i = 0; i < envelopes.size(); ++i)
        byFile.insert(envelopes[i].fileId, i);
    QList<AmplitudeEnvelope> placed;
    placed.reserve(envelopes.size());
    double offset = 0;
    for (const MediaFile &file : files) {
        if (const auto found = byFile.constFind(file.id); found != byFile.cend()) {
            placed.append(envelopes[*found]);
            placed.last().timeOffset = offset;
        }
        offset += file.duration;
    }
    return placed;
}

} // namespace

LoudnessAnalysis::LoudnessAnalysis(const Dependencies &uses, QObject *parent)
    : QObject(parent), m_media(uses.media), m_cuts(uses.cuts), m_document(uses.document),
      m_tables(uses.tables), m_announcements(uses.announcements)
{}

LoudnessAnalysis::~LoudnessAnalysis() = default;

void LoudnessAnalysis::setIsDetectingSilence(bool value)
{
    m_announcements.store(m_cuts, m_cuts.m_isDetectingSilence, value);
}

void LoudnessAnalysis::setAudioAmplitudeData(QList<AmplitudeEnvelope> value)
{
    m_media.m_audioAmplitudeData = std::move(value);
    m_tables.invalidateCutRegionCache();
    // The timeline draws the envelopes as its lanes' waves.
    m_announcements.announce(m_media);
}

void LoudnessAnalysis::stopRun()
{
    ++m_mediaGeneration;
    if (m_amplitudeRun) {
        m_amplitudeRun->cancel->store(true);
        m_amplitudeRun.reset();
    }
}

void LoudnessAnalysis::invalidateSilenceAnalysis()
{
    Announcements::Batch batch(m_announcements);
    // An analysis still running measures a media list that no longer exists: stop it. Its
    // result is dropped when it arrives, and whoever waited for it is served afresh then.
    stopRun();
    m_unmeasurable.clear();
    m_insertedFiles.clear();
    setAudioAmplitudeData({});
    m_document.dropSilencesOfOldMedia();
}

void LoudnessAnalysis::onFileInserted(const QUuid &fileId)
{
    m_insertedFiles.insert(fileId);
    // The envelopes after the new file start later now. A run under way goes on: the files it
    // measures keep their audio wherever they lie.
    setAudioAmplitudeData(placedEnvelopes(m_media.m_audioAmplitudeData, m_media.m_mediaFiles));
}

void LoudnessAnalysis::onProjectClosing()
{
    m_waiting.clear();
    stopRun();
    setIsDetectingSilence(false);
}

void LoudnessAnalysis::detectSilence()
{
    qCDebug(Log::app, "Detect silence called");
    if (m_media.m_mediaFiles.isEmpty())
        return;
    if (unmeasuredFiles().isEmpty()) {
        m_document.computeSilenceRegionsFromStoredData();
        return;
    }
    setIsDetectingSilence(true);
    ensureAmplitudeData([self = QPointer<LoudnessAnalysis>(this)] {
        if (!self)
            return;
        Announcements::Batch batch(self->m_announcements);
        self->setIsDetectingSilence(false);
        self->m_document.computeSilenceRegionsFromStoredData();
    });
}

QList<AmplitudeAnalysisFile> LoudnessAnalysis::unmeasuredFiles() const
{
    QSet<QUuid> measured = m_unmeasurable;
    for (const AmplitudeEnvelope &envelope : std::as_const(m_media.m_audioAmplitudeData))
        measured.insert(envelope.fileId);
    QList<AmplitudeAnalysisFile> files;
    for (const MediaFile &file : std::as_const(m_media.m_mediaFiles)) {
        if (!measured.contains(file.id))
            files.append({file.id, file.url, file.name, file.duration});
    }
    return files;
}

void LoudnessAnalysis::ensureAmplitudeData(std::function<void()> completion)
{
    m_waiting.push_back(std::move(completion));
    measureUnmeasuredFiles();
}

void LoudnessAnalysis::measureUnmeasuredFiles()
{
    if (m_amplitudeRun)
        return;
    const QList<AmplitudeAnalysisFile> files = unmeasuredFiles();
    if (files.isEmpty()) {
        // A completion may ask again; it joins a list of its own.
        for (std::function<void()> &completion : std::exchange(m_waiting, {})) {
            if (completion)
                completion();
        }
        return;
    }

    qCInfo(Log::app, "Analyzing audio amplitude envelope");
    auto run = std::make_shared<AmplitudeRun>();
    run->generation = m_mediaGeneration;
    for (const AmplitudeAnalysisFile &file : files)
        run->fileIds.append(file.id);
    m_amplitudeRun = run;

    // The pool work sees only the copied list and the cancel flag, which both an invalidation
    // and the end of this object's task scope raise; the result comes back on the main thread.
    std::shared_ptr<std::atomic<bool>> cancel = run->cancel;
    m_tasks.run(
        [files, cancel](std::stop_token stop) {
            std::stop_callback onStop(stop, [cancel] { cancel->store(true); });
            return analyzeAmplitudes(files, cancel.get());
        },
        [this, run](AmplitudeAnalysis analysis) { finishAmplitudeRun(run, std::move(analysis)); });
}

void LoudnessAnalysis::finishAmplitudeRun(const std::shared_ptr<AmplitudeRun> &run,
                                          AmplitudeAnalysis analysis)
{
    Announcements::Batch batch(m_announcements);
    // Only an invalidation cancels a run, and it lets go of the run: a cancelled run is always
    // one of an earlier list.
    if (m_amplitudeRun != run || analysis.cancelled || run->generation != m_mediaGeneration) {
        qCDebug(Log::app, "Dropped the amplitude analysis of an earlier media list");
        // Requests made meanwhile are served by a run of the list as it is now.
        if (!m_waiting.empty())
            measureUnmeasuredFiles();
        return;
    }
    m_amplitudeRun.reset();

    const auto stored = static_cast<long>(analysis.envelopes.size());
    QSet<QUuid> failed(run->fileIds.cbegin(), run->fileIds.cend());
    QSet<QUuid> inserted;
    for (const AmplitudeEnvelope &envelope : std::as_const(analysis.envelopes)) {
        failed.remove(envelope.fileId);
        if (m_insertedFiles.remove(envelope.fileId))
            inserted.insert(envelope.fileId);
    }
    m_unmeasurable.unite(failed);
    m_insertedFiles.subtract(failed);
    // The run measured its files alone: their places on the timeline are those of the list.
    QList<AmplitudeEnvelope> all = m_media.m_audioAmplitudeData;
    all.append(std::move(analysis.envelopes));
    setAudioAmplitudeData(placedEnvelopes(all, m_media.m_mediaFiles));
    qCInfo(Log::app, "Audio amplitude analysis complete (%ld files)", stored);

    if (!inserted.isEmpty()) {
        QList<AmplitudeEnvelope> insertedEnvelopes;
        for (const AmplitudeEnvelope &envelope : std::as_const(m_media.m_audioAmplitudeData)) {
            if (inserted.contains(envelope.fileId))
                insertedEnvelopes.append(envelope);
        }
        m_document.detectSilencesOfInsertedMedia(insertedEnvelopes);
    }
    m_tables.recalcEditedDurationSoon();
    // Files that joined while this run measured the others are measured next for the requests
    // waiting, which are served once every file is.
    if (!m_waiting.empty())
        measureUnmeasuredFiles();
}

} // namespace vellora
