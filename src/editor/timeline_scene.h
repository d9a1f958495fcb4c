#pragma once

// What the timeline's track paints, taken from the state object in one pass and sorted for
// lookup by time: the files end to end, the buffered effective cuts, the pauses that get a bar
// and the start of every word. Rebuilt only when one of those inputs changes; painting then finds
// what lies in the exposed span by binary search. Main thread (built from the state object).

#include "editor/timeline_geometry.h"
#include "model/records.h"

#include <QList>
#include <QUuid>

#include <memory>
#include <optional>
#include <vector>

namespace vellora {

class EditSession;
class VelloraViewModel;

struct TimelineScene
{
    double totalDuration = 0;
    // Seconds, in media-list order.
    std::vector<double> fileDurations;

    // The effective cuts with the cut buffer applied, sorted by start; the running maximum of
    // their ends beside them.
    QList<RepetitionRegion> cuts;
    std::vector<double> cutStarts;
    std::vector<double> cutMaxEnds;

    // A pause longer than the bar threshold, in timeline seconds, with the file it lies in.
    struct Gap
    {
        QUuid id;
        std::size_t lane = 0;
        double fileStart = 0;
        // Relative to the file.
        double start = 0;
        double end = 0;
    };
    // The bars sorted by timeline start, with the running maximum of their timeline ends.
    struct GapBars
    {
        std::vector<Gap> gaps;
        std::vector<double> starts;
        std::vector<double> maxEnds;
    };
    // What depends only on the media and the words is shared with the builder that keeps it
    // between builds, so that an edit's scene copies none of it.
    std::shared_ptr<const GapBars> gapBars;
    // The trim region of each bar of `gapBars` (a gap cut counts too), timeline seconds.
    std::vector<std::optional<timeline::TimeSpan>> gapTrims;

    // Each lane's loudness envelope (seconds from the file's start), in media-list order; none
    // while the file's loudness is not measured yet.
    std::vector<std::optional<QList<AmplitudeSample>>> laneEnvelopes;

    // Timeline seconds of every word's start, sorted: part of the edit session's word snapshot.
    std::shared_ptr<const std::vector<double>> sortedWordStarts;

    // The shared parts, empty while the scene is not built.
    const std::vector<Gap> &gaps() const;
    const std::vector<double> &gapStarts() const;
    const std::vector<double> &gapMaxEnds() const;
    const std::vector<double> &wordStarts() const;
};

// Builds the scenes of one state object, keeping between builds what depends only on the media
// and the pauses: every pause bar's place in timeline order, keyed on the media list (its shared
// data) and the pauses' revision. The words' starts come from the edit session's word snapshot.
// A build after a change of the cuts alone reads the effective cuts and each bar's trim again and
// reuses the rest, so an edit's rebuild does not walk the words. Main thread.
class TimelineSceneBuilder
{
public:
    // What buildTimelineScene() returns for the same state.
    TimelineScene build(VelloraViewModel &model, EditSession &edits);

private:
    struct GapBars
    {
        QList<MediaFile> mediaFiles;
        quint64 gapsRevision = 0;
        std::shared_ptr<const TimelineScene::GapBars> bars;
    };
    std::optional<GapBars> m_gapBars;
};

// Reads the state object's files, the edit's effective cuts (buffered; from its cache while the
// cuts are unchanged), loudness envelopes, gaps with their trims (one index over the cut regions
// for all of them) and words.
TimelineScene buildTimelineScene(VelloraViewModel &model, EditSession &edits);

} // namespace vellora
