// Cloud operations of VelloraViewModel: publishing the transcript.

#include "model/vellora_view_model.h"

namespace vellora {

void VelloraViewModel::publishLocalTranscriptIfNeeded(bool force)
{
    Q_UNUSED(force);
}

} // namespace vellora
