#include "transcription/transcription_service.h"

#include "model/vellora_view_model.h"

namespace vellora {

TranscriptionService::TranscriptionService(VelloraViewModel &model, QObject *parent)
    : QObject(parent), m_model(model)
{}

TranscriptionService::~TranscriptionService() = default;

} // namespace vellora
