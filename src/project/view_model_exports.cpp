// Export operations of VelloraViewModel: the edited video and audio, FCPXML, Premiere XML and
// the edited-transcript report.

#include "model/vellora_view_model.h"

namespace vellora {

void VelloraViewModel::exportVideo() {}

void VelloraViewModel::exportAudio() {}

void VelloraViewModel::exportToFCP() {}

void VelloraViewModel::exportToPremiere() {}

void VelloraViewModel::exportToDaVinciResolve() {}

void VelloraViewModel::exportTranscript() {}

} // namespace vellora
