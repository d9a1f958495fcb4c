// A two-file edit driven through every editing operation, then walked back to the start with
// undo and forward to the end with redo, comparing both cut lists at every step.

#include "editing_fixture.h"
#include "model/edit_session.h"

namespace vellora::test {
namespace {

struct Lists
{
    QList<RepetitionRegion> regions;
    QList<SilenceRegion> silences;
};

class EditingWalk : public EditingTest
{
protected:
    Lists now() const { return {model->cuts().aiEditRegions(), model->cuts().silenceRegions()}; }
};

TEST_F(EditingWalk, UndoAndRedoVisitEveryRecordedState)
{
    // File 0: the six words of sixWords() in 10 s; file 1: four words in 6 s, at 10 s.
    lay({sixWords(), {6, {{0.5, 1.0}, {1.2, 2.0}, {2.5, 3.5}, {4.0, 5.0}}}});
    model->editSession().document().setSilenceRegions(
        {SilenceRegion{QUuid::createUuid(), 2.4, 3.3},
         SilenceRegion{QUuid::createUuid(), 12.0, 12.4}});

    // The lists before each undoable step, then the final lists.
    QList<Lists> states;
    QStringList names;
    const auto step = [&](const QString &name, const std::function<void()> &edit) {
        states.append(now());
        names.append(name);
        edit();
        EXPECT_EQ(model->editSession().document().cutsUndoManager().undoText(), name);
        EXPECT_EQ(model->editSession().document().cutsUndoManager().count(), names.size());
    };

    step("Edit Cuts", [&] { commit({{word(0, 2), true}, {word(0, 3), true}}); });
    EXPECT_EQ(model->cuts().silenceRegions().size(), 2); // the first silence lost the words' span
    EXPECT_DOUBLE_EQ(model->cuts().silenceRegions()[0].endTime, 2.5);

    // A drag is one step however many movements it makes.
    const QUuid trimmedGap = gapAt(1, 3.5); // 13.5 - 14.0 on the timeline
    step("Trim Pause", [&] {
        model->editSession().document().adjustGapTrimEdge(trimmedGap, CutEdgePosition::Start, 13.7,
                                                          false);
        model->editSession().document().adjustGapTrimEdge(trimmedGap, CutEdgePosition::Start, 13.8,
                                                          true);
    });

    step("Gap Cut", [&] { model->editSession().document().toggleGapCut(gapAt(1, 1.0)); });

    step("Cut Word", [&] {
        model->editSession().document().selectWordsInRange(word(1, 2), word(1, 3), media[1].id);
        model->editSession().document().toggleSelectedWords();
    });

    QUuid firstCut;
    for (const RepetitionRegion &cut : model->editSession().tables().getEffectiveCutRegions(true)) {
        if (std::abs(cut.startTime - 2.2) < 1e-9)
            firstCut = cut.id;
    }
    ASSERT_FALSE(firstCut.isNull());
    step("Move Cut Edge", [&] {
        model->editSession().document().adjustCutEdge(firstCut, CutEdgePosition::End, 4.2, false);
        model->editSession().document().adjustCutEdge(firstCut, CutEdgePosition::End, 4.3, true);
    });
    EXPECT_DOUBLE_EQ(model->editSession().tables().getEffectiveCutRegions(true)[0].endTime, 4.3);
    // A drag that ends where it began records nothing.
    model->editSession().document().adjustCutEdge(firstCut, CutEdgePosition::End, 4.5, false);
    model->editSession().document().adjustCutEdge(firstCut, CutEdgePosition::End, 4.3, true);
    EXPECT_EQ(model->editSession().document().cutsUndoManager().count(), names.size());

    step("Cut Word", [&] { commit({{word(0, 2), false}}); });
    step("Edit Cuts", [&] { commit({{word(0, 5), true}, {word(1, 0), true}}); });
    const Lists final = now();
    states.append(final);

    // Every step changed something.
    for (qsizetype i = 1; i < states.size(); ++i)
        EXPECT_NE(states[i].regions, states[i - 1].regions) << i;

    for (qsizetype i = names.size() - 1; i >= 0; --i) {
        ASSERT_TRUE(model->editSession().document().cutsUndoManager().canUndo());
        model->editSession().document().cutsUndoManager().undo();
        EXPECT_EQ(model->cuts().aiEditRegions(), states[i].regions) << "undo to " << i;
        EXPECT_EQ(model->cuts().silenceRegions(), states[i].silences) << "undo to " << i;
        EXPECT_EQ(model->editSession().document().cutsUndoManager().redoText(), names[i]);
    }
    EXPECT_FALSE(model->cuts().canUndoCuts());
    EXPECT_TRUE(model->cuts().canRedoCuts());

    for (qsizetype i = 1; i < states.size(); ++i) {
        model->editSession().document().cutsUndoManager().redo();
        EXPECT_EQ(model->cuts().aiEditRegions(), states[i].regions) << "redo to " << i;
        EXPECT_EQ(model->cuts().silenceRegions(), states[i].silences) << "redo to " << i;
    }
    EXPECT_TRUE(model->cuts().canUndoCuts());
    EXPECT_FALSE(model->cuts().canRedoCuts());
    EXPECT_EQ(model->cuts().aiEditRegions(), final.regions);
}

// A change from elsewhere between two movements of a drag (a word cut applied by its timer) is
// not undone with the drag: the drag's step begins after it.
TEST_F(EditingWalk, DragStepBeginsAfterAChangeMadeDuringTheDrag)
{
    lay({sixWords()});
    commit({{word(0, 1), true}});
    const QUuid cut = model->editSession().tables().getEffectiveCutRegions(true).first().id;
    const double end = model->editSession().tables().getEffectiveCutRegions(true).first().endTime;
    model->editSession().document().adjustCutEdge(cut, CutEdgePosition::End, end + 0.1, false);
    commit({{word(0, 4), true}});
    const Lists beforeDragEnd = now();
    model->editSession().document().adjustCutEdge(
        model->editSession().tables().getEffectiveCutRegions(true).first().id, CutEdgePosition::End,
        end + 0.2, true);
    EXPECT_EQ(model->editSession().document().cutsUndoManager().count(), 3);
    model->editSession().document().cutsUndoManager().undo();
    EXPECT_EQ(model->cuts().aiEditRegions(), beforeDragEnd.regions);
}

} // namespace
} // namespace vellora::test
