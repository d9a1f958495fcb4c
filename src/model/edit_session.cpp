#include "model/edit_session.h"

#include "model/vellora_view_model.h"

namespace vellora {

EditSession::EditSession(VelloraViewModel &model, QObject *parent) : QObject(parent), m_model(model)
{}

EditSession::~EditSession() = default;

} // namespace vellora
