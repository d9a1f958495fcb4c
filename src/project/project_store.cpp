#include "project/project_store.h"

#include "model/vellora_view_model.h"

namespace vellora {

ProjectStore::ProjectStore(VelloraViewModel &model, QObject *parent)
    : QObject(parent), m_model(model)
{}

ProjectStore::~ProjectStore() = default;

} // namespace vellora
