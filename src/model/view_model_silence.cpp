// Loudness analysis and silence detection: operations of VelloraViewModel.

#include "model/vellora_view_model.h"

namespace vellora {

void VelloraViewModel::computeSilenceRegionsFromStoredData()
{
    // Filled in with the loudness analysis.
}

} // namespace vellora
