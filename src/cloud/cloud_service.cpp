#include "cloud/cloud_service.h"

#include "model/vellora_view_model.h"

namespace vellora {

CloudService::CloudService(VelloraViewModel &model, QObject *parent)
    : QObject(parent), m_model(model)
{}

CloudService::~CloudService() = default;

} // namespace vellora
