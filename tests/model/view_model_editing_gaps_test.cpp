// Gaps, gap cuts and trims, and the drag of effective-cut edges.

#include "editing_fixture.h"
#include "model/cut_editing.h"
#include "model/edit_session.h"
#include "model/media_facts.h"
#include "project/project_store.h"
#include "support/log_capture.h"
#include "support/media_factory.h"

#include <QRandomGenerator>
#include <QTemporaryDir>

namespace vellora::test {
namespace {

using namespace std::chrono_literals;

// Groups the tests of gap detection, gap cuts and gap trims; it adds nothing to EditingTest.
class Gaps : public EditingTest
{};

TEST_F(Gaps, DetectionStoresOneListPerFile)
{
    LogCapture log;
    lay({sixWords()});
    const QUuid file = media[0].id;
    // Six separate words give 1 gap before the first word, 5 between them and 1 trailing gap up to
    // the file's end: 7.
    ASSERT_EQ(model->transcripts().gapRegions().value(file).size(), 7);
    // The log names the file by its id without braces, together with the number of words it got.
    EXPECT_TRUE(log.texts("com.vellora.app.app")
                    .contains(QStringLiteral("detectGaps called for fileId: %1 with 6 words")
                                  .arg(file.toString(QUuid::WithoutBraces))));
    EXPECT_TRUE(log.contains("Detected 7 gaps for file"));

    // No words: the file keeps an entry, empty.
    model->editSession().document().detectGaps(file, {});
    // The file had 7 gaps before, so detection without words replaces the old list with an empty
    // one rather than leaving it.
    EXPECT_TRUE(model->transcripts().gapRegions().contains(file));
    EXPECT_TRUE(model->transcripts().gapRegions().value(file).isEmpty());
    EXPECT_TRUE(log.contains("No words to detect gaps for"));

    // A file that is not in the media list gets no trailing gap.
    const QUuid stranger = QUuid::createUuid();
    model->editSession().document().detectGaps(stranger, {{QUuid::createUuid(), "w", 0.5, 1.0}});
    ASSERT_EQ(model->transcripts().gapRegions().value(stranger).size(), 1);
    // With no duration known for the file there is nothing to close a trailing gap with, so only
    // the gap before the word remains, ending at the word's start, 0.5.
    EXPECT_DOUBLE_EQ(model->transcripts().gapRegions().value(stranger)[0].endTime, 0.5);
}

TEST_F(Gaps, ContextAndRangeAreOnTheTimeline)
{
    lay({sixWords(), {3, {{0.5, 1.0}, {1.2, 2.0}}}});
    const QUuid gap = gapAt(1, 1.0);
    const auto context = model->editSession().document().gapContext(gap);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->fileIndex, 1);
    // The offset is the first file's 10 s, so the gap's file-relative 1.0 to 1.2 becomes 11.0 to
    // 11.2 on the timeline.
    EXPECT_DOUBLE_EQ(context->fileOffset, 10);
    const auto range = model->editSession().document().gapAbsoluteRange(gap);
    ASSERT_TRUE(range);
    EXPECT_DOUBLE_EQ(range->start, 11.0);
    EXPECT_DOUBLE_EQ(range->end, 11.2);
    EXPECT_FALSE(model->editSession().document().gapAbsoluteRange(QUuid::createUuid()));

