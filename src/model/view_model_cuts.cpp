// Cut undo and clearing: operations of VelloraViewModel.

#include "model/vellora_view_model.h"
#include "platform/log.h"
#include "platform/notification_bus.h"
#include "project/project_store.h"

#include <QUndoCommand>

namespace vellora {

// One undo step: both cut lists as they were when the step was recorded. Undoing puts them back
// and keeps the lists it replaced, which redoing puts back in turn.
class CutsSnapshotCommand : public QUndoCommand
{
public:
    CutsSnapshotCommand(VelloraViewModel &model,
                        const QString &actionName,
                        QList<RepetitionRegion> regions,
                        QList<SilenceRegion> silences)
        : QUndoCommand(actionName), m_model(model), m_regions(std::move(regions)),
          m_silences(std::move(silences))
    {}

    void undo() override { swapLists(); }

    void redo() override
    {
        // The stack runs redo() when the step is pushed, before the caller's change: nothing
        // to restore yet.
        if (m_pushed) {
            m_pushed = false;
            return;
        }
        swapLists();
    }

private:
    void swapLists()
    {
        VelloraViewModel::AnnouncementBatch batch(m_model);
        QList<RepetitionRegion> regions = std::exchange(m_regions, m_model.cuts().aiEditRegions());
        QList<SilenceRegion> silences = std::exchange(m_silences, m_model.cuts().silenceRegions());
        m_model.setAiEditRegions(std::move(regions));
        m_model.setSilenceRegions(std::move(silences));
        m_model.projectStore().setHasUnsavedChanges(true);
        m_model.recalcEditedDurationSoon();
        m_model.notificationBus().postTranscriptCutsChanged();
    }

    VelloraViewModel &m_model;
    QList<RepetitionRegion> m_regions;
    QList<SilenceRegion> m_silences;
    bool m_pushed = true;
};

void VelloraViewModel::snapshotCutsForUndo(const QString &actionName)
{
    pushCutsUndoStep(actionName, m_cuts.m_aiEditRegions, m_cuts.m_silenceRegions);
}

void VelloraViewModel::pushCutsUndoStep(const QString &actionName,
                                        QList<RepetitionRegion> regions,
                                        QList<SilenceRegion> silences)
{
    m_cutsUndoManager.push(
        new CutsSnapshotCommand(*this, actionName, std::move(regions), std::move(silences)));
    refreshUndoFlags();
}

void VelloraViewModel::beginEdgeDragMove()
{
    if (!m_edgeDrag || m_edgeDrag->after != m_cuts.m_aiEditRegions)
        m_edgeDrag = EdgeDrag{m_cuts.m_aiEditRegions, m_cuts.m_aiEditRegions, {}, {}, {}};
}

void VelloraViewModel::endEdgeDragMove(bool commit, const QString &actionName)
{
    if (!commit) {
        m_edgeDrag->after = m_cuts.m_aiEditRegions;
        return;
    }
    QList<RepetitionRegion> before = std::exchange(m_edgeDrag, std::nullopt)->before;
    // Drags leave the detected silences alone.
    if (before != m_cuts.m_aiEditRegions)
        pushCutsUndoStep(actionName, std::move(before), m_cuts.m_silenceRegions);
}

void VelloraViewModel::undoCuts()
{
    AnnouncementBatch batch(*this);
    // A word cut still waiting out its commit delay is the latest edit: it is applied first, so
    // undo takes it back rather than the edit before it.
    applyPendingWordCutsNow();
    if (m_cutsUndoManager.canUndo())
        m_cutsUndoManager.undo();
}

void VelloraViewModel::redoCuts()
{
    AnnouncementBatch batch(*this);
    if (m_cutsUndoManager.canRedo())
        m_cutsUndoManager.redo();
}

void VelloraViewModel::refreshUndoFlags()
{
    setCanUndoCuts(m_cutsUndoManager.canUndo());
    setCanRedoCuts(m_cutsUndoManager.canRedo());
}

void VelloraViewModel::clearAIEdits()
{
    AnnouncementBatch batch(*this);
    qCInfo(Log::ai, "Clearing all AI edits");
    setAiEditRegions({});
    projectStore().setHasUnsavedChanges(true);
    recalcEditedDurationSoon();
    qCDebug(Log::ai, "AI edits cleared. Transcript is now in fresh state.");
}

} // namespace vellora
