#include "model/media_library.h"

#include "model/vellora_view_model.h"

namespace vellora {

MediaLibrary::MediaLibrary(VelloraViewModel &model, QObject *parent)
    : QObject(parent), m_model(model)
{}

MediaLibrary::~MediaLibrary() = default;

} // namespace vellora
