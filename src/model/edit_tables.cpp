#include "model/edit_tables.h"

#include "model/announcements.h"
#include "model/cut_editing.h"
#include "model/cut_state.h"
#include "model/media_state.h"
#include "model/state_part.h"
#include "model/transcript_state.h"
#include "model/word_time_index.h"
#include "model/word_timeline.h"
#include "platform/log.h"

#include <cmath>

namespace vellora {

namespace {

// How long the media list and the words stay unchanged before their snapshot is built: an open
// or a transcription sets them several times in a row.
constexpr std::chrono::milliseconds kWordTimelineQuietTime{250};

double editedLengthOf(double total, double removed)
{
    const double edited = total - removed;
    return std::isnan(edited) || edited < 0 ? 0 : edited;
}

} // namespace

EditTables::EditTables(const Dependencies &uses, QObject *parent)
    : QObject(parent), m_media(uses.media), m_transcripts(uses.transcripts), m_cuts(uses.cuts),
      m_announcements(uses.announcements)
{
    m_editedDurationTimer.setSingleShot(true);
    m_editedDurationTimer.setInterval(uses.editedDurationDebounce);
    connect(&m_editedDurationTimer, &QTimer::timeout, this, [this] {
        setEditedDuration(editedLengthOf(m_media.m_totalDuration, removedDuration()));
    });

    m_wordTimelineTimer.setSingleShot(true);
    m_wordTimelineTimer.setInterval(kWordTimelineQuietTime);
    connect(&m_wordTimelineTimer, &QTimer::timeout, this, &EditTables::prepareWordTimeline);
    connectToParts({&m_media, &m_transcripts}, this, [this] { m_wordTimelineTimer.start(); });
}

EditTables::~EditTables() = default;

// ---- Effective cuts ----

void EditTables::invalidateCutRegionCache()
{
    // Unsigned arithmetic wraps from the largest value to 0.
    ++m_cuts.m_cutRegionCacheVersion;
}

EffectiveCutInputs EditTables::effectiveCutInputs(bool applyBuffer) const
{
    EffectiveCutInputs in;
    in.aiEditRegions = m_cuts.m_aiEditRegions;
    in.silenceRegions = m_cuts.m_silenceRegions;
    in.removeBlipsDuration = m_cuts.m_removeBlipsDuration;
    in.minKeepDuration = m_cuts.m_minKeepDuration;
    in.cutBufferFramesBefore = m_cuts.m_cutBufferFramesBefore;
    in.cutBufferFramesAfter = m_cuts.m_cutBufferFramesAfter;
    in.applyBuffer = applyBuffer;
    // Only a buffer needs the frame rate; probing is skipped otherwise.
    const bool needsRate =
        applyBuffer && (m_cuts.m_cutBufferFramesBefore != 0 || m_cuts.m_cutBufferFramesAfter != 0);
    in.frameRate = needsRate ? projectFrameRate() : bufferFrameRate(0);
    in.snapCutsToAudioDips = m_cuts.m_snapCutsToAudioDips;
    in.audioAmplitudeData = m_media.m_audioAmplitudeData;
    in.totalDuration = m_media.m_totalDuration;
    in.restoredSpans = m_cuts.m_restoredSpans;
    in.words = wordsForSnapping();
    return in;
}

void EditTables::setBringInWaitingEdits(std::function<void()> bringIn)
{
    m_bringInWaitingEdits = std::move(bringIn);
}

std::shared_ptr<const PublishedCuts> EditTables::effectiveCuts(bool applyBuffer) const
{
    if (m_bringInWaitingEdits)
        m_bringInWaitingEdits();
    return appliedEffectiveCuts(applyBuffer);
}

QList<RepetitionRegion> EditTables::getEffectiveCutRegions(bool applyBuffer) const
{
    return effectiveCuts(applyBuffer)->regions;
}

std::shared_ptr<const PublishedCuts> EditTables::appliedEffectiveCuts(bool applyBuffer) const
{
    std::shared_ptr<const PublishedCuts> &published = m_publishedCuts[applyBuffer ? 1 : 0];
    const quint64 revision = m_cuts.m_cutRegionCacheVersion;
    // The words snapping keeps are part of the inputs; the weak pointer keeps its tables'
    // identity without keeping the tables.
    std::weak_ptr<const WordTimeIndex> &usedWords = m_publishedCutsWords[applyBuffer ? 1 : 0];
    const std::shared_ptr<const WordTimeIndex> words = wordsForSnapping();
    const bool sameWords = !usedWords.owner_before(words) && !words.owner_before(usedWords);
    if (published && published->revision == revision && sameWords)
        return published;
    usedWords = words;

    EffectiveCuts cuts = computeEffectiveCuts(effectiveCutInputs(applyBuffer));
    auto value = std::make_shared<PublishedCuts>();
    value->revision = revision;
    value->regions = std::move(cuts.regions);
    value->infos.reserve(cuts.infos.size());
    for (EffectiveCutInfo &info : cuts.infos) {
        const QUuid id = info.id;
        value->infos.insert(id, std::move(info));
    }

    const EffectiveCutStats &s = cuts.stats;
    qCDebug(Log::app,
            "getEffectiveCutRegions: original=%ld, afterBlips=%ld (removed %ld), afterMerge=%ld "
            "(%ld merges), final=%ld (autoAdded %ld)",
            static_cast<long>(s.original), static_cast<long>(s.afterBlips),
            static_cast<long>(s.blipsRemoved), static_cast<long>(s.afterMerge),
            static_cast<long>(s.merges), static_cast<long>(s.final),
            static_cast<long>(s.autoAdded));

    published = std::move(value);
    return published;
}

QList<RepetitionRegion> EditTables::getAppliedEffectiveCutRegions(bool applyBuffer) const
{
    return appliedEffectiveCuts(applyBuffer)->regions;
}

double EditTables::projectFrameRate() const
{
    // The first video file decides, by the rate probed when it entered the project.
    for (const MediaFile &file : std::as_const(m_media.m_mediaFiles)) {
        if (file.isVideo)
            return bufferFrameRate(file.facts ? file.facts->frameRate : 0);
    }
    return bufferFrameRate(0);
}

bool EditTables::isWordRemoved(const QUuid &wordId, const QUuid &fileId, double fileOffset) const
{
    const auto words = m_transcripts.transcriptions().constFind(fileId);
    if (words == m_transcripts.transcriptions().cend())
        return false;
    const WordTimestamp *word = findWord(*words, wordId);
    return word && isTimelineSpanRemoved(word->startTime + fileOffset, word->endTime + fileOffset);
}

bool EditTables::isTimelineSpanRemoved(double timelineStart, double timelineEnd) const
{
    return isSpanRemoved(getAppliedEffectiveCutRegions(true), timelineStart, timelineEnd);
}

// ---- Edited length ----

double EditTables::removedDuration() const
{
    double removed = 0;
    for (const RepetitionRegion &cut : getAppliedEffectiveCutRegions(true))
        removed += cut.endTime - cut.startTime;
    return removed;
}

void EditTables::setEditedDuration(double value)
{
    m_announcements.store(m_media, m_media.m_editedDuration, value);
}

void EditTables::calculateEditedDuration()
{
    Announcements::Batch batch(m_announcements);
    const double removed = removedDuration();
    setEditedDuration(editedLengthOf(m_media.m_totalDuration, removed));
    qCDebug(Log::app, "Duration calculation: Total=%fs, Cuts=%fs, Edited=%fs",
            m_media.m_totalDuration, removed, m_media.m_editedDuration);
}

void EditTables::recalcEditedDurationSoon()
{
    // Restarting the timer drops the pending run: a burst ends in one recomputation.
    m_editedDurationTimer.start();
}

void EditTables::settleEditedDuration()
{
    if (!m_editedDurationTimer.isActive())
        return;
    m_editedDurationTimer.stop();
    calculateEditedDuration();
}

// ---- Where the words lie on the timeline ----

std::shared_ptr<const WordTimeIndex> EditTables::wordsForSnapping() const
{
    // The snapshot of the words as they are now, so that the cuts never snap to words that
    // have moved; the cut cache sees a new snapshot as a change of its inputs. Without
    // envelopes nothing snaps, and the snapshot is left to its build in the pool.
    if (!m_cuts.m_snapCutsToAudioDips || m_media.m_audioAmplitudeData.isEmpty())
        return nullptr;
    const std::shared_ptr<const WordTimeline> timeline = wordTimeline();
    return std::shared_ptr<const WordTimeIndex>(timeline, &timeline->index());
}

std::shared_ptr<const WordTimeline> EditTables::wordTimeline() const
{
    if (!wordTimelineIsCurrent()) {
        m_wordTimeline = std::make_shared<const WordTimeline>(
            ++m_wordTimelineRevision, m_media.m_mediaFiles, m_transcripts.transcriptions());
    }
    return m_wordTimeline;
}

bool EditTables::wordTimelineIsCurrent() const
{
    return m_wordTimeline &&
           m_wordTimeline->isBuiltFrom(m_media.m_mediaFiles, m_transcripts.transcriptions());
}

void EditTables::prepareWordTimeline()
{
    const QList<MediaFile> &files = m_media.m_mediaFiles;
    const QHash<QUuid, QList<WordTimestamp>> &words = m_transcripts.transcriptions();
    if (wordTimelineIsCurrent() ||
        (m_preparingWordTimeline && m_preparingWordTimeline->first.isSharedWith(files) &&
         m_preparingWordTimeline->second.isSharedWith(words)))
        return;
    m_preparingWordTimeline.emplace(files, words);
    // The revision is taken here: one built later on the main thread for the same lists gets a
    // higher one, and this one is then dropped.
    const quint64 revision = ++m_wordTimelineRevision;
    // The job holds copies that share the lists' data: the main thread's later changes detach
    // its own lists and leave these alone.
    m_tasks.run(
        [revision, files, words](std::stop_token) {
            return std::make_shared<const WordTimeline>(revision, files, words);
        },
        [this](std::shared_ptr<const WordTimeline> built) {
            if (!built->isBuiltFrom(m_media.m_mediaFiles, m_transcripts.transcriptions()))
                return;
            m_preparingWordTimeline.reset();
            if (!wordTimelineIsCurrent())
                m_wordTimeline = std::move(built);
        });
}

} // namespace vellora
