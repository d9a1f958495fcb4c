// Cloud operations of VelloraViewModel: publishing the transcript and the edit-version sync.

#include "model/vellora_view_model.h"

namespace vellora {

void VelloraViewModel::publishLocalTranscriptIfNeeded(bool force)
{
    Q_UNUSED(force);
}

void VelloraViewModel::startVersionSync() {}

void VelloraViewModel::refreshEditVersions() {}

} // namespace vellora