    // Once the second file has left the media list, its gap no longer resolves: context and trim
    // lookups both answer empty.
    model->mediaLibrary().setMediaFiles({media[0]});
    EXPECT_FALSE(model->editSession().document().gapContext(gap));
    EXPECT_FALSE(model->editSession().document().gapTrimRegion(gap));
}

TEST_F(Gaps, ToggleAddsOrRemovesTheGapsRegionAsOneUndoStep)
{
    lay({sixWords()});
    const QUuid gap = gapAt(0, 2.2);
    // Toggling gap cuts must post no transcript-cut notification; the count is checked after both
    // toggles.
    QSignalSpy posted(&bus, &NotificationBus::transcriptCutsChanged);
    model->editSession().document().setAiEditRegions({region(5, 6, "Tangent")});

    model->editSession().document().toggleGapCut(gap);
    // The gap 2.2 to 2.5 becomes a gap-cut region, and the list comes back ordered by start, ahead
    // of the Tangent cut set earlier.
    EXPECT_EQ(cuts(), (std::vector<Cut>{{2.2, 2.5, kGap}, {5, 6, "Tangent"}})); // sorted
    EXPECT_EQ(model->editSession().document().cutsUndoManager().undoText(), "Gap Cut");
    EXPECT_TRUE(model->project().hasUnsavedChanges());
    model->editSession().document().toggleGapCut(gap);
    EXPECT_EQ(cuts(), (std::vector<Cut>{{5, 6, "Tangent"}}));
    // Adding and removing are separate undo steps, so two toggles leave two steps, each labelled
    // "Gap Cut".
    EXPECT_EQ(model->editSession().document().cutsUndoManager().count(), 2);
    EXPECT_EQ(model->editSession().document().cutsUndoManager().undoText(), "Gap Cut");
    EXPECT_EQ(posted.count(), 0);

    // A region of any reason lying on the gap within 0.01 s counts as the gap's cut.
    model->editSession().document().setAiEditRegions({region(2.205, 2.495, "Tangent")});
    // Both edges of the Tangent region lie within 0.01 s of the gap's 2.2 to 2.5, so the toggle
    // removes that region instead of adding a gap cut.
    model->editSession().document().toggleGapCut(gap);
    EXPECT_TRUE(model->cuts().aiEditRegions().isEmpty());

    // An unknown gap changes nothing and records nothing.
    model->editSession().document().toggleGapCut(QUuid::createUuid());
    // The count stays at 3, the two earlier toggles plus the removal, so an unknown gap pushes no
    // step.
    EXPECT_EQ(model->editSession().document().cutsUndoManager().count(), 3);

    model->editSession().document().cutsUndoManager().undo();
    // Undoing the removal brings the Tangent region back with its own reason and edges.
    EXPECT_EQ(cuts(), (std::vector<Cut>{{2.205, 2.495, "Tangent"}}));
}

TEST_F(Gaps, ToggleMatchesTheSameWayWhateverTheFilesOffset)
{
    // A region 0.01 s off the gap is not the gap's cut: the toggle adds one beside it. In
    // binary floating point 5 + 12.01 - 17 is below 0.01 and 100 + 12.01 - 112 above it.
    for (const double offset : {5.0, 100.0}) {
        SCOPED_TRACE(offset);
        // The first file of `offset` seconds has no words; it only shifts the second file's gap
        // from 12 to 13 so that it runs from offset + 12 to offset + 13.
        lay({{offset, {}}, {20, {{11.0, 12.0}, {13.0, 14.0}}}});
        const RepetitionRegion near = region(offset + 12.01, offset + 13.0, "Tangent");
        model->editSession().document().setAiEditRegions({near});
        model->editSession().document().toggleGapCut(gapAt(1, 12.0));
        // For both offsets the near region stays and a gap cut is added beside it, so the match
        // must not depend on where the file sits on the timeline.
        EXPECT_EQ(cuts(), (std::vector<Cut>{{offset + 12.0, offset + 13.0, kGap},
                                            {near.startTime, near.endTime, "Tangent"}}));
    }
}

TEST_F(Gaps, TrimRegionIsAManualGapRegionWithinTheGap)
{
    lay({sixWords()});
    const QUuid gap = gapAt(0, 4.5); // 4.5 - 8.0
    struct LookupCase
    {
        RepetitionRegion region;
        bool found;
    };
    // A reason of either manual gap kind matches, and edges 0.01 s outside the gap (4.49 to 8.01)
    // still match; 0.03 s outside (4.47) does not, and a Tangent region lying exactly on the gap
    // does not either.
    for (const LookupCase &c : {LookupCase{region(4.49, 8.01, "Manual Gap Cut"), true},
                                LookupCase{region(5, 6, "Manual gap trim"), true},
                                LookupCase{region(4.47, 8.0, "Manual gap trim"), false},
                                LookupCase{region(4.5, 8.0, "Tangent"), false}}) {
        // The manual gap cut at 1 to 2 lies outside this gap and must never be returned in place
        // of the case's region.
        model->editSession().document().setAiEditRegions(
            {region(1, 2, "Manual gap cut"), c.region});
        const auto found = model->editSession().document().gapTrimRegion(gap);
        EXPECT_EQ(found.has_value(), c.found)
            << c.region.startTime << " " << qPrintable(c.region.reason);
        if (found) {
            EXPECT_EQ(*found, c.region);
        }
    }
}

TEST_F(Gaps, TrimIndexAnswersAsTheLookupForEveryGap)
{
    // Two files, the second behind the first, with trims, gap cuts and other cuts scattered
    // around their gaps.
    lay({sixWords(), sixWords()});
    QRandomGenerator random(11);
    // The two manual gap reasons are mixed with others, so both matches and misses come up.
    const char *reasons[] = {"Manual gap trim", "Manual Gap Cut", "Manual cut", "Tangent"};
    QList<RepetitionRegion> regions;
    for (int i = 0; i < 200; ++i) {
        // Starts are spread over 0 to 20 s, which covers the gaps of both 10 s files.
        const double start = random.bounded(20.0);
        regions.append(region(start, start + random.bounded(1.0), reasons[random.bounded(4)]));
    }
    model->editSession().document().setAiEditRegions(regions);
    // Built once from the whole list, the index is then queried for each gap by its timeline range
    // and must give the same answer as the per-gap lookup.
    const GapTrimIndex index(model->cuts().aiEditRegions());
    int found = 0;
    for (const auto &gaps : model->transcripts().gapRegions()) {
        for (const GapRegion &gap : gaps) {
            const auto range = model->editSession().document().gapAbsoluteRange(gap.id);
            ASSERT_TRUE(range);
            const auto expected = model->editSession().document().gapTrimRegion(gap.id);
            EXPECT_EQ(index.trimFor(range->start, range->end), expected) << range->start;
            found += expected ? 1 : 0;
        }
    }
    // Makes sure the random regions match some gaps, so the comparison is not carried by empty
    // answers alone.
    EXPECT_GT(found, 3);
}

TEST_F(Gaps, TrimDragsCreateMoveAndRemoveTheRegion)
{
    struct Step
    {
        CutEdgePosition edge;
        double to;
        std::optional<std::pair<double, double>> trim; // timeline seconds; none: no region
    };
    struct TrimCase
    {
        const char *name;
        std::vector<Layout> layout;
        double gapStart; // file-relative, in the last file
        std::vector<Step> steps;
    };
    const auto S = CutEdgePosition::Start;
    const auto E = CutEdgePosition::End;
    const Layout small{3, {{0.5, 1.0}, {1.2, 2.0}}}; // trailing gap 2.0 - 3.0
    // Each case's steps act in turn on the same gap, each starting from the region the previous
    // step left. A start dragged past the gap's end stops 0.02 s before it (3.5 becomes 2.98), and
    // an end dragged past the gap's end stops at it.
    const std::vector<TrimCase> cases{
        {"first file",
         {small},
         2.0,
         {{S, 2.4, {{2.4, 3.0}}}, {S, 3.5, {{2.98, 3.0}}}, {E, 3.7, {{2.98, 3.0}}}}},
        // The same gesture keeps the trim here too, although 13.0 - 12.98 < 0.02 in doubles.
        {"second file behind a 10 s file",
         {{10, {}}, small},
         2.0,
         {{S, 12.4, {{12.4, 13.0}}}, {S, 13.5, {{12.98, 13.0}}}}},
        {"end edge stops at the gap's end and 0.02 after the start",
         {small},
         2.0,
         {{E, 2.6, {{2.0, 2.6}}}, {E, 3.7, {{2.0, 3.0}}}, {E, 1.0, {{2.0, 2.02}}}}},
        {"a gap narrower than 0.02 s keeps no trim",
         {{2, {{0.5, 1.0}, {1.01, 2.0}}}},
         1.0,
         {{S, 1.0, std::nullopt}, {E, 0.5, std::nullopt}}},
    };

    for (const TrimCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new model for each case, so regions, undo steps and the unsaved flag from the previous
        // case do not carry over.
        makeModel(10min);
        lay(c.layout);
        const QUuid gap = gapAt(static_cast<int>(c.layout.size()) - 1, c.gapStart);
        // An unrelated cut that the trim must leave alone; the region count is 2 while a trim
        // exists and 1 when there is none.
        model->editSession().document().setAiEditRegions({region(0.1, 0.2, "Tangent")});
        const QList<RepetitionRegion> initial = model->cuts().aiEditRegions();
        for (const Step &step : c.steps) {
            // The last argument false makes this a live step of the drag.
            model->editSession().document().adjustGapTrimEdge(gap, step.edge, step.to, false);
            const auto trim = model->editSession().document().gapTrimRegion(gap);
            ASSERT_EQ(trim.has_value(), step.trim.has_value()) << step.to;
            if (trim) {
                EXPECT_NEAR(trim->startTime, step.trim->first, 1e-9) << step.to;
                EXPECT_NEAR(trim->endTime, step.trim->second, 1e-9) << step.to;
                EXPECT_EQ(trim->reason, kTrim);
            }
            // The count never goes above 2, so a step moves the existing trim rather than adding
            // another one.
            EXPECT_EQ(model->cuts().aiEditRegions().size(), trim ? 2 : 1);
        }
        // Live steps neither mark the project unsaved nor record undo; the commit records the
        // drag as one step, which marks it, when it changed anything.
        EXPECT_FALSE(model->project().hasUnsavedChanges());
        EXPECT_EQ(model->editSession().document().cutsUndoManager().count(), 0);
        // The commit repeats the final position with true, ending the drag.
        model->editSession().document().adjustGapTrimEdge(gap, c.steps.back().edge,
                                                          c.steps.back().to, true);
        // In the narrow-gap case no trim was ever created, so the commit changes nothing and must
        // record nothing.
        const bool changed = model->cuts().aiEditRegions() != initial;
        EXPECT_EQ(model->project().hasUnsavedChanges(), changed);
        EXPECT_EQ(model->editSession().document().cutsUndoManager().count(), changed ? 1 : 0);
        if (changed) {
            model->editSession().document().cutsUndoManager().undo();
            // A single undo takes the whole drag back to the regions it began with.
            EXPECT_EQ(model->cuts().aiEditRegions(), initial);
        }
    }
}

TEST_F(Gaps, MovingAGapCutsEdgeKeepsItsReason)
{
    lay({sixWords()});
    const QUuid gap = gapAt(0, 4.5);
    model->editSession().document().toggleGapCut(gap);
    const QUuid id = model->cuts().aiEditRegions()[0].id;
    // The end moves from 8.0 to 6.0, inside the gap; the region keeps both its gap-cut reason and
    // its id.
    model->editSession().document().adjustGapTrimEdge(gap, CutEdgePosition::End, 6.0, true);
    EXPECT_EQ(cuts(), (std::vector<Cut>{{4.5, 6.0, kGap}}));
    EXPECT_EQ(model->cuts().aiEditRegions()[0].id, id);
    // An unknown gap: nothing happens.
    model->editSession().document().adjustGapTrimEdge(QUuid::createUuid(), CutEdgePosition::End,
                                                      6.0, true);
    EXPECT_EQ(model->cuts().aiEditRegions().size(), 1);
}

class CutEdges : public EditingTest
{
protected:
    // The effective cut whose id is `id` must exist after a read of the buffered cuts.
    void refresh() { model->editSession().tables().getEffectiveCutRegions(true); }
    // Looks the region up by id in the current list. When it is missing, it records a failure and
    // returns a default region, so the test goes on.
    RepetitionRegion regionById(const QUuid &id) const
    {
        for (const RepetitionRegion &r : model->cuts().aiEditRegions()) {
            if (r.id == id)
                return r;
        }
        ADD_FAILURE() << "region gone";
        return {};
    }
};

TEST_F(CutEdges, DragsMapToTheSourceRegionWithoutTheBuffer)
{
    struct DragCase
    {
        const char *name;
        qint64 before;
        qint64 after;
        CutEdgePosition edge;
        double to;
        std::pair<double, double> region;
    };
    const auto S = CutEdgePosition::Start;
    const auto E = CutEdgePosition::End;
    const double frame = 1.0 / 30; // media without video count as 30 frames per second
    // Three frames at 30 per second are 0.1 s of padding, so the source edge is the dragged
    // position less the padding (12 becomes 11.9, 4 becomes 4.1). Positions are first clamped to
    // the timeline, 0 to 20, and an edge crossing the other one keeps a cut one frame wide.
    const std::vector<DragCase> cases{
        {"end, after-buffer 3 frames", 0, 3, E, 12.0, {5, 11.9}},
        {"start, before-buffer 3 frames", 3, 0, S, 4.0, {4.1, 10}},
        {"end past the timeline", 0, 3, E, 25, {5, 19.9}},
        {"start below 0", 3, 0, S, -5, {0.1, 10}},
        {"end before the cut's start keeps one frame", 0, 3, E, 1, {5, 5 + frame}},
        {"start past the cut's end keeps one frame", 0, 0, S, 15, {10 - frame, 10}},
        {"no buffer", 0, 0, E, 7, {5, 7}},
    };
    // A single 20 s file without words.
    lay({{20, {}}});
    for (const DragCase &c : cases) {
        SCOPED_TRACE(c.name);
        model->editSession().document().setCutBufferFramesBefore(c.before);
        model->editSession().document().setCutBufferFramesAfter(c.after);
        const RepetitionRegion cut = region(5, 10);
        model->editSession().document().setAiEditRegions({cut});
        // The padding's steps are the set-up, saved: only the drag counts.
        model->editSession().document().markSaved();
        // The effective cut carrying the region's id must exist before the drag looks it up.
        refresh();
        model->editSession().document().adjustCutEdge(cut.id, c.edge, c.to, false);
        const RepetitionRegion moved = regionById(cut.id);
        EXPECT_NEAR(moved.startTime, c.region.first, 1e-9);
        EXPECT_NEAR(moved.endTime, c.region.second, 1e-9);
        EXPECT_EQ(moved.reason, cut.reason);
    }
    // Every drag here was live and none was committed, so the project stays saved and the undo
    // stack stays clean.
    EXPECT_FALSE(model->project().hasUnsavedChanges());
    EXPECT_TRUE(model->editSession().document().cutsUndoManager().isClean());
}

TEST_F(CutEdges, TinyMovesWriteNothingAndTheCommitMarksTheProject)
{
    lay({{20, {}}});
    const RepetitionRegion cut = region(5, 10);
    model->editSession().document().setAiEditRegions({cut});
    refresh();
    const quint64 version = model->cuts().cutRegionCacheVersion();
    // A move of 0.00005 s writes nothing: the region is unchanged and the cache version is not
    // bumped.
    model->editSession().document().adjustCutEdge(cut.id, CutEdgePosition::End, 10.00005, false);
    EXPECT_EQ(model->cuts().cutRegionCacheVersion(), version);
    EXPECT_EQ(model->cuts().aiEditRegions()[0], cut);

    model->editSession().document().adjustCutEdge(cut.id, CutEdgePosition::End, 12, false);
    EXPECT_FALSE(model->project().hasUnsavedChanges());
    // The committing call at the position already reached writes nothing new but marks the
    // project and updates the edited duration before it returns.
    model->editSession().document().adjustCutEdge(cut.id, CutEdgePosition::End, 12, true);
    EXPECT_TRUE(model->project().hasUnsavedChanges());
    // The cut now runs from 5 to 12, and 20 - 7 = 13 s are left.
    EXPECT_DOUBLE_EQ(model->media().editedDuration(), 13);
    // The drag is one step back to where it began.
    ASSERT_EQ(model->editSession().document().cutsUndoManager().count(), 1);
    model->editSession().document().cutsUndoManager().undo();
    EXPECT_EQ(model->cuts().aiEditRegions(), QList<RepetitionRegion>{cut});
    // Redo restores the 5 to 12 cut, so the remaining checks start from the committed drag.
    model->editSession().document().cutsUndoManager().redo();

    // Unknown ids and cuts made only of silences: nothing, not even on commit.
    model->projectStore().setHasUnsavedChanges(false);
    // A cut made only of this silence has no editable region behind it, so dragging it by the
    // silence's id changes nothing, even with a commit.
    model->editSession().document().setSilenceRegions({SilenceRegion{QUuid::createUuid(), 15, 16}});
    refresh();
    const QList<RepetitionRegion> before = model->cuts().aiEditRegions();
    model->editSession().document().adjustCutEdge(model->cuts().silenceRegions()[0].id,
                                                  CutEdgePosition::End, 17, true);
    model->editSession().document().adjustCutEdge(QUuid::createUuid(), CutEdgePosition::Start, 1,
                                                  true);
    EXPECT_EQ(model->cuts().aiEditRegions(), before);
    EXPECT_FALSE(model->project().hasUnsavedChanges());
}

TEST_F(CutEdges, MergedCutsEditTheirFirstAndLastSource)
{
    lay({{20, {}}});
    // The 0 to 10 cut and the 2 to 5 cut inside it merge into one effective cut under the first
    // id, and their sources are listed in merge order.
    const RepetitionRegion a = region(0, 10);
    const RepetitionRegion b = region(2, 5);
    model->editSession().document().setAiEditRegions({a, b});
    refresh();
    ASSERT_EQ(model->editSession().tables().effectiveCuts(true)->infos.value(a.id).sourceRegionIDs,
              (QList<QUuid>{a.id, b.id}));

    // The end edge edits the region merged last: inward, A still holds the effective end.
    model->editSession().document().adjustCutEdge(a.id, CutEdgePosition::End, 8, false);
    // The end moves on the region merged last, so b's 5 becomes 8.
    EXPECT_DOUBLE_EQ(regionById(b.id).endTime, 8);
    EXPECT_EQ(regionById(a.id), a);
    // The effective end stays at 10 because a still reaches there.
    EXPECT_DOUBLE_EQ(model->editSession().tables().getEffectiveCutRegions(true)[0].endTime, 10);
    model->editSession().document().adjustCutEdge(a.id, CutEdgePosition::End, 12, false);
    // At 12, b now passes a's end, so the effective end follows it.
    EXPECT_DOUBLE_EQ(model->editSession().tables().getEffectiveCutRegions(true)[0].endTime, 12);

    // The start edge edits the leading region.
    model->editSession().document().adjustCutEdge(a.id, CutEdgePosition::Start, 1, true);
    // The start edge moves a, the leading source; b's start stays at 2.
    EXPECT_DOUBLE_EQ(regionById(a.id).startTime, 1);
    EXPECT_DOUBLE_EQ(regionById(b.id).startTime, 2);
}

TEST_F(CutEdges, AStartEdgeDraggedAcrossAnEarlierCutKeepsMovingItsRegion)
{
    lay({{20, {}}});
    const RepetitionRegion earlier = region(2, 4);
    const RepetitionRegion dragged = region(6, 10);
    model->editSession().document().setAiEditRegions({earlier, dragged});
    refresh();

    // The view keeps the id it drew the cut with for the whole drag, although the merge with
    // the earlier cut goes by the earlier cut's id.
    model->editSession().document().adjustCutEdge(dragged.id, CutEdgePosition::Start, 3, false);
    // At 3 the dragged cut overlaps the earlier 2 to 4 cut, and the merged cut is keyed by the
    // earlier cut's id from then on.
    EXPECT_DOUBLE_EQ(regionById(dragged.id).startTime, 3);
    refresh();
    ASSERT_FALSE(model->editSession().tables().effectiveCuts(true)->infos.contains(dragged.id));
    // The dragged id no longer names an effective cut, yet the step still moves the dragged
    // region.
    model->editSession().document().adjustCutEdge(dragged.id, CutEdgePosition::Start, 1, false);
    EXPECT_DOUBLE_EQ(regionById(dragged.id).startTime, 1);
    EXPECT_FALSE(model->project().hasUnsavedChanges());
    // Released inside the earlier cut, which leads the merge again.
    model->editSession().document().adjustCutEdge(dragged.id, CutEdgePosition::Start, 3.5, true);
    EXPECT_DOUBLE_EQ(regionById(dragged.id).startTime, 3.5);
    EXPECT_EQ(regionById(earlier.id), earlier);
    EXPECT_TRUE(model->project().hasUnsavedChanges());
    // The merged cut runs from 2 to 10, and 20 - 8 = 12 s are left.
    EXPECT_DOUBLE_EQ(model->media().editedDuration(), 20 - 8);
    ASSERT_EQ(model->editSession().document().cutsUndoManager().count(), 1);
    model->editSession().document().cutsUndoManager().undo();
    // One undo restores both regions as they were before the drag.
    EXPECT_EQ(model->cuts().aiEditRegions(), (QList<RepetitionRegion>{earlier, dragged}));
}

TEST_F(CutEdges, ACutLedByAShortKeepStaysDraggable)
{
    lay({{20, {}}});
    const RepetitionRegion cut = region(0.2, 3);
    model->editSession().document().setAiEditRegions({cut});
    model->editSession().document().setMinKeepDuration(0.5);
    const QList<RepetitionRegion> effective =
        model->editSession().tables().getEffectiveCutRegions(true);
    ASSERT_EQ(effective.size(), 1);
    // With a minimum keep of 0.5 s, the effective cut carries an id other than its source
    // region's.
    const QUuid id = effective[0].id;
    ASSERT_NE(id, cut.id);

    // Every live step recomputes the cuts; the id must survive for the next one.
    model->editSession().document().adjustCutEdge(id, CutEdgePosition::End, 4, false);
    // Dragging by the effective id moves the source region's end from 3 to 4.
    EXPECT_DOUBLE_EQ(regionById(cut.id).endTime, 4);
    refresh();
    model->editSession().document().adjustCutEdge(id, CutEdgePosition::End, 5, true);
    // After the recomputation the same effective id still reaches the source region, and the
    // commit marks the project.
    EXPECT_DOUBLE_EQ(regionById(cut.id).endTime, 5);
    EXPECT_TRUE(model->project().hasUnsavedChanges());
}

TEST_F(CutEdges, AFrameRateOfOneOrLessStepsByOneSecond)
{
    QTemporaryDir dir;
    const QString video = makeVideo(dir.filePath("slow.mp4"), 2, "1");
    ASSERT_FALSE(video.isEmpty());
    model->mediaLibrary().setMediaFiles({{QUuid::createUuid(),
                                          QUrl::fromLocalFile(video),
                                          "slow.mp4",
                                          20,
                                          true,
                                          {},
                                          probeMediaFacts(QUrl::fromLocalFile(video))}});
    // The clip made for this test runs at one frame per second, so one frame is one second here.
    ASSERT_DOUBLE_EQ(model->editSession().tables().projectFrameRate(), 1);
    const RepetitionRegion cut = region(5, 10);
    model->editSession().document().setAiEditRegions({cut});
    refresh();
    model->editSession().document().adjustCutEdge(cut.id, CutEdgePosition::End, 2, false);
    // Dragging the end to 2, before the start, keeps one frame: 5 + 1 = 6.
    EXPECT_DOUBLE_EQ(regionById(cut.id).endTime, 6);
}

} // namespace
} // namespace vellora::test
