#include "project/export_service.h"

#include "model/vellora_view_model.h"

namespace vellora {

ExportService::ExportService(VelloraViewModel &model, QObject *parent)
    : QObject(parent), m_model(model)
{}

ExportService::~ExportService() = default;

} // namespace vellora
