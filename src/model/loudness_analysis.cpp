#include "model/loudness_analysis.h"

#include "model/announcements.h"
#include "model/cut_state.h"
#include "model/edit_document.h"
#include "model/edit_tables.h"
#include "model/media_state.h"
#include "platform/log.h"

#include <QPointer>

namespace vellora {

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
    setAudioAmplitudeData({});
    m_document.dropSilencesOfOldMedia();
}

void LoudnessAnalysis::onProjectClosing()
{
    if (m_amplitudeRun)
        m_amplitudeRun->completions.clear();
    stopRun();
    setIsDetectingSilence(false);
}

void LoudnessAnalysis::detectSilence()
{
    qCDebug(Log::app, "Detect silence called");
    if (m_media.m_mediaFiles.isEmpty())
        return;
    if (!m_media.m_audioAmplitudeData.isEmpty()) {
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

void LoudnessAnalysis::ensureAmplitudeData(std::function<void()> completion)
{
    if (m_media.m_mediaFiles.isEmpty() || !m_media.m_audioAmplitudeData.isEmpty()) {
        if (completion)
            completion();
        return;
    }
    if (m_amplitudeRun && m_amplitudeRun->generation == m_mediaGeneration) {
        if (completion)
            m_amplitudeRun->completions.push_back(std::move(completion));
        return;
    }

    qCInfo(Log::app, "Analyzing audio amplitude envelope");
    QList<AmplitudeAnalysisFile> files;
    auto run = std::make_shared<AmplitudeRun>();
    run->generation = m_mediaGeneration;
    for (const MediaFile &file : std::as_const(m_media.m_mediaFiles)) {
        files.append({file.id, file.url, file.name, file.duration});
        run->fileIds.append(file.id);
    }
    if (completion)
        run->completions.push_back(std::move(completion));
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
    if (m_amplitudeRun == run)
        m_amplitudeRun.reset();
    std::vector<std::function<void()>> completions = std::move(run->completions);

    QList<QUuid> currentIds;
    for (const MediaFile &file : std::as_const(m_media.m_mediaFiles))
        currentIds.append(file.id);
    // Only an invalidation cancels a run, so a cancelled run is always one of an earlier list.
    if (analysis.cancelled || run->generation != m_mediaGeneration || run->fileIds != currentIds) {
        qCDebug(Log::app, "Dropped the amplitude analysis of an earlier media list");
        for (std::function<void()> &completion : completions)
            ensureAmplitudeData(std::move(completion));
        return;
    }

    const auto stored = static_cast<long>(analysis.envelopes.size());
    setAudioAmplitudeData(std::move(analysis.envelopes));
    qCInfo(Log::app, "Audio amplitude analysis complete (%ld files)", stored);
    m_tables.recalcEditedDurationSoon();
    for (std::function<void()> &completion : completions)
        completion();
}

} // namespace vellora
