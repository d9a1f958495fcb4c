#include "app/export_enabling.h"

#include "state/vellora_view_model.h"

namespace vellora {

ExportEnabling exportEnabling(const VelloraViewModel &viewModel)
{
    // An edit without a cut still exports: the media joined end to end, as they play.
    return {!viewModel.media().mediaFiles().isEmpty(),
            !viewModel.transcripts().transcriptions().isEmpty()};
}

} // namespace vellora
