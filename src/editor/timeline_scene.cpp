/*
 * Gathers what the timeline paints from the view model and the edit session into one
 * TimelineScene. Cuts, pause bars and word starts are sorted by timeline time, with running maxima
 * of ends for binary-search lookup. The builder keeps the pause bars between builds, keyed on the
 * media list's shared data and the pauses' revision, and shares them with each scene by pointer.
 * Each bar's trim is recomputed on every build, and the scene's accessors fall back to empty
 * statics.
 */
#include "editor/timeline_scene.h"

#include "model/cut_editing.h"
#include "model/edit_session.h"
#include "model/transcript_state.h"
#include "model/word_timeline.h"
#include "state/vellora_view_model.h"

#include <algorithm>

namespace vellora {

namespace {

// The pauses that get a bar, sorted by timeline start, without their trims.
std::vector<TimelineScene::Gap> gapBarsOf(const QList<MediaFile> &files,
                                          const QHash<QUuid, QList<GapRegion>> &gapRegions)
{
    std::vector<TimelineScene::Gap> bars;
    double offset = 0;
    for (std::size_t lane = 0; lane < static_cast<std::size_t>(files.size()); ++lane) {
        const MediaFile &file = files.at(static_cast<qsizetype>(lane));
        if (const auto gaps = gapRegions.constFind(file.id); gaps != gapRegions.cend()) {
            for (const GapRegion &gap : *gaps) {
                if (timeline::hasGapBar(gap.duration))
                    bars.push_back({gap.id, lane, offset, gap.startTime, gap.endTime});
            }
        }
        offset += file.duration;
    }
    // Offsets add up the file durations in list order, so fileStart is where the lane begins. Gaps
    // need not arrive in time order, and the stable sort keeps equal starts in file order.
    std::stable_sort(bars.begin(), bars.end(),
                     [](const TimelineScene::Gap &a, const TimelineScene::Gap &b) {
                         return a.fileStart + a.start < b.fileStart + b.start;
                     });
    return bars;
}

const TimelineScene::GapBars &noBars()
{
    // A function-local static, so the references the accessors return stay valid for a scene whose
    // bars are unset.
    static const TimelineScene::GapBars none;
    return none;
}

} // namespace

const std::vector<TimelineScene::Gap> &TimelineScene::gaps() const
{
    return (gapBars ? *gapBars : noBars()).gaps;
}

const std::vector<double> &TimelineScene::gapStarts() const
{
    return (gapBars ? *gapBars : noBars()).starts;
}

const std::vector<double> &TimelineScene::gapMaxEnds() const
{
    return (gapBars ? *gapBars : noBars()).maxEnds;
}

const std::vector<double> &TimelineScene::wordStarts() const
{
    static const std::vector<double> none;
    return sortedWordStarts ? *sortedWordStarts : none;
}

TimelineScene TimelineSceneBuilder::build(VelloraViewModel &model, EditSession &edits)
{
    TimelineScene scene;
    scene.totalDuration = model.media().totalDuration();

    const QList<MediaFile> &files = model.media().mediaFiles();
    scene.fileDurations.reserve(static_cast<std::size_t>(files.size()));
    for (const MediaFile &file : files)
        scene.fileDurations.push_back(file.duration);

    scene.laneEnvelopes.resize(scene.fileDurations.size());
    for (const AmplitudeEnvelope &envelope : model.media().audioAmplitudeData()) {
        for (qsizetype lane = 0; lane < files.size(); ++lane) {
            // Only the first envelope seen for a file id fills its lane; a file with no envelope
            // keeps nullopt.
            if (files.at(lane).id == envelope.fileId && !scene.laneEnvelopes[std::size_t(lane)])
                scene.laneEnvelopes[std::size_t(lane)] = envelope.amplitudes;
        }
    }

    scene.cuts = edits.tables().getAppliedEffectiveCutRegions(true);
    std::stable_sort(scene.cuts.begin(), scene.cuts.end(),
                     [](const RepetitionRegion &a, const RepetitionRegion &b) {
                         return a.startTime < b.startTime;
                     });
    std::vector<double> ends;
    scene.cutStarts.reserve(static_cast<std::size_t>(scene.cuts.size()));
    ends.reserve(static_cast<std::size_t>(scene.cuts.size()));
    // std::as_const keeps the range-for from calling the non-const begin(), which would detach the
    // implicitly shared QList.
    for (const RepetitionRegion &cut : std::as_const(scene.cuts)) {
        scene.cutStarts.push_back(cut.startTime);
        ends.push_back(cut.endTime);
    }
    scene.cutMaxEnds = timeline::runningMax(ends);

    // The starts belong to the edit session's word snapshot, shared as long as the scene is.
    const std::shared_ptr<const WordTimeline> words = edits.tables().wordTimeline();
    // The aliasing constructor shares ownership of the whole word snapshot while pointing at its
    // starts, so the vector stays alive for as long as any scene holds it.
    scene.sortedWordStarts =
        std::shared_ptr<const std::vector<double>>(words, &words->sortedStarts());

    const TranscriptState &transcripts = model.transcripts();

    // Keeping a copy of the list holds its shared data, so isSharedWith turns false once the
    // model's list is replaced or modified. That, or a new gaps revision, rebuilds the bars.
    if (!m_gapBars || !m_gapBars->mediaFiles.isSharedWith(files) ||
        m_gapBars->gapsRevision != transcripts.gapsRevision()) {
        auto bars = std::make_shared<TimelineScene::GapBars>();
        bars->gaps = gapBarsOf(files, transcripts.gapRegions());
        ends.clear();
        bars->starts.reserve(bars->gaps.size());
        ends.reserve(bars->gaps.size());
        for (const TimelineScene::Gap &gap : bars->gaps) {
            bars->starts.push_back(gap.fileStart + gap.start);
            ends.push_back(gap.fileStart + gap.end);
        }
        // The ends vector is reused from the cuts; starts and maxEnds line up index for index with
        // gaps.
        bars->maxEnds = timeline::runningMax(ends);
        m_gapBars = GapBars{files, transcripts.gapsRevision(), std::move(bars)};
    }
    scene.gapBars = m_gapBars->bars;

    // The trims are all that a change of the cuts moves on the bars.
    const GapTrimIndex trims(model.cuts().aiEditRegions());
    const std::vector<TimelineScene::Gap> &gaps = scene.gapBars->gaps;
    scene.gapTrims.resize(gaps.size());
    // One trim index serves every bar. gapTrims[i] belongs to gaps[i] and stays nullopt where
    // trimFor finds nothing.
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        const TimelineScene::Gap &bar = gaps[i];
        if (const auto trim = trims.trimFor(bar.fileStart + bar.start, bar.fileStart + bar.end))
            scene.gapTrims[i] = timeline::TimeSpan{trim->startTime, trim->endTime};
    }
    return scene;
}

TimelineScene buildTimelineScene(VelloraViewModel &model, EditSession &edits)
{
    // A fresh builder on each call, so nothing is kept between calls.
    return TimelineSceneBuilder().build(model, edits);
}

} // namespace vellora
