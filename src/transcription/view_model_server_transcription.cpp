// Server ("precise") transcription operations of VelloraViewModel: start, upload, polling, fetch
// and the presentation of their failures.

#include "model/vellora_view_model.h"

namespace vellora {} // namespace vellora
