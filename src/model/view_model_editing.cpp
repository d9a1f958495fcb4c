// Word-cut commits, word context and selection, gaps and gap trims, cut-edge drags: operations
// of VelloraViewModel.

#include "model/vellora_view_model.h"

namespace vellora {

void VelloraViewModel::detectGaps(const QUuid &fileId, const QList<WordTimestamp> &words)
{
    Q_UNUSED(fileId);
    Q_UNUSED(words);
}

void VelloraViewModel::applyPendingWordCutsNow() {}

} // namespace vellora
