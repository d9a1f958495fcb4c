#include "editor/timeline_scene.h"

#include "model/cut_editing.h"
#include "model/edit_session.h"
#include "model/vellora_view_model.h"

#include <algorithm>

namespace vellora {

TimelineScene buildTimelineScene(VelloraViewModel &model, EditSession &edits)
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
            if (files.at(lane).id == envelope.fileId && !scene.laneEnvelopes[std::size_t(lane)])
                scene.laneEnvelopes[std::size_t(lane)] = envelope.amplitudes;
        }
    }

    scene.cuts = edits.getEffectiveCutRegions(true);
    std::stable_sort(scene.cuts.begin(), scene.cuts.end(),
                     [](const RepetitionRegion &a, const RepetitionRegion &b) {
                         return a.startTime < b.startTime;
                     });
    std::vector<double> ends;
    scene.cutStarts.reserve(static_cast<std::size_t>(scene.cuts.size()));
    ends.reserve(static_cast<std::size_t>(scene.cuts.size()));
    for (const RepetitionRegion &cut : std::as_const(scene.cuts)) {
        scene.cutStarts.push_back(cut.startTime);
        ends.push_back(cut.endTime);
    }
    scene.cutMaxEnds = timeline::runningMax(ends);

    const GapTrimIndex trims(model.cuts().aiEditRegions());
    const auto &gapRegions = model.transcripts().gapRegions();
    const auto &transcriptions = model.transcripts().transcriptions();
    double offset = 0;
    for (std::size_t lane = 0; lane < static_cast<std::size_t>(files.size()); ++lane) {
        const MediaFile &file = files.at(static_cast<qsizetype>(lane));
        if (const auto gaps = gapRegions.constFind(file.id); gaps != gapRegions.cend()) {
            for (const GapRegion &gap : *gaps) {
                if (!timeline::hasGapBar(gap.duration))
                    continue;
                TimelineScene::Gap bar{gap.id, lane, offset, gap.startTime, gap.endTime, {}};
                if (const auto trim = trims.trimFor(offset + gap.startTime, offset + gap.endTime))
                    bar.trim = timeline::TimeSpan{trim->startTime, trim->endTime};
                scene.gaps.push_back(std::move(bar));
            }
        }
        if (const auto words = transcriptions.constFind(file.id); words != transcriptions.cend()) {
            for (const WordTimestamp &word : *words)
                scene.wordStarts.push_back(offset + word.startTime);
        }
        offset += file.duration;
    }
    std::stable_sort(scene.gaps.begin(), scene.gaps.end(),
                     [](const TimelineScene::Gap &a, const TimelineScene::Gap &b) {
                         return a.fileStart + a.start < b.fileStart + b.start;
                     });
    ends.clear();
    scene.gapStarts.reserve(scene.gaps.size());
    for (const TimelineScene::Gap &gap : scene.gaps) {
        scene.gapStarts.push_back(gap.fileStart + gap.start);
        ends.push_back(gap.fileStart + gap.end);
    }
    scene.gapMaxEnds = timeline::runningMax(ends);
    std::sort(scene.wordStarts.begin(), scene.wordStarts.end());
    return scene;
}

} // namespace vellora
