// Word-cut batches, their debounce, word context and the selection toggle.

#include "editing_fixture.h"
#include "model/edit_session.h"
#include "project/transcript_report.h"

namespace vellora::test {
namespace {

using namespace std::chrono_literals;

using WordRef = std::pair<int, int>; // file, word index

struct BatchCase
{
    const char *name;
    std::vector<EditingTest::Layout> layout;
    QList<RepetitionRegion> initial;
    std::vector<std::tuple<int, int, bool>> batch; // file, word index, cut
    std::vector<Cut> expected;
    const char *undoName; // nullptr: no step
    std::vector<WordRef> changed;
};

class WordCutBatch : public EditingTest
{};

TEST_F(WordCutBatch, AppliesTheRulesOfRunsSubtractionAndGaps)
{
    const auto r = [](double s, double e, const char *reason = "Tangent") {
        return region(s, e, reason);
    };
    const Layout oneFile = sixWords();
    const Layout second{3, {{0.5, 1.0}, {1.2, 2.0}}};
    const std::vector<BatchCase> cases{
        {"cutting a word between kept words also cuts the gaps beside it",
         {oneFile},
         {},
         {{0, 2, true}},
         {{2.2, 2.5, kGap}, {2.5, 3.0, kCut}, {3.0, 3.2, kGap}},
         "Cut Word",
         {{0, 2}}},
        {"restoring it removes the gap cuts again",
         {oneFile},
         {r(2.2, 2.5, "Manual gap cut"), r(2.5, 3.0, "Manual cut"), r(3.0, 3.2, "Manual gap cut")},
         {{0, 2, false}},
         {},
         "Cut Word",
         {{0, 2}}},
        {"the gap rule removes a region standing for a kept gap whatever its reason",
         {oneFile},
         {r(2.5, 3.0, "Manual cut"), r(2.2, 2.5), r(3.0, 3.2, "Manual gap cut")},
         {{0, 2, false}},
         {},
         "Cut Word",
         {{0, 2}}},
        // The Delete of a selection: one cut, and the gaps beside it; the gaps inside it are
        // cut already and are not stored again, so the scissors count 3, not 5.
        {"three consecutive words become one region, cut with the gaps beside it",
         {oneFile},
         {},
         {{0, 1, true}, {0, 2, true}, {0, 3, true}},
         {{1.5, 1.7, kGap}, {1.7, 3.8, kCut}, {3.8, 4.0, kGap}},
         "Edit Cuts",
         {{0, 1}, {0, 2}, {0, 3}}},
        {"an untouched word between two cut words makes two runs",
         {oneFile},
         {},
         {{0, 1, true}, {0, 3, true}},
         {{1.5, 1.7, kGap},
          {1.7, 2.2, kCut},
          {2.2, 2.5, kGap},
          {3.0, 3.2, kGap},
          {3.2, 3.8, kCut},
          {3.8, 4.0, kGap}},
         "Edit Cuts",
         {{0, 1}, {0, 3}}},
        {"an already cut word targeted with them joins the run and is covered anew",
         {oneFile},
         {r(2.5, 3.0)},
         {{0, 1, true}, {0, 2, true}, {0, 3, true}},
         {{1.5, 1.7, kGap}, {1.7, 3.8, kCut}, {3.8, 4.0, kGap}},
         "Edit Cuts",
         {{0, 1}, {0, 3}}},
        {"a batch that repeats the current state records and posts nothing",
         {oneFile},
         {r(2.5, 3.0)},
         {{0, 2, true}, {0, 3, false}},
         {{2.5, 3.0, "Tangent"}},
         nullptr,
         {}},
        {"restoring the first word of the timeline clears from 0",
         {oneFile},
         {r(0, 2.2)},
         {{0, 0, false}},
         {{1.5, 2.2, "Tangent"}},
         "Cut Word",
         {{0, 0}}},
        {"restoring the last word of the timeline clears to the end",
         {oneFile},
         {r(7.0, 10.0)},
         {{0, 5, false}},
         {{7.0, 8.0, "Tangent"}},
         "Cut Word",
         {{0, 5}}},
        {"restoring a word inside one long region splits it; both gaps stay cut in its pieces",
         {oneFile},
         {r(1.0, 4.5)},
         {{0, 2, false}},
         {{1.0, 2.5, "Tangent"}, {3.0, 4.5, "Tangent"}},
         "Cut Word",
         {{0, 2}}},
        {"a region already lying on a gap is not duplicated by the gap rule",
         {oneFile},
         {r(2.21, 2.49)},
         {{0, 2, true}},
         {{2.21, 2.49, "Tangent"}, {2.5, 3.0, kCut}, {3.0, 3.2, kGap}},
         "Cut Word",
         {{0, 2}}},
        {"first and last transcribed words reach across untranscribed files",
         {{5, {}}, oneFile, {4, {}}},
         {r(0, 7.0), r(12.0, 19.0)},
         {{1, 0, false}, {1, 5, false}},
         {{6.5, 7.0, "Tangent"}, {12.0, 13.0, "Tangent"}},
         "Edit Cuts",
         {{1, 0}, {1, 5}}},
        {"the last word of one file and the first of the next make one run",
         {oneFile, second},
         {},
         {{0, 5, true}, {1, 0, true}},
         {{4.5, 8.0, kGap}, {8.0, 11.0, kCut}, {11.0, 11.2, kGap}},
         "Edit Cuts",
         {{0, 5}, {1, 0}}},
        {"ids that no loaded word has are skipped",
         {oneFile},
         {},
         {{-1, 0, true}},
         {},
         nullptr,
         {}},
    };

    for (const BatchCase &c : cases) {
        SCOPED_TRACE(c.name);
        makeModel(std::chrono::minutes(10));
        lay(c.layout);
        model->editSession().document().setAiEditRegions(c.initial);
        QSignalSpy posted(&bus, &NotificationBus::transcriptCutsChanged);

        QHash<QUuid, bool> batch;
        for (const auto &[file, index, cut] : c.batch)
            batch.insert(file < 0 ? QUuid::createUuid() : word(file, index), cut);
        commit(batch);

        EXPECT_EQ(cuts(), c.expected);
        if (!c.undoName) {
            EXPECT_EQ(model->editSession().document().cutsUndoManager().count(), 0);
            EXPECT_EQ(posted.count(), 0);
            EXPECT_FALSE(model->project().hasUnsavedChanges());
            continue;
        }
        EXPECT_EQ(model->editSession().document().cutsUndoManager().count(), 1);
        EXPECT_EQ(model->editSession().document().cutsUndoManager().undoText(), c.undoName);
        EXPECT_TRUE(model->project().hasUnsavedChanges());
        ASSERT_EQ(posted.count(), 1);
        QList<QUuid> expectedIds;
        for (const auto &[file, index] : c.changed)
            expectedIds.append(word(file, index));
        EXPECT_EQ(posted[0][0].value<std::optional<QList<QUuid>>>(), expectedIds);

        // One undo restores the lists as they were before the batch.
        model->editSession().document().cutsUndoManager().undo();
        EXPECT_EQ(model->cuts().aiEditRegions(), c.initial);
    }
}

TEST_F(WordCutBatch, PiecesKeepOrRenewIdsAndSilencesGiveWay)
{
    lay({sixWords()});
    const RepetitionRegion long_ = region(1.0, 4.5, "Tangent", 0.8);
    const SilenceRegion silence{QUuid::createUuid(), 2.3, 2.9};
    const SilenceRegion other{QUuid::createUuid(), 5.0, 7.0};
    model->editSession().document().setAiEditRegions({long_});
    model->editSession().document().setSilenceRegions({silence, other});

    commit({{word(0, 2), false}});
    const QList<RepetitionRegion> &regions = model->cuts().aiEditRegions();
    ASSERT_EQ(regions.size(), 2);
    EXPECT_EQ(regions[0].id, long_.id); // the left piece keeps the id
    EXPECT_NE(regions[1].id, long_.id);
    for (int i : {0, 1}) {
        EXPECT_EQ(regions[i].reason, "Tangent");
        EXPECT_EQ(regions[i].confidence, 0.8);
    }
    // The restored span takes its part of the silence; the silence piece gets a new id.
    ASSERT_EQ(model->cuts().silenceRegions().size(), 2);
    EXPECT_DOUBLE_EQ(model->cuts().silenceRegions()[0].startTime, 2.3);
    EXPECT_DOUBLE_EQ(model->cuts().silenceRegions()[0].endTime, 2.5);
    EXPECT_NE(model->cuts().silenceRegions()[0].id, silence.id);
    EXPECT_EQ(model->cuts().silenceRegions()[1], other);

    // Cutting a word replaces the silence under it by the word cut.
    model->editSession().document().setSilenceRegions(
        {SilenceRegion{QUuid::createUuid(), 8.1, 8.9}});
    commit({{word(0, 5), true}});
    EXPECT_TRUE(model->cuts().silenceRegions().isEmpty());
}

TEST_F(WordCutBatch, WordStateIgnoresRegionsThatBarelyTouchIt)
{
    lay({{10, {{1.0, 1.5}}}, sixWords()});
    const QUuid first = media[0].id;
    model->editSession().document().setAiEditRegions({region(0, 1.004)});
    EXPECT_FALSE(model->editSession().document().isWordCurrentlyCut(word(0, 0), first, 0));
    model->editSession().document().setAiEditRegions({region(0, 1.006)});
    EXPECT_TRUE(model->editSession().document().isWordCurrentlyCut(word(0, 0), first, 0));
    // The offset places the word on the timeline; a word of another file is not found.
    EXPECT_FALSE(model->editSession().document().isWordCurrentlyCut(word(0, 0), first, 10));
    EXPECT_FALSE(model->editSession().document().isWordCurrentlyCut(word(1, 0), first, 0));
    // Silences do not cut words.
    model->editSession().document().setAiEditRegions({});
    model->editSession().document().setSilenceRegions({SilenceRegion{QUuid::createUuid(), 0, 2}});
    EXPECT_FALSE(model->editSession().document().isWordCurrentlyCut(word(0, 0), first, 0));
}

TEST_F(WordCutBatch, DebounceCollectsOneBatchAndTheLastTargetWins)
{
    makeModel(30ms);
    lay({sixWords()});
    QSignalSpy posted(&bus, &NotificationBus::transcriptCutsChanged);

    model->editSession().wordCuts().enqueue({{word(0, 2), true}});
    model->editSession().wordCuts().enqueue({{word(0, 2), false}, {word(0, 3), true}});
    model->editSession().wordCuts().enqueue({});          // only postpones
    EXPECT_TRUE(model->cuts().aiEditRegions().isEmpty()); // nothing before the delay

    ASSERT_TRUE(waitUntil([&] { return posted.count() > 0; }));
    EXPECT_EQ(cuts(), (std::vector<Cut>{{3.0, 3.2, kGap}, {3.2, 3.8, kCut}, {3.8, 4.0, kGap}}));
    EXPECT_EQ(model->editSession().document().cutsUndoManager().count(), 1);
    EXPECT_EQ(model->editSession().document().cutsUndoManager().undoText(), "Cut Word");

    // An empty request with nothing pending applies nothing.
    model->editSession().wordCuts().enqueue({});
    ASSERT_TRUE(waitPastTimers(30ms));
    EXPECT_EQ(posted.count(), 1);
    EXPECT_EQ(model->editSession().document().cutsUndoManager().count(), 1);
}

TEST_F(WordCutBatch, PendingRequestsApplyAtOnceBeforeTheEditIsLeft)
{
    makeModel(30ms);
    lay({sixWords()});
    const QUuid cutWord = word(0, 2);
    model->editSession().wordCuts().enqueue({{cutWord, true}});
    model->editSession().wordCuts().applyNow();
    EXPECT_EQ(cuts(), (std::vector<Cut>{{2.2, 2.5, kGap}, {2.5, 3.0, kCut}, {3.0, 3.2, kGap}}));
    EXPECT_TRUE(model->project().hasUnsavedChanges());

    // Another project's words arrive: the applied batch is not applied again, to them or at all.
    lay({sixWords()});
    model->editSession().document().setAiEditRegions({});
    ASSERT_TRUE(waitPastTimers(30ms));
    EXPECT_TRUE(model->cuts().aiEditRegions().isEmpty());
    EXPECT_EQ(model->editSession().document().cutsUndoManager().count(), 1);

    // Nothing pending: nothing happens.
    model->editSession().wordCuts().applyNow();
    EXPECT_EQ(model->editSession().document().cutsUndoManager().count(), 1);

    // A model released with requests pending does nothing afterwards.
    model->editSession().wordCuts().enqueue({{word(0, 1), true}});
    model.reset();
    ASSERT_TRUE(waitPastTimers(30ms));
}

TEST_F(WordCutBatch, OneRuleDecidesWhichWordsAreRemovedForTheReportAndForEdits)
{
    lay({sixWords()});
    const QUuid file = media[0].id;
    // 3 frames at 30 frames per second (the media have no video): every cut ends 0.1 s later.
    model->editSession().document().setCutBufferFramesAfter(3);
    // With the buffer the silence takes 0.4 s of the third word (2.5-3.0), the gap cut 0.1 s of
    // the fourth (3.2-3.8).
    model->editSession().document().setSilenceRegions(
        {SilenceRegion{QUuid::createUuid(), 2.3, 2.8}});
    model->editSession().document().setAiEditRegions({region(3.0, 3.2, kGap)});
    // The padding's own step is no part of what this test counts.
    model->editSession().document().clearCutsHistory();
    const auto removed = [&](int index) {
        return model->editSession().tables().isWordRemoved(word(0, index), file, 0);
    };
    for (int index = 0; index < 6; ++index)
        EXPECT_EQ(removed(index), index == 2) << index;
    EXPECT_FALSE(model->editSession().document().isWordCurrentlyCut(word(0, 2), file, 0));

    // The report leaves out and counts exactly those words.
    TranscriptReportInputs inputs{media, model->transcripts().transcriptions(),
                                  model->editSession().tables().getEffectiveCutRegions(true),
                                  "0:10", "0:09"};
    const QString report = buildEditedTranscriptReport(inputs, QDateTime::currentDateTimeUtc());
    EXPECT_TRUE(report.contains("Words removed: 1 of 6")) << report.toStdString();
    EXPECT_EQ(report.count("] w\n"), 5);

    // Restoring the removed word takes the silence off it, and keeps the buffer off it;
    // restoring a kept word changes nothing.
    commit({{word(0, 2), false}, {word(0, 3), false}});
    EXPECT_FALSE(removed(2));
    EXPECT_FALSE(removed(3));
    EXPECT_EQ(model->editSession().document().cutsUndoManager().count(), 1);
    EXPECT_EQ(model->editSession().document().cutsUndoManager().undoText(), "Cut Word");
    ASSERT_EQ(model->cuts().silenceRegions().size(), 1);
    EXPECT_NEAR(model->cuts().silenceRegions()[0].endTime, 2.5, 1e-9);
    commit({{word(0, 3), false}});
    EXPECT_EQ(model->editSession().document().cutsUndoManager().count(), 1);

    // A region over a fifth of a word, 0.2 s with the buffer: the word is kept, and cutting it
    // cuts it whole.
    model->editSession().document().setAiEditRegions(model->cuts().aiEditRegions() +
                                                     QList{region(4.0, 4.1)});
    EXPECT_FALSE(removed(4));
    commit({{word(0, 4), true}});
    EXPECT_TRUE(removed(4));
    EXPECT_EQ(model->editSession().document().cutsUndoManager().count(), 2);
}

// A restore records an undo step only when it changes what the document holds. The padded
// start of a cut takes the short word before it; restoring that word is one step, undone as
// one. A word without length under a padded start has no time to keep: its restore changes
// nothing, records nothing and leaves the project as saved.
TEST_F(WordCutBatch, ARestoreIsAnUndoStepOnlyWhenItChangesTheDocument)
{
    // "the" 1.7-1.82 before a word at 1.82-2.4; a word without length at 3.95 before one at
    // 4.0-4.5. Padding of 3 frames (0.1 s) before every cut reaches over both.
    lay({{10, {{1.0, 1.5}, {1.7, 1.82}, {1.82, 2.4}, {3.0, 3.5}, {3.95, 3.95}, {4.0, 4.5}}}});
    EditSession &edits = model->editSession();
    edits.document().setCutBufferFramesBefore(3);
    const QUuid file = media[0].id;
    commit({{word(0, 2), true}, {word(0, 5), true}});
    ASSERT_TRUE(edits.tables().isWordRemoved(word(0, 1), file, 0));
    ASSERT_TRUE(edits.tables().isWordRemoved(word(0, 4), file, 0));
    edits.document().clearCutsHistory();
    edits.document().markSaved();

    commit({{word(0, 4), false}});
    EXPECT_EQ(edits.document().cutsUndoManager().count(), 0);
    EXPECT_FALSE(model->project().hasUnsavedChanges());

    commit({{word(0, 1), false}});
    EXPECT_FALSE(edits.tables().isWordRemoved(word(0, 1), file, 0));
    EXPECT_EQ(edits.document().cutsUndoManager().count(), 1);
    EXPECT_TRUE(model->project().hasUnsavedChanges());
    edits.document().undoCuts();
    EXPECT_TRUE(edits.tables().isWordRemoved(word(0, 1), file, 0));
    EXPECT_FALSE(model->project().hasUnsavedChanges());
}

TEST_F(WordCutBatch, UndoTakesBackAWordCutStillWaitingForItsCommit)
{
    lay({sixWords()});
    commit({{word(0, 2), true}});
    const std::vector<Cut> afterFirst = cuts();

    // The second cut still waits out its (long) commit delay when Undo is chosen.
    model->editSession().wordCuts().enqueue({{word(0, 4), true}});
    model->editSession().document().undoCuts();
    EXPECT_EQ(cuts(), afterFirst);
    EXPECT_TRUE(model->editSession().document().isWordCurrentlyCut(word(0, 2), media[0].id, 0));
    EXPECT_FALSE(model->editSession().document().isWordCurrentlyCut(word(0, 4), media[0].id, 0));
    // Nothing is left pending to come back after the undo.
    model->editSession().wordCuts().applyNow();
    EXPECT_EQ(cuts(), afterFirst);

    // Redo brings the second cut back, and a second undo the first.
    model->editSession().document().redoCuts();
    EXPECT_TRUE(model->editSession().document().isWordCurrentlyCut(word(0, 4), media[0].id, 0));
    model->editSession().document().undoCuts();
    model->editSession().document().undoCuts();
    EXPECT_TRUE(cuts().empty());
}

// A word cut still waiting for its commit when another edit is made was asked for first: it is
// applied first, as its own step, so the first Undo takes back the later edit and the second the
// word, and a Clear of the cuts clears it too.
TEST_F(WordCutBatch, AnEditMadeWhileAWordCutWaitsIsRecordedAfterIt)
{
    struct Case
    {
        const char *name;
        std::function<void(EditDocument &, const QUuid &cutId)> edit;
        // The silences are detected before the word is cut.
        bool silencesFirst = true;
        // The word is cut once the edit is made.
        bool wordCutAfter = true;
    };
    const Case cases[] = {
        {"Detect Silences",
         [](EditDocument &document, const QUuid &) {
             document.computeSilenceRegionsFromStoredData();
         },
         false},
        {"Move Cut Edge",
         [](EditDocument &document, const QUuid &cutId) {
             document.adjustCutEdge(cutId, CutEdgePosition::Start, 7.8, false);
             document.adjustCutEdge(cutId, CutEdgePosition::Start, 7.6, true);
         }},
        {"Clear Silences", [](EditDocument &document, const QUuid &) { document.clearSilences(); }},
        {"Clear Cuts", [](EditDocument &document, const QUuid &) { document.clearAIEdits(); }, true,
         false},
        {"Gap Cut",
         [this](EditDocument &document, const QUuid &) { document.toggleGapCut(gapAt(0, 1.5)); }},
        {"Selection toggle",
         [this](EditDocument &document, const QUuid &) {
             document.selectWordsInRange(word(0, 4), word(0, 4), media[0].id);
             document.toggleSelectedWords();
         }},
        {"Padding",
         [](EditDocument &document, const QUuid &) { document.setCutBufferFramesBefore(2); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        makeModel(std::chrono::minutes(10));
        lay({sixWords()});
        EditDocument &document = model->editSession().document();
        // Quiet from 5 s to 7 s, within the pause before the last word, which is cut.
        AmplitudeEnvelope envelope{media[0].id, 0, {}};
        for (int i = 0; i < 1000; ++i)
            envelope.amplitudes.append({i / 100.0, i >= 500 && i < 700 ? 0.0f : 1.0f});
        model->editSession().loudness().setAudioAmplitudeData({envelope});
        document.setAiEditRegions({region(8.0, 9.0)});
        if (c.silencesFirst)
            document.computeSilenceRegionsFromStoredData();
        const auto state = [&] {
            std::vector<Cut> silences;
            for (const SilenceRegion &silence : model->cuts().silenceRegions())
                silences.push_back({silence.startTime, silence.endTime, {}});
            return std::tuple(cuts(), silences, model->cuts().cutBufferFramesBefore());
        };
        const auto wordCut = [&] {
            return document.isWordCurrentlyCut(word(0, 2), media[0].id, 0);
        };
        // The states before and after the word's cut.
        const auto before = state();
        commit({{word(0, 2), true}});
        const auto withWordCut = state();
        document.undoCuts();
        ASSERT_EQ(state(), before);
        QUuid cutId;
        for (const RepetitionRegion &cut :
             model->editSession().tables().getEffectiveCutRegions(true))
            if (std::abs(cut.startTime - 8.0) < 1e-9)
                cutId = cut.id;
        ASSERT_FALSE(cutId.isNull());

        // The right click, then the edit within the commit delay.
        model->editSession().wordCuts().enqueue({{word(0, 2), true}});
        c.edit(document, cutId);
        // Nothing lands after the edit.
        model->editSession().wordCuts().applyNow();
        EXPECT_EQ(wordCut(), c.wordCutAfter);
        if (!c.wordCutAfter) {
            EXPECT_TRUE(cuts().empty());
        }
        EXPECT_NE(state(), withWordCut);

        document.undoCuts();
        EXPECT_EQ(state(), withWordCut);
        document.undoCuts();
        EXPECT_EQ(state(), before);
    }
}

// Cut, Undo, a new cut still waiting, Redo: the new cut is the latest edit and ends the redo
// history; the undone cut does not come back beside it.
TEST_F(WordCutBatch, RedoAppliesAWordCutStillWaitingInsteadOfRedoing)
{
    lay({sixWords()});
    commit({{word(0, 2), true}});
    model->editSession().document().undoCuts();
    ASSERT_TRUE(cuts().empty());

    model->editSession().wordCuts().enqueue({{word(0, 4), true}});
    model->editSession().document().redoCuts();
    EXPECT_FALSE(model->editSession().document().isWordCurrentlyCut(word(0, 2), media[0].id, 0));
    EXPECT_TRUE(model->editSession().document().isWordCurrentlyCut(word(0, 4), media[0].id, 0));
    EXPECT_FALSE(model->cuts().canRedoCuts());
    // One undo takes the new cut back, to the state before it.
    model->editSession().document().undoCuts();
    EXPECT_TRUE(cuts().empty());
}

class WordSelection : public EditingTest
{};

TEST_F(WordSelection, ContextPlacesAWordOnTheTimeline)
{
    lay({{10, {{1.0, 1.5}}}, sixWords()});
    const auto context = model->editSession().document().wordContext(word(1, 2));
    ASSERT_TRUE(context);
    EXPECT_EQ(context->fileId, media[1].id);
    EXPECT_EQ(context->fileIndex, 1);
    EXPECT_DOUBLE_EQ(context->fileOffset, 10);
    EXPECT_EQ(context->word.id, word(1, 2));
    EXPECT_FALSE(model->editSession().document().wordContext(QUuid::createUuid()));

    // A word whose file left the media list has no context.
    model->mediaLibrary().setMediaFiles({media[1]});
    EXPECT_FALSE(model->editSession().document().wordContext(word(0, 0)));
    EXPECT_EQ(model->editSession().document().wordContext(word(1, 2))->fileOffset, 0);
}

TEST_F(WordSelection, RangeSelectsTheWordsAndTheGapsBetweenThem)
{
    lay({sixWords()});
    const QUuid file = media[0].id;
    model->editSession().document().setSelectedWords({word(0, 5)});
    // Ends given in either order.
    model->editSession().document().selectWordsInRange(word(0, 3), word(0, 1), file);
    EXPECT_EQ(model->transcripts().selectedWords(),
              (QSet<QUuid>{word(0, 1), word(0, 2), word(0, 3), word(0, 5)}));
    EXPECT_EQ(model->transcripts().selectedGaps(), (QSet<QUuid>{gapAt(0, 2.2), gapAt(0, 3.0)}));

    // A range from a word to itself is that word alone.
    model->editSession().document().setSelectedWords({});
    model->editSession().document().setSelectedGaps({});
    model->editSession().document().selectWordsInRange(word(0, 4), word(0, 4), file);
    EXPECT_EQ(model->transcripts().selectedWords(), QSet<QUuid>{word(0, 4)});
    EXPECT_TRUE(model->transcripts().selectedGaps().isEmpty());

    // Another file's id selects nothing.
    model->editSession().document().selectWordsInRange(word(0, 0), word(0, 1), QUuid::createUuid());
    EXPECT_EQ(model->transcripts().selectedWords(), QSet<QUuid>{word(0, 4)});
}

TEST_F(WordSelection, ToggleCutsWhenAnythingIsKeptElseRestoresInOneUndoStep)
{
    lay({sixWords()});
    const QUuid file = media[0].id;
    model->editSession().document().setAiEditRegions({region(3.2, 3.8)}); // word 3 is cut already
    const QList<RepetitionRegion> start = model->cuts().aiEditRegions();
    QSignalSpy posted(&bus, &NotificationBus::transcriptCutsChanged);

    model->editSession().document().selectWordsInRange(word(0, 2), word(0, 3), file);
    model->editSession().document().toggleSelectedWords();
    // Word 2 is cut, word 3 left as it was, and the gap between them cut by the gap rule.
    EXPECT_EQ(cuts(), (std::vector<Cut>{
                          {2.2, 2.5, kGap}, {2.5, 3.0, kCut}, {3.0, 3.2, kGap}, {3.2, 3.8, kCut}}));
    EXPECT_TRUE(model->transcripts().selectedWords().isEmpty());
    EXPECT_TRUE(model->transcripts().selectedGaps().isEmpty());
    ASSERT_EQ(posted.count(), 1);
    EXPECT_EQ(posted[0][0].value<std::optional<QList<QUuid>>>(), QList<QUuid>{word(0, 2)});
    EXPECT_EQ(model->editSession().document().cutsUndoManager().count(), 1);
    EXPECT_EQ(model->editSession().document().cutsUndoManager().undoText(), "Cut Word");
    EXPECT_TRUE(model->cuts().canUndoCuts());

    // Everything selected is cut now: the toggle restores it all, gaps included.
    model->editSession().document().selectWordsInRange(word(0, 2), word(0, 3), file);
    model->editSession().document().toggleSelectedWords();
    EXPECT_EQ(cuts(), std::vector<Cut>{});
    EXPECT_EQ(model->editSession().document().cutsUndoManager().count(), 2);

    // One undo per toggle.
    model->editSession().document().cutsUndoManager().undo();
    EXPECT_EQ(cuts(), (std::vector<Cut>{
                          {2.2, 2.5, kGap}, {2.5, 3.0, kCut}, {3.0, 3.2, kGap}, {3.2, 3.8, kCut}}));
    model->editSession().document().cutsUndoManager().undo();
    EXPECT_EQ(model->cuts().aiEditRegions(), start);
    EXPECT_FALSE(model->cuts().canUndoCuts());
    EXPECT_TRUE(model->cuts().canRedoCuts());

    // A selection that resolves to nothing is dropped without a step.
    model->editSession().document().setSelectedWords({QUuid::createUuid()});
    model->editSession().document().setSelectedGaps({QUuid::createUuid()});
    model->editSession().document().toggleSelectedWords();
    EXPECT_TRUE(model->transcripts().selectedWords().isEmpty());
    EXPECT_TRUE(model->transcripts().selectedGaps().isEmpty());
    EXPECT_EQ(model->editSession().document().cutsUndoManager().index(), 0);
}

TEST_F(WordSelection, ToggleOfOneWordSplitsTheRegionAroundIt)
{
    lay({sixWords()});
    // A kept word in no region gets a cut exactly over it, and loses it again.
    model->editSession().document().setSelectedWords({word(0, 5)});
    model->editSession().document().toggleSelectedWords();
    EXPECT_EQ(cuts(), (std::vector<Cut>{{4.5, 8.0, kGap}, {8.0, 9.0, kCut}, {9.0, 10.0, kGap}}));
    model->editSession().document().setSelectedWords({word(0, 5)});
    model->editSession().document().toggleSelectedWords();
    EXPECT_EQ(cuts(), std::vector<Cut>{});

    // A word inside a longer region: the region gives way to new pieces around the word, which
    // hold the gaps beside it.
    const RepetitionRegion long_ = region(1.0, 4.5, "Tangent", 0.8);
    model->editSession().document().setAiEditRegions({long_});
    model->editSession().document().setSelectedWords({word(0, 2)});
    model->editSession().document().toggleSelectedWords();
    EXPECT_EQ(cuts(), (std::vector<Cut>{{1.0, 2.5, "Tangent"}, {3.0, 4.5, "Tangent"}}));
    for (const RepetitionRegion &r : model->cuts().aiEditRegions()) {
        EXPECT_NE(r.id, long_.id);
        if (r.reason == "Tangent") {
            EXPECT_EQ(r.confidence, 0.8);
        }
    }
}

} // namespace
} // namespace vellora::test
