// Loudness analysis and silence detection: operations of VelloraViewModel.

#include "model/vellora_view_model.h"

namespace vellora {

void VelloraViewModel::invalidateSilenceAnalysis() {}

void VelloraViewModel::analyzeAudioAmplitude() {}

void VelloraViewModel::ensureAmplitudeData(std::function<void()> completion)
{
    if (completion)
        completion();
}

void VelloraViewModel::computeSilenceRegionsFromStoredData() {}

void VelloraViewModel::detectSilence() {}

} // namespace vellora
