// Media import: operations of VelloraViewModel.

#include "model/vellora_view_model.h"

namespace vellora {

void VelloraViewModel::addFiles() {}

void VelloraViewModel::handleDrop(const QMimeData &data)
{
    Q_UNUSED(data);
}

void VelloraViewModel::addMediaFile(const QUrl &url)
{
    Q_UNUSED(url);
}

void VelloraViewModel::clearAllFiles() {}

} // namespace vellora
