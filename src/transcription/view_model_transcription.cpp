// Transcription operations of VelloraViewModel: joining the audio and both transcription roads.

#include "model/vellora_view_model.h"

namespace vellora {} // namespace vellora
